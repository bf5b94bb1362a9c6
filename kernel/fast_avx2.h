// The fast kernel's evaluator with AVX2: four row entries at a time.
//
// Every lane performs the same IEEE operations, in the same order and with
// the same groupings, as the scalar pieces in forcefield.h, so each lane's
// bits equal the scalar ones; AVX2's division and square root are correctly
// rounded like the scalar instructions.  The code is compiled for AVX2 only
// (never FMA, which would fuse products into sums) and is called only after
// a run-time check of the processor.
#ifndef TESSARADYN_FAST_AVX2_H
#define TESSARADYN_FAST_AVX2_H

#include "fast_rows.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSARADYN_HAVE_AVX2_PATH 1

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace tessaradyn {
namespace fast {
namespace avx2 {

// std::round of four quotients: to the nearest integer, halves away from
// zero, which no SIMD rounding mode does.  Adding the largest double below
// one half, with the sign of q, and truncating gives exactly that: a
// fraction below one half stays below the next integer even after the sum
// is rounded, a fraction of one half or more reaches it, values beyond 2^52
// are integers already and stay, -0 and negative fractions keep their sign,
// and NaN and +-inf pass through unchanged.  (The tests hold it against
// std::round on ties, neighbours of ties and random bit patterns.)
inline __m256d round_half_away(__m256d q) {
    const __m256d sign_bit = _mm256_set1_pd(-0.0);
    const __m256d below_half = _mm256_set1_pd(0.49999999999999994);
    const __m256d nudge = _mm256_or_pd(_mm256_and_pd(q, sign_bit), below_half);
    return _mm256_round_pd(_mm256_add_pd(q, nudge), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

// minimum_image() of four components.
inline __m256d minimum_image(__m256d x, __m256d l) {
    const __m256d n = round_half_away(_mm256_div_pd(x, l));
    return _mm256_sub_pd(x, _mm256_mul_pd(n, l));
}

// The same minimum image with the quotient taken as x * (1/l), one product
// in place of a division; only the integer n = round(q) enters the result,
// and it is the same whenever q' = x * (1/l) lies farther from every
// half-integer than q' can lie from the exact quotient q = x / l (at most
// three half-ulps of q', since 1/l is within half an ulp).  Lanes closer
// than 2^-49 |q'| to a half-integer, or with |q'| beyond 2^48, NaN or
// infinite, are flagged in `doubtful`, for the caller to take the division.
inline __m256d minimum_image_by_reciprocal(__m256d x, __m256d l, __m256d inverse_l,
                                           __m256d &doubtful) {
    const __m256d sign_bit = _mm256_set1_pd(-0.0);
    const __m256d q = _mm256_mul_pd(x, inverse_l);
    const __m256d n = round_half_away(q);
    const __m256d off_integer = _mm256_andnot_pd(sign_bit, _mm256_sub_pd(q, n));  // exact
    const __m256d margin = _mm256_mul_pd(_mm256_andnot_pd(sign_bit, q), _mm256_set1_pd(0x1p-49));
    const __m256d clear = _mm256_cmp_pd(off_integer, _mm256_sub_pd(_mm256_set1_pd(0.5), margin),
                                        _CMP_LT_OQ);
    doubtful = _mm256_or_pd(doubtful, _mm256_andnot_pd(clear, _mm256_castsi256_pd(
                                                                  _mm256_set1_epi64x(-1))));
    return _mm256_sub_pd(x, _mm256_mul_pd(n, l));
}

// Minimum images of the Dim components of four displacements: by the
// reciprocal where the box allows it, by division for a whole block as soon
// as one of its lanes is in doubt.
template <int Dim>
inline void minimum_images(const __m256d (&x)[Dim], double edge, const BoxReciprocal &box,
                           __m256d (&rij)[Dim]) {
    const __m256d l = _mm256_set1_pd(edge);
    if (box.usable) {
        const __m256d inverse_l = _mm256_set1_pd(box.inverse_l);
        __m256d doubtful = _mm256_setzero_pd();
        for (int c = 0; c < Dim; ++c)
            rij[c] = minimum_image_by_reciprocal(x[c], l, inverse_l, doubtful);
        if (_mm256_movemask_pd(doubtful) == 0) return;
    }
    for (int c = 0; c < Dim; ++c) rij[c] = minimum_image(x[c], l);
}

// Order in which the lanes selected by a 4-bit mask are packed to the
// front: for each mask a byte of four 2-bit source lanes, eight masks to a
// word.  Built at compile time, so it lives in the code as two immediates.
constexpr uint64_t packed_lane_order(int first_mask) {
    uint64_t word = 0;
    for (int mask = first_mask + 7; mask >= first_mask; --mask) {
        uint64_t order = 0;
        int out = 0;
        for (int lane = 0; lane < 4; ++lane)
            if (mask & (1 << lane)) order |= uint64_t(lane) << (2 * out++);
        word = (word << 8) | order;
    }
    return word;
}

// Packs the lanes selected by `mask` to the front of a vector, in lane
// order, for doubles (eight 32-bit indices) and for 32-bit partners.
struct LanePacker {
    __m256i double_lanes;
    __m128i int_lanes;

    explicit LanePacker(int mask) {
        constexpr uint64_t kLow = packed_lane_order(0), kHigh = packed_lane_order(8);
        const uint32_t order =
            static_cast<uint32_t>(((mask < 8 ? kLow : kHigh) >> (8 * (mask & 7))) & 0xff);
        const __m256i source = _mm256_and_si256(
            _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(order)),
                              _mm256_setr_epi32(0, 0, 2, 2, 4, 4, 6, 6)),
            _mm256_set1_epi32(3));
        double_lanes = _mm256_add_epi32(_mm256_slli_epi32(source, 1),
                                        _mm256_setr_epi32(0, 1, 0, 1, 0, 1, 0, 1));
        int_lanes = _mm256_castsi256_si128(
            _mm256_permutevar8x32_epi32(source, _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0)));
    }

    void store(double *to, __m256d v) const {
        _mm256_storeu_pd(to, _mm256_castps_pd(
                                 _mm256_permutevar8x32_ps(_mm256_castpd_ps(v), double_lanes)));
    }
    void store(int32_t *to, __m128i v) const {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to),
                         _mm_castps_si128(_mm_permutevar_ps(_mm_castsi128_ps(v), int_lanes)));
    }
};

