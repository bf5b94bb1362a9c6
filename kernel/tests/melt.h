// Relaxed bead-spring melts for the path tests, in two or three dimensions.
//
// Chains of 32 beads follow a boustrophedon path through a square or cubic
// lattice at the given density (consecutive beads are lattice neighbours,
// so every bond starts near its rest length), the beads are shaken off
// their sites, given thermal velocities, and moved for a few hundred
// velocity-Verlet steps at constant energy with a Verlet list rebuilt every
// ten steps.  What comes out is what the kernel meets in a run: atoms out
// of lattice order, rows of partners at all distances up to the list's
// reach, bonds stretched and compressed, energies of order one per pair.
#ifndef TESSARADYN_TESTS_MELT_H
#define TESSARADYN_TESTS_MELT_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

#include "Tessaradyn.h"
#include "kernel_test_support.h"

namespace tessaradyn_test {

struct MeltRecipe {
    const char *name;
    int32_t dim;
    int64_t side;  // lattice sites per axis: side^dim atoms
    double density;
    double rc;
    double skin;
    int steps;  // relaxation steps
};

inline void PrintTo(const MeltRecipe &recipe, std::ostream *os) { *os << recipe.name; }

struct Melt {
    System sys;
    std::vector<double> vel, accel;
    double dt = 0.002;
};

constexpr int kMeltChainLength = 32;

inline double melt_distance2(const System &sys, int64_t i, int64_t j) {
    double d2 = 0.0;
    for (int32_t a = 0; a < sys.dim; ++a) {
        double r = sys.pos[j + a * sys.natom] - sys.pos[i + a * sys.natom];
        r -= sys.l * std::round(r / sys.l);
        d2 += r * r;
    }
    return d2;
}

// Every pair within reach, once, in the row of its lower atom, rows sorted
// and closed by -1.
inline void build_pair_table(System &sys, double reach) {
    const int64_t n = sys.natom;
    std::vector<std::vector<int32_t>> rows(n);
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = i + 1; j < n; ++j)
            if (melt_distance2(sys, i, j) <= reach * reach) rows[i].push_back(int32_t(j));
    sys.ljRows(rows, [&] {
        size_t longest = 0;
        for (const auto &row : rows) longest = std::max(longest, row.size());
        return int32_t(longest + 1);
    }());
}

inline Melt make_melt(const MeltRecipe &recipe, uint64_t seed) {
    const int32_t dim = recipe.dim;
    const int64_t side = recipe.side;
    int64_t natom = 1;
    for (int32_t a = 0; a < dim; ++a) natom *= side;

    Melt melt;
    System &sys = melt.sys;
    sys.dim = dim;
    sys.natom = int32_t(natom);
    sys.rc = recipe.rc;
    sys.l = std::pow(double(natom) / recipe.density, 1.0 / dim);
    const double spacing = sys.l / double(side);

    // Site k of the path: each axis runs back and forth inside the next.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> shake(-0.08 * spacing, 0.08 * spacing);
    sys.pos.assign(size_t(natom) * dim, 0.0);
    for (int64_t k = 0; k < natom; ++k) {
        int64_t rest = k, flip = 0;
        int64_t cell[3] = {0, 0, 0};
        for (int32_t a = dim - 1; a >= 0; --a) {
            int64_t stride = 1;
            for (int32_t b = 0; b < a; ++b) stride *= side;
            const int64_t c = rest / stride;
            rest %= stride;
            cell[a] = flip % 2 == 0 ? c : side - 1 - c;
            flip += c;
        }
        for (int32_t a = 0; a < dim; ++a)
            sys.at(int32_t(k), a) = (double(cell[a]) + 0.5) * spacing + shake(rng);
    }

    std::vector<int32_t> bonds(size_t(natom), -1);
    for (int64_t i = 0; i + 1 < natom; ++i)
        if ((i + 1) % kMeltChainLength != 0) bonds[i] = int32_t(i + 1);
    sys.bonds(bonds);

    std::normal_distribution<double> thermal(0.0, 1.0);
    melt.vel.resize(sys.pos.size());
    for (double &v : melt.vel) v = thermal(rng);

    // Relaxation through the entry points (every path gives the same bits).
    const double reach = recipe.rc + recipe.skin;
    build_pair_table(sys, reach);
    melt.accel.assign(sys.pos.size(), 0.0);
    double penergy = 0.0, kenergy = 0.0;
    ::calcenergyforces(sys.pos.data(), &sys.l, &sys.rc, &penergy, melt.accel.data(),
                       sys.bondpairs.data(), sys.ljpairs.data(), &sys.dim, &sys.natom,
                       &sys.nbond, &sys.nlj, &sys.ljpwidth);
    for (int step = 1; step <= recipe.steps; ++step) {
        ::vvintegrate(sys.pos.data(), melt.vel.data(), melt.accel.data(), &sys.l, &sys.rc,
                      &melt.dt, &kenergy, &penergy, sys.bondpairs.data(), sys.ljpairs.data(),
                      &sys.dim, &sys.natom, &sys.nbond, &sys.nlj, &sys.ljpwidth);
        if (step % 10 == 0) build_pair_table(sys, reach);
    }
    build_pair_table(sys, reach);
    return melt;
}

// The same melt with every position wrapped into [0, l), as a driver keeps
// them: more pairs then meet across the box faces.
inline Melt wrapped(Melt melt) {
    for (double &x : melt.sys.pos) x -= melt.sys.l * std::floor(x / melt.sys.l);
    return melt;
}

}  // namespace tessaradyn_test

#endif  // TESSARADYN_TESTS_MELT_H
