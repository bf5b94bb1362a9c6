// The list build's scan of one run of candidates (neighbour_list.h) four
// candidates at a time on AVX2: the same distance, the same operations in
// the same order, so the same pairs are kept, in the same order.  The
// wrapped coordinates are by axis, sorted[a * n + s].
#ifndef TESSARADYN_ENGINE_SCAN_AVX2_H
#define TESSARADYN_ENGINE_SCAN_AVX2_H

#include <cstdint>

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

// Writes the atoms of slots from .. to - 1 within reach of wi (other than
// self) to kept, in slot order, and returns how many.  The arrays hold
// three slots beyond the last (read, never kept), and kept room for three
// more entries than the slots.
template <int DIM>
inline int64_t scan_four(const double *sorted, int64_t n, const int32_t *atoms, int64_t from,
                         int64_t to, const double (&wi)[DIM], double l, double reach2,
                         int32_t self, int32_t *kept) {
    const __m256d lv = _mm256_set1_pd(l), half = _mm256_set1_pd(0.5 * l);
    const __m256d minus_half = _mm256_set1_pd(-(0.5 * l)), reach = _mm256_set1_pd(reach2);
    __m256d xi[DIM];
    for (int a = 0; a < DIM; ++a) xi[a] = _mm256_set1_pd(wi[a]);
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
        const int within = _mm256_movemask_pd(_mm256_cmp_pd(d2, reach, _CMP_LE_OQ)) & lanes;
        for (int m = 0; m < 4; ++m) {
            const int32_t j = atoms[s + m];
            kept[nkept] = j;
            nkept += ((within >> m) & 1) & (j != self);
        }
    }
    return nkept;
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
