// libFuzzer target: every kernel implementation against the plain scalar
// code, bit for bit.
//
// The input bytes are decoded into one valid call: any number of axes from 0
// to 5 (and count arguments of 0 or less, which mean none), a few atoms,
// tables whose entries are -1 or atom numbers (rows ended early, rows
// without -1, duplicates, self pairs, junk after a row's end and in the
// entries and rows the routines never read), and arbitrary doubles,
// non-finite ones included, for the positions, velocities, accelerations,
// the box edge, the cutoff and the time step.  Every array is allocated to
// its exact size so that the sanitizers see any access beyond it.
//
// All three routines of every available path, the threaded ones on a few
// thread counts and block sizes among them, run on the same input; every
// output (penergy, forces, the stepped pos/vel/accel, kenergy) must have the
// reference's bit pattern, and the read-only inputs must be left as they
// were.  A difference aborts, which libFuzzer records as a crash.
//
// Values are compared by the rule of tests/bit_compare.h: bit patterns, any
// NaN matching any NaN.  Set TESSARADYN_FUZZ_NAN=exact to compare NaN
// payloads and signs too.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "paths.h"
#include "tests/bit_compare.h"
#include "threaded.h"

namespace {

using tessaradyn::KernelPath;
using tessaradyn_fuzz::decode_double;
using tessaradyn_fuzz::decode_parameter;
using tessaradyn_fuzz::from_bits;
using tessaradyn_fuzz::Input;

// The threaded routines on a fixed number of threads and rows per block.
template <bool kAvx2, int kThreads, int kBlockShift>
struct ThreadedRoutines {
    static tessaradyn::threaded::Layout layout() {
        tessaradyn::threaded::Layout l;
        l.block_shift = kBlockShift;
        return l;
    }
    static void calcenergy(const tessaradyn::Call &call) {
        tessaradyn::threaded::RoutinesOn<kAvx2>::calcenergy(call, layout(), kThreads);
    }
    static void calcenergyforces(const tessaradyn::Call &call) {
        tessaradyn::threaded::RoutinesOn<kAvx2>::calcenergyforces(call, layout(), kThreads);
    }
    static void vvintegrate(const tessaradyn::Call &call) {
        tessaradyn::threaded::RoutinesOn<kAvx2>::vvintegrate(call, layout(), kThreads);
    }
};

// A fuzz input holds a few atoms: one row per block makes each of them a
// block and an owner range of its own.
std::vector<KernelPath> threaded_paths() {
    using tessaradyn::path_of;
    std::vector<KernelPath> paths = {path_of<ThreadedRoutines<false, 2, 0>>(
        "threaded-portable(2 threads)", tessaradyn::always_available)};
#if defined(TESSARADYN_HAVE_AVX2_PATH)
    paths.push_back(path_of<ThreadedRoutines<true, 3, 0>>("threaded-avx2(3 threads)",
                                                          tessaradyn::fast::avx2::available));
#endif
    return paths;
}

tessaradyn_test::NaNRule nan_rule = tessaradyn_test::NaNRule::kAnyNaN;
std::vector<KernelPath> compared;  // available paths other than the reference
KernelPath reference_path;

// An int32 the routines never read.
int32_t junk(Input &in) {
    switch (in.byte() % 6) {
    case 0: return -1;
    case 1: return INT32_MIN;
    case 2: return INT32_MAX;
    case 3: return -2;
    case 4: return 1 << 30;
    default: return static_cast<int32_t>(in.bits(4));
    }
}

// An exact-size heap array; new T[0] is a distinct pointer with no storage.
template <class T>
struct Buffer {
    explicit Buffer(size_t n) : size(n), data(new T[n]) {}
    Buffer(const Buffer &other) : size(other.size), data(new T[other.size]) {
        std::memcpy(data.get(), other.data.get(), size * sizeof(T));
    }
    bool same_bytes(const Buffer &other) const {
        return size == other.size &&
               std::memcmp(data.get(), other.data.get(), size * sizeof(T)) == 0;
    }
    size_t size;
    std::unique_ptr<T[]> data;
};

struct Call {
    int32_t dim, natom, nbond, nlj, ljpwidth;
    double l, rc, dt;
    Buffer<double> pos, vel, accel;
    Buffer<int32_t> bondpairs, ljpairs;
};

Call decode(Input &in) {
    const uint8_t shape = in.byte();
    const uint8_t atoms = in.byte();
    const uint8_t width = in.byte();
    const uint8_t extra = in.byte();
    const uint8_t flags = in.byte();
    const uint8_t end_rate = in.byte();

    const int dim = shape % 6;
    const int natom = atoms % 25;
    // Widths around the fast loops' chunk of 128 entries and tile of 16 rows.
    const int ljpwidth = width < 192 ? width % 24 : 120 + (width - 192) % 16;
    const int extra_rows = extra & 3;
    const int extra_bonds = (extra >> 2) & 3;
    const double l = decode_parameter(in, 10.0, 6.0);
    const double rc = decode_parameter(in, 2.5, 2.0);
    const double dt = decode_parameter(in, 0.003, 0.01);

    const size_t nconfig = static_cast<size_t>(natom) * dim;
    const size_t nlj = static_cast<size_t>(natom) + extra_rows;
    Call call{dim, natom, static_cast<int32_t>(natom + extra_bonds),
              static_cast<int32_t>(nlj), ljpwidth, l, rc, dt,
              Buffer<double>(nconfig), Buffer<double>(nconfig), Buffer<double>(nconfig),
              Buffer<int32_t>(natom + extra_bonds), Buffer<int32_t>(nlj * ljpwidth)};

    // Count arguments of 0 or less all mean none: try other such values.
    if ((flags & 1) && dim == 0) call.dim = -static_cast<int32_t>(in.bits(4) & 0x7fffffff);
    if ((flags & 2) && natom == 0) call.natom = -static_cast<int32_t>(in.bits(4) & 0x7fffffff);
    if ((flags & 4) && ljpwidth == 0) call.ljpwidth = -static_cast<int32_t>(in.byte());
    if (flags & 8) call.nbond = junk(in);  // never read
    if ((flags & 16) && (call.ljpwidth <= 0 || natom == 0)) call.nlj = junk(in);

    // A partner: -1 with a probability set by end_rate, else any atom,
    // itself and repeats included.
    auto partner = [&](Input &from) -> int32_t {
        const uint8_t b = from.byte();
        if (b < end_rate / 2 || natom == 0) return -1;
        return b % natom;
    };
    for (int i = 0; i < natom; ++i) call.bondpairs.data[i] = partner(in);
    for (int i = natom; i < natom + extra_bonds; ++i) call.bondpairs.data[i] = junk(in);
    for (size_t i = 0; i < nlj; ++i) {
        bool ended = static_cast<int>(i) >= natom;
        for (int m = 0; m < ljpwidth; ++m) {
            int32_t &entry = call.ljpairs.data[i + m * nlj];
            if (ended) {
                entry = junk(in);
            } else {
                entry = partner(in);
                ended = entry == -1;
            }
        }
    }
    for (size_t e = 0; e < nconfig; ++e) call.pos.data[e] = decode_double(in, l);
    for (size_t e = 0; e < nconfig; ++e) call.vel.data[e] = decode_double(in, 1.0);
    for (size_t e = 0; e < nconfig; ++e) call.accel.data[e] = decode_double(in, 1.0);
    return call;
}

struct Outputs {
    double penergy_energy;
    double penergy_forces;
    std::vector<double> forces;
    std::vector<double> pos, vel, accel;
    double kenergy, penergy_step;
};

// Runs the three routines of one path.  Outputs start as signalling NaNs so
// that anything a routine fails to write shows.
Outputs run(const KernelPath &path, const Call &call, const char **changed) {
    const double unset = from_bits(0x7ff4dead0000beefull);
    const Buffer<double> pos(call.pos);
    const Buffer<int32_t> bondpairs(call.bondpairs), ljpairs(call.ljpairs);
    const double l = call.l, rc = call.rc, dt = call.dt;
    const int32_t dim = call.dim, natom = call.natom, nlj = call.nlj, ljpwidth = call.ljpwidth;
    Outputs out;

    out.penergy_energy = unset;
    path.calcenergy(tessaradyn::calcenergy_call(pos.data.get(), &l, &rc, &out.penergy_energy,
                                                bondpairs.data.get(), ljpairs.data.get(), &dim,
                                                &natom, &nlj, &ljpwidth));

    Buffer<double> forces(call.pos.size);
    for (size_t e = 0; e < forces.size; ++e) forces.data[e] = unset;
    out.penergy_forces = unset;
    path.calcenergyforces(tessaradyn::calcenergyforces_call(
        pos.data.get(), &l, &rc, &out.penergy_forces, forces.data.get(), bondpairs.data.get(),
        ljpairs.data.get(), &dim, &natom, &nlj, &ljpwidth));
    out.forces.assign(forces.data.get(), forces.data.get() + forces.size);
    if (!pos.same_bytes(call.pos)) *changed = "pos (read-only in calcenergy/calcenergyforces)";

    Buffer<double> spos(call.pos), svel(call.vel), saccel(call.accel);
    out.kenergy = out.penergy_step = unset;
    path.vvintegrate(tessaradyn::vvintegrate_call(
        spos.data.get(), svel.data.get(), saccel.data.get(), &l, &rc, &dt, &out.kenergy,
        &out.penergy_step, bondpairs.data.get(), ljpairs.data.get(), &dim, &natom, &nlj,
        &ljpwidth));
    out.pos.assign(spos.data.get(), spos.data.get() + spos.size);
    out.vel.assign(svel.data.get(), svel.data.get() + svel.size);
    out.accel.assign(saccel.data.get(), saccel.data.get() + saccel.size);

    if (!bondpairs.same_bytes(call.bondpairs)) *changed = "bondpairs";
    if (!ljpairs.same_bytes(call.ljpairs)) *changed = "ljpairs";
    using tessaradyn_test::bitsOf;
    if (bitsOf(l) != bitsOf(call.l) || bitsOf(rc) != bitsOf(call.rc) || bitsOf(dt) != bitsOf(call.dt))
        *changed = "a scalar argument";
    return out;
}

bool same(double expected, double actual) {
    return tessaradyn_test::sameValue(expected, actual, nan_rule);
}

void describe_call(const Call &c) {
    std::fprintf(stderr,
                 "call: dim=%d natom=%d nbond=%d nlj=%d ljpwidth=%d l=%a rc=%a dt=%a\n",
                 c.dim, c.natom, c.nbond, c.nlj, c.ljpwidth, c.l, c.rc, c.dt);
}

[[noreturn]] void differ(const char *path, const char *what, size_t index, double expected,
                         double actual, const Call &call) {
    std::fprintf(stderr,
                 "\n*** kernel path '%s' differs from the reference in %s[%zu]: %s, "
                 "reference %s\n",
                 path, what, index, tessaradyn_test::describe(actual).c_str(),
                 tessaradyn_test::describe(expected).c_str());
    describe_call(call);
    std::abort();
}

void check_value(const char *path, const char *what, double expected, double actual,
                 const Call &call) {
    if (!same(expected, actual)) differ(path, what, 0, expected, actual, call);
}

void check_values(const char *path, const char *what, const std::vector<double> &expected,
                  const std::vector<double> &actual, const Call &call) {
    for (size_t k = 0; k < expected.size(); ++k)
        if (!same(expected[k], actual[k])) differ(path, what, k, expected[k], actual[k], call);
}

void check_untouched(const char *path, const char *changed, const Call &call) {
    if (changed == nullptr) return;
    std::fprintf(stderr, "\n*** kernel path '%s' wrote its input %s\n", path, changed);
    describe_call(call);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *mode = std::getenv("TESSARADYN_FUZZ_NAN");
    if (mode != nullptr && std::strcmp(mode, "exact") == 0)
        nan_rule = tessaradyn_test::NaNRule::kExact;
    std::fprintf(stderr, "kernel_fuzzer: comparing with the reference:");
    std::vector<KernelPath> paths;
    for (const KernelPath &path : tessaradyn::kernel_paths()) paths.push_back(path);
    for (const KernelPath &path : threaded_paths()) paths.push_back(path);
    for (const KernelPath &path : paths) {
        if (std::strcmp(path.name, "reference") == 0) {
            reference_path = path;
            continue;
        }
        if (path.available()) {
            compared.push_back(path);
            std::fprintf(stderr, " %s", path.name);
        } else {
            std::fprintf(stderr, " (%s: not on this processor)", path.name);
        }
    }
    std::fprintf(stderr, "; NaN payloads %s\n", nan_rule == tessaradyn_test::NaNRule::kExact ? "compared" : "not compared");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const Call call = decode(in);

    const char *changed = nullptr;
    const Outputs expected = run(reference_path, call, &changed);
    check_untouched("reference", changed, call);

    for (const KernelPath &path : compared) {
        const Outputs actual = run(path, call, &changed);
        check_untouched(path.name, changed, call);
        check_value(path.name, "calcenergy penergy", expected.penergy_energy,
                    actual.penergy_energy, call);
        check_value(path.name, "calcenergyforces penergy", expected.penergy_forces,
                    actual.penergy_forces, call);
        check_values(path.name, "calcenergyforces forces", expected.forces, actual.forces,
                     call);
        check_values(path.name, "vvintegrate pos", expected.pos, actual.pos, call);
        check_values(path.name, "vvintegrate vel", expected.vel, actual.vel, call);
        check_values(path.name, "vvintegrate accel", expected.accel, actual.accel, call);
        check_value(path.name, "vvintegrate kenergy", expected.kenergy, actual.kenergy, call);
        check_value(path.name, "vvintegrate penergy", expected.penergy_step,
                    actual.penergy_step, call);
    }
    return 0;
}
