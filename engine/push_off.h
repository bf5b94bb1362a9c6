// The preparation's push-off: Langevin dynamics (BAOAB, unit masses) of a
// freshly laid-out melt under the model's harmonic bonds and the purely
// repulsive Lennard-Jones (WCA) force between all other pairs, that force
// capped at a value that grows from step to step, so that overlapping
// beads are separated gently while the chains keep their shape.  In 2D,
// where chains cannot pass each other once the repulsion is hard, bonds
// that cross are threaded apart while it is still soft.
//
// The order, fixed by the state, the seed and the step alone (never by
// the thread count or the skin):
//
// Atom i's force at cap C, per axis, is one running sum from 0.0:
//   1. its bonds (bonds.h) in ascending partner order, with d = x_j - x_i
//      (plain differences: the chains are unwrapped), r = sqrt(d2),
//        f(a) = f(a) + (K * (r - 1) / max(r, 1e-12)) * d(a)
//   2. its listed partners j in ascending order (the engine's full
//      neighbour list of reach 2^(1/6) + skin, bonded pairs left out),
//      rij the minimum image (geometry.h: from the list's kept images
//      where they hold, the same bits), where 0 < d2 < 2^(1/3):
//        q = 1 / d2, q6 = (q * q) * q,
//        m = min(((24 * q6) * (2 * q6 - 1)) * q, C * sqrt(q))
//        f(a) = f(a) - m * rij(a)
//   3. (2D, C >= uncrossing_from) the threading pulls of the crossings
//      below, in the order of the crossing records.
//
// Step n (1-based), with h = dt / 2, per element of atom i:
//   v = v + h * f;  x = x + h * v;
//   v = (v * decay) + (noise * xi(a));  x = x + h * v
//   then the list's validity (neighbour_list.h; rebuilt when some atom has
//   moved more than skin / 2), the forces at cap caps[n], and
//   v = v + h * f.
// xi(a) is normal a of the four normals (normal.h) of the Philox4x64-10
// block at counter (i, n, 0, 0) under the key (seed, stream).
//
// On AVX2 (push_off_avx2.h, normal_avx2.h; chosen at run time, off with
// set_vectorised(false)) four atoms' repulsion terms and four Box-Muller
// pairs are computed at once, each lane in exactly the order above.
//
// Crossings (2D, uncrossing_from finite): at each build the bonds (by
// their lower bead b) whose midpoints x_b + 0.5 * (x_{b+1} - x_b) lie
// within crossing_reach + skin are listed as pairs (b, c), b < c,
// c - b > 1 (bonds that share a bead left out), in ascending (b, c).
// Each step they are checked in that order: with the shift
// s = l * nearbyint((x_b - x_c) / l) per axis, bond b from p0 to p1 and
// bond c from q0 = x_c + s to q1 = x_{c+1} + s cross
// when side(p0, p1, q0) * side(p0, p1, q1) < 0 and side(q0, q1, p0) *
// side(q0, q1, p1) < 0, side(a, b, p) = sign((b0 - a0) (p1 - a1) -
// (b1 - a1) (p0 - a0)).  Of the four chain ends past the crossing (above
// b, below b, above c, below c; in a chain crossing itself only the two
// that do not hold the other bond) the first with the fewest beads is
// threaded back: its first bead past the crossing is pulled with force P =
// uncrossing_pull * min(C, uncrossing_cap) towards the point
// o0 + t (o1 - o0) of the other bond (t the projection, clamped to
// [1/4, 3/4]), and the other bond's two beads take (1 - t) and t of the
// opposite pull.
#ifndef TESSARADYN_ENGINE_PUSH_OFF_H
#define TESSARADYN_ENGINE_PUSH_OFF_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "blocks.h"
#include "bonds.h"
#include "geometry.h"
#include "neighbour_list.h"
#include "normal.h"
#include "normal_avx2.h"
#include "parallel.h"
#include "philox.h"
#include "push_off_avx2.h"

