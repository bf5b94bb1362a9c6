// The fast kernel's loops for a fixed number of axes, independent of the
// instruction set.
//
// A pair-table row is handled in chunks.  The entries of a chunk are first
// copied into a contiguous buffer; an evaluator (plain C++ or SIMD) then
// computes the geometry and the LJ terms of every entry independently and
// keeps only the counted ones, in row order; last, one sequential pass adds
// the counted terms to penergy and to the forces in exactly the order in
// which the plain scalar routines add them.  Only the element-wise work is
// shared out over lanes, every running sum stays one chain, and the cutoff
// test never decides a branch.
#ifndef TESSARADYN_FAST_ROWS_H
#define TESSARADYN_FAST_ROWS_H

#include <cstdint>

#include "forcefield.h"
#include "reference.h"

namespace tessaradyn {
namespace fast {

// Row entries evaluated together; a row longer than this takes several
// chunks.  Buffers have room for one more SIMD block so that an evaluator
// may run a whole block past the last entry.
constexpr int kChunk = 64;
constexpr int kBlockSlack = 4;
constexpr int kChunkRoom = kChunk + kBlockSlack;

// What an evaluator needs to know about the current atom i.
template <int Dim>
struct RowContext {
    const double *pos;
    int64_t natom;
    double l;
    LJCutoff cutoff;
    int32_t atom;
    double posi[Dim];
};

// One chunk of a row: the listed partners going in, the counted pairs
// (in row order) coming out.
template <int Dim>
struct RowChunk {
    int listed = 0;
    int32_t partner[kChunkRoom];

