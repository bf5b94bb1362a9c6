// Builders and bit-exact comparisons shared by the kernel tests.
#ifndef TESSARADYN_KERNEL_TEST_SUPPORT_H
#define TESSARADYN_KERNEL_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Tessaradyn.h"
#include "bit_compare.h"

namespace tessaradyn_test {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The same value by the rule of bit_compare.h: tells +0 from -0 and one ulp
// from the next; any NaN matches any NaN.
inline ::testing::AssertionResult SameBits(const char* expected_expr, const char* actual_expr,
                                           double expected, double actual) {
    if (sameValue(expected, actual)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << actual_expr << " is " << describe(actual) << ", expected " << expected_expr
           << " = " << describe(expected);
}

inline ::testing::AssertionResult SameBitsVec(const char* expected_expr, const char* actual_expr,
                                              const std::vector<double>& expected,
                                              const std::vector<double>& actual) {
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << actual_expr << " has " << actual.size()
                                             << " elements, expected " << expected.size();
    for (size_t k = 0; k < expected.size(); ++k)
        if (!sameValue(expected[k], actual[k]))
            return ::testing::AssertionFailure()
                   << actual_expr << "[" << k << "] is " << describe(actual[k]) << ", expected "
                   << expected_expr << "[" << k << "] = " << describe(expected[k]);
    return ::testing::AssertionSuccess();
}

#define EXPECT_BITS_EQ(expected, actual) \
    EXPECT_PRED_FORMAT2(::tessaradyn_test::SameBits, expected, actual)
#define EXPECT_ALL_BITS_EQ(expected, actual) \
    EXPECT_PRED_FORMAT2(::tessaradyn_test::SameBitsVec, expected, actual)

inline bool allNaN(const std::vector<double>& values, size_t begin, size_t end, size_t stride) {
    for (size_t k = begin; k < end; k += stride)
        if (!std::isnan(values[k])) return false;
    return true;
}

// The three routines a test run exercises: the C entry points, or with
// TESSARADYN_KERNEL_PATH set, one implementation called directly, so that
// each is checked, not only the one the entry points pick on this machine.
struct KernelRoutines {
    const char* name;
    decltype(&::calcenergy) calcenergy;
    decltype(&::calcenergyforces) calcenergyforces;
    decltype(&::vvintegrate) vvintegrate;
};

const KernelRoutines& kernelUnderTest();

// Forces of one pair on a line: atom 0 gets f, atom 1 loses it from 0
// (so f = 0 leaves +0, not -0).
inline std::vector<double> pairForces(double force0) { return {force0, 0.0 - force0}; }

// One system as the kernel sees it: every array in the kernel's layout and
// every dimension argument spelled out, so a test can break any of them.
struct System {
    int32_t dim = 1;
    int32_t natom = 0;
    double l = 10.0;
    double rc = 2.5;
    std::vector<double> pos;         // column-major (natom, dim)
    std::vector<int32_t> bondpairs;  // nbond entries
    std::vector<int32_t> ljpairs;    // column-major (nlj, ljpwidth)
    int32_t nbond = 0;
    int32_t nlj = 0;
    int32_t ljpwidth = 0;

    size_t elements() const {
        return natom > 0 && dim > 0 ? size_t(natom) * size_t(dim) : 0;
    }
    double& at(int32_t atom, int32_t axis) { return pos[size_t(atom) + size_t(axis) * natom]; }

    // Bond table, one entry per atom (extra entries allowed).
    System& bonds(std::vector<int32_t> table) {
        bondpairs = std::move(table);
        nbond = int32_t(bondpairs.size());
        return *this;
    }

    // LJ rows as lists; each row is padded with `pad` up to `width`
    // (default: the longest row, at least 1).
    System& ljRows(const std::vector<std::vector<int32_t>>& rows,
                   std::optional<int32_t> width = std::nullopt, int32_t pad = -1) {
        int32_t longest = 1;
        for (const auto& row : rows) longest = std::max(longest, int32_t(row.size()));
        ljpwidth = width.value_or(longest);
        nlj = int32_t(rows.size());
        ljpairs.assign(size_t(nlj) * size_t(std::max(ljpwidth, 0)), pad);
        for (int32_t i = 0; i < nlj; ++i)
            for (size_t m = 0; m < rows[i].size() && int32_t(m) < ljpwidth; ++m)
                ljpairs[size_t(i) + m * size_t(nlj)] = rows[i][m];
        return *this;
    }
};

// Atoms given one per row; no bonds and every LJ row empty until set.
inline System atoms(const std::vector<std::vector<double>>& coordinates, int32_t dim) {
    System sys;
    sys.dim = dim;
    sys.natom = int32_t(coordinates.size());
    sys.pos.assign(sys.elements(), 0.0);
    for (int32_t i = 0; i < sys.natom; ++i)
        for (int32_t a = 0; a < dim; ++a) sys.at(i, a) = coordinates[i][a];
    sys.bonds(std::vector<int32_t>(sys.natom, -1));
    sys.ljRows(std::vector<std::vector<int32_t>>(sys.natom));
    return sys;
}

// Atoms on one axis.
inline System onLine(const std::vector<double>& xs) {
    std::vector<std::vector<double>> coordinates;
    for (double x : xs) coordinates.push_back({x});
    return atoms(coordinates, 1);
}

inline double energyOf(const System& sys) {
    double penergy = kNaN;
    kernelUnderTest().calcenergy(sys.pos.data(), &sys.l, &sys.rc, &penergy, sys.bondpairs.data(), sys.ljpairs.data(),
               &sys.dim, &sys.natom, &sys.nbond, &sys.nlj, &sys.ljpwidth);
    return penergy;
}

struct EnergyForces {
    double penergy;
    std::vector<double> forces;  // column-major (natom, dim)
};

// `fill` is what the forces array holds on entry.
inline EnergyForces energyForcesOf(const System& sys, double fill = kNaN) {
    EnergyForces out{kNaN, std::vector<double>(sys.elements(), fill)};
    kernelUnderTest().calcenergyforces(sys.pos.data(), &sys.l, &sys.rc, &out.penergy, out.forces.data(),
                     sys.bondpairs.data(), sys.ljpairs.data(), &sys.dim, &sys.natom, &sys.nbond,
                     &sys.nlj, &sys.ljpwidth);
    return out;
}

// Positions, velocities and accelerations at one time, plus the energies the
// last step reported.
struct Trajectory {
    System sys;
    std::vector<double> vel;
    std::vector<double> accel;
    double kenergy = kNaN;
    double penergy = kNaN;

    // Starts with the forces at the initial positions, as a time loop does.
    static Trajectory start(const System& sys, std::vector<double> vel) {
        Trajectory t{sys, std::move(vel), {}};
        EnergyForces initial = energyForcesOf(sys);
        t.accel = initial.forces;
        t.penergy = initial.penergy;
        return t;
    }

    void step(double dt) {
        kernelUnderTest().vvintegrate(sys.pos.data(), vel.data(), accel.data(), &sys.l, &sys.rc, &dt, &kenergy,
                    &penergy, sys.bondpairs.data(), sys.ljpairs.data(), &sys.dim, &sys.natom,
                    &sys.nbond, &sys.nlj, &sys.ljpwidth);
    }
};

}  // namespace tessaradyn_test

#endif
