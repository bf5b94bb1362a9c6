// One stage of double-bridging Monte Carlo moves (driver/tessaradyn_melt/
// bridging.py, docs/double-bridging.md), compiled: the same candidates in
// the same order, the same Philox words, the same energy change and the
// same acceptance test as the Python stage, which stays the readable
// reference (Bridging(..., compiled=False)).  bridging.py's docstring fixes
// every operation; this file follows it step by step.
//
// Close pairs: the engine's neighbour list built with rc = reach and no
// skin holds every pair within reach (and a few beyond, by its rounding
// slack); a pair is close where its d2 (geometry.h, from the lower atom to
// the higher) is below reach^2, the test the Python stage applies to its
// tree's pairs.  The minimum image is geometry.h's (the kernel's); the
// NumPy stage rounds by floor(|q| + 0.5), which differs only for |q| within
// an ulp below a half-integer or beyond 2^52, never for the pairs a stage
// measures (a few bond lengths apart, far from half a box).  Energies: forcefield.h's bond_energy, LJCutoff and
// LJPowers.  exp: std::exp, the same glibc function CPython's math.exp
// calls, so the same bits.  Only the close pairs (the list build and the
// rows cut from it) are found on threads, and they do not depend on them;
// the rest is one thread's loop.
#ifndef TESSARADYN_ENGINE_BRIDGING_H
#define TESSARADYN_ENGINE_BRIDGING_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "blocks.h"
#include "bonds.h"
#include "forcefield.h"
#include "geometry.h"
#include "neighbour_list.h"
#include "parallel.h"
#include "philox.h"

namespace tessaradyn {
namespace engine {

struct BridgingSettings {
    double l = 1.0;
    double temperature = 1.0;
    double rc = 2.5;
    double reach = 1.1;
    bool exclude_bonded = false;
    uint64_t seed = 0;
    uint64_t stream = 0;
    int threads = 1;  // of the close pairs' list build (never a result)
};

struct BridgingCounts {
    int64_t attempted = 0;
    int64_t accepted = 0;
    int64_t empty = 0;  // attempts with no candidate
};

// A move (p, q, p2, q2): bonds p-p2 and q-q2 become p-q and p2-q2.
using BridgingMove = std::array<int64_t, 4>;

template <int DIM>
class BridgingStage {
  public:
    // pos column-major (natom, DIM); beads[c * length + t] the atom at
    // place t of chain c, every atom on exactly one chain.
    BridgingStage(const double *pos, int64_t natom, std::vector<int64_t> beads,
                  int64_t length, const BridgingSettings &s)
        : p_{pos, natom, s.l}, s_(s), n_(length), beads_(std::move(beads)),
          chain_of_(natom, -1), place_of_(natom, -1) {
        nchains_ = n_ > 0 ? static_cast<int64_t>(beads_.size()) / n_ : 0;
        for (int64_t c = 0; c < nchains_; ++c) place(c);
        reach2_ = s_.reach * s_.reach;
        find_close_pairs();
    }

    const std::vector<int64_t> &beads() const { return beads_; }

    // The candidates of the current table, sorted, each with its dU and
    // its acceptance probability (what an attempt that picks it tests).
    void candidates(std::vector<BridgingMove> &moves, std::vector<double> &du,
                    std::vector<double> &chance) {
        all_candidates(moves);
        du.clear();
        chance.clear();
        for (const BridgingMove &m : moves) {
            du.push_back(energy_change(m));
            chance.push_back(outcome(moves, m).chance);
        }
    }

    // The attempts 1 .. attempts of the stage after step (bridging.py's
    // Bridging.stage); returns the counts of this stage.
    BridgingCounts run(int64_t attempts, uint64_t step) {
        BridgingCounts counts;
        std::vector<BridgingMove> moves;
        all_candidates(moves);
        // Until a move is accepted every candidate's outcome stays the same.
        std::unordered_map<int64_t, Outcome> outcomes;
        for (int64_t attempt = 1; attempt <= attempts; ++attempt) {
            ++counts.attempted;
            const int64_t count = static_cast<int64_t>(moves.size());
            if (count == 0) {
                ++counts.empty;
                continue;
            }
            const Philox4x64 words = philox4x64(
                {static_cast<uint64_t>(attempt), step, 0, 0}, s_.seed, s_.stream);
            uint64_t pick_hi, pick_lo;
            mulhilo64(words[0], static_cast<uint64_t>(count), pick_hi, pick_lo);
            const int64_t pick = static_cast<int64_t>(pick_hi);
            auto found = outcomes.find(pick);
            if (found == outcomes.end())
                found = outcomes.emplace(pick, outcome(moves, moves[pick])).first;
            const Outcome &o = found->second;
            const double u = static_cast<double>(words[1] >> 11) * 0x1p-53;
            if (u < o.chance) {
                const int64_t a = o.a, b = o.b;
                std::vector<BridgingMove> kept;
                kept.reserve(moves.size() - o.local + o.fresh.size());
                for (const BridgingMove &m : moves)
                    if (!touches(m, a, b)) kept.push_back(m);
                kept.insert(kept.end(), o.fresh.begin(), o.fresh.end());
                std::sort(kept.begin(), kept.end());
                moves.swap(kept);
                set_chains(a, b, o.joined);
                outcomes.clear();
                ++counts.accepted;
            }
        }
        return counts;
    }

