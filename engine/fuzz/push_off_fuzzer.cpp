// libFuzzer target: every path of the preparation's push-off (push_off.h)
// against its plain scalar code on one thread, bit for bit.
//
// The input bytes are decoded into one push-off set-up: 1 to 3 axes, a few
// atoms (sometimes more than one block of them, so that threads share the
// work) in chains of a decoded length, the chains' bonds or any bond table,
// the box edge, skin, dt, friction and noise (mostly valid, at times on the
// edge of validity, at times anything), a ramp of caps (in 2D often across
// the cap from which crossing bonds are threaded apart), the seed and
// stream, and arbitrary doubles, NaN and infinities included, for the
// positions and velocities (the push-off accepts any state).  A set-up the
// push-off refuses (push_off_refusal) ends there.
//
// Every accepted set-up is run by the reference (vectorised off, one
// thread) and by every other path: the AVX2 code on and off, several
// threads, another skin (compared where every coordinate stays finite and
// the bonds stay shorter than the crossing reach: elsewhere which pairs the
// list holds may matter), and a run stopped after some steps and continued
// by the same object.  Each must give the reference's positions, velocities
// and crossings.  A difference aborts, which libFuzzer records as a crash.
//
// Values are compared by the rule of the driver's and the kernel's tests:
// bit patterns, any NaN matching any NaN.  Set TESSARADYN_FUZZ_NAN=exact to
// compare NaN payloads and signs too.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "push_off.h"
#include "tests/bit_compare.h"

namespace {

using tessaradyn::engine::PushOff;
using tessaradyn::engine::PushOffSettings;
using tessaradyn_fuzz::decode_double;
using tessaradyn_fuzz::decode_parameter;
using tessaradyn_fuzz::Input;

tessaradyn_test::NaNRule nan_rule = tessaradyn_test::NaNRule::kAnyNaN;
bool have_avx2 = false;

struct Setup {
    int dim = 1;
    int64_t natom = 1;
    PushOffSettings s;
    double other_skin = 0.0;
    int64_t stop = 1;
    std::vector<double> caps, pos, vel;
    std::vector<int32_t> bonds;
};

Setup decode(Input &in) {
    Setup u;
    const uint8_t shape = in.byte();
    const uint8_t flags = in.byte();
    u.dim = 1 + shape % 3;
    switch ((shape >> 2) & 7) {
    case 6: u.natom = 1 + in.byte() % 64; break;
    case 7: u.natom = 129 + static_cast<int64_t>(in.bits(2) % 160); break;
    default: u.natom = 1 + in.byte() % 24; break;
    }
    // Chains of a length that divides the atoms mostly, sometimes not.
    u.s.length = 1 + in.byte() % 12;
    if (!(flags & 1))
        while (u.natom % u.s.length != 0) --u.s.length;
    const bool any_settings = flags & 2, any_bonds = (flags & 0x0c) == 0x0c;
    const bool lattice = flags & 0x10, any_caps = flags & 0x20;
    PushOffSettings &s = u.s;
    if (any_settings) {
        s.skin = decode_double(in, 0.4);
        s.l = decode_double(in, 10.0);
        s.dt = decode_double(in, 0.004);
        s.decay = decode_double(in, 0.99);
        s.noise = decode_double(in, 0.1);
        s.crossing_reach = decode_double(in, 1.3);
    } else {
        s.skin = (in.byte() & 1) ? 0.0 : decode_parameter(in, 0.4, 0.6);
        s.crossing_reach = decode_parameter(in, 1.3, 0.5);
        const double reach = std::max(tessaradyn::engine::kRepulsionRange, s.crossing_reach);
        // From exactly twice the reach (the smallest box accepted) up.
        s.l = (2.0 * (reach + s.skin)) * (1.0 + in.byte() / 64.0);
        s.dt = decode_parameter(in, 0.004, 0.01);
        s.decay = decode_parameter(in, 0.98, 0.02);
        s.noise = decode_parameter(in, 0.1, 0.3);
    }
    s.bond_k = (in.byte() & 1) ? 3000.0 : decode_parameter(in, 3000.0, 100.0);
    s.uncrossing_from = (in.byte() % 8 == 0) ? INFINITY : decode_parameter(in, 8.0, 4.0);
    s.uncrossing_pull = decode_parameter(in, 3.0, 2.0);
    s.uncrossing_cap = decode_parameter(in, 30.0, 20.0);
    s.seed = in.bits(8);
    s.stream = in.bits(8);

    const int64_t nsteps = 1 + in.byte() % 6;
    u.caps.resize(nsteps + 1);
    const double first = decode_parameter(in, 0.3, 20.0), growth = 1.0 + in.byte() / 32.0;
    for (int64_t k = 0; k <= nsteps; ++k) {
        u.caps[k] = k == 0 ? first : u.caps[k - 1] * growth;
        if (any_caps && in.byte() < 32) u.caps[k] = decode_double(in, 100.0);
    }
    u.stop = 1 + in.byte() % nsteps;
    u.other_skin = (0.5 * s.l - std::max(tessaradyn::engine::kRepulsionRange, s.crossing_reach)) *
                   (in.byte() / 255.0);

    const int64_t n = u.natom;
    u.bonds.assign(n, -1);
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t b = in.byte();
        if (b < 32) continue;                                   // a broken chain
        if (!any_bonds || b < 224) {
            if ((i + 1) % u.s.length != 0) u.bonds[i] = static_cast<int32_t>(i + 1);
        } else {
            u.bonds[i] = static_cast<int32_t>(static_cast<int64_t>(in.bits(2) % (n + 1)) - 1);
        }
    }