    int counted = 0;
    int32_t counted_partner[kChunkRoom];
    double energy[kChunkRoom];      // unshifted LJ energy of each counted pair
    double force[Dim][kChunkRoom];  // fij(c) of each counted pair
    bool has_self_pair = false;     // a counted partner is atom i itself
};

// Minimum-image displacement from posi to atom j and its squared length,
// the squares summed in axis order.
template <int Dim>
inline double displacement(const double *pos, int64_t natom, const double *posi,
                           int64_t j, double l, double *rij) {
    for (int c = 0; c < Dim; ++c)
        rij[c] = minimum_image(pos[j + c * natom] - posi[c], l);
    double d2 = 0.0;
    for (int c = 0; c < Dim; ++c) d2 = d2 + rij[c] * rij[c];
    return d2;
}

// Reads the next entries of a row, from column `next` on, into the chunk:
// at most kChunk of them, up to the first -1 or the row's width.  Returns
// the column to go on with, or -1 when the row has ended.
inline int64_t load_chunk_partners(const PairRow &row, int64_t next, int32_t atom,
                                   int32_t *partner, int &listed) {
    listed = 0;
    int64_t m = next;
    for (; m < row.width && listed < kChunk; ++m) {
        const int32_t j = row[m];
        if (j == kNoPartner) {
            m = -1;
            break;
        }
        partner[listed++] = j;
    }
    // The padding lanes look at atom i itself: a harmless, valid address.
    for (int k = listed; k < listed + kBlockSlack; ++k) partner[k] = atom;
    if (m >= row.width) return -1;
    return m;
}

// Adds the counted terms of a chunk to penergy, in row order.
template <int Dim>
inline double add_chunk_energy(double penergy, const RowChunk<Dim> &chunk, double shift) {
    for (int k = 0; k < chunk.counted; ++k)
        penergy = (penergy + chunk.energy[k]) + shift;
    return penergy;
}

// Adds the counted terms of a chunk to penergy and applies their forces:
// for each pair in row order, row i gains fij, then row j loses it.  Row i
// is carried in registers across the chunk, which is only right while no
// partner is i itself; a chunk holding such a self pair goes through memory
// element by element.
template <int Dim>
inline double add_chunk_energy_forces(double penergy, double *forces, int64_t natom,
                                      int64_t i, const RowChunk<Dim> &chunk,
                                      double shift) {
    if (chunk.has_self_pair) {
        for (int k = 0; k < chunk.counted; ++k) {
            penergy = (penergy + chunk.energy[k]) + shift;
            const int64_t j = chunk.counted_partner[k];
            for (int c = 0; c < Dim; ++c) forces[i + c * natom] += chunk.force[c][k];
            for (int c = 0; c < Dim; ++c) forces[j + c * natom] -= chunk.force[c][k];
        }
        return penergy;
    }

    double fi[Dim];
    for (int c = 0; c < Dim; ++c) fi[c] = forces[i + c * natom];
    for (int k = 0; k < chunk.counted; ++k) {
        penergy = (penergy + chunk.energy[k]) + shift;
        const int64_t j = chunk.counted_partner[k];
        for (int c = 0; c < Dim; ++c) fi[c] += chunk.force[c][k];
        for (int c = 0; c < Dim; ++c) forces[j + c * natom] -= chunk.force[c][k];
    }
    for (int c = 0; c < Dim; ++c) forces[i + c * natom] = fi[c];
    return penergy;
}

// Potential energy over all atoms.  Evaluator::energies(chunk, context)
// fills chunk.energy and chunk.counted.
template <int Dim, class Evaluator>
double energy_rows(const double *pos, int64_t natom, double l, double rc,
                   const int32_t *bondpairs, const int32_t *ljpairs, int32_t nlj,
                   int32_t ljpwidth) {
    double penergy = 0.0;
    if (natom == 0) return penergy;
    RowContext<Dim> context{pos, natom, l, LJCutoff(rc), 0, {}};
    const LJCutoff &cutoff = context.cutoff;
    RowChunk<Dim> chunk;

    for (int64_t i = 0; i < natom; ++i) {
        context.atom = static_cast<int32_t>(i);
        for (int c = 0; c < Dim; ++c) context.posi[c] = pos[i + c * natom];

        const int32_t jb = bondpairs[i];
        if (jb != kNoPartner) {
            double rij[Dim];
            penergy = penergy +
                      bond_energy(displacement<Dim>(pos, natom, context.posi, jb, l, rij));
        }

        const PairRow row = pair_row(ljpairs, i, nlj, ljpwidth);
        for (int64_t next = 0; next >= 0;) {
            next = load_chunk_partners(row, next, context.atom, chunk.partner,
                                       chunk.listed);
            Evaluator::energies(chunk, context);
            penergy = add_chunk_energy(penergy, chunk, cutoff.shift);
        }
    }
    return penergy;
}

// Potential energy and forces over all atoms.  Evaluator::energies_forces(
// chunk, context) fills everything a chunk returns.
template <int Dim, class Evaluator>
double energy_forces_rows(const double *pos, int64_t natom, double l, double rc,
                          double *forces, const int32_t *bondpairs,
                          const int32_t *ljpairs, int32_t nlj, int32_t ljpwidth) {
    double penergy = 0.0;
    for (int64_t e = 0; e < natom * Dim; ++e) forces[e] = 0.0;
    RowContext<Dim> context{pos, natom, l, LJCutoff(rc), 0, {}};
    const LJCutoff &cutoff = context.cutoff;
    RowChunk<Dim> chunk;

    for (int64_t i = 0; i < natom; ++i) {
        context.atom = static_cast<int32_t>(i);
        for (int c = 0; c < Dim; ++c) context.posi[c] = pos[i + c * natom];

        const int32_t jb = bondpairs[i];
        if (jb != kNoPartner) {
            double rij[Dim];
            const BondStretch bond(displacement<Dim>(pos, natom, context.posi, jb, l, rij));
            penergy = penergy + bond.energy;
            for (int c = 0; c < Dim; ++c) forces[i + c * natom] += bond.force(rij[c]);
            for (int c = 0; c < Dim; ++c) forces[jb + c * natom] -= bond.force(rij[c]);
        }

        const PairRow row = pair_row(ljpairs, i, nlj, ljpwidth);
        for (int64_t next = 0; next >= 0;) {
            next = load_chunk_partners(row, next, context.atom, chunk.partner,
                                       chunk.listed);
            Evaluator::energies_forces(chunk, context);
            penergy = add_chunk_energy_forces(penergy, forces, natom, i, chunk,
                                              cutoff.shift);
        }
    }
    return penergy;
}

// The C-callable routines of one evaluator: the axes it is specialised for
// take its loops, every other number of axes the plain scalar code.
template <class Evaluator>
struct RoutinesOf {
    template <int Dim>
    static bool energy_for(int64_t d, const double *pos, int64_t n, double l, double rc,
                           double *penergy, const int32_t *bondpairs,
                           const int32_t *ljpairs, int32_t nlj, int32_t ljpwidth) {
        if (d != Dim) return false;
        *penergy = energy_rows<Dim, Evaluator>(pos, n, l, rc, bondpairs, ljpairs, nlj,
                                               ljpwidth);
        return true;
    }

