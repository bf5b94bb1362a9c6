// The AVX2 loops over the pair table for two and three axes, and the
// routines that choose them.
#ifndef TESSARADYN_AVX2_PACKED_ROWS_H
#define TESSARADYN_AVX2_PACKED_ROWS_H

#if !defined(TESSARADYN_AVX2_REGION)
#error "include fast_avx2.h, which compiles this header for AVX2"
#endif

#include "accumulation.h"
#include "geometry.h"
#include "packing.h"
#include "vec4.h"

namespace tessaradyn {
namespace fast {
namespace avx2 {

template <int Dim>
class PackedRows {
  public:
    static constexpr int S = Packed<Dim>::kStride;

    PackedRows(const Call &call, char *buffers, double *packed_pos, double *packed_force)
        : natom_(call.natom), l_(call.l), cutoff_(call.rc), box_(call.l), buffers_(buffers),
          pos_(packed_pos), force_(packed_force) {
        const double *pos = call.pos;
        const int64_t natom = natom_;
        for (int64_t i = 0; i < natom; ++i) {
            for (int c = 0; c < S; ++c) pos_[S * i + c] = c < Dim ? pos[i + c * natom] : 0.0;
            if (force_)
                for (int c = 0; c < S; ++c) force_[S * i + c] = 0.0;
        }
    }

    // Over positions packed already, for evaluating rows without forces of
    // its own (the threaded kernel's blocks).
    PackedRows(const Call &call, char *buffers, const double *packed_pos)
        : natom_(call.natom), l_(call.l), cutoff_(call.rc), box_(call.l), buffers_(buffers),
          pos_(const_cast<double *>(packed_pos)), force_(nullptr) {}

    // The forces back in the caller's column-major layout.
    void unpack_forces(double *forces) const {
        for (int c = 0; c < Dim; ++c)
            for (int64_t i = 0; i < natom_; ++i) forces[i + c * natom_] = force_[S * i + c];
    }

    // Displacement from atom i to atom j, the axes as lanes, and d2.
    double displacement(__m256d posi, int64_t j, __m256d &rij) const {
        const __m256d x[1] = {_mm256_sub_pd(Packed<Dim>::load(pos_ + S * j), posi)};
        __m256d image[1];
        minimum_images<1>(x, l_, box_, image);
        rij = image[0];
        alignas(32) double r[4];
        _mm256_store_pd(r, rij);
        double d2 = 0.0;
        for (int c = 0; c < Dim; ++c) d2 = d2 + r[c] * r[c];
        return d2;
    }

    // The bond force of one pair, its axes as lanes.
    static __m256d bond_force(const BondStretch &bond, __m256d rij) {
        return bond_force_along(Vec4(rij), bond.d, bond.kdr0).v;
    }

    // Geometry of the block of four entries from index on.
    void block_geometry(const int32_t *index, __m256d posi_axis[Dim], __m256d (&rij)[Dim],
                        __m256d &d2) const {
        __m256d x[Dim];
        Packed<Dim>::load4(pos_, index, x);
        for (int c = 0; c < Dim; ++c) x[c] = _mm256_sub_pd(x[c], posi_axis[c]);
        minimum_images<Dim>(x, l_, box_, rij);
        d2 = _mm256_setzero_pd();
        for (int c = 0; c < Dim; ++c) d2 = _mm256_add_pd(d2, _mm256_mul_pd(rij[c], rij[c]));
    }

    // First stage: the geometry of every entry of a chunk; the counted
    // ones are packed to the front of `near`, in row order, so that the LJ
    // arithmetic runs on counted pairs only (for energies alone, only their
    // distances are kept, and with kPartners their partners).  Whole blocks
    // first, then the last, part-listed one, whose padding lanes are masked
    // off.
    template <bool kForces, bool kPartners = kForces>
    int near_pairs(const int32_t *partner, int listed, __m256d posi_axis[Dim], int32_t atom,
                   RowBuffers<Dim> &near, PendingEnergies &pending, double &penergy) const {
        int counted = 0, self_mask = 0;
        const __m128i atom_lanes = _mm_set1_epi32(atom);
        const __m256d rc2 = _mm256_set1_pd(cutoff_.rc2);
        auto block = [&](int k, int listed_lanes) {
            __m256d rij[Dim], d2;
            block_geometry(partner + k, posi_axis, rij, d2);
            // Ordered greater-than, as LJCutoff::skips: a NaN distance counts.
            const int mask =
                ~_mm256_movemask_pd(_mm256_cmp_pd(d2, rc2, _CMP_GT_OQ)) & listed_lanes;
            const LanePacker packer(*near.pack, mask);
            packer.store(near.d2 + counted, d2);
            if (kForces || kPartners) {
                const __m128i j = _mm_loadu_si128(reinterpret_cast<const __m128i *>(partner + k));
                packer.store(near.partner + counted, j);
                if (kForces) {
                    for (int c = 0; c < Dim; ++c) packer.store(near.rij[c] + counted, rij[c]);
                    self_mask |=
                        mask & _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(j, atom_lanes)));
                }
            }
            counted += __builtin_popcount(mask);
            // The previous chunk's energies join the sum meanwhile, so that
            // its chain of additions overlaps this chunk's geometry.
            penergy = pending.add_some(penergy);
        };
        const int whole = listed & ~3;
        for (int k = 0; k < whole; k += 4) block(k, 0xf);
        if (whole < listed) block(whole, (1 << (listed - whole)) - 1);
        near.has_self_pair = self_mask != 0;
        return counted;
    }

