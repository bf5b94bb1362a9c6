// The melt driver's Lennard-Jones pair table, built on a cell grid.
//
// ljpairs(pos, l, cutoff, bondpairs) lists every pair whose periodic
// distance is at most cutoff once, in the row of its lower atom, each row
// ascending and ended by -1, as an int32 Fortran-ordered (natom, width)
// array whose width is the longest row plus one.  Bonded pairs are left out
// when bondpairs is not None.
//
// The test is the one the periodic k-d tree of the earlier builder applied,
// operation for operation, so both list the same pairs:
//   - coordinates wrapped into [0, l) as NumPy's mod does it, a result that
//     rounds up to l taken as 0 (the same point);
//   - per axis d = x_i - x_j, then l + d where d < -l/2 and d - l where
//     d > l/2;
//   - the squares summed axis after axis and compared: listed when the sum
//     is <= cutoff * cutoff.
//
// Atoms are sorted into cells of edge at least cutoff (finer along axis 0),
// so the partners of an atom lie in the cells within reach of its own.
// Rows are built in ascending order, and every few blocks of rows the grid
// sheds the atoms below the current row, which no later row lists; so the
// scans test about half the candidates of the whole grid.
// Each row is gathered from those cells, column by column, and sorted (on
// AVX2 by a sorting network in registers) into a block of rows, which is
// then written into the table's columns (on AVX2 as transposed 8 x 8
// tiles).  The table grows by whole columns (a Fortran-ordered table keeps
// its columns when more are appended behind them) and is cut to its final
// width at the end, so beside the table the build needs only the wrapped
// positions and the cell grid (about 65 bytes per atom) and one block of
// rows.  The memory of the last table let go (up to 32 MiB) is kept for
// the next build, which then finds its pages ready.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

// A cell edge this much longer than its share of the cutoff keeps every
// listed pair within reach despite the rounding of cell indices and
// distances.
constexpr double CELL_MARGIN = 1.0 + 1e-8;

// The coordinate x as a point of [0, l): NumPy's floating-point mod (the
// remainder takes the sign of l) and 0 for a result that rounded up to l.
inline double wrap_coordinate(double x, double l) {
    // Most coordinates lie within a box length of the box, where the
    // remainder needs no division: fmod is exact, and so are x itself
    // for -l < x < l and x - l for l <= x < 2l (Sterbenz).
    double m;
    if (x > -l && x < l)
        m = x;
    else if (x >= l && x < 2.0 * l)
        m = x - l;
    else
        m = std::fmod(x, l);
    if (m < 0.0)
        m += l;
    else if (m == 0.0)
        m = 0.0;  // -0 becomes +0, as NumPy returns it
    return m < l ? m : 0.0;
}

// The scan of one range of slots: appends to out the atoms j > i among
// slots from .. to-1 whose squared periodic distance from the wrapped point
// xi is <= reach2, in slot order, and returns the new count.
//
// The distance follows the tree's order of operations: per axis
// d = xi - xj, then l + d below -l/2 or d - l above l/2, the squares summed
// axis after axis (from 0).  Three modes:
//   WRAPPED  the image chosen per pair, as above;
//   PLAIN    no image, where the caller knows every |d| is at most l/2;
//   SHIFTED  d + shift[a], where the caller knows which image every pair of
//            the range takes along each axis: +l (the tree's l + d; equal
//            to d + l), -l (its d - l, equal to d + (-l)) or 0 (d + 0 is d,
//            up to the sign of a zero, which the square drops).
// Four slots at a time, each lane computing exactly these scalar
// operations: images are chosen by masks, nothing is fused or reordered.
// The coordinate columns and atom numbers must be readable three slots past
// `to`, and out must have room for to - from + 4 more entries.
enum ScanMode { PLAIN, SHIFTED, WRAPPED };

// A range of slots to scan, with the image its pairs take: its shift per
// axis, from the grid's table of the 27 images.
template <int DIM>
struct SlotRange {
    int64_t from, to;
    ScanMode mode;
    const double* shift;
};

// The image of a range as a number: per axis 0 for none, 1 for +l and 2
// for -l, the digits of a base-3 number from axis 0 up.
constexpr int IMAGES = 27;

typedef double f64x4 __attribute__((vector_size(32)));
typedef long long i64x4 __attribute__((vector_size(32)));

// Any processor (GCC vector extensions: SSE2 on x86-64, NEON on aarch64).
template <int DIM, ScanMode MODE>
inline size_t scan_portable(const double* xi, const double* shift, int64_t i,
                     const double* const* x, const int32_t* atom, int64_t from,
                     int64_t to, double l, double reach2, int32_t* out, size_t count) {
    const double half = 0.5 * l;
    const f64x4 lv = {l, l, l, l};
    const f64x4 hv = {half, half, half, half};
    const f64x4 nhv = -hv;
    const f64x4 rv = {reach2, reach2, reach2, reach2};
    f64x4 xv[DIM], sv[DIM];
    for (int a = 0; a < DIM; ++a) {
        xv[a] = f64x4{xi[a], xi[a], xi[a], xi[a]};
        double s = MODE == SHIFTED ? shift[a] : 0.0;
        sv[a] = f64x4{s, s, s, s};
    }
    for (int64_t k = from; k < to; k += 4) {
        f64x4 r = {0.0, 0.0, 0.0, 0.0};
        for (int a = 0; a < DIM; ++a) {
            f64x4 xj;
            __builtin_memcpy(&xj, x[a] + k, sizeof xj);
            f64x4 d = xv[a] - xj;
            if (MODE == SHIFTED)
                d = d + sv[a];
            if (MODE == WRAPPED) {
                i64x4 below = (i64x4)(d < nhv);
                d = (f64x4)((below & (i64x4)(lv + d)) | (~below & (i64x4)d));
                i64x4 above = (i64x4)(d > hv);
                d = (f64x4)((above & (i64x4)(d - lv)) | (~above & (i64x4)d));
            }
            r += d * d;
        }
        i64x4 near = (i64x4)(r <= rv);
        unsigned bits = static_cast<unsigned>((near[0] & 1) | (near[1] & 2) |
                                              (near[2] & 4) | (near[3] & 8));
        if (to - k < 4)
            bits &= (1u << (to - k)) - 1;
        while (bits != 0) {
            int lane = __builtin_ctz(bits);
            bits &= bits - 1;
            int32_t j = atom[k + lane];
            out[count] = j;
            count += j > i;
        }
    }
    return count;
}

#if defined(__x86_64__)
#define NEIGHBOURS_AVX2 1

// For each 4-bit lane mask, the byte shuffle that packs the chosen int32
// lanes to the front.
struct PackTable {
    alignas(16) uint8_t shuffle[16][16];
    PackTable() {
        for (int mask = 0; mask < 16; ++mask) {
            int to = 0;
            for (int lane = 0; lane < 4; ++lane) {
                if ((mask >> lane) & 1) {
                    for (int byte = 0; byte < 4; ++byte)
                        shuffle[mask][4 * to + byte] = static_cast<uint8_t>(4 * lane + byte);
                    ++to;
                }
            }
            for (; to < 4; ++to)  // lanes past the count: zero
                for (int byte = 0; byte < 4; ++byte)
                    shuffle[mask][4 * to + byte] = 0x80;
        }
    }
};
const PackTable pack_table;

