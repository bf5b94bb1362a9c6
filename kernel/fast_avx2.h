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

#include <algorithm>
#include <cstdlib>

#include "fast_rows.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSARADYN_HAVE_AVX2_PATH 1

#include <immintrin.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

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

// Minimum images of the Dim components of four displacements: as x + 0.0
// when every component lies well inside half a box (the usual case, so the
// branch is predictable), else by the reciprocal where the box allows it,
// by division for a whole block as soon as one of its lanes is in doubt.
template <int Dim>
inline void minimum_images(const __m256d (&x)[Dim], double edge, const BoxReciprocal &box,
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
    for (int c = 0; c < Dim; ++c) rij[c] = minimum_image(x[c], l);
}

// The same lane orders as a table, for loops that pack many blocks: for
// each 4-bit mask, eight 32-bit indices for doubles and four for 32-bit
// partners, the lanes past the selected ones repeating lane 0.  Each call
// builds its own copy in its scratch block.
struct PackTables {
    alignas(32) int32_t double_lanes[16][8];
    alignas(16) int32_t int_lanes[16][4];

    void build() {
        for (int mask = 0; mask < 16; ++mask) {
            int out = 0;
            for (int lane = 0; lane < 4; ++lane) {
                if (!(mask & (1 << lane))) continue;
                double_lanes[mask][2 * out] = 2 * lane;
                double_lanes[mask][2 * out + 1] = 2 * lane + 1;
                int_lanes[mask][out] = lane;
                ++out;
            }
            for (; out < 4; ++out) {
                double_lanes[mask][2 * out] = 0;
                double_lanes[mask][2 * out + 1] = 1;
                int_lanes[mask][out] = 0;
            }
        }
    }
};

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

    LanePacker(const PackTables &tables, int mask)
        : double_lanes(_mm256_load_si256(
              reinterpret_cast<const __m256i *>(tables.double_lanes[mask]))),
          int_lanes(_mm_load_si128(reinterpret_cast<const __m128i *>(tables.int_lanes[mask]))) {}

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

// Two or three axes take a layout of their own for the length of a call:
// the positions and the forces are copied into one scratch block, each atom's
// coordinates side by side (four doubles for three axes, two for two), so
// that one load fetches a partner and one vector operation updates a
// partner's force.  Every element still receives the same operations in the
// same order as in the scalar code; the lanes past the last axis carry
// padding that never reaches a result.
template <int Dim>
struct Packed {
    static constexpr int kStride = Dim == 3 ? 4 : 2;

    // One atom's values, lanes past kStride zero.
    static __m256d load(const double *at) {
        if (Dim == 3) return _mm256_load_pd(at);
        return _mm256_insertf128_pd(_mm256_setzero_pd(), _mm_load_pd(at), 0);
    }
    static void store(double *at, __m256d v) {
        if (Dim == 3)
            _mm256_store_pd(at, v);
        else
            _mm_store_pd(at, _mm256_castpd256_pd128(v));
    }

    // The coordinates of four atoms, axis by axis.
    static void load4(const double *pos, const int32_t *index, __m256d (&x)[Dim]) {
        if (Dim == 3) {
            const __m256d a = _mm256_load_pd(pos + 4 * int64_t(index[0]));
            const __m256d b = _mm256_load_pd(pos + 4 * int64_t(index[1]));
            const __m256d c = _mm256_load_pd(pos + 4 * int64_t(index[2]));
            const __m256d d = _mm256_load_pd(pos + 4 * int64_t(index[3]));
            const __m256d ab_even = _mm256_unpacklo_pd(a, b), ab_odd = _mm256_unpackhi_pd(a, b);
            const __m256d cd_even = _mm256_unpacklo_pd(c, d), cd_odd = _mm256_unpackhi_pd(c, d);
            x[0] = _mm256_permute2f128_pd(ab_even, cd_even, 0x20);
            x[1] = _mm256_permute2f128_pd(ab_odd, cd_odd, 0x20);
            x[Dim - 1] = _mm256_permute2f128_pd(ab_even, cd_even, 0x31);
        } else {
            const __m256d ac = _mm256_insertf128_pd(
                _mm256_castpd128_pd256(_mm_load_pd(pos + 2 * int64_t(index[0]))),
                _mm_load_pd(pos + 2 * int64_t(index[2])), 1);
            const __m256d bd = _mm256_insertf128_pd(
                _mm256_castpd128_pd256(_mm_load_pd(pos + 2 * int64_t(index[1]))),
                _mm_load_pd(pos + 2 * int64_t(index[3])), 1);
            x[0] = _mm256_unpacklo_pd(ac, bd);
            x[Dim - 1] = _mm256_unpackhi_pd(ac, bd);
        }
    }
};

