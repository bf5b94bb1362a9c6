// The engine's Verlet list: a full list (every pair in the rows of both of
// its atoms), each atom's partners in ascending atom number, holding every
// pair whose distance d2 (geometry.h) is at most (rc + skin)^2 at the
// positions of the build, bonded pairs left out when asked.
//
// The force of an atom skips listed partners beyond rc, so every list that
// holds all pairs within rc, in ascending order, gives the same bits: the
// skin decides only how often the list is built, never a result.  The
// list stays valid while no two atoms have together moved more than the
// skin from where they were at the build (a pair's distance changes by at
// most the sum of its atoms' moves): the engine (engine.h) keeps it while
// the square roots of the two largest squared displacements (summed over
// the axes) add up to at most the skin, push_off.h while every atom has
// moved at most skin/2 (a looser form of the same bound); with skin 0 that
// is no movement at all.  Both check every step at the positions where
// they take the forces.
//
// The build: atoms are sorted into a cell grid (cells at least half the
// reach wide along each axis, coordinates wrapped into [0, l)), then each
// block of atoms, on whichever thread claims it, gathers the atoms of the
// cells around each of its atoms and keeps those within reach; the rows are
// then that relation transposed (row j: every i that kept j, i ascending),
// which puts them in ascending order without a sort.
// Each entry also keeps its pair's image at the build, per axis
// n = round_half_away(dx / l) of the minimum image (dx = x_j - x_i of the
// unwrapped coordinates), as an 8-bit integer; where some |dx / l| is not
// below 127 (or not finite), no images are kept at this build.
// While the list is valid every listed pair's |dx - n l| per axis is at
// most rc + 2 skin (it was at most rc + skin and its two atoms moved at
// most skin together), so where l/2 exceeds that, round_half_away(dx / l)
// is still n and the minimum image dx - n l can be formed without the
// division and the rounding: the same operations on the same n, the same bits
// (images_hold()).  Elsewhere the forces take the image afresh.
//
// The build's distance is taken between the wrapped coordinates, the image
// chosen per axis by comparison (d - l above l/2, d + l below -l/2), which
// needs no division; it differs from the forces' minimum image by
// roundings of the coordinates themselves, a few ulps of the largest |x|
// and of l per axis.  The reach is widened by a bound of those
// (rounding_slack), so that no pair the skin promises is left out however
// far the unwrapped coordinates have run from the origin; a pair listed in
// excess is skipped by the forces anyway.
//
// Pruning (prune()): a list built with a longer reach (rc + an outer skin)
// is cut down, at later positions, to the pairs that a build there with
// reach rc + skin would keep: each row's partners, ascending, whose build
// distance (the wrapped coordinates at those positions, the same
// operations, the same rounding_slack and reach) is within reach.  Where
// the outer list still holds every pair the skin promises (its atoms'
// two longest moves since its build, added to the skin, within the outer
// skin), the pruned list holds exactly the pairs of such a build; where it
// does not, the engine builds anew.  The images are the outer build's
// (equal to a build's while its pairs stay within half a box).
//
// Where the engine keeps its own storage order (engine.h), the rows hold
// storage places, still in ascending atom NUMBER: original[k] is the
// number of stored atom k, source[i] the place of atom number i, and the
// build scans its sources in ascending number (the transposition then
// orders every row by number, as above).  upper(k) is where the partners
// of higher number than k's begin in row k (the energy share's).
#ifndef TESSARADYN_ENGINE_NEIGHBOUR_LIST_H
#define TESSARADYN_ENGINE_NEIGHBOUR_LIST_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "blocks.h"
#include "bonds.h"
#include "geometry.h"
#include "parallel.h"
#include "scan_avx2.h"