// AVX2: the same lanes, and the atoms kept are packed without a branch.
template <int DIM, ScanMode MODE>
__attribute__((target("avx2")))
inline size_t scan_avx2(const double* xi, const double* shift, int64_t i,
                 const double* const* x, const int32_t* atom, int64_t from,
                 int64_t to, double l, double reach2, int32_t* out, size_t count) {
    const double half = 0.5 * l;
    const __m256d lv = _mm256_set1_pd(l);
    const __m256d hv = _mm256_set1_pd(half);
    const __m256d nhv = _mm256_set1_pd(-half);
    const __m256d rv = _mm256_set1_pd(reach2);
    const __m128i iv = _mm_set1_epi32(static_cast<int32_t>(i));
    __m256d xv[DIM], sv[DIM];
    for (int a = 0; a < DIM; ++a) {
        xv[a] = _mm256_set1_pd(xi[a]);
        sv[a] = _mm256_set1_pd(MODE == SHIFTED ? shift[a] : 0.0);
    }
    for (int64_t k = from; k < to; k += 4) {
        __m256d r = _mm256_setzero_pd();
        for (int a = 0; a < DIM; ++a) {
            __m256d d = _mm256_sub_pd(xv[a], _mm256_loadu_pd(x[a] + k));
            if (MODE == SHIFTED)
                d = _mm256_add_pd(d, sv[a]);
            if (MODE == WRAPPED) {
                __m256d below = _mm256_cmp_pd(d, nhv, _CMP_LT_OQ);
                d = _mm256_blendv_pd(d, _mm256_add_pd(lv, d), below);
                __m256d above = _mm256_cmp_pd(d, hv, _CMP_GT_OQ);
                d = _mm256_blendv_pd(d, _mm256_sub_pd(d, lv), above);
            }
            r = _mm256_add_pd(r, _mm256_mul_pd(d, d));
        }
        int keep = _mm256_movemask_pd(_mm256_cmp_pd(r, rv, _CMP_LE_OQ));
        __m128i j = _mm_loadu_si128(reinterpret_cast<const __m128i*>(atom + k));
        keep &= _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(j, iv)));
        if (to - k < 4)
            keep &= (1 << (to - k)) - 1;
        __m128i order = _mm_load_si128(
            reinterpret_cast<const __m128i*>(pack_table.shuffle[keep]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count),
                         _mm_shuffle_epi8(j, order));
        count += static_cast<size_t>(__builtin_popcount(keep));
    }
    return count;
}
#endif

// Sorts the distinct atom numbers row[0 .. count-1] ascending into out
// and ends the row with -1 up to `width` (more than count, a multiple of
// 8); row is readable and out writable SORT_ROOM entries past count (and
// out up to width), and the sort may overwrite them.  A short row is
// sorted by rank (the number of smaller entries): comparison counts
// vectorise and never mispredict a branch, which a comparison sort on rows
// this short does all the time.
typedef void (*SortFunction)(const int32_t* row, size_t count, int32_t* out, size_t width);
constexpr size_t RANK_SORT_MOST = 192;
constexpr size_t SORT_ROOM = 128;

void sort_row_portable(const int32_t* row, size_t count, int32_t* out, size_t width) {
    if (count > RANK_SORT_MOST) {
        std::copy(row, row + count, out);
        std::sort(out, out + count);
    } else {
        for (size_t a = 0; a < count; ++a) {
            const int32_t value = row[a];
            int32_t rank = 0;
            for (size_t b = 0; b < count; ++b)
                rank += row[b] < value;
            out[rank] = value;
        }
    }
    std::fill(out + count, out + width, -1);
}

#ifdef NEIGHBOURS_AVX2
// Transposes an 8 x 8 tile of int32 held as eight rows: tile[k] becomes
// column k.
__attribute__((target("avx2")))
inline void transpose_tile(__m256i tile[8]) {
    __m256i t[8], u[8];
    for (int k = 0; k < 8; k += 2) {
        t[k] = _mm256_unpacklo_epi32(tile[k], tile[k + 1]);
        t[k + 1] = _mm256_unpackhi_epi32(tile[k], tile[k + 1]);
    }
    for (int k = 0; k < 8; k += 4) {
        u[k] = _mm256_unpacklo_epi64(t[k], t[k + 2]);
        u[k + 1] = _mm256_unpackhi_epi64(t[k], t[k + 2]);
        u[k + 2] = _mm256_unpacklo_epi64(t[k + 1], t[k + 3]);
        u[k + 3] = _mm256_unpackhi_epi64(t[k + 1], t[k + 3]);
    }
    // u[k] holds columns k and k + 4 of rows 0-3, u[k + 4] those of rows 4-7.
    for (int k = 0; k < 4; ++k) {
        tile[k] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x20);
        tile[k + 4] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x31);
    }
}

// AVX2: a bitonic sorting network over registers of eight entries, the row
// padded with -1 to 8, 16, 32, 64 or 128 entries.  Its compare-exchanges
// are branch-free minima and maxima of unsigned numbers, of which -1 is the
// largest: the sorted registers hold the row and then its end markers.
//
// One step inside a register: every entry meets the partner that `partner`
// moved into its lane; the lanes set in HIGHER keep the larger of the two.
template <int HIGHER>
__attribute__((target("avx2")))
inline __m256i exchange(__m256i v, __m256i partner) {
    return _mm256_blend_epi32(_mm256_min_epu32(v, partner), _mm256_max_epu32(v, partner),
                              HIGHER);
}

