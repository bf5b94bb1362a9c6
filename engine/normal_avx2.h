// Box-Muller of normal.h four word pairs at a time on AVX2: lane m computes
// box_muller(x[m], y[m]) exactly, the same operations on the same values
// in the same order (division, sqrt and floor are correctly rounded in both;
// no FMA).  frexp is taken from the bits: every u here is a normal double
// in [2^-53, 1], whose frexp is its mantissa under the exponent of 0.5 and
// its biased exponent less 1022.  The quarter turns are blends.  Called
// only after a run-time check of the processor; engine/tests hold it to
// the scalar code on random and extreme words.
#ifndef TESSARADYN_ENGINE_NORMAL_AVX2_H
#define TESSARADYN_ENGINE_NORMAL_AVX2_H

#include <cstdint>

#include "normal.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSARADYN_ENGINE_HAVE_AVX2_NORMALS 1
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

// box_muller of G groups of four word pairs, x[4 g + m] and y[4 g + m] in
// group g, lane m: the groups' operations interleaved, so that the long
// chains of the series of one group overlap those of the others.
template <int G>
inline void box_muller_lanes(const uint64_t *x, const uint64_t *y, double *first,
                             double *second) {
    const NormalCoefficients &c = normal_coefficients();
    alignas(32) double ul[4 * G], wl[4 * G];
    alignas(32) int64_t biased[4 * G];
    for (int m = 0; m < 4 * G; ++m) {
        ul[m] = static_cast<double>((x[m] >> 11) + 1) * kTwoToMinus53;
        wl[m] = static_cast<double>(y[m] >> 11) * kTwoToMinus51;
    }
    const __m256i mantissa = _mm256_set1_epi64x(0x000fffffffffffffLL);
    const __m256i half_exponent = _mm256_set1_epi64x(0x3fe0000000000000LL);
    const __m256d one = _mm256_set1_pd(1.0);
    __m256d s[G], z[G], p[G], r[G], q[G], phi[G], t[G], pc[G], ps[G];
    for (int g = 0; g < G; ++g) {
        const __m256d u = _mm256_load_pd(ul + 4 * g);
        // frexp: m in [0.5, 1), e.
        const __m256i bits = _mm256_castpd_si256(u);
        __m256d mv = _mm256_castsi256_pd(
            _mm256_or_si256(_mm256_and_si256(bits, mantissa), half_exponent));
        _mm256_store_si256(reinterpret_cast<__m256i *>(biased + 4 * g),
                           _mm256_srli_epi64(bits, 52));
        __m256d ev = _mm256_setr_pd(static_cast<double>(biased[4 * g] - 1022),
                                    static_cast<double>(biased[4 * g + 1] - 1022),
                                    static_cast<double>(biased[4 * g + 2] - 1022),
                                    static_cast<double>(biased[4 * g + 3] - 1022));
        const __m256d low = _mm256_cmp_pd(mv, _mm256_set1_pd(kSqrtHalf), _CMP_LT_OQ);
        mv = _mm256_blendv_pd(mv, _mm256_add_pd(mv, mv), low);
        ev = _mm256_blendv_pd(ev, _mm256_sub_pd(ev, one), low);
        // ev is kept in r until the series is done.
        r[g] = ev;
        s[g] = _mm256_div_pd(_mm256_sub_pd(mv, one), _mm256_add_pd(mv, one));
        z[g] = _mm256_mul_pd(s[g], s[g]);
        p[g] = _mm256_set1_pd(c.log_series[kLogTerms]);
        const __m256d w = _mm256_load_pd(wl + 4 * g);
        q[g] = _mm256_floor_pd(w);
        const __m256d f = _mm256_sub_pd(w, q[g]);
        phi[g] = _mm256_mul_pd(_mm256_sub_pd(f, _mm256_set1_pd(0.5)), _mm256_set1_pd(kHalfPi));
        t[g] = _mm256_mul_pd(phi[g], phi[g]);
        pc[g] = _mm256_set1_pd(c.cos_series[kTrigTerms]);
        ps[g] = _mm256_set1_pd(c.sin_series[kTrigTerms]);
    }
    for (int k = kLogTerms - 1; k >= 0; --k)
        for (int g = 0; g < G; ++g)
            p[g] = _mm256_add_pd(_mm256_mul_pd(p[g], z[g]), _mm256_set1_pd(c.log_series[k]));
    for (int k = kTrigTerms - 1; k >= 0; --k)
        for (int g = 0; g < G; ++g) {
            pc[g] = _mm256_add_pd(_mm256_mul_pd(pc[g], t[g]), _mm256_set1_pd(c.cos_series[k]));
            ps[g] = _mm256_add_pd(_mm256_mul_pd(ps[g], t[g]), _mm256_set1_pd(c.sin_series[k]));
        }
    const __m256d sign = _mm256_set1_pd(-0.0);
    for (int g = 0; g < G; ++g) {
        const __m256d ev = r[g];
        const __m256d log_m = _mm256_mul_pd(_mm256_add_pd(s[g], s[g]), p[g]);
        const __m256d log_u = _mm256_add_pd(
            _mm256_mul_pd(ev, _mm256_set1_pd(kLn2Hi)),
            _mm256_add_pd(_mm256_mul_pd(ev, _mm256_set1_pd(kLn2Lo)), log_m));
        const __m256d radius = _mm256_sqrt_pd(_mm256_mul_pd(_mm256_set1_pd(-2.0), log_u));
        const __m256d cv = pc[g];
        const __m256d sv = _mm256_mul_pd(phi[g], ps[g]);
        // q = 0: (c, s), 1: (-s, c), 2: (-c, -s), 3: (s, -c); negation flips
        // the sign bit, as the scalar unary minus does.
        const __m256d q1 = _mm256_cmp_pd(q[g], one, _CMP_EQ_OQ);
        const __m256d q2 = _mm256_cmp_pd(q[g], _mm256_set1_pd(2.0), _CMP_EQ_OQ);
        const __m256d q3 = _mm256_cmp_pd(q[g], _mm256_set1_pd(3.0), _CMP_EQ_OQ);
        __m256d cq = cv, sq = sv;
        cq = _mm256_blendv_pd(cq, _mm256_xor_pd(sv, sign), q1);
        sq = _mm256_blendv_pd(sq, cv, q1);
        cq = _mm256_blendv_pd(cq, _mm256_xor_pd(cv, sign), q2);
        sq = _mm256_blendv_pd(sq, _mm256_xor_pd(sv, sign), q2);
        cq = _mm256_blendv_pd(cq, sv, q3);
        sq = _mm256_blendv_pd(sq, _mm256_xor_pd(cv, sign), q3);
        _mm256_storeu_pd(first + 4 * g, _mm256_mul_pd(radius, cq));
        _mm256_storeu_pd(second + 4 * g, _mm256_mul_pd(radius, sq));
    }
}

inline void box_muller_four(const uint64_t (&x)[4], const uint64_t (&y)[4], double (&first)[4],
                            double (&second)[4]) {
    box_muller_lanes<1>(x, y, first, second);
}

// The normals of K Philox blocks (normals_of of each) at once, K even:
// block b's word pairs in lanes 2b and 2b + 1.
template <int K>
inline void normals_of_blocks(const std::array<uint64_t, 4> *words, std::array<double, 4> *z) {
    static_assert(K % 2 == 0, "two blocks fill four lanes");
    uint64_t x[2 * K], y[2 * K];
    for (int b = 0; b < K; ++b) {
        x[2 * b] = words[b][0];
        y[2 * b] = words[b][1];
        x[2 * b + 1] = words[b][2];
        y[2 * b + 1] = words[b][3];
    }
    double first[2 * K], second[2 * K];
    box_muller_lanes<K / 2>(x, y, first, second);
    for (int b = 0; b < K; ++b)
        z[b] = {first[2 * b], second[2 * b], first[2 * b + 1], second[2 * b + 1]};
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

#endif  // TESSARADYN_ENGINE_NORMAL_AVX2_H
