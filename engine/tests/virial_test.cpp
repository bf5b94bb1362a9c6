// The engine's virial (virial.h): one Lennard-Jones pair and one bond
// against their closed forms, and the same bits on every thread count
// and skin (threads race here under ThreadSanitizer).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine.h"

namespace {

using tessaradyn::engine::Engine;
using tessaradyn::engine::Settings;
using tessaradyn::engine::Virial;

Settings box(double l, double skin) {
    Settings s;
    s.l = l;
    s.rc = 2.5;
    s.skin = skin;
    s.dt = 0.003;
    return s;
}

// Two atoms apart by r along x (the second one box edge away, unwrapped),
// bonded or not.
Virial pair_virial(double r, bool bonded) {
    const double l = 8.0;
    std::vector<double> pos = {1.0, 1.0 + r + l, 2.0, 2.0, 3.0, 3.0};
    std::vector<double> vel = {0.5, -0.5, 1.0, 2.0, 0.0, 3.0}, accel(6, 0.0);
    std::vector<int32_t> bonds = {bonded ? 1 : -1, -1};
    Engine e(pos.data(), vel.data(), accel.data(), 2, 3, bonds.data(), box(l, 0.3), 0, 1);
    e.evaluate();
    return e.virial();
}

TEST(Virial, OnePairIsMinusRTimesTheDerivativeOfItsPotential) {
    const double r = 1.1;
    const double lj = -4.0 * (-12.0 * std::pow(r, -12) + 6.0 * std::pow(r, -6));  // -r U'(r)
    const double bond = -3000.0 * (r - 1.0) * r;
    for (bool bonded : {false, true}) {
        const Virial v = pair_virial(r, bonded);
        const double expected = lj + (bonded ? bond : 0.0);
        EXPECT_NEAR(v.pair[0], expected, 1e-12 * std::fabs(expected));
        for (int c = 1; c < 6; ++c) EXPECT_EQ(v.pair[c], 0.0) << c;
        // xx, yy, zz, xy, xz, yz of v v over both atoms.
        const double kinetic[6] = {0.5, 5.0, 9.0, -0.5, -1.5, 6.0};
        for (int c = 0; c < 6; ++c) EXPECT_EQ(v.kinetic[c], kinetic[c]) << c;
    }
    // Beyond the cutoff: no Lennard-Jones term.
    EXPECT_EQ(pair_virial(2.6, false).pair[0], 0.0);
}

TEST(Virial, EveryThreadCountAndSkinGivesTheSameBits) {
    const int64_t side = 9, n = side * side * side;
    const double spacing = std::pow(1.0 / 0.85, 1.0 / 3.0), l = spacing * side;
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> pos(n * 3), vel(n * 3);
    std::vector<int32_t> bonds(n, -1);
    for (int64_t i = 0; i < n; ++i) {
        int64_t rest = i;
        for (int a = 0; a < 3; ++a) {
            pos[i + a * n] = spacing * (rest % side) + 0.05 * normal(rng);
            rest /= side;
            vel[i + a * n] = normal(rng);
        }
        if (i % 8 != 7 && (i + 1) % side != 0) bonds[i] = static_cast<int32_t>(i + 1);
    }
    Virial reference{};
    bool first = true;
    for (int threads : {1, 2, 4, 7, 15}) {
        for (double skin : {0.0, 0.3, 0.7}) {
            std::vector<double> p = pos, v = vel, accel(n * 3, 0.0);
            Engine e(p.data(), v.data(), accel.data(), n, 3, bonds.data(), box(l, skin), 0,
                     threads);
            e.evaluate();
            const Virial w = e.virial();
            if (first) {
                reference = w;
                first = false;
                continue;
            }
            EXPECT_EQ(0, std::memcmp(w.pair.data(), reference.pair.data(), sizeof(w.pair)));
            EXPECT_EQ(0, std::memcmp(w.kinetic.data(), reference.kinetic.data(),
                                     sizeof(w.kinetic)));
        }
    }
}

}  // namespace
