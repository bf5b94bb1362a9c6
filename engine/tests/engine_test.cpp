// The engine's bits against themselves: every thread count, skin and
// stopping point gives the same state, and engines on several threads at
// once take turns on the pool.  (The order itself is held to its NumPy
// transcription in driver/tests/test_engine.py.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "engine.h"

namespace {

using tessaradyn::engine::Engine;
using tessaradyn::engine::Production;
using tessaradyn::engine::Settings;

// Chains of `length` beads on a simple cubic lattice at density 0.85,
// jiggled, with thermal velocities; some atoms a box length away.
struct Melt {
    int64_t n = 0;
    int dim = 3;
    double l = 0.0;
    std::vector<double> pos, vel, accel;
    std::vector<int32_t> bonds;

    Melt(int64_t side, int dim_, int length, unsigned seed) : dim(dim_) {
        n = 1;
        for (int a = 0; a < dim; ++a) n *= side;
        const double spacing = std::pow(1.0 / 0.85, 1.0 / dim);
        l = spacing * side;
        pos.resize(n * dim);
        vel.resize(n * dim);
        accel.assign(n * dim, 0.0);
        bonds.assign(n, -1);
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> normal(0.0, 1.0);
        for (int64_t i = 0; i < n; ++i) {
            int64_t rest = i;
            for (int a = 0; a < dim; ++a) {
                const int64_t k = rest % side;
                rest /= side;
                pos[i + a * n] = spacing * k + 0.03 * normal(rng) + (i % 7 == 0 ? l : 0.0);
                vel[i + a * n] = normal(rng);
            }
            if ((i + 1) % length != 0 && i + 1 < n && (i + 1) % side != 0) bonds[i] = i + 1;
        }
    }
};

Settings settings_of(const Melt &m, double skin, double outer_skin = 0.0) {
    Settings s;
    s.outer_skin = outer_skin;
    s.l = m.l;
    s.rc = 2.5;
    s.skin = skin;
    s.dt = 0.003;
    s.heating = 5;
    s.temperature = 1.2;
    s.production = Production::kLangevin;
    s.damping = std::exp(-0.5 * 0.5 * 0.003);
    s.noise = std::sqrt((1.0 - s.damping * s.damping) * 1.0);
    s.seed = 17;
    s.stream = 99;
    return s;
}

struct Outcome {
    std::vector<double> pos, vel, accel, u, k;
};

Outcome run(const Melt &start, int threads, double skin, std::vector<int64_t> stops,
            int64_t steps, double outer_skin = 0.0, bool vectorised = true,
            int64_t *prunes = nullptr, bool finite = true, bool sorted = false) {
    Melt m = start;
    Outcome out;
    stops.push_back(steps);
    int64_t done = 0;
    double u0 = 0.0, k0 = 0.0;
    for (size_t part = 0; part < stops.size(); ++part) {
        Engine e(m.pos.data(), m.vel.data(), m.accel.data(), m.n, m.dim, m.bonds.data(),
                 settings_of(m, skin, outer_skin), done, threads);
        e.set_vectorised(vectorised);
        e.set_sorted(sorted);
        std::vector<double> kept = m.accel;
        e.evaluate();
        if (part > 0) {
            m.accel = kept;  // a checkpoint's forces and energies
            e.set_energies(u0, k0);
        }
        const int64_t count = stops[part] - done;
        std::vector<double> u(count), k(count);
        const int64_t taken = e.run(count, u.data(), k.data());
        if (finite) {
            EXPECT_EQ(taken, count);
        }
        u.resize(taken);
        k.resize(taken);
        if (prunes) *prunes += e.prunes() - e.builds();  // beyond the builds' own
        out.u.insert(out.u.end(), u.begin(), u.end());
        out.k.insert(out.k.end(), k.begin(), k.end());
        u0 = e.penergy();
        k0 = e.kenergy();
        done = stops[part];
    }
    out.pos = m.pos;
    out.vel = m.vel;
    out.accel = m.accel;
    return out;
}

void expect_same_bits(const Outcome &a, const Outcome &b) {
    const std::vector<double> Outcome::*fields[] = {&Outcome::pos, &Outcome::vel,
                                                    &Outcome::accel, &Outcome::u, &Outcome::k};
    for (auto field : fields) {
        ASSERT_EQ((a.*field).size(), (b.*field).size());
        EXPECT_EQ(0, std::memcmp((a.*field).data(), (b.*field).data(),
                                 (a.*field).size() * sizeof(double)));
    }
}

TEST(Engine, EveryThreadCountSkinAndStopGivesTheSameBits) {
    for (int dim : {3, 2}) {
        const Melt melt(dim == 3 ? 11 : 36, dim, 10, 5);
        const Outcome reference = run(melt, 1, 0.3, {}, 12);
        for (int threads : {2, 3, 4, 7, 8, 15}) expect_same_bits(reference, run(melt, threads, 0.3, {}, 12));
        for (double skin : {0.0, 0.1, 0.6}) expect_same_bits(reference, run(melt, 4, skin, {}, 12));
        expect_same_bits(reference, run(melt, 3, 0.3, {5, 6}, 12));
    }
}

// The engine's own storage order (cell after cell) changes no bit: on any
// threads (its gathers, reorders and block sums run on the workers), skin
// 0 (a new order inside a call), stopped and continued, pruned lists.
TEST(Engine, OwnStorageOrderGivesTheBitsOfNumberOrder) {
    for (int dim : {3, 2}) {
        const Melt melt(dim == 3 ? 11 : 36, dim, 10, 5);
        const Outcome reference = run(melt, 1, 0.3, {}, 12);
        for (int threads : {1, 3, 4})
            expect_same_bits(reference,
                             run(melt, threads, 0.3, {}, 12, 0.0, true, nullptr, true, true));
        expect_same_bits(reference, run(melt, 2, 0.0, {5}, 12, 0.0, true, nullptr, true, true));
        expect_same_bits(reference, run(melt, 3, 0.3, {}, 12, -1.0, false, nullptr, true, true));
    }
}

// Unwrapped coordinates far from the origin (a long run's diffusion, or a
// blown-up one): the list build's wrapped distance then parts from the
// forces' minimum image by ulps of the coordinates, and a list that left
// out a pair the forces count would make the bits depend on the skin.
TEST(Engine, FarFromTheOriginEverySkinGivesTheSameBits) {
    for (double boxes : {0x1p20, 0x1p33, 0x1p44}) {
        Melt melt(6, 3, 10, 3);
        for (int64_t e = 0; e < melt.n * melt.dim; ++e)
            if (e % 3 != 0) melt.pos[e] += boxes * melt.l;
        const Outcome reference = run(melt, 1, 0.0, {}, 4);
        for (double skin : {0.3, 0.6}) expect_same_bits(reference, run(melt, 2, skin, {}, 4));
    }
}

// Lists pruned from outer lists of any reach (none, the engine's own, a
// little, far beyond the skin) give the bits of lists built anew, on any
// thread count, on the AVX2 path and the scalar one, continued or not; and
// also where the run blows up (two atoms almost on one point: the
// coordinates run to infinity and NaN, and the run stops).
TEST(Engine, PrunedListsGiveTheBitsOfBuiltOnes) {
    for (int dim : {3, 2}) {
        for (bool blows_up : {false, true}) {
            Melt melt(dim == 3 ? (blows_up ? 7 : 11) : (blows_up ? 18 : 36), dim, 10, 21);
            if (blows_up)
                for (int a = 0; a < dim; ++a)
                    melt.pos[40 + a * melt.n] = melt.pos[41 + a * melt.n] + 0.004;
            const int64_t steps = blows_up ? 30 : 80;
            const Outcome reference = run(melt, 1, 0.3, {}, steps, 0.0, true, nullptr, !blows_up);
            const struct {
                double outer_skin;
                int threads;
                bool vectorised;
                std::vector<int64_t> stops;
            } variants[] = {{-1.0, 1, true, {}},  {-1.0, 4, true, {}},    {0.35, 3, true, {}},
                            {0.9, 2, true, {}},   {-1.0, 3, false, {}},   {0.6, 1, false, {}},
                            {-1.0, 4, true, {41, 42}}};
            for (const auto &v : variants) {
                if (blows_up && !v.stops.empty()) continue;
                int64_t prunes = 0;
                expect_same_bits(reference, run(melt, v.threads, 0.3, v.stops, steps, v.outer_skin,
                                                v.vectorised, &prunes, !blows_up));
                if (!blows_up && (v.outer_skin < 0.0 || v.outer_skin > 0.5)) {
                    EXPECT_GT(prunes, 0) << v.outer_skin;
                }
            }
            if (blows_up) {
                EXPECT_LT(reference.u.size(), static_cast<size_t>(steps)) << "the run stopped";
            }
        }
    }
}

TEST(Engine, EnginesOnSeveralThreadsAtOnceTakeTurns) {
    const Melt melt(10, 3, 10, 8);
    const Outcome reference = run(melt, 4, 0.3, {}, 8);
    std::vector<Outcome> outcomes(3);
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
        callers.emplace_back([&, c] { outcomes[c] = run(melt, 2 + c, 0.3, {3}, 8); });
    for (std::thread &t : callers) t.join();
    for (const Outcome &o : outcomes) expect_same_bits(reference, o);
}

}  // namespace

