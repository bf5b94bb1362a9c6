// The push-off's capped repulsion of four atoms at once on AVX2: lane m is
// atom i0 + m, stepping through its own sorted row of the list, so that each
// lane performs exactly the scalar order of push_off.h (each running sum
// one lane's, the same operations on the same values in the same order):
// at step k lane m takes its partner k, if it has one, and subtracts the
// pair's term where 0 < d2 < 2^(1/3); the other lanes keep their sums
// (blended, never given a zero).  min(a, b) is the scalar std::min's
// "b < a ? b : a", which MINPD computes with its operands as (b, a), NaN
// included.  No FMA.  Called only after a run-time check of the processor;
// engine/tests and the engine's fuzzer hold it to the scalar code bit for
// bit, NaN and infinities included.
#ifndef TESSARADYN_ENGINE_PUSH_OFF_AVX2_H
#define TESSARADYN_ENGINE_PUSH_OFF_AVX2_H

#include <cstdint>
#include <cstring>

#include "geometry.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSARADYN_ENGINE_HAVE_AVX2_PUSH_OFF 1
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace tessaradyn {
namespace engine {
namespace avx2_push_off {

// The four images of a list entry as doubles (exact).
inline __m256d widen_image(const Image *image) {
    int32_t word;
    std::memcpy(&word, image, sizeof word);
    return _mm256_cvtepi32_pd(_mm_cvtepi8_epi32(_mm_cvtsi32_si128(word)));
}

inline void transpose_four(__m256d r0, __m256d r1, __m256d r2, __m256d r3, __m256d (&c)[4]) {
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    c[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    c[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    c[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    c[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// f[m][a] holds lane m's sums after its bonds; on return after its
// repulsion terms.  packed: the positions four doubles per atom (the same
// values as pos).  images[m] is null for all lanes (the minimum image taken
// afresh, as Positions::image does) or for none.
template <int DIM>
void repulsion_of_four(const Positions<DIM> &p, const double *packed, int64_t i0,
                       const int32_t *const partners[4], const Image *const images[4],
                       const int64_t counts[4], double cap, double range2, double (*f)[DIM]) {
    int64_t longest = 0;
    for (int m = 0; m < 4; ++m) longest = counts[m] > longest ? counts[m] : longest;
    const int64_t n = p.n;
    __m256d xi[DIM], fv[DIM];
    for (int a = 0; a < DIM; ++a) {
        xi[a] = _mm256_loadu_pd(p.pos + i0 + a * n);
        fv[a] = _mm256_setr_pd(f[0][a], f[1][a], f[2][a], f[3][a]);
    }
    const __m256d lv = _mm256_set1_pd(p.l);
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    const __m256d two = _mm256_set1_pd(2.0), twenty_four = _mm256_set1_pd(24.0);
    const __m256d capv = _mm256_set1_pd(cap), range2v = _mm256_set1_pd(range2);
    const bool with_images = images[0] != nullptr;
    alignas(4) static const Image no_image[kImageStride] = {0, 0, 0, 0};

    for (int64_t k = 0; k < longest; ++k) {
        int64_t j[4];
        double active[4];
        const Image *image[4];
        for (int m = 0; m < 4; ++m) {
            const bool has = k < counts[m];
            j[m] = has ? partners[m][k] : i0 + m;  // an idle lane looks at itself
            active[m] = has ? -1.0 : 0.0;          // sign bit set where active
            image[m] = with_images && has ? images[m] + k * kImageStride : no_image;
        }
        __m256d xj[4];
        transpose_four(_mm256_loadu_pd(packed + 4 * j[0]), _mm256_loadu_pd(packed + 4 * j[1]),
                       _mm256_loadu_pd(packed + 4 * j[2]), _mm256_loadu_pd(packed + 4 * j[3]),
                       xj);
        __m256d rij[DIM];
        if (with_images) {
            __m256d nv[4];
            transpose_four(widen_image(image[0]), widen_image(image[1]), widen_image(image[2]),
                           widen_image(image[3]), nv);
            for (int a = 0; a < DIM; ++a)
                rij[a] = _mm256_sub_pd(_mm256_sub_pd(xj[a], xi[a]), _mm256_mul_pd(nv[a], lv));
        } else {
            // Positions::image lane by lane: rare (a box too small for
            // kept images), so scalar.
            alignas(32) double dx[4];
            for (int a = 0; a < DIM; ++a) {
                _mm256_store_pd(dx, _mm256_sub_pd(xj[a], xi[a]));
                for (int m = 0; m < 4; ++m) dx[m] = p.image(dx[m]);
                rij[a] = _mm256_load_pd(dx);
            }
        }
        __m256d d2 = zero;
        for (int a = 0; a < DIM; ++a) d2 = _mm256_add_pd(d2, _mm256_mul_pd(rij[a], rij[a]));
        const __m256d live = _mm256_setr_pd(active[0], active[1], active[2], active[3]);
        const __m256d within = _mm256_and_pd(_mm256_cmp_pd(d2, range2v, _CMP_LT_OQ),
                                             _mm256_cmp_pd(d2, zero, _CMP_GT_OQ));
        const __m256d counted = _mm256_and_pd(live, within);
        if (_mm256_movemask_pd(counted) == 0) continue;
        const __m256d q = _mm256_div_pd(one, d2);
        const __m256d q6 = _mm256_mul_pd(_mm256_mul_pd(q, q), q);
        const __m256d lj = _mm256_mul_pd(
            _mm256_mul_pd(_mm256_mul_pd(twenty_four, q6), _mm256_sub_pd(_mm256_mul_pd(two, q6), one)),
            q);
        const __m256d capped = _mm256_mul_pd(capv, _mm256_sqrt_pd(q));
        const __m256d m = _mm256_min_pd(capped, lj);  // capped < lj ? capped : lj
        for (int a = 0; a < DIM; ++a)
            fv[a] = _mm256_blendv_pd(fv[a], _mm256_sub_pd(fv[a], _mm256_mul_pd(m, rij[a])),
                                     counted);
    }
    alignas(32) double out[4];
    for (int a = 0; a < DIM; ++a) {
        _mm256_store_pd(out, fv[a]);
        for (int m = 0; m < 4; ++m) f[m][a] = out[m];
    }
}

}  // namespace avx2_push_off
}  // namespace engine
}  // namespace tessaradyn

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

#endif  // TESSARADYN_ENGINE_PUSH_OFF_AVX2_H