__attribute__((target("avx2")))
inline __m256i reversed(__m256i v) {
    return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

// The half-cleaners at distances 4, 2 and 1, which finish sorting a
// register holding a bitonic sequence.
__attribute__((target("avx2")))
inline __m256i clean_register(__m256i v) {
    v = exchange<0xF0>(v, _mm256_permute4x64_epi64(v, 0x4E));
    v = exchange<0xCC>(v, _mm256_shuffle_epi32(v, 0x4E));
    return exchange<0xAA>(v, _mm256_shuffle_epi32(v, 0xB1));
}

// Sorts the eight entries of one register: sorted pairs, then fours, then
// eight, each merge comparing entry k with its mirror in the group first.
__attribute__((target("avx2")))
inline __m256i sort_register(__m256i v) {
    v = exchange<0xAA>(v, _mm256_shuffle_epi32(v, 0xB1));
    v = exchange<0xCC>(v, _mm256_shuffle_epi32(v, 0x1B));
    v = exchange<0xAA>(v, _mm256_shuffle_epi32(v, 0xB1));
    v = exchange<0xF0>(v, reversed(v));
    v = exchange<0xCC>(v, _mm256_shuffle_epi32(v, 0x4E));
    return exchange<0xAA>(v, _mm256_shuffle_epi32(v, 0xB1));
}

// Sorts REGISTERS registers as one sequence (the loops unrolled, so the
// registers stay in registers): each register sorted, then
// sorted runs of 1, 2, 4, ... registers merged pairwise.  A merge compares
// entry k of the first run with the mirror entry of the second, which
// leaves both halves bitonic, then cleans them at falling distances.
// Sorts eight registers each: a sorting network of 19 compare-exchanges
// between whole registers sorts every lane's eight entries, and the
// transpose turns those lanes into registers.  Fewer steps than sorting the
// registers one by one.
__attribute__((target("avx2")))
inline void sort_eight_registers(__m256i* v) {
    static constexpr int NETWORK[19][2] = {
        {0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}, {0, 1}, {2, 3},
        {4, 5}, {6, 7}, {2, 4}, {3, 5}, {1, 4}, {3, 6}, {1, 2}, {3, 4}, {5, 6}};
    #pragma GCC unroll 19
    for (int k = 0; k < 19; ++k) {
        __m256i a = v[NETWORK[k][0]], b = v[NETWORK[k][1]];
        v[NETWORK[k][0]] = _mm256_min_epu32(a, b);
        v[NETWORK[k][1]] = _mm256_max_epu32(a, b);
    }
    transpose_tile(v);
}

// One merge step: the sorted runs of RUN / 2 registers merged pairwise into
// runs of RUN.  A merge compares entry k of the first run with the mirror
// entry of the second, then cleans each half.
template <int REGISTERS, int RUN>
__attribute__((target("avx2"), always_inline))
inline void merge_runs(__m256i* v) {
    #pragma GCC unroll 16
    for (int first = 0; first < REGISTERS; first += RUN) {
        #pragma GCC unroll 16
        for (int k = 0; k < RUN / 2; ++k) {
            __m256i a = v[first + k];
            __m256i mirror = reversed(v[first + RUN - 1 - k]);
            v[first + k] = _mm256_min_epu32(a, mirror);
            v[first + RUN - 1 - k] = reversed(_mm256_max_epu32(a, mirror));
        }
        #pragma GCC unroll 16
        for (int distance = RUN / 4; distance >= 1; distance /= 2)
            #pragma GCC unroll 16
            for (int k = first; k < first + RUN; ++k)
                // (the second condition always holds; it tells the compiler so)
                if ((k - first) / distance % 2 == 0 && k + distance < REGISTERS) {
                    __m256i a = v[k], b = v[k + distance];
                    v[k] = _mm256_min_epu32(a, b);
                    v[k + distance] = _mm256_max_epu32(a, b);
                }
    }
    #pragma GCC unroll 16
    for (int k = 0; k < REGISTERS; ++k)
        v[k] = clean_register(v[k]);
}

template <int REGISTERS>
__attribute__((target("avx2"), always_inline))
inline void sort_registers(__m256i* v) {
    if (REGISTERS >= 8) {
        #pragma GCC unroll 2
        for (int k = 0; k < REGISTERS; k += 8)
            sort_eight_registers(v + k);
    } else {
        #pragma GCC unroll 4
        for (int k = 0; k < REGISTERS; ++k)
            v[k] = sort_register(v[k]);
    }
    if (REGISTERS >= 2)
        merge_runs<REGISTERS, (REGISTERS >= 2 ? 2 : 1)>(v);
    if (REGISTERS >= 4)
        merge_runs<REGISTERS, (REGISTERS >= 4 ? 4 : 1)>(v);
    if (REGISTERS >= 8)
        merge_runs<REGISTERS, (REGISTERS >= 8 ? 8 : 1)>(v);
    if (REGISTERS >= 16)
        merge_runs<REGISTERS, (REGISTERS >= 16 ? 16 : 1)>(v);
}

// The row is read into registers straight from where the scan left it,
// the lanes past its end taken as -1, and the registers are stored
// straight into out, then -1 up to the width.
template <int REGISTERS>
__attribute__((target("avx2")))
void sort_padded(const int32_t* row, size_t count, int32_t* out, size_t width) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i end_marker = _mm256_set1_epi32(-1);
    const __m256i last = _mm256_set1_epi32(static_cast<int32_t>(count) - 1);
    __m256i v[REGISTERS];
    #pragma GCC unroll 16
    for (int k = 0; k < REGISTERS; ++k) {
        __m256i entries = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 8 * k));
        __m256i past_end =
            _mm256_cmpgt_epi32(_mm256_add_epi32(lane, _mm256_set1_epi32(8 * k)), last);
        v[k] = _mm256_or_si256(entries, past_end);
    }
    sort_registers<REGISTERS>(v);
    #pragma GCC unroll 16
    for (int k = 0; k < REGISTERS; ++k)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * k), v[k]);
    for (size_t c = 8 * REGISTERS; c < width; c += 8)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c), end_marker);
}

__attribute__((target("avx2")))
void sort_row_avx2(const int32_t* row, size_t count, int32_t* out, size_t width) {
    if (count <= 8)
        sort_padded<1>(row, count, out, width);
    else if (count <= 16)
        sort_padded<2>(row, count, out, width);
    else if (count <= 32)
        sort_padded<4>(row, count, out, width);
    else if (count <= 64)
        sort_padded<8>(row, count, out, width);
    else if (count <= 128)
        sort_padded<16>(row, count, out, width);
    else
        sort_row_portable(row, count, out, width);
}
#endif

// Writes the first `columns` entries of every row of a block into the
// table: row r, at block[r * stride], goes to entry r of every column
// (columns lie natom apart from `table`).  The rows hold -1 past their end
// up to the stride (at least columns, a multiple of 8).
typedef void (*WriteFunction)(const int32_t* block, size_t stride, int64_t rows,
                              int32_t* table, size_t natom, size_t columns);

// Column after column down the block's rows: each row written straight
// across the columns would make every entry a cache miss.
void write_rows_portable(const int32_t* block, size_t stride, int64_t rows, int32_t* table,
                         size_t natom, size_t columns) {
    for (size_t c = 0; c < columns; ++c) {
        int32_t* column = table + c * natom;
        for (int64_t r = 0; r < rows; ++r)
            column[r] = block[static_cast<size_t>(r) * stride + c];
    }
}

#ifdef NEIGHBOURS_AVX2

// AVX2: sixteen rows at a time are moved into the columns as 8 x 8 tiles
// transposed in registers: each column takes 64 bytes (a cache line's
// worth) of consecutive stores per group.
__attribute__((target("avx2")))
void write_rows_avx2(const int32_t* block, size_t stride, int64_t rows, int32_t* table,
                     size_t natom, size_t columns) {
    constexpr int GROUP = 16;
    const int64_t whole = rows / GROUP * GROUP;
    for (int64_t r0 = 0; r0 < whole; r0 += GROUP) {
        const int32_t* group_rows = block + static_cast<size_t>(r0) * stride;
        for (size_t c = 0; c < columns; c += 8) {
            __m256i upper[8], lower[8];
            for (int k = 0; k < 8; ++k) {
                upper[k] = _mm256_loadu_si256(
                    reinterpret_cast<const __m256i*>(group_rows + k * stride + c));
                lower[k] = _mm256_loadu_si256(
                    reinterpret_cast<const __m256i*>(group_rows + (k + 8) * stride + c));
            }
            transpose_tile(upper);
            transpose_tile(lower);
            const size_t count = std::min<size_t>(8, columns - c);
            for (size_t k = 0; k < count; ++k) {
                int32_t* column = table + (c + k) * natom + r0;
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(column), upper[k]);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(column + 8), lower[k]);
            }
        }
    }
    // The rows after the last whole group.
    write_rows_portable(block + static_cast<size_t>(whole) * stride, stride, rows - whole,
                        table + whole, natom, columns);
}
#endif

// floor(x) of a finite x well inside the int64 range, without a call.
inline int64_t floor_to_integer(double x) {
    int64_t t = static_cast<int64_t>(x);  // rounds toward zero
    return t - (static_cast<double>(t) > x);
}

// The window of cells along axis 0 that the sphere around a point x0 (in
// cell c0 along that axis) covers in each of `count` columns, from the
// squared distances across2 of the columns from the point: the cells at
// offsets lo[q] .. hi[q] from c0, within reach0.  The cell of a point is
// floor(x * n / l), monotonic in x; the slack widens the window over the
// rounding of its ends.  The arrays have room for a multiple of four.
struct Window {
    double x0, reach2, slack, per_length0;
    int64_t c0, reach0;
};
typedef void (*WindowsFunction)(const Window& w, const double* across2, size_t count,
                                int64_t* lo, int64_t* hi);

