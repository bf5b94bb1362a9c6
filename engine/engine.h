// The engine: a melt advanced by many time steps per call, on any number
// of threads, every result fixed by the documented order below (and the
// orders of forces.h, neighbour_list.h, blocks.h, normal.h) alone: the
// bits depend on the state, the seed and the step, never on the thread
// count, the skin, or where a run was stopped and continued.
//
// State: positions, velocities and accelerations as column-major (n, dim)
// arrays x[i + a * n] (the driver's arrays, unwrapped positions, unit
// masses), the step number, the potential and kinetic energies.
//
// Step n = step + 1 is of the heating stage when n <= heating (velocity
// rescaling to the temperature), else of the production stage (NVE or
// Langevin).  With half = 0.5 * dt and drift = half * dt, per element:
//   A. (Langevin) v = (v * c) + (xi1 * sigma)
//      x = (x + dt * v) + drift * a;  v = v + half * a
//      then the list's validity at x (neighbour_list.h), rebuilt if needed
//      (or pruned from an outer list, Settings::outer_skin: the same pairs)
//   B. per atom: a = its force at x (forces.h), then v = v + half * a,
//      (Langevin) v = (v * c) + (xi2 * sigma)
//   C. U = block reduction of the energy shares, K = 0.5 * block reduction
//      of the per-atom k_i = (0 + v0*v0) + v1*v1 ...
//   D. (heating) T_now = (2 K) / (dim (n_atoms - 1)); f = sqrt(T / T_now)
//      where T_now > 0, else 0; v = v * f; K again as in C.
// c and sigma are the driver's exp(-gamma dt / 2) and sqrt((1 - c^2) T);
// xi1 and xi2 of atom i, axis a, are normal a of the four normals
// (normal.h) of the Philox4x64-10 block at counter (i, n, 0, 0) and
// (i, n, 1, 0) under the key (seed, stream).
//
// Between runs a barostat may rescale the box (rescale(): the driver has
// scaled the positions and velocities; forces and energies are taken
// again, on the list where it still holds).
//
// The NVE and heating steps are the module's velocity-Verlet step
// element for element; only the force and energy sums have the engine's
// order.  A run stops after the first step whose U + K is not finite.
//
// Storage order (set_sorted): the engine may keep the atoms in an order of
// its own, cell after cell of a grid chosen at each full list build, so
// that an atom's partners lie near it in memory.  Every order above stays
// one of atom NUMBERS: rows and bond rows ascend by number, the energy
// shares take the partners of higher number, the noise is keyed by the
// number, the blocks of the reductions are blocks of numbers.  The
// caller's arrays stay in number order: they are gathered at the start of
// each call and written back at its end.  No result changes.
#ifndef TESSARADYN_ENGINE_ENGINE_H
#define TESSARADYN_ENGINE_ENGINE_H

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <type_traits>
#include <vector>

#include "blocks.h"
#include "bonds.h"
#include "forces.h"
#include "forces_avx2.h"
#include "geometry.h"
#include "neighbour_list.h"
#include "normal.h"
#include "normal_avx2.h"
#include "parallel.h"
#include "philox.h"
#include "virial.h"

namespace tessaradyn {
namespace engine {

enum class Production { kNVE, kLangevin };

struct Settings {
    double l = 0.0, rc = 0.0, skin = 0.0, dt = 0.0;
    bool exclude_bonded = false;
    int64_t heating = 0;
    double temperature = 1.0;
    Production production = Production::kNVE;
    double damping = 1.0;  // c
    double noise = 0.0;    // sigma
    uint64_t seed = 0, stream = 0;
    // The reach beyond rc of an outer list the engine's list is pruned
    // from between the outer list's builds (neighbour_list.h); at most the
    // skin (the default, 0): no outer list, the list built anew each time;
    // negative: kOuterSkinBeyond beyond the skin, within what keeps the
    // images, none with skin 0.  Never changes a result.  (Measured on one
    // thread, 3,200 and 32,768 atoms, it neither gains nor loses: a prune
    // costs a third of a build, the outer builds more than a build.)
    double outer_skin = 0.0;
};

// The outer list of outer_skin < 0 reaches this much beyond the skin.
constexpr double kOuterSkinBeyond = 0.4;

// The normals of atom i at step n, O half step `half` (0 or 1).
inline std::array<double, 4> thermostat_normals(uint64_t seed, uint64_t stream, uint64_t n,
                                                int64_t i, uint64_t half) {
    return normals_of(philox4x64({static_cast<uint64_t>(i), n, half, 0}, seed, stream));
}

class Engine {
  public:
    Engine(double *pos, double *vel, double *accel, int64_t natom, int dim,
           const int32_t *bondpairs, const Settings &settings, int64_t step, int threads)
        : pos_(pos), vel_(vel), accel_(accel), user_pos_(pos), user_vel_(vel),
          user_accel_(accel), n_(natom), dim_(dim), s_(settings), bonds_(bondpairs, natom),
          bondpairs_(bondpairs, bondpairs + natom), step_(step), runner_(threads),
          cutoff_(settings.rc), vector_(avx2_available()) {
        blocks_.natom = natom;
        block_u_.assign(blocks_.count(), 0.0);
        block_k_.assign(blocks_.count(), 0.0);
        atom_u_.assign(static_cast<size_t>(natom), 0.0);
        atom_k_.assign(static_cast<size_t>(natom), 0.0);
        part_moved_.assign(2 * ((natom + kSmallPart - 1) / kSmallPart), 0.0);
        reference_.resize(static_cast<size_t>(natom * dim));
        outer_reference_.resize(static_cast<size_t>(natom * dim));
        packed_.assign(static_cast<size_t>(4 * natom), 0.0);
        // The AVX2 forces' layout whenever the processor has them, so that
        // the vectorised path may be turned on between builds.
        list_.lanes = avx2_available();
    }

