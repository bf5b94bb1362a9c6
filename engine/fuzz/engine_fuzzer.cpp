// libFuzzer target: every path of the engine against the plain scalar code
// on one thread, bit for bit.
//
// The input bytes are decoded into one engine set-up: 1 to 3 axes, a few
// atoms (sometimes more than one block of them, so that threads share the
// work), a bond table, the box edge, rc, skin and dt (mostly valid, at times
// on the edge of validity, at times anything), NVE or Langevin production
// after some heating steps, the seed, stream and first step, and arbitrary
// doubles, NaN and infinities included, for the positions, velocities and
// accelerations (the engine accepts any state).  A set-up the engine refuses
// (refusals.h) ends there: the refusal must hold what the engine relies on.
//
// Every accepted set-up is run a few steps by the reference (vectorised off,
// one thread, the decoded skin) and by every other path: the AVX2 code on
// and off, several threads, skin 0 and another valid skin, a run
// stopped and continued from its state as a checkpoint would continue it,
// and lists pruned from outer lists (Settings::outer_skin).  (Skins and
// stops are compared where every coordinate stays finite: see all_finite;
// a list pruned at the decoded skin is a build's even where not.)  Each must give the reference's energies after the first evaluation and
// after every step, the steps taken, the final positions, velocities,
// accelerations and virial.  The list build's two scans must also give the
// same rows and images.  A difference aborts, which libFuzzer records as a
// crash.
//
// Values are compared by the rule of the driver's and the kernel's tests:
// bit patterns, any NaN matching any NaN.  Set TESSARADYN_FUZZ_NAN=exact to
// compare NaN payloads and signs too.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "fuzz_input.h"
#include "refusals.h"
#include "tests/bit_compare.h"

namespace {

using tessaradyn::engine::Engine;
using tessaradyn::engine::Production;
using tessaradyn::engine::Settings;
using tessaradyn_fuzz::decode_double;
using tessaradyn_fuzz::decode_parameter;
using tessaradyn_fuzz::Input;

tessaradyn_test::NaNRule nan_rule = tessaradyn_test::NaNRule::kAnyNaN;
bool have_avx2 = false;

struct Setup {
    int dim = 1;
    int64_t natom = 1;
    Settings s;
    double other_skin = 0.0;
    int64_t step = 0, nsteps = 1, stop = 1;
    std::vector<double> pos, vel, accel;
    std::vector<int32_t> bonds;
};

// A bond table entry that is not -1 and not another atom's number.
int32_t bad_partner(Input &in, int64_t i, int64_t natom) {
    switch (in.byte() % 5) {
    case 0: return static_cast<int32_t>(i);
    case 1: return static_cast<int32_t>(natom);
    case 2: return -2;
    case 3: return INT32_MIN;
    default: return INT32_MAX;
    }
}

Setup decode(Input &in) {
    Setup u;
    const uint8_t shape = in.byte();
    const uint8_t flags = in.byte();
    u.dim = 1 + shape % 3;
    // Mostly a few atoms; one set-up in eight has two or three blocks of
    // them, for the threads (a block is the unit a thread claims).
    switch ((shape >> 2) & 7) {
    case 6: u.natom = 1 + in.byte() % 64; break;
    case 7: u.natom = 129 + static_cast<int64_t>(in.bits(2) % 160); break;
    default: u.natom = 1 + in.byte() % 24; break;
    }
    const bool langevin = flags & 1, exclude = flags & 2, lattice = flags & 4;
    const bool any_settings = flags & 8, bad_bond = (flags & 0x30) == 0x30;
    const bool any_step = flags & 0x40, any_thermostat = flags & 0x80;

    Settings &s = u.s;
    if (any_settings) {
        s.rc = decode_double(in, 2.5);
        s.skin = decode_double(in, 0.3);
        s.l = decode_double(in, 10.0);
        s.dt = decode_double(in, 0.003);
    } else {
        s.rc = decode_parameter(in, 2.5, 2.0);
        s.skin = (in.byte() & 1) ? 0.0 : decode_parameter(in, 0.3, 0.6);
        // From exactly twice rc + skin (the smallest box accepted) up.
        s.l = (2.0 * (s.rc + s.skin)) * (1.0 + in.byte() / 64.0);
        s.dt = decode_parameter(in, 0.003, 0.01);
    }
    s.exclude_bonded = exclude;
    s.production = langevin ? Production::kLangevin : Production::kNVE;
    s.seed = in.bits(8);
    s.stream = in.bits(8);
    u.nsteps = 1 + in.byte() % 6;
    u.stop = 1 + in.byte() % u.nsteps;
    s.heating = static_cast<int64_t>(in.byte() % 8) - 1;
    if (any_thermostat) {
        s.temperature = decode_double(in, 1.0);
        s.damping = decode_double(in, 1.0);
        s.noise = decode_double(in, 1.0);
    } else {
        s.temperature = decode_parameter(in, 1.0, 2.0);
        s.damping = decode_parameter(in, 0.99, 0.01);
        s.noise = decode_parameter(in, 0.1, 0.3);
    }
    if (any_step) {
        u.step = static_cast<int64_t>(in.bits(8));
    } else {
        u.step = in.byte();
    }
    // Another skin the box allows, for the comparison of skins.
    u.other_skin = (0.5 * s.l - s.rc) * (in.byte() / 255.0);

    const int64_t n = u.natom;
    u.bonds.assign(n, -1);
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t b = in.byte();
        if (b < 96) continue;
        if (b < 224) {
            if (i + 1 < n) u.bonds[i] = static_cast<int32_t>(i + 1);  // a chain
        } else {
            const int64_t j = in.bits(2) % n;  // anyone else, repeats included
            if (j != i) u.bonds[i] = static_cast<int32_t>(j);
        }
    }
    if (bad_bond) u.bonds[in.bits(2) % n] = bad_partner(in, in.byte() % n, n);