namespace tessaradyn {
namespace engine {

// A reach this much beyond rc + skin, so that no rounding of a distance
// at the build leaves out a pair the skin promises; extra pairs change
// nothing.
constexpr double kReachMargin = 1.0 + 1e-10;
// Cells this much wider than the reach, against the rounding of cell
// indices.
constexpr double kCellMargin = 1.0 + 1e-8;

// Entry k of four consecutive atoms' rows side by side (lane m: atom
// i0 + m, its partner k and that pair's image n per axis), for the AVX2
// forces: one load per entry where the rows would take four.  A lane whose
// row is shorter holds its own atom (never a partner) and image 0.
struct LaneEntry {
    int32_t j[4];
    Image n[kImageStride][4];  // n[a][m]: axis a of lane m
};

struct BlockRows {
    std::vector<int64_t> start;     // row of atom begin + k: partners[start[k] .. start[k+1])
    std::vector<int64_t> upper;     // row k's partners of higher number: from start[k] + upper[k]
    std::vector<int32_t> partners;
    std::vector<Image> images;      // kImageStride per partner: n per axis, then 0
    std::vector<int64_t> fill;      // scratch of the build
    // With lanes on: the rows of atoms begin + 4q .. begin + 4q + 3 as
    // lane_entries[lane_start[q] .. lane_start[q + 1]), for every whole
    // group of four in the block.
    std::vector<int64_t> lane_start;
    std::vector<LaneEntry> lane_entries;
};

inline bool avx2_scan_available() {
#if defined(TESSARADYN_ENGINE_HAVE_AVX2_SCAN)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

class NeighbourList {
  public:
    int64_t builds = 0;
    // The AVX2 scan where the processor has it (the same pairs in the same
    // order); off, the scalar scan alone.
    bool vector_scan = true;
    // Also lay the rows out four atoms side by side (LaneEntry); the
    // images are then kept in those entries alone (images() is null).
    bool lanes = false;

    // The side-by-side entries of atoms i0 .. i0 + 3 (i0 a multiple of
    // four, all four in one block); count is the longest of their rows.
    const LaneEntry *lane_rows(int64_t i0, int64_t &count) const {
        const BlockRows &b = rows_[i0 / kBlockAtoms];
        const int64_t q = (i0 - (i0 / kBlockAtoms) * kBlockAtoms) / 4;
        count = b.lane_start[q + 1] - b.lane_start[q];
        return b.lane_entries.data() + b.lane_start[q];
    }
    // Whether the images of this build hold (in the rows, or in the
    // side-by-side entries where those are laid out).
    bool images_hold() const { return images_hold_; }

    // The first of row i's partners of higher number than i's.
    int64_t upper(int64_t i) const {
        return rows_[i / kBlockAtoms].upper[i - (i / kBlockAtoms) * kBlockAtoms];
    }

    const int32_t *row(int64_t i, int64_t &count) const {
        const BlockRows &b = rows_[i / kBlockAtoms];
        const int64_t k = i - (i / kBlockAtoms) * kBlockAtoms;
        count = b.start[k + 1] - b.start[k];
        return b.partners.data() + b.start[k];
    }

    // The images of row i's partners (DIM per partner), or null where the
    // forces must take the minimum image afresh.
    template <int DIM>
    const Image *images(int64_t i) const {
        if (!images_hold_ || !row_images_) return nullptr;
        const BlockRows &b = rows_[i / kBlockAtoms];
        const int64_t k = i - (i / kBlockAtoms) * kBlockAtoms;
        return b.images.data() + b.start[k] * kImageStride;
    }

    int64_t pairs() const {
        int64_t total = 0;
        for (const BlockRows &b : rows_) total += static_cast<int64_t>(b.partners.size());
        return total;
    }

    template <int DIM>
    void build(const Positions<DIM> &p, const Blocks &blocks, const Bonds &bonds,
               bool exclude_bonded, double rc, double skin, const Runner &runner,
               const int32_t *source = nullptr, const int32_t *original = nullptr) {
        const int64_t n = p.n;
        const double reach = rc + skin + rounding_slack(p, blocks, runner);
        const double reach2 = (reach * reach) * kReachMargin;
        const double l = p.l;
        // Kept images serve while every listed pair stays well inside half
        // the box along each axis.
        bool images_hold = 0.5 * l > (rc + 2.0 * skin) * kImageMargin;
        const double inverse_l = 1.0 / l;

        // Cells per axis: as many as fit at least half the reach wide (the
        // partners of an atom lie within two cells of its own), and no
        // more than about two per atom in all (a dilute system's grid
        // would be mostly empty).  Wider cells only cost time.
        int64_t cells[3] = {1, 1, 1};
        const double most = std::floor(std::pow(2.0 * static_cast<double>(n) + 1.0, 1.0 / DIM));
        for (int a = 0; a < DIM; ++a) {
            double fit = std::floor(l / (0.5 * reach * kCellMargin));
            if (fit > most) fit = most;
            if (!(fit >= 1.0)) fit = 1.0;
            cells[a] = static_cast<int64_t>(fit);
        }
        const int64_t ncell = cells[0] * cells[1] * cells[2];
        near_cells<DIM>(cells);

        // Each atom's cell (a coordinate that is not finite goes to cell
        // 0: its energies are not finite either, and the run stops).
        cell_of_.resize(n);
        wrapped_.resize(n * DIM);
        runner.for_each(blocks.count(), [&](int64_t b) {
            for (int64_t i = blocks.begin(b); i < blocks.end(b); ++i) {
                int64_t c = 0;
                for (int a = DIM - 1; a >= 0; --a) {
                    const double x = p.pos[i + a * n];
                    double w = x - std::floor(x / l) * l;
                    int64_t k = 0;
                    if (std::isfinite(w)) {
                        const double f = std::floor(w / l * cells[a]);
                        k = f < 0.0 ? 0 : (f >= cells[a] ? cells[a] - 1 : static_cast<int64_t>(f));
                    } else {
                        w = 0.0;
                    }
                    wrapped_[i * DIM + a] = w;
                    c = c * cells[a] + k;
                }
                cell_of_[i] = c;
            }
        });
        // Counting sort: the atoms of each cell in ascending order.
        cell_start_.assign(ncell + 1, 0);
        for (int64_t i = 0; i < n; ++i) ++cell_start_[cell_of_[i] + 1];
        for (int64_t c = 0; c < ncell; ++c) cell_start_[c + 1] += cell_start_[c];
        cell_atoms_.resize(n);
        fill_.assign(cell_start_.begin(), cell_start_.end() - 1);
        for (int64_t i = 0; i < n; ++i) cell_atoms_[fill_[cell_of_[i]]++] = static_cast<int32_t>(i);
        // The wrapped coordinates in cell order, by axis, for the scans.
        // Three slots of room past the last, for the AVX2 scan's reads.
        const int64_t ns = n + 3;
        sorted_.assign(ns * DIM, 0.0);
        cell_atoms_.resize(ns, 0);
        runner.for_each(blocks.count(), [&](int64_t b) {
            for (int64_t s = blocks.begin(b); s < blocks.end(b); ++s)
                for (int a = 0; a < DIM; ++a)
                    sorted_[a * ns + s] = wrapped_[cell_atoms_[s] * DIM + a];
        });
#if defined(TESSARADYN_ENGINE_HAVE_AVX2_SCAN)
        const bool use_vector_scan = vector_scan && avx2_scan_available();
#endif
        const double half_l = 0.5 * l;

        // Each block of atoms, on whichever thread claims it, gathers the
        // atoms of the cells around each of its atoms and keeps those within
        // reach (in cell order), then sorts the kept pairs (i, j) by the
        // block of j, stably: within each group i ascends.
        const int64_t nblock = blocks.count();
        found_.resize(nblock);
        row_length_.resize(n);
        runner.for_each(nblock, [&](int64_t b) {
            Found &out = found_[b];
            std::vector<int32_t> &kept_all = out.scratch;
            std::vector<int32_t> &row_end = out.row_end;
            // kept_all[0 .. used) holds the pairs so far; its size is only
            // room (grown, never shrunk: no filling of fresh room per atom).
            int64_t used = 0;
            row_end.clear();
            int64_t from[kNearCells], to[kNearCells];
            int64_t ranges_of = -1;  // the cell whose ranges these are
            int nranges = 0;
            for (int64_t o = blocks.begin(b); o < blocks.end(b); ++o) {
                const int64_t i = source ? source[o] : o;
                if (cell_of_[i] != ranges_of) {
                    ranges_of = cell_of_[i];
                    nranges = slot_ranges<DIM>(ranges_of, cells, from, to);
                }
                const double *wi = &wrapped_[i * DIM];
                const int64_t first = used;
                int64_t candidates = 0;
                for (int k = 0; k < nranges; ++k) candidates += to[k] - from[k];
                const int64_t room = first + candidates + 3;
                if (static_cast<int64_t>(kept_all.size()) < room)
                    kept_all.resize(std::max<int64_t>(room, 2 * kept_all.size()));
                int32_t *kept = kept_all.data() + first;
                int64_t nkept = 0;
                // Every candidate is written, and the count moves on for
                // those within reach: no branch on the outcome.
                double xi[DIM];
                for (int a = 0; a < DIM; ++a) xi[a] = wi[a];
                for (int k = 0; k < nranges; ++k) {
                    int64_t s = from[k];
#if defined(TESSARADYN_ENGINE_HAVE_AVX2_SCAN)
                    if (use_vector_scan) {
                        nkept += avx2::scan_four<DIM>(sorted_.data(), ns, cell_atoms_.data(), s,
                                                      to[k], xi, l, reach2,
                                                      static_cast<int32_t>(i), kept + nkept);
                        continue;
                    }
#endif
                    for (; s < to[k]; ++s) {
                        double d2 = 0.0;
                        for (int a = 0; a < DIM; ++a) {
                            double d = sorted_[a * ns + s] - wi[a];
                            d = d > half_l ? d - l : d;
                            d = d < -half_l ? d + l : d;
                            d2 = d2 + d * d;
                        }
                        const int32_t j = cell_atoms_[s];
                        kept[nkept] = j;
                        nkept += (d2 <= reach2) & (j != i);
                    }
                }
                if (exclude_bonded) {
                    int64_t left = 0;
                    for (int64_t k = 0; k < nkept; ++k)
                        if (!bonds.bonded(i, kept[k])) kept[left++] = kept[k];
                    nkept = left;
                }
                used = first + nkept;
                row_end.push_back(static_cast<int32_t>(used));
                row_length_[i] = nkept;
            }
            // Counting sort of the pairs by the block of j (through local
            // pointers: the stores must not be taken to alias the bounds).
            out.group.assign(nblock + 1, 0);
            int32_t *group = out.group.data();
            const int32_t *kept = kept_all.data();
            const int64_t nkept = used;
            // Four counts side by side: no increment waits for the one
            // before it on the same block's count.
            out.counts.assign(4 * (nblock + 1), 0);
            int32_t *counts = out.counts.data();
            int64_t k4 = 0;
            for (; k4 + 4 <= nkept; k4 += 4)
                for (int q = 0; q < 4; ++q)
                    ++counts[4 * (kept[k4 + q] / kBlockAtoms + 1) + q];
            for (; k4 < nkept; ++k4) ++counts[4 * (kept[k4] / kBlockAtoms + 1)];
            for (int64_t g = 1; g <= nblock; ++g)
                group[g] = (counts[4 * g] + counts[4 * g + 1]) + (counts[4 * g + 2] + counts[4 * g + 3]);
            for (int64_t g = 0; g < nblock; ++g) group[g + 1] += group[g];
            out.pairs.resize(nkept);
            out.fill.assign(out.group.begin(), out.group.end() - 1);
            int32_t *fill = out.fill.data();
            Pair *pairs = out.pairs.data();
            int64_t k = 0;
            const int64_t nrows = static_cast<int64_t>(row_end.size());
            for (int64_t r = 0; r < nrows; ++r) {
                const int64_t o = blocks.begin(b) + r;
                const int32_t i = static_cast<int32_t>(source ? source[o] : o);
                const int64_t end = row_end[r];
                for (; k < end; ++k) {
                    const int32_t j = kept[k];
                    pairs[fill[j / kBlockAtoms]++] = Pair{j, i};
                }
            }
        });

        // Row j is every i that found j, in ascending order by
        // construction: the source blocks in order, and i ascending within
        // each.  The relation "within reach" is symmetric (the build's
        // distance of j from i is exactly minus that of i from j, per axis),
        // so this is every partner of j within reach, with no sort.
        rows_.resize(nblock);
        block_exact_.assign(nblock, 1);
        runner.for_each(nblock, [&](int64_t b) {
            BlockRows &out = rows_[b];
            const int64_t begin = blocks.begin(b);
            const int64_t natoms = blocks.end(b) - begin;
            // Row j is as long as j's own scan (the relation is symmetric).
            out.start.resize(natoms + 1);
            int64_t *start = out.start.data();
            start[0] = 0;
            for (int64_t r = 0; r < natoms; ++r) start[r + 1] = start[r] + row_length_[begin + r];
            out.partners.resize(start[natoms]);
            out.fill.assign(out.start.begin(), out.start.end() - 1);
            int64_t *fill = out.fill.data();
            int32_t *partners = out.partners.data();
            for (int64_t s = 0; s < nblock; ++s) {
                const Found &f = found_[s];
                const Pair *pairs = f.pairs.data();
                const int32_t from = f.group[b], to = f.group[b + 1];
                for (int32_t k = from; k < to; ++k) partners[fill[pairs[k].j - begin]++] = pairs[k].i;
            }
            set_uppers(out, begin, natoms, original);
            bool exact = true;
            if (lanes) {
                // The images in the side-by-side entries alone.
                out.images.clear();
                exact = lay_out_lanes<DIM>(p, out, begin, natoms, images_hold, inverse_l);
            } else if (images_hold) {
                // dx / l lies within reach / l < 1/2 of an integer, so any
                // rounding of an approximate quotient finds that integer,
                // round_half_away(dx / l)'s; dx * (1 / l), and the
                // truncation of it moved half away from zero, are close
                // enough by far.
                out.images.assign(out.partners.size() * kImageStride, 0);
                for (int64_t r = 0; r < natoms; ++r) {
                    const int64_t i = begin + r;
                    double xi[DIM];
                    p.load(i, xi);
                    for (int64_t k = out.start[r]; k < out.start[r + 1]; ++k) {
                        const int64_t j = out.partners[k];
                        Image *image = &out.images[k * kImageStride];
                        for (int a = 0; a < DIM; ++a) {
                            const double q = (p.pos[j + a * n] - xi[a]) * inverse_l;
                            if (!(std::fabs(q) < kLargestImage)) {
                                exact = false;
                                continue;
                            }
                            image[a] = static_cast<Image>(
                                static_cast<int64_t>(q + std::copysign(0.5, q)));
                        }
                    }
                }
            } else {
                out.images.clear();
            }
            if (!exact) block_exact_[b] = 0;
        });
        for (char e : block_exact_) images_hold = images_hold && e;
        images_hold_ = images_hold;
        row_images_ = !lanes;
        ++builds;
    }

    int64_t prunes = 0;

    // This list from `outer` (built with lanes off, a reach at least rc +
    // skin) at positions p: each of outer's rows' partners j, ascending,
    // whose build distance from i at p is within the reach of a build at p
    // with rc and skin (the build's scan's d2 and test, d2 <= reach2, so a
    // NaN is never kept); images, where outer's hold, copied with their
    // partners, into the rows and, with lanes on, the side-by-side entries.
    template <int DIM>
    void prune(const NeighbourList &outer, const Positions<DIM> &p, const Blocks &blocks,
               double rc, double skin, const Runner &runner,
               const int32_t *original = nullptr) {
        const int64_t n = p.n;
        const double reach = rc + skin + rounding_slack(p, blocks, runner);
        const double reach2 = (reach * reach) * kReachMargin;
        const double l = p.l, half_l = 0.5 * l;
        const bool with_images = outer.images_hold_;
        // The wrapped coordinates four doubles per atom (the build's
        // values), for one load per partner.
        wrapped4_.resize(4 * n);
        runner.for_each(blocks.count(), [&](int64_t b) {
            for (int64_t i = blocks.begin(b); i < blocks.end(b); ++i) {
                for (int a = 0; a < DIM; ++a) {
                    const double x = p.pos[i + a * n];
                    const double w = x - std::floor(x / l) * l;
                    wrapped4_[4 * i + a] = std::isfinite(w) ? w : 0.0;
                }
                for (int a = DIM; a < 4; ++a) wrapped4_[4 * i + a] = 0.0;
            }
        });
#if defined(TESSARADYN_ENGINE_HAVE_AVX2_SCAN)
        static_assert(kImageStride == 4, "the AVX2 prune moves an entry's images as one word");
        const bool use_vector_scan = vector_scan && avx2_scan_available() && DIM <= 3;
#endif
        const int64_t nblock = blocks.count();
        rows_.resize(nblock);
        block_exact_.assign(nblock, 1);
        runner.for_each(nblock, [&](int64_t b) {
            const BlockRows &in = outer.rows_[b];
            BlockRows &out = rows_[b];
            const int64_t begin = blocks.begin(b);
            const int64_t natoms = blocks.end(b) - begin;
            const int64_t room = static_cast<int64_t>(in.partners.size()) + 3;
            out.start.resize(natoms + 1);
            out.partners.resize(room);
            out.images.resize(with_images ? room * kImageStride : 0);
            int64_t used = 0;
            out.start[0] = 0;
            for (int64_t r = 0; r < natoms; ++r) {
                const int32_t i = static_cast<int32_t>(begin + r);
                const int64_t from = in.start[r], to = in.start[r + 1];
                const int32_t *partners = in.partners.data();
                const Image *images = with_images ? in.images.data() : nullptr;
                int32_t *kept = out.partners.data() + used;
                Image *kept_images = with_images ? out.images.data() + used * kImageStride
                                                 : nullptr;
                int64_t nkept = 0;
                int64_t k = from;
#if defined(TESSARADYN_ENGINE_HAVE_AVX2_SCAN)
                if (use_vector_scan) {
                    nkept = avx2::prune_four<DIM>(wrapped4_.data(), &wrapped4_[4 * i], l,
                                                  reach2, partners, images, from, to, kept,
                                                  kept_images);
                    k = from + (to - from) / 4 * 4;
                }
#endif
                const double *wi = &wrapped4_[4 * i];
                for (; k < to; ++k) {
                    const int32_t j = partners[k];
                    double d2 = 0.0;
                    for (int a = 0; a < DIM; ++a) {
                        double d = wrapped4_[4 * j + a] - wi[a];
                        d = d > half_l ? d - l : d;
                        d = d < -half_l ? d + l : d;
                        d2 = d2 + d * d;
                    }
                    kept[nkept] = j;
                    if (with_images)
                        for (int a = 0; a < kImageStride; ++a)
                            kept_images[nkept * kImageStride + a] = images[k * kImageStride + a];
                    nkept += d2 <= reach2;
                }
                used += nkept;
                out.start[r + 1] = used;
            }
            out.partners.resize(used);
            if (with_images) out.images.resize(used * kImageStride);
            set_uppers(out, begin, natoms, original);
            if (lanes) lay_out_lanes_with<DIM>(out, begin, natoms, with_images);
        });
        images_hold_ = with_images;
        row_images_ = true;
        ++prunes;
    }

  private:
    // Each row's first partner of higher number than its atom's (rows in
    // ascending number).
    static void set_uppers(BlockRows &out, int64_t begin, int64_t natoms,
                           const int32_t *original) {
        out.upper.resize(natoms);
        for (int64_t r = 0; r < natoms; ++r) {
            const int64_t own = original ? original[begin + r] : begin + r;
            const int32_t *row = out.partners.data() + out.start[r];
            const int64_t count = out.start[r + 1] - out.start[r];
            int64_t u = 0;
            if (original) {
                while (u < count && original[row[u]] < own) ++u;
            } else {
                while (u < count && row[u] < own) ++u;
            }
            out.upper[r] = u;
        }
    }

    // Room for the block's whole groups of four rows side by side: each
    // group as long as its longest row.  Returns the number of groups.
    static int64_t size_lanes(BlockRows &out, int64_t natoms) {
        const int64_t groups = natoms / 4;
        out.lane_start.assign(groups + 1, 0);
        for (int64_t q = 0; q < groups; ++q) {
            int64_t longest = 0;
            for (int m = 0; m < 4; ++m) {
                const int64_t r = 4 * q + m;
                longest = std::max(longest, out.start[r + 1] - out.start[r]);
            }
            out.lane_start[q + 1] = out.lane_start[q] + longest;
        }
        out.lane_entries.resize(out.lane_start[groups]);
        return groups;
    }

    // The block's whole groups of four rows side by side (LaneEntry), the
    // images copied from the rows' (with_images) or left 0.
    template <int DIM>
    static void lay_out_lanes_with(BlockRows &out, int64_t begin, int64_t natoms,
                                   bool with_images) {
        const int64_t groups = size_lanes(out, natoms);
        static_assert(kImageStride == 4, "an entry's images are one 32-bit word per lane");
        for (int64_t q = 0; q < groups; ++q) {
            LaneEntry *entries = out.lane_entries.data() + out.lane_start[q];
            const int64_t longest = out.lane_start[q + 1] - out.lane_start[q];
            const int32_t *row[4];
            const Image *images[4];
            int64_t count[4];
            for (int m = 0; m < 4; ++m) {
                const int64_t r = 4 * q + m;
                row[m] = out.partners.data() + out.start[r];
                images[m] = with_images ? out.images.data() + out.start[r] * kImageStride
                                        : nullptr;
                count[m] = out.start[r + 1] - out.start[r];
            }
            for (int64_t k = 0; k < longest; ++k) {
                // Lane m's images as one word (axis a in byte a, little-
                // endian: the entries serve the x86 AVX2 forces alone), then
                // the four words' bytes regrouped by axis (n[a], lane m in
                // byte m).
                uint32_t word[4];
                for (int m = 0; m < 4; ++m) {
                    const bool has = k < count[m];
                    entries[k].j[m] = has ? row[m][k] : static_cast<int32_t>(begin + 4 * q + m);
                    word[m] = 0;
                    if (has && with_images) std::memcpy(&word[m], images[m] + k * kImageStride, 4);
                }
                for (int a = 0; a < kImageStride; ++a) {
                    const uint32_t by_lane = ((word[0] >> (8 * a)) & 0xffu) |
                                             (((word[1] >> (8 * a)) & 0xffu) << 8) |
                                             (((word[2] >> (8 * a)) & 0xffu) << 16) |
                                             (((word[3] >> (8 * a)) & 0xffu) << 24);
                    std::memcpy(entries[k].n[a], &by_lane, 4);
                }
            }
        }
    }

    std::vector<double> wrapped4_;

    // The block's whole groups of four rows side by side (LaneEntry), with
    // their images where asked; returns whether every image was in range.
    template <int DIM>
    static bool lay_out_lanes(const Positions<DIM> &p, BlockRows &out, int64_t begin,
                              int64_t natoms, bool with_images, double inverse_l) {
        const int64_t groups = size_lanes(out, natoms);
        bool exact = true;
        for (int64_t q = 0; q < groups; ++q) {
            LaneEntry *entries = out.lane_entries.data() + out.lane_start[q];
            const int64_t longest = out.lane_start[q + 1] - out.lane_start[q];
            for (int m = 0; m < 4; ++m) {
                const int64_t r = 4 * q + m;
                const int32_t *row = out.partners.data() + out.start[r];
                const int64_t count = out.start[r + 1] - out.start[r];
                const int32_t self = static_cast<int32_t>(begin + r);
                for (int64_t k = 0; k < count; ++k) entries[k].j[m] = row[k];
                for (int64_t k = count; k < longest; ++k) entries[k].j[m] = self;
            }
            for (int64_t k = 0; k < longest; ++k)
                for (int a = 0; a < kImageStride; ++a)
                    for (int m = 0; m < 4; ++m) entries[k].n[a][m] = 0;
            if (with_images) {
#if defined(TESSARADYN_ENGINE_HAVE_AVX2_SCAN)
                exact = avx2::lane_images<DIM>(p.pos, p.n, inverse_l, begin + 4 * q, entries,
                                               longest) &&
                        exact;
#else
                exact = false;  // lanes serve the AVX2 forces alone
#endif
            }
        }
        return exact;
    }

    // 16 ulps of 1 times (the largest finite |x| + l): each wrapped
    // coordinate x - floor(x / l) l carries roundings of up to about
    // 2 eps (|x| + l), the difference and the wrap of the build two more of
    // eps l, the forces' x_j - x_i and its image about 2 eps (|x_i| + |x_j|);
    // per axis that is below 8 eps (X + l), over three axes below twice
    // that.  (A coordinate that is not finite meets every partner as NaN and
    // stops the run.)
    template <int DIM>
    double rounding_slack(const Positions<DIM> &p, const Blocks &blocks,
                          const Runner &runner) {
        block_largest_.assign(blocks.count(), 0.0);
        runner.for_each(blocks.count(), [&](int64_t b) {
            double largest = 0.0;
            for (int a = 0; a < DIM; ++a)
                for (int64_t i = blocks.begin(b); i < blocks.end(b); ++i) {
                    const double x = std::fabs(p.pos[i + a * p.n]);
                    if (x > largest && std::isfinite(x)) largest = x;
                }
            block_largest_[b] = largest;
        });
        double largest = 0.0;
        for (double x : block_largest_) largest = x > largest ? x : largest;
        return 16.0 * std::numeric_limits<double>::epsilon() * (largest + p.l);
    }

    std::vector<double> block_largest_;

    // The slots of the distinct cells within two cells of cell c along
    // every axis, as ranges [from, to): cells adjacent along axis 0 are
    // adjacent in the slots and make one range.  From the per-axis tables
    // of near_cells() (the grid's, made once per build).
    static constexpr int kNearCells = 125;
    template <int DIM>
    int slot_ranges(int64_t c, const int64_t (&cells)[3], int64_t (&from)[kNearCells],
                    int64_t (&to)[kNearCells]) const {
        int64_t index[3] = {0, 0, 0};
        for (int a = 0; a < DIM; ++a) {
            index[a] = c % cells[a];
            c /= cells[a];
        }
        const NearCells &x = near_[0][index[0]];
        const NearCells &y = near_[1][DIM > 1 ? index[1] : 0];
        const NearCells &z = near_[2][DIM > 2 ? index[2] : 0];
        int nranges = 0;
        for (int zi = 0; zi < z.count; ++zi)
            for (int yi = 0; yi < y.count; ++yi) {
                const int64_t row = cells[0] * (y.cell[yi] + cells[1] * z.cell[zi]);
                for (int r = 0; r < x.runs; ++r) {
                    from[nranges] = cell_start_[row + x.first[r]];
                    to[nranges] = cell_start_[row + x.last[r] + 1];
                    ++nranges;
                }
            }
        return nranges;
    }

    // Per axis and cell index k: the distinct cells within two of k (in
    // the order of the offsets -2 .. 2), and those of axis 0 sorted, as
    // runs of adjacent cells first[r] .. last[r].
    struct NearCells {
        int count = 0, runs = 0;
        int64_t cell[5] = {0, 0, 0, 0, 0};
        int64_t first[5] = {0, 0, 0, 0, 0}, last[5] = {0, 0, 0, 0, 0};
    };
    template <int DIM>
    void near_cells(const int64_t (&cells)[3]) {
        for (int a = 0; a < 3; ++a) {
            const int64_t count = a < DIM ? cells[a] : 1;
            near_[a].assign(count, NearCells());
            for (int64_t k = 0; k < count; ++k) {
                NearCells &near = near_[a][k];
                if (a >= DIM) {
                    near.count = 1;
                    near.cell[0] = 0;
                    continue;
                }
                for (int64_t d = -2; d <= 2; ++d) {
                    const int64_t m = ((k + d) % cells[a] + cells[a]) % cells[a];
                    bool seen = false;
                    for (int q = 0; q < near.count; ++q) seen = seen || near.cell[q] == m;
                    if (!seen) near.cell[near.count++] = m;
                }
                if (a != 0) continue;
                int64_t sorted[5];
                std::copy(near.cell, near.cell + near.count, sorted);
                for (int q = 1; q < near.count; ++q)  // insertion sort of five
                    for (int r = q; r > 0 && sorted[r - 1] > sorted[r]; --r)
                        std::swap(sorted[r - 1], sorted[r]);
                for (int q = 0; q < near.count;) {
                    int last = q;
                    while (last + 1 < near.count && sorted[last + 1] == sorted[last] + 1) ++last;
                    near.first[near.runs] = sorted[q];
                    near.last[near.runs] = sorted[last];
                    ++near.runs;
                    q = last + 1;
                }
            }
        }
    }
    std::vector<NearCells> near_[3];

    // Room for the roundings of the quotients above: 127 times a few ulps.
    static constexpr double kImageMargin = 1.0 + 1e-6;
    bool images_hold_ = false;
    bool row_images_ = true;  // the rows' images kept (not the side-by-side entries')
    std::vector<char> block_exact_;
    std::vector<int64_t> cell_of_;
    std::vector<int64_t> row_length_;  // each atom's partners found by its scan
    std::vector<double> wrapped_, sorted_;
    std::vector<int64_t> cell_start_;
    std::vector<int64_t> fill_;
    std::vector<int32_t> cell_atoms_;
    std::vector<BlockRows> rows_;
    // What one block of atoms found at a build: pairs (j, i) of its atoms i
    // and their partners j within reach, grouped by the block of j
    // (group[B] .. group[B + 1]), i ascending within each group.
    struct Pair {
        int32_t j, i;
    };
    struct Found {
        std::vector<Pair> pairs;
        std::vector<int32_t> group;
        std::vector<int32_t> scratch, row_end, fill, counts;
    };
    std::vector<Found> found_;
};

}  // namespace engine
}  // namespace tessaradyn

#endif  // TESSARADYN_ENGINE_NEIGHBOUR_LIST_H