// The four-lane Box-Muller against the scalar one, lane for lane, on random
// words and on the extremes of both words (u at 2^-53 and at 1, the angle
// at each quarter turn's edges).
TEST(Engine, VectorisedNormalsGiveTheScalarBits) {
#if defined(TESSARADYN_ENGINE_HAVE_AVX2_NORMALS)
    if (!tessaradyn::engine::avx2_available()) GTEST_SKIP() << "no AVX2";
    std::mt19937_64 rng(7);
    const uint64_t edges[] = {0,
                              ~uint64_t(0),
                              uint64_t(1) << 11,
                              (uint64_t(1) << 62) - 1,
                              uint64_t(1) << 62,
                              uint64_t(1) << 63,
                              (uint64_t(3) << 62) - 1,
                              uint64_t(3) << 62,
                              uint64_t(0x5a5a5a5a5a5a5a5a)};
    std::vector<uint64_t> words;
    for (uint64_t a : edges)
        for (uint64_t b : edges) {
            words.push_back(a);
            words.push_back(b);
        }
    for (int k = 0; k < 200000; ++k) words.push_back(rng());
    while (words.size() % 8) words.push_back(rng());
    for (size_t k = 0; k < words.size(); k += 8) {
        uint64_t x[4], y[4];
        for (int m = 0; m < 4; ++m) {
            x[m] = words[k + 2 * m];
            y[m] = words[k + 2 * m + 1];
        }
        double first[4], second[4];
        tessaradyn::engine::avx2::box_muller_four(x, y, first, second);
        for (int m = 0; m < 4; ++m) {
            double a, b;
            tessaradyn::engine::box_muller(x[m], y[m], a, b);
            ASSERT_EQ(std::memcmp(&a, &first[m], sizeof a), 0) << x[m] << " " << y[m];
            ASSERT_EQ(std::memcmp(&b, &second[m], sizeof b), 0) << x[m] << " " << y[m];
        }
    }
    // The interleaved groups: each lane still its own box_muller.
    for (size_t k = 0; k + 32 <= words.size(); k += 32) {
        uint64_t x[16], y[16];
        for (int m = 0; m < 16; ++m) {
            x[m] = words[k + 2 * m];
            y[m] = words[k + 2 * m + 1];
        }
        double first[16], second[16];
        tessaradyn::engine::avx2::box_muller_lanes<4>(x, y, first, second);
        for (int m = 0; m < 16; ++m) {
            double a, b;
            tessaradyn::engine::box_muller(x[m], y[m], a, b);
            ASSERT_EQ(std::memcmp(&a, &first[m], sizeof a), 0) << x[m] << " " << y[m];
            ASSERT_EQ(std::memcmp(&b, &second[m], sizeof b), 0) << x[m] << " " << y[m];
        }
    }
#else
    GTEST_SKIP() << "no AVX2 path on this compiler";
#endif
}