void windows_portable(const Window& w, const double* across2, size_t count, int64_t* lo,
                      int64_t* hi) {
    for (size_t q = 0; q < count; ++q) {
        const double along = std::sqrt(std::max(w.reach2 - across2[q], 0.0)) + w.slack;
        lo[q] = std::max(floor_to_integer((w.x0 - along) * w.per_length0) - w.c0, -w.reach0);
        hi[q] = std::min(floor_to_integer((w.x0 + along) * w.per_length0) - w.c0, w.reach0);
    }
}

#ifdef NEIGHBOURS_AVX2
// AVX2: four columns at a time, each lane the operations above (floor by
// rounding toward minus infinity, exact for these small values).
__attribute__((target("avx2")))
void windows_avx2(const Window& w, const double* across2, size_t count, int64_t* lo,
                  int64_t* hi) {
    const __m256d reach2 = _mm256_set1_pd(w.reach2), slack = _mm256_set1_pd(w.slack);
    const __m256d x0 = _mm256_set1_pd(w.x0), per_length0 = _mm256_set1_pd(w.per_length0);
    const __m256d zero = _mm256_setzero_pd();
    const __m256i c0 = _mm256_set1_epi64x(w.c0);
    const __m256i reach0 = _mm256_set1_epi64x(w.reach0), below = _mm256_set1_epi64x(-w.reach0);
    for (size_t q = 0; q < count; q += 4) {
        __m256d rest = _mm256_max_pd(_mm256_sub_pd(reach2, _mm256_loadu_pd(across2 + q)), zero);
        __m256d along = _mm256_add_pd(_mm256_sqrt_pd(rest), slack);
        __m256d low = _mm256_floor_pd(_mm256_mul_pd(_mm256_sub_pd(x0, along), per_length0));
        __m256d high = _mm256_floor_pd(_mm256_mul_pd(_mm256_add_pd(x0, along), per_length0));
        __m256i l = _mm256_sub_epi64(_mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(low)), c0);
        __m256i h = _mm256_sub_epi64(_mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(high)), c0);
        l = _mm256_blendv_epi8(l, below, _mm256_cmpgt_epi64(below, l));
        h = _mm256_blendv_epi8(h, reach0, _mm256_cmpgt_epi64(h, reach0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo + q), l);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi + q), h);
    }
}
#endif

// The scans of one build (with and without the image choice), its row sort
// and table writer: AVX2 where the processor has it, unless the portable
// ones are asked for.  Both give the same table.
//
// A row's ranges are scanned in one call, each in its mode: the per-range
// scans are inlined, so a range costs no call and no set-up of its own.
template <int DIM>
struct Scans {
    typedef size_t (*RangesFunction)(const double* xi, const SlotRange<DIM>* ranges,
                                     size_t count, int64_t i, const double* const* x,
                                     const int32_t* atom, double l, double reach2,
                                     int32_t* out);
    RangesFunction scan;
    WindowsFunction windows;
    SortFunction sort;
    WriteFunction write;
};

// The partners j > i in the slot ranges, in range order, into out (room
// for all their slots plus four); returns their number.
template <int DIM>
size_t scan_ranges_portable(const double* xi, const SlotRange<DIM>* ranges, size_t count,
                            int64_t i, const double* const* x, const int32_t* atom,
                            double l, double reach2, int32_t* out) {
    size_t found = 0;
    for (size_t r = 0; r < count; ++r) {
        const SlotRange<DIM>& g = ranges[r];
        switch (g.mode) {
            case PLAIN:
                found = scan_portable<DIM, PLAIN>(xi, g.shift, i, x, atom, g.from, g.to, l,
                                                  reach2, out, found);
                break;
            case SHIFTED:
                found = scan_portable<DIM, SHIFTED>(xi, g.shift, i, x, atom, g.from, g.to, l,
                                                    reach2, out, found);
                break;
            case WRAPPED:
                found = scan_portable<DIM, WRAPPED>(xi, g.shift, i, x, atom, g.from, g.to, l,
                                                    reach2, out, found);
                break;
        }
    }
    return found;
}

#ifdef NEIGHBOURS_AVX2
template <int DIM>
__attribute__((target("avx2")))
size_t scan_ranges_avx2(const double* xi, const SlotRange<DIM>* ranges, size_t count,
                        int64_t i, const double* const* x, const int32_t* atom,
                        double l, double reach2, int32_t* out) {
    // The coordinate columns in registers: the stores into out would
    // otherwise have them read again for every group of slots.
    const double* column[DIM];
    for (int a = 0; a < DIM; ++a)
        column[a] = x[a];
    x = column;
    size_t found = 0;
    for (size_t r = 0; r < count; ++r) {
        const SlotRange<DIM>& g = ranges[r];
        switch (g.mode) {
            case PLAIN:
                found = scan_avx2<DIM, PLAIN>(xi, g.shift, i, x, atom, g.from, g.to, l,
                                              reach2, out, found);
                break;
            case SHIFTED:
                found = scan_avx2<DIM, SHIFTED>(xi, g.shift, i, x, atom, g.from, g.to, l,
                                                reach2, out, found);
                break;
            case WRAPPED:
                found = scan_avx2<DIM, WRAPPED>(xi, g.shift, i, x, atom, g.from, g.to, l,
                                                reach2, out, found);
                break;
        }
    }
    return found;
}
#endif

template <int DIM>
Scans<DIM> choose_scans(bool portable) {
#ifdef NEIGHBOURS_AVX2
    if (!portable && __builtin_cpu_supports("avx2"))
        return {scan_ranges_avx2<DIM>, windows_avx2, sort_row_avx2, write_rows_avx2};
#endif
    (void)portable;
    return {scan_ranges_portable<DIM>, windows_portable, sort_row_portable, write_rows_portable};
}


// Atoms sorted into a grid of cells, atoms ascending within every cell.
// Along axis 0, whose consecutive cells are consecutive slots, the cells
// are finer (X_SPLIT per cutoff; 8 measured fastest): the stretch of a
// column that the sphere around an atom covers is then cut closely at no
// cost in ranges.  Per
// axis: n cells, partners at most `reach` cells away, and for every cell
// coordinate the distinct cells within reach (each cell once on a grid of
// few cells), ascending, also as runs of consecutive cells along axis 0.
constexpr int64_t X_SPLIT = 8;
// The cells are trimmed to the sphere where every axis after the first
// reaches at most this many cells (it is 1 in practice).
constexpr int64_t MOST_REACH = 7;
// Columns of a trimmed walk (DIM <= 3), with room for a multiple of four.
constexpr size_t MOST_COLUMNS = (2 * MOST_REACH + 1) * (2 * MOST_REACH + 1) + 4;

template <int DIM>
struct CellGrid {
    int64_t n[DIM];                  // cells per axis
    int64_t reach[DIM];              // partners lie at most this many cells away
    double per_length[DIM];          // n / l
    double edge[DIM];                // l / n
    std::vector<int64_t> start;      // cell c holds slots start[c] .. start[c+1]-1
    std::vector<int32_t> atom;       // atom number in each slot
    std::vector<int32_t> kept_before;  // scratch of drop_atoms_below
    std::vector<double> coord[DIM];  // wrapped coordinates in each slot, by axis
    // Cells near coordinate c along axis a:
    // near[a][near_start[a][c] .. near_start[a][c+1]-1].
    std::vector<int64_t> near[DIM], near_start[DIM];
    // Along axis 0 the same cells as runs [first, last] of consecutive cells.
    std::vector<int64_t> run_first, run_last, run_start;
    int64_t stride[DIM];             // cells from one cell to the next along each axis
    double image_shift[IMAGES][3];   // per image number the shift along each axis
    // For the trimmed walk: every combination of offsets 0 .. 2 reach along
    // the axes after the first (entry 0 unused), axis 1 fastest.
    std::vector<std::array<int64_t, DIM>> column_offsets;

