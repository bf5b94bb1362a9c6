// The physics of one pair on any lane type T: double for the scalar code,
// or a vector of doubles (avx2::Vec4) whose +, -, * and / act lane by lane
// with the same single roundings and which has no fused multiply-add.  A
// lane type offers those four operators, a constructor from double that
// fills every lane, and round_half_away(T), found by argument-dependent
// lookup.
//
// This file is included twice, each time inside a namespace and with no
// guard of its own: by forcefield.h into tessaradyn, for the scalar code,
// and by fast_avx2.h into tessaradyn::fast::avx2 within its AVX2 target
// region, so that the copy the vector code instantiates is compiled for
// AVX2 like its callers.  A 256-bit vector must never be passed to or
// returned from a function compiled without AVX (the calling conventions
// differ: registers on one side, memory on the other), which a template
// compiled for the default target would do wherever it is not inlined.
// Both copies are the same source text, so are their operations.  It uses
// <cmath> and the constants of forcefield.h.

// Minimum image of one displacement component in a box of edge l: one
// division, one rounding (halves away from zero), one product, one
// difference.
template <class T>
inline T minimum_image(const T &x, const T &l) {
    const T n = round_half_away(x / l);
    return x - n * l;
}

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
