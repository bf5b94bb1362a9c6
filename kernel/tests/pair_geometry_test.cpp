// Pair geometry, array layout and how the two tables are read.
#include "kernel_test_support.h"

namespace tessaradyn_test {
namespace {

// One bond between two atoms on a line, box edge 10.  Every value is exact in
// binary, so the image the kernel picked shows in the sign and size of the
// force: for the folded displacement r, the force on atom 0 is
// sign(r) * 3000 * (|r| - 1).
struct ImageCase {
    const char* name;
    double x0, x1;
    double energy;  // both routines
    double force0;  // on atom 0; atom 1 gets the negation
};

const ImageCase kImageCases[] = {
    {"inside the box", 0.0, 1.5, 375.0, 1500.0},
    {"9.5 folds to -0.5", 0.0, 9.5, 375.0, 1500.0},
    {"+l/2 becomes -l/2", 0.0, 5.0, 24000.0, -12000.0},
    {"-l/2 becomes +l/2", 0.0, -5.0, 24000.0, 12000.0},
    {"0.4 l is kept", 0.0, 4.0, 13500.0, 9000.0},
    {"2.7 l becomes -0.3 l", 0.0, 27.0, 6000.0, -6000.0},
    {"both atoms outside the box", -18.0, 0.5, 375.0, -1500.0},
};

TEST(MinimumImage, BondSeesTheNearestImage) {
    for (const ImageCase& c : kImageCases) {
        SCOPED_TRACE(c.name);
        System sys = onLine({c.x0, c.x1}).bonds({1, -1});
        EXPECT_BITS_EQ(c.energy, energyOf(sys));
        EnergyForces ef = energyForcesOf(sys);
        EXPECT_BITS_EQ(c.energy, ef.penergy);
        EXPECT_ALL_BITS_EQ(pairForces(c.force0), ef.forces);
    }
}

// Column-major layout in 3D: element (i, a) at i + a*natom.  Bonds 0-1 along
// axis 0 (d = 1.5) and 1-2 along axis 1 (d = 2); LJ pair 0-3 along axis 2 at
// distance 1.  Reading the arrays row-major scrambles the axes.
TEST(ArrayLayout, ColumnMajorIn3D) {
    System sys = atoms({{0, 0, 0}, {1.5, 0, 0}, {1.5, 2, 0}, {0, 0, 1}}, 3)
                     .bonds({1, 2, -1, -1})
                     .ljRows({{3}, {}, {}, {}});
    const double shift = 0.016316891136000003;
    // Visiting order: bond 0-1, LJ 0-3, bond 1-2.
    const double energy = (375.0 + shift) + 1500.0;
    EXPECT_BITS_EQ(energy, energyOf(sys));
    EnergyForces ef = energyForcesOf(sys);
    EXPECT_BITS_EQ(energy, ef.penergy);
    EXPECT_ALL_BITS_EQ((std::vector<double>{1500, -1500, 0, 0,    // axis 0
                                            0, 3000, -3000, 0,    // axis 1
                                            -24, 0, 0, 24}),      // axis 2
                       ef.forces);
}

// Atoms on a line at 0, 1, 2 and 4 with rc = 2.5: from atom 0 the pairs lie
// at 1 and 2 (inside the cutoff) and 4 (outside).  Each variant table must
// give exactly the result of the plain table it is equivalent to.
struct TableCase {
    const char* name;
    System variant;
    System reference;
};

System fourOnLine() { return onLine({0.0, 1.0, 2.0, 4.0}); }

std::vector<TableCase> tableCases() {
    std::vector<TableCase> cases;
    cases.push_back({"entries after the first -1 are ignored",
                     fourOnLine().ljRows({{1, -1, 2}, {}, {}, {}}),
                     fourOnLine().ljRows({{1}, {}, {}, {}})});
    cases.push_back({"a row without -1 is read to full width",
                     fourOnLine().ljRows({{1, 2}, {3, 2}, {3, 3}, {0, 1}}, 2),
                     fourOnLine().ljRows({{1, 2}, {3, 2}, {3, 3}, {0, 1}}, 3)});
    cases.push_back({"a row starting with -1 lists nothing",
                     fourOnLine().ljRows({{-1, 1, 2}, {-1, 0}, {}, {}}),
                     fourOnLine()});
    cases.push_back({"a pair beyond the cutoff does not end the row",
                     fourOnLine().ljRows({{3, 1}, {}, {}, {}}),
                     fourOnLine().ljRows({{1}, {}, {}, {}})});
    cases.push_back({"ljpairs rows from natom on are never read (nlj is the stride)",
                     fourOnLine().ljRows({{1, 2}, {2}, {}, {}, {0, 1}, {0, 2}}),
                     fourOnLine().ljRows({{1, 2}, {2}, {}, {}})});
    cases.push_back({"bondpairs entries from natom on are never read",
                     fourOnLine().bonds({1, -1, -1, -1, 0, 1}).ljRows({{2}, {}, {}, {}}),
                     fourOnLine().bonds({1, -1, -1, -1}).ljRows({{2}, {}, {}, {}})});
    cases.push_back({"ljpwidth 0 reads no pair", fourOnLine().bonds({1, 2, -1, -1}).ljRows({{1, 2}, {2}, {3}, {}}, 0),
                     fourOnLine().bonds({1, 2, -1, -1})});
    {
        // Storage holds valid pairs; a negative width must still read none.
        System negative = fourOnLine().bonds({1, 2, -1, -1}).ljRows({{1, 2}, {2}, {3}, {}});
        negative.ljpwidth = -3;
        cases.push_back({"negative ljpwidth reads no pair", negative,
                         fourOnLine().bonds({1, 2, -1, -1})});
    }
    return cases;
}

TEST(TableReading, VariantsMatchTheirEquivalentTable) {
    for (const TableCase& c : tableCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_BITS_EQ(energyOf(c.reference), energyOf(c.variant));
        EnergyForces expected = energyForcesOf(c.reference);
        EnergyForces actual = energyForcesOf(c.variant);
        EXPECT_BITS_EQ(expected.penergy, actual.penergy);
        EXPECT_ALL_BITS_EQ(expected.forces, actual.forces);
    }
}

TEST(TableReading, NbondIsNeverRead) {
    System sys = fourOnLine().bonds({1, 2, 3, -1}).ljRows({{1, 2}, {2}, {3}, {}});
    const double energy = energyOf(sys);
    const EnergyForces ef = energyForcesOf(sys);
    for (int32_t nbond : {0, 1, 4, 1000, -7}) {
        SCOPED_TRACE(nbond);
        sys.nbond = nbond;
        EXPECT_BITS_EQ(energy, energyOf(sys));
        EnergyForces again = energyForcesOf(sys);
        EXPECT_BITS_EQ(ef.penergy, again.penergy);
        EXPECT_ALL_BITS_EQ(ef.forces, again.forces);
    }
}

// With no axes every pair has d2 = 0: each bond entry adds exactly 1500 and
// any LJ entry makes the energy NaN.  A negative dim acts as 0.
TEST(DimensionArguments, NoAxes) {
    for (int32_t dim : {0, -2}) {
        SCOPED_TRACE(dim);
        System sys = atoms({{}, {}, {}}, 0).bonds({1, 2, -1});
        sys.dim = dim;
        EXPECT_BITS_EQ(3000.0, energyOf(sys));
        EXPECT_BITS_EQ(3000.0, energyForcesOf(sys).penergy);

        sys.ljRows({{}, {-1, 0}, {0}});
        EXPECT_TRUE(std::isnan(energyOf(sys)));
        EXPECT_TRUE(std::isnan(energyForcesOf(sys).penergy));
    }
}

// No atoms: energy +0, nothing read or written.  The buffers hold data that
// would count if the kernel looked at them.
TEST(DimensionArguments, NoAtoms) {
    for (int32_t natom : {0, -1, -5}) {
        SCOPED_TRACE(natom);
        System sys = onLine({0.0, 0.0}).bonds({1, -1}).ljRows({{1}, {0}});
        sys.natom = natom;
        EXPECT_BITS_EQ(0.0, energyOf(sys));

        std::vector<double> forces = {7.0, 8.0};
        double penergy = kNaN;
        kernelUnderTest().calcenergyforces(sys.pos.data(), &sys.l, &sys.rc, &penergy, forces.data(),
                         sys.bondpairs.data(), sys.ljpairs.data(), &sys.dim, &sys.natom,
                         &sys.nbond, &sys.nlj, &sys.ljpwidth);
        EXPECT_BITS_EQ(0.0, penergy);
        EXPECT_ALL_BITS_EQ((std::vector<double>{7.0, 8.0}), forces);
    }
}

}  // namespace
}  // namespace tessaradyn_test
