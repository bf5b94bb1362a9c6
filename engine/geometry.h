// Pair geometry of the engine over column-major positions pos[i + a * n]
// (unwrapped, as the driver keeps them): the displacement from atom i to
// atom j per axis, rij(a) = minimum_image(x_j(a) - x_i(a), l), and its
// squared length summed over the axes in order, d2 = (0 + r0*r0) + r1*r1 ...
// Atom j's displacement to i is exactly -rij (the image rounds halves away
// from zero, which is symmetric), so both sides of a pair see the same d2.
#ifndef TESSARADYN_ENGINE_GEOMETRY_H
#define TESSARADYN_ENGINE_GEOMETRY_H

#include <cmath>
#include <cstdint>

#include "forcefield.h"

namespace tessaradyn {
namespace engine {

// A list entry's image n (neighbour_list.h) is kept as four small integers,
// DIM of them used: one 32-bit load on AVX2, a quarter of the memory the
// forces stream through per pair of a float's.
using Image = int8_t;
constexpr int kImageStride = 4;
constexpr double kLargestImage = 127.0;

template <int DIM>
struct Positions {
    const double *pos;
    int64_t n;
    double l;

    void load(int64_t i, double (&xi)[DIM]) const {
        for (int a = 0; a < DIM; ++a) xi[a] = pos[i + a * n];
    }

    // The same with the image n of each axis known (neighbour_list.h):
    // rij(a) = dx - n * l, minimum_image's last two operations.
    double displacement(const double (&xi)[DIM], int64_t j, const Image *image,
                        double (&rij)[DIM]) const {
        for (int a = 0; a < DIM; ++a)
            rij[a] = (pos[j + a * n] - xi[a]) - static_cast<double>(image[a]) * l;
        double d2 = 0.0;
        for (int a = 0; a < DIM; ++a) d2 = d2 + rij[a] * rij[a];
        return d2;
    }

    // minimum_image's value bit for bit, without a call of the library's
    // round: where x lies well inside half a box, x / l rounds to a zero
    // and x - 0 * l is x + 0.0; else, for |x / l| < 2^52, the rounding half
    // away from zero is the truncation t (exact) moved one away from zero
    // where |x/l - t| >= 1/2 (exact too); beyond that the library's.
    double image(double x) const {
        if (std::fabs(x) < 0.49 * l) return x + 0.0;
        const double q = x / l;
        if (!(std::fabs(q) < 0x1p52)) return minimum_image(x, l);
        double t = static_cast<double>(static_cast<int64_t>(q));
        if (std::fabs(q - t) >= 0.5) t = t + (q < 0.0 ? -1.0 : 1.0);
        return x - t * l;
    }

    double displacement(const double (&xi)[DIM], int64_t j, double (&rij)[DIM]) const {
        for (int a = 0; a < DIM; ++a) rij[a] = image(pos[j + a * n] - xi[a]);
        double d2 = 0.0;
        for (int a = 0; a < DIM; ++a) d2 = d2 + rij[a] * rij[a];
        return d2;
    }
};

}  // namespace engine
}  // namespace tessaradyn

#endif  // TESSARADYN_ENGINE_GEOMETRY_H
