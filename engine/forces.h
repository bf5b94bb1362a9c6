// The force and the energy share of one atom, in the engine's order.
//
// Atom i's force, per axis, is one running sum from 0.0:
//   1. its bond terms (bonds.h) in ascending partner order:
//        f(a) = f(a) + bond.force(rij(a))     (BondStretch of forcefield.h)
//   2. its Lennard-Jones terms over its listed partners j, ascending,
//      each skipped when d2 > rc^2 (LJCutoff::skips):
//        f(a) = f(a) + rij(a) * LJPowers(d2).force_factor()
// with rij pointing from i to j (geometry.h; from the list's kept images
// where they hold, which are the same bits).  Its energy share is the
// terms of the pairs whose other atom is higher, j > i, in the same order
// (the partners from the row's `upper` on: numbers, not storage places,
// where the engine keeps its own storage order):
//   e = 0.0; e = e + bond.energy; e = add_lj_energy(e, LJPowers(d2).energy(), shift)
// Forces are the accelerations (unit masses).  The potential energy is the
// block reduction of the shares (blocks.h).
#ifndef TESSARADYN_ENGINE_FORCES_H
#define TESSARADYN_ENGINE_FORCES_H

#include <cstdint>

#include "bonds.h"
#include "forcefield.h"
#include "geometry.h"

namespace tessaradyn {
namespace engine {

// Step 1: f from 0 through the bond terms; returns the energy share so far.
template <int DIM>
inline double bond_terms(const Positions<DIM> &p, int64_t i, const Bonds &bonds,
                         double (&f)[DIM]) {
    double xi[DIM], rij[DIM];
    p.load(i, xi);
    for (int a = 0; a < DIM; ++a) f[a] = 0.0;
    double e = 0.0;

    int64_t nbond;
    const int32_t *bonded = bonds.of(i, nbond);
    const int64_t upper = bonds.upper(i);
    for (int64_t k = 0; k < nbond; ++k) {
        const int64_t j = bonded[k];
        const BondStretch bond(p.displacement(xi, j, rij));
        for (int a = 0; a < DIM; ++a) f[a] = f[a] + bond.force(rij[a]);
        if (k >= upper) e = e + bond.energy;
    }
    return e;
}

// Step 2 after step 1 (f and the share e so far), one atom at a time.
template <int DIM>
inline double lj_terms(const Positions<DIM> &p, int64_t i, const int32_t *partners,
                       const Image *images, int64_t npartners, int64_t upper,
                       const LJCutoff &cutoff, double (&f)[DIM], double e) {
    double xi[DIM], rij[DIM];
    p.load(i, xi);
    for (int64_t k = 0; k < npartners; ++k) {
        const int64_t j = partners[k];
        const double d2 = images ? p.displacement(xi, j, images + k * kImageStride, rij)
                                 : p.displacement(xi, j, rij);
        if (cutoff.skips(d2)) continue;
        const LJPowers<double> lj(d2);
        const double factor = lj.force_factor();
        for (int a = 0; a < DIM; ++a) f[a] = f[a] + rij[a] * factor;
        if (k >= upper) e = add_lj_energy(e, lj.energy(), cutoff.shift);
    }
    return e;
}

template <int DIM>
inline double atom_force(const Positions<DIM> &p, int64_t i, const Bonds &bonds,
                         const int32_t *partners, const Image *images, int64_t npartners,
                         int64_t upper, const LJCutoff &cutoff, double (&f)[DIM]) {
    const double e = bond_terms(p, i, bonds, f);
    return lj_terms(p, i, partners, images, npartners, upper, cutoff, f, e);
}

}  // namespace engine
}  // namespace tessaradyn

#endif  // TESSARADYN_ENGINE_FORCES_H
