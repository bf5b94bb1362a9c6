// Standard normals from Philox words by Box-Muller, with a logarithm, sine
// and cosine of our own built from + - * / and sqrt alone, so that every
// bit is fixed by the operations written here and by nothing in libm (a
// NumPy transcription reproduces them; see driver/tests/test_engine.py).
//
// Two 64-bit words (x, y) give two normals:
//   u = ((x >> 11) + 1) * 2^-53            in (0, 1]
//   r = sqrt(-2 * log(u))
//   w = (y >> 11) * 2^-51                   in [0, 4), exact
//   q = floor(w) (0..3), f = w - q          both exact
//   phi = (f - 0.5) * (pi / 2)              in [-pi/4, pi/4)
//   the angle is q quarter turns plus phi:  a uniform angle (a fixed
//   rotation of Box-Muller's 2 pi y, which changes no distribution)
//   (c, s) = (cos phi, sin phi) turned by q quarter turns:
//     q = 0: (c, s), 1: (-s, c), 2: (-c, -s), 3: (s, -c)
//   normals r * c', r * s'.
//
// log(u): u = m * 2^e by frexp (exact), m in [0.5, 1); where m < sqrt(1/2)
// m = 2m and e = e - 1, so m is in [sqrt(1/2), sqrt(2)).
//   s = (m - 1) / (m + 1), z = s * s,
//   p = Horner over k = 11 .. 0 of z^k / (2k + 1):  p = p * z + c_k, from
//       p = c_11, c_k = 1.0 / (2k + 1) (one correctly rounded division),
//   log m = (s + s) * p,
//   log u = e * LN2_HI + (e * LN2_LO + log m).
// cos phi, sin phi with t = phi * phi, Horner in t over the Taylor terms:
//   cos: p = C_8; p = p * t + C_k for k = 7 .. 0, C_k = (-1)^k / (2k)!
//   sin: p = S_8; p = p * t + S_k for k = 7 .. 0, S_k = (-1)^k / (2k+1)!,
//        sin = phi * p
// where every coefficient is 1.0 / n! (n! is exact in a double for n <= 18)
// negated for odd k.  Errors: a few ulps; the last terms left out are
// below 1e-18 of the result.
#ifndef TESSARADYN_ENGINE_NORMAL_H
#define TESSARADYN_ENGINE_NORMAL_H

#include <array>
#include <cmath>
#include <cstdint>

namespace tessaradyn {
namespace engine {

constexpr double kTwoToMinus53 = 0x1p-53;
constexpr double kTwoToMinus51 = 0x1p-51;
constexpr double kSqrtHalf = 0x1.6a09e667f3bcdp-1;  // sqrt(1/2) rounded
constexpr double kLn2Hi = 0x1.62e42feep-1;           // ln 2, 32 leading bits
constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;     // ln 2 - kLn2Hi
constexpr double kHalfPi = 0x1.921fb54442d18p+0;     // pi / 2 rounded
constexpr int kLogTerms = 11;                         // highest k of the log series
constexpr int kTrigTerms = 8;                         // highest k of sin and cos

inline double factorial(int n) {
    double f = 1.0;
    for (int k = 2; k <= n; ++k) f = f * k;  // exact up to 18!
    return f;
}

struct NormalCoefficients {
    double log_series[kLogTerms + 1];
    double cos_series[kTrigTerms + 1];
    double sin_series[kTrigTerms + 1];

    NormalCoefficients() {
        for (int k = 0; k <= kLogTerms; ++k) log_series[k] = 1.0 / (2 * k + 1);
        for (int k = 0; k <= kTrigTerms; ++k) {
            const double sign = (k % 2) ? -1.0 : 1.0;
            cos_series[k] = sign * (1.0 / factorial(2 * k));
            sin_series[k] = sign * (1.0 / factorial(2 * k + 1));
        }
    }
};

inline const NormalCoefficients &normal_coefficients() {
    static const NormalCoefficients c;
    return c;
}

// Natural logarithm of u > 0, finite.
inline double engine_log(double u) {
    const NormalCoefficients &c = normal_coefficients();
    int e;
    double m = std::frexp(u, &e);
    if (m < kSqrtHalf) {
        m = m + m;
        e = e - 1;
    }
    const double s = (m - 1.0) / (m + 1.0);
    const double z = s * s;
    double p = c.log_series[kLogTerms];
    for (int k = kLogTerms - 1; k >= 0; --k) p = p * z + c.log_series[k];
    const double log_m = (s + s) * p;
    const double de = static_cast<double>(e);
    return de * kLn2Hi + (de * kLn2Lo + log_m);
}

// cos phi and sin phi for |phi| <= pi/4.
inline void engine_cos_sin(double phi, double &cosine, double &sine) {
    const NormalCoefficients &c = normal_coefficients();
    const double t = phi * phi;
    double pc = c.cos_series[kTrigTerms];
    double ps = c.sin_series[kTrigTerms];
    for (int k = kTrigTerms - 1; k >= 0; --k) {
        pc = pc * t + c.cos_series[k];
        ps = ps * t + c.sin_series[k];
    }
    cosine = pc;
    sine = phi * ps;
}

// Two standard normals from two Philox words.
inline void box_muller(uint64_t x, uint64_t y, double &first, double &second) {
    const double u = static_cast<double>((x >> 11) + 1) * kTwoToMinus53;
    const double r = std::sqrt(-2.0 * engine_log(u));
    const double w = static_cast<double>(y >> 11) * kTwoToMinus51;
    const double q = std::floor(w);
    const double f = w - q;
    const double phi = (f - 0.5) * kHalfPi;
    double c, s;
    engine_cos_sin(phi, c, s);
    double cq, sq;
    switch (static_cast<int>(q)) {
        case 0: cq = c; sq = s; break;
        case 1: cq = -s; sq = c; break;
        case 2: cq = -c; sq = -s; break;
        default: cq = s; sq = -c; break;
    }
    first = r * cq;
    second = r * sq;
}

// Four normals from one Philox block: words (0, 1) and (2, 3).
inline std::array<double, 4> normals_of(const std::array<uint64_t, 4> &words) {
    std::array<double, 4> z;
    box_muller(words[0], words[1], z[0], z[1]);
    box_muller(words[2], words[3], z[2], z[3]);
    return z;
}

}  // namespace engine
}  // namespace tessaradyn

#endif  // TESSARADYN_ENGINE_NORMAL_H