    const size_t size = static_cast<size_t>(n * u.dim);
    u.pos.resize(size);
    u.vel.resize(size);
    u.accel.resize(size);
    if (lattice) {
        // A jiggled simple lattice filling the box, some atoms a few box
        // lengths away, small velocities; a few elements anything at all.
        int64_t side = 1;
        while (std::pow(static_cast<double>(side), u.dim) < static_cast<double>(n)) ++side;
        const double spacing = s.l / static_cast<double>(side);
        for (int64_t i = 0; i < n; ++i) {
            int64_t rest = i;
            const int shift = static_cast<int8_t>(in.byte()) / 48;
            for (int a = 0; a < u.dim; ++a) {
                const double jiggle = static_cast<int8_t>(in.byte()) / 1024.0;
                u.pos[i + a * n] = spacing * (static_cast<double>(rest % side) + jiggle) +
                                   shift * s.l;
                rest /= side;
                u.vel[i + a * n] = static_cast<int8_t>(in.byte()) / 64.0;
                u.accel[i + a * n] = 0.0;
            }
        }
        const int odd = in.byte() % 4;
        for (int k = 0; k < odd; ++k) {
            const size_t e = in.bits(2) % size;
            switch (in.byte() % 3) {
            case 0: u.pos[e] = decode_double(in, s.l); break;
            case 1: u.vel[e] = decode_double(in, 1.0); break;
            default: u.accel[e] = decode_double(in, 1.0); break;
            }
        }
    } else {
        for (size_t e = 0; e < size; ++e) u.pos[e] = decode_double(in, s.l);
        for (size_t e = 0; e < size; ++e) u.vel[e] = decode_double(in, 1.0);
        for (size_t e = 0; e < size; ++e) u.accel[e] = decode_double(in, 1.0);
    }
    return u;
}

struct Outcome {
    std::vector<double> pos, vel, accel, u, k;
    double u0 = 0.0, k0 = 0.0;
    int64_t taken = 0;
    std::vector<double> virial;
};

