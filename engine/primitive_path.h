// Primitive-path analysis (Everaers et al., Science 303, 823 (2004)): a
// melt's chains with their ends held fixed, their own non-bonded
// interactions switched off, the Lennard-Jones repulsion (WCA) between
// beads of different chains kept, and every bond replaced by a harmonic
// spring of rest length zero, U = (K / 2) r^2, minimised to zero
// temperature.  Each chain contracts to the shortest path between its
// ends that the other chains let it take: its primitive path.
//
// The minimiser is FIRE (Bitzek, Koskinen, Gaehler, Moseler and Gumbsch,
// Phys. Rev. Lett. 97, 170201 (2006)) on unit masses.  The order, fixed by
// the starting positions alone (never by the thread count or the skin):
//
// Atom i's force, per axis, one running sum from 0.0 (zero for a fixed
// atom):
//   1. its bonds (bonds.h) in ascending partner order, d = x_j - x_i (plain
//      differences: the chains are unwrapped), f(a) = f(a) + K * d(a)
//   2. its listed partners j in ascending order (the engine's full
//      neighbour list of reach 2^(1/6) + skin, bonded pairs left out) of
//      another molecule, rij the minimum image (geometry.h), where d2 is
//      not above 2^(1/3) (forcefield.h's LJCutoff):
//        f(a) = f(a) + LJPowers(d2).force_factor() * rij(a)
// and its energy e_i = sum over its bonds of (0.25 * K) * d2, then of its
// pairs 0.5 * ((e + shift)), e the pair's unshifted energy.
//
// The totals over the free atoms are block sums (blocks.h):
//   P = sum of (0 + f0 v0) + f1 v1 ..., F2 = sum of |f|^2, V2 = sum of |v|^2,
//   each atom's term summed over the axes in order from 0.0; E the same
//   over all atoms.  The largest force is the maximum of |f|^2 over the
//   free atoms (order-free).
//
// Step n, with the time step dt, the mixing alpha and the count `since`
// of steps since the last reset:
//   if P < 0:  v = 0 for every atom, dt = dt * kFireDecrease,
//              alpha = kFireAlpha, since = 0
//   else:      c = (alpha * sqrt(V2)) / sqrt(F2) (0 where F2 is 0),
//              v(a) = ((1 - alpha) * v(a)) + (c * f(a)) with that alpha,
//              since = since + 1, and where since > kFireDelay
//              dt = min(dt * kFireIncrease, dt_max), alpha = alpha * kFireAlphaShrink
//   then per free atom, with the new dt: v(a) = v(a) + dt * f(a); s(a) = dt * v(a);
//   m2 = sum of s(a)^2; where m2 > max_move^2, s(a) = s(a) * (max_move /
//   sqrt(m2)); x(a) = x(a) + s(a); then the list's validity (rebuilt when
//   some atom has moved more than skin / 2 since the build) and the forces.
// run() stops before a step where the largest force is at most the
// tolerance or not finite (a NaN force counts as the largest).
#ifndef TESSARADYN_ENGINE_PRIMITIVE_PATH_H
#define TESSARADYN_ENGINE_PRIMITIVE_PATH_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "blocks.h"
#include "bonds.h"
#include "forcefield.h"
#include "geometry.h"
#include "neighbour_list.h"
#include "parallel.h"

namespace tessaradyn {
namespace engine {

// The WCA range: the minimum of the Lennard-Jones potential, 2^(1/6).
constexpr double kPathRepulsionRange = 1.122462048309373;

// FIRE's constants, those of Bitzek et al.
constexpr int64_t kFireDelay = 5;
constexpr double kFireIncrease = 1.1;
constexpr double kFireDecrease = 0.5;
constexpr double kFireAlpha = 0.1;
constexpr double kFireAlphaShrink = 0.99;

struct PrimitivePathSettings {
    double l = 0.0, skin = 0.3;
    double bond_k = 100.0;            // the zero-length springs' stiffness
    double dt = 0.002, dt_max = 0.02; // FIRE's first and largest time step
    double max_move = 0.05;           // the longest move of an atom in one step
};

class PrimitivePath {
  public:
    // pos: column-major (natom, dim), minimised in place.  molecule[i]
    // labels atom i's chain (no pair of one label interacts); fixed[i]
    // non-zero holds atom i where it is.
    PrimitivePath(double *pos, int64_t natom, int dim, const int32_t *bondpairs,
                  const int32_t *molecule, const uint8_t *fixed,
                  const PrimitivePathSettings &settings, int threads)
        : pos_(pos), n_(natom), dim_(dim), s_(settings), cutoff_(kPathRepulsionRange),
          bonds_(bondpairs, natom), molecule_(molecule, molecule + natom),
          fixed_(fixed, fixed + natom), runner_(threads) {
        blocks_.natom = natom;
        const int64_t nblock = blocks_.count();
        block_moved_.assign(nblock, 0);
        rows_.resize(nblock);
        power_.assign(nblock, 0.0);
        force2_.assign(nblock, 0.0);
        speed2_.assign(nblock, 0.0);
        energy_.assign(nblock, 0.0);
        largest_.assign(nblock, 0.0);
        force_.assign(static_cast<size_t>(natom * dim), 0.0);
        vel_.assign(static_cast<size_t>(natom * dim), 0.0);
        reference_.resize(static_cast<size_t>(natom * dim));
        max_move2_ = (0.5 * s_.skin) * (0.5 * s_.skin);
        dt_ = s_.dt;
        switch (dim_) {
            case 1: start<1>(); break;
            case 2: start<2>(); break;
            default: start<3>(); break;
        }
    }

