// The list build's AVX2 parts (neighbour_list.h).  The scan of one run of
// candidates four candidates at a time: the same distance, the same
// operations in the same order, so the same pairs are kept, in the same
// order.  The wrapped coordinates are by axis, sorted[a * n + s].  And the
// images of four rows side by side, lane for lane the scalar operations.
#ifndef TESSARADYN_ENGINE_SCAN_AVX2_H
#define TESSARADYN_ENGINE_SCAN_AVX2_H

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSARADYN_ENGINE_HAVE_AVX2_SCAN 1
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace tessaradyn {
namespace engine {
namespace avx2 {

// For each mask of four lanes, the byte shuffle that moves the 32-bit
// lanes whose bits are set to the front, in lane order.
struct Compaction {
    __m128i order[16];
    Compaction() {
        for (int mask = 0; mask < 16; ++mask) {
            alignas(16) int8_t bytes[16];
            int to = 0;
            for (int m = 0; m < 4; ++m)
                if (mask >> m & 1) {
                    for (int b = 0; b < 4; ++b) bytes[4 * to + b] = static_cast<int8_t>(4 * m + b);
                    ++to;
                }
            for (int b = 4 * to; b < 16; ++b) bytes[b] = -1;  // zero
            order[mask] = _mm_load_si128(reinterpret_cast<const __m128i *>(bytes));
        }
    }
};

inline const Compaction &compaction() {
    static const Compaction table;
    return table;
}

// Writes the atoms of slots from .. to - 1 within reach of wi (other than
// self) to kept, in slot order, and returns how many.  The arrays hold
// three slots beyond the last (read, never kept), and kept room for three
// more entries than the slots (four are written at a time).
template <int DIM>
inline int64_t scan_four(const double *sorted, int64_t n, const int32_t *atoms, int64_t from,
                         int64_t to, const double (&wi)[DIM], double l, double reach2,
                         int32_t self, int32_t *kept) {
    const __m256d lv = _mm256_set1_pd(l), half = _mm256_set1_pd(0.5 * l);
    const __m256d minus_half = _mm256_set1_pd(-(0.5 * l)), reach = _mm256_set1_pd(reach2);
    __m256d xi[DIM];
    for (int a = 0; a < DIM; ++a) xi[a] = _mm256_set1_pd(wi[a]);
    const __m128i selfv = _mm_set1_epi32(self);
    const Compaction &table = compaction();
    int64_t nkept = 0;
    int64_t s = from;
    for (; s < to; s += 4) {
        __m256d d2 = _mm256_setzero_pd();
        for (int a = 0; a < DIM; ++a) {
            __m256d d = _mm256_sub_pd(_mm256_loadu_pd(sorted + a * n + s), xi[a]);
            d = _mm256_blendv_pd(d, _mm256_sub_pd(d, lv), _mm256_cmp_pd(d, half, _CMP_GT_OQ));
            d = _mm256_blendv_pd(d, _mm256_add_pd(d, lv),
                                 _mm256_cmp_pd(d, minus_half, _CMP_LT_OQ));
            d2 = _mm256_add_pd(d2, _mm256_mul_pd(d, d));
        }
        const int64_t left = to - s;
        const int lanes = left >= 4 ? 0xf : (1 << left) - 1;
        const __m128i j = _mm_loadu_si128(reinterpret_cast<const __m128i *>(atoms + s));
        const int other = ~_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(j, selfv)));
        const int within =
            _mm256_movemask_pd(_mm256_cmp_pd(d2, reach, _CMP_LE_OQ)) & lanes & other;
        // The kept lanes moved to the front, in lane order.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(kept + nkept),
                         _mm_shuffle_epi8(j, table.order[within]));
        nkept += __builtin_popcount(static_cast<unsigned>(within));
    }
    return nkept;
}