namespace tessaradyn {
namespace engine {

// The repulsion's range: the minimum of the Lennard-Jones potential.
constexpr double kRepulsionRange = 1.122462048309373;  // 2^(1/6)
constexpr double kRepulsionRange2 = 1.2599210498948732; // 2^(1/3)
// Bond pairs are checked for crossings in fixed chunks of this many.
constexpr int64_t kCrossingChunk = 4096;

struct PushOffSettings {
    double l = 0.0, skin = 0.4, dt = 0.004;
    double decay = 1.0, noise = 0.0;  // exp(-gamma dt), sqrt((1 - decay^2) kT)
    double bond_k = 3000.0;
    int64_t length = 1;               // beads per chain (chains are consecutive)
    double crossing_reach = 1.3;
    double uncrossing_from = 8.0, uncrossing_pull = 3.0, uncrossing_cap = 30.0;
    uint64_t seed = 0, stream = 0;
};

// Why the push-off cannot run this set-up, or null: what the constructor
// relies on.  natom atoms (1 to 2^31 - 1) in dim (1 to 3) axes,
// bondpairs[i] -1 or another atom's number (with threading, 2D and
// uncrossing_from finite, i + 1 in i's chain of `length` beads), caps not
// empty, finite, not negative.
inline const char *push_off_refusal(int64_t natom, int dim, const int32_t *bondpairs,
                                    const std::vector<double> &caps,
                                    const PushOffSettings &s) {
    if (dim < 1 || dim > 3) return "pos must have 1 to 3 columns";
    if (natom < 1 || natom > 2147483647) return "the push-off takes 1 to 2**31 - 1 atoms";
    if (s.length < 1 || natom % s.length != 0) return "length must divide the number of atoms";
    const double reach = std::max(kRepulsionRange, s.crossing_reach) + s.skin;
    if (!(std::isfinite(s.l) && std::isfinite(s.skin) && s.skin >= 0.0 && s.l >= 2.0 * reach &&
          std::isfinite(s.dt) && std::isfinite(s.decay) && std::isfinite(s.noise)))
        return "l, skin, dt, decay and noise must be finite, l at least twice the reach";
    // Threading 2D crossings apart needs chains numbered along their
    // length; without it any bond table will do.
    const bool threading = dim == 2 && std::isfinite(s.uncrossing_from);
    for (int64_t i = 0; i < natom; ++i) {
        const int32_t b = bondpairs[i];
        if (threading && b != -1 && (b != i + 1 || (i + 1) % s.length == 0))
            return "bondpairs must bond each bead to the next one of its chain or be -1";
        if (b < -1 || b >= natom || b == i) return "bondpairs must name another atom or be -1";
    }
    if (caps.empty()) return "caps must not be empty";
    for (double v : caps)
        if (!(std::isfinite(v) && v >= 0.0)) return "caps must be finite and not negative";
    return nullptr;
}

class PushOff {
  public:
    // pos, vel: column-major (natom, dim), advanced in place.  caps[n] is
    // the cap of step n (caps[0] that of the forces at the start); the
    // run ends at step caps.size() - 1.
    PushOff(double *pos, double *vel, int64_t natom, int dim, const int32_t *bondpairs,
            std::vector<double> caps, const PushOffSettings &settings, int threads,
            bool vectorised = true)
        : pos_(pos), vel_(vel), n_(natom), dim_(dim), s_(settings), caps_(std::move(caps)),
          bonds_(bondpairs, natom), runner_(threads),
          vector_(vectorised && push_off_avx2_available()) {
        blocks_.natom = natom;
        packed_.assign(static_cast<size_t>(4 * natom), 0.0);
        block_moved_.assign(blocks_.count(), 0);
        force_.assign(static_cast<size_t>(natom * dim), 0.0);
        reference_.resize(static_cast<size_t>(natom * dim));
        for (int64_t i = 0; i < natom; ++i)
            if (bondpairs[i] >= 0) bond_lower_.push_back(static_cast<int32_t>(i));
        // Crossings are looked for only where they can be threaded apart:
        // there every bond joins a bead to the next (push_off_refusal),
        // which the midpoints and the crossing test rely on.
        threading_ = dim == 2 && std::isfinite(s_.uncrossing_from);
        if (threading_) middle_.resize(bond_lower_.size() * 2);
        max_move2_ = (0.5 * s_.skin) * (0.5 * s_.skin);
        switch (dim_) {
            case 1: start<1>(); break;
            case 2: start<2>(); break;
            default: start<3>(); break;
        }
    }