    // Second stage, energy only: the unshifted LJ energy of each counted
    // pair (a whole block past the last one is computed and not used).
    static void energies(const RowBuffers<Dim> &near, int counted,
                                                 double *energy) {
        for (int k = 0; k < counted; k += 4) {
            const LJPowers<Vec4> p(Vec4(_mm256_load_pd(near.d2 + k)));
            _mm256_store_pd(energy + k, p.energy().v);
        }
    }

    // Second stage with forces: each counted pair as one packed vector
    // (fij(0), fij(1), fij(2) or 0, energy).
    static void terms(RowBuffers<Dim> &near, int counted) {
        for (int k = 0; k < counted; k += 4) {
            const LJPowers<Vec4> p(Vec4(_mm256_load_pd(near.d2 + k)));
            const __m256d factor = p.force_factor().v;
            const __m256d f0 = _mm256_mul_pd(_mm256_load_pd(near.rij[0] + k), factor);
            const __m256d f1 = _mm256_mul_pd(_mm256_load_pd(near.rij[1] + k), factor);
            const __m256d f2 = Dim == 3
                                   ? _mm256_mul_pd(_mm256_load_pd(near.rij[Dim - 1] + k), factor)
                                   : _mm256_setzero_pd();
            const __m256d e = p.energy().v;
            const __m256d t0 = _mm256_unpacklo_pd(f0, f1), t1 = _mm256_unpackhi_pd(f0, f1);
            const __m256d t2 = _mm256_unpacklo_pd(f2, e), t3 = _mm256_unpackhi_pd(f2, e);
            _mm256_store_pd(near.term[k], _mm256_permute2f128_pd(t0, t2, 0x20));
            _mm256_store_pd(near.term[k + 1], _mm256_permute2f128_pd(t1, t3, 0x20));
            _mm256_store_pd(near.term[k + 2], _mm256_permute2f128_pd(t0, t2, 0x31));
            _mm256_store_pd(near.term[k + 3], _mm256_permute2f128_pd(t1, t3, 0x31));
        }
    }

    // Applies a chunk's forces: for each pair in row order, row i gains fij,
    // then row j loses it.  fi holds row i's force; a chunk with a self pair
    // goes through memory instead.  (The energies are added later, see
    // PendingEnergies.)
    void apply(int64_t i, __m256d &fi, int counted, const RowBuffers<Dim> &t) const {
        if (t.has_self_pair) {
            double *own = force_ + S * i;
            Packed<Dim>::store(own, fi);
            for (int k = 0; k < counted; ++k) {
                const __m256d f = _mm256_load_pd(t.term[k]);
                Packed<Dim>::store(own, _mm256_add_pd(Packed<Dim>::load(own), f));
                double *other = force_ + S * int64_t(t.partner[k]);
                Packed<Dim>::store(other, _mm256_sub_pd(Packed<Dim>::load(other), f));
            }
            fi = Packed<Dim>::load(own);
            return;
        }
        for (int k = 0; k < counted; ++k) {
            const __m256d f = _mm256_load_pd(t.term[k]);
            fi = _mm256_add_pd(fi, f);
            double *other = force_ + S * int64_t(t.partner[k]);
            Packed<Dim>::store(other, _mm256_sub_pd(Packed<Dim>::load(other), f));
        }
    }

