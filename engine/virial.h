// The pair virial and the kinetic tensor of the current state, asked for
// at report steps only (the time step never computes them).
//
// The virial W_ab = sum over pairs of (r_i - r_j)_a f_b, f the pair's
// force on i, r_i - r_j the minimum image (-rij of geometry.h), over the
// bonds and the Lennard-Jones pairs within rc.  Each pair is counted once,
// from its lower atom; atom i's share per component ab (a <= b) is one
// running sum from 0.0 over
//   1. its bonds to partners j > i, ascending (bonds.h; an entry listed
//      twice counts twice, as in the energy):
//        w_ab = w_ab + (-rij(a)) * bond.force(rij(b))
//   2. its listed Lennard-Jones partners j > i, ascending, skipped when
//      d2 > rc^2:
//        w_ab = w_ab + (-rij(a)) * (rij(b) * LJPowers(d2).force_factor())
// with rij and the pair force formed exactly as the forces form them
// (forces.h).  Atom i's kinetic share is v_a v_b (unit masses).  Both are
// totalled per component by the block reduction of blocks.h, so the
// result depends on the state alone, never on the threads or the skin.
//
// Components in the order xx, yy, zz, xy, xz, yz (2D: xx, yy, xy; 1D: xx).
#ifndef TESSARADYN_ENGINE_VIRIAL_H
#define TESSARADYN_ENGINE_VIRIAL_H

#include <array>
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

template <int DIM>
struct TensorComponents {
    static constexpr int count = DIM * (DIM + 1) / 2;
    // (a, b) of component k: the diagonal first, then the upper triangle
    // row by row.
    static constexpr std::array<std::array<int, 2>, 6> axes() {
        if (DIM == 1) return {{{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}};
        if (DIM == 2) return {{{0, 0}, {1, 1}, {0, 1}, {0, 0}, {0, 0}, {0, 0}}};
        return {{{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}}};
    }
};

struct Virial {
    std::array<double, 6> pair{};     // W per component
    std::array<double, 6> kinetic{};  // sum of v_a v_b per component
};

// Atom i's pair share (steps 1 and 2 above) into w.
template <int DIM>
inline void atom_virial(const Positions<DIM> &p, int64_t i, const Bonds &bonds,
                        const int32_t *partners, const Image *images, int64_t npartners,
                        int64_t upper, const LJCutoff &cutoff, double (&w)[6]) {
    constexpr int kCount = TensorComponents<DIM>::count;
    constexpr auto kAxes = TensorComponents<DIM>::axes();
    double xi[DIM], rij[DIM], f[DIM];
    p.load(i, xi);
    for (int c = 0; c < kCount; ++c) w[c] = 0.0;

    int64_t nbond;
    const int32_t *bonded = bonds.of(i, nbond);
    for (int64_t k = bonds.upper(i); k < nbond; ++k) {
        const int64_t j = bonded[k];
        const BondStretch bond(p.displacement(xi, j, rij));
        for (int a = 0; a < DIM; ++a) f[a] = bond.force(rij[a]);
        for (int c = 0; c < kCount; ++c)
            w[c] = w[c] + (-rij[kAxes[c][0]]) * f[kAxes[c][1]];
    }
    for (int64_t k = upper; k < npartners; ++k) {
        const int64_t j = partners[k];
        const double d2 = images ? p.displacement(xi, j, images + k * kImageStride, rij)
                                 : p.displacement(xi, j, rij);
        if (cutoff.skips(d2)) continue;
        const double factor = LJPowers<double>(d2).force_factor();
        for (int a = 0; a < DIM; ++a) f[a] = rij[a] * factor;
        for (int c = 0; c < kCount; ++c)
            w[c] = w[c] + (-rij[kAxes[c][0]]) * f[kAxes[c][1]];
    }
}

// The virial and kinetic tensors at positions p and velocities vel
// (column-major, n atoms), on a list valid at p.  Blocks of atom numbers:
// atom number o stored at source[o] where the engine keeps its own order.
template <int DIM>
inline Virial virial_of(const Positions<DIM> &p, const double *vel, const Blocks &blocks,
                        const Bonds &bonds, const NeighbourList &list,
                        const LJCutoff &cutoff, const Runner &runner,
                        const int32_t *source = nullptr) {
    constexpr int kCount = TensorComponents<DIM>::count;
    constexpr auto kAxes = TensorComponents<DIM>::axes();
    const int64_t n = p.n;
    const int64_t nblock = blocks.count();
    std::vector<std::array<double, 6>> block_w(nblock), block_k(nblock);
    runner.for_each(nblock, [&](int64_t b) {
        double sw[6] = {0, 0, 0, 0, 0, 0}, sk[6] = {0, 0, 0, 0, 0, 0};
        for (int64_t o = blocks.begin(b); o < blocks.end(b); ++o) {
            const int64_t i = source ? source[o] : o;
            double w[6];
            int64_t count;
            const int32_t *row = list.row(i, count);
            atom_virial<DIM>(p, i, bonds, row, list.images<DIM>(i), count, list.upper(i), cutoff,
                             w);
            for (int c = 0; c < kCount; ++c) {
                sw[c] = sw[c] + w[c];
                sk[c] = sk[c] + vel[i + kAxes[c][0] * n] * vel[i + kAxes[c][1] * n];
            }
        }
        for (int c = 0; c < 6; ++c) {
            block_w[b][c] = sw[c];
            block_k[b][c] = sk[c];
        }
    });
    Virial v;
    for (int c = 0; c < kCount; ++c) {
        double tw = 0.0, tk = 0.0;
        for (int64_t b = 0; b < nblock; ++b) {
            tw = tw + block_w[b][c];
            tk = tk + block_k[b][c];
        }
        v.pair[c] = tw;
        v.kinetic[c] = tk;
    }
    return v;
}

}  // namespace engine
}  // namespace tessaradyn

#endif  // TESSARADYN_ENGINE_VIRIAL_H