    int64_t step() const { return step_; }
    int64_t last_step() const { return static_cast<int64_t>(caps_.size()) - 1; }
    int64_t builds() const { return list_.builds; }
    int64_t crossings() const { return crossings_; }
    int threads() const { return runner_.threads(); }
    void set_threads(int threads) { runner_.set_threads(threads); }
    // The AVX2 paths where the processor has them (the same bits as the
    // scalar code: the repulsion, the noise and the list build's scan).
    bool vectorised() const { return vector_; }
    void set_vectorised(bool on) { vector_ = on && push_off_avx2_available(); }

    static bool push_off_avx2_available() {
#if defined(TESSARADYN_ENGINE_HAVE_AVX2_PUSH_OFF) && defined(TESSARADYN_ENGINE_HAVE_AVX2_NORMALS)
        return __builtin_cpu_supports("avx2");
#else
        return false;
#endif
    }

    // Up to nsteps further steps (never past the last); returns those taken.
    int64_t run(int64_t nsteps) {
        const int64_t todo = std::min(nsteps, last_step() - step_);
        for (int64_t k = 0; k < todo; ++k) {
            switch (dim_) {
                case 1: step_dim<1>(); break;
                case 2: step_dim<2>(); break;
                default: step_dim<3>(); break;
            }
        }
        return todo > 0 ? todo : 0;
    }

  private:
    struct Crossing {
        int64_t bead, lower;
        double t, towards[2];
    };

    template <int DIM>
    Positions<DIM> positions() const {
        return Positions<DIM>{pos_, n_, s_.l};
    }

    template <int DIM>
    void start() {
        runner_.for_each(blocks_.count(), [&](int64_t b) {
            for (int64_t i = blocks_.begin(b); i < blocks_.end(b); ++i)
                for (int a = 0; a < DIM; ++a) packed_[4 * i + a] = pos_[i + a * n_];
        });
        rebuild<DIM>();
        forces<DIM>(caps_[0], false);
    }

    template <int DIM>
    void rebuild() {
        list_.vector_scan = vector_;
        list_.build(positions<DIM>(), blocks_, bonds_, true, kRepulsionRange, s_.skin, runner_);
        runner_.for_each(blocks_.count(), [&](int64_t b) {
            for (int a = 0; a < DIM; ++a)
                for (int64_t i = blocks_.begin(b); i < blocks_.end(b); ++i)
                    reference_[i + a * n_] = pos_[i + a * n_];
        });
        if (DIM == 2 && threading_) list_bond_pairs();
    }

    void list_bond_pairs() {
        const int64_t nb = static_cast<int64_t>(bond_lower_.size());
        bond_pairs_.clear();
        if (nb < 2) return;
        for (int64_t k = 0; k < nb; ++k) {
            const int64_t b = bond_lower_[k];
            for (int a = 0; a < 2; ++a) {
                const double x0 = pos_[b + a * n_], x1 = pos_[b + 1 + a * n_];
                middle_[k + a * nb] = x0 + 0.5 * (x1 - x0);
            }
        }
        Blocks mid_blocks;
        mid_blocks.natom = nb;
        const Positions<2> mid{middle_.data(), nb, s_.l};
        middle_list_.vector_scan = vector_;
        middle_list_.build(mid, mid_blocks, no_bonds_, false, s_.crossing_reach, s_.skin, runner_);
        for (int64_t u = 0; u < nb; ++u) {
            int64_t count;
            const int32_t *row = middle_list_.row(u, count);
            for (int64_t k = 0; k < count; ++k) {
                const int64_t v = row[k];
                if (v > u && bond_lower_[v] - bond_lower_[u] > 1)
                    bond_pairs_.push_back({bond_lower_[u], bond_lower_[v]});
            }
        }
    }

    static double side(const double *a, const double *b, const double *p) {
        const double x = (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]);
        return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0);
    }

