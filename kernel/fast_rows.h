// What the fast paths read rows with, independent of the instruction set:
// the chunk buffers, the minimum image through 1/l, and the pair-table
// reader.
//
// A pair-table row is handled in chunks.  The entries of a chunk are first
// copied into a contiguous buffer; an evaluator (fast_portable.h) then
// computes the geometry and the LJ terms of every entry independently and
// keeps only the counted ones, in row order; last, one sequential pass adds
// the counted terms to penergy and to the forces in exactly the order in
// which the plain scalar routines add them (chunked_rows.h).  Only the
// element-wise work is shared out over lanes, every running sum stays one
// chain, and the cutoff test never decides a branch.
#ifndef TESSARADYN_FAST_ROWS_H
#define TESSARADYN_FAST_ROWS_H

#include <cstdint>

#include "forcefield.h"
#include "reference.h"

namespace tessaradyn {
namespace fast {

// Row entries evaluated together; a row longer than this takes several
// chunks.  Buffers have room for one more SIMD block so that an evaluator
// may run a whole block past the last entry.
constexpr int kChunk = 128;
constexpr int kBlockSlack = 4;
constexpr int kChunkRoom = kChunk + kBlockSlack;

// 1/l, for evaluators that find the minimum image's quotient x / l as
// x * (1/l) where that provably rounds to the same integer.  Only for a box
// edge well inside the normal range, so that 1/l carries a relative error
// of at most half an ulp; otherwise usable is false.
//
// inside_limit is (63/128) l, exact for such an edge: a displacement with
// |x| below it has |x / l| < 63/128 < 1/2, so its quotient rounds to a zero
// of x's sign and its minimum image x - n l is x + 0.0 (x itself, except
// that -0 becomes +0).  Verlet-list pairs in any box larger than twice the
// list's reach are all of that kind.
struct BoxReciprocal {
    double inverse_l;
    bool usable;
    double inside_limit;

    explicit BoxReciprocal(double l)
        : inverse_l(1.0 / l), usable(l >= 0x1p-1000 && l <= 0x1p1000),
          inside_limit(usable ? l * 0.4921875 : 0.0) {}
};

// What an evaluator needs to know about the current atom i.
template <int Dim>
struct RowContext {
    const double *pos;
    int64_t natom;
    double l;
    LJCutoff cutoff;
    BoxReciprocal box;
    int32_t atom;
    double posi[Dim];
};

// One chunk of a row: the listed partners going in, the counted pairs
// (in row order) coming out.
template <int Dim>
struct RowChunk {
    int listed = 0;
    int32_t partner[kChunkRoom];

    int counted = 0;
    int32_t counted_partner[kChunkRoom];
    double energy[kChunkRoom];      // unshifted LJ energy of each counted pair
    double force[Dim][kChunkRoom];  // fij(c) of each counted pair
    bool has_self_pair = false;     // a counted partner is atom i itself
};

// minimum_image() of one component, as x + 0.0 when it lies well inside
// half a box (see BoxReciprocal::inside_limit); the test is predictable,
// since a Verlet list's pairs usually all lie there.
inline double minimum_image_in_box(double x, double l, const BoxReciprocal &box) {
    return std::fabs(x) < box.inside_limit ? x + 0.0 : tessaradyn::minimum_image(x, l);
}

// Minimum-image displacement from posi to atom j and its squared length,
// the squares summed in axis order.
template <int Dim>
inline double displacement(const double *pos, int64_t natom, const double *posi,
                           int64_t j, double l, const BoxReciprocal &box, double *rij) {
    for (int c = 0; c < Dim; ++c)
        rij[c] = minimum_image_in_box(pos[j + c * natom] - posi[c], l, box);
    double d2 = 0.0;
    for (int c = 0; c < Dim; ++c) d2 = d2 + rij[c] * rij[c];
    return d2;
}

// Hands out the rows of the pair table one chunk at a time, each as a
// contiguous run of partners followed by kBlockSlack copies of the row's own
// atom.
//
// The table is column-major: the entries of one row lie nlj apart, each in
// its own cache line, and with a power-of-two-like stride all of them fall
// into the same cache set, so a row read on its own misses on nearly every
// entry.  A table no wider than a chunk is therefore read kTileRows rows at
// a time, column by column, so that every cache line fetched serves all the
// rows it holds; the next tile's lines are prefetched meanwhile.  A tile's
// reading stops at the first column by which every one of its rows has
// ended.  Wider tables are read row by row.
class PairRowReader {
  public:
    static constexpr int kTileRows = 16;