    // bridging.py's energy_change: bonds, then the LJ terms in their order.
    double energy_change(const BridgingMove &m) const {
        const double pq = d2(m[0], m[1]), p2q2 = d2(m[2], m[3]);
        const double pp2 = d2(m[0], m[2]), qq2 = d2(m[1], m[3]);
        double du = ((bond_energy(pq) + bond_energy(p2q2)) - bond_energy(pp2)) - bond_energy(qq2);
        if (s_.exclude_bonded) {
            const LJCutoff cut(s_.rc);
            du = (((du + lj(pp2, cut)) + lj(qq2, cut)) - lj(pq, cut)) - lj(p2q2, cut);
        }
        return du;
    }

    // exp(-dU / T) |C| / |C'| (T <= 0: 1 for dU <= 0, else 0, times the
    // ratio); the exponent capped at 700 as Python's min(x, 700.0) caps it
    // (a NaN stays).
    double probability(double du, int64_t count, int64_t count_new) const {
        double boltzmann;
        if (s_.temperature > 0) {
            double x = -du / s_.temperature;
            if (700.0 < x) x = 700.0;
            boltzmann = std::exp(x);
        } else {
            boltzmann = du <= 0 ? 1.0 : 0.0;
        }
        return (boltzmann * static_cast<double>(count)) / static_cast<double>(count_new);
    }

  private:
    struct Outcome {
        double chance;
        int64_t a, b;                 // the two chains' slots
        std::vector<int64_t> joined;  // their beads after the move, a's then b's
        int64_t local;                // candidates now touching a or b
        std::vector<BridgingMove> fresh;  // those of the new chains
    };

    Positions<DIM> p_;
    BridgingSettings s_;
    int64_t n_, nchains_ = 0;
    double reach2_;
    std::vector<int64_t> beads_, chain_of_, place_of_;
    // Every atom's close partners, ascending (both sides of each pair).
    std::vector<int64_t> close_start_, close_;

    void all_candidates(std::vector<BridgingMove> &moves) const {
        moves.clear();
        for (int64_t a = 0; a < p_.n; ++a)
            for (int64_t k = close_start_[a]; k < close_start_[a + 1]; ++k)
                if (close_[k] > a) try_pair(a, close_[k], moves);
        std::sort(moves.begin(), moves.end());
    }

    void place(int64_t c) {
        for (int64_t t = 0; t < n_; ++t) {
            chain_of_[beads_[c * n_ + t]] = c;
            place_of_[beads_[c * n_ + t]] = t;
        }
    }

    // d2 from the lower atom to the higher, as squared_distances takes it.
    double d2(int64_t i, int64_t j) const {
        if (j < i) std::swap(i, j);
        double xi[DIM], rij[DIM];
        p_.load(i, xi);
        return p_.displacement(xi, j, rij);
    }

    static double lj(double d2, const LJCutoff &cut) {
        if (cut.skips(d2)) return 0.0;
        return add_lj_energy(0.0, LJPowers<double>(d2).energy(), cut.shift);
    }

    void find_close_pairs() {
        const int64_t n = p_.n;
        Blocks blocks;
        blocks.natom = n;
        const std::vector<int32_t> none(n, kNoPartner);
        const Bonds bonds(none.data(), n);
        NeighbourList list;
        const Runner runner(s_.threads);
        list.build<DIM>(p_, blocks, bonds, false, s_.reach, 0.0, runner);
        // Each block's rows on whichever thread claims it, then joined in
        // block order: the same rows whatever the threads.
        std::vector<std::vector<int64_t>> found(blocks.count());
        close_start_.assign(n + 1, 0);
        runner.for_each(blocks.count(), [&](int64_t b) {
            std::vector<int64_t> &out = found[b];
            out.clear();
            for (int64_t i = blocks.begin(b); i < blocks.end(b); ++i) {
                int64_t count;
                const int32_t *row = list.row(i, count);
                for (int64_t k = 0; k < count; ++k)
                    if (d2(i, row[k]) < reach2_) out.push_back(row[k]);
                close_start_[i + 1] = static_cast<int64_t>(out.size());  // within the block
            }
        });
        close_.clear();
        for (int64_t b = 0; b < blocks.count(); ++b) {
            const int64_t offset = static_cast<int64_t>(close_.size());
            for (int64_t i = blocks.begin(b); i < blocks.end(b); ++i) close_start_[i + 1] += offset;
            close_.insert(close_.end(), found[b].begin(), found[b].end());
        }
    }