    // Whether bonds a and c cross; if so, the record of the threading pull.
    bool crossing(int64_t a, int64_t c, double pull, Crossing &out) const {
        const double l = s_.l;
        double p0[2], p1[2], q0[2], q1[2], shift[2];
        for (int x = 0; x < 2; ++x) {
            shift[x] = l * std::nearbyint((pos_[a + x * n_] - pos_[c + x * n_]) / l);
            p0[x] = pos_[a + x * n_];
            p1[x] = pos_[a + 1 + x * n_];
            q0[x] = pos_[c + x * n_] + shift[x];
            q1[x] = pos_[c + 1 + x * n_] + shift[x];
        }
        if (!(side(p0, p1, q0) * side(p0, p1, q1) < 0.0 &&
              side(q0, q1, p0) * side(q0, q1, p1) < 0.0))
            return false;
        const int64_t n = s_.length;
        const int64_t ka = a % n, kc = c % n;
        const bool same = a / n == c / n;
        const int64_t options[4] = {same ? INT64_MAX : n - 1 - ka, ka + 1, n - 1 - kc,
                                    same ? INT64_MAX : kc + 1};
        int choice = 0;
        for (int k = 1; k < 4; ++k)
            if (options[k] < options[choice]) choice = k;
        const bool mover_a = choice < 2;
        const int64_t bead = (mover_a ? a : c) + (choice % 2 == 0 ? 1 : 0);
        const int64_t lower = mover_a ? c : a;
        // Positions in the frame of bond a.
        double moving[2], o0[2], along[2];
        double dot = 0.0, norm2 = 0.0;
        for (int x = 0; x < 2; ++x) {
            moving[x] = pos_[bead + x * n_] + (mover_a ? 0.0 : shift[x]);
            o0[x] = pos_[lower + x * n_] + (mover_a ? shift[x] : 0.0);
            const double o1 = pos_[lower + 1 + x * n_] + (mover_a ? shift[x] : 0.0);
            along[x] = o1 - o0[x];
        }
        for (int x = 0; x < 2; ++x) dot = dot + (moving[x] - o0[x]) * along[x];
        for (int x = 0; x < 2; ++x) norm2 = norm2 + along[x] * along[x];
        double t = dot / std::max(norm2, 1e-12);
        t = std::min(std::max(t, 0.25), 0.75);
        double towards[2], length2 = 0.0;
        for (int x = 0; x < 2; ++x) {
            towards[x] = (o0[x] + t * along[x]) - moving[x];
            length2 = length2 + towards[x] * towards[x];
        }
        const double scale = pull / std::max(std::sqrt(length2), 1e-12);
        out.bead = bead;
        out.lower = lower;
        out.t = t;
        for (int x = 0; x < 2; ++x) out.towards[x] = towards[x] * scale;
        return true;
    }

    void uncross(double cap) {
        const double pull = s_.uncrossing_pull * std::min(cap, s_.uncrossing_cap);
        const int64_t npairs = static_cast<int64_t>(bond_pairs_.size());
        const int64_t chunks = (npairs + kCrossingChunk - 1) / kCrossingChunk;
        chunk_crossings_.resize(chunks);
        runner_.for_each(chunks, [&](int64_t k) {
            std::vector<Crossing> &found = chunk_crossings_[k];
            found.clear();
            const int64_t end = std::min(npairs, (k + 1) * kCrossingChunk);
            Crossing c;
            for (int64_t q = k * kCrossingChunk; q < end; ++q)
                if (crossing(bond_pairs_[q].first, bond_pairs_[q].second, pull, c))
                    found.push_back(c);
        });
        crossings_ = 0;
        for (const std::vector<Crossing> &found : chunk_crossings_) {
            for (const Crossing &c : found) {
                for (int x = 0; x < 2; ++x) {
                    double &fb = force_[c.bead + x * n_];
                    fb = fb + c.towards[x];
                    double &f0 = force_[c.lower + x * n_];
                    f0 = f0 - (1.0 - c.t) * c.towards[x];
                    double &f1 = force_[c.lower + 1 + x * n_];
                    f1 = f1 - c.t * c.towards[x];
                }
            }
            crossings_ += static_cast<int64_t>(found.size());
        }
    }