    int64_t step() const { return step_; }
    int64_t builds() const { return list_.builds; }
    int threads() const { return runner_.threads(); }
    double energy() const { return total_of(energy_); }
    // A force that is not a number makes the largest one too.
    double max_force() const {
        double m = 0.0;
        for (double v : largest_) m = larger(m, v);
        return std::sqrt(m);
    }

    // Up to nsteps steps, fewer where the largest force falls to the
    // tolerance or is no longer finite; returns those taken.
    int64_t run(int64_t nsteps, double tolerance) {
        int64_t taken = 0;
        while (taken < nsteps && !(max_force() <= tolerance) && std::isfinite(max_force())) {
            switch (dim_) {
                case 1: step_dim<1>(); break;
                case 2: step_dim<2>(); break;
                default: step_dim<3>(); break;
            }
            ++taken;
        }
        return taken;
    }

  private:
    static double larger(double m, double v) {
        return std::isnan(m) || v <= m ? m : v;
    }

    struct Rows {
        std::vector<int64_t> start;     // atom begin + k: partners[start[k] .. start[k+1])
        std::vector<int32_t> partners;
    };

    template <int DIM>
    Positions<DIM> positions() const {
        return Positions<DIM>{pos_, n_, s_.l};
    }

    template <int DIM>
    void start() {
        rebuild<DIM>();
        forces<DIM>();
    }

    template <int DIM>
    void rebuild() {
        list_.build(positions<DIM>(), blocks_, bonds_, true, kPathRepulsionRange, s_.skin,
                    runner_);
        // The rows without the pairs within a chain (more than half of
        // them once the chains have contracted), in the list's order.
        runner_.for_each(blocks_.count(), [&](int64_t b) {
            for (int a = 0; a < DIM; ++a)
                for (int64_t i = blocks_.begin(b); i < blocks_.end(b); ++i)
                    reference_[i + a * n_] = pos_[i + a * n_];
            Rows &rows = rows_[b];
            rows.start.clear();
            rows.partners.clear();
            for (int64_t i = blocks_.begin(b); i < blocks_.end(b); ++i) {
                rows.start.push_back(static_cast<int64_t>(rows.partners.size()));
                int64_t count;
                const int32_t *row = list_.row(i, count);
                for (int64_t m = 0; m < count; ++m)
                    if (molecule_[row[m]] != molecule_[i]) rows.partners.push_back(row[m]);
            }
            rows.start.push_back(static_cast<int64_t>(rows.partners.size()));
        });
    }

    const int32_t *partners(int64_t i, int64_t &count) const {
        const Rows &rows = rows_[i / kBlockAtoms];
        const int64_t k = i - (i / kBlockAtoms) * kBlockAtoms;
        count = rows.start[k + 1] - rows.start[k];
        return rows.partners.data() + rows.start[k];
    }

