// The list's rows and its side-by-side entries (LaneEntry) on random
// systems: every pair within rc listed, rows ascending, the entries the
// rows' partners lane for lane with the lane's own atom beyond a row's
// end, and their images the rows' (and round_half_away(dx / l)) wherever
// the images hold; coordinates far out, NaN and infinities included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "neighbour_list.h"

namespace {

using namespace tessaradyn::engine;

struct Case {
    int64_t n;
    double l;
    int offsets;    // atoms moved by up to this many boxes
    bool nonfinite;  // a NaN and two infinities among the coordinates
};

std::vector<double> positions_of(const Case &c, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> boxes(-c.offsets, c.offsets);
    std::vector<double> pos(c.n * 3);
    for (double &x : pos) x = unit(rng) * c.l + boxes(rng) * c.l;
    if (c.nonfinite) {
        pos[5] = NAN;
        pos[c.n + 9] = INFINITY;
        pos[2 * c.n + 14] = -INFINITY;
    }
    return pos;
}

TEST(NeighbourList, LanesHoldTheRowsAndTheirImages) {
    const double rc = 2.5, skin = 0.3;
    const Case cases[] = {{37, 7.0, 1, false},   {203, 7.0, 3, false}, {515, 9.0, 2, false},
                          {203, 7.0, 3, true},   {130, 40.0, 1, false},
                          {203, 7.0, 127, false},  // some images beyond an 8-bit integer
                          {96, 1e3, 0, false}};   // mostly empty rows
    unsigned seed = 1;
    for (const Case &c : cases) {
        const std::vector<double> pos = positions_of(c, seed++);
        const Positions<3> p{pos.data(), c.n, c.l};
        Blocks blocks;
        blocks.natom = c.n;
        const Bonds none(std::vector<int32_t>(c.n, -1).data(), c.n);
        Runner runner(3);
        NeighbourList rows, lanes;
        lanes.lanes = true;
        rows.build(p, blocks, none, false, rc, skin, runner);
        lanes.build(p, blocks, none, false, rc, skin, runner);
        ASSERT_EQ(rows.pairs(), lanes.pairs());
        for (int64_t i = 0; i < c.n; ++i) {
            int64_t count, other;
            const int32_t *row = rows.row(i, count);
            const int32_t *same = lanes.row(i, other);
            ASSERT_EQ(count, other);
            for (int64_t k = 0; k < count; ++k) {
                ASSERT_EQ(row[k], same[k]);
                if (k > 0) {
                    ASSERT_LT(row[k - 1], row[k]) << "rows ascend";
                }
            }
            // Every pair within rc of finite atoms is listed.
            double xi[3];
            p.load(i, xi);
            bool finite = true;
            for (double x : xi) finite = finite && std::isfinite(x);
            for (int64_t j = 0; finite && j < c.n; ++j) {
                double rij[3];
                if (j == i || !(p.displacement(xi, j, rij) <= rc * rc)) continue;
                bool listed = false;
                for (int64_t k = 0; k < count; ++k) listed = listed || row[k] == j;
                ASSERT_TRUE(listed) << i << " " << j;
            }
        }
        for (int64_t i0 = 0; i0 + 4 <= c.n; i0 += 4) {
            if (i0 / kBlockAtoms != (i0 + 3) / kBlockAtoms) continue;
            int64_t longest;
            const LaneEntry *entries = lanes.lane_rows(i0, longest);
            int64_t expect_longest = 0;
            for (int m = 0; m < 4; ++m) {
                int64_t count;
                rows.row(i0 + m, count);
                expect_longest = std::max(expect_longest, count);
            }
            ASSERT_EQ(longest, expect_longest);
            for (int m = 0; m < 4; ++m) {
                const int64_t i = i0 + m;
                int64_t count;
                const int32_t *row = rows.row(i, count);
                const Image *images = rows.images<3>(i);
                for (int64_t k = 0; k < longest; ++k) {
                    const LaneEntry &entry = entries[k];
                    ASSERT_EQ(entry.j[m], k < count ? row[k] : i);
                    for (int a = 0; a < 3; ++a) {
                        if (k >= count) {
                            ASSERT_EQ(entry.n[a][m], 0);
                            continue;
                        }
                        if (images) {
                            ASSERT_EQ(entry.n[a][m], images[k * kImageStride + a]);
                        }
                        if (lanes.images_hold()) {
                            const double dx = pos[row[k] + a * c.n] - pos[i + a * c.n];
                            ASSERT_EQ(entry.n[a][m], std::round(dx / c.l)) << i << " " << row[k];
                        }
                    }
                }
            }
        }
        // Images beyond 127 boxes are never kept; within, the two agree
        // wherever both layouts cover every atom.
        if (c.offsets >= 127) {
            EXPECT_FALSE(lanes.images_hold());
        }
        if (c.n % 4 == 0) {
            EXPECT_EQ(lanes.images_hold(), rows.images_hold());
        }
        EXPECT_TRUE(c.offsets >= 127 || c.nonfinite || rows.images_hold());
        EXPECT_EQ(lanes.images<3>(0), nullptr) << "with lanes the rows keep no images";
    }
}

// The rows (and side-by-side entries) of two lists are the same, their
// images too wherever both keep them.
void expect_same_rows(const NeighbourList &a, const NeighbourList &b, int64_t n) {
    ASSERT_EQ(a.pairs(), b.pairs());
    for (int64_t i = 0; i < n; ++i) {
        int64_t count, other;
        const int32_t *row = a.row(i, count);
        const int32_t *same = b.row(i, other);
        ASSERT_EQ(count, other) << i;
        for (int64_t k = 0; k < count; ++k) ASSERT_EQ(row[k], same[k]) << i;
    }
    for (int64_t i0 = 0; i0 + 4 <= n; i0 += 4) {
        if (i0 / kBlockAtoms != (i0 + 3) / kBlockAtoms) continue;
        int64_t count, other;
        const LaneEntry *entries = a.lane_rows(i0, count);
        const LaneEntry *same = b.lane_rows(i0, other);
        ASSERT_EQ(count, other);
        for (int64_t k = 0; k < count; ++k)
            for (int m = 0; m < 4; ++m) {
                ASSERT_EQ(entries[k].j[m], same[k].j[m]);
                if (!a.images_hold() || !b.images_hold()) continue;
                for (int d = 0; d < 3; ++d) {
                    ASSERT_EQ(entries[k].n[d][m], same[k].n[d][m]);
                }
            }
    }
}

// A list pruned from an outer one is the list a build at the same
// positions makes, rows, side-by-side entries and images, on the AVX2 scan
// and the scalar one; and after moves within the outer list's promise it
// still holds every pair within rc + the skin left, and a build there, but
// no pair beyond that build's reach.
TEST(NeighbourList, PrunedListsAreTheBuildsLists) {
    const double rc = 2.5, skin = 0.3;
    const Case cases[] = {{37, 7.0, 1, false},  {203, 7.0, 3, false}, {515, 9.0, 2, false},
                          {203, 7.0, 3, true},  {130, 40.0, 1, false},
                          {203, 7.0, 127, false}, {96, 1e3, 0, false},
                          {400, 12.0, 0x7fffffff, false}};  // far from the origin
    unsigned seed = 11;
    for (const Case &c : cases) {
        std::vector<double> pos = positions_of(c, seed++);
        Blocks blocks;
        blocks.natom = c.n;
        const Bonds none(std::vector<int32_t>(c.n, -1).data(), c.n);
        Runner runner(3);
        for (double outer_skin : {0.3, 0.5, 1.1}) {
            for (bool vector : {true, false}) {
                const Positions<3> p{pos.data(), c.n, c.l};
                NeighbourList outer, built, pruned;
                outer.vector_scan = built.vector_scan = pruned.vector_scan = vector;
                built.lanes = pruned.lanes = true;
                outer.build(p, blocks, none, false, rc, outer_skin, runner);
                built.build(p, blocks, none, false, rc, skin, runner);
                pruned.prune(outer, p, blocks, rc, skin, runner);
                expect_same_rows(built, pruned, c.n);
                EXPECT_EQ(pruned.images_hold(), outer.images_hold());
                if (!c.nonfinite && c.offsets < 127) {
                    EXPECT_EQ(pruned.images_hold(), built.images_hold() && outer.images_hold());
                }
            }
            // Moved: every atom by up to a third of what the outer skin
            // leaves beyond the skin (two atoms together within it).
            if (c.nonfinite) continue;
            std::vector<double> moved = pos;
            std::mt19937_64 rng(seed);
            std::uniform_real_distribution<double> step(-1.0, 1.0);
            const double most = (outer_skin - skin) / 2.0 / std::sqrt(3.0);
            for (double &x : moved) x += most * step(rng);
            const Positions<3> p{pos.data(), c.n, c.l}, q{moved.data(), c.n, c.l};
            NeighbourList outer, built, pruned;
            built.lanes = pruned.lanes = true;
            outer.build(p, blocks, none, false, rc, outer_skin, runner);
            built.build(q, blocks, none, false, rc, skin, runner);
            pruned.prune(outer, q, blocks, rc, skin, runner);
            if (outer_skin - skin > 1e-9) {
                expect_same_rows(built, pruned, c.n);
            }
            // Whatever the outer skin: every pair listed is one of the
            // outer list's, each row ascending.
            for (int64_t i = 0; i < c.n; ++i) {
                int64_t count, outer_count;
                const int32_t *row = pruned.row(i, count);
                const int32_t *outer_row = outer.row(i, outer_count);
                int64_t at = 0;
                for (int64_t k = 0; k < count; ++k) {
                    while (at < outer_count && outer_row[at] != row[k]) ++at;
                    ASSERT_LT(at, outer_count) << "a pair outside the outer list";
                    if (k > 0) {
                        ASSERT_LT(row[k - 1], row[k]);
                    }
                }
            }
        }
    }
}

}  // namespace