    const size_t size = static_cast<size_t>(n * u.dim);
    u.pos.resize(size);
    u.vel.resize(size);
    if (lattice) {
        // Chains laid along a jiggled lattice filling the box, some atoms
        // a few box lengths away; a few elements anything at all.
        int64_t side = 1;
        while (std::pow(static_cast<double>(side), u.dim) < static_cast<double>(n)) ++side;
        const double spacing = s.l / static_cast<double>(side);
        for (int64_t i = 0; i < n; ++i) {
            int64_t rest = i;
            const int shift = static_cast<int8_t>(in.byte()) / 48;
            for (int a = 0; a < u.dim; ++a) {
                const double jiggle = static_cast<int8_t>(in.byte()) / 256.0;
                u.pos[i + a * n] = spacing * (static_cast<double>(rest % side) + jiggle) +
                                   shift * s.l;
                rest /= side;
                u.vel[i + a * n] = static_cast<int8_t>(in.byte()) / 64.0;
            }
        }
        const int odd = in.byte() % 4;
        for (int k = 0; k < odd; ++k) {
            const size_t e = in.bits(2) % size;
            if (in.byte() & 1)
                u.pos[e] = decode_double(in, s.l);
            else
                u.vel[e] = decode_double(in, 1.0);
        }
    } else {
        for (size_t e = 0; e < size; ++e) u.pos[e] = decode_double(in, s.l);
        for (size_t e = 0; e < size; ++e) u.vel[e] = decode_double(in, 1.0);
    }
    return u;
}

struct Outcome {
    std::vector<double> pos, vel;
    double crossings = 0.0;
};

struct Path {
    const char *name;
    bool vectorised;
    int threads;
    bool other_skin;
    bool stopped;
};

Outcome run(const Setup &u, const Path &path) {
    PushOffSettings s = u.s;
    if (path.other_skin) s.skin = u.other_skin;
    Outcome out{u.pos, u.vel, 0.0};
    PushOff push(out.pos.data(), out.vel.data(), u.natom, u.dim, u.bonds.data(), u.caps, s,
                 path.threads, path.vectorised);
    const int64_t last = static_cast<int64_t>(u.caps.size()) - 1;
    if (path.stopped) {
        push.run(u.stop);
        push.set_threads(path.threads == 1 ? 2 : 1);
    }
    push.run(last + 5);  // never past the last cap
    if (push.step() != last) {
        std::fprintf(stderr, "\n*** push-off path '%s' ended at step %lld of %lld\n", path.name,
                     static_cast<long long>(push.step()), static_cast<long long>(last));
        std::abort();
    }
    out.crossings = static_cast<double>(push.crossings());
    return out;
}

void describe(const Setup &u) {
    std::fprintf(stderr,
                 "set-up: dim=%d natom=%lld length=%lld l=%a skin=%a (other %a) dt=%a decay=%a "
                 "noise=%a bond_k=%a reach=%a from=%a pull=%a cap=%a seed=%llu stream=%llu "
                 "steps=%zu stop=%lld\n",
                 u.dim, static_cast<long long>(u.natom), static_cast<long long>(u.s.length),
                 u.s.l, u.s.skin, u.other_skin, u.s.dt, u.s.decay, u.s.noise, u.s.bond_k,
                 u.s.crossing_reach, u.s.uncrossing_from, u.s.uncrossing_pull,
                 u.s.uncrossing_cap, static_cast<unsigned long long>(u.s.seed),
                 static_cast<unsigned long long>(u.s.stream), u.caps.size() - 1,
                 static_cast<long long>(u.stop));
}

