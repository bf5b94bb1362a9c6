// The physics of one interaction, kept apart from the loops that visit pairs.
//
// Every operation here is a single IEEE double operation rounded on its own.
// The groupings are deliberate: they fix the last bit of every result, so do
// not "simplify" an expression here (and never build this with contraction
// or fast-math enabled).
//
// The per-pair pieces are templates on the lane type T: double for the
// scalar code, or a vector of doubles (avx2::Vec4) whose +, -, * and / act
// lane by lane with the same single roundings and which has no fused
// multiply-add.  A lane type offers those four operators, a constructor
// from double that fills every lane, and round_half_away(T), found by
// argument-dependent lookup.  Scalar and vector code run this one source, so
// every lane gives the scalar bits by construction.
#ifndef TESSARADYN_FORCEFIELD_H
#define TESSARADYN_FORCEFIELD_H

#include <cmath>
#include <cstdint>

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

// Minimum image of one displacement component in a box of edge l: one
// division, one rounding (halves away from zero), one product, one
// difference.
template <class T>
inline T minimum_image(const T &x, const T &l) {
    const T n = round_half_away(x / l);
    return x - n * l;
}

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

// Inverse powers of the squared distance of one LJ pair.
template <class T>
struct LJPowers {
    T id2;
    T id6;
    T id12;

    explicit LJPowers(const T &d2) {
        id2 = T(1.0) / d2;
        id6 = (id2 * id2) * id2;
        id12 = id6 * id6;
    }

    // Unshifted pair energy 4 (d^-12 - d^-6).
    T energy() const { return T(kLJ4) * (id12 - id6); }

    // Force on the first atom is factor * rij, rij pointing to the second.
    T force_factor() const { return ((T(kLJ24) * id6) - (T(kLJ48) * id12)) * id2; }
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

    // In lanes: the axes of one pair side by side.
    template <class T>
    T force(const T &rij_c) const {
        return (rij_c / T(d)) * T(kdr0);
    }
};

}  // namespace tessaradyn

#endif  // TESSARADYN_FORCEFIELD_H
