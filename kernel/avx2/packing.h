// The packed layout of one call: positions and forces side by side per atom
// in one scratch block, the row buffers between the two stages of a chunk,
// and the tables that pack the counted lanes of a block to the front.
#ifndef TESSARADYN_AVX2_PACKING_H
#define TESSARADYN_AVX2_PACKING_H

#if !defined(TESSARADYN_AVX2_REGION)
#error "include fast_avx2.h, which compiles this header for AVX2"
#endif

namespace tessaradyn {
namespace fast {
namespace avx2 {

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

// Order in which the lanes selected by a 4-bit mask are packed to the
// front, as a table: for each mask, eight 32-bit indices for doubles and
// four for 32-bit partners, the lanes past the selected ones repeating lane
// 0.  Each call builds its own copy in its scratch block.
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

// Packs the lanes selected by `mask` to the front of a vector, in lane
// order, for doubles (eight 32-bit indices) and for 32-bit partners.
struct LanePacker {
    __m256i double_lanes;
    __m128i int_lanes;

    LanePacker(const PackTables &tables, int mask)
        : double_lanes(_mm256_load_si256(
              reinterpret_cast<const __m256i *>(tables.double_lanes[mask]))),
          int_lanes(_mm_load_si128(reinterpret_cast<const __m128i *>(tables.int_lanes[mask]))) {}

    void store(double *to, __m256d v) const {
        _mm256_storeu_pd(to, _mm256_castps_pd(
                                 _mm256_permutevar8x32_ps(_mm256_castpd_ps(v), double_lanes)));
    }
    void store(int32_t *to, __m128i v) const {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to),
                         _mm_castps_si128(_mm_permutevar_ps(_mm_castsi128_ps(v), int_lanes)));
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

}  // namespace avx2
}  // namespace fast
}  // namespace tessaradyn

#endif  // TESSARADYN_AVX2_PACKING_H