    template <int Dim>
    static bool energy_forces_for(int64_t d, const double *pos, int64_t n, double l,
                                  double rc, double *penergy, double *forces,
                                  const int32_t *bondpairs, const int32_t *ljpairs,
                                  int32_t nlj, int32_t ljpwidth) {
        if (d != Dim) return false;
        *penergy = energy_forces_rows<Dim, Evaluator>(pos, n, l, rc, forces, bondpairs,
                                                      ljpairs, nlj, ljpwidth);
        return true;
    }

    static void calcenergy(const double *pos, const double *l, const double *rc,
                           double *penergy, const int32_t *bondpairs,
                           const int32_t *ljpairs, const int32_t *dim,
                           const int32_t *natom, const int32_t *nbond,
                           const int32_t *nlj, const int32_t *ljpwidth) {
        const int64_t n = count_or_zero(*natom);
        const int64_t d = count_or_zero(*dim);
        if (energy_for<1>(d, pos, n, *l, *rc, penergy, bondpairs, ljpairs, *nlj, *ljpwidth) ||
            energy_for<2>(d, pos, n, *l, *rc, penergy, bondpairs, ljpairs, *nlj, *ljpwidth) ||
            energy_for<3>(d, pos, n, *l, *rc, penergy, bondpairs, ljpairs, *nlj, *ljpwidth))
            return;
        reference::calcenergy(pos, l, rc, penergy, bondpairs, ljpairs, dim, natom, nbond,
                              nlj, ljpwidth);
    }

    static void calcenergyforces(const double *pos, const double *l, const double *rc,
                                 double *penergy, double *forces,
                                 const int32_t *bondpairs, const int32_t *ljpairs,
                                 const int32_t *dim, const int32_t *natom,
                                 const int32_t *nbond, const int32_t *nlj,
                                 const int32_t *ljpwidth) {
        const int64_t n = count_or_zero(*natom);
        const int64_t d = count_or_zero(*dim);
        if (energy_forces_for<1>(d, pos, n, *l, *rc, penergy, forces, bondpairs, ljpairs,
                                 *nlj, *ljpwidth) ||
            energy_forces_for<2>(d, pos, n, *l, *rc, penergy, forces, bondpairs, ljpairs,
                                 *nlj, *ljpwidth) ||
            energy_forces_for<3>(d, pos, n, *l, *rc, penergy, forces, bondpairs, ljpairs,
                                 *nlj, *ljpwidth))
            return;
        reference::calcenergyforces(pos, l, rc, penergy, forces, bondpairs, ljpairs, dim,
                                    natom, nbond, nlj, ljpwidth);
    }

    static void vvintegrate(double *pos, double *vel, double *accel, const double *l,
                            const double *rc, const double *dt, double *kenergy,
                            double *penergy, const int32_t *bondpairs,
                            const int32_t *ljpairs, const int32_t *dim,
                            const int32_t *natom, const int32_t *nbond,
                            const int32_t *nlj, const int32_t *ljpwidth) {
        velocity_verlet_step(calcenergyforces, pos, vel, accel, l, rc, dt, kenergy,
                             penergy, bondpairs, ljpairs, dim, natom, nbond, nlj,
                             ljpwidth);
    }
};

}  // namespace fast
}  // namespace tessaradyn

#endif  // TESSARADYN_FAST_ROWS_H