void check(const char *path, const char *what, const std::vector<double> &expected,
           const std::vector<double> &actual, const Setup &u) {
    for (size_t k = 0; k < expected.size(); ++k) {
        if (tessaradyn_test::sameValue(expected[k], actual[k], nan_rule)) continue;
        std::fprintf(stderr,
                     "\n*** push-off path '%s' differs from the reference in %s[%zu]: %s, "
                     "reference %s\n",
                     path, what, k, tessaradyn_test::describe(actual[k]).c_str(),
                     tessaradyn_test::describe(expected[k]).c_str());
        describe(u);
        std::abort();
    }
}

// Whether which pairs the list holds cannot matter at these positions:
// every coordinate finite (one that is not meets its listed partners as
// NaN), and in 2D every bond shorter than the crossing reach, so that
// every pair of crossing bonds is a candidate (their midpoints lie within
// half the sum of their lengths).
bool list_free(const Setup &u, const std::vector<double> &pos) {
    for (double x : pos)
        if (!std::isfinite(x)) return false;
    if (u.dim != 2) return true;
    const int64_t n = u.natom;
    const double most = u.s.crossing_reach * (1.0 - 1e-9);
    for (int64_t i = 0; i < n; ++i) {
        const int32_t j = u.bonds[i];
        if (j < 0) continue;
        double d2 = 0.0;
        for (int a = 0; a < 2; ++a) {
            const double d = pos[j + a * n] - pos[i + a * n];
            d2 = d2 + d * d;
        }
        if (!(d2 < most * most)) return false;
    }
    return true;
}

// The reference: the scalar code on one thread, step by step, and whether
// the list could not matter at any step.
Outcome reference_run(const Setup &u, bool &free_of_list) {
    Outcome out{u.pos, u.vel, 0.0};
    PushOff push(out.pos.data(), out.vel.data(), u.natom, u.dim, u.bonds.data(), u.caps, u.s,
                 1, false);
    free_of_list = list_free(u, out.pos);
    while (push.run(1) == 1) free_of_list = free_of_list && list_free(u, out.pos);
    out.crossings = static_cast<double>(push.crossings());
    return out;
}

const Path kPaths[] = {
    {"avx2", true, 1, false, false},
    {"avx2(3 threads)", true, 3, false, false},
    {"scalar(2 threads)", false, 2, false, false},
    {"avx2(2 threads, other skin)", true, 2, true, false},
    {"scalar(other skin)", false, 1, true, false},
    {"avx2(stopped and continued on other threads)", true, 1, false, true},
    {"scalar(stopped and continued on other threads)", false, 3, false, true},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *mode = std::getenv("TESSARADYN_FUZZ_NAN");
    if (mode != nullptr && std::strcmp(mode, "exact") == 0)
        nan_rule = tessaradyn_test::NaNRule::kExact;
    have_avx2 = PushOff::push_off_avx2_available();
    std::fprintf(stderr, "push_off_fuzzer: comparing the push-off with its scalar code on one "
                         "thread:");
    const char *separator = " ";
    for (const Path &path : kPaths)
        if (have_avx2 || !path.vectorised) {
            std::fprintf(stderr, "%s%s", separator, path.name);
            separator = " | ";
        }
    if (!have_avx2) std::fprintf(stderr, " (avx2: not on this processor)");
    std::fprintf(stderr, "; NaN payloads %s\n",
                 nan_rule == tessaradyn_test::NaNRule::kExact ? "compared" : "not compared");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    Setup u = decode(in);
    if (tessaradyn::engine::push_off_refusal(u.natom, u.dim, u.bonds.data(), u.caps, u.s))
        return 0;
    PushOffSettings other = u.s;
    other.skin = u.other_skin;
    if (tessaradyn::engine::push_off_refusal(u.natom, u.dim, u.bonds.data(), u.caps, other))
        u.other_skin = u.s.skin;
    if (std::getenv("TESSARADYN_FUZZ_DESCRIBE")) describe(u);
    bool free_of_list = false;
    const Outcome reference = reference_run(u, free_of_list);
    for (const Path &path : kPaths) {
        if (path.vectorised && !have_avx2) continue;
        if (path.other_skin && !free_of_list) continue;
        const Outcome out = run(u, path);
        check(path.name, "pos", reference.pos, out.pos, u);
        check(path.name, "vel", reference.vel, out.vel, u);
        check(path.name, "crossings", {reference.crossings}, {out.crossings}, u);
    }
    return 0;
}