// base[index[lane]] for four lanes.  Four scalar loads beat the gather
// instruction on the processors measured.
inline __m256d gather(const double *base, const int32_t *index) {
    return _mm256_setr_pd(base[index[0]], base[index[1]], base[index[2]], base[index[3]]);
}

// Geometry of four consecutive entries of a chunk, and which of them count:
// listed in the chunk and not beyond the cutoff.
template <int Dim>
struct PairBlock {
    __m128i partner;
    __m256d rij[Dim];
    __m256d d2;
    int counted_mask;

    PairBlock(const RowChunk<Dim> &chunk, const RowContext<Dim> &ctx, int k) {
        partner = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chunk.partner + k));
        __m256d x[Dim];
        for (int c = 0; c < Dim; ++c)
            x[c] = _mm256_sub_pd(gather(ctx.pos + c * ctx.natom, chunk.partner + k),
                                 _mm256_set1_pd(ctx.posi[c]));
        minimum_images<Dim>(x, ctx.l, ctx.box, rij);
        d2 = _mm256_setzero_pd();
        for (int c = 0; c < Dim; ++c) d2 = _mm256_add_pd(d2, _mm256_mul_pd(rij[c], rij[c]));

        // Ordered greater-than, as LJCutoff::skips: a NaN distance counts.
        const __m256d skips = _mm256_cmp_pd(d2, _mm256_set1_pd(ctx.cutoff.rc2), _CMP_GT_OQ);
        const int listed = chunk.listed - k < 4 ? chunk.listed - k : 4;
        counted_mask = ~_mm256_movemask_pd(skips) & ((1 << listed) - 1);
    }
};

// LJPowers of four squared distances.
struct LJPowers4 {
    __m256d id2, id6, id12;

    explicit LJPowers4(__m256d d2) {
        id2 = _mm256_div_pd(_mm256_set1_pd(1.0), d2);
        id6 = _mm256_mul_pd(_mm256_mul_pd(id2, id2), id2);
        id12 = _mm256_mul_pd(id6, id6);
    }

    __m256d energy() const {
        return _mm256_mul_pd(_mm256_set1_pd(kLJ4), _mm256_sub_pd(id12, id6));
    }

    __m256d force_factor() const {
        return _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(kLJ24), id6),
                                           _mm256_mul_pd(_mm256_set1_pd(kLJ48), id12)),
                             id2);
    }
};

// The minimum image of every value of an array, four at a time as the
// evaluator takes them (the tail through the same lanes), for the tests.
inline void minimum_images(const double *x, double l, double *out, int64_t n) {
    const BoxReciprocal box(l);
    for (int64_t k = 0; k < n; k += 4) {
        double lanes[4] = {0.0, 0.0, 0.0, 0.0};
        for (int64_t m = k; m < n && m < k + 4; ++m) lanes[m - k] = x[m];
        const __m256d in[1] = {_mm256_loadu_pd(lanes)};
        __m256d image[1];
        minimum_images<1>(in, l, box, image);
        _mm256_storeu_pd(lanes, image[0]);
        for (int64_t m = k; m < n && m < k + 4; ++m) out[m] = lanes[m - k];
    }
}

struct Evaluator {
    template <int Dim>
    static void energies(RowChunk<Dim> &chunk, const RowContext<Dim> &ctx) {
        int counted = 0;
        for (int k = 0; k < chunk.listed; k += 4) {
            const PairBlock<Dim> block(chunk, ctx, k);
            const LanePacker packer(block.counted_mask);
            packer.store(chunk.energy + counted, LJPowers4(block.d2).energy());
            counted += __builtin_popcount(block.counted_mask);
        }
        chunk.counted = counted;
    }

    template <int Dim>
    static void energies_forces(RowChunk<Dim> &chunk, const RowContext<Dim> &ctx) {
        int counted = 0;
        int self_mask = 0;
        const __m128i atom = _mm_set1_epi32(ctx.atom);
        for (int k = 0; k < chunk.listed; k += 4) {
            const PairBlock<Dim> block(chunk, ctx, k);
            const LJPowers4 p(block.d2);
            const __m256d factor = p.force_factor();
            const LanePacker packer(block.counted_mask);
            packer.store(chunk.counted_partner + counted, block.partner);
            packer.store(chunk.energy + counted, p.energy());
            for (int c = 0; c < Dim; ++c)
                packer.store(chunk.force[c] + counted, _mm256_mul_pd(block.rij[c], factor));
            self_mask |= block.counted_mask &
                         _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(block.partner, atom)));
            counted += __builtin_popcount(block.counted_mask);
        }
        chunk.counted = counted;
        chunk.has_self_pair = self_mask != 0;
    }
};

}  // namespace avx2
}  // namespace fast
}  // namespace tessaradyn

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace tessaradyn {
namespace fast {
namespace avx2 {

using Routines = RoutinesOf<Evaluator>;

inline bool available() { return __builtin_cpu_supports("avx2"); }

}  // namespace avx2
}  // namespace fast
}  // namespace tessaradyn

#endif  // x86-64
#endif  // TESSARADYN_FAST_AVX2_H
