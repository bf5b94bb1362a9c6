// The Lennard-Jones terms of four atoms at once on AVX2: lane m is atom
// i0 + m, stepping through its own sorted partner list, so that each lane
// performs exactly the scalar order of forces.h (each running sum one
// lane's, the same operations on the same values): at step k of the loop
// lane m takes its partner k, if it has one, and adds the pair's terms
// unless d2 > rc^2; lanes without a partner k or beyond the cutoff keep
// their sums unchanged (blended, never added a zero, which could turn a
// -0 into +0).  The pair physics is pair_physics.h compiled for AVX2 on the
// kernel's lane type (kernel/avx2/vec4.h); no FMA.  Called only after a
// run-time check of the processor; engine/tests and driver/tests hold it
// to the scalar code bit for bit, NaN and infinities included.
#ifndef TESSARADYN_ENGINE_FORCES_AVX2_H
#define TESSARADYN_ENGINE_FORCES_AVX2_H

#include <cstdint>

#include "forcefield.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSARADYN_ENGINE_HAVE_AVX2 1
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define TESSARADYN_AVX2_REGION 1

#include "avx2/vec4.h"

namespace tessaradyn {
namespace engine {
namespace avx2 {

using fast::avx2::Vec4;
#include "pair_physics.h"

inline Vec4 blend(const Vec4 &keep, const Vec4 &take, __m256d mask) {
    return _mm256_blendv_pd(keep.v, take.v, mask);
}

// f[m][a] and e[m] hold lane m's sums after its bond terms; on return they
// hold them after its Lennard-Jones terms.  images[m] may be null for all
// lanes at once (the minimum image taken afresh) or for none.
template <int DIM>
void lj_terms_of_four(const double *pos, int64_t n, double l, int64_t i0,
                      const int32_t *const partners[4], const float *const images[4],
                      const int64_t counts[4], double rc2, double shift, double (*f)[DIM],
                      double *e) {
    int64_t longest = 0;
    for (int m = 0; m < 4; ++m) longest = counts[m] > longest ? counts[m] : longest;
    Vec4 xi[DIM], fv[DIM];
    for (int a = 0; a < DIM; ++a) {
        xi[a] = _mm256_setr_pd(pos[i0 + a * n], pos[i0 + 1 + a * n], pos[i0 + 2 + a * n],
                               pos[i0 + 3 + a * n]);
        fv[a] = _mm256_setr_pd(f[0][a], f[1][a], f[2][a], f[3][a]);
    }
    Vec4 ev = _mm256_setr_pd(e[0], e[1], e[2], e[3]);
    const Vec4 lv(l), rc2v(rc2), shiftv(shift);
    const __m256d iv = _mm256_setr_pd(double(i0), double(i0 + 1), double(i0 + 2), double(i0 + 3));
    const bool with_images = images[0] != nullptr;

    for (int64_t k = 0; k < longest; ++k) {
        int64_t j[4];
        double active[4], image[4][DIM];
        for (int m = 0; m < 4; ++m) {
            const bool has = k < counts[m];
            j[m] = has ? partners[m][k] : i0 + m;  // an idle lane looks at itself
            active[m] = has ? -1.0 : 0.0;          // sign bit set where active
            for (int a = 0; a < DIM; ++a)
                image[m][a] = with_images && has ? double(images[m][k * DIM + a]) : 0.0;
        }
        Vec4 rij[DIM];
        for (int a = 0; a < DIM; ++a) {
            const Vec4 xj = _mm256_setr_pd(pos[j[0] + a * n], pos[j[1] + a * n],
                                           pos[j[2] + a * n], pos[j[3] + a * n]);
            const Vec4 dx = xj - xi[a];
            if (with_images) {
                const Vec4 nv = _mm256_setr_pd(image[0][a], image[1][a], image[2][a], image[3][a]);
                rij[a] = dx - nv * lv;
            } else {
                rij[a] = minimum_image(dx, lv);
            }
        }
        Vec4 d2(0.0);
        for (int a = 0; a < DIM; ++a) d2 = d2 + rij[a] * rij[a];
        const __m256d live = _mm256_setr_pd(active[0], active[1], active[2], active[3]);
        // Counted unless d2 > rc^2 (NaN counts, as in LJCutoff::skips).
        const __m256d counted = _mm256_and_pd(live, _mm256_cmp_pd(d2.v, rc2v.v, _CMP_NGT_UQ));
        const LJPowers<Vec4> lj(d2);
        const Vec4 factor = lj.force_factor();
        for (int a = 0; a < DIM; ++a) fv[a] = blend(fv[a], fv[a] + rij[a] * factor, counted);
        const __m256d jv = _mm256_setr_pd(double(j[0]), double(j[1]), double(j[2]), double(j[3]));
        const __m256d upper = _mm256_and_pd(counted, _mm256_cmp_pd(jv, iv, _CMP_GT_OQ));
        ev = blend(ev, (ev + lj.energy()) + shiftv, upper);
    }
    alignas(32) double out[4];
    for (int a = 0; a < DIM; ++a) {
        _mm256_store_pd(out, fv[a].v);
        for (int m = 0; m < 4; ++m) f[m][a] = out[m];
    }
    _mm256_store_pd(out, ev.v);
    for (int m = 0; m < 4; ++m) e[m] = out[m];
}

}  // namespace avx2
}  // namespace engine
}  // namespace tessaradyn

#undef TESSARADYN_AVX2_REGION
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

namespace tessaradyn {
namespace engine {

inline bool avx2_available() {
#if defined(TESSARADYN_ENGINE_HAVE_AVX2)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace engine
}  // namespace tessaradyn

#endif  // TESSARADYN_ENGINE_FORCES_AVX2_H