namespace {

// A barostat's run: steps, then the box and every coordinate scaled by mu
// (velocities by 1 / mu) and Engine::rescale, again and again, shrinking
// and growing the box.
Outcome run_rescaled(const Melt &start, int threads, double skin, double outer_skin = 0.0,
                     int64_t steps = 2) {
    Melt m = start;
    Engine e(m.pos.data(), m.vel.data(), m.accel.data(), m.n, m.dim, m.bonds.data(),
             settings_of(m, skin, outer_skin), 0, threads);
    e.evaluate();
    Outcome out;
    const double factors[] = {0.999, 0.998, 0.9995, 1.002, 1.001, 0.97, 1.03, 0.9999};
    double l = m.l;
    for (int round = 0; round < 12; ++round) {
        std::vector<double> u(steps), k(steps);
        EXPECT_EQ(e.run(steps, u.data(), k.data()), steps);
        const double mu = factors[round % 8];
        for (double &x : m.pos) x = x * mu;
        for (double &v : m.vel) v = v * (1.0 / mu);
        l = l * mu;
        e.rescale(l);
        u.push_back(e.penergy());
        k.push_back(e.kenergy());
        out.u.insert(out.u.end(), u.begin(), u.end());
        out.k.insert(out.k.end(), k.begin(), k.end());
    }
    out.pos = m.pos;
    out.vel = m.vel;
    out.accel = m.accel;
    return out;
}

}  // namespace

// The list a rescaling keeps holds every pair within rc: the bits of a
// kept list are those of a list built at every step (skin 0), also far
// from the origin, where the roundings of the scaled coordinates are
// largest.
TEST(Engine, RescaledBoxesKeepTheBitsOfEverySkin) {
    for (double boxes : {0.0, 0x1p33}) {
        Melt melt(7, 3, 10, 9);
        for (int64_t e = 0; e < melt.n * melt.dim; ++e)
            if (e % 3 != 0) melt.pos[e] += boxes * melt.l;
        expect_same_bits(run_rescaled(melt, 1, 0.0), run_rescaled(melt, 3, 0.6));
        // Lists pruned between the rescalings, and kept across them.
        for (double outer_skin : {-1.0, 1.0})
            expect_same_bits(run_rescaled(melt, 1, 0.0, 0.0, 15),
                             run_rescaled(melt, 2, 0.3, outer_skin, 15));
    }
}
