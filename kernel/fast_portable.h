// The fast kernel's evaluator in plain C++: one entry at a time, but with the
// counted entries compacted without a branch, so that the cutoff test costs
// no mispredictions.  It runs on any machine, and takes every call the AVX2
// path is not made for.
#ifndef TESSARADYN_FAST_PORTABLE_H
#define TESSARADYN_FAST_PORTABLE_H

#include "chunked_rows.h"
#include "fast_rows.h"

namespace tessaradyn {
namespace fast {

struct PortableEvaluator {
    template <int Dim>
    static void energies(RowChunk<Dim> &chunk, const RowContext<Dim> &ctx) {
        int counted = 0;
        for (int k = 0; k < chunk.listed; ++k) {
            double rij[Dim];
            const double d2 = displacement<Dim>(ctx.pos, ctx.natom, ctx.posi,
                                                chunk.partner[k], ctx.l, ctx.box, rij);
            // Every entry is written; only a counted one advances the end.
            chunk.energy[counted] = LJPowers(d2).energy();
            counted += !ctx.cutoff.skips(d2);
        }
        chunk.counted = counted;
    }

    template <int Dim>
    static void energies_forces(RowChunk<Dim> &chunk, const RowContext<Dim> &ctx) {
        int counted = 0;
        bool has_self_pair = false;
        for (int k = 0; k < chunk.listed; ++k) {
            const int32_t j = chunk.partner[k];
            double rij[Dim];
            const double d2 = displacement<Dim>(ctx.pos, ctx.natom, ctx.posi, j, ctx.l, ctx.box, rij);
            const LJPowers p(d2);
            const double factor = p.force_factor();
            chunk.counted_partner[counted] = j;
            chunk.energy[counted] = p.energy();
            for (int c = 0; c < Dim; ++c) chunk.force[c][counted] = rij[c] * factor;
            const bool counts = !ctx.cutoff.skips(d2);
            has_self_pair |= counts & (j == ctx.atom);
            counted += counts;
        }
        chunk.counted = counted;
        chunk.has_self_pair = has_self_pair;
    }

    // fij of one pair from its displacement, as energies_forces has it.
    template <int Dim>
    static void pair_force(double d2, const double (&rij)[Dim], double (&f)[Dim]) {
        const double factor = LJPowers<double>(d2).force_factor();
        for (int c = 0; c < Dim; ++c) f[c] = rij[c] * factor;
    }
};

using PortableRoutines = RoutinesOf<PortableEvaluator>;

}  // namespace fast
}  // namespace tessaradyn

#endif  // TESSARADYN_FAST_PORTABLE_H
