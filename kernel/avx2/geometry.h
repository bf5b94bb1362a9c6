// Minimum images of four displacement components at a time, with two
// shortcuts that give the division's bits: x + 0.0 inside half a box, and
// the reciprocal of the box edge where it provably rounds as the division.
#ifndef TESSARADYN_AVX2_GEOMETRY_H
#define TESSARADYN_AVX2_GEOMETRY_H

#if !defined(TESSARADYN_AVX2_REGION)
#error "include fast_avx2.h, which compiles this header for AVX2"
#endif

#include "vec4.h"

namespace tessaradyn {
namespace fast {
namespace avx2 {

// minimum_image() of four components with the quotient taken as x * (1/l),
// one product in place of a division; only the integer n = round(q) enters the result,
// and it is the same whenever q' = x * (1/l) lies farther from every
// half-integer than q' can lie from the exact quotient q = x / l (at most
// three half-ulps of q', since 1/l is within half an ulp).  Lanes closer
// than 2^-49 |q'| to a half-integer, or with |q'| beyond 2^48, NaN or
// infinite, are flagged in `doubtful`, for the caller to take the division.
inline __m256d minimum_image_by_reciprocal(__m256d x, __m256d l, __m256d inverse_l,
                                           __m256d &doubtful) {
    const __m256d sign_bit = _mm256_set1_pd(-0.0);
    const __m256d q = _mm256_mul_pd(x, inverse_l);
    const __m256d n = round_half_away(Vec4(q)).v;
    const __m256d off_integer = _mm256_andnot_pd(sign_bit, _mm256_sub_pd(q, n));  // exact
    const __m256d margin = _mm256_mul_pd(_mm256_andnot_pd(sign_bit, q), _mm256_set1_pd(0x1p-49));
    const __m256d clear = _mm256_cmp_pd(off_integer, _mm256_sub_pd(_mm256_set1_pd(0.5), margin),
                                        _CMP_LT_OQ);
    doubtful = _mm256_or_pd(doubtful, _mm256_andnot_pd(clear, _mm256_castsi256_pd(
                                                                  _mm256_set1_epi64x(-1))));
    return _mm256_sub_pd(x, _mm256_mul_pd(n, l));
}

// Minimum images of the Dim components of four displacements: as x + 0.0
// when every component lies well inside half a box (the usual case, so the
// branch is predictable), else by the reciprocal where the box allows it,
// by division for a whole block as soon as one of its lanes is in doubt.
template <int Dim>
inline void minimum_images(const __m256d (&x)[Dim], double edge,
                                                   const BoxReciprocal &box,
                                                   __m256d (&rij)[Dim]) {
    const __m256d l = _mm256_set1_pd(edge);
    if (box.usable) {
        const __m256d sign_bit = _mm256_set1_pd(-0.0);
        const __m256d limit = _mm256_set1_pd(box.inside_limit);
        __m256d inside = _mm256_cmp_pd(_mm256_andnot_pd(sign_bit, x[0]), limit, _CMP_LT_OQ);
        for (int c = 1; c < Dim; ++c)
            inside = _mm256_and_pd(inside, _mm256_cmp_pd(_mm256_andnot_pd(sign_bit, x[c]),
                                                         limit, _CMP_LT_OQ));
        if (_mm256_movemask_pd(inside) == 0xf) {
            for (int c = 0; c < Dim; ++c) rij[c] = _mm256_add_pd(x[c], _mm256_setzero_pd());
            return;
        }
        const __m256d inverse_l = _mm256_set1_pd(box.inverse_l);
        __m256d doubtful = _mm256_setzero_pd();
        for (int c = 0; c < Dim; ++c)
            rij[c] = minimum_image_by_reciprocal(x[c], l, inverse_l, doubtful);
        if (_mm256_movemask_pd(doubtful) == 0) return;
    }
    for (int c = 0; c < Dim; ++c) rij[c] = minimum_image(Vec4(x[c]), Vec4(l)).v;
}

}  // namespace avx2
}  // namespace fast
}  // namespace tessaradyn

#endif  // TESSARADYN_AVX2_GEOMETRY_H
