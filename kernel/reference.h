// The plain scalar kernel: each routine reads like the algorithm it
// implements, one pair at a time, and defines the bits that every faster
// path must reproduce.
#ifndef TESSARADYN_REFERENCE_H
#define TESSARADYN_REFERENCE_H

#include <cstdint>
#include <cstdlib>

#include "call.h"
#include "forcefield.h"

namespace tessaradyn {

// Scratch vectors of one call: the coordinates of the current atom (posi)
// and its displacement to the current partner (rij).  Small dimensions live
// on the stack; larger ones are taken from the heap once per call.
class Scratch {
  public:
    explicit Scratch(int64_t dim) {
        if (dim <= kInlineDim) {
            data_ = inline_;
        } else {
            heap_ = static_cast<double *>(std::malloc(2 * sizeof(double) * dim));
            data_ = heap_;
        }
        posi = data_;
        rij = data_ ? data_ + dim : nullptr;
    }
    ~Scratch() { std::free(heap_); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    bool ok() const { return data_ != nullptr; }

    double *posi;
    double *rij;

  private:
    static constexpr int64_t kInlineDim = 16;
    double inline_[2 * kInlineDim];
    double *heap_ = nullptr;
    double *data_ = nullptr;
};

// Minimum-image pair geometry over column-major positions, with atom i's
// coordinates and the displacement rij cached in scratch vectors.
class CachedGeometry {
  public:
    CachedGeometry(const double *pos, int64_t natom, int64_t dim, double l,
                   Scratch &scratch)
        : pos_(pos), natom_(natom), dim_(dim), l_(l), posi_(scratch.posi),
          rij_(scratch.rij) {}

    void load_atom(int64_t i) {
        for (int64_t a = 0; a < dim_; ++a) posi_[a] = pos_[i + a * natom_];
    }

    // Displacement from atom i to atom j and its squared length, the squares
    // summed in axis order in one running sum.
    double d2_to(int64_t j) {
        for (int64_t a = 0; a < dim_; ++a)
            rij_[a] = minimum_image(pos_[j + a * natom_] - posi_[a], l_);
        double d2 = 0.0;
        for (int64_t a = 0; a < dim_; ++a) d2 = d2 + rij_[a] * rij_[a];
        return d2;
    }

    double rij(int64_t a) const { return rij_[a]; }
    int64_t dim() const { return dim_; }

  private:
    const double *pos_;
    int64_t natom_, dim_;
    double l_;
    double *posi_, *rij_;
};

// The same geometry without scratch storage: every value is recomputed from
// the positions when asked for.  The operations are the same, so are the
// bits; it only serves when scratch storage cannot be had.
class StreamingGeometry {
  public:
    StreamingGeometry(const double *pos, int64_t natom, int64_t dim, double l)
        : pos_(pos), natom_(natom), dim_(dim), l_(l) {}

    void load_atom(int64_t i) { i_ = i; }

    double d2_to(int64_t j) {
        j_ = j;
        double d2 = 0.0;
        for (int64_t a = 0; a < dim_; ++a) {
            const double r = rij(a);
            d2 = d2 + r * r;
        }
        return d2;
    }

    double rij(int64_t a) const {
        return minimum_image(pos_[j_ + a * natom_] - pos_[i_ + a * natom_], l_);
    }
    int64_t dim() const { return dim_; }

  private:
    const double *pos_;
    int64_t natom_, dim_;
    double l_;
    int64_t i_ = 0, j_ = 0;
};

// Row i of the pair table, read up to its first -1 or its full width.
struct PairRow {
    const int32_t *first;  // element (i, 0)
    int64_t stride;        // nlj, the column stride
    int64_t width;         // ljpwidth, >= 0