// Whether the run's results may not depend on the list: every coordinate
// finite from start to end (non-finite coordinates never become finite
// again).  A coordinate that is not finite sits at the origin of the build's
// grid but meets its listed partners as NaN, so which atoms see it depends
// on the list, and the run stops after that step.
bool all_finite(const std::vector<double> &xs) {
    for (double x : xs)
        if (!std::isfinite(x)) return false;
    return true;
}

struct Path {
    const char *name;
    bool vectorised;
    int threads;
    int skin;  // 0: the decoded skin, 1: skin 0, 2: the other skin
    bool stopped;
    // The outer list the list is pruned from (Settings::outer_skin): 0
    // none, negative the engine's choice, else this much beyond the skin.
    double outer;
    bool sorted = false;  // the engine's own storage order (Engine::set_sorted)
    // With stopped: the second part on the same engine after the same bond
    // table given anew (a double bridging's set_bonds, the list kept while
    // it holds), not on a new engine.
    bool rebonded = false;
};

// One engine from the set-up's state: forces and energies evaluated, and
// (a checkpoint's continuation) the given accelerations and energies kept.
Outcome run(const Setup &u, const Path &path) {
    Outcome out;
    Settings s = u.s;
    s.skin = path.skin == 0 ? s.skin : (path.skin == 1 ? 0.0 : u.other_skin);
    s.outer_skin = path.outer > 0.0 ? s.skin + path.outer : path.outer;
    std::vector<double> pos = u.pos, vel = u.vel, accel = u.accel;
    const int64_t parts = path.stopped ? 2 : 1;
    const int64_t ends[2] = {path.stopped ? u.stop : u.nsteps, u.nsteps};
    int64_t done = 0;
    double saved_u = 0.0, saved_k = 0.0;
    std::unique_ptr<Engine> engine;
    for (int64_t part = 0; part < parts; ++part) {
        if (part == 1 && path.rebonded) {
            engine->set_bonds(u.bonds.data());
            engine->evaluate_after_new_bonds();
        } else {
            engine.reset(new Engine(pos.data(), vel.data(), accel.data(), u.natom, u.dim,
                                    u.bonds.data(), s, u.step + done, path.threads));
            engine->set_vectorised(path.vectorised);
            engine->set_sorted(path.sorted);
            const std::vector<double> kept = accel;
            engine->evaluate();
            if (part == 0) {
                out.u0 = engine->penergy();
                out.k0 = engine->kenergy();
            } else {
                accel = kept;
                engine->set_energies(saved_u, saved_k);
            }
        }
        Engine &e = *engine;
        const int64_t count = ends[part] - done;
        std::vector<double> us(count), ks(count);
        const int64_t taken = e.run(count, us.data(), ks.data());
        out.u.insert(out.u.end(), us.begin(), us.begin() + taken);
        out.k.insert(out.k.end(), ks.begin(), ks.begin() + taken);
        out.taken += taken;
        saved_u = e.penergy();
        saved_k = e.kenergy();
        const tessaradyn::engine::Virial w = e.virial();
        out.virial.assign(w.pair.begin(), w.pair.end());
        out.virial.insert(out.virial.end(), w.kinetic.begin(), w.kinetic.end());
        done += taken;
        // A run stops after a step whose energy is not finite; so does
        // its continuation.
        if (taken < count || (taken > 0 && !std::isfinite(us[taken - 1] + ks[taken - 1]))) break;
    }
    out.pos = pos;
    out.vel = vel;
    out.accel = accel;
    return out;
}

void describe(const Setup &u) {
    std::fprintf(stderr,
                 "set-up: dim=%d natom=%lld l=%a rc=%a skin=%a (other %a) dt=%a %s exclude=%d "
                 "heating=%lld T=%a c=%a sigma=%a seed=%llu stream=%llu step=%lld nsteps=%lld "
                 "stop=%lld\n",
                 u.dim, static_cast<long long>(u.natom), u.s.l, u.s.rc, u.s.skin, u.other_skin,
                 u.s.dt, u.s.production == Production::kLangevin ? "langevin" : "nve",
                 u.s.exclude_bonded ? 1 : 0, static_cast<long long>(u.s.heating),
                 u.s.temperature, u.s.damping, u.s.noise,
                 static_cast<unsigned long long>(u.s.seed),
                 static_cast<unsigned long long>(u.s.stream), static_cast<long long>(u.step),
                 static_cast<long long>(u.nsteps), static_cast<long long>(u.stop));
}