    int64_t step() const { return step_; }
    double penergy() const { return penergy_; }
    double kenergy() const { return kenergy_; }
    void set_energies(double u, double k) {
        penergy_ = u;
        kenergy_ = k;
    }
    int threads() const { return runner_.threads(); }
    const Settings &settings() const { return s_; }
    // The AVX2 paths where the processor has them (the same bits as the
    // scalar code: forces, noise and the list build's scan); off, the
    // scalar code alone.
    bool vectorised() const { return vector_; }
    void set_vectorised(bool on) { vector_ = on && avx2_available(); }
    void set_threads(int threads) { runner_.set_threads(threads); }
    // A new bond table (moves that reconnect chains); the caller evaluates
    // the forces of the new bonds before the next step.
    void set_bonds(const int32_t *bondpairs) {
        bondpairs_.assign(bondpairs, bondpairs + n_);
        bonds_ = Bonds(bondpairs_.data(), n_, place(), original());
    }
    // The engine's own storage order on or off (the list is built anew at
    // the caller's positions; the forces and energies stay as they are).
    bool sorted() const { return sorted_; }
    void set_sorted(bool on) {
        std::lock_guard<std::mutex> turn(threaded::process_pool().turn());
        if (on == sorted_) return;
        sorted_ = on;
        builds_in_order_ = 0;
        if (on) {
            original_.resize(n_);
            place_.resize(n_);
            for (int64_t i = 0; i < n_; ++i) original_[i] = place_[i] = static_cast<int32_t>(i);
            const size_t size = static_cast<size_t>(n_ * dim_);
            store_pos_.resize(size);
            store_vel_.resize(size);
            store_accel_.resize(size);
            pos_ = store_pos_.data();
            vel_ = store_vel_.data();
            accel_ = store_accel_.data();
            gather();
        } else {
            original_.clear();
            place_.clear();
            pos_ = user_pos_;
            vel_ = user_vel_;
            accel_ = user_accel_;
            bonds_ = Bonds(bondpairs_.data(), n_);
        }
        switch (dim_) {
            case 1: rebuild<1>(); break;
            case 2: rebuild<2>(); break;
            default: rebuild<3>(); break;
        }
        for (int64_t i = 0; i < n_; ++i) pack_any(i);
        scatter();
    }
    // Full builds (of the outer list where there is one), and prunes.
    int64_t builds() const { return list_.builds + outer_.builds; }
    int64_t prunes() const { return list_.prunes; }
    void set_outer_skin(double outer_skin) { s_.outer_skin = outer_skin; }
    int64_t listed_pairs() const { return list_.pairs(); }
    double rebuild_seconds() const { return rebuild_seconds_; }

    // The virial and kinetic tensors of the current state (virial.h), on
    // the list the last forces were taken on, which is valid here.
    Virial virial() {
        std::lock_guard<std::mutex> turn(threaded::process_pool().turn());
        gather();
        switch (dim_) {
            case 1:
                return virial_of<1>(positions<1>(), vel_, blocks_, bonds_, list_, cutoff_, runner_,
                                    place());
            case 2:
                return virial_of<2>(positions<2>(), vel_, blocks_, bonds_, list_, cutoff_, runner_,
                                    place());
            default:
                return virial_of<3>(positions<3>(), vel_, blocks_, bonds_, list_, cutoff_, runner_,
                                    place());
        }
    }

    // Forces and potential energy at the current positions, on a list
    // built there; the kinetic energy of the current velocities.
    void evaluate() {
        in_turn([&](auto dim) { evaluate_dim<decltype(dim)::value>(); });
    }