    // Atom i's bond terms, step 1 of the order, into f.
    template <int DIM>
    void bond_terms(int64_t i, double (&f)[DIM]) const {
        double xi[DIM], rij[DIM];
        positions<DIM>().load(i, xi);
        for (int a = 0; a < DIM; ++a) f[a] = 0.0;
        int64_t nbond;
        const int32_t *bonded = bonds_.of(i, nbond);
        for (int64_t k = 0; k < nbond; ++k) {
            const int64_t j = bonded[k];
            double d2 = 0.0;
            for (int a = 0; a < DIM; ++a) {
                rij[a] = pos_[j + a * n_] - xi[a];
                d2 = d2 + rij[a] * rij[a];
            }
            const double r = std::sqrt(d2);
            const double pull = s_.bond_k * (r - 1.0) / std::max(r, 1e-12);
            for (int a = 0; a < DIM; ++a) f[a] = f[a] + pull * rij[a];
        }
    }

    // Atom i's repulsion terms, step 2 of the order, added to f.
    template <int DIM>
    void repulsion_terms(int64_t i, double cap, double (&f)[DIM]) const {
        const Positions<DIM> p = positions<DIM>();
        double xi[DIM], rij[DIM];
        p.load(i, xi);
        int64_t count;
        const int32_t *row = list_.row(i, count);
        const Image *images = list_.images<DIM>(i);
        for (int64_t k = 0; k < count; ++k) {
            const int64_t j = row[k];
            const double d2 = images ? p.displacement(xi, j, images + k * kImageStride, rij)
                                     : p.displacement(xi, j, rij);
            if (!(d2 < kRepulsionRange2 && d2 > 0.0)) continue;
            const double q = 1.0 / d2;
            const double q6 = (q * q) * q;
            const double m = std::min(((24.0 * q6) * (2.0 * q6 - 1.0)) * q, cap * std::sqrt(q));
            for (int a = 0; a < DIM; ++a) f[a] = f[a] - m * rij[a];
        }
    }

    // The forces at cap `cap` into force_; with kick, v = v + h * f after.
    template <int DIM>
    void forces(double cap, bool kick) {
        const double h = 0.5 * s_.dt;
        const bool threading = DIM == 2 && threading_ && cap >= s_.uncrossing_from;
        runner_.for_each(blocks_.count(), [&](int64_t b) {
            const auto store = [&](int64_t i, const double (&f)[DIM]) {
                for (int a = 0; a < DIM; ++a) force_[i + a * n_] = f[a];
                if (kick && !threading)
                    for (int a = 0; a < DIM; ++a) vel_[i + a * n_] = vel_[i + a * n_] + h * f[a];
            };
            int64_t i = blocks_.begin(b);
            const int64_t end = blocks_.end(b);
#if defined(TESSARADYN_ENGINE_HAVE_AVX2_PUSH_OFF)
            if (vector_) {
                const Positions<DIM> p = positions<DIM>();
                for (; i + 4 <= end; i += 4) {
                    double f[4][DIM];
                    const int32_t *partners[4];
                    const Image *images[4];
                    int64_t counts[4];
                    for (int m = 0; m < 4; ++m) {
                        bond_terms<DIM>(i + m, f[m]);
                        partners[m] = list_.row(i + m, counts[m]);
                        images[m] = list_.images<DIM>(i + m);
                    }
                    avx2_push_off::repulsion_of_four<DIM>(p, packed_.data(), i, partners, images,
                                                          counts, cap, kRepulsionRange2, f);
                    for (int m = 0; m < 4; ++m) store(i + m, f[m]);
                }
            }
#endif
            for (; i < end; ++i) {
                double f[DIM];
                bond_terms<DIM>(i, f);
                repulsion_terms<DIM>(i, cap, f);
                store(i, f);
            }
        });
        if (threading) {
            uncross(cap);
            if (kick) {
                runner_.for_each(blocks_.count(), [&](int64_t b) {
                    for (int a = 0; a < DIM; ++a)
                        for (int64_t i = blocks_.begin(b); i < blocks_.end(b); ++i) {
                            const int64_t e = i + a * n_;
                            vel_[e] = vel_[e] + h * force_[e];
                        }
                });
            }
        } else {
            crossings_ = 0;
        }
    }

