// The row evaluator of the chunked paths (fast_portable.h): each row of the
// pair table as fast_rows.h hands it out, chunk by chunk, its entries
// evaluated by an Evaluator, for the single-threaded routines (RoutinesOf)
// and for the blocks of the threaded ones (threaded.h).
//
// An Evaluator offers, for Dim axes:
//   energies(chunk, context)         chunk.energy and chunk.counted
//   energies_forces(chunk, context)  everything a chunk returns
//   pair_force(d2, rij, f)           fij of one pair, as energies_forces has it
#ifndef TESSARADYN_CHUNKED_ROWS_H
#define TESSARADYN_CHUNKED_ROWS_H

#include <cstdint>

#include "call.h"
#include "fast_rows.h"
#include "forcefield.h"
#include "reference.h"
#include "row_terms.h"

namespace tessaradyn {
namespace fast {

// Adds the counted terms of a chunk to penergy, in row order.
template <int Dim>
inline double add_chunk_energy(double penergy, const RowChunk<Dim> &chunk, double shift) {
    for (int k = 0; k < chunk.counted; ++k)
        penergy = add_lj_energy(penergy, chunk.energy[k], shift);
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
            penergy = add_lj_energy(penergy, chunk.energy[k], shift);
            const int64_t j = chunk.counted_partner[k];
            for (int c = 0; c < Dim; ++c) forces[i + c * natom] += chunk.force[c][k];
            for (int c = 0; c < Dim; ++c) forces[j + c * natom] -= chunk.force[c][k];
        }
        return penergy;
    }

    double fi[Dim];
    for (int c = 0; c < Dim; ++c) fi[c] = forces[i + c * natom];
    for (int k = 0; k < chunk.counted; ++k) {
        penergy = add_lj_energy(penergy, chunk.energy[k], shift);
        const int64_t j = chunk.counted_partner[k];
        for (int c = 0; c < Dim; ++c) fi[c] += chunk.force[c][k];
        for (int c = 0; c < Dim; ++c) forces[j + c * natom] -= chunk.force[c][k];
    }
    for (int c = 0; c < Dim; ++c) forces[i + c * natom] = fi[c];
    return penergy;
}

// The rows of one call for Dim axes: each row's bond term, then its pair
// terms chunk by chunk, over the caller's column-major positions.
template <int Dim, class Evaluator>
class ChunkedRows {
  public:
    ChunkedRows(const Call &call, const LJCutoff &cutoff, const BoxReciprocal &box)
        : call_(call), context_{call.pos, call.natom, call.l, cutoff, box, 0, {}},
          reader_(call.ljpairs, call.natom, call.nlj, call.ljpwidth) {}

    // Row i's bond term, if it has one: its partner jb, d2 and rij.
    bool bond_geometry(int64_t i, int64_t &jb, double &d2, double (&rij)[Dim]) const {
        jb = call_.bondpairs[i];
        if (jb == kNoPartner) return false;
        const double *pos = call_.pos;
        const int64_t n = call_.natom;
        double posi[Dim];
        for (int c = 0; c < Dim; ++c) posi[c] = pos[i + c * n];
        d2 = displacement<Dim>(pos, n, posi, jb, call_.l, context_.box, rij);
        return true;
    }

    // Row i's pair terms, chunk by chunk in row order: each chunk evaluated
    // (with kForces its forces too) and handed to pairs(chunk).
    template <bool kForces, class Pairs>
    void pair_terms(int64_t i, RowChunk<Dim> &chunk, Pairs pairs) {
        context_.atom = static_cast<int32_t>(i);
        for (int c = 0; c < Dim; ++c) context_.posi[c] = call_.pos[i + c * call_.natom];
        for (int64_t next = 0; next >= 0;) {
            next = reader_.read(i, next, chunk);
            if (kForces)
                Evaluator::energies_forces(chunk, context_);
            else
                Evaluator::energies(chunk, context_);
            pairs(static_cast<const RowChunk<Dim> &>(chunk));
        }
    }

    // Potential energy, and with kForces the forces, over all atoms: for
    // each atom its bond term, then its row chunk by chunk.
    template <bool kForces>
    static double visit(const Call &call) {
        const int64_t natom = call.natom;
        double *forces = call.forces;
        double penergy = 0.0;
        if (kForces)
            for (int64_t e = 0; e < natom * Dim; ++e) forces[e] = 0.0;
        if (natom == 0) return penergy;
        ChunkedRows rows(call, LJCutoff(call.rc), BoxReciprocal(call.l));
        const double shift = rows.context_.cutoff.shift;
        RowChunk<Dim> chunk;

        for (int64_t i = 0; i < natom; ++i) {
            int64_t jb;
            double d2, rij[Dim];
            if (rows.bond_geometry(i, jb, d2, rij)) {
                if (kForces) {
                    const BondStretch bond(d2);
                    penergy = penergy + bond.energy;
                    for (int c = 0; c < Dim; ++c) forces[i + c * natom] += bond.force(rij[c]);
                    for (int c = 0; c < Dim; ++c) forces[jb + c * natom] -= bond.force(rij[c]);
                } else {
                    penergy = penergy + bond_energy(d2);
                }
            }
            rows.template pair_terms<kForces>(i, chunk, [&](const RowChunk<Dim> &done) {
                penergy = kForces ? add_chunk_energy_forces(penergy, forces, natom, i, done, shift)
                                  : add_chunk_energy(penergy, done, shift);
            });
        }
        return penergy;
    }

    // For the threaded routines (threaded.h), over the caller's column-major
    // arrays.
    static constexpr int kPackedStride = 0;   // no packed positions
    static constexpr int kForceStride = Dim;  // doubles per force
    static void pack(const double *, int64_t, double *, int64_t, int64_t) {}