    // The candidates found from the close pair (p, q), p < q, under the
    // current chains: bridging.py's candidates, one pair at a time.
    void try_pair(int64_t p, int64_t q, std::vector<BridgingMove> &out) const {
        const int64_t cp = chain_of_[p], cq = chain_of_[q];
        if (cp == cq) return;
        static const int kDp[4] = {1, 1, -1, -1}, kDq[4] = {1, -1, 1, -1};
        const int64_t i = place_of_[p], k = place_of_[q];
        for (int c = 0; c < 4; ++c) {
            const int64_t dp = kDp[c], dq = kDq[c];
            const int64_t side_p = dp > 0 ? i + 1 : n_ - i;
            const int64_t side_q = dq > 0 ? k + 1 : n_ - k;
            if (side_p + side_q != n_ || i + dp < 0 || i + dp >= n_ || k + dq < 0 ||
                k + dq >= n_)
                continue;
            const int64_t p2 = beads_[cp * n_ + i + dp], q2 = beads_[cq * n_ + k + dq];
            // Each move is found from both of its new bonds: kept from the
            // lower pair.
            const int64_t low = std::min(p2, q2), high = std::max(p2, q2);
            if (!(p < low || (p == low && q < high))) continue;
            if (d2(low, high) < reach2_ && d2(p, p2) < reach2_ && d2(q, q2) < reach2_)
                out.push_back({p, q, p2, q2});
        }
    }

    bool touches(const BridgingMove &m, int64_t a, int64_t b) const {
        const int64_t cp = chain_of_[m[0]], cq = chain_of_[m[1]];
        return cp == a || cp == b || cq == a || cq == b;
    }

    void set_chains(int64_t a, int64_t b, const std::vector<int64_t> &joined) {
        std::copy(joined.begin(), joined.begin() + n_, beads_.begin() + a * n_);
        std::copy(joined.begin() + n_, joined.end(), beads_.begin() + b * n_);
        place(a);
        place(b);
    }

    // The two sides of chain c cut between place i and its partner (at
    // i + 1 when after, else i - 1), each read towards the cut.
    void split(int64_t c, int64_t i, bool after, std::vector<int64_t> &near,
               std::vector<int64_t> &far) const {
        const int64_t *chain = &beads_[c * n_];
        near.clear();
        far.clear();
        if (after) {
            for (int64_t t = 0; t <= i; ++t) near.push_back(chain[t]);
            for (int64_t t = n_ - 1; t > i; --t) far.push_back(chain[t]);
        } else {
            for (int64_t t = n_ - 1; t >= i; --t) near.push_back(chain[t]);
            for (int64_t t = 0; t < i; ++t) far.push_back(chain[t]);
        }
    }

    // Chances and candidates after move m (bridging.py's stage, the first
    // time a candidate is picked): the chain of p-q in the slot of p's
    // chain, that of p2-q2 in the slot of q's.
    Outcome outcome(const std::vector<BridgingMove> &moves, const BridgingMove &m) {
        Outcome o;
        o.a = chain_of_[m[0]];
        o.b = chain_of_[m[1]];
        const int64_t i = place_of_[m[0]], k = place_of_[m[1]];
        std::vector<int64_t> p_side, p2_side, q_side, q2_side;
        split(o.a, i, place_of_[m[2]] > i, p_side, p2_side);
        split(o.b, k, place_of_[m[3]] > k, q_side, q2_side);
        o.joined = p_side;
        o.joined.insert(o.joined.end(), q_side.rbegin(), q_side.rend());
        o.joined.insert(o.joined.end(), p2_side.begin(), p2_side.end());
        o.joined.insert(o.joined.end(), q2_side.rbegin(), q2_side.rend());
        o.local = 0;
        for (const BridgingMove &c : moves) o.local += touches(c, o.a, o.b) ? 1 : 0;
        // The candidates of the new chains: every close pair with an atom
        // on them, each once, under the joined table.
        std::vector<int64_t> old(beads_.begin() + o.a * n_, beads_.begin() + (o.a + 1) * n_);
        old.insert(old.end(), beads_.begin() + o.b * n_, beads_.begin() + (o.b + 1) * n_);
        set_chains(o.a, o.b, o.joined);
        for (int64_t x : old)
            for (int64_t t = close_start_[x]; t < close_start_[x + 1]; ++t) {
                const int64_t y = close_[t];
                if (y == x) continue;
                const bool y_touched = chain_of_[y] == o.a || chain_of_[y] == o.b;
                if (y_touched && y < x) continue;  // found from y
                try_pair(std::min(x, y), std::max(x, y), o.fresh);
            }
        set_chains(o.a, o.b, old);
        const int64_t count = static_cast<int64_t>(moves.size());
        const int64_t count_new = count - o.local + static_cast<int64_t>(o.fresh.size());
        o.chance = probability(energy_change(m), count, count_new);
        return o;
    }
};

}  // namespace engine
}  // namespace tessaradyn

#endif  // TESSARADYN_ENGINE_BRIDGING_H