// The buffers of one chunk between the stages.  The second stage reads the
// near pairs 8 bytes per entry and writes terms 32 bytes per entry; a load
// at the same offset within a 4 KiB page as a store still in flight waits
// for it (the processor compares only those address bits), so every near
// array starts at the same offset in a page of its own, far enough ahead of
// the terms' offset that the two never meet within one chunk.
template <int Dim>
struct RowBuffers {
    static constexpr size_t kPage = 4096;
    static constexpr size_t kNearOffset = 3392;
    static constexpr size_t kPages = 2 + Dim + 2 + 2;  // terms, rij, d2, partners, spill, tables
    static constexpr size_t kBytes = kPages * kPage;

    explicit RowBuffers(char *block) {
        term = reinterpret_cast<double(*)[4]>(block);
        for (int c = 0; c < Dim; ++c) rij[c] = near_array<double>(block, 2 + c);
        d2 = near_array<double>(block, 2 + Dim);
        partner = near_array<int32_t>(block, 3 + Dim);
        pack = reinterpret_cast<PackTables *>(block + (5 + Dim) * kPage);
        pack->build();
        // Lanes a second stage computes past the last pair see unit distances.
        for (int k = 0; k < kChunkRoom; ++k) {
            d2[k] = 1.0;
            for (int c = 0; c < Dim; ++c) rij[c][k] = 0.0;
        }
    }

    double (*term)[4];  // counted pairs as (fij(0), fij(1), fij(2) or 0, energy)
    double *rij[Dim];   // the near pairs, axis by axis
    double *d2;
    int32_t *partner;
    PackTables *pack;
    bool has_self_pair = false;

  private:
    template <class T>
    static T *near_array(char *block, size_t page) {
        return reinterpret_cast<T *>(block + page * kPage + kNearOffset);
    }
};

// One scratch block per call: the row buffers, packed positions, then
// packed forces.
template <int Dim>
class PackedScratch {
  public:
    PackedScratch(int64_t natom, bool with_forces) {
        const size_t atoms = sizeof(double) * Packed<Dim>::kStride *
                             static_cast<size_t>(natom) * (with_forces ? 2 : 1);
        const size_t page = RowBuffers<Dim>::kPage;
        size_t bytes = RowBuffers<Dim>::kBytes + (atoms + page - 1) / page * page;
        // A block this large is mapped afresh by the allocator on every
        // call; on huge pages its first touch costs one fault per 2 MiB
        // instead of one per 4 KiB.
        const size_t alignment = bytes >= kHugePage ? kHugePage : page;
        bytes = (bytes + alignment - 1) / alignment * alignment;
        block_ = static_cast<char *>(std::aligned_alloc(alignment, bytes));
        if (!block_) return;
#if defined(MADV_HUGEPAGE)
        if (alignment == kHugePage) madvise(block_, bytes, MADV_HUGEPAGE);
#endif
        buffers = block_;
        pos = reinterpret_cast<double *>(block_ + RowBuffers<Dim>::kBytes);
        force = with_forces ? pos + Packed<Dim>::kStride * natom : nullptr;
    }
    ~PackedScratch() { std::free(block_); }
    PackedScratch(const PackedScratch &) = delete;
    PackedScratch &operator=(const PackedScratch &) = delete;

    bool ok() const { return block_ != nullptr; }

    char *buffers = nullptr;
    double *pos = nullptr;
    double *force = nullptr;

  private:
    static constexpr size_t kHugePage = size_t(2) << 20;
    char *block_ = nullptr;
};