    // Potential energy, and with kForces the packed forces, over all atoms.
    template <bool kForces>
    double visit(const Call &call) const {
        double penergy = 0.0;
        const double shift = cutoff_.shift;
        const int32_t *bondpairs = call.bondpairs;
        PairRowReader reader(call.ljpairs, natom_, call.nlj, call.ljpwidth);
        RowChunk<1> chunk;  // only its partner list is used
        RowBuffers<Dim> near(buffers_);
        double *energy = near.term[0];  // energy-only chunks reuse the space
        PendingEnergies pending(kForces ? &near.term[0][3] : energy, kForces ? 4 : 1, shift);

        for (int64_t i = 0; i < natom_; ++i) {
            const __m256d posi = Packed<Dim>::load(pos_ + S * i);
            __m256d posi_axis[Dim];
            for (int c = 0; c < Dim; ++c) posi_axis[c] = _mm256_set1_pd(pos_[S * i + c]);

            const int64_t jb = bondpairs[i];
            bool has_bond_term = jb != kNoPartner;
            double bond_term = 0.0;
            if (has_bond_term) {
                __m256d rij;
                const double d2 = displacement(posi, jb, rij);
                if (kForces) {
                    const BondStretch bond(d2);
                    bond_term = bond.energy;
                    const __m256d f = bond_force(bond, rij);
                    double *own = force_ + S * i;
                    Packed<Dim>::store(own, _mm256_add_pd(Packed<Dim>::load(own), f));
                    double *other = force_ + S * jb;
                    Packed<Dim>::store(other, _mm256_sub_pd(Packed<Dim>::load(other), f));
                } else {
                    bond_term = bond_energy(d2);
                }
            }

            __m256d fi = kForces ? Packed<Dim>::load(force_ + S * i) : _mm256_setzero_pd();
            const int32_t atom = static_cast<int32_t>(i);
            for (int64_t next = 0; next >= 0;) {
                const int32_t *partner;
                int listed;
                if (reader.tiled()) {
                    // A tiled row fits one chunk and is read where it lies.
                    int32_t *row = reader.tile_row(i);
                    listed = row_length(row, reader.width());
                    for (int k = listed; k < listed + kBlockSlack; ++k) row[k] = atom;
                    partner = row;
                    next = -1;
                } else {
                    next = reader.read(i, next, chunk);
                    partner = chunk.partner;
                    listed = chunk.listed;
                }
                const int counted =
                    near_pairs<kForces>(partner, listed, posi_axis, atom, near, pending, penergy);
                penergy = pending.add_rest(penergy);
                // The bond term follows the previous row's LJ terms and
                // precedes this row's.
                if (has_bond_term) penergy = penergy + bond_term;
                has_bond_term = false;
                if (kForces) {
                    terms(near, counted);
                    apply(i, fi, counted, near);
                } else {
                    energies(near, counted, energy);
                }
                pending.reset(counted);
            }
            if (kForces) Packed<Dim>::store(force_ + S * i, fi);
        }
        return pending.add_rest(penergy);
    }

  private:
    int64_t natom_;
    double l_;
    LJCutoff cutoff_;
    BoxReciprocal box_;
    char *buffers_;
    double *pos_;
    double *force_;
};

// The routines: two and three axes through the packed layout; one axis,
// more than three, no atoms and a call whose scratch block cannot be had
// take the portable path with the same record.
struct Routines {
    template <int Dim>
    static bool packed_energy(const Call &call) {
        if (call.dim != Dim || call.natom == 0) return false;
        PackedScratch<Dim> scratch(call.natom, false);
        if (!scratch.ok()) return false;
        const PackedRows<Dim> rows(call, scratch.buffers, scratch.pos, nullptr);
        *call.penergy = rows.template visit<false>(call);
        return true;
    }

    template <int Dim>
    static bool packed_energy_forces(const Call &call) {
        if (call.dim != Dim || call.natom == 0) return false;
        PackedScratch<Dim> scratch(call.natom, true);
        if (!scratch.ok()) return false;
        const PackedRows<Dim> rows(call, scratch.buffers, scratch.pos, scratch.force);
        *call.penergy = rows.template visit<true>(call);
        rows.unpack_forces(call.forces);
        return true;
    }

    static void calcenergy(const Call &call) {
        if (packed_energy<2>(call) || packed_energy<3>(call)) return;
        PortableRoutines::calcenergy(call);
    }

    static void calcenergyforces(const Call &call) {
        if (packed_energy_forces<2>(call) || packed_energy_forces<3>(call)) return;
        PortableRoutines::calcenergyforces(call);
    }

    static constexpr auto vvintegrate = velocity_verlet_step<calcenergyforces>;
};

}  // namespace avx2
}  // namespace fast
}  // namespace tessaradyn

#endif  // TESSARADYN_AVX2_PACKED_ROWS_H
