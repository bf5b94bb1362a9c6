// Degenerate inputs: the kernel checks nothing, so non-finite values must
// arise and spread exactly as IEEE arithmetic gives them.
#include "kernel_test_support.h"

namespace tessaradyn_test {
namespace {

// Rows of `forces` (column-major, natom rows) that must be all NaN.
void expectNaNRow(const EnergyForces& ef, int32_t natom, int32_t atom) {
    EXPECT_TRUE(allNaN(ef.forces, size_t(atom), ef.forces.size(), size_t(natom)))
        << "force row " << atom << " should be NaN";
}

TEST(NonFinite, CoincidentLJPairIsNaN) {
    const System cases[] = {
        onLine({0.0, 0.0}).ljRows({{1}, {}}),
        // Whole box edges apart on every axis fold to distance 0.
        atoms({{0, 0}, {10, -20}}, 2).ljRows({{1}, {}}),
    };
    for (const System& sys : cases) {
        EXPECT_TRUE(std::isnan(energyOf(sys)));
        EnergyForces ef = energyForcesOf(sys);
        EXPECT_TRUE(std::isnan(ef.penergy));
        expectNaNRow(ef, sys.natom, 0);
        expectNaNRow(ef, sys.natom, 1);
    }
}

TEST(NonFinite, AtomInItsOwnLJRowIsNaN) {
    System sys = onLine({0.0, 1.0}).ljRows({{0}, {}});
    EXPECT_TRUE(std::isnan(energyOf(sys)));
    EnergyForces ef = energyForcesOf(sys);
    EXPECT_TRUE(std::isnan(ef.penergy));
    expectNaNRow(ef, 2, 0);
    EXPECT_BITS_EQ(0.0, ef.forces[1]);
}

// d = 0 leaves the bond energy finite (1500 * (0 - 1)^2) but every force
// component is 0/0.
TEST(NonFinite, CoincidentBondIsFiniteEnergyNaNForces) {
    const System cases[] = {
        onLine({0.0, 0.0}).bonds({1, -1}),
        atoms({{0, 0}, {10, -20}}, 2).bonds({1, -1}),
    };
    for (const System& sys : cases) {
        EXPECT_BITS_EQ(1500.0, energyOf(sys));
        EnergyForces ef = energyForcesOf(sys);
        EXPECT_BITS_EQ(1500.0, ef.penergy);
        expectNaNRow(ef, sys.natom, 0);
        expectNaNRow(ef, sys.natom, 1);
    }
}

TEST(NonFinite, AtomBondedToItself) {
    System sys = onLine({0.0, 1.0}).bonds({0, -1});
    EXPECT_BITS_EQ(1500.0, energyOf(sys));
    EnergyForces ef = energyForcesOf(sys);
    EXPECT_BITS_EQ(1500.0, ef.penergy);
    EXPECT_TRUE(std::isnan(ef.forces[0]));
    EXPECT_BITS_EQ(0.0, ef.forces[1]);
}

// id12 overflows while id6 stays finite: +inf energy, the force factor is
// -inf, so the axis the atoms differ on gets +-inf (pushing them apart) and
// the axis they share gets 0 * inf = NaN.
TEST(NonFinite, LJOverflowPushesApart) {
    System sys = atoms({{0, 0}, {1e-30, 0}}, 2).ljRows({{1}, {}});
    EXPECT_BITS_EQ(kInf, energyOf(sys));
    EnergyForces ef = energyForcesOf(sys);
    EXPECT_BITS_EQ(kInf, ef.penergy);
    EXPECT_BITS_EQ(-kInf, ef.forces[0]);  // atom 0, axis 0
    EXPECT_BITS_EQ(kInf, ef.forces[1]);   // atom 1, axis 0
    EXPECT_TRUE(std::isnan(ef.forces[2]));
    EXPECT_TRUE(std::isnan(ef.forces[3]));

    // Closer still, id6 overflows too and the term is NaN.
    sys.at(1, 0) = 1e-60;
    EXPECT_TRUE(std::isnan(energyOf(sys)));
    EXPECT_TRUE(std::isnan(energyForcesOf(sys).penergy));
}

// Inputs that turn every displacement (or d2) into NaN: NaN is never
// removed by the cutoff test and reaches the energy and both force rows.
TEST(NonFinite, NaNDisplacementsSpread) {
    struct Case {
        const char* name;
        double x1;
        double l;
    };
    const Case cases[] = {
        {"box edge 0", 1.5, 0.0},
        {"NaN coordinate", kNaN, 10.0},
        {"infinite coordinate", kInf, 10.0},
    };
    for (const Case& c : cases) {
        for (bool bond : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (bond ? ", bond" : ", LJ pair"));
            System sys = onLine({0.0, c.x1});
            sys.l = c.l;
            if (bond)
                sys.bonds({1, -1});
            else
                sys.ljRows({{1}, {}});
            EXPECT_TRUE(std::isnan(energyOf(sys)));
            EnergyForces ef = energyForcesOf(sys);
            EXPECT_TRUE(std::isnan(ef.penergy));
            expectNaNRow(ef, 2, 0);
            expectNaNRow(ef, 2, 1);
        }
    }
}

// rc = 0: rc2 = 0 and shift is NaN, but every pair at positive distance is
// skipped before shift is used.
TEST(NonFinite, ZeroCutoffSkipsEveryPairAtPositiveDistance) {
    System sys = onLine({0.0, 0.5, 3.0}).bonds({1, -1, -1}).ljRows({{1, 2}, {2}, {}});
    sys.rc = 0.0;
    EXPECT_BITS_EQ(375.0, energyOf(sys));
    EnergyForces ef = energyForcesOf(sys);
    EXPECT_BITS_EQ(375.0, ef.penergy);
    EXPECT_ALL_BITS_EQ((std::vector<double>{-1500.0, 1500.0, 0.0}), ef.forces);

    // A coincident pair is not skipped and brings in the NaN.
    sys.at(2, 0) = 0.5;
    EXPECT_TRUE(std::isnan(energyOf(sys)));
    EXPECT_TRUE(std::isnan(energyForcesOf(sys).penergy));
}

}  // namespace
}  // namespace tessaradyn_test
