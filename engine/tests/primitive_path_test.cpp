// The primitive-path minimiser against itself and against a case it must
// solve exactly: its bits are those of one thread on any number of
// threads, fixed ends never move, and a chain with nothing in its way
// ends on the straight line between its ends.  (The physics is held to
// known answers in driver/tests/test_primitive_path.py.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "primitive_path.h"

namespace {

using tessaradyn::engine::PrimitivePath;
using tessaradyn::engine::PrimitivePathSettings;

// nchains random walks of `length` beads (bond 0.95) started on a lattice
// in a box of edge l, column-major, with their tables.
struct Chains {
    int64_t n;
    std::vector<double> pos;
    std::vector<int32_t> bonds, molecule;
    std::vector<uint8_t> fixed;

    Chains(int nchains, int length, double l, unsigned seed) : n(int64_t{nchains} * length) {
        pos.resize(n * 3);
        bonds.assign(n, -1);
        molecule.resize(n);
        fixed.assign(n, 0);
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> normal(0.0, 1.0);
        const int side = static_cast<int>(std::ceil(std::cbrt(nchains)));
        for (int c = 0; c < nchains; ++c) {
            double x[3] = {l * (c % side) / side, l * ((c / side) % side) / side,
                           l * (c / (side * side)) / side};
            for (int k = 0; k < length; ++k) {
                const int64_t i = int64_t{c} * length + k;
                if (k > 0) {
                    double d[3], norm = 0.0;
                    for (double &v : d) {
                        v = normal(rng);
                        norm += v * v;
                    }
                    for (int a = 0; a < 3; ++a) x[a] += 0.95 * d[a] / std::sqrt(norm);
                }
                for (int a = 0; a < 3; ++a) pos[i + a * n] = x[a];
                molecule[i] = c;
                if (k + 1 < length) bonds[i] = static_cast<int32_t>(i + 1);
            }
            fixed[int64_t{c} * length] = fixed[int64_t{c} * length + length - 1] = 1;
        }
    }
};

TEST(PrimitivePath, SameBitsOnAnyThreadCount) {
    PrimitivePathSettings s;
    s.l = 12.0;
    const Chains start(27, 24, s.l, 7);
    Chains one = start;
    PrimitivePath reference(one.pos.data(), one.n, 3, one.bonds.data(), one.molecule.data(),
                            one.fixed.data(), s, 1);
    reference.run(3000, 1e-3);
    ASSERT_GT(reference.step(), 50);
    for (int threads : {2, 3, 8}) {
        Chains many = start;
        PrimitivePath path(many.pos.data(), many.n, 3, many.bonds.data(), many.molecule.data(),
                           many.fixed.data(), s, threads);
        path.run(3000, 1e-3);
        EXPECT_EQ(path.step(), reference.step()) << threads;
        EXPECT_EQ(std::memcmp(many.pos.data(), one.pos.data(), one.pos.size() * sizeof(double)), 0)
            << threads;
        EXPECT_EQ(path.energy(), reference.energy()) << threads;
    }
    for (int64_t i = 0; i < start.n; ++i) {
        if (!start.fixed[i]) continue;
        for (int a = 0; a < 3; ++a) EXPECT_EQ(one.pos[i + a * one.n], start.pos[i + a * one.n]);
    }
}

TEST(PrimitivePath, AFreeChainEndsOnTheLineBetweenItsEnds) {
    PrimitivePathSettings s;
    s.l = 40.0;
    Chains chain(1, 16, s.l, 3);
    PrimitivePath path(chain.pos.data(), chain.n, 3, chain.bonds.data(), chain.molecule.data(),
                       chain.fixed.data(), s, 2);
    path.run(100000, 1e-9);
    ASSERT_LE(path.max_force(), 1e-9);
    ASSERT_GT(path.step(), 100);
    for (int64_t k = 0; k < 16; ++k)
        for (int a = 0; a < 3; ++a) {
            const double first = chain.pos[a * chain.n], last = chain.pos[15 + a * chain.n];
            EXPECT_NEAR(chain.pos[k + a * chain.n], first + (last - first) * k / 15.0, 1e-9);
        }
}

}  // namespace