    int64_t cell_coordinate(int a, double x) const {
        return std::min(static_cast<int64_t>(x * per_length[a]), n[a] - 1);
    }

    // Every axis has room for reach cells either side without meeting
    // itself across the box.
    bool roomy(int64_t spare) const {
        for (int a = 0; a < DIM; ++a)
            if (n[a] < 2 * reach[a] + 1 + spare)
                return false;
        return true;
    }

    // The cells within reach can be trimmed to the sphere around an atom.
    bool trimmed() const {
        bool trim = roomy(0);
        for (int a = 1; a < DIM; ++a)
            trim = trim && reach[a] <= MOST_REACH;
        return trim;
    }

    void set_neighbourhoods() {
        run_start.assign(1, 0);
        std::vector<int64_t> cells;
        for (int a = 0; a < DIM; ++a) {
            near_start[a].assign(1, 0);
            for (int64_t c = 0; c < n[a]; ++c) {
                cells.clear();
                for (int64_t step = -reach[a]; step <= reach[a]; ++step)
                    cells.push_back(((c + step) % n[a] + n[a]) % n[a]);
                std::sort(cells.begin(), cells.end());
                cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
                near[a].insert(near[a].end(), cells.begin(), cells.end());
                near_start[a].push_back(static_cast<int64_t>(near[a].size()));
                if (a != 0)
                    continue;
                for (size_t k = 0; k < cells.size(); ++k) {
                    if (k == 0 || cells[k] != cells[k - 1] + 1) {
                        run_first.push_back(cells[k]);
                        run_last.push_back(cells[k]);
                    } else {
                        run_last.back() = cells[k];
                    }
                }
                run_start.push_back(static_cast<int64_t>(run_first.size()));
            }
        }
    }

    // Cell edges of at least cutoff (X_SPLIT cells per cutoff along axis
    // 0), with margin, and no more cells than about two per atom, so the
    // grid's memory stays linear in the atom count.
    void set_cells(double l, double cutoff, int64_t natom) {
        const double reach_length = cutoff * CELL_MARGIN;
        double across = std::floor(std::pow(static_cast<double>(natom), 1.0 / DIM) + 1e-9);
        across = std::max(across, 1.0);
        double others = 1.0;
        for (int a = DIM - 1; a >= 0; --a) {
            double wanted = std::floor(l * (a == 0 ? X_SPLIT : 1) / reach_length);
            double most = a == 0 ? std::max(1.0, std::floor(2.0 * static_cast<double>(natom) / others))
                                 : across;
            double cells = std::min(wanted, most);  // wanted is inf for cutoff 0
            n[a] = cells >= 1.0 ? static_cast<int64_t>(cells) : 1;
            others *= static_cast<double>(n[a]);
            per_length[a] = static_cast<double>(n[a]) / l;
            edge[a] = l / static_cast<double>(n[a]);
            double steps = std::ceil(reach_length / edge[a]);
            reach[a] = steps < static_cast<double>(n[a]) ? std::max<int64_t>(1, static_cast<int64_t>(steps))
                                                          : n[a];
        }
        set_neighbourhoods();
        for (int image = 0; image < IMAGES; ++image)
            for (int a = 0, digit = image; a < 3; ++a, digit /= 3)
                image_shift[image][a] = digit % 3 == 1 ? l : (digit % 3 == 2 ? -l : 0.0);
        stride[0] = 1;
        for (int a = 1; a < DIM; ++a)
            stride[a] = stride[a - 1] * n[a - 1];
        column_offsets.clear();
        if (trimmed()) {
            std::array<int64_t, DIM> offset{};
            for (;;) {
                column_offsets.push_back(offset);
                int a = 1;
                while (a < DIM && ++offset[a] > 2 * reach[a]) {
                    offset[a] = 0;
                    ++a;
                }
                if (a >= DIM)
                    break;
            }
        }
    }

    // Keeps only the atoms numbered `lowest` or more, in the same order.
    // Rows are built in ascending order and list only partners above their
    // own atom, so the atoms below a row can leave the grid: a scan then
    // tests only about half the candidates.
    void drop_atoms_below(int32_t lowest) {
        // One pass over the slots, noting how many were kept before each,
        // then the cells' starts from those counts: a loop per cell would
        // mispredict its end in nearly every cell, which hold a few atoms.
        const int64_t slots = start.back();
        kept_before.resize(static_cast<size_t>(slots) + 1);
        int32_t kept = 0;
        for (int64_t k = 0; k < slots; ++k) {
            kept_before[k] = kept;
            const int32_t j = atom[k];
            atom[kept] = j;
            for (int a = 0; a < DIM; ++a)
                coord[a][kept] = coord[a][k];
            kept += j >= lowest;
        }
        kept_before[slots] = kept;
        for (int64_t& first : start)
            first = kept_before[first];
    }
};

template <int DIM>
void sort_into_cells(CellGrid<DIM>& grid, const double* wrapped, int64_t natom,
                     double l, double cutoff) {
    grid.set_cells(l, cutoff, natom);
    int64_t ncells = 1;
    for (int a = 0; a < DIM; ++a)
        ncells *= grid.n[a];
    std::vector<int64_t> cell_of(natom);
    grid.start.assign(ncells + 1, 0);
    for (int64_t i = 0; i < natom; ++i) {
        int64_t cell = 0;
        for (int a = DIM - 1; a >= 0; --a)
            cell = cell * grid.n[a] + grid.cell_coordinate(a, wrapped[i * DIM + a]);
        cell_of[i] = cell;
        ++grid.start[cell + 1];
    }
    for (int64_t c = 0; c < ncells; ++c)
        grid.start[c + 1] += grid.start[c];
    // A counting sort in atom order keeps each cell's atoms ascending.
    std::vector<int64_t> fill(grid.start.begin(), grid.start.end() - 1);
    grid.atom.assign(natom + 3, -1);  // the last vector reads past the end
    for (int a = 0; a < DIM; ++a)
        grid.coord[a].resize(natom + 3);  // the last vector reads past the end
    for (int64_t i = 0; i < natom; ++i) {
        int64_t slot = fill[cell_of[i]]++;
        grid.atom[slot] = static_cast<int32_t>(i);
        for (int a = 0; a < DIM; ++a)
            grid.coord[a][slot] = wrapped[i * DIM + a];
    }
}

// The memory of the last table let go, kept for the next build.  Memory
// that a build takes fresh from the system costs a page fault on its first
// touch, and a table is rebuilt every few steps at much the same size:
// taking its predecessor's memory saves about a microsecond a page, which
// for a table of a megabyte or two is a third of the build.  Tables above
// SPARE_MOST bytes are not kept (their pages are huge, few faults).
constexpr size_t SPARE_MOST = size_t(32) << 20;

class SpareMemory {
  public:
    ~SpareMemory() { std::free(memory_); }