// Entries of a row before its first -1, eight compared at a time; the row
// has room for PairRowReader::kTileSlack entries past its width.
inline int row_length(const int32_t *row, int64_t width) {
    const __m256i none = _mm256_set1_epi32(kNoPartner);
    for (int64_t m = 0; m < width; m += 8) {
        const __m256i entries = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + m));
        const int ended = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(entries, none)));
        if (ended) return static_cast<int>(std::min<int64_t>(m + __builtin_ctz(ended), width));
    }
    return static_cast<int>(width);
}

// The counted LJ energies of the previous chunk, not yet added to penergy.
// They are added in row order, a few at a time in the next chunk's first
// stage and the rest before anything else joins the sum, so the order of
// the additions is that of the scalar code.
class PendingEnergies {
  public:
    static constexpr int kPerBlock = 3;

    PendingEnergies(const double *energy, int stride, double shift)
        : energy_(energy), stride_(stride), shift_(shift) {}

    double add_some(double penergy) {
        if (next_ + kPerBlock > count_) return add_rest(penergy);
        const double *e = energy_ + stride_ * next_;
        for (int k = 0; k < kPerBlock; ++k) penergy = (penergy + e[stride_ * k]) + shift_;
        next_ += kPerBlock;
        return penergy;
    }
    double add_rest(double penergy) {
        for (; next_ < count_; ++next_) penergy = (penergy + energy_[stride_ * next_]) + shift_;
        return penergy;
    }
    // The energies now in the buffer, once the previous ones are all added.
    void reset(int count) {
        count_ = count;
        next_ = 0;
    }

  private:
    const double *energy_;
    int stride_;
    double shift_;
    int count_ = 0;
    int next_ = 0;
};

template <int Dim>
class PackedRows {
  public:
    static constexpr int S = Packed<Dim>::kStride;

    PackedRows(const double *pos, int64_t natom, double l, double rc, char *buffers,
               double *packed_pos, double *packed_force)
        : natom_(natom), l_(l), cutoff_(rc), box_(l), buffers_(buffers), pos_(packed_pos),
          force_(packed_force) {
        for (int64_t i = 0; i < natom; ++i) {
            for (int c = 0; c < S; ++c) pos_[S * i + c] = c < Dim ? pos[i + c * natom] : 0.0;
            if (force_)
                for (int c = 0; c < S; ++c) force_[S * i + c] = 0.0;
        }
    }

    // Over positions packed already, for evaluating rows without forces of
    // its own (the threaded kernel's blocks).
    PackedRows(int64_t natom, double l, double rc, char *buffers, double *packed_pos)
        : natom_(natom), l_(l), cutoff_(rc), box_(l), buffers_(buffers), pos_(packed_pos),
          force_(nullptr) {}

    // The forces back in the caller's column-major layout.
    void unpack_forces(double *forces) const {
        for (int c = 0; c < Dim; ++c)
            for (int64_t i = 0; i < natom_; ++i) forces[i + c * natom_] = force_[S * i + c];
    }

    // Displacement from atom i to atom j, the axes as lanes, and d2.
    double displacement(__m256d posi, int64_t j, __m256d &rij) const {
        const __m256d x[1] = {_mm256_sub_pd(Packed<Dim>::load(pos_ + S * j), posi)};
        __m256d image[1];
        minimum_images<1>(x, l_, box_, image);
        rij = image[0];
        alignas(32) double r[4];
        _mm256_store_pd(r, rij);
        double d2 = 0.0;
        for (int c = 0; c < Dim; ++c) d2 = d2 + r[c] * r[c];
        return d2;
    }

    // Geometry of the block of four entries from index on.
    void block_geometry(const int32_t *index, __m256d posi_axis[Dim], __m256d (&rij)[Dim],
                        __m256d &d2) const {
        __m256d x[Dim];
        Packed<Dim>::load4(pos_, index, x);
        for (int c = 0; c < Dim; ++c) x[c] = _mm256_sub_pd(x[c], posi_axis[c]);
        minimum_images<Dim>(x, l_, box_, rij);
        d2 = _mm256_setzero_pd();
        for (int c = 0; c < Dim; ++c) d2 = _mm256_add_pd(d2, _mm256_mul_pd(rij[c], rij[c]));
    }

