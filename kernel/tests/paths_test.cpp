// Every implementation of the kernel gives the plain scalar code's bits.
//
// Random systems cover the ground the fast loops could get wrong: every
// number of axes, non-finite positions, box edges and cutoffs, duplicate
// and self partners, rows that end early, run to their full width or are
// empty, and chunk boundaries of long rows.  Relaxed melts, in two and three
// dimensions, hold them to the bits on the systems they are made for.
// Results are compared by the rule of bit_compare.h: bit patterns, signed
// zeros included, any NaN matching any NaN.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernel_test_support.h"
#include "melt.h"
#include "paths.h"
#include "threaded.h"
#include "worker_pool.h"
#include "Tessaradyn_threaded.h"

namespace {

using tessaradyn::KernelPath;
using tessaradyn_test::kInf;
using tessaradyn_test::kNaN;

// How one random system is drawn.
struct Recipe {
    const char *name;
    int32_t natom;
    int32_t dim;
    int32_t ljpwidth;
    double l;
    double rc;
    double nonfinite_rate;  // positions that are NaN or +-inf
    double self_rate;       // row entries and bonds naming the atom itself
    int32_t extra_rows = 3; // rows past natom, never to be read
};

struct RandomSystem {
    tessaradyn_test::System sys;
    std::vector<double> vel, accel;
    double dt = 0.005;
};

RandomSystem draw(const Recipe &recipe, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto chance = [&](double p) { return unit(rng) < p; };
    const int32_t natom = recipe.natom;
    const int64_t n = natom > 0 ? natom : 0;
    const int64_t d = recipe.dim > 0 ? recipe.dim : 0;
    std::uniform_int_distribution<int32_t> any_atom(0, natom > 0 ? natom - 1 : 0);

    RandomSystem out;
    tessaradyn_test::System &sys = out.sys;
    sys.dim = recipe.dim;
    sys.natom = natom;
    sys.l = recipe.l;
    sys.rc = recipe.rc;

    // Positions spread over a few boxes; some on exact multiples of half a
    // box edge (the rounding ties of the minimum image) and some non-finite.
    const double span = std::isfinite(recipe.l) && recipe.l != 0.0 ? recipe.l : 10.0;
    sys.pos.resize(n * d);
    for (double &x : sys.pos) {
        if (chance(recipe.nonfinite_rate)) {
            const double specials[] = {kNaN, kInf, -kInf};
            x = specials[rng() % 3];
        } else if (chance(0.1)) {
            x = 0.5 * span * static_cast<double>(static_cast<int>(rng() % 9) - 4);
        } else {
            x = span * (3.0 * unit(rng) - 1.0);
        }
    }

    sys.nbond = natom + 2;
    sys.bondpairs.assign(n + 2, INT32_MIN);  // entries past natom are never read
    for (int64_t i = 0; i < n; ++i)
        sys.bondpairs[i] = chance(0.3)               ? -1
                           : chance(recipe.self_rate) ? static_cast<int32_t>(i)
                                                      : any_atom(rng);

    // Rows: mostly partners near in number (as a chain melt lists them),
    // sometimes anywhere, repeated or the atom itself; rows end at a -1
    // followed by junk, or run to the full width, or are empty.
    const int64_t width = recipe.ljpwidth > 0 ? recipe.ljpwidth : 0;
    sys.ljpwidth = recipe.ljpwidth;
    sys.nlj = natom + recipe.extra_rows;
    const int64_t rows = sys.nlj > 0 ? sys.nlj : 0;
    sys.ljpairs.assign(rows * width, INT32_MIN);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t kind = rng() % 8;
        const int64_t length = kind == 0   ? 0
                               : kind == 1 ? width
                                           : static_cast<int64_t>(rng() % (width + 1));
        for (int64_t m = 0; m < length; ++m) {
            int32_t j;
            if (chance(recipe.self_rate))
                j = static_cast<int32_t>(i);
            else if (m > 0 && chance(0.05))
                j = sys.ljpairs[i + (m - 1) * rows];
            else if (chance(0.2))
                j = any_atom(rng);
            else
                j = static_cast<int32_t>((i + 1 + rng() % 40) % n);
            sys.ljpairs[i + m * rows] = j;
        }
        if (length < width) {
            sys.ljpairs[i + length * rows] = -1;
            for (int64_t m = length + 1; m < width; ++m)
                sys.ljpairs[i + m * rows] = chance(0.5) ? any_atom(rng) : INT32_MIN;
        }
    }

    out.vel.resize(n * d);
    out.accel.resize(n * d);
    for (double &v : out.vel) v = chance(0.01) ? kNaN : unit(rng) - 0.5;
    for (double &a : out.accel) a = chance(0.01) ? kInf : 100.0 * (unit(rng) - 0.5);
    const double steps[] = {0.005, 0.0, -0.003, 1.0};
    out.dt = steps[rng() % 4];
    return out;
}

struct Results {
    double penergy_energy;  // from calcenergy
    double penergy;         // from calcenergyforces
    std::vector<double> forces;
    std::vector<double> pos, vel, accel;  // after one vvintegrate step
    double kenergy, penergy_step;
};

