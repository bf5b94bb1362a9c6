// Exact energies and forces of single pairs, and how repeated listings add up.
#include "kernel_test_support.h"

namespace tessaradyn_test {
namespace {

// Shifted LJ energy at distance 1 for rc = 2.5: 4 * (1 - 1) + shift.
constexpr double kShift = 0.016316891136000003;

// Two atoms on a line at 0 and x1 (box edge 10), joined by a bond or listed
// as one LJ pair in row 0.
struct PairCase {
    const char* name;
    double x1;
    bool bond;
    double rc;
    double energy;         // calcenergy
    double energy_forces;  // calcenergyforces
    double force0;         // on atom 0; atom 1 gets the negation
};

const PairCase kPairCases[] = {
    {"stretched bond", 1.5, true, 2.5, 375.0, 375.0, 1500.0},
    // The two routines group the bond energy differently; the forces routine
    // divides each component by d (no reciprocal).
    {"bond grouping", 0.6343642441124012, true, 2.5, 200.53425897524357, 200.5342589752436,
     -1096.9072676627964},
    {"bond at rest length", 1.0, true, 2.5, 0.0, 0.0, 0.0},
    {"LJ at distance 1", 1.0, false, 2.5, kShift, kShift, -24.0},
    {"LJ at distance 2 (attractive)", 2.0, false, 2.5, -0.0615234375 + kShift,
     -0.0615234375 + kShift, 0.181640625},
    // d2 == rc2 counts: the energy cancels to 0, the unshifted force does not.
    {"LJ exactly at the cutoff", 2.5, false, 2.5, 0.0, 0.0, 0.03899947745280001},
    {"LJ one ulp beyond the cutoff", 2.5000000000000004, false, 2.5, 0.0, 0.0, 0.0},
    {"LJ beyond the cutoff", 4.0, false, 2.5, 0.0, 0.0, 0.0},
    // rc = inf: shift is 0, every listed pair counts with its plain energy.
    {"LJ at distance 2, rc = inf", 2.0, false, kInf, -0.0615234375, -0.0615234375, 0.181640625},
    {"LJ at distance 4, rc = inf", 4.0, false, kInf, -0.0009763240814208984,
     -0.0009763240814208984, 0.0014641284942626953},
    {"LJ at distance 1, rc = inf", 1.0, false, kInf, 0.0, 0.0, -24.0},
};

TEST(PairValues, ExactEnergiesAndForces) {
    for (const PairCase& c : kPairCases) {
        SCOPED_TRACE(c.name);
        System sys = onLine({0.0, c.x1});
        sys.rc = c.rc;
        if (c.bond)
            sys.bonds({1, -1});
        else
            sys.ljRows({{1}, {}});
        EXPECT_BITS_EQ(c.energy, energyOf(sys));
        EnergyForces ef = energyForcesOf(sys);
        EXPECT_BITS_EQ(c.energy_forces, ef.penergy);
        EXPECT_ALL_BITS_EQ(pairForces(c.force0), ef.forces);
    }
}

// Inputs picked so that a regrouping changes the last bit; the expected
// values follow the documented operation order.
struct GroupingCase {
    const char* name;
    System sys;
    double energy;         // calcenergy
    double energy_forces;  // calcenergyforces
    std::vector<double> forces;
};

std::vector<GroupingCase> groupingCases() {
    return {
        // d2 = ((0 + x*x) + y*y) + z*z; the reverse axis order differs.
        {"squares summed in axis order",
         atoms({{0, 0, 0}, {0.628348, 0.472601, 0.680633}}, 3).bonds({1, -1}),
         2.3904434921540827, 2.3904434921540827,
         {72.36274854613542, -72.36274854613542, 54.42638048605572, -54.42638048605572,
          78.38407161509512, -78.38407161509512}},
        // Force component (r / d) * kdr0, not r * (kdr0 / d).
        {"bond force divides each component by d",
         atoms({{0, 0}, {1.131778, 0.79063}}, 2).bonds({1, -1}), 217.26836272661478,
         217.2683627266148, {935.9910728960034, -935.9910728960034, 653.8584616097568,
                             -653.8584616097568}},
        // After the bond, (penergy + lj) + shift, not penergy + (lj + shift).
        {"LJ term added before its shift",
         onLine({0.0, 2.0, 1.75}).bonds({1, -1, -1}).ljRows({{2}, {}, {}}),
         1499.8819036443779, 1499.8819036443779,
         {3000.4442221417185, -3000.0, -0.44422214171866936}},
    };
}

TEST(PairValues, DocumentedGroupings) {
    for (const GroupingCase& c : groupingCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_BITS_EQ(c.energy, energyOf(c.sys));
        EnergyForces ef = energyForcesOf(c.sys);
        EXPECT_BITS_EQ(c.energy_forces, ef.penergy);
        EXPECT_ALL_BITS_EQ(c.forces, ef.forces);
    }
}

// Nothing removes duplicates: every listing adds its term again.
struct ListingCase {
    const char* name;
    System sys;
    double energy;  // both routines
    double force0;
};

std::vector<ListingCase> listingCases() {
    return {
        {"LJ pair in both rows", onLine({0.0, 1.0}).ljRows({{1}, {0}}), 0.032633782272000006,
         -48.0},
        {"LJ pair twice in one row", onLine({0.0, 1.0}).ljRows({{1, 1}, {}}),
         0.032633782272000006, -48.0},
        {"bond under both atoms", onLine({0.0, 1.5}).bonds({1, 0}), 750.0, 3000.0},
    };
}

TEST(Listings, DuplicatesCountTwice) {
    for (const ListingCase& c : listingCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_BITS_EQ(c.energy, energyOf(c.sys));
        EnergyForces ef = energyForcesOf(c.sys);
        EXPECT_BITS_EQ(c.energy, ef.penergy);
        EXPECT_ALL_BITS_EQ(pairForces(c.force0), ef.forces);
    }
}

// Bonded pairs are not excluded from the LJ table: the pair gets both terms.
TEST(Listings, PairInBothTablesGetsBothTerms) {
    const System bond_only = onLine({0.0, 1.5}).bonds({1, -1});
    const System lj_only = onLine({0.0, 1.5}).ljRows({{1}, {}});
    const System both = onLine({0.0, 1.5}).bonds({1, -1}).ljRows({{1}, {}});

    const EnergyForces lj = energyForcesOf(lj_only);
    ASSERT_NE(0.0, lj.forces[0]);
    const EnergyForces ef = energyForcesOf(both);
    // Each force element starts at 0 and receives the bond term, then the LJ term.
    EXPECT_ALL_BITS_EQ((std::vector<double>{1500.0 + lj.forces[0], -1500.0 + lj.forces[1]}),
                       ef.forces);
    // The energies differ from the plain sum only by the rounding of 375 + shift.
    EXPECT_NEAR(375.0 + lj.penergy, ef.penergy, 1e-12);
    EXPECT_NEAR(energyOf(bond_only) + energyOf(lj_only), energyOf(both), 1e-12);
}

// Whatever the forces array holds on entry never reaches the result.
TEST(Forces, OverwrittenWhateverTheyHeld) {
    System sys = atoms({{0, 0}, {1.2, 0.3}, {0.4, 1.1}}, 2).bonds({1, 2, -1}).ljRows({{2}, {}, {}});
    const EnergyForces expected = energyForcesOf(sys, 0.0);
    for (double fill : {kNaN, -kInf, 1e300, -0.0}) {
        SCOPED_TRACE(fill);
        EnergyForces ef = energyForcesOf(sys, fill);
        EXPECT_BITS_EQ(expected.penergy, ef.penergy);
        EXPECT_ALL_BITS_EQ(expected.forces, ef.forces);
    }
}

}  // namespace
}  // namespace tessaradyn_test