    // A block of at least `least` bytes, or null; `bytes` its size.
    void* take(size_t least, size_t& bytes) {
        std::lock_guard<std::mutex> hold(lock_);
        if (memory_ == nullptr || bytes_ < least)
            return nullptr;
        void* taken = memory_;
        bytes = bytes_;
        memory_ = nullptr;
        return taken;
    }

    // Keeps the block in place of the one kept so far, or frees it.
    void give(void* memory, size_t bytes) {
        if (bytes > SPARE_MOST) {
            std::free(memory);
            return;
        }
        void* old;
        {
            std::lock_guard<std::mutex> hold(lock_);
            old = memory_;
            memory_ = memory;
            bytes_ = bytes;
        }
        std::free(old);
    }

  private:
    std::mutex lock_;
    void* memory_ = nullptr;
    size_t bytes_ = 0;
};
SpareMemory spare_memory;

// The table under construction: natom rows, columns appended as rows need
// them, every column filled.  The memory is taken over by the NumPy array
// at the end.
struct Table {
    int32_t* data = nullptr;
    size_t natom = 0;
    size_t columns = 0;   // in use: the first rows written hold -1 past their end
    size_t capacity = 0;  // allocated
    size_t bytes = 0;     // of the memory block

    ~Table() { std::free(data); }

    bool allocate(size_t rows, size_t count) {
        natom = rows;
        if (!reallocate(count))
            return false;
        columns = count;
        return true;
    }

    // At least `wanted` columns in use; new columns hold -1 in the first
    // `written` rows (the rows after them are written whole later).  The
    // memory grows with room to spare, so that the longer rows of later
    // blocks seldom make it move (and be copied); the room is never
    // written and is cut at the end.
    bool reserve(size_t wanted, size_t written) {
        if (wanted <= columns)
            return true;
        if (columns == 0 && wanted > capacity && natom > 0)
            take_spare(wanted);
        if (wanted > capacity && !reallocate(std::max(wanted + wanted / 4 + 4,
                                                      capacity + capacity / 2)) &&
            !reallocate(wanted))
            return false;
        for (size_t c = columns; c < wanted; ++c)
            std::fill(data + c * natom, data + c * natom + written, -1);
        columns = wanted;
        return true;
    }

    // Exactly `count` columns in use and allocated: the first columns of a
    // Fortran-ordered table are a prefix of its memory, so cutting the rest
    // keeps them.
    bool resize(size_t count) {
        if (count > capacity && !reallocate(count))
            return false;
        columns = count;
        if (count < capacity)
            reallocate(count);  // a failed cut keeps the larger block
        return true;
    }

    // Memory for `count` columns, keeping the columns in use.
    bool reallocate(size_t count) {
        size_t wanted = std::max<size_t>(count * natom, 1) * sizeof(int32_t);
        void* moved = std::realloc(data, wanted);
        if (moved == nullptr)
            return count <= capacity;
        data = static_cast<int32_t*>(moved);
        if (count > capacity)
            ask_for_huge_pages(data, wanted);
        capacity = count;
        bytes = wanted;
        return true;
    }

    // The spare memory in place of the table's, if it holds `wanted`
    // columns; only while no column is in use.
    void take_spare(size_t wanted) {
        size_t got = 0;
        void* memory = spare_memory.take(wanted * natom * sizeof(int32_t), got);
        if (memory == nullptr)
            return;
        std::free(data);
        data = static_cast<int32_t*>(memory);
        bytes = got;
        capacity = got / (natom * sizeof(int32_t));
    }

    // A large table is written once, page after page: on 2 MiB pages the
    // first touch costs one fault per 2 MiB instead of one per 4 KiB, which
    // on a 100 MB table is a fifth of the build.  Only a hint.
    static void ask_for_huge_pages(void* memory, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        constexpr uintptr_t HUGE_PAGE = uintptr_t(2) << 20, PAGE = 4096;
        if (bytes < 2 * HUGE_PAGE)
            return;
        uintptr_t begin = (reinterpret_cast<uintptr_t>(memory) + PAGE - 1) & ~(PAGE - 1);
        uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + bytes) & ~(PAGE - 1);
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
        (void)memory;
        (void)bytes;
#endif
    }
};

// The slot ranges that can hold partners of the point xi, into ranges.
//
// The cells within reach are visited as columns along axis 0, each column
// one range of slots.  On a grid with room along every axis, the columns
// and the cells along axis 0 are trimmed to those that can hold a point
// within the cutoff of xi; the trimming errs on the side of keeping a cell
// (slack), the distance test alone decides what is listed.
template <int DIM>
size_t find_ranges(const CellGrid<DIM>& grid, WindowsFunction windows, const double* xi,
                   double l, double cutoff, std::vector<SlotRange<DIM>>& ranges) {
    ranges.clear();
    const double reach2 = cutoff * cutoff;
    const double slack = 1e-9 * l + 1e-9 * cutoff;
    int64_t c[DIM];
    for (int a = 0; a < DIM; ++a)
        c[a] = grid.cell_coordinate(a, xi[a]);
    const bool trim = grid.trimmed();
    // With a cell to spare, atoms within reach are less than l/2 apart
    // along an axis where they do not meet across the box edge, and more
    // than l/2 where they do: each range then takes one image per axis.
    const bool known_images = grid.roomy(2);

    // Without trimming every range is scanned as it lies (no image).
    auto visit = [&](int64_t base, int64_t first_cell, int64_t last_cell) {
        SlotRange<DIM> range;
        range.from = grid.start[base + first_cell];
        range.to = grid.start[base + last_cell + 1];
        range.mode = known_images ? PLAIN : WRAPPED;
        range.shift = grid.image_shift[0];
        if (range.to > range.from)
            ranges.push_back(range);
    };
    // Gap between xi and the cell at offset o from its own, along axis a.
    auto gap = [&](int a, int64_t o) {
        double g = 0.0;
        if (o > 0)
            g = static_cast<double>(c[a] + o) * grid.edge[a] - xi[a];
        else if (o < 0)
            g = xi[a] - static_cast<double>(c[a] + o + 1) * grid.edge[a];
        return std::max(g - slack, 0.0);
    };

    if (!trim) {
        int64_t other[DIM] = {};
        for (int a = 1; a < DIM; ++a)
            other[a] = grid.near_start[a][c[a]];
        for (;;) {
            int64_t base = 0;
            for (int a = DIM - 1; a >= 1; --a)
                base = (base + grid.near[a][other[a]]) * grid.n[a - 1];
            for (int64_t r = grid.run_start[c[0]]; r < grid.run_start[c[0] + 1]; ++r)
                visit(base, grid.run_first[r], grid.run_last[r]);
            int a = 1;
            while (a < DIM && ++other[a] == grid.near_start[a][c[a] + 1]) {
                other[a] = grid.near_start[a][c[a]];
                ++a;
            }
            if (a >= DIM)
                return ranges.size();
        }
    }

    // The columns within reach one after another, from the grid's list of
    // their offsets.  Per axis after the first and per offset: the squared
    // gap, the cell (as the distance of its slots' start from the column's
    // at axis 0) and the image of the cells at that offset (its digit of
    // the image number).
    const int64_t n0 = grid.n[0], reach0 = grid.reach[0];
    const double per_length0 = grid.per_length[0];
    const int64_t* start = grid.start.data();
    double gap2[DIM][2 * MOST_REACH + 1];
    int64_t cell_base[DIM][2 * MOST_REACH + 1];
    int image[DIM][2 * MOST_REACH + 1];
    for (int a = 1, weight = 3; a < DIM; ++a, weight *= 3) {
        for (int64_t o = -grid.reach[a]; o <= grid.reach[a]; ++o) {
            double g = gap(a, o);
            int64_t k = c[a] + o;
            // A cell beyond the box edge is the image of one at the far end.
            gap2[a][o + grid.reach[a]] = g * g;
            image[a][o + grid.reach[a]] = weight * (k < 0 ? 1 : (k >= grid.n[a] ? 2 : 0));
            k = k < 0 ? k + grid.n[a] : (k >= grid.n[a] ? k - grid.n[a] : k);
            cell_base[a][o + grid.reach[a]] = k * grid.stride[a];
        }
    }
    const size_t columns = grid.column_offsets.size();
    if (ranges.size() < 2 * columns)
        ranges.resize(2 * columns);
    SlotRange<DIM>* out = ranges.data();
    size_t count = 0;
    // Appends the slots of the cells first .. last of the column at base,
    // unless they hold no atom.
    auto add = [&](int64_t base, int64_t first_cell, int64_t last_cell, int number) {
        SlotRange<DIM>& range = out[count];
        range.from = start[base + first_cell];
        range.to = start[base + last_cell + 1];
        range.mode = known_images ? (number != 0 ? SHIFTED : PLAIN) : WRAPPED;
        range.shift = grid.image_shift[number];
        count += range.to > range.from;
    };
    // The squared distance of every column from xi, then the windows of
    // all the columns at once.
    double across2[MOST_COLUMNS];
    int64_t lo[MOST_COLUMNS], hi[MOST_COLUMNS];
    for (size_t column = 0; column < columns; ++column) {
        const std::array<int64_t, DIM>& offset = grid.column_offsets[column];
        across2[column] = 0.0;
        for (int a = DIM - 1; a >= 1; --a)
            across2[column] += gap2[a][offset[a]];
    }
    for (size_t column = columns; column % 4 != 0; ++column)
        across2[column] = 0.0;
    windows(Window{xi[0], reach2, slack, per_length0, c[0], reach0}, across2, columns, lo, hi);
    for (size_t column = 0; column < columns; ++column) {
        const std::array<int64_t, DIM>& offset = grid.column_offsets[column];
        int64_t base = 0;
        int number = 0;
        for (int a = DIM - 1; a >= 1; --a) {
            number += image[a][offset[a]];
            base += cell_base[a][offset[a]];
        }
        if (across2[column] <= reach2) {
            int64_t first = c[0] + lo[column], last = c[0] + hi[column];
            if (first < 0) {
                add(base, first + n0, n0 - 1, number + 1);
                add(base, 0, last, number);
            } else if (last >= n0) {
                add(base, first, n0 - 1, number);
                add(base, 0, last - n0, number + 2);
            } else {
                add(base, first, last, number);
            }
        }
    }
    return count;
}

