// The four-lane vector of doubles: the lane type that pair_physics.h runs
// on in the AVX2 path.  Each operator is one AVX
// instruction acting lane by lane with the rounding of its scalar
// counterpart; there is no fused multiply-add (the code is compiled for
// AVX2 alone, never FMA).
#ifndef TESSARADYN_AVX2_VEC4_H
#define TESSARADYN_AVX2_VEC4_H

#if !defined(TESSARADYN_AVX2_REGION)
#error "include fast_avx2.h, which compiles this header for AVX2"
#endif

namespace tessaradyn {
namespace fast {
namespace avx2 {

struct Vec4 {
    __m256d v;

    Vec4() = default;
    Vec4(__m256d lanes) : v(lanes) {}
    explicit Vec4(double x) : v(_mm256_set1_pd(x)) {}
};

inline Vec4 operator+(const Vec4 &a, const Vec4 &b) { return _mm256_add_pd(a.v, b.v); }
inline Vec4 operator-(const Vec4 &a, const Vec4 &b) { return _mm256_sub_pd(a.v, b.v); }
inline Vec4 operator*(const Vec4 &a, const Vec4 &b) { return _mm256_mul_pd(a.v, b.v); }
inline Vec4 operator/(const Vec4 &a, const Vec4 &b) { return _mm256_div_pd(a.v, b.v); }

// std::round of four quotients: to the nearest integer, halves away from
// zero, which no SIMD rounding mode does.  Adding the largest double below
// one half, with the sign of q, and truncating gives exactly that: a
// fraction below one half stays below the next integer even after the sum
// is rounded, a fraction of one half or more reaches it, values beyond 2^52
// are integers already and stay, -0 and negative fractions keep their sign,
// and NaN and +-inf pass through unchanged.  (The tests hold it against
// std::round on ties, neighbours of ties and random bit patterns.)
inline Vec4 round_half_away(const Vec4 &q) {
    const __m256d sign_bit = _mm256_set1_pd(-0.0);
    const __m256d below_half = _mm256_set1_pd(0.49999999999999994);
    const __m256d nudge = _mm256_or_pd(_mm256_and_pd(q.v, sign_bit), below_half);
    return _mm256_round_pd(_mm256_add_pd(q.v, nudge), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

}  // namespace avx2
}  // namespace fast
}  // namespace tessaradyn

#endif  // TESSARADYN_AVX2_VEC4_H