    // Forces and energies at the current positions, with the block sums
    // FIRE's next step needs.
    template <int DIM>
    void forces() {
        const Positions<DIM> p = positions<DIM>();
        const double k = s_.bond_k, quarter_k = 0.25 * s_.bond_k;
        runner_.for_each(blocks_.count(), [&](int64_t b) {
            double power = 0.0, force2 = 0.0, speed2 = 0.0, energy = 0.0, largest = 0.0;
            for (int64_t i = blocks_.begin(b); i < blocks_.end(b); ++i) {
                double xi[DIM], rij[DIM], f[DIM];
                p.load(i, xi);
                for (int a = 0; a < DIM; ++a) f[a] = 0.0;
                double e = 0.0;
                int64_t nbond;
                const int32_t *bonded = bonds_.of(i, nbond);
                for (int64_t m = 0; m < nbond; ++m) {
                    const int64_t j = bonded[m];
                    double d2 = 0.0;
                    for (int a = 0; a < DIM; ++a) {
                        rij[a] = pos_[j + a * n_] - xi[a];
                        d2 = d2 + rij[a] * rij[a];
                    }
                    for (int a = 0; a < DIM; ++a) f[a] = f[a] + k * rij[a];
                    e = e + quarter_k * d2;
                }
                int64_t count;
                const int32_t *row = partners(i, count);
                for (int64_t m = 0; m < count; ++m) {
                    const int64_t j = row[m];
                    const double d2 = p.displacement(xi, j, rij);
                    if (cutoff_.skips(d2)) continue;
                    const LJPowers<double> lj(d2);
                    const double factor = lj.force_factor();
                    for (int a = 0; a < DIM; ++a) f[a] = f[a] + factor * rij[a];
                    e = e + 0.5 * ((lj.energy() + cutoff_.shift));
                }
                energy = energy + e;
                if (fixed_[i]) {
                    for (int a = 0; a < DIM; ++a) force_[i + a * n_] = 0.0;
                    continue;
                }
                double fv = 0.0, ff = 0.0, vv = 0.0;
                for (int a = 0; a < DIM; ++a) {
                    const double v = vel_[i + a * n_];
                    force_[i + a * n_] = f[a];
                    fv = fv + f[a] * v;
                    ff = ff + f[a] * f[a];
                    vv = vv + v * v;
                }
                power = power + fv;
                force2 = force2 + ff;
                speed2 = speed2 + vv;
                largest = larger(largest, ff);
            }
            power_[b] = power;
            force2_[b] = force2;
            speed2_[b] = speed2;
            energy_[b] = energy;
            largest_[b] = largest;
        });
    }

    template <int DIM>
    void step_dim() {
        const double power = total_of(power_);
        const bool reset = power < 0.0;
        double mix = 0.0;
        if (reset) {
            dt_ = dt_ * kFireDecrease;
            alpha_ = kFireAlpha;
            since_ = 0;
        } else {
            const double force2 = total_of(force2_);
            if (force2 > 0.0) mix = (alpha_ * std::sqrt(total_of(speed2_))) / std::sqrt(force2);
        }
        const double keep = 1.0 - alpha_;
        if (!reset) {
            since_ = since_ + 1;
            if (since_ > kFireDelay) {
                dt_ = std::min(dt_ * kFireIncrease, s_.dt_max);
                alpha_ = alpha_ * kFireAlphaShrink;
            }
        }
        const double dt = dt_;
        const double limit2 = s_.max_move * s_.max_move;
        runner_.for_each(blocks_.count(), [&](int64_t b) {
            bool moved = false;
            for (int64_t i = blocks_.begin(b); i < blocks_.end(b); ++i) {
                if (fixed_[i]) continue;
                double step[DIM], m2 = 0.0;
                for (int a = 0; a < DIM; ++a) {
                    const int64_t e = i + a * n_;
                    double v = reset ? 0.0 : (keep * vel_[e]) + (mix * force_[e]);
                    v = v + dt * force_[e];
                    vel_[e] = v;
                    step[a] = dt * v;
                    m2 = m2 + step[a] * step[a];
                }
                if (m2 > limit2) {
                    const double scale = s_.max_move / std::sqrt(m2);
                    for (int a = 0; a < DIM; ++a) step[a] = step[a] * scale;
                }
                double moved2 = 0.0;
                for (int a = 0; a < DIM; ++a) {
                    const int64_t e = i + a * n_;
                    pos_[e] = pos_[e] + step[a];
                    const double d = pos_[e] - reference_[e];
                    moved2 = moved2 + d * d;
                }
                // Not "<=": a coordinate that is no longer finite rebuilds.
                if (!(moved2 <= max_move2_)) moved = true;
            }
            block_moved_[b] = moved;
        });
        bool rebuild_now = false;
        for (char m : block_moved_) rebuild_now = rebuild_now || m;
        if (rebuild_now) rebuild<DIM>();
        forces<DIM>();
        ++step_;
    }

    double *pos_;
    int64_t n_;
    int dim_;
    PrimitivePathSettings s_;
    LJCutoff cutoff_;
    Bonds bonds_;
    std::vector<int32_t> molecule_;
    std::vector<uint8_t> fixed_;
    Runner runner_;
    Blocks blocks_;
    NeighbourList list_;
    std::vector<Rows> rows_;
    std::vector<double> force_, vel_, reference_;
    std::vector<double> power_, force2_, speed2_, energy_, largest_;
    std::vector<char> block_moved_;
    double max_move2_ = 0.0;
    double dt_ = 0.0, alpha_ = kFireAlpha;
    int64_t since_ = 0;
    int64_t step_ = 0;
};

}  // namespace engine
}  // namespace tessaradyn

#endif  // TESSARADYN_ENGINE_PRIMITIVE_PATH_H