// The partners j > i of atom i within the cutoff, in the order the cells
// give them, into row (grown as needed); returns their number.  The ranges
// are all found before any is scanned, so the bookkeeping of one column
// overlaps that of the next instead of waiting behind a scan.
template <int DIM>
size_t gather_row(const CellGrid<DIM>& grid, const Scans<DIM>& scans, int64_t i,
                  const double* xi, double l, double cutoff,
                  std::vector<SlotRange<DIM>>& ranges, std::vector<int32_t>& row) {
    const size_t count = find_ranges<DIM>(grid, scans.windows, xi, l, cutoff, ranges);
    size_t candidates = 0;
    for (size_t r = 0; r < count; ++r)
        candidates += static_cast<size_t>(ranges[r].to - ranges[r].from);
    if (candidates + 4 > row.size())
        row.resize(std::max(candidates + 4, 2 * row.size()));
    const double reach2 = cutoff * cutoff;
    const double* coord[DIM];
    for (int a = 0; a < DIM; ++a)
        coord[a] = grid.coord[a].data();
    return scans.scan(xi, ranges.data(), count, i, coord, grid.atom.data(), l, reach2,
                      row.data());
}

// Rows of a block of atoms are gathered one after another, then written
// into the table column by column: the table's columns lie natom entries
// apart, and writing each row straight across them makes every entry a
// cache miss (the columns share cache sets when natom is a power of two).
// In the block the rows lie a fixed stride apart, each sorted straight into
// its place and ended with -1 up to the stride, the table's columns read
// from there.
constexpr int64_t BLOCK_ROWS = 128;
constexpr int64_t SHEDS_PER_BUILD = 16;

// The stride for rows of `count` entries and their end marker: a multiple
// of 8.
inline size_t row_stride(size_t count) { return (count + 1 + 7) / 8 * 8; }

// Every row of the table, then its final width; false when memory ran out.
template <int DIM>
bool fill_table(CellGrid<DIM>& grid, const Scans<DIM>& scans,
                const double* wrapped, int64_t natom, double l, double cutoff,
                const int32_t* bonds, Table& table) {
    std::vector<int32_t> row(256);
    std::vector<SlotRange<DIM>> ranges;
    std::vector<int32_t> block;
    size_t longest = 0;
    // The grid sheds the atoms below the current row every `shed_every`
    // rows (a whole number of blocks): often enough that the scans meet few
    // atoms they cannot list, seldom enough that the copying stays cheap.
    const int64_t shed_every =
        BLOCK_ROWS * std::max<int64_t>(1, natom / (SHEDS_PER_BUILD * BLOCK_ROWS));
    for (int64_t first = 0; first < natom; first += BLOCK_ROWS) {
        int64_t rows = std::min(BLOCK_ROWS, natom - first);
        if (first > 0 && first % shed_every == 0)
            grid.drop_atoms_below(static_cast<int32_t>(first));
        // Wide enough for every row so far; a longer row widens it.
        size_t stride = std::max(row_stride(longest), row_stride(table.columns));
        for (int64_t r = 0; r < rows; ++r) {
            int64_t i = first + r;
            size_t count = gather_row<DIM>(grid, scans, i, wrapped + i * DIM, l, cutoff, ranges, row);
            if (bonds != nullptr) {
                size_t kept = 0;
                for (size_t k = 0; k < count; ++k) {
                    int32_t j = row[k];
                    if (bonds[i] != j && bonds[j] != i)
                        row[kept++] = j;
                }
                count = kept;
            }
            if (row_stride(count) > stride) {
                // The rows so far move to the wider stride, last first.
                size_t wider = std::max(row_stride(count), stride + stride / 2 / 8 * 8);
                block.resize(static_cast<size_t>(rows) * wider + SORT_ROOM);
                for (int64_t q = r - 1; q >= 0; --q) {
                    int32_t* from = block.data() + q * stride;
                    int32_t* to = block.data() + q * wider;
                    std::copy_backward(from, from + stride, to + stride);
                    std::fill(to + stride, to + wider, -1);
                }
                stride = wider;
            }
            if (block.size() < static_cast<size_t>(rows) * stride + SORT_ROOM)
                block.resize(static_cast<size_t>(rows) * stride + SORT_ROOM);
            if (row.size() < count + SORT_ROOM)
                row.resize(count + SORT_ROOM);
            scans.sort(row.data(), count, block.data() + r * stride, stride);
            longest = std::max(longest, count);
        }
        if (!table.reserve(longest + 1, static_cast<size_t>(first)))
            return false;
        scans.write(block.data(), stride, rows, table.data + first, table.natom,
                    table.columns);
    }
    return table.resize(longest + 1);
}