// The prune's scan (NeighbourList::prune) of row partners[from .. to)
// in whole groups of four: w holds the wrapped coordinates four doubles per
// atom, wi atom i's; the partners within reach (the scalar scan's d2 and
// test, lane for lane) written to kept in row order with their images
// (kImageStride bytes each, where images is not null); returns how many.
// Stops before the last to - from mod 4 partners (the scalar code's), and
// writes up to three entries past those kept.
template <int DIM>
inline int64_t prune_four(const double *w, const double *wi, double l, double reach2,
                          const int32_t *partners, const int8_t *images, int64_t from,
                          int64_t to, int32_t *kept, int8_t *kept_images) {
    const __m256d lv = _mm256_set1_pd(l), half = _mm256_set1_pd(0.5 * l);
    const __m256d minus_half = _mm256_set1_pd(-(0.5 * l)), reach = _mm256_set1_pd(reach2);
    __m256d xi[DIM];
    for (int a = 0; a < DIM; ++a) xi[a] = _mm256_set1_pd(wi[a]);
    const Compaction &table = compaction();
    int64_t nkept = 0;
    for (int64_t k = from; k + 4 <= to; k += 4) {
        const __m128i j = _mm_loadu_si128(reinterpret_cast<const __m128i *>(partners + k));
        const __m256d r0 = _mm256_loadu_pd(w + 4 * static_cast<int64_t>(partners[k]));
        const __m256d r1 = _mm256_loadu_pd(w + 4 * static_cast<int64_t>(partners[k + 1]));
        const __m256d r2 = _mm256_loadu_pd(w + 4 * static_cast<int64_t>(partners[k + 2]));
        const __m256d r3 = _mm256_loadu_pd(w + 4 * static_cast<int64_t>(partners[k + 3]));
        const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
        const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
        const __m256d column[3] = {_mm256_permute2f128_pd(t0, t2, 0x20),
                                   _mm256_permute2f128_pd(t1, t3, 0x20),
                                   _mm256_permute2f128_pd(t0, t2, 0x31)};
        __m256d d2 = _mm256_setzero_pd();
        for (int a = 0; a < DIM; ++a) {
            __m256d d = _mm256_sub_pd(column[a], xi[a]);
            d = _mm256_blendv_pd(d, _mm256_sub_pd(d, lv), _mm256_cmp_pd(d, half, _CMP_GT_OQ));
            d = _mm256_blendv_pd(d, _mm256_add_pd(d, lv),
                                 _mm256_cmp_pd(d, minus_half, _CMP_LT_OQ));
            d2 = _mm256_add_pd(d2, _mm256_mul_pd(d, d));
        }
        const int within = _mm256_movemask_pd(_mm256_cmp_pd(d2, reach, _CMP_LE_OQ));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(kept + nkept),
                         _mm_shuffle_epi8(j, table.order[within]));
        if (images) {
            const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i *>(images + 4 * k));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(kept_images + 4 * nkept),
                             _mm_shuffle_epi8(n, table.order[within]));
        }
        nkept += __builtin_popcount(static_cast<unsigned>(within));
    }
    return nkept;
}

// The images of `count` side-by-side entries (LaneEntry of
// neighbour_list.h) of atoms i0 .. i0 + 3, per axis the build's
// n = trunc(q + copysign(0.5, q)) with q = (x_j - x_i) * inverse_l of the
// unwrapped coordinates, lane for lane the scalar operations; an axis
// whose |q| is not below 127 (or NaN) gets n = 0 and makes the result
// false.  Lanes holding their own atom (no partner) get 0 and count as
// exact.
template <int DIM, class Entry>
inline bool lane_images(const double *pos, int64_t n, double inverse_l, int64_t i0,
                        Entry *entries, int64_t count) {
    const __m256d inverse = _mm256_set1_pd(inverse_l), sign = _mm256_set1_pd(-0.0);
    const __m256d half = _mm256_set1_pd(0.5), largest = _mm256_set1_pd(127.0);
    const __m128i low_bytes = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                            -1, -1);
    const __m128i self = _mm_setr_epi32(static_cast<int32_t>(i0), static_cast<int32_t>(i0 + 1),
                                        static_cast<int32_t>(i0 + 2),
                                        static_cast<int32_t>(i0 + 3));
    __m256d xi[DIM];
    for (int a = 0; a < DIM; ++a) xi[a] = _mm256_loadu_pd(pos + i0 + a * n);
    int bad = 0;
    for (int64_t k = 0; k < count; ++k) {
        Entry &entry = entries[k];
        const __m128i jj = _mm_loadu_si128(reinterpret_cast<const __m128i *>(entry.j));
        const int idle = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(jj, self)));
        for (int a = 0; a < DIM; ++a) {
            const double *x = pos + a * n;
            const __m256d xj = _mm256_setr_pd(x[entry.j[0]], x[entry.j[1]], x[entry.j[2]],
                                              x[entry.j[3]]);
            const __m256d q = _mm256_mul_pd(_mm256_sub_pd(xj, xi[a]), inverse);
            const __m256d ok = _mm256_cmp_pd(_mm256_andnot_pd(sign, q), largest, _CMP_LT_OQ);
            bad |= ~(_mm256_movemask_pd(ok) | idle) & 0xf;
            const __m256d t = _mm256_add_pd(q, _mm256_or_pd(_mm256_and_pd(q, sign), half));
            const __m128i whole = _mm256_cvttpd_epi32(_mm256_and_pd(ok, t));
            const int32_t word = _mm_cvtsi128_si32(_mm_shuffle_epi8(whole, low_bytes));
            std::memcpy(entry.n[a], &word, sizeof word);
        }
    }
    return bad == 0;
}

}  // namespace avx2
}  // namespace engine
}  // namespace tessaradyn

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

#endif  // TESSARADYN_ENGINE_SCAN_AVX2_H