    // First stage: the geometry of every entry of a chunk; the counted
    // ones are packed to the front of `near`, in row order, so that the LJ
    // arithmetic runs on counted pairs only (for energies alone, only their
    // distances are kept).  Whole blocks first, then the last, part-listed
    // one, whose padding lanes are masked off.
    template <bool kForces>
    int near_pairs(const int32_t *partner, int listed, __m256d posi_axis[Dim], int32_t atom,
                   RowBuffers<Dim> &near, PendingEnergies &pending, double &penergy) const {
        int counted = 0, self_mask = 0;
        const __m128i atom_lanes = _mm_set1_epi32(atom);
        const __m256d rc2 = _mm256_set1_pd(cutoff_.rc2);
        auto block = [&](int k, int listed_lanes) {
            __m256d rij[Dim], d2;
            block_geometry(partner + k, posi_axis, rij, d2);
            // Ordered greater-than, as LJCutoff::skips: a NaN distance counts.
            const int mask =
                ~_mm256_movemask_pd(_mm256_cmp_pd(d2, rc2, _CMP_GT_OQ)) & listed_lanes;
            const LanePacker packer(*near.pack, mask);
            packer.store(near.d2 + counted, d2);
            if (kForces) {
                const __m128i j = _mm_loadu_si128(reinterpret_cast<const __m128i *>(partner + k));
                packer.store(near.partner + counted, j);
                for (int c = 0; c < Dim; ++c) packer.store(near.rij[c] + counted, rij[c]);
                self_mask |=
                    mask & _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(j, atom_lanes)));
            }
            counted += __builtin_popcount(mask);
            // The previous chunk's energies join the sum meanwhile, so that
            // its chain of additions overlaps this chunk's geometry.
            penergy = pending.add_some(penergy);
        };
        const int whole = listed & ~3;
        for (int k = 0; k < whole; k += 4) block(k, 0xf);
        if (whole < listed) block(whole, (1 << (listed - whole)) - 1);
        near.has_self_pair = self_mask != 0;
        return counted;
    }

    // Second stage, energy only: the unshifted LJ energy of each counted
    // pair (a whole block past the last one is computed and not used).
    static void energies(const RowBuffers<Dim> &near, int counted, double *energy) {
        for (int k = 0; k < counted; k += 4)
            _mm256_store_pd(energy + k, LJPowers4(_mm256_load_pd(near.d2 + k)).energy());
    }

    // Second stage with forces: each counted pair as one packed vector
    // (fij(0), fij(1), fij(2) or 0, energy).
    static void terms(RowBuffers<Dim> &near, int counted) {
        for (int k = 0; k < counted; k += 4) {
            const LJPowers4 p(_mm256_load_pd(near.d2 + k));
            const __m256d factor = p.force_factor();
            const __m256d f0 = _mm256_mul_pd(_mm256_load_pd(near.rij[0] + k), factor);
            const __m256d f1 = _mm256_mul_pd(_mm256_load_pd(near.rij[1] + k), factor);
            const __m256d f2 = Dim == 3
                                   ? _mm256_mul_pd(_mm256_load_pd(near.rij[Dim - 1] + k), factor)
                                   : _mm256_setzero_pd();
            const __m256d e = p.energy();
            const __m256d t0 = _mm256_unpacklo_pd(f0, f1), t1 = _mm256_unpackhi_pd(f0, f1);
            const __m256d t2 = _mm256_unpacklo_pd(f2, e), t3 = _mm256_unpackhi_pd(f2, e);
            _mm256_store_pd(near.term[k], _mm256_permute2f128_pd(t0, t2, 0x20));
            _mm256_store_pd(near.term[k + 1], _mm256_permute2f128_pd(t1, t3, 0x20));
            _mm256_store_pd(near.term[k + 2], _mm256_permute2f128_pd(t0, t2, 0x31));
            _mm256_store_pd(near.term[k + 3], _mm256_permute2f128_pd(t1, t3, 0x31));
        }
    }

    // Applies a chunk's forces: for each pair in row order, row i gains fij,
    // then row j loses it.  fi holds row i's force; a chunk with a self pair
    // goes through memory instead.  (The energies are added later, see
    // PendingEnergies.)
    void apply(int64_t i, __m256d &fi, int counted, const RowBuffers<Dim> &t) const {
        if (t.has_self_pair) {
            double *own = force_ + S * i;
            Packed<Dim>::store(own, fi);
            for (int k = 0; k < counted; ++k) {
                const __m256d f = _mm256_load_pd(t.term[k]);
                Packed<Dim>::store(own, _mm256_add_pd(Packed<Dim>::load(own), f));
                double *other = force_ + S * int64_t(t.partner[k]);
                Packed<Dim>::store(other, _mm256_sub_pd(Packed<Dim>::load(other), f));
            }
            fi = Packed<Dim>::load(own);
            return;
        }
        for (int k = 0; k < counted; ++k) {
            const __m256d f = _mm256_load_pd(t.term[k]);
            fi = _mm256_add_pd(fi, f);
            double *other = force_ + S * int64_t(t.partner[k]);
            Packed<Dim>::store(other, _mm256_sub_pd(Packed<Dim>::load(other), f));
        }
    }

    // Potential energy, and with kForces the packed forces, over all atoms.
    template <bool kForces>
    double visit(const int32_t *bondpairs, const int32_t *ljpairs, int32_t nlj,
                 int32_t ljpwidth) const {
        double penergy = 0.0;
        const double shift = cutoff_.shift;
        PairRowReader reader(ljpairs, natom_, nlj, ljpwidth);
        RowChunk<1> chunk;  // only its partner list is used
        RowBuffers<Dim> near(buffers_);
        double *energy = near.term[0];  // energy-only chunks reuse the space
        PendingEnergies pending(kForces ? &near.term[0][3] : energy, kForces ? 4 : 1, shift);

        for (int64_t i = 0; i < natom_; ++i) {
            const __m256d posi = Packed<Dim>::load(pos_ + S * i);
            __m256d posi_axis[Dim];
            for (int c = 0; c < Dim; ++c) posi_axis[c] = _mm256_set1_pd(pos_[S * i + c]);

            const int32_t jb = bondpairs[i];
            bool has_bond_term = jb != kNoPartner;
            double bond_term = 0.0;
            if (has_bond_term) {
                __m256d rij;
                const double d2 = displacement(posi, jb, rij);
                if (kForces) {
                    const BondStretch bond(d2);
                    bond_term = bond.energy;
                    // bond.force() lane by lane.
                    const __m256d f = _mm256_mul_pd(_mm256_div_pd(rij, _mm256_set1_pd(bond.d)),
                                                    _mm256_set1_pd(bond.kdr0));
                    double *own = force_ + S * i;
                    Packed<Dim>::store(own, _mm256_add_pd(Packed<Dim>::load(own), f));
                    double *other = force_ + S * int64_t(jb);
                    Packed<Dim>::store(other, _mm256_sub_pd(Packed<Dim>::load(other), f));
                } else {
                    bond_term = bond_energy(d2);
                }
            }

            __m256d fi = kForces ? Packed<Dim>::load(force_ + S * i) : _mm256_setzero_pd();
            const int32_t atom = static_cast<int32_t>(i);
            for (int64_t next = 0; next >= 0;) {
                const int32_t *partner;
                int listed;
                if (reader.tiled()) {
                    // A tiled row fits one chunk and is read where it lies.
                    int32_t *row = reader.tile_row(i);
                    listed = row_length(row, reader.width());
                    for (int k = listed; k < listed + kBlockSlack; ++k) row[k] = atom;
                    partner = row;
                    next = -1;
                } else {
                    next = reader.read(i, next, chunk);
                    partner = chunk.partner;
                    listed = chunk.listed;
                }
                const int counted =
                    near_pairs<kForces>(partner, listed, posi_axis, atom, near, pending, penergy);
                penergy = pending.add_rest(penergy);
                // The bond term follows the previous row's LJ terms and
                // precedes this row's.
                if (has_bond_term) penergy = penergy + bond_term;
                has_bond_term = false;
                if (kForces) {
                    terms(near, counted);
                    apply(i, fi, counted, near);
                } else {
                    energies(near, counted, energy);
                }
                pending.reset(counted);
            }
            if (kForces) Packed<Dim>::store(force_ + S * i, fi);
        }
        return pending.add_rest(penergy);
    }

  private:
    int64_t natom_;
    double l_;
    LJCutoff cutoff_;
    BoxReciprocal box_;
    char *buffers_;
    double *pos_;
    double *force_;
};