[[noreturn]] void differ(const char *path, const char *what, size_t index, double expected,
                         double actual, const Setup &u) {
    std::fprintf(stderr, "\n*** engine path '%s' differs from the reference in %s[%zu]: %s, "
                         "reference %s\n",
                 path, what, index, tessaradyn_test::describe(actual).c_str(),
                 tessaradyn_test::describe(expected).c_str());
    describe(u);
    std::abort();
}

void check(const char *path, const char *what, const std::vector<double> &expected,
           const std::vector<double> &actual, const Setup &u) {
    if (expected.size() != actual.size()) {
        std::fprintf(stderr, "\n*** engine path '%s': %zu values of %s, reference %zu\n", path,
                     actual.size(), what, expected.size());
        describe(u);
        std::abort();
    }
    for (size_t k = 0; k < expected.size(); ++k)
        if (!tessaradyn_test::sameValue(expected[k], actual[k], nan_rule))
            differ(path, what, k, expected[k], actual[k], u);
}

void compare(const char *path, const Outcome &ref, const Outcome &out, const Setup &u) {
    check(path, "first penergy", {ref.u0}, {out.u0}, u);
    check(path, "first kenergy", {ref.k0}, {out.k0}, u);
    check(path, "steps taken", {static_cast<double>(ref.taken)},
          {static_cast<double>(out.taken)}, u);
    check(path, "penergy", ref.u, out.u, u);
    check(path, "kenergy", ref.k, out.k, u);
    check(path, "pos", ref.pos, out.pos, u);
    check(path, "vel", ref.vel, out.vel, u);
    check(path, "accel", ref.accel, out.accel, u);
    check(path, "virial", ref.virial, out.virial, u);
}

// The list build with the AVX2 scan and with the scalar one: the same rows,
// the same images.
template <int DIM>
void compare_scans(const Setup &u) {
    using namespace tessaradyn::engine;
    const Positions<DIM> p{u.pos.data(), u.natom, u.s.l};
    Blocks blocks;
    blocks.natom = u.natom;
    const Bonds bonds(u.bonds.data(), u.natom);
    const Runner runner(2);
    NeighbourList lists[2];
    for (int v = 0; v < 2; ++v) {
        lists[v].vector_scan = v == 1;
        lists[v].build(p, blocks, bonds, u.s.exclude_bonded, u.s.rc, u.s.skin, runner);
    }
    for (int64_t i = 0; i < u.natom; ++i) {
        int64_t count[2];
        const int32_t *row[2] = {lists[0].row(i, count[0]), lists[1].row(i, count[1])};
        const Image *images[2] = {lists[0].images<DIM>(i), lists[1].images<DIM>(i)};
        bool same = count[0] == count[1] && (images[0] == nullptr) == (images[1] == nullptr) &&
                    (count[0] == 0 ||
                     std::memcmp(row[0], row[1], count[0] * sizeof(int32_t)) == 0);
        if (same && images[0] && count[0] > 0)
            same = std::memcmp(images[0], images[1], count[0] * kImageStride) == 0;
        if (!same) {
            std::fprintf(stderr, "\n*** the AVX2 scan's row %lld differs from the scalar scan's "
                                 "(%lld partners, scalar %lld)\n",
                         static_cast<long long>(i), static_cast<long long>(count[1]),
                         static_cast<long long>(count[0]));
            describe(u);
            std::abort();
        }
    }
}

