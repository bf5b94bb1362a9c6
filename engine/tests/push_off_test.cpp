// The push-off on several threads gives the bits of one thread: a small
// melt as the preparation hands it over (random walks laid anywhere in the
// box, overlapping), pushed apart while the cap grows, in 3D and in 2D,
// where the ramp passes the cap from which crossing bonds are threaded
// apart.  Also the ThreadSanitizer leg's look at the push-off's threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "push_off.h"

namespace {

using tessaradyn::engine::PushOff;
using tessaradyn::engine::PushOffSettings;

struct WalkMelt {
    int64_t n = 0;
    int dim = 3;
    int64_t length = 1;
    double l = 0.0;
    std::vector<double> pos, vel;  // column-major (n, dim)
    std::vector<int32_t> bonds;

    WalkMelt(int64_t nchains, int64_t length_, int dim_, double density, unsigned seed)
        : n(nchains * length_), dim(dim_), length(length_) {
        l = std::pow(static_cast<double>(n) / density, 1.0 / dim);
        pos.resize(n * dim);
        vel.resize(n * dim);
        bonds.assign(n, -1);
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> normal(0.0, 1.0);
        std::uniform_real_distribution<double> uniform(0.0, l);
        for (int64_t c = 0; c < nchains; ++c) {
            double bead[3];
            for (int a = 0; a < dim; ++a) bead[a] = uniform(rng);
            for (int64_t k = 0; k < length; ++k) {
                const int64_t i = c * length + k;
                if (k > 0) {
                    double step[3], norm2 = 0.0;
                    for (int a = 0; a < dim; ++a) {
                        step[a] = normal(rng);
                        norm2 += step[a] * step[a];
                    }
                    for (int a = 0; a < dim; ++a) bead[a] += step[a] / std::sqrt(norm2);
                }
                for (int a = 0; a < dim; ++a) {
                    pos[i + a * n] = bead[a];
                    vel[i + a * n] = normal(rng);
                }
                if (k + 1 < length) bonds[i] = static_cast<int32_t>(i + 1);
            }
        }
    }
};

struct Pushed {
    std::vector<double> pos, vel;
    int64_t crossings = 0;
};

Pushed push(const WalkMelt &start, int threads, int64_t steps, double dt) {
    WalkMelt m = start;
    PushOffSettings s;
    s.l = m.l;
    s.dt = dt;
    s.decay = std::exp(-2.0 * dt);
    s.noise = std::sqrt(1.0 - s.decay * s.decay);
    s.length = m.length;
    s.seed = 23;
    s.stream = 0x505553484F4646;
    // The cap grows from 0.3 to 300 over the first three quarters of the
    // steps, then is held.
    const int64_t ramp = 3 * steps / 4;
    std::vector<double> caps(steps + 1);
    for (int64_t k = 0; k <= steps; ++k)
        caps[k] = 0.3 * std::pow(1000.0, static_cast<double>(k < ramp ? k : ramp) / ramp);
    EXPECT_EQ(nullptr, tessaradyn::engine::push_off_refusal(m.n, m.dim, m.bonds.data(), caps, s));
    PushOff p(m.pos.data(), m.vel.data(), m.n, m.dim, m.bonds.data(), caps, s, threads);
    // In two calls: a run is continued where it stopped.
    EXPECT_EQ(p.run(steps / 3), steps / 3);
    EXPECT_EQ(p.run(steps), steps - steps / 3);
    Pushed out;
    out.pos = m.pos;
    out.vel = m.vel;
    out.crossings = p.crossings();
    return out;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct Case {
    const char *name;
    int dim;
    int64_t nchains, length;
    double density, dt;
    int64_t steps;
};

class PushOffThreads : public ::testing::TestWithParam<Case> {};

TEST_P(PushOffThreads, EveryThreadCountGivesTheBitsOfOne) {
    const Case c = GetParam();
    const WalkMelt melt(c.nchains, c.length, c.dim, c.density, 7);
    const Pushed reference = push(melt, 1, c.steps, c.dt);
    ASSERT_FALSE(same_bits(reference.pos, melt.pos));
    for (double x : reference.pos) ASSERT_TRUE(std::isfinite(x));
    for (int threads : {2, 3, 4}) {
        const Pushed other = push(melt, threads, c.steps, c.dt);
        EXPECT_TRUE(same_bits(reference.pos, other.pos)) << threads << " threads";
        EXPECT_TRUE(same_bits(reference.vel, other.vel)) << threads << " threads";
        EXPECT_EQ(reference.crossings, other.crossings) << threads << " threads";
    }
}

// Eight atom blocks in 3D; in 2D more crossing-check chunks than one.
INSTANTIATE_TEST_SUITE_P(
    Melts, PushOffThreads,
    ::testing::Values(Case{"melt_3d", 3, 60, 16, 0.85, 0.015, 80},
                      Case{"melt_2d", 2, 80, 20, 0.75, 0.004, 120}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