    PairRowReader(const int32_t *ljpairs, int64_t natom, int64_t nlj, int64_t ljpwidth)
        : ljpairs_(ljpairs), natom_(natom), nlj_(nlj), width_(ljpwidth),
          tiled_(width_ <= kChunk) {}

    // Reads the entries of row i from column `next` on into chunk.partner:
    // at most kChunk of them, up to the first -1 or the row's width.
    // Returns the column to go on with, or -1 when the row has ended.
    template <int Dim>
    int64_t read(int64_t i, int64_t next, RowChunk<Dim> &chunk) {
        PairRow row = pair_row(ljpairs_, i, nlj_, width_);
        if (tiled_) {
            if (i < tile_first_ || i >= tile_first_ + tile_rows_) load_tile(i);
            row = PairRow{tile_[i - tile_first_], 1, width_};
        }
        return copy_partners(row, next, static_cast<int32_t>(i), chunk);
    }

    // Whether rows come from tiles, and so may be read in place.
    bool tiled() const { return tiled_; }
    int64_t width() const { return width_; }

    // Row i of a tiled table in place, from column 0 on: its entries up to
    // the first -1 or the row's width, then whatever the tile held before.
    // The row has room for kTileSlack more entries past its width, which
    // the caller may read and overwrite.
    int32_t *tile_row(int64_t i) {
        if (i < tile_first_ || i >= tile_first_ + tile_rows_) load_tile(i);
        return tile_[i - tile_first_];
    }
    static constexpr int kTileSlack = 8;

  private:
    template <int Dim>
    static int64_t copy_partners(const PairRow &row, int64_t next, int32_t atom,
                                 RowChunk<Dim> &chunk) {
        int listed = 0;
        int64_t m = next;
        bool ended = false;
        for (; m < row.width && listed < kChunk; ++m) {
            const int32_t j = row[m];
            if (j == kNoPartner) {
                ended = true;
                break;
            }
            chunk.partner[listed++] = j;
        }
        chunk.listed = listed;
        // Padding lanes look at atom i itself: a valid address, never counted.
        for (int k = listed; k < listed + kBlockSlack; ++k) chunk.partner[k] = atom;
        return ended || m >= row.width ? -1 : m;
    }

    void load_tile(int64_t first) {
        tile_first_ = first;
        tile_rows_ = static_cast<int>(natom_ - first < kTileRows ? natom_ - first : kTileRows);
        const uint32_t all_ended = (1u << tile_rows_) - 1;
        uint32_t ended = 0;
        for (int64_t m = 0; m < width_ && ended != all_ended; ++m) {
            const int32_t *column = ljpairs_ + first + m * nlj_;
            for (int r = 0; r < tile_rows_; ++r) {
                tile_[r][m] = column[r];
                ended |= static_cast<uint32_t>(column[r] == kNoPartner) << r;
            }
            if (first + 2 * kTileRows <= natom_) {
                __builtin_prefetch(column + kTileRows);
                __builtin_prefetch(column + 2 * kTileRows - 1);
            }
        }
    }

    const int32_t *ljpairs_;
    int64_t natom_;
    int64_t nlj_;
    int64_t width_;
    bool tiled_;
    int64_t tile_first_ = 0;
    int tile_rows_ = 0;
    int32_t tile_[kTileRows][kChunk + kTileSlack] = {};
};

}  // namespace fast
}  // namespace tessaradyn

#endif  // TESSARADYN_FAST_ROWS_H