// Everything one build needs.  The caller's arrays are read into the
// build's own memory (wrapped positions, bonds) under the interpreter lock;
// the rest runs without it and touches nothing of the caller's.
struct Build {
    const double* pos;      // (natom, dim), Fortran order: the caller's
    int64_t natom;
    int dim;
    double l;
    double cutoff;
    const int32_t* bonds;   // natom entries or null: the caller's
    bool portable;          // the portable scan even where AVX2 is there
    std::vector<double> wrapped;   // (natom, dim), atom after atom
    std::vector<int32_t> own_bonds;
    Table table;
};

// Wraps the positions into the box; false when one is not finite.
bool take_inputs(Build& b) {
    b.wrapped.resize(static_cast<size_t>(b.natom) * b.dim);
    for (int a = 0; a < b.dim; ++a)
        for (int64_t i = 0; i < b.natom; ++i) {
            double x = b.pos[a * b.natom + i];
            if (!std::isfinite(x))
                return false;
            b.wrapped[i * b.dim + a] = wrap_coordinate(x, b.l);
        }
    if (b.bonds != nullptr)
        b.own_bonds.assign(b.bonds, b.bonds + b.natom);
    return true;
}

template <int DIM>
bool run_build(Build& b) {
    CellGrid<DIM> grid;
    sort_into_cells(grid, b.wrapped.data(), b.natom, b.l, b.cutoff);
    if (!b.table.allocate(static_cast<size_t>(b.natom), 0))
        return false;
    return fill_table<DIM>(grid, choose_scans<DIM>(b.portable), b.wrapped.data(),
                           b.natom, b.l, b.cutoff,
                           b.bonds != nullptr ? b.own_bonds.data() : nullptr, b.table);
}

// The table; false when memory ran out.
bool dispatch(Build& b) {
    try {
        switch (b.dim) {
            case 1: return run_build<1>(b);
            case 2: return run_build<2>(b);
            case 3: return run_build<3>(b);
        }
    } catch (const std::bad_alloc&) {
    }
    return false;
}

const char TABLE_CAPSULE[] = "tessaradyn_melt._neighbours.table";

// A table's memory goes to the spare for the next build (the capsule's
// context holds its size).
void free_table(PyObject* capsule) {
    void* memory = PyCapsule_GetPointer(capsule, TABLE_CAPSULE);
    size_t bytes = reinterpret_cast<uintptr_t>(PyCapsule_GetContext(capsule));
    if (memory != nullptr)
        spare_memory.give(memory, bytes);
}

// The table memory handed to a NumPy array that frees it when it goes.
PyObject* table_array(Table& table) {
    npy_intp dims[2] = {static_cast<npy_intp>(table.natom),
                        static_cast<npy_intp>(table.columns)};
    PyObject* array = PyArray_New(&PyArray_Type, 2, dims, NPY_INT32, nullptr,
                                  table.data, 0, NPY_ARRAY_FARRAY, nullptr);
    if (array == nullptr)
        return nullptr;
    PyObject* owner = PyCapsule_New(table.data, TABLE_CAPSULE, free_table);
    if (owner == nullptr) {
        Py_DECREF(array);
        return nullptr;
    }
    PyCapsule_SetContext(owner, reinterpret_cast<void*>(static_cast<uintptr_t>(table.bytes)));
    table.data = nullptr;  // the capsule frees it now
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner) < 0) {
        Py_DECREF(array);  // the base was stolen even so
        return nullptr;
    }
    return array;
}

bool is_array(PyObject* object, int type, int ndim, int layout) {
    if (!PyArray_Check(object))
        return false;
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
    return PyArray_TYPE(array) == type && PyArray_ISNOTSWAPPED(array) &&
           PyArray_NDIM(array) == ndim && PyArray_ISALIGNED(array) &&
           PyArray_CHKFLAGS(array, layout);
}

const char ljpairs_doc[] =
    "ljpairs(pos, l, cutoff, bondpairs, portable=False)\n--\n\n"
    "Verlet-list table of all pairs within cutoff (bonded pairs left out\n"
    "unless bondpairs is None).  pos: float64 (natom, dim) Fortran-ordered,\n"
    "dim 1 to 3; bondpairs: int32 with at least natom entries, or None.\n"
    "portable: use the scan for any processor even where AVX2 is there\n"
    "(the same table; for tests).";

PyObject* ljpairs(PyObject*, PyObject* args) {
    PyObject* pos_arg;
    PyObject* bonds_arg;
    Build b{};
    int portable = 0;
    if (!PyArg_ParseTuple(args, "OddO|p:ljpairs", &pos_arg, &b.l, &b.cutoff, &bonds_arg,
                          &portable))
        return nullptr;
    b.portable = portable != 0;
    if (!is_array(pos_arg, NPY_FLOAT64, 2, NPY_ARRAY_F_CONTIGUOUS)) {
        PyErr_SetString(PyExc_TypeError,
                        "pos must be a Fortran-ordered float64 array of shape (natom, dim)");
        return nullptr;
    }
    PyArrayObject* pos = reinterpret_cast<PyArrayObject*>(pos_arg);
    b.natom = PyArray_DIM(pos, 0);
    b.dim = static_cast<int>(PyArray_DIM(pos, 1));
    b.pos = static_cast<const double*>(PyArray_DATA(pos));
    if (b.dim < 1 || b.dim > 3) {
        PyErr_Format(PyExc_ValueError, "pos must have 1 to 3 columns, not %d", b.dim);
        return nullptr;
    }
    if (b.natom > std::numeric_limits<int32_t>::max()) {
        PyErr_SetString(PyExc_ValueError, "too many atoms for 32-bit atom numbers");
        return nullptr;
    }
    if (!(b.l > 0.0 && std::isfinite(b.l))) {
        PyErr_Format(PyExc_ValueError, "the box edge must be positive and finite, not %R",
                     PyTuple_GET_ITEM(args, 1));
        return nullptr;
    }
    if (!(b.cutoff >= 0.0)) {
        PyErr_Format(PyExc_ValueError, "the cutoff must be zero or positive, not %R",
                     PyTuple_GET_ITEM(args, 2));
        return nullptr;
    }
    if (bonds_arg != Py_None) {
        if (!is_array(bonds_arg, NPY_INT32, 1, NPY_ARRAY_C_CONTIGUOUS)) {
            PyErr_SetString(PyExc_TypeError,
                            "bondpairs must be a contiguous int32 array or None");
            return nullptr;
        }
        PyArrayObject* bonds = reinterpret_cast<PyArrayObject*>(bonds_arg);
        if (PyArray_DIM(bonds, 0) < b.natom) {
            PyErr_Format(PyExc_ValueError, "bondpairs has %zd entries for %zd atoms",
                         static_cast<Py_ssize_t>(PyArray_DIM(bonds, 0)),
                         static_cast<Py_ssize_t>(b.natom));
            return nullptr;
        }
        b.bonds = static_cast<const int32_t*>(PyArray_DATA(bonds));
    }

    bool finite;
    try {
        finite = take_inputs(b);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    if (!finite) {
        PyErr_SetString(PyExc_ValueError, "positions must be finite (found nan or inf)");
        return nullptr;
    }
    bool done;
    Py_BEGIN_ALLOW_THREADS
    done = dispatch(b);
    Py_END_ALLOW_THREADS
    if (!done)
        return PyErr_NoMemory();
    return table_array(b.table);
}

PyMethodDef methods[] = {
    {"ljpairs", ljpairs, METH_VARARGS, ljpairs_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tessaradyn_melt._neighbours",
    "Cell-grid builder of the Verlet-list pair table.", -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__neighbours(void) {
    import_array();
    return PyModule_Create(&module_def);
}