// The routines: two and three axes through the packed layout, everything
// else (and a call whose scratch block cannot be had) as the evaluator's
// chunks over the caller's arrays.
struct Routines {
    template <int Dim>
    static bool energy_for(int64_t d, const double *pos, int64_t n, double l, double rc,
                           double *penergy, const int32_t *bondpairs,
                           const int32_t *ljpairs, int32_t nlj, int32_t ljpwidth) {
        if (d != Dim || n == 0) return false;
        PackedScratch<Dim> scratch(n, false);
        if (!scratch.ok()) return false;
        const PackedRows<Dim> rows(pos, n, l, rc, scratch.buffers, scratch.pos, nullptr);
        *penergy = rows.template visit<false>(bondpairs, ljpairs, nlj, ljpwidth);
        return true;
    }

    template <int Dim>
    static bool energy_forces_for(int64_t d, const double *pos, int64_t n, double l,
                                  double rc, double *penergy, double *forces,
                                  const int32_t *bondpairs, const int32_t *ljpairs,
                                  int32_t nlj, int32_t ljpwidth) {
        if (d != Dim || n == 0) return false;
        PackedScratch<Dim> scratch(n, true);
        if (!scratch.ok()) return false;
        const PackedRows<Dim> rows(pos, n, l, rc, scratch.buffers, scratch.pos, scratch.force);
        *penergy = rows.template visit<true>(bondpairs, ljpairs, nlj, ljpwidth);
        rows.unpack_forces(forces);
        return true;
    }

