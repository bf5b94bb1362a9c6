// The Lennard-Jones terms of four (or eight) atoms at once on AVX2: lane m
// is atom i0 + m, stepping through its own sorted partner list (the rows
// laid out side by side, LaneEntry of neighbour_list.h), so that each lane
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
#include <cstring>

#include "forcefield.h"
#include "geometry.h"
#include "neighbour_list.h"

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

// Four rows of four doubles as four columns:
// the coordinates of four atoms as one vector per axis.
inline void transpose4(__m256d r0, __m256d r1, __m256d r2, __m256d r3, __m256d (&c)[4]) {
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    c[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    c[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    c[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    c[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// One axis of four lanes' images (LaneEntry::n[a]) as doubles (exact).
inline __m256d widen_lanes(const Image (&n)[4]) {
    int32_t word;
    std::memcpy(&word, n, sizeof word);
    return _mm256_cvtepi32_pd(_mm_cvtepi8_epi32(_mm_cvtsi32_si128(word)));
}

// The running sums of four atoms i0 .. i0 + 3, lane m atom i0 + m, over
// their rows laid out side by side (LaneEntry).  A lane is live at entry k
// where its partner is not its own atom, which is exactly where its row
// has a partner k.  packed holds the positions four doubles per atom
// (x, y, z, 0: the same values as pos).  Without images the minimum image
// is taken afresh.  A lane's energy share takes its entries from
// upper[m] on (the partners of higher number, forces.h).
template <int DIM>
struct FourAtoms {
    Vec4 xi[DIM], fv[DIM], ev;
    __m256d iv, uv;

    // From the sums f[m][a], e[m] after the bond terms.
    __attribute__((always_inline)) inline FourAtoms(const double *pos, int64_t n, int64_t i0,
                                                    const int64_t *upper, double (*f)[DIM],
                                                    const double *e) {
        for (int a = 0; a < DIM; ++a) {
            xi[a] = _mm256_loadu_pd(pos + i0 + a * n);
            fv[a] = _mm256_setr_pd(f[0][a], f[1][a], f[2][a], f[3][a]);
        }
        ev = _mm256_setr_pd(e[0], e[1], e[2], e[3]);
        iv = _mm256_setr_pd(double(i0), double(i0 + 1), double(i0 + 2), double(i0 + 3));
        uv = _mm256_setr_pd(double(upper[0]), double(upper[1]), double(upper[2]),
                            double(upper[3]));
    }

    // Entry k of the rows: each live lane adds its pair's terms unless
    // d2 > rc^2.
    __attribute__((always_inline)) inline void add(const double *packed, const LaneEntry &entry,
                                                   int64_t k, bool with_images, const Vec4 &lv,
                                                   const Vec4 &rc2v, const Vec4 &shiftv) {
        __m256d xj[4];
        transpose4(_mm256_loadu_pd(packed + 4 * static_cast<int64_t>(entry.j[0])),
                   _mm256_loadu_pd(packed + 4 * static_cast<int64_t>(entry.j[1])),
                   _mm256_loadu_pd(packed + 4 * static_cast<int64_t>(entry.j[2])),
                   _mm256_loadu_pd(packed + 4 * static_cast<int64_t>(entry.j[3])), xj);
        Vec4 rij[DIM];
        for (int a = 0; a < DIM; ++a) {
            const Vec4 dx = Vec4(xj[a]) - xi[a];
            rij[a] = with_images ? dx - Vec4(widen_lanes(entry.n[a])) * lv : minimum_image(dx, lv);
        }
        Vec4 d2(0.0);
        for (int a = 0; a < DIM; ++a) d2 = d2 + rij[a] * rij[a];
        const __m256d jv =
            _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i *>(entry.j)));
        const __m256d live = _mm256_cmp_pd(jv, iv, _CMP_NEQ_OQ);
        // Counted unless d2 > rc^2 (NaN counts, as in LJCutoff::skips).
        const __m256d counted = _mm256_and_pd(live, _mm256_cmp_pd(d2.v, rc2v.v, _CMP_NGT_UQ));
        const LJPowers<Vec4> lj(d2);
        const Vec4 factor = lj.force_factor();
        for (int a = 0; a < DIM; ++a) fv[a] = blend(fv[a], fv[a] + rij[a] * factor, counted);
        const __m256d upper =
            _mm256_and_pd(counted, _mm256_cmp_pd(_mm256_set1_pd(double(k)), uv, _CMP_GE_OQ));
        ev = blend(ev, (ev + lj.energy()) + shiftv, upper);
    }

    __attribute__((always_inline)) inline void store(double (*f)[DIM], double *e) const {
        alignas(32) double out[4];
        for (int a = 0; a < DIM; ++a) {
            _mm256_store_pd(out, fv[a].v);
            for (int m = 0; m < 4; ++m) f[m][a] = out[m];
        }
        _mm256_store_pd(out, ev.v);
        for (int m = 0; m < 4; ++m) e[m] = out[m];
    }
};

// f[m][a] and e[m] hold lane m's sums after its bond terms; on return they
// hold them after its Lennard-Jones terms over its row (`count` entries
// side by side: the longest row's length).
template <int DIM>
void lj_terms_of_four(const double *pos, const double *packed, int64_t n, double l,
                      int64_t i0, const int64_t *upper, const LaneEntry *entries, int64_t count,
                      bool with_images, double rc2, double shift, double (*f)[DIM], double *e) {
    const Vec4 lv(l), rc2v(rc2), shiftv(shift);
    FourAtoms<DIM> atoms(pos, n, i0, upper, f, e);
    for (int64_t k = 0; k < count; ++k)
        atoms.add(packed, entries[k], k, with_images, lv, rc2v, shiftv);
    atoms.store(f, e);
}

// The same for atoms i0 .. i0 + 7, two groups of four whose entries are
// taken in turn (independent chains, which overlap), the longer group's
// last entries alone.
template <int DIM>
void lj_terms_of_eight(const double *pos, const double *packed, int64_t n, double l, int64_t i0,
                       const int64_t *upper, const LaneEntry *first, int64_t first_count, const LaneEntry *second,
                       int64_t second_count, bool with_images, double rc2, double shift,
                       double (*f)[DIM], double *e) {
    const Vec4 lv(l), rc2v(rc2), shiftv(shift);
    FourAtoms<DIM> low(pos, n, i0, upper, f, e), high(pos, n, i0 + 4, upper + 4, f + 4, e + 4);
    const int64_t both = first_count < second_count ? first_count : second_count;
    int64_t k = 0;
    for (; k < both; ++k) {
        low.add(packed, first[k], k, with_images, lv, rc2v, shiftv);
        high.add(packed, second[k], k, with_images, lv, rc2v, shiftv);
    }
    for (int64_t m = k; m < first_count; ++m)
        low.add(packed, first[m], m, with_images, lv, rc2v, shiftv);
    for (int64_t m = k; m < second_count; ++m)
        high.add(packed, second[m], m, with_images, lv, rc2v, shiftv);
    low.store(f, e);
    high.store(f + 4, e + 4);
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