    int32_t operator[](int64_t ind) const { return first[ind * stride]; }
};

inline PairRow pair_row(const int32_t *ljpairs, int64_t i, int64_t nlj, int64_t ljpwidth) {
    return PairRow{ljpairs + i, nlj, ljpwidth};
}

// Adds the force fij(c) of one pair to atom i and its negation to atom j:
// the whole row of i first, then the row of j, each axis in order.
template <class Geometry, class PairForce>
inline void apply_pair_force(double *forces, int64_t natom, int64_t i, int64_t j,
                             const Geometry &g, PairForce fij) {
    for (int64_t c = 0; c < g.dim(); ++c) forces[i + c * natom] += fij(g.rij(c));
    for (int64_t c = 0; c < g.dim(); ++c) forces[j + c * natom] -= fij(g.rij(c));
}

template <class Geometry>
double reference_energy(Geometry g, int64_t natom, double rc,
                        const int32_t *bondpairs, const int32_t *ljpairs,
                        int64_t nlj, int64_t ljpwidth) {
    double penergy = 0.0;
    if (natom == 0) return penergy;
    const LJCutoff cutoff(rc);

    for (int64_t i = 0; i < natom; ++i) {
        g.load_atom(i);

        const int64_t jb = bondpairs[i];
        if (jb != kNoPartner) penergy = penergy + bond_energy(g.d2_to(jb));

        const PairRow row = pair_row(ljpairs, i, nlj, ljpwidth);
        for (int64_t ind = 0; ind < row.width; ++ind) {
            const int64_t j = row[ind];
            if (j == kNoPartner) break;
            const double d2 = g.d2_to(j);
            if (cutoff.skips(d2)) continue;
            penergy = add_lj_energy(penergy, LJPowers(d2).energy(), cutoff.shift);
        }
    }
    return penergy;
}

template <class Geometry>
double reference_energy_forces(Geometry g, int64_t natom, double rc, double *forces,
                               const int32_t *bondpairs, const int32_t *ljpairs,
                               int64_t nlj, int64_t ljpwidth) {
    double penergy = 0.0;
    for (int64_t e = 0; e < natom * g.dim(); ++e) forces[e] = 0.0;
    const LJCutoff cutoff(rc);

    for (int64_t i = 0; i < natom; ++i) {
        g.load_atom(i);

        const int64_t jb = bondpairs[i];
        if (jb != kNoPartner) {
            const BondStretch bond(g.d2_to(jb));
            penergy = penergy + bond.energy;
            apply_pair_force(forces, natom, i, jb, g,
                             [&bond](double r) { return bond.force(r); });
        }

        const PairRow row = pair_row(ljpairs, i, nlj, ljpwidth);
        for (int64_t ind = 0; ind < row.width; ++ind) {
            const int64_t j = row[ind];
            if (j == kNoPartner) break;
            const double d2 = g.d2_to(j);
            if (cutoff.skips(d2)) continue;
            const LJPowers p(d2);
            penergy = add_lj_energy(penergy, p.energy(), cutoff.shift);
            const double factor = p.force_factor();
            apply_pair_force(forces, natom, i, j, g,
                             [factor](double r) { return r * factor; });
        }
    }
    return penergy;
}

namespace reference {

inline void calcenergy(const Call &call) {
    const int64_t n = call.natom, d = call.dim;
    Scratch scratch(d);
    if (scratch.ok())
        *call.penergy = reference_energy(CachedGeometry(call.pos, n, d, call.l, scratch), n,
                                         call.rc, call.bondpairs, call.ljpairs, call.nlj,
                                         call.ljpwidth);
    else
        *call.penergy = reference_energy(StreamingGeometry(call.pos, n, d, call.l), n, call.rc,
                                         call.bondpairs, call.ljpairs, call.nlj, call.ljpwidth);
}

inline void calcenergyforces(const Call &call) {
    const int64_t n = call.natom, d = call.dim;
    Scratch scratch(d);
    if (scratch.ok())
        *call.penergy = reference_energy_forces(
            CachedGeometry(call.pos, n, d, call.l, scratch), n, call.rc, call.forces,
            call.bondpairs, call.ljpairs, call.nlj, call.ljpwidth);
    else
        *call.penergy = reference_energy_forces(StreamingGeometry(call.pos, n, d, call.l), n,
                                                call.rc, call.forces, call.bondpairs,
                                                call.ljpairs, call.nlj, call.ljpwidth);
}

}  // namespace reference

// The velocity-Verlet step around a given force routine.
//
// Drift, first half kick, forces at the new positions, second half kick and
// the kinetic energy, each over the whole arrays before the next begins.
template <void (*energy_forces)(const Call &)>
inline void velocity_verlet_step(const Call &call) {
    const int64_t size = call.elements();
    double *pos = call.moving_pos, *vel = call.vel, *accel = call.accel;
    const double dt = call.dt;

    const double half = 0.5 * dt;
    const double drift = half * dt;
    for (int64_t e = 0; e < size; ++e)
        pos[e] = (pos[e] + dt * vel[e]) + drift * accel[e];
    for (int64_t e = 0; e < size; ++e) vel[e] = vel[e] + half * accel[e];

    energy_forces(forces_of_step(call));

    const double half_again = 0.5 * dt;
    for (int64_t e = 0; e < size; ++e) vel[e] = vel[e] + half_again * accel[e];

    double sum = 0.0;
    for (int64_t e = 0; e < size; ++e) sum = sum + vel[e] * vel[e];
    *call.kenergy = 0.5 * sum;
}

namespace reference {

constexpr auto vvintegrate = velocity_verlet_step<calcenergyforces>;

}  // namespace reference
}  // namespace tessaradyn

#endif  // TESSARADYN_REFERENCE_H