    // As evaluate(), after a new bond table (set_bonds): the list is kept
    // while it still holds every pair within rc at the current positions
    // (no bond enters it unless bonded pairs are left out, and a double
    // bridging's shift of a chain by whole box edges is a move like any
    // other), else built anew.  Which list the forces are taken on never
    // changes their bits.
    void evaluate_after_new_bonds() {
        in_turn([&](auto dim) { evaluate_after_new_bonds_dim<decltype(dim)::value>(); });
    }

    // A barostat's rescaling (driver/tessaradyn_melt/barostat.py): the box
    // edge l for positions the caller has already scaled with it, then the
    // forces and energies there, as evaluate().  The list is kept while it
    // still holds every pair within rc, else built anew.  The reference
    // positions scale with the box, so an atom's movement is measured from
    // where its reference went; a pair the build left out (farther than
    // rc + skin then) is now farther than s (rc + skin), s = min(1, l /
    // the build's l), so the list holds while the two longest moves from
    // the references add up to at most s (rc + skin) - rc, and its images
    // with it (the build's own bound, scaled with the box), less a slack for the
    // roundings of the scaled coordinates and references: 2^-52 times
    // (16 + 4 rescalings since the build) times (the largest |coordinate|
    // + l).  Which list the forces are taken on never changes their bits.
    void rescale(double l) {
        in_turn([&](auto dim) { rescale_dim<decltype(dim)::value>(l); });
    }

    // All three hold the worker pool's turn: engines on several threads take
    // turns on the one pool.

    // call(std::integral_constant<int, dim>()) holding the pool's turn,
    // on the stored arrays (the caller's gathered in, and written back).
    template <class Call>
    void in_turn(Call call) {
        std::lock_guard<std::mutex> turn(threaded::process_pool().turn());
        gather();
        switch (dim_) {
            case 1: call(std::integral_constant<int, 1>()); break;
            case 2: call(std::integral_constant<int, 2>()); break;
            default: call(std::integral_constant<int, 3>()); break;
        }
        scatter();
    }

    // Up to nsteps steps; writes U and K after each into u_out, k_out and
    // returns the steps taken (fewer after a step whose energy is not
    // finite).
    int64_t run(int64_t nsteps, double *u_out, double *k_out) {
        std::lock_guard<std::mutex> turn(threaded::process_pool().turn());
        gather();
        int64_t taken;
        switch (dim_) {
            case 1: taken = run_dim<1>(nsteps, u_out, k_out); break;
            case 2: taken = run_dim<2>(nsteps, u_out, k_out); break;
            default: taken = run_dim<3>(nsteps, u_out, k_out); break;
        }
        scatter();
        return taken;
    }

  private:
    // Storage places of atom numbers and back, null in number order.
    const int32_t *place() const { return sorted_ ? place_.data() : nullptr; }
    const int32_t *original() const { return sorted_ ? original_.data() : nullptr; }
    int64_t number(int64_t k) const { return sorted_ ? original_[k] : k; }

    // The caller's arrays (number order) into the stored ones, and back.
    void gather() { exchange(true); }
    void scatter() { exchange(false); }
    void exchange(bool into_storage) {
        if (!sorted_) return;
        runner_.for_each(blocks_.count(), [&](int64_t b) {
            for (int a = 0; a < dim_; ++a)
                for (int64_t k = blocks_.begin(b); k < blocks_.end(b); ++k) {
                    const int64_t user = original_[k] + a * n_, stored = k + a * n_;
                    if (into_storage) {
                        pos_[stored] = user_pos_[user];
                        vel_[stored] = user_vel_[user];
                        accel_[stored] = user_accel_[user];
                    } else {
                        user_pos_[user] = pos_[stored];
                        user_vel_[user] = vel_[stored];
                        user_accel_[user] = accel_[stored];
                    }
                }
        });
    }