    // The normals of the atoms of block b at step n: normals_of the
    // Philox block at counter (i, n, 0, 0), of which DIM are used (in 1D
    // and 2D the first two alone are made); on AVX2 four Box-Muller pairs
    // at a time (normal_avx2.h, the same bits).
    template <int DIM>
    void block_normals(uint64_t n, int64_t b, std::array<double, 4> (&out)[kBlockAtoms]) const {
        const int64_t begin = blocks_.begin(b), end = blocks_.end(b);
        int64_t i = begin;
        const auto words = [&](int64_t atom) {
            return philox4x64({static_cast<uint64_t>(atom), n, 0, 0}, s_.seed, s_.stream);
        };
#if defined(TESSARADYN_ENGINE_HAVE_AVX2_NORMALS)
        if (vector_) {
            if (DIM <= 2) {
                for (; i + 4 <= end; i += 4) {
                    uint64_t x[4], y[4];
                    for (int m = 0; m < 4; ++m) {
                        const auto w = words(i + m);
                        x[m] = w[0];
                        y[m] = w[1];
                    }
                    double first[4], second[4];
                    avx2::box_muller_four(x, y, first, second);
                    for (int m = 0; m < 4; ++m) out[i + m - begin] = {first[m], second[m], 0.0, 0.0};
                }
            } else {
                for (; i + 2 <= end; i += 2) {
                    const std::array<uint64_t, 4> w[2] = {words(i), words(i + 1)};
                    avx2::normals_of_blocks<2>(w, &out[i - begin]);
                }
            }
        }
#endif
        for (; i < end; ++i) {
            if (DIM <= 2) {
                const auto w = words(i);
                double z0, z1;
                box_muller(w[0], w[1], z0, z1);
                out[i - begin] = {z0, z1, 0.0, 0.0};
            } else {
                out[i - begin] = normals_of(words(i));
            }
        }
    }

    template <int DIM>
    void step_dim() {
        const uint64_t n = static_cast<uint64_t>(step_ + 1);
        const double h = 0.5 * s_.dt;
        const double decay = s_.decay, noise = s_.noise;
        runner_.for_each(blocks_.count(), [&](int64_t b) {
            bool moved = false;
            std::array<double, 4> normals[kBlockAtoms];
            block_normals<DIM>(n, b, normals);
            for (int64_t i = blocks_.begin(b); i < blocks_.end(b); ++i) {
                const auto &xi = normals[i - blocks_.begin(b)];
                double moved2 = 0.0;
                for (int a = 0; a < DIM; ++a) {
                    const int64_t e = i + a * n_;
                    double v = vel_[e] + h * force_[e];
                    double x = pos_[e] + h * v;
                    v = (v * decay) + (noise * xi[a]);
                    x = x + h * v;
                    vel_[e] = v;
                    pos_[e] = x;
                    packed_[4 * i + a] = x;
                    const double d = x - reference_[e];
                    moved2 = moved2 + d * d;
                }
                // Not "<=": a coordinate that is no longer finite rebuilds.
                if (!(moved2 <= max_move2_)) moved = true;
            }
            block_moved_[b] = moved;
        });
        bool rebuild_now = false;
        for (char m : block_moved_) rebuild_now = rebuild_now || m;
        if (rebuild_now) rebuild<DIM>();
        forces<DIM>(caps_[n], true);
        step_ = static_cast<int64_t>(n);
    }

    double *pos_, *vel_;
    int64_t n_;
    int dim_;
    PushOffSettings s_;
    std::vector<double> caps_;
    Bonds bonds_, no_bonds_;
    Runner runner_;
    bool vector_;
    Blocks blocks_;
    NeighbourList list_, middle_list_;
    std::vector<double> force_, reference_, middle_;
    std::vector<double> packed_;  // the positions four doubles per atom, for AVX2
    std::vector<int32_t> bond_lower_;
    std::vector<std::pair<int64_t, int64_t>> bond_pairs_;
    std::vector<std::vector<Crossing>> chunk_crossings_;
    std::vector<char> block_moved_;
    double max_move2_ = 0.0;
    bool threading_ = false;
    int64_t step_ = 0;
    int64_t crossings_ = 0;
};

}  // namespace engine
}  // namespace tessaradyn

#endif  // TESSARADYN_ENGINE_PUSH_OFF_H