// ljpairs, when given, stands in for the system's own table (with its nlj).
Results run(const KernelPath &path, const RandomSystem &input,
            const int32_t *ljpairs = nullptr) {
    const tessaradyn_test::System &sys = input.sys;
    const int32_t *table = ljpairs ? ljpairs : sys.ljpairs.data();
    Results r;
    r.penergy_energy = kNaN;
    path.calcenergy(tessaradyn::calcenergy_call(sys.pos.data(), &sys.l, &sys.rc,
                                                &r.penergy_energy, sys.bondpairs.data(),
                                                table, &sys.dim, &sys.natom,
                                                &sys.nlj, &sys.ljpwidth));

    r.penergy = kNaN;
    r.forces.assign(sys.pos.size(), -kNaN);  // the entry contents must not show
    path.calcenergyforces(tessaradyn::calcenergyforces_call(
        sys.pos.data(), &sys.l, &sys.rc, &r.penergy, r.forces.data(), sys.bondpairs.data(),
        table, &sys.dim, &sys.natom, &sys.nlj, &sys.ljpwidth));

    r.pos = sys.pos;
    r.vel = input.vel;
    r.accel = input.accel;
    r.kenergy = r.penergy_step = kNaN;
    path.vvintegrate(tessaradyn::vvintegrate_call(
        r.pos.data(), r.vel.data(), r.accel.data(), &sys.l, &sys.rc, &input.dt, &r.kenergy,
        &r.penergy_step, sys.bondpairs.data(), table, &sys.dim, &sys.natom,
        &sys.nlj, &sys.ljpwidth));
    return r;
}

void expect_same(const Results &expected, const Results &actual) {
    EXPECT_BITS_EQ(expected.penergy_energy, actual.penergy_energy);
    EXPECT_BITS_EQ(expected.penergy, actual.penergy);
    EXPECT_ALL_BITS_EQ(expected.forces, actual.forces);
    EXPECT_ALL_BITS_EQ(expected.pos, actual.pos);
    EXPECT_ALL_BITS_EQ(expected.vel, actual.vel);
    EXPECT_ALL_BITS_EQ(expected.accel, actual.accel);
    EXPECT_BITS_EQ(expected.kenergy, actual.kenergy);
    EXPECT_BITS_EQ(expected.penergy_step, actual.penergy_step);
}

std::vector<KernelPath> fast_paths() {
    std::vector<KernelPath> paths;
    for (const KernelPath &path : tessaradyn::kernel_paths())
        if (std::string(path.name) != "reference" && path.available()) paths.push_back(path);
    return paths;
}

const KernelPath &reference_path() {
    static const KernelPath reference = tessaradyn::kernel_paths().back();
    return reference;
}

TEST(KernelPaths, TheReferenceIsListedAndThePortablePathAlwaysRuns) {
    bool portable = false;
    for (const KernelPath &path : tessaradyn::kernel_paths())
        portable |= std::string(path.name) == "portable" && path.available();
    EXPECT_TRUE(portable);
    EXPECT_STREQ("reference", reference_path().name);
    EXPECT_TRUE(tessaradyn::fastest_path().available());
}

const Recipe kRecipes[] = {
    // name                 natom  dim width  l      rc     nonfinite self
    {"melt_like_3d",         600,   3,  60,  8.0,   2.5,   0.0,     0.0},
    {"melt_like_2d",         400,   2,  40,  8.0,   2.5,   0.0,     0.0},
    {"line",                 200,   1,  30,  20.0,  2.5,   0.0,     0.0},
    {"no_axes",              50,    0,  10,  10.0,  2.5,   0.0,     0.0},
    {"four_axes",            150,   4,  30,  6.0,   2.5,   0.01,    0.02},
    {"five_axes",            120,   5,  25,  6.0,   2.5,   0.01,    0.02},
    {"self_and_nonfinite_3d",300,   3,  70,  8.0,   2.5,   0.01,    0.03},
    {"self_and_nonfinite_2d",300,   2,  70,  8.0,   2.5,   0.01,    0.03},
    {"long_rows_3d",         200,   3,  100, 5.0,   3.0,   0.0,     0.005},
    {"long_rows_2d",         200,   2,  100, 5.0,   3.0,   0.0,     0.005},
    {"wide_rows_3d",         300,   3,  300, 7.0,   3.0,   0.005,   0.005},
    {"wide_rows_2d",         300,   2,  300, 7.0,   3.0,   0.005,   0.005},
    {"zero_box_edge",        100,   3,  20,  0.0,   2.5,   0.0,     0.0},
    {"infinite_box_edge",    100,   3,  20,  kInf,  2.5,   0.0,     0.0},
    {"nan_box_edge",         100,   2,  20,  kNaN,  2.5,   0.0,     0.0},
    {"zero_cutoff",          100,   3,  20,  8.0,   0.0,   0.0,     0.05},
    {"infinite_cutoff",      100,   3,  20,  8.0,   kInf,  0.0,     0.0},
    {"nan_cutoff",           100,   2,  20,  8.0,   kNaN,  0.0,     0.0},
    {"tiny_cutoff_2d",       100,   2,  20,  8.0,   0.9,   0.0,     0.0},
    {"one_entry_rows",       100,   3,  1,   8.0,   2.5,   0.0,     0.1},
    {"no_row_width",         100,   3,  0,   8.0,   2.5,   0.0,     0.0},
    {"negative_row_width",   100,   3,  -4,  8.0,   2.5,   0.0,     0.0},
    {"one_atom",             1,     3,  5,   8.0,   2.5,   0.0,     0.5},
    {"no_atoms",             0,     3,  5,   8.0,   2.5,   0.0,     0.0},
    {"negative_atoms",       -3,    3,  5,   8.0,   2.5,   0.0,     0.0},
    {"negative_axes",        20,    -2, 5,   8.0,   2.5,   0.0,     0.0},
    {"thousands_of_atoms",   3000,  3,  40,  14.0,  2.5,   0.001,   0.001},
    {"twenty_axes",          40,    20, 10,  6.0,   2.5,   0.01,    0.02},
};

class RandomSystems : public ::testing::TestWithParam<Recipe> {};