    template <bool kPartners>
    static int64_t fill(const Call &in, const LJCutoff &cutoff, const BoxReciprocal &box,
                        const double * /*packed*/, char * /*buffers*/, int64_t first,
                        int64_t rows, double *energy, int32_t *partner, uint32_t *row_info) {
        ChunkedRows evaluator(in, cutoff, box);
        thread_local RowChunk<Dim> chunk;
        int64_t t = 0;
        for (int64_t i = first; i < first + rows; ++i) {
            const int64_t row_first = t;
            int64_t jb;
            double d2, rij[Dim];
            const bool has_bond = evaluator.bond_geometry(i, jb, d2, rij);
            if (has_bond)
                keep_bond_term<kPartners>(d2, static_cast<int32_t>(jb), energy, partner, t);
            evaluator.template pair_terms<kPartners>(i, chunk, [&](const RowChunk<Dim> &done) {
                if (kPartners) {
                    for (int k = 0; k < done.counted; ++k, ++t) {
                        energy[t] = done.energy[k];
                        partner[t] = done.counted_partner[k];
                    }
                } else {
                    for (int k = 0; k < done.counted; ++k, ++t) energy[t] = done.energy[k];
                }
            });
            row_info[i - first] = static_cast<uint32_t>(((t - row_first) << 1) | has_bond);
        }
        return t;
    }

    static void own_terms(const Call &in, const BoxReciprocal &box, const double * /*packed*/,
                          int64_t first, int64_t rows, const uint32_t *row_info,
                          const int32_t *partner, double *F, int64_t own_first,
                          int64_t own_end) {
        const double *pos = in.pos;
        const int64_t n = in.natom;
        int64_t t = 0;
        for (int64_t i = first; i < first + rows; ++i) {
            const int64_t row_end = t + (row_info[i - first] >> 1);
            double posi[Dim], rij[Dim];
            for (int c = 0; c < Dim; ++c) posi[c] = pos[i + c * n];
            if (row_info[i - first] & 1) {
                const int64_t jb = partner[t++];
                const BondStretch bond(displacement<Dim>(pos, n, posi, jb, in.l, box, rij));
                for (int c = 0; c < Dim; ++c) F[Dim * i + c] += bond.force(rij[c]);
                if (within(jb, own_first, own_end))
                    for (int c = 0; c < Dim; ++c) F[Dim * jb + c] -= bond.force(rij[c]);
            }
            // Row i in registers; a self pair gives and takes back its fij
            // there in the same order.
            double fi[Dim];
            for (int c = 0; c < Dim; ++c) fi[c] = F[Dim * i + c];
            for (; t < row_end; ++t) {
                const int64_t j = partner[t];
                double f[Dim];
                Evaluator::pair_force(displacement<Dim>(pos, n, posi, j, in.l, box, rij), rij, f);
                for (int c = 0; c < Dim; ++c) fi[c] += f[c];
                if (j == i) {
                    for (int c = 0; c < Dim; ++c) fi[c] -= f[c];
                } else if (within(j, own_first, own_end)) {
                    for (int c = 0; c < Dim; ++c) F[Dim * j + c] -= f[c];
                }
            }
            for (int c = 0; c < Dim; ++c) F[Dim * i + c] = fi[c];
        }
    }

    static void lose_cross(const Call &in, const BoxReciprocal &box, const double * /*packed*/,
                           const CrossTerm *terms, int64_t count, double *F) {
        const double *pos = in.pos;
        const int64_t n = in.natom;
        for (int64_t k = 0; k < count; ++k) {
            const int64_t i = terms[k].first & ~CrossTerm::kBond, j = terms[k].second;
            double posi[Dim], rij[Dim], f[Dim];
            for (int c = 0; c < Dim; ++c) posi[c] = pos[i + c * n];
            const double d2 = displacement<Dim>(pos, n, posi, j, in.l, box, rij);
            if (terms[k].first & CrossTerm::kBond) {
                const BondStretch bond(d2);
                for (int c = 0; c < Dim; ++c) f[c] = bond.force(rij[c]);
            } else {
                Evaluator::pair_force(d2, rij, f);
            }
            for (int c = 0; c < Dim; ++c) F[Dim * j + c] -= f[c];
        }
    }

  private:
    const Call &call_;
    RowContext<Dim> context_;
    PairRowReader reader_;
};

// The routines of one evaluator: the axes it is specialised for take its
// loops, every other number of axes the plain scalar code.
template <class Evaluator>
struct RoutinesOf {
    template <int Dim>
    static bool energy_for(const Call &call) {
        if (call.dim != Dim) return false;
        *call.penergy = ChunkedRows<Dim, Evaluator>::template visit<false>(call);
        return true;
    }

    template <int Dim>
    static bool energy_forces_for(const Call &call) {
        if (call.dim != Dim) return false;
        *call.penergy = ChunkedRows<Dim, Evaluator>::template visit<true>(call);
        return true;
    }

    static void calcenergy(const Call &call) {
        if (energy_for<1>(call) || energy_for<2>(call) || energy_for<3>(call)) return;
        reference::calcenergy(call);
    }

    static void calcenergyforces(const Call &call) {
        if (energy_forces_for<1>(call) || energy_forces_for<2>(call) ||
            energy_forces_for<3>(call))
            return;
        reference::calcenergyforces(call);
    }

    static constexpr auto vvintegrate = velocity_verlet_step<calcenergyforces>;
};

}  // namespace fast
}  // namespace tessaradyn

#endif  // TESSARADYN_CHUNKED_ROWS_H
