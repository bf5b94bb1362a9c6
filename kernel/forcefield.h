// The physics of one interaction, kept apart from the loops that visit pairs.
//
// Every operation here is a single IEEE double operation rounded on its own.
// The groupings are deliberate: they fix the last bit of every result, so do
// not "simplify" an expression here (and never build this with contraction
// or fast-math enabled).
//
// The per-pair pieces (pair_physics.h) are templates on the lane type:
// double for the scalar code, or a vector of doubles whose operations act
// lane by lane with the same single roundings.  Scalar and vector code run
// that one source, so every lane gives the scalar bits by construction.
#ifndef TESSARADYN_FORCEFIELD_H
#define TESSARADYN_FORCEFIELD_H

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace tessaradyn {

// Harmonic bond: stiffness k and rest length r0.
constexpr double kBondK = 3000.0;
constexpr double kBondHalfK = 1500.0;  // 0.5 * k, the energy-only grouping
constexpr double kBondR0 = 1.0;

// Lennard-Jones with unit well depth and unit diameter.
constexpr double kLJ4 = 4.0;
constexpr double kLJ24 = 24.0;
constexpr double kLJ48 = 48.0;

// Table marker for "no partner" and for the end of a pair-table row.
constexpr int32_t kNoPartner = -1;

// Rounding to the nearest integer, halves away from zero.
inline double round_half_away(double q) { return std::round(q); }

// Quantities of the truncated, shifted LJ potential that depend on the
// cutoff alone.  shift is the negated unshifted pair energy at the cutoff.
struct LJCutoff {
    double rc2;
    double shift;

    explicit LJCutoff(double rc) {
        rc2 = rc * rc;
        const double ic2 = 1.0 / rc2;
        const double ic6 = (ic2 * ic2) * ic2;
        shift = ((ic6 * ic6) - ic6) * (-4.0);
    }

    // Strict test: a pair exactly at the cutoff counts, and so does a NaN.
    bool skips(double d2) const { return d2 > rc2; }
};

// Adds one counted LJ pair's unshifted energy e to a running energy: first
// e, then the shift, never their sum.  Every path's running sum goes
// through here.
inline double add_lj_energy(double penergy, double e, double shift) {
    return (penergy + e) + shift;
}

// Bond energy as the energy-only routine groups it: 1500 ((d - 1)(d - 1)).
inline double bond_energy(double d2) {
    double t = std::sqrt(d2) - kBondR0;
    t = t * t;
    return t * kBondHalfK;
}

// The per-pair pieces on any lane type: minimum_image, LJPowers,
// bond_force_along.
#define TESSARADYN_PAIR_PHYSICS_SCALAR_ONLY 1
#include "pair_physics.h"
#undef TESSARADYN_PAIR_PHYSICS_SCALAR_ONLY

// Bond energy and force as the force routine groups them.  The force on the
// first atom along axis c is (rij(c) / d) * kdr0.
struct BondStretch {
    double d;
    double kdr0;
    double energy;

    explicit BondStretch(double d2) {
        d = std::sqrt(d2);
        const double dr0 = d - kBondR0;
        kdr0 = kBondK * dr0;
        energy = (dr0 * kdr0) * 0.5;
    }

    double force(double rij_c) const { return bond_force_along(rij_c, d, kdr0); }
};

}  // namespace tessaradyn

#endif  // TESSARADYN_FORCEFIELD_H