TEST_P(RandomSystems, EveryFastPathGivesTheReferenceBits) {
    const Recipe &recipe = GetParam();
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        const RandomSystem input = draw(recipe, seed * 7919 + recipe.natom);
        const Results expected = run(reference_path(), input);
        for (const KernelPath &path : fast_paths()) {
            SCOPED_TRACE(std::string(path.name) + " seed " + std::to_string(seed));
            expect_same(expected, run(path, input));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Recipes, RandomSystems, ::testing::ValuesIn(kRecipes),
                         [](const ::testing::TestParamInfo<Recipe> &info) {
                             return std::string(info.param.name);
                         });

// Relaxed melts: two and three dimensions, the usual cutoff and the purely
// repulsive one, each many tiles of rows long, with positions as the run
// left them and wrapped into the box.  Every fast path gives the
// reference's bits on them, step after step.
const tessaradyn_test::MeltRecipe kMelts[] = {
    // name                 dim side density rc                  skin  steps
    {"melt_3d",              3,   8,  0.85,  2.5,               0.3,  150},
    {"repulsive_melt_3d",    3,   8,  0.85,  1.122462048309373, 0.4,  150},
    {"melt_2d",              2,  24,  0.85,  2.5,               0.3,  150},
};

class Melts : public ::testing::TestWithParam<tessaradyn_test::MeltRecipe> {};

TEST_P(Melts, EveryFastPathGivesTheReferenceBitsStepAfterStep) {
    const tessaradyn_test::Melt relaxed = tessaradyn_test::make_melt(GetParam(), 2024);
    for (const tessaradyn_test::Melt &melt : {relaxed, tessaradyn_test::wrapped(relaxed)}) {
        RandomSystem start;
        start.sys = melt.sys;
        start.vel = melt.vel;
        start.accel = melt.accel;
        start.dt = melt.dt;
        for (const KernelPath &path : fast_paths()) {
            SCOPED_TRACE(path.name);
            RandomSystem ref = start, fast = start;
            for (int step = 0; step < 3; ++step) {
                const Results expected = run(reference_path(), ref);
                const Results actual = run(path, fast);
                ASSERT_TRUE(std::isfinite(expected.penergy) && std::isfinite(expected.kenergy));
                expect_same(expected, actual);
                ref.sys.pos = expected.pos, ref.vel = expected.vel, ref.accel = expected.accel;
                fast.sys.pos = actual.pos, fast.vel = actual.vel, fast.accel = actual.accel;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Recipes, Melts, ::testing::ValuesIn(kMelts),
                         [](const ::testing::TestParamInfo<tessaradyn_test::MeltRecipe> &info) {
                             return std::string(info.param.name);
                         });

// A pair table whose column stride nlj is the largest int32: entry (i, m)
// lies at i + m * nlj, past 2^31 from the second column on and past 2^32
// in the third, so any index taken in 32 bits reads the wrong entry.  The
// table is mapped without backing store; only the pages of the entries
// written are ever touched.  Every path, the reference included, must give
// the bits of the same system with a compact table, in every number of axes.
TEST(LargeExtents, PairTableStrideBeyond32BitsGivesTheCompactTableBits) {
    constexpr int64_t kStride = INT32_MAX;
    constexpr int64_t kWidth = 3;
    const size_t bytes = sizeof(int32_t) * size_t(kStride) * size_t(kWidth);
    void *mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) GTEST_SKIP() << "cannot map " << bytes << " bytes of address space";
    int32_t *sparse = static_cast<int32_t *>(mapped);

    for (int32_t dim : {1, 2, 3, 4}) {
        SCOPED_TRACE("dim " + std::to_string(dim));
        // Atoms on a lattice of spacing 1.13 with `base` sites per axis.
        const int32_t natom = 40;
        int32_t base = 1;
        while (std::pow(double(base), dim) < natom) ++base;
        std::vector<std::vector<double>> coordinates;
        std::vector<std::vector<int32_t>> rows;
        for (int32_t i = 0; i < natom; ++i) {
            std::vector<double> x(dim);
            for (int32_t a = 0, rest = i; a < dim; ++a, rest /= base)
                x[a] = 1.13 * (rest % base) + 0.01 * ((i * 7 + a) % 3);
            coordinates.push_back(x);
            rows.push_back({(i + 1) % natom, (i + 3) % natom, (i + 5) % natom});
            if (i % 4 == 1) rows.back().resize(2);  // ended by -1 in the last column
        }
        RandomSystem compact;
        compact.sys = tessaradyn_test::atoms(coordinates, dim);
        compact.sys.l = 1.13 * base;
        compact.sys.ljRows(rows, int32_t(kWidth));
        std::vector<int32_t> bonds(natom, -1);
        for (int32_t i = 0; i + 1 < natom; i += 2) bonds[i] = i + 1;
        compact.sys.bonds(bonds);
        compact.vel.assign(compact.sys.pos.size(), 0.125);
        compact.accel.assign(compact.sys.pos.size(), -0.25);

        RandomSystem strided = compact;
        strided.sys.nlj = int32_t(kStride);
        for (int64_t i = 0; i < natom; ++i)
            for (int64_t m = 0; m < kWidth; ++m)
                sparse[i + m * kStride] = compact.sys.ljpairs[i + m * natom];

        const Results expected = run(reference_path(), compact);
        ASSERT_TRUE(std::isfinite(expected.penergy));
        for (const KernelPath &path : tessaradyn::kernel_paths()) {
            if (!path.available()) continue;
            SCOPED_TRACE(path.name);
            expect_same(expected, run(path, strided, sparse));
        }
    }
    munmap(mapped, bytes);
}

// When no scratch storage can be had, the scalar code recomputes every
// displacement from the positions instead of caching it: the same
// operations, so the same bits.  Both geometries on the same systems, the
// heap-sized one (more axes than fit on the stack) included.
TEST(ReferenceGeometry, RecomputedDisplacementsGiveTheCachedBits) {
    for (const Recipe &recipe : kRecipes) {
        const RandomSystem input = draw(recipe, 4242 + recipe.natom);
        const tessaradyn_test::System &sys = input.sys;
        const int64_t n = sys.natom > 0 ? sys.natom : 0;
        const int64_t d = sys.dim > 0 ? sys.dim : 0;
        const int64_t width = sys.ljpwidth > 0 ? sys.ljpwidth : 0;
        tessaradyn::Scratch scratch(d);
        ASSERT_TRUE(scratch.ok());
        SCOPED_TRACE(recipe.name);

        const double cached = tessaradyn::reference_energy(
            tessaradyn::CachedGeometry(sys.pos.data(), n, d, sys.l, scratch), n, sys.rc,
            sys.bondpairs.data(), sys.ljpairs.data(), sys.nlj, width);
        const double streamed = tessaradyn::reference_energy(
            tessaradyn::StreamingGeometry(sys.pos.data(), n, d, sys.l), n, sys.rc,
            sys.bondpairs.data(), sys.ljpairs.data(), sys.nlj, width);
        EXPECT_BITS_EQ(cached, streamed);

        std::vector<double> cached_forces(sys.elements()), streamed_forces(sys.elements());
        const double cached_e = tessaradyn::reference_energy_forces(
            tessaradyn::CachedGeometry(sys.pos.data(), n, d, sys.l, scratch), n, sys.rc,
            cached_forces.data(), sys.bondpairs.data(), sys.ljpairs.data(), sys.nlj, width);
        const double streamed_e = tessaradyn::reference_energy_forces(
            tessaradyn::StreamingGeometry(sys.pos.data(), n, d, sys.l), n, sys.rc,
            streamed_forces.data(), sys.bondpairs.data(), sys.ljpairs.data(), sys.nlj, width);
        EXPECT_BITS_EQ(cached_e, streamed_e);
        EXPECT_ALL_BITS_EQ(cached_forces, streamed_forces);
    }
}

// Rows built entry by entry, on the edges of the fast loops: blocks of four
// with none, one, some or all of their entries counted; rows of one, four,
// five entries and rows around a chunk's length; the atom itself as a
// partner at the front, in a block's last lane or at a row's end; tables
// that end each row with -1 and tables that rows fill to the full width
// (past a chunk's length, rows are read in several chunks).  Atom 0 owns
// the row under test; atom 1 follows with a short row of its own, so the
// energies of one row are handed on while the next is being read.
enum class Counted { kNone, kAll, kAlternate, kFirstOnly, kLastOnly, kMost };

struct RowCase {
    const char *name;
    int32_t dim;
    int listed;
    Counted counted;
    int self_at;      // index of atom 0 in its own row, or -1
    bool full_width;  // rows fill the table, no -1 after them
};

RandomSystem row_system(const RowCase &rc, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    RandomSystem out;
    tessaradyn_test::System &sys = out.sys;
    const int partners = rc.listed;
    sys.dim = rc.dim;
    sys.natom = partners + 2;
    sys.l = 60.0;
    sys.rc = 2.5;
    const int32_t n = sys.natom;
    sys.pos.assign(size_t(n) * rc.dim, 0.0);

    auto counts = [&](int m) {
        switch (rc.counted) {
            case Counted::kNone: return false;
            case Counted::kAll: return true;
            case Counted::kAlternate: return m % 2 == 0;
            case Counted::kFirstOnly: return m == 0;
            case Counted::kLastOnly: return m == partners - 1;
            case Counted::kMost: return unit(rng) < 0.7;
        }
        return false;
    };
    // Atom 0 near a box face, so that some partners lie across it.
    for (int c = 0; c < rc.dim; ++c) sys.at(0, c) = c == 0 ? 0.4 : 30.0 + c;
    for (int m = 0; m < partners; ++m) {
        const double r = counts(m) ? 0.85 + 1.6 * unit(rng) : 2.6 + 4.0 * unit(rng);
        double dir[3], norm2 = 0.0;
        for (int c = 0; c < rc.dim; ++c) {
            dir[c] = unit(rng) - 0.5;
            norm2 += dir[c] * dir[c];
        }
        for (int c = 0; c < rc.dim; ++c) {
            const double x = sys.at(0, c) + r * dir[c] / std::sqrt(norm2);
            sys.at(m + 1, c) = x < 0.0 ? x + sys.l : x;
        }
    }
    for (int c = 0; c < rc.dim; ++c) sys.at(n - 1, c) = sys.at(1, c) + 0.3 * (c + 1);

    sys.nbond = n;
    sys.bondpairs.assign(n, -1);
    sys.bondpairs[0] = 1;
    sys.bondpairs[1] = n - 1;

    const int second_row = 3;
    const int longest = partners > second_row ? partners : second_row;
    sys.ljpwidth = rc.full_width ? longest : longest + 2;
    sys.nlj = n;
    sys.ljpairs.assign(size_t(n) * sys.ljpwidth, -1);
    auto entry = [&](int32_t atom, int m) -> int32_t & {
        return sys.ljpairs[size_t(atom) + size_t(m) * n];
    };
    for (int m = 0; m < partners; ++m) entry(0, m) = m == rc.self_at ? 0 : m + 1;
    for (int m = 0; m < second_row; ++m) entry(1, m) = (n - 1 + m) % n;
    if (rc.full_width)
        for (int32_t atom = 0; atom < n; ++atom)
            for (int m = 0; m < sys.ljpwidth; ++m)
                if (entry(atom, m) == -1) entry(atom, m) = atom == 0 ? 1 : (atom + 1) % n;

    out.vel.assign(sys.pos.size(), 0.25);
    out.accel.assign(sys.pos.size(), -0.5);
    out.dt = 0.005;
    return out;
}

const RowCase kRowCases[] = {
    // name                       dim listed counted               self full
    {"empty_row_3d",               3,   0,  Counted::kNone,        -1, false},
    {"one_counted_3d",             3,   1,  Counted::kAll,         -1, false},
    {"one_skipped_2d",             2,   1,  Counted::kNone,        -1, false},
    {"four_all_3d",                3,   4,  Counted::kAll,         -1, true},
    {"four_none_2d",               2,   4,  Counted::kNone,        -1, false},
    {"five_all_3d",                3,   5,  Counted::kAll,         -1, false},
    {"five_all_2d",                2,   5,  Counted::kAll,         -1, true},
    {"five_last_only_3d",          3,   5,  Counted::kLastOnly,    -1, false},
    {"eight_first_only_2d",        2,   8,  Counted::kFirstOnly,   -1, false},
    {"nine_alternate_3d",          3,   9,  Counted::kAlternate,   -1, false},
    {"self_first_3d",              3,   6,  Counted::kAll,          0, false},
    {"self_in_last_lane_2d",       2,   8,  Counted::kAlternate,    3, false},
    {"self_at_row_end_3d",         3,  13,  Counted::kMost,        12, true},
    {"chunk_less_one_3d",          3, 127,  Counted::kMost,        -1, false},
    {"one_chunk_2d",               2, 128,  Counted::kAll,         -1, true},
    {"chunk_and_one_3d",           3, 129,  Counted::kLastOnly,    -1, false},
    {"two_chunks_and_five_2d",     2, 261,  Counted::kMost,        -1, false},
    {"two_chunks_self_3d",         3, 300,  Counted::kAlternate,  256, true},
};

class RowCases : public ::testing::TestWithParam<RowCase> {};

TEST_P(RowCases, EveryFastPathGivesTheReferenceBits) {
    const RowCase &row_case = GetParam();
    for (uint64_t seed = 1; seed <= 3; ++seed) {
        const RandomSystem input = row_system(row_case, seed);
        const Results expected = run(reference_path(), input);
        for (const KernelPath &path : fast_paths()) {
            SCOPED_TRACE(std::string(path.name) + " seed " + std::to_string(seed));
            expect_same(expected, run(path, input));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RowCases, ::testing::ValuesIn(kRowCases),
                         [](const ::testing::TestParamInfo<RowCase> &info) {
                             return std::string(info.param.name);
                         });

// A trajectory of several steps stays identical: each step feeds the next.
TEST(KernelPaths, TrajectoriesStayIdenticalOverManySteps) {
    const Recipe recipe{"trajectory", 500, 3, 60, 8.0, 2.5, 0.0, 0.0};
    RandomSystem start = draw(recipe, 42);
    start.dt = 0.001;
    for (double &v : start.vel) v = std::isfinite(v) ? v : 0.0;
    for (double &a : start.accel) a = 0.0;
    for (const KernelPath &path : fast_paths()) {
        SCOPED_TRACE(path.name);
        RandomSystem ref = start, fast = start;
        for (int step = 0; step < 5; ++step) {
            const Results expected = run(reference_path(), ref);
            const Results actual = run(path, fast);
            expect_same(expected, actual);
            ref.sys.pos = expected.pos, ref.vel = expected.vel, ref.accel = expected.accel;
            fast.sys.pos = actual.pos, fast.vel = actual.vel, fast.accel = actual.accel;
        }
    }
}

// The portable path's minimum image with the inside-half-box shortcut.
TEST(PortableMinimumImage, InsideHalfABoxKeepsTheScalarBits) {
    const double edges[] = {1.0, 10.0, 33.78, 0x1p-1000, 0x1p1000, 1e-300, 0.0, -2.0, kInf, kNaN};
    std::mt19937_64 rng(13);
    for (double l : edges) {
        const tessaradyn::fast::BoxReciprocal box(l);
        const double limit = std::isfinite(l) ? std::fabs(l) * 0.4921875 : 1.0;
        const double xs[] = {0.0, -0.0, 5e-324, -5e-324, limit, -limit,
                             std::nextafter(limit, 0.0), -std::nextafter(limit, 0.0),
                             0.5 * limit, 2.0 * limit, kInf, -kInf, kNaN};
        std::vector<double> in(std::begin(xs), std::end(xs));
        for (int k = 0; k < 2000; ++k)
            in.push_back(std::uniform_real_distribution<double>(-2.0 * limit, 2.0 * limit)(rng));
        std::vector<double> out, expected;
        for (double x : in) {
            out.push_back(tessaradyn::fast::minimum_image_in_box(x, l, box));
            expected.push_back(tessaradyn::minimum_image(x, l));
        }
        SCOPED_TRACE("l = " + std::to_string(l));
        EXPECT_ALL_BITS_EQ(expected, out);
    }
}

#if defined(TESSARADYN_HAVE_AVX2_PATH)
// The minimum image of every value of an array, four at a time as the AVX2
// path takes them (the tail through the same lanes).
__attribute__((target("avx2"))) void avx2_minimum_images(const double *x, double l, double *out,
                                                         int64_t n) {
    const tessaradyn::fast::BoxReciprocal box(l);
    for (int64_t k = 0; k < n; k += 4) {
        double lanes[4] = {0.0, 0.0, 0.0, 0.0};
        for (int64_t m = k; m < n && m < k + 4; ++m) lanes[m - k] = x[m];
        const __m256d in[1] = {_mm256_loadu_pd(lanes)};
        __m256d image[1];
        tessaradyn::fast::avx2::minimum_images<1>(in, l, box, image);
        _mm256_storeu_pd(lanes, image[0]);
        for (int64_t m = k; m < n && m < k + 4; ++m) out[m] = lanes[m - k];
    }
}

// The SIMD minimum image (reciprocal with its division fallback) against
// the scalar one, on the values where a rounding rule shows: ties and
// near-ties of either sign, the largest double below one half, values next
// to 2^52, signed zeros, subnormals, non-finite values, random bit patterns,
// and box edges inside and outside the range where the reciprocal serves.
TEST(Avx2MinimumImage, MatchesTheScalarMinimumImageBitForBit) {
    if (!tessaradyn::fast::avx2::available()) GTEST_SKIP() << "no AVX2 on this processor";
    std::vector<double> xs = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5,
                              0.49999999999999994, -0.49999999999999994,
                              4503599627370495.5, -4503599627370495.5, 4503599627370496.0,
                              9007199254740993.0, 1e300, -1e300, 5e-324, -5e-324,
                              2.2250738585072014e-308, kInf, -kInf, kNaN, -kNaN};
    std::mt19937_64 rng(7);
    for (int k = 0; k < 20000; ++k) {
        uint64_t bits = rng();
        double x;
        std::memcpy(&x, &bits, sizeof x);
        xs.push_back(x);
        // Near-ties a few ulps either side of k + 1/2, and a whole block of
        // them at times, where x * (1/l) and x / l may round differently.
        const double tie = std::ldexp(static_cast<double>(rng() % 4096) + 0.5, -int(rng() % 12));
        double near = tie;
        for (int step = static_cast<int>(rng() % 4); step > 0; --step)
            near = std::nextafter(near, (rng() & 1) ? kInf : -kInf);
        xs.push_back((rng() & 1) ? near : -near);
    }
    const double edges[] = {1.0, 10.0, 0.1, 3.0, 33.78, 1e-300, 1e300, 0.0, -2.0, kInf, kNaN};
    for (double l : edges) {
        std::vector<double> scaled(xs.size()), out(xs.size());
        for (size_t k = 0; k < xs.size(); ++k) scaled[k] = xs[k] * (std::isfinite(l) ? l : 1.0);
        avx2_minimum_images(scaled.data(), l, out.data(), static_cast<int64_t>(scaled.size()));
        std::vector<double> expected(xs.size());
        for (size_t k = 0; k < xs.size(); ++k)
            expected[k] = tessaradyn::minimum_image(scaled[k], l);
        SCOPED_TRACE("l = " + std::to_string(l));
        EXPECT_ALL_BITS_EQ(expected, out);
    }
}

// Whole blocks of displacements inside 63/128 of the box edge take the
// x + 0.0 shortcut: signed zeros, tiny and subnormal values, the limit
// itself and its neighbours, and blocks where one lane lies just outside.
TEST(Avx2MinimumImage, DisplacementsInsideHalfABoxKeepTheScalarBits) {
    if (!tessaradyn::fast::avx2::available()) GTEST_SKIP() << "no AVX2 on this processor";
    const double edges[] = {1.0, 10.0, 33.78, 0.1, 3.0, 0x1p-1000, 0x1p1000};
    std::mt19937_64 rng(11);
    for (double l : edges) {
        const double limit = l * 0.4921875;
        const double special[] = {0.0, -0.0, 5e-324, -5e-324, 1e-300, -1e-300,
                                  limit, -limit, std::nextafter(limit, 0.0),
                                  -std::nextafter(limit, 0.0), 0.5 * l, -0.5 * l};
        std::vector<double> xs;
        for (int k = 0; k < 4000; ++k) {
            for (int lane = 0; lane < 4; ++lane) {
                const uint64_t pick = rng() % 16;
                double x = pick < 12 ? special[pick]
                                     : std::uniform_real_distribution<double>(-limit, limit)(rng);
                xs.push_back(x);
            }
        }
        std::vector<double> out(xs.size()), expected(xs.size());
        avx2_minimum_images(xs.data(), l, out.data(), static_cast<int64_t>(xs.size()));
        for (size_t k = 0; k < xs.size(); ++k) expected[k] = tessaradyn::minimum_image(xs[k], l);
        SCOPED_TRACE("l = " + std::to_string(l));
        EXPECT_ALL_BITS_EQ(expected, out);
    }
}
#endif

// ---------------------------------------------------------------------------
// The threaded kernel: the reference's bits for every thread count, every
// way of cutting the rows into blocks and owner ranges, and both ways of
// evaluating rows (the AVX2 packed rows, the portable evaluator).

namespace threaded = tessaradyn::threaded;

struct ThreadedLayout {
    const char *name;
    threaded::Layout layout;
};

// Default blocks; blocks of four rows with two owner ranges per worker;
// blocks of one row (a block may hold one term per table column only).
const ThreadedLayout kThreadedLayouts[] = {
    {"rows_of_64", threaded::Layout{}},
    {"rows_of_4", threaded::Layout{2, 2, 1 << 14}},
    {"single_rows", threaded::Layout{6, 1, 1}},
};
const int kThreadCounts[] = {1, 2, 3, 4, 7, 15};

// The threaded routines as a KernelPath: the record is all a path's
// routines take, so the thread count and layout under test live here.
struct ThreadedSetting {
    int threads = 2;
    threaded::Layout layout;
};
ThreadedSetting threaded_setting;

template <bool kAvx2>
struct ThreadedUnderTest {
    static void calcenergy(const tessaradyn::Call &call) {
        threaded::RoutinesOn<kAvx2>::calcenergy(call, threaded_setting.layout,
                                               threaded_setting.threads);
    }
    static void calcenergyforces(const tessaradyn::Call &call) {
        threaded::RoutinesOn<kAvx2>::calcenergyforces(call, threaded_setting.layout,
                                                     threaded_setting.threads);
    }
    static void vvintegrate(const tessaradyn::Call &call) {
        threaded::RoutinesOn<kAvx2>::vvintegrate(call, threaded_setting.layout,
                                                threaded_setting.threads);
    }
};

std::vector<KernelPath> threaded_paths() {
    std::vector<KernelPath> paths = {
        tessaradyn::path_of<ThreadedUnderTest<false>>("threaded portable",
                                                      tessaradyn::always_available)};
#if defined(TESSARADYN_HAVE_AVX2_PATH)
    if (tessaradyn::fast::avx2::available())
        paths.push_back(tessaradyn::path_of<ThreadedUnderTest<true>>(
            "threaded avx2", tessaradyn::fast::avx2::available));
#endif
    return paths;
}

// Calls f(path) for every threaded path, thread count and layout.
template <class F>
void for_each_threaded(F f) {
    for (const KernelPath &path : threaded_paths())
        for (const ThreadedLayout &layout : kThreadedLayouts)
            for (int threads : kThreadCounts) {
                threaded_setting = {threads, layout.layout};
                SCOPED_TRACE(std::string(path.name) + ", " + layout.name + ", " +
                             std::to_string(threads) + " threads");
                f(path);
            }
}

TEST_P(RandomSystems, EveryThreadCountGivesTheReferenceBits) {
    const Recipe &recipe = GetParam();
    for (uint64_t seed = 1; seed <= 2; ++seed) {
        const RandomSystem input = draw(recipe, seed * 7919 + recipe.natom);
        const Results expected = run(reference_path(), input);
        for_each_threaded([&](const KernelPath &path) { expect_same(expected, run(path, input)); });
    }
}

TEST_P(RowCases, EveryThreadCountGivesTheReferenceBits) {
    const RandomSystem input = row_system(GetParam(), 1);
    const Results expected = run(reference_path(), input);
    for_each_threaded([&](const KernelPath &path) { expect_same(expected, run(path, input)); });
}

TEST_P(Melts, EveryThreadCountGivesTheReferenceBitsStepAfterStep) {
    const tessaradyn_test::Melt relaxed = tessaradyn_test::make_melt(GetParam(), 2024);
    for (const tessaradyn_test::Melt &melt : {relaxed, tessaradyn_test::wrapped(relaxed)}) {
        RandomSystem start;
        start.sys = melt.sys;
        start.vel = melt.vel;
        start.accel = melt.accel;
        start.dt = melt.dt;
        std::vector<Results> expected;
        RandomSystem ref = start;
        for (int step = 0; step < 3; ++step) {
            expected.push_back(run(reference_path(), ref));
            ref.sys.pos = expected.back().pos, ref.vel = expected.back().vel;
            ref.accel = expected.back().accel;
        }
        for_each_threaded([&](const KernelPath &path) {
            RandomSystem fast = start;
            for (const Results &step : expected) {
                const Results actual = run(path, fast);
                expect_same(step, actual);
                fast.sys.pos = actual.pos, fast.vel = actual.vel, fast.accel = actual.accel;
            }
        });
    }
}

// Runs the C entry points of the threaded kernel on one system.
Results run_threaded_entry_points(const RandomSystem &input) {
    const tessaradyn_test::System &sys = input.sys;
    Results r;
    calcenergy_threaded(sys.pos.data(), &sys.l, &sys.rc, &r.penergy_energy,
                        sys.bondpairs.data(), sys.ljpairs.data(), &sys.dim, &sys.natom,
                        &sys.nbond, &sys.nlj, &sys.ljpwidth);
    r.forces.assign(sys.pos.size(), -kNaN);
    calcenergyforces_threaded(sys.pos.data(), &sys.l, &sys.rc, &r.penergy, r.forces.data(),
                              sys.bondpairs.data(), sys.ljpairs.data(), &sys.dim, &sys.natom,
                              &sys.nbond, &sys.nlj, &sys.ljpwidth);
    r.pos = sys.pos;
    r.vel = input.vel;
    r.accel = input.accel;
    vvintegrate_threaded(r.pos.data(), r.vel.data(), r.accel.data(), &sys.l, &sys.rc,
                         &input.dt, &r.kenergy, &r.penergy_step, sys.bondpairs.data(),
                         sys.ljpairs.data(), &sys.dim, &sys.natom, &sys.nbond, &sys.nlj,
                         &sys.ljpwidth);
    return r;
}

bool same_results(const Results &a, const Results &b) {
    auto same_bits = [](double x, double y) { return tessaradyn_test::sameValue(x, y); };
    auto same_all = [&](const std::vector<double> &x, const std::vector<double> &y) {
        if (x.size() != y.size()) return false;
        for (size_t k = 0; k < x.size(); ++k)
            if (!same_bits(x[k], y[k])) return false;
        return true;
    };
    return same_bits(a.penergy_energy, b.penergy_energy) && same_bits(a.penergy, b.penergy) &&
           same_all(a.forces, b.forces) && same_all(a.pos, b.pos) && same_all(a.vel, b.vel) &&
           same_all(a.accel, b.accel) && same_bits(a.kenergy, b.kenergy) &&
           same_bits(a.penergy_step, b.penergy_step);
}

// Threads of a program calling at once, each on a system of its own: the
// calls take turns on the pool and each gets its own system's bits.
TEST(ThreadedKernel, CallsFromSeveralThreadsAtOnceGetTheirOwnBits) {
    tessaradyn_set_num_threads(4);
    std::vector<RandomSystem> inputs;
    std::vector<Results> expected;
    for (const char *name : {"melt_like_3d", "melt_like_2d", "line", "self_and_nonfinite_3d",
                             "thousands_of_atoms", "one_atom"})
        for (const Recipe &recipe : kRecipes)
            if (std::string(recipe.name) == name) {
                inputs.push_back(draw(recipe, 99));
                expected.push_back(run(reference_path(), inputs.back()));
            }
    std::vector<int> mismatches(inputs.size(), 0);
    std::vector<std::thread> callers;
    for (size_t c = 0; c < inputs.size(); ++c)
        callers.emplace_back([&, c] {
            for (int repeat = 0; repeat < 10; ++repeat)
                mismatches[c] += !same_results(expected[c], run_threaded_entry_points(inputs[c]));
        });
    for (std::thread &caller : callers) caller.join();
    tessaradyn_set_num_threads(0);
    for (size_t c = 0; c < inputs.size(); ++c) EXPECT_EQ(0, mismatches[c]) << "system " << c;
}

// Idle workers watch for the next job for a while, then sleep: calls that
// find them watching, asleep, or going to sleep get the reference's bits
// (a lost wake-up would hang here).
TEST(ThreadedKernel, CallsAfterPausesOfEveryLengthGetTheReferenceBits) {
    tessaradyn_set_num_threads(7);
    const RandomSystem input = draw(kRecipes[0], 11);
    const Results expected = run(reference_path(), input);
    for (int pause_ms : {0, 1, 5, 19, 20, 21, 30, 60, 0, 45}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        EXPECT_TRUE(same_results(expected, run_threaded_entry_points(input)))
            << "after " << pause_ms << " ms";
    }
    tessaradyn_set_num_threads(0);
}

// The modules' pair-table check, shared out over the pool in parts of
// rows: the verdict of reading each row up to its first -1, whatever the
// thread count and wherever a bad entry lies (entries past a row's end are
// never read).
TEST(ThreadedKernel, PairTableCheckGivesTheVerdictOfARowByRowScan) {
    std::mt19937_64 rng(2026);
    for (int64_t natom : {int64_t(1), int64_t(63), int64_t(4095), int64_t(4096),
                          int64_t(4097), int64_t(3 * 4096 + 77)})
        for (int64_t width : {0, 1, 17}) {
            const int64_t nlj = natom + 3;  // rows past natom are never read
            std::vector<int32_t> table(nlj * width);
            for (int64_t i = 0; i < nlj; ++i) {
                const int64_t end = static_cast<int64_t>(rng() % (width + 1));
                for (int64_t m = 0; m < width; ++m)
                    table[i + m * nlj] = m < end ? static_cast<int32_t>(rng() % natom)
                                       : m == end ? -1
                                                  : static_cast<int32_t>(rng());
            }
            auto row_by_row = [&] {
                for (int64_t i = 0; i < natom; ++i)
                    for (int64_t m = 0; m < width && table[i + m * nlj] != -1; ++m)
                        if (table[i + m * nlj] < 0 || table[i + m * nlj] >= natom) return 0;
                return 1;
            };
            for (int trial = 0; trial < 4; ++trial) {
                std::vector<int32_t> saved = table;
                if (trial > 0 && width > 0) {  // one entry made bad, read or not
                    const int64_t i = static_cast<int64_t>(rng() % natom);
                    const int64_t m = static_cast<int64_t>(rng() % width);
                    table[i + m * nlj] = trial == 1 ? static_cast<int32_t>(natom) : -2;
                }
                const int expected = row_by_row();
                for (int threads : {1, 2, 7, 15}) {
                    tessaradyn_set_num_threads(threads);
                    EXPECT_EQ(expected, tessaradyn_ljpairs_valid_threaded(table.data(), natom,
                                                                          nlj, width))
                        << natom << " atoms, width " << width << ", trial " << trial << ", "
                        << threads << " threads";
                }
                table = saved;
            }
        }
    tessaradyn_set_num_threads(0);
}

TEST(ThreadedKernel, ThreadCountIsTheProcessorsAvailableUnlessSet) {
    cpu_set_t set;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof set, &set));
    const int available = CPU_COUNT(&set);
    EXPECT_EQ(available, tessaradyn_get_num_threads());
    tessaradyn_set_num_threads(3);
    EXPECT_EQ(3, tessaradyn_get_num_threads());
    tessaradyn_set_num_threads(TESSARADYN_MAX_THREADS + 1);
    EXPECT_EQ(TESSARADYN_MAX_THREADS, tessaradyn_get_num_threads());
    tessaradyn_set_num_threads(0);
    EXPECT_EQ(available, tessaradyn_get_num_threads());
    tessaradyn_set_num_threads(-5);
    EXPECT_EQ(available, tessaradyn_get_num_threads());
}

// The pool itself: a job asked of n workers runs on worker 0 and on none
// numbered n or above, every part of it is taken exactly once, and no
// worker is still inside it when run() returns (the job lives on the
// caller's stack and is read here at once).  Thread counts rise and fall
// between calls, so that workers beyond n are awake and watching, and
// pauses let some of them fall asleep.
TEST(ThreadedKernel, PoolJobsRunOnTheirWorkersOnlyAndEndWithThem) {
    threaded::WorkerPool &pool = threaded::process_pool();
    std::lock_guard<std::mutex> turn(pool.turn());
    constexpr int kMost = 8;
    std::mt19937 draws(7);
    for (int call = 0; call < 400; ++call) {
        const int n = 1 + static_cast<int>(draws() % kMost);
        const int64_t count = static_cast<int64_t>(draws() % 200);
        struct Job {
            threaded::ClaimedParts parts;
            std::vector<std::atomic<int>> taken;
            std::atomic<int> inside{0};
            std::atomic<int> beyond{0};
            int n;
            Job(int64_t count, int workers) : parts(count), taken(count), n(workers) {}
        } job(count, n);
        const int workers = pool.run(
            n,
            [](void *context, int worker) {
                Job *j = static_cast<Job *>(context);
                j->inside.fetch_add(1);
                if (worker >= j->n) j->beyond.fetch_add(1);
                j->parts.take(worker, [j](int64_t p) { j->taken[p].fetch_add(1); });
                j->inside.fetch_sub(1);
            },
            &job);
        ASSERT_LE(workers, n);
        ASSERT_EQ(0, job.inside.load()) << "call " << call;
        ASSERT_EQ(0, job.beyond.load()) << "call " << call;
        for (int64_t p = 0; p < count; ++p)
            ASSERT_EQ(1, job.taken[p].load()) << "call " << call << ", part " << p;
        if (call % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

// A forked child has none of its parent's workers: it starts a pool of its
// own instead of waiting for threads that do not exist.
TEST(ThreadedKernel, AForkedChildStartsAPoolOfItsOwn) {
    tessaradyn_set_num_threads(4);
    const RandomSystem input = draw(kRecipes[0], 5);
    const Results expected = run(reference_path(), input);
    ASSERT_TRUE(same_results(expected, run_threaded_entry_points(input)));  // pool running
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        alarm(60);  // a hang fails the test instead of stalling it
        _exit(same_results(expected, run_threaded_entry_points(input)) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    tessaradyn_set_num_threads(0);
    ASSERT_TRUE(WIFEXITED(status)) << "the child did not finish (signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