    static void calcenergy(const double *pos, const double *l, const double *rc,
                           double *penergy, const int32_t *bondpairs,
                           const int32_t *ljpairs, const int32_t *dim,
                           const int32_t *natom, const int32_t *nbond,
                           const int32_t *nlj, const int32_t *ljpwidth) {
        const int64_t n = count_or_zero(*natom);
        const int64_t d = count_or_zero(*dim);
        if (energy_for<2>(d, pos, n, *l, *rc, penergy, bondpairs, ljpairs, *nlj, *ljpwidth) ||
            energy_for<3>(d, pos, n, *l, *rc, penergy, bondpairs, ljpairs, *nlj, *ljpwidth))
            return;
        RoutinesOf<Evaluator>::calcenergy(pos, l, rc, penergy, bondpairs, ljpairs, dim,
                                          natom, nbond, nlj, ljpwidth);
    }

    static void calcenergyforces(const double *pos, const double *l, const double *rc,
                                 double *penergy, double *forces,
                                 const int32_t *bondpairs, const int32_t *ljpairs,
                                 const int32_t *dim, const int32_t *natom,
                                 const int32_t *nbond, const int32_t *nlj,
                                 const int32_t *ljpwidth) {
        const int64_t n = count_or_zero(*natom);
        const int64_t d = count_or_zero(*dim);
        if (energy_forces_for<2>(d, pos, n, *l, *rc, penergy, forces, bondpairs, ljpairs,
                                 *nlj, *ljpwidth) ||
            energy_forces_for<3>(d, pos, n, *l, *rc, penergy, forces, bondpairs, ljpairs,
                                 *nlj, *ljpwidth))
            return;
        RoutinesOf<Evaluator>::calcenergyforces(pos, l, rc, penergy, forces, bondpairs,
                                                ljpairs, dim, natom, nbond, nlj, ljpwidth);
    }

    static constexpr auto vvintegrate = velocity_verlet_step<calcenergyforces>;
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

inline bool available() { return __builtin_cpu_supports("avx2"); }

}  // namespace avx2
}  // namespace fast
}  // namespace tessaradyn

#endif  // x86-64
#endif  // TESSARADYN_FAST_AVX2_H