// What the engine relies on of an accepted set-up, stated apart from the
// refusals' own code.
void check_accepted(const Setup &u) {
    bool ok = std::isfinite(u.s.l) && std::isfinite(u.s.rc) && std::isfinite(u.s.skin) &&
              std::isfinite(u.s.dt) && u.s.rc > 0.0 && u.s.skin >= 0.0 &&
              u.s.l >= 2.0 * (u.s.rc + u.s.skin);
    for (int64_t i = 0; i < u.natom; ++i)
        ok = ok && (u.bonds[i] == -1 || (u.bonds[i] >= 0 && u.bonds[i] < u.natom &&
                                         u.bonds[i] != i));
    if (!ok) {
        std::fprintf(stderr, "\n*** the engine accepted a set-up it cannot run\n");
        describe(u);
        std::abort();
    }
}

const Path kPaths[] = {
    {"avx2", true, 1, 0, false, 0.0},
    {"avx2(3 threads)", true, 3, 0, false, 0.0},
    {"scalar(2 threads)", false, 2, 0, false, 0.0},
    {"avx2(2 threads, skin 0)", true, 2, 1, false, 0.0},
    {"scalar(skin 0)", false, 1, 1, false, 0.0},
    {"avx2(other skin)", true, 1, 2, false, 0.0},
    {"scalar(3 threads, other skin)", false, 3, 2, false, 0.0},
    {"avx2(2 threads, stopped and continued)", true, 2, 0, true, 0.0},
    {"scalar(stopped and continued)", false, 1, 0, true, 0.0},
    {"avx2(pruned from the engine's outer list)", true, 1, 0, false, -1.0},
    {"scalar(2 threads, pruned from an outer list 0.5 beyond)", false, 2, 0, false, 0.5},
    {"avx2(3 threads, other skin, pruned, stopped and continued)", true, 3, 2, true, 0.25},
    {"avx2(sorted)", true, 1, 0, false, 0.0, true},
    {"scalar(3 threads, sorted)", false, 3, 0, false, 0.0, true},
    {"avx2(2 threads, sorted, skin 0, stopped and continued)", true, 2, 1, true, 0.0, true},
    {"avx2(sorted, pruned from the engine's outer list)", true, 1, 0, false, -1.0, true},
    {"avx2(2 threads, stopped, bonds given anew)", true, 2, 0, true, 0.0, false, true},
    {"scalar(sorted, other skin, stopped, bonds given anew)", false, 1, 2, true, 0.0, true, true},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *mode = std::getenv("TESSARADYN_FUZZ_NAN");
    if (mode != nullptr && std::strcmp(mode, "exact") == 0)
        nan_rule = tessaradyn_test::NaNRule::kExact;
    have_avx2 = tessaradyn::engine::avx2_available();
    std::fprintf(stderr, "engine_fuzzer: comparing with the scalar code on one thread:");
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
    const Setup u = decode(in);
    Settings other = u.s;
    other.skin = u.other_skin;
    using namespace tessaradyn::engine;
    if (!shape_refusal(u.natom, u.dim).empty() ||
        !bonds_refusal(u.bonds.data(), static_cast<int64_t>(u.bonds.size()), u.natom).empty() ||
        !settings_refusal(u.s).empty())
        return 0;
    check_accepted(u);
    Setup checked = u;
    if (!settings_refusal(other).empty()) checked.other_skin = u.s.skin;

    if (have_avx2) {
        switch (u.dim) {
        case 1: compare_scans<1>(checked); break;
        case 2: compare_scans<2>(checked); break;
        default: compare_scans<3>(checked); break;
        }
    }
    if (std::getenv("TESSARADYN_FUZZ_DESCRIBE")) describe(checked);
    const Outcome reference = run(checked, {"reference", false, 1, 0, false, 0.0});
    const bool finite = all_finite(checked.pos) && all_finite(reference.pos);
    for (const Path &path : kPaths) {
        if (path.vectorised && !have_avx2) continue;
        if ((path.skin != 0 || path.stopped) && !finite) continue;
        compare(path.name, reference, run(checked, path), checked);
    }
    return 0;
}
