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
// <cmath>, <type_traits> and the constants of forcefield.h.

// The copy for the default target takes double alone: a vector type there
// is a compile error, not a call with the wrong calling convention.
#if defined(TESSARADYN_PAIR_PHYSICS_SCALAR_ONLY)
#define TESSARADYN_LANE_TYPE_CHECK(T)                                                  \
    static_assert(std::is_same<T, double>::value,                                      \
                  "vector lanes use the pair physics compiled for their instruction set")
#else
#define TESSARADYN_LANE_TYPE_CHECK(T) static_assert(true, "")
#endif

// Minimum image of one displacement component in a box of edge l: one
// division, one rounding (halves away from zero), one product, one
// difference.
template <class T>
inline T minimum_image(const T &x, const T &l) {
    TESSARADYN_LANE_TYPE_CHECK(T);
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
        TESSARADYN_LANE_TYPE_CHECK(T);
        id2 = T(1.0) / d2;
        id6 = (id2 * id2) * id2;
        id12 = id6 * id6;
    }

    // Unshifted pair energy 4 (d^-12 - d^-6).
    T energy() const { return T(kLJ4) * (id12 - id6); }

    // Force on the first atom is factor * rij, rij pointing to the second.
    T force_factor() const { return ((T(kLJ24) * id6) - (T(kLJ48) * id12)) * id2; }
};

// Force of a stretched bond on its first atom along one axis (or along its
// axes as lanes): (rij(c) / d) * kdr0, with d and kdr0 from BondStretch.
template <class T>
inline T bond_force_along(const T &rij_c, double d, double kdr0) {
    TESSARADYN_LANE_TYPE_CHECK(T);
    return (rij_c / T(d)) * T(kdr0);
}

#undef TESSARADYN_LANE_TYPE_CHECK