    // A new storage order: the atoms cell after cell of a grid with cells
    // about rc + skin wide (at most about two per atom), in their present
    // order within a cell; the stored arrays moved with them.  A coordinate
    // that is not finite goes to cell 0.
    template <int DIM>
    void reorder() {
        const double l = s_.l;
        const double edge = s_.rc + s_.skin;
        const double most = std::floor(std::pow(2.0 * static_cast<double>(n_) + 1.0, 1.0 / DIM));
        int64_t cells = 1;
        if (edge > 0.0 && l > 0.0) {
            double fit = std::floor(l / edge);
            if (fit > most) fit = most;
            if (fit >= 1.0) cells = static_cast<int64_t>(fit);
        }
        int64_t ncell = 1;
        for (int a = 0; a < DIM; ++a) ncell *= cells;
        cell_key_.resize(n_);
        runner_.for_each(blocks_.count(), [&](int64_t b) {
            for (int64_t k = blocks_.begin(b); k < blocks_.end(b); ++k) {
                int64_t c = 0;
                for (int a = DIM - 1; a >= 0; --a) {
                    const double x = pos_[k + a * n_];
                    const double w = x - std::floor(x / l) * l;
                    int64_t q = 0;
                    if (std::isfinite(w)) {
                        const double f = std::floor(w / l * static_cast<double>(cells));
                        q = f < 0.0 ? 0 : (f >= cells ? cells - 1 : static_cast<int64_t>(f));
                    }
                    c = c * cells + q;
                }
                cell_key_[k] = c;
            }
        });
        cell_fill_.assign(ncell + 1, 0);
        for (int64_t k = 0; k < n_; ++k) ++cell_fill_[cell_key_[k] + 1];
        for (int64_t c = 0; c < ncell; ++c) cell_fill_[c + 1] += cell_fill_[c];
        moved_from_.resize(n_);
        for (int64_t k = 0; k < n_; ++k)
            moved_from_[cell_fill_[cell_key_[k]]++] = static_cast<int32_t>(k);
        // Stored atom s is now the one at moved_from_[s].
        scratch_.resize(static_cast<size_t>(n_ * DIM));
        for (double *values : {pos_, vel_, accel_}) {
            std::copy(values, values + n_ * DIM, scratch_.begin());
            runner_.for_each(blocks_.count(), [&](int64_t b) {
                for (int a = 0; a < DIM; ++a)
                    for (int64_t s = blocks_.begin(b); s < blocks_.end(b); ++s)
                        values[s + a * n_] = scratch_[moved_from_[s] + a * n_];
            });
        }
        previous_.assign(original_.begin(), original_.end());
        for (int64_t s = 0; s < n_; ++s) {
            original_[s] = previous_[moved_from_[s]];
            place_[original_[s]] = static_cast<int32_t>(s);
        }
        bonds_ = Bonds(bondpairs_.data(), n_, place_.data(), original_.data());
        runner_.for_each(blocks_.count(), [&](int64_t b) {
            for (int64_t s = blocks_.begin(b); s < blocks_.end(b); ++s) pack<DIM>(s);
        });
    }
    void pack_any(int64_t i) {
        for (int a = 0; a < dim_; ++a) packed_[4 * i + a] = pos_[i + a * n_];
    }
    template <int DIM>
    Positions<DIM> positions() const {
        return Positions<DIM>{pos_, n_, s_.l};
    }

    // The outer list's skin for a build now: 0 where there is none.  The
    // engine's choice stays where the kept images hold (neighbour_list.h:
    // half the box beyond rc + 2 outer skins), so that the forces keep them.
    double outer_skin() const {
        double outer = s_.outer_skin;
        if (outer < 0.0) {
            if (!(s_.skin > 0.0)) return 0.0;
            const double widest = (0.5 * s_.l / (1.0 + 1e-5) - s_.rc) / 2.0;
            outer = std::fmin(s_.skin + kOuterSkinBeyond, widest);
        }
        return outer > s_.skin ? outer : 0.0;
    }

    // A full build: the list itself, or an outer list and the list pruned
    // from it at once (the pairs of a build, neighbour_list.h).
    template <int DIM>
    void rebuild() {
        const auto t0 = std::chrono::steady_clock::now();
        if (sorted_ && builds_in_order_++ % kBuildsPerOrder == 0) reorder<DIM>();
        const double outer = outer_skin();
        list_.vector_scan = vector_;
        if (outer > 0.0) {
            outer_.vector_scan = vector_;
            outer_.build(positions<DIM>(), blocks_, bonds_, s_.exclude_bonded, s_.rc, outer,
                         runner_, place(), original());
            list_.prune(outer_, positions<DIM>(), blocks_, s_.rc, s_.skin, runner_, original());
        } else {
            list_.build(positions<DIM>(), blocks_, bonds_, s_.exclude_bonded, s_.rc, s_.skin,
                        runner_, place(), original());
        }
        outer_skin_ = outer;
        runner_.for_each(blocks_.count(), [&](int64_t b) {
            for (int a = 0; a < DIM; ++a)
                for (int64_t i = blocks_.begin(b); i < blocks_.end(b); ++i) {
                    reference_[i + a * n_] = pos_[i + a * n_];
                    if (outer > 0.0) outer_reference_[i + a * n_] = pos_[i + a * n_];
                }
        });
        list_scale_ = 1.0;
        rescalings_ = 0;
        reach_ = s_.skin;
        list_skin_ = s_.skin;
        rebuild_seconds_ +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }

    // A list that no longer holds, made anew: pruned from the outer list
    // while that still holds every pair within rc + some reach r > 0 (its
    // two longest moves since its build, m, within the outer skin: r =
    // outer skin - m), the new list then promising min(skin, r); else a
    // full build.
    template <int DIM>
    void refresh() {
        if (outer_skin_ > 0.0) {
            const auto t0 = std::chrono::steady_clock::now();
            measure_moves<DIM>(outer_reference_.data());
            const double left = outer_skin_ - longest_moves();
            if (left > 0.25 * s_.skin) {
                list_.vector_scan = vector_;
                list_.prune(outer_, positions<DIM>(), blocks_, s_.rc, s_.skin, runner_,
                            original());
                runner_.for_each(blocks_.count(), [&](int64_t b) {
                    for (int a = 0; a < DIM; ++a)
                        for (int64_t i = blocks_.begin(b); i < blocks_.end(b); ++i)
                            reference_[i + a * n_] = pos_[i + a * n_];
                });
                list_scale_ = 1.0;
                rescalings_ = 0;
                reach_ = std::fmin(s_.skin, left);
                list_skin_ = reach_;
                rebuild_seconds_ +=
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                return;
            }
            rebuild_seconds_ +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        rebuild<DIM>();
    }

    template <int DIM>
    void evaluate_dim() {
        rebuild<DIM>();
        forces_dim<DIM>();
    }

    template <int DIM>
    void evaluate_after_new_bonds_dim() {
        bool holds = !s_.exclude_bonded && reach_ > 0.0;
        if (holds) {
            measure_moves<DIM>(reference_.data());  // from the positions as they are now
            holds = list_holds(reach_);
        }
        if (!holds) rebuild<DIM>();
        forces_dim<DIM>();
    }

    // moved2 (squared) into a part's two longest moves so far; a
    // coordinate that is no longer finite counts as infinitely far.
    static void keep_longest(double moved2, double &first, double &second) {
        if (!(moved2 <= first)) {
            second = first;
            first = moved2 == moved2 ? moved2 : kInfinity;
        } else if (moved2 > second) {
            second = moved2;
        }
    }

    // Each part's two longest moves (squared) from `from`, as a step
    // records them (a coordinate that is not finite counts as infinitely
    // far), for list_holds() and longest_moves().
    template <int DIM>
    void measure_moves(const double *from) {
        runner_.for_each(parts(), [&](int64_t part) {
            double first = 0.0, second = 0.0;
            for (int64_t i = part_begin(part); i < part_end(part); ++i) {
                double moved2 = 0.0;
                for (int a = 0; a < DIM; ++a) {
                    const int64_t e = i + a * n_;
                    const double d = pos_[e] - from[e];
                    moved2 = moved2 + d * d;
                }
                keep_longest(moved2, first, second);
            }
            part_moved_[2 * part] = first;
            part_moved_[2 * part + 1] = second;
        });
    }

    template <int DIM>
    void rescale_dim(double l) {
        const double mu = l / s_.l;
        s_.l = l;
        list_scale_ = list_scale_ * mu;
        rescalings_ = rescalings_ + 1;
        // The outer list's references stay where they were: once the box
        // changed, a list that no longer holds is built anew.
        outer_skin_ = 0.0;
        std::vector<double> part_big(static_cast<size_t>(parts()));
        runner_.for_each(parts(), [&](int64_t part) {
            double first = 0.0, second = 0.0, big = 0.0;
            for (int64_t i = part_begin(part); i < part_end(part); ++i) {
                double moved2 = 0.0;
                for (int a = 0; a < DIM; ++a) {
                    const int64_t e = i + a * n_;
                    reference_[e] = reference_[e] * mu;
                    const double d = pos_[e] - reference_[e];
                    moved2 = moved2 + d * d;
                    big = std::fmax(big, std::fmax(std::fabs(pos_[e]), std::fabs(reference_[e])));
                }
                keep_longest(moved2, first, second);  // a coordinate not finite rebuilds
            }
            part_moved_[2 * part] = first;
            part_moved_[2 * part + 1] = second;
            part_big[part] = big;
        });
        double big = 0.0;
        for (double b : part_big) big = std::fmax(big, b);
        const double shrunk = list_scale_ < 1.0 ? list_scale_ : 1.0;
        const double slack =
            (16.0 + 4.0 * static_cast<double>(rescalings_)) * 0x1p-52 * (big + l);
        const double reach = (shrunk * (s_.rc + list_skin_) - s_.rc) - 2.0 * slack;
        if (!(reach > 0.0) || !list_holds(reach)) {
            rebuild<DIM>();
        } else {
            reach_ = reach;
        }
        forces_dim<DIM>();
    }

    // Forces and energies at the current positions, on the current list.
    template <int DIM>
    void forces_dim() {
        const Positions<DIM> p = positions<DIM>();
        runner_.for_each(blocks_.count(), [&](int64_t b) {
            for (int64_t i = blocks_.begin(b); i < blocks_.end(b); ++i) pack<DIM>(i);
        });
        runner_.for_each(parts(), [&](int64_t part) {
            range_forces<DIM>(part_begin(part), part_end(part), p,
                              [&](int64_t i, const double (&f)[DIM], double e) {
                                  atom_u_[i] = e;
                                  for (int a = 0; a < DIM; ++a) accel_[i + a * n_] = f[a];
                                  atom_k_[i] = kinetic_share<DIM>(i);
                              });
            block_sums_of(part, true);
        });
        sum_energies(true);
    }

    // The work of a step is shared out in parts: whole blocks, or where
    // there are fewer than four blocks per thread, quarter blocks, so that
    // a few blocks still keep many threads busy.  Each part writes its own
    // atoms' values and shares only, and the block sums (blocks.h) are then
    // taken over those shares in ascending order, whichever part made them:
    // the part size, chosen from the thread count, changes no result.
    static constexpr int64_t kSmallPart = 32;
    static_assert(kBlockAtoms % kSmallPart == 0 && kSmallPart % 8 == 0,
                  "parts tile the blocks and the forces' groups of eight");
    int64_t part_atoms() const {
        return blocks_.count() >= 4 * static_cast<int64_t>(runner_.threads()) ? kBlockAtoms
                                                                              : kSmallPart;
    }
    int64_t parts() const { return (n_ + part_atoms() - 1) / part_atoms(); }
    int64_t part_begin(int64_t part) const { return part * part_atoms(); }
    int64_t part_end(int64_t part) const {
        const int64_t e = (part + 1) * part_atoms();
        return e < n_ ? e : n_;
    }

    // U (with_u) and K from the atoms' shares: each block's sum in
    // ascending atom order (by the part where parts are whole blocks,
    // block_sums_of, else here), then the blocks' in block order.
    // In the engine's own storage order a block of numbers is spread over
    // the parts: its sums are taken after them all.
    void sum_energies(bool with_u) {
        if (sorted_)
            runner_.for_each(blocks_.count(), [&](int64_t b) { block_sums(b, with_u); });
        else if (part_atoms() != kBlockAtoms)
            for (int64_t b = 0; b < blocks_.count(); ++b) block_sums(b, with_u);
        if (with_u) penergy_ = total_of(block_u_);
        kenergy_ = 0.5 * total_of(block_k_);
    }
    // At the end of a part: its block's sums, where the part is the block.
    void block_sums_of(int64_t part, bool with_u) {
        if (!sorted_ && part_atoms() == kBlockAtoms) block_sums(part, with_u);
    }
    // Block b of atom numbers.
    void block_sums(int64_t b, bool with_u) {
        double u = 0.0, k = 0.0;
        for (int64_t o = blocks_.begin(b); o < blocks_.end(b); ++o) {
            const int64_t i = sorted_ ? place_[o] : o;
            if (with_u) u = u + atom_u_[i];
            k = k + atom_k_[i];
        }
        if (with_u) block_u_[b] = u;
        block_k_[b] = k;
    }

    // per_atom(i, f, e) for atoms begin .. end - 1 (begin a multiple of
    // eight) in ascending order, with atom i's force f and energy share e
    // (forces.h); on AVX2 eight or four atoms' Lennard-Jones terms at a
    // time.
    template <int DIM, class PerAtom>
    void range_forces(int64_t begin, int64_t end, const Positions<DIM> &p,
                      PerAtom per_atom) const {
        int64_t i = begin;
#if defined(TESSARADYN_ENGINE_HAVE_AVX2)
        if (vector_) {
            const bool with_images = list_.images_hold();
            for (; i + 8 <= end; i += 8) {
                double f[8][DIM], e[8];
                int64_t upper[8];
                for (int m = 0; m < 8; ++m) {
                    e[m] = bond_terms<DIM>(p, i + m, bonds_, f[m]);
                    upper[m] = list_.upper(i + m);
                }
                int64_t first_count, second_count;
                const LaneEntry *first = list_.lane_rows(i, first_count);
                const LaneEntry *second = list_.lane_rows(i + 4, second_count);
                avx2::lj_terms_of_eight<DIM>(p.pos, packed_.data(), n_, p.l, i, upper, first,
                                             first_count, second, second_count, with_images,
                                             cutoff_.rc2, cutoff_.shift, f, e);
                for (int m = 0; m < 8; ++m) per_atom(i + m, f[m], e[m]);
            }
            for (; i + 4 <= end; i += 4) {
                double f[4][DIM], e[4];
                int64_t upper[4];
                for (int m = 0; m < 4; ++m) {
                    e[m] = bond_terms<DIM>(p, i + m, bonds_, f[m]);
                    upper[m] = list_.upper(i + m);
                }
                int64_t count;
                const LaneEntry *entries = list_.lane_rows(i, count);
                avx2::lj_terms_of_four<DIM>(p.pos, packed_.data(), n_, p.l, i, upper, entries, count,
                                            with_images, cutoff_.rc2, cutoff_.shift, f, e);
                for (int m = 0; m < 4; ++m) per_atom(i + m, f[m], e[m]);
            }
        }
#endif
        for (; i < end; ++i) {
            double f[DIM];
            int64_t count;
            const int32_t *row = list_.row(i, count);
            const double e = atom_force<DIM>(p, i, bonds_, row, list_.images<DIM>(i), count,
                                             list_.upper(i), cutoff_, f);
            per_atom(i, f, e);
        }
    }

    // thermostat_normals of atoms begin .. end - 1 (at most a block's),
    // O half step `half`; on AVX2 the Philox blocks first, then the normals
    // of eight atoms at a time (normal_avx2.h, the same bits).
    void part_normals(uint64_t n, uint64_t half, int64_t begin, int64_t end,
                      std::array<double, 4> (&out)[kBlockAtoms]) const {
        int64_t i = begin;
#if defined(TESSARADYN_ENGINE_HAVE_AVX2_NORMALS)
        if (vector_) {
            std::array<uint64_t, 4> words[kBlockAtoms];
            for (int64_t k = begin; k < end; ++k)
                words[k - begin] = philox4x64({static_cast<uint64_t>(number(k)), n, half, 0},
                                              s_.seed, s_.stream);
            for (; i + 8 <= end; i += 8)
                avx2::normals_of_blocks<8>(words + (i - begin), out + (i - begin));
            for (; i + 2 <= end; i += 2)
                avx2::normals_of_blocks<2>(words + (i - begin), out + (i - begin));
        }
#endif
        for (; i < end; ++i)
            out[i - begin] = thermostat_normals(s_.seed, s_.stream, n, number(i), half);
    }

    template <int DIM>
    void pack(int64_t i) {
        for (int a = 0; a < DIM; ++a) packed_[4 * i + a] = pos_[i + a * n_];
    }

    template <int DIM>
    double kinetic_share(int64_t i) const {
        double k = 0.0;
        for (int a = 0; a < DIM; ++a) k = k + vel_[i + a * n_] * vel_[i + a * n_];
        return k;
    }

    template <int DIM>
    int64_t run_dim(int64_t nsteps, double *u_out, double *k_out) {
        for (int64_t taken = 0; taken < nsteps; ++taken) {
            step_dim<DIM>();
            u_out[taken] = penergy_;
            k_out[taken] = kenergy_;
            if (!std::isfinite(penergy_ + kenergy_)) return taken + 1;
        }
        return nsteps;
    }

    // Whether the list still holds at the positions of step A: no two
    // atoms have together moved more than `reach` since the build (the
    // skin; less after a box was shrunk), as the distance of a pair
    // changes by at most the sum of its two atoms' moves: from the two
    // longest moves of all atoms.
    bool list_holds(double reach) const { return longest_moves() <= reach; }

    // The square roots of the two largest of part_moved_, added.
    double longest_moves() const {
        double first = 0.0, second = 0.0;
        const int64_t count = 2 * parts();
        for (int64_t k = 0; k < count; ++k) {
            const double m = part_moved_[k];
            if (m > first) {
                second = first;
                first = m;
            } else if (m > second) {
                second = m;
            }
        }
        return std::sqrt(first) + std::sqrt(second);
    }

    template <int DIM>
    void step_dim() {
        const uint64_t n = static_cast<uint64_t>(step_ + 1);
        const bool heating = static_cast<int64_t>(n) <= s_.heating;
        const bool langevin = !heating && s_.production == Production::kLangevin;
        const double dt = s_.dt;
        const double half = 0.5 * dt;
        const double drift = half * dt;
        const double c = s_.damping, sigma = s_.noise;

        // A: (O) kick-drift, and whether the list still holds.
        runner_.for_each(parts(), [&](int64_t part) {
            const int64_t begin = part_begin(part), end = part_end(part);
            double first = 0.0, second = 0.0;
            std::array<double, 4> normals[kBlockAtoms];
            if (langevin) part_normals(n, 0, begin, end, normals);
            for (int64_t i = begin; i < end; ++i) {
                if (langevin) {
                    const auto &xi = normals[i - begin];
                    for (int a = 0; a < DIM; ++a) {
                        double &v = vel_[i + a * n_];
                        v = (v * c) + (xi[a] * sigma);
                    }
                }
                double moved2 = 0.0;
                for (int a = 0; a < DIM; ++a) {
                    const int64_t e = i + a * n_;
                    pos_[e] = (pos_[e] + dt * vel_[e]) + drift * accel_[e];
                    vel_[e] = vel_[e] + half * accel_[e];
                    const double d = pos_[e] - reference_[e];
                    moved2 = moved2 + d * d;
                }
                keep_longest(moved2, first, second);
                pack<DIM>(i);
            }
            part_moved_[2 * part] = first;
            part_moved_[2 * part + 1] = second;
        });
        if (!list_holds(reach_)) refresh<DIM>();

        // B and C: forces, kick, (O), the energy shares.
        const Positions<DIM> p = positions<DIM>();
        runner_.for_each(parts(), [&](int64_t part) {
            const int64_t begin = part_begin(part), end = part_end(part);
            std::array<double, 4> normals[kBlockAtoms];
            if (langevin) part_normals(n, 1, begin, end, normals);
            range_forces<DIM>(begin, end, p, [&](int64_t i, const double (&f)[DIM], double e) {
                atom_u_[i] = e;
                for (int a = 0; a < DIM; ++a) {
                    const int64_t e = i + a * n_;
                    accel_[e] = f[a];
                    vel_[e] = vel_[e] + half * accel_[e];
                }
                if (langevin) {
                    const auto &xi = normals[i - begin];
                    for (int a = 0; a < DIM; ++a) {
                        double &v = vel_[i + a * n_];
                        v = (v * c) + (xi[a] * sigma);
                    }
                }
                atom_k_[i] = kinetic_share<DIM>(i);
            });
            block_sums_of(part, true);
        });
        sum_energies(true);

        // D: the heating stage's rescaling.
        if (heating) {
            const double dof = static_cast<double>(DIM) * static_cast<double>(n_ - 1);
            const double now = (2.0 * kenergy_) / dof;
            const double factor = now > 0.0 ? std::sqrt(s_.temperature / now) : 0.0;
            runner_.for_each(parts(), [&](int64_t part) {
                for (int64_t i = part_begin(part); i < part_end(part); ++i) {
                    for (int a = 0; a < DIM; ++a) vel_[i + a * n_] = vel_[i + a * n_] * factor;
                    atom_k_[i] = kinetic_share<DIM>(i);
                }
                block_sums_of(part, false);
            });
            sum_energies(false);
        }
        step_ = static_cast<int64_t>(n);
    }

    // The stored arrays: the caller's, or in the engine's own order the
    // store_ ones.
    double *pos_, *vel_, *accel_;
    double *user_pos_, *user_vel_, *user_accel_;
    int64_t n_;
    int dim_;
    Settings s_;
    Bonds bonds_;
    std::vector<int32_t> bondpairs_;  // the caller's bond table, by number
    bool sorted_ = false;
    // A new storage order at every kBuildsPerOrder-th full build (the
    // first one included): the atoms move little in that time, and a new
    // order moves every array and rebuilds the bond rows.
    static constexpr int64_t kBuildsPerOrder = 8;
    int64_t builds_in_order_ = 0;
    // Stored atom k is atom number original_[k]; number i is stored at place_[i].
    std::vector<int32_t> original_, place_;
    std::vector<double> store_pos_, store_vel_, store_accel_;
    std::vector<int64_t> cell_key_, cell_fill_;  // scratch of reorder()
    std::vector<int32_t> moved_from_, previous_;
    std::vector<double> scratch_;
    int64_t step_;
    Runner runner_;
    LJCutoff cutoff_;
    bool vector_;
    Blocks blocks_;
    NeighbourList list_;
    // The list pruned from (lanes off, images in its rows), built with
    // outer_skin_ at outer_reference_; outer_skin_ 0: none, or none usable.
    NeighbourList outer_;
    double outer_skin_ = 0.0;
    std::vector<double> outer_reference_;
    // The reach beyond rc the list held every pair within at its build or
    // prune: the skin, or less where pruned from an outer list that had
    // moved.
    double list_skin_ = 0.0;
    std::vector<double> reference_;
    std::vector<double> packed_;  // the positions four doubles per atom, for AVX2
    std::vector<double> block_u_, block_k_;
    std::vector<double> atom_u_, atom_k_;  // the atoms' energy shares, k_i
    std::vector<double> part_moved_;       // per part its two longest moves, squared
    static constexpr double kInfinity = std::numeric_limits<double>::infinity();
    // How far the two longest moves since the build may reach together:
    // the skin, less after a box was shrunk (rescale).
    double reach_ = 0.0;
    double list_scale_ = 1.0;  // the box edge over the one the list was built in
    int64_t rescalings_ = 0;   // rescalings since the list was built
    double penergy_ = 0.0, kenergy_ = 0.0;
    double rebuild_seconds_ = 0.0;
};

}  // namespace engine
}  // namespace tessaradyn

#endif  // TESSARADYN_ENGINE_ENGINE_H
