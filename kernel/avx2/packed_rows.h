// The AVX2 path's row evaluator for two and three axes, over the packed
// layout: the loops over the pair table of the single-threaded routines
// (visit) and of the threaded routines' blocks (fill, own_terms,
// lose_cross), and the routines that choose them.
#ifndef TESSARADYN_AVX2_PACKED_ROWS_H
#define TESSARADYN_AVX2_PACKED_ROWS_H

#if !defined(TESSARADYN_AVX2_REGION)
#error "include fast_avx2.h, which compiles this header for AVX2"
#endif

#include "../row_terms.h"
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
        : natom_(call.natom), bondpairs_(call.bondpairs), l_(call.l), cutoff_(call.rc),
          box_(call.l), buffers_(buffers),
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
        : natom_(call.natom), bondpairs_(call.bondpairs), l_(call.l), cutoff_(call.rc),
          box_(call.l), buffers_(buffers),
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

    // Row i's bond term, if it has one: its partner jb, d2 and rij, the axes
    // of rij as lanes.
    bool bond_geometry(int64_t i, int64_t &jb, double &d2, __m256d &rij) const {
        jb = bondpairs_[i];
        if (jb == kNoPartner) return false;
        d2 = displacement(Packed<Dim>::load(pos_ + S * i), jb, rij);
        return true;
    }

    // Row i's pair terms, chunk by chunk in row order: the counted pairs of
    // each chunk packed to the front of `near` (near_pairs, while the
    // pending energies join penergy), then pairs(counted).
    template <bool kForces, bool kPartners, class Pairs>
    void pair_terms(int64_t i, PairRowReader &reader, RowChunk<1> &chunk,
                    RowBuffers<Dim> &near, PendingEnergies &pending, double &penergy,
                    Pairs pairs) const {
        __m256d posi_axis[Dim];
        for (int c = 0; c < Dim; ++c) posi_axis[c] = _mm256_set1_pd(pos_[S * i + c]);
        const int32_t atom = static_cast<int32_t>(i);
        for (int64_t next = 0; next >= 0;) {
            const int32_t *partner;
            int listed;
            read_row(reader, i, atom, next, chunk, partner, listed);
            const int counted = near_pairs<kForces, kPartners>(partner, listed, posi_axis, atom,
                                                               near, pending, penergy);
            pairs(counted);
        }
    }

    // Potential energy, and with kForces the packed forces, over all atoms.
    template <bool kForces>
    double visit(const Call &call) const {
        double penergy = 0.0;
        const double shift = cutoff_.shift;
        PairRowReader reader(call.ljpairs, natom_, call.nlj, call.ljpwidth);
        RowChunk<1> chunk;  // only its partner list is used
        RowBuffers<Dim> near(buffers_);
        double *energy = near.term[0];  // energy-only chunks reuse the space
        PendingEnergies pending(kForces ? &near.term[0][3] : energy, kForces ? 4 : 1, shift);

        for (int64_t i = 0; i < natom_; ++i) {
            int64_t jb;
            double d2;
            __m256d rij;
            bool has_bond_term = bond_geometry(i, jb, d2, rij);
            double bond_term = 0.0;
            if (has_bond_term) {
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
            // Each chunk: the previous chunk's energies are all added, then
            // this one's terms are computed and its forces applied.
            auto add_chunk = [&](int counted) {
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
            };
            pair_terms<kForces, kForces>(i, reader, chunk, near, pending, penergy, add_chunk);
            if (kForces) Packed<Dim>::store(force_ + S * i, fi);
        }
        return pending.add_rest(penergy);
    }

    // For the threaded routines (threaded.h): positions packed once per
    // call, by all workers, then the rows of each block as visit() takes
    // them, over the packed positions.
    static constexpr int kPackedStride = S;
    static constexpr int kForceStride = S;  // forces as packed vectors

    // Packs atoms [begin, end).
    static void pack(const double *pos, int64_t natom, double *packed, int64_t begin,
                     int64_t end) {
        for (int64_t i = begin; i < end; ++i)
            for (int c = 0; c < kPackedStride; ++c)
                packed[kPackedStride * i + c] = c < Dim ? pos[i + c * natom] : 0.0;
    }

    template <bool kPartners>
    static int64_t fill(const Call &in, const LJCutoff & /*cutoff*/,
                        const BoxReciprocal & /*box*/, const double *packed, char *buffers,
                        int64_t first, int64_t rows, double *energy, int32_t *partner,
                        uint32_t *row_info) {
        const PackedRows evaluator(in, buffers, packed);
        RowBuffers<Dim> near(buffers);
        PendingEnergies none(near.term[0], 1, 0.0);  // never holds any
        PairRowReader reader(in.ljpairs, in.natom, in.nlj, in.ljpwidth);
        thread_local RowChunk<1> chunk;  // only its partner list is used
        double unused = 0.0;
        int64_t t = 0;
        for (int64_t i = first; i < first + rows; ++i) {
            const int64_t row_first = t;
            int64_t jb;
            double d2;
            __m256d rij;
            const bool has_bond = evaluator.bond_geometry(i, jb, d2, rij);
            if (has_bond)
                keep_bond_term<kPartners>(d2, static_cast<int32_t>(jb), energy, partner, t);
            // The partners of counted pairs are kept only when asked for.
            evaluator.template pair_terms<false, kPartners>(
                i, reader, chunk, near, none, unused, [&](int counted) {
                    double *e = near.term[0];
                    energies(near, counted, e);
                    for (int k = 0; k < counted; ++k) energy[t + k] = e[k];
                    if (kPartners)
                        for (int k = 0; k < counted; ++k) partner[t + k] = near.partner[k];
                    t += counted;
                });
            row_info[i - first] = static_cast<uint32_t>(((t - row_first) << 1) | has_bond);
        }
        return t;
    }

    // Four LJ terms at a time, their geometry and force as the row loops
    // compute them (lanes are pairs); the bond as those loops take it.
    static void own_terms(const Call &in, const BoxReciprocal & /*box*/, const double *packed,
                          int64_t first, int64_t rows, const uint32_t *row_info,
                          const int32_t *partner, double *F, int64_t own_first,
                          int64_t own_end) {
        const PackedRows evaluator(in, nullptr, packed);
        int64_t t = 0;
        for (int64_t i = first; i < first + rows; ++i) {
            const int64_t row_end = t + (row_info[i - first] >> 1);
            const __m256d posi = Packed<Dim>::load(packed + S * i);
            double *own = F + S * i;
            if (row_info[i - first] & 1) {
                const int64_t jb = partner[t++];
                __m256d rij;
                const BondStretch bond(evaluator.displacement(posi, jb, rij));
                const __m256d f = bond_force(bond, rij);
                Packed<Dim>::store(own, _mm256_add_pd(Packed<Dim>::load(own), f));
                if (within(jb, own_first, own_end)) {
                    double *other = F + S * jb;
                    Packed<Dim>::store(other, _mm256_sub_pd(Packed<Dim>::load(other), f));
                }
            }
            __m256d posi_axis[Dim];
            for (int c = 0; c < Dim; ++c) posi_axis[c] = _mm256_set1_pd(packed[S * i + c]);
            // Row i in a register; a self pair gives and takes back its fij
            // there in the same order.
            __m256d fi = Packed<Dim>::load(own);
            for (int64_t terms; t < row_end; t += terms) {
                terms = std::min<int64_t>(4, row_end - t);
                alignas(16) int32_t j4[4];
                for (int q = 0; q < 4; ++q)  // lanes past the row look at atom i
                    j4[q] = q < terms ? partner[t + q] : static_cast<int32_t>(i);
                __m256d rij[Dim], d2;
                evaluator.block_geometry(j4, posi_axis, rij, d2);
                const __m256d factor = LJPowers<Vec4>(Vec4(d2)).force_factor().v;
                __m256d f[4];
                as_terms(rij, factor, f);
                for (int q = 0; q < terms; ++q) {
                    const int64_t j = j4[q];
                    fi = _mm256_add_pd(fi, f[q]);
                    if (j == i) {
                        fi = _mm256_sub_pd(fi, f[q]);
                    } else if (within(j, own_first, own_end)) {
                        double *other = F + S * j;
                        Packed<Dim>::store(other, _mm256_sub_pd(Packed<Dim>::load(other), f[q]));
                    }
                }
            }
            Packed<Dim>::store(own, fi);
        }
    }

    // Four terms at a time: their geometry and LJ force as the row loops
    // compute them (lanes are pairs), a bond among them taken on its own;
    // the losses then applied one term after the other.
    static void lose_cross(const Call &in, const BoxReciprocal & /*box*/, const double *packed,
                           const CrossTerm *terms, int64_t count, double *F) {
        const PackedRows evaluator(in, nullptr, packed);
        int64_t k = 0;
        for (; k + 4 <= count; k += 4) {
            alignas(16) int32_t first[4], second[4];
            int bonds = 0;
            for (int q = 0; q < 4; ++q) {
                first[q] = static_cast<int32_t>(terms[k + q].first & ~CrossTerm::kBond);
                second[q] = terms[k + q].second;
                bonds |= (terms[k + q].first & CrossTerm::kBond ? 1 : 0) << q;
            }
            __m256d xi[Dim], rij[Dim], d2;
            Packed<Dim>::load4(packed, first, xi);
            evaluator.block_geometry(second, xi, rij, d2);
            const __m256d factor = LJPowers<Vec4>(Vec4(d2)).force_factor().v;
            __m256d f[4];
            as_terms(rij, factor, f);
            for (int q = 0; q < 4; ++q) {
                if (bonds >> q & 1) {
                    lose_one(evaluator, packed, terms[k + q], F);
                    continue;
                }
                double *other = F + S * int64_t(second[q]);
                Packed<Dim>::store(other, _mm256_sub_pd(Packed<Dim>::load(other), f[q]));
            }
        }
        for (; k < count; ++k) lose_one(evaluator, packed, terms[k], F);
    }

  private:
    // The next chunk of row i: a tiled row where it lies (it fits one chunk;
    // padded with the row's own atom), else copied.
    static void read_row(PairRowReader &reader, int64_t i, int32_t atom, int64_t &next,
                         RowChunk<1> &chunk, const int32_t *&row_partners, int &listed) {
        if (reader.tiled()) {
            int32_t *row = reader.tile_row(i);
            listed = row_length(row, reader.width());
            for (int k = listed; k < listed + kBlockSlack; ++k) row[k] = atom;
            row_partners = row;
            next = -1;
        } else {
            next = reader.read(i, next, chunk);
            row_partners = chunk.partner;
            listed = chunk.listed;
        }
    }

    // fij = rij * factor of four pairs, as one vector per pair with the axes
    // as lanes (the lanes past them zero).
    static void as_terms(const __m256d (&rij)[Dim], __m256d factor, __m256d (&f)[4]) {
        const __m256d f0 = _mm256_mul_pd(rij[0], factor);
        const __m256d f1 = _mm256_mul_pd(rij[1], factor);
        const __m256d f2 = Dim == 3 ? _mm256_mul_pd(rij[Dim - 1], factor) : _mm256_setzero_pd();
        const __m256d zero = _mm256_setzero_pd();
        const __m256d t0 = _mm256_unpacklo_pd(f0, f1), t1 = _mm256_unpackhi_pd(f0, f1);
        const __m256d t2 = _mm256_unpacklo_pd(f2, zero), t3 = _mm256_unpackhi_pd(f2, zero);
        f[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
        f[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        f[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
        f[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
    }

    // One cross term's loss, as the row loops compute its force.
    static void lose_one(const PackedRows &evaluator, const double *packed,
                         const CrossTerm &term, double *F) {
        const int64_t i = term.first & ~CrossTerm::kBond, j = term.second;
        __m256d rij, f;
        const double d2 = evaluator.displacement(Packed<Dim>::load(packed + S * i), j, rij);
        if (term.first & CrossTerm::kBond) {
            f = bond_force(BondStretch(d2), rij);
        } else {
            // As the row loops: fij(c) = rij(c) * factor, lane by lane.
            const double factor = tessaradyn::LJPowers<double>(d2).force_factor();
            f = _mm256_mul_pd(rij, _mm256_set1_pd(factor));
        }
        double *other = F + S * j;
        Packed<Dim>::store(other, _mm256_sub_pd(Packed<Dim>::load(other), f));
    }

    int64_t natom_;
    const int32_t *bondpairs_;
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
