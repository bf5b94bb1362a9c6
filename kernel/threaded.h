// The kernel on several threads, with the single-threaded routines' bits.
//
// The documented order fixes every result: penergy is one running sum over
// the terms in visiting order (atom by atom, its bond first, then its
// counted pairs in row order), and each force element receives its
// contributions one at a time in visiting order.  Only those chains are
// sequential; everything else is shared out:
//
//  1. Produce (parallel).  The atoms are cut into blocks of consecutive
//     rows, claimed in increasing order.  A block's rows are evaluated by
//     the row evaluator the single-threaded loops run, and every term's
//     energy is kept in visiting order.  With forces, the block also lists
//     its cross terms, those whose second atom lies in another owner's
//     range, by that owner and in visiting order: only the two atoms (8
//     bytes), since moving a force between cores costs more than
//     evaluating it again.
//  2. Energy chain (one thread).  Worker 0 adds the blocks' energies to
//     penergy, block after block as they are produced; while the next block
//     is not ready it produces one itself.
//  3. Forces (parallel, by owner).  Each owner range is a run of whole
//     blocks, held by one worker other than worker 0, which clears its
//     force rows and goes through all blocks in order, catching up on the
//     blocks that are ready between producing blocks of its own.  Of its
//     own blocks it evaluates every term's force again from the partners
//     the block kept (4 bytes per term), as the row loops do, and applies
//     them as the single-threaded loops do (row i gains fij, row j loses it
//     when j is its own); of any other block it takes its list of cross
//     terms, evaluates each force again and applies the loss to row j.
//     Every element thus sees its contributions in visiting order, each
//     with the same bits, and no two threads ever write the same element.
//     Forces are summed in a packed layout and written to the caller's
//     columns at the end.
//
// The velocity-Verlet step adds its element-wise passes around this, and
// the kinetic sum in storage order on one thread once the forces are done
// (meanwhile the energy chain may still run).
//
// Work is claimed, never assigned (see WorkerPool::run): whoever is there
// does it, worker 0 finishing whatever is left.
//
// Memory: the terms of a call stay until its end, in per-worker segments
// that are kept for the next call and only grow.  Per term (one per bond
// and per counted pair): its energy and its partner, 12 bytes, and for a
// cross term its two atoms, 8 bytes more; with 14 owners 84% of a melt's
// terms are cross terms.  A 1M-atom melt at rc 2.5 and skin 0.3 (29.8
// terms per atom) needs about 0.65 GB, plus 32 bytes per atom for packed
// positions and as many for packed forces.
#ifndef TESSARADYN_THREADED_H
#define TESSARADYN_THREADED_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <sched.h>
#include <vector>

#include "fast_portable.h"
#include "paths.h"
#include "row_terms.h"
#include "table_check.h"
#include "worker_pool.h"

namespace tessaradyn {
namespace threaded {

using fast::BoxReciprocal;

// How a call is cut up.  The defaults were chosen by measurement; tests use
// tiny blocks so that small systems cross many block and owner boundaries.
struct Layout {
    int block_shift = 6;   // rows per block: 1 << block_shift, fewer for wide tables
    int owners_per_worker = 1;
    // Largest number of terms a block may hold (rows times width plus one).
    int64_t block_terms = 1 << 14;
};

// Segments of working memory shared by all workers: a worker takes one when
// it needs room, and all of them come back at the start of the next call,
// so that what is held is what one call needs, however the work was shared.
class SegmentPool {
  public:
    struct Segment {
        char *data;
        size_t size;
    };

    SegmentPool() = default;
    SegmentPool(const SegmentPool &) = delete;
    SegmentPool &operator=(const SegmentPool &) = delete;
    ~SegmentPool() {
        for (Segment &s : free_) std::free(s.data);
    }

    // A segment of at least `bytes`: a free one, or a new one.
    bool take(size_t bytes, Segment &out) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t k = 0; k < free_.size(); ++k)
                if (free_[k].size >= bytes) {
                    out = free_[k];
                    free_[k] = free_.back();
                    free_.pop_back();
                    return true;
                }
            // Room in the list for this segment's return, made now.
            try {
                free_.reserve(free_.size() + held_ + 1);
            } catch (...) {
                return false;
            }
        }
        const size_t size = std::max(bytes, kSegmentBytes);
        out.data = static_cast<char *>(std::aligned_alloc(kAlign, size));
        if (!out.data) return false;
        out.size = size;
        std::lock_guard<std::mutex> lock(mutex_);
        ++held_;
        bytes_ += size;
        return true;
    }

    void give_back(const Segment &segment) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(segment);  // room reserved by take()
    }

    size_t bytes_held() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

    static constexpr size_t kAlign = 64;

  private:
    static constexpr size_t kSegmentBytes = size_t(8) << 20;
    mutable std::mutex mutex_;
    std::vector<Segment> free_;
    size_t held_ = 0;  // segments allocated, free or in use
    size_t bytes_ = 0;
};

// One worker's room within a call: segments from the pool, filled front to
// back; rewind() returns them for the next call.
class Arena {
  public:
    Arena() = default;
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    void rewind(SegmentPool &pool) {
        for (const SegmentPool::Segment &s : segments_) pool.give_back(s);
        segments_.clear();
        used_ = 0;
    }

    // Room for `bytes` at the current position, or nullptr when memory
    // cannot be had.  The room is taken by commit().
    char *reserve(size_t bytes, SegmentPool &pool) {
        bytes = round_up(bytes);
        if (!segments_.empty() && segments_.back().size - used_ >= bytes)
            return segments_.back().data + used_;
        SegmentPool::Segment segment;
        if (!pool.take(bytes, segment)) return nullptr;
        try {
            segments_.push_back(segment);
        } catch (...) {
            pool.give_back(segment);
            return nullptr;
        }
        used_ = 0;
        return segment.data;
    }
    void commit(size_t bytes) { used_ += round_up(bytes); }

  private:
    static size_t round_up(size_t bytes) {
        return (bytes + SegmentPool::kAlign - 1) / SegmentPool::kAlign * SegmentPool::kAlign;
    }

    std::vector<SegmentPool::Segment> segments_;
    size_t used_ = 0;
};

// What one block hands on, in visiting order.  row_info[r] is the number of
// terms of the block's row r, shifted left once, plus 1 when its first term
// is the bond; energy holds every term's energy.  With forces, the terms
// whose second atom lies in another owner's range are listed in the
// bucket of that range.
struct BlockTerms {
    const uint32_t *row_info;
    const double *energy;
    const int32_t *partner;      // with forces, every term's second atom
    const uint32_t *bucket_end;  // bucket u holds cross[bucket_end[u-1] .. bucket_end[u])
    const CrossTerm *cross;
    std::atomic<uint64_t> ready{0};  // the call number once the above are set
};

// Per worker: its arena and the staging buffers of the block it produces.
struct WorkerState {
    WorkerState() = default;
    WorkerState(const WorkerState &) = delete;
    WorkerState &operator=(const WorkerState &) = delete;
    ~WorkerState() { std::free(buffers); }

    Arena arena;
    char *buffers = nullptr;  // an evaluator's row buffers, page-aligned
    std::vector<int32_t> partner;
    std::vector<uint16_t> owner;
    std::vector<uint32_t> row_info;
    std::vector<uint32_t> bucket_fill;
};

// Everything a call needs that outlives it.  Calls take turns (the pool
// runs one job at a time), so one workspace serves them all.
struct Workspace {
    uint64_t call = 0;
    std::unique_ptr<BlockTerms[]> blocks;
    int64_t block_capacity = 0;
    std::vector<uint16_t> owner_of_block;
    std::vector<std::unique_ptr<WorkerState>> workers;
    SegmentPool segments;
    double *packed = nullptr;  // positions in an evaluator's packed layout
    int64_t packed_capacity = 0;
    double *packed_force = nullptr;  // forces, kForceStride doubles per atom
    int64_t packed_force_capacity = 0;

    // A buffer of at least `values` doubles, grown when needed.
    static bool grow(double *&buffer, int64_t &capacity, int64_t values) {
        if (values <= capacity) return true;
        std::free(buffer);
        const size_t bytes = (sizeof(double) * values + 4095) / 4096 * 4096;
        buffer = static_cast<double *>(std::aligned_alloc(4096, bytes));
        capacity = buffer ? values : 0;
        return buffer != nullptr;
    }

    static constexpr size_t kRowBufferBytes = 16 * 4096;

    // Sizes everything for a call; false when memory cannot be had.
    bool prepare(int64_t block_count, int worker_count, int owner_count,
                 int64_t rows_per_block, int64_t terms_per_block, int64_t packed_values,
                 int64_t force_values) {
        if (!grow(packed, packed_capacity, packed_values) ||
            !grow(packed_force, packed_force_capacity, force_values))
            return false;
        try {
            if (block_count > block_capacity) {
                blocks.reset(new BlockTerms[block_count]);
                block_capacity = block_count;
            }
            owner_of_block.resize(block_count);
            while (static_cast<int>(workers.size()) < worker_count)
                workers.emplace_back(new WorkerState);
            // Every worker's room goes back, also of those this call leaves
            // idle.
            for (const auto &state : workers) state->arena.rewind(segments);
            for (int w = 0; w < worker_count; ++w) {
                WorkerState &state = *workers[w];
                if (!state.buffers) {
                    state.buffers = static_cast<char *>(std::aligned_alloc(4096, kRowBufferBytes));
                    if (!state.buffers) return false;
                }
                state.partner.resize(terms_per_block);
                state.owner.resize(terms_per_block);
                state.row_info.resize(rows_per_block);
                state.bucket_fill.resize(owner_count + 1);
            }
        } catch (...) {
            return false;
        }
        for (int64_t u = 0, b = 0; b < block_count; ++b) {
            while (b >= (u + 1) * block_count / owner_count) ++u;
            owner_of_block[b] = static_cast<uint16_t>(u);
        }
        ++call;
        return true;
    }

    size_t bytes_held() const { return segments.bytes_held(); }
};

// Used only under the pool's turn() lock.
inline Workspace &process_workspace() {
    static Workspace *workspace = new Workspace;  // kept to the end, like the pool
    return *workspace;
}

// A call as the threads see it: the record, and for a velocity-Verlet step
// the second half kick that follows the forces.
struct ThreadedInput {
    const Call &call;  // forces set, or null for energy only
    double *kick_vel;  // the step's velocities, or null
    double half_dt;
};

// The rows of a block are evaluated by the row evaluator of a path, the
// one its single-threaded routines run (chunked_rows.h for the portable
// path, avx2/packed_rows.h for the AVX2 path), in three ways:
//
// fill() handles rows [first, first + rows) and writes their terms out in
// visiting order instead of adding them up: each term's energy, with
// kPartners also its second atom, and for each row its number of terms and
// whether the first is the bond; it returns the number of terms.
//
// own_terms() applies the forces of rows [first, first + rows), given their
// terms' partners from fill(), as the single-threaded loops do, to packed
// forces F (kForceStride doubles per atom): row i gains each fij, row j
// loses it when j lies in [own_first, own_end).
//
// lose_cross() applies cross terms evaluated again: the second atom of each
// loses its fij, in the order listed.
//
// With kPackedStride > 0 the positions are first packed by pack(), that
// many doubles per atom, and the three read them there.
//
// RowsFor names the evaluator of the fastest path: as the AVX2 path
// evaluates rows (packed layout, two or three axes) or as the portable path
// does.
template <int Dim, bool kAvx2>
struct RowsFor {
    using type = fast::ChunkedRows<Dim, fast::PortableEvaluator>;
};
#if defined(TESSARADYN_HAVE_AVX2_PATH)
template <>
struct RowsFor<2, true> {
    using type = fast::avx2::PackedRows<2>;
};
template <>
struct RowsFor<3, true> {
    using type = fast::avx2::PackedRows<3>;
};
#endif

// One call of the energy routine (no forces), the force routine or the
// force part of a velocity-Verlet step, for Dim axes.
template <int Dim, class Rows>
class ThreadedCall {
  public:

    ThreadedCall(const ThreadedInput &in, const Layout &layout, int workers, Workspace &ws)
        : in_(in.call), kick_vel_(in.kick_vel), half_dt_(in.half_dt), cutoff_(in.call.rc),
          box_(in.call.l), width_(in.call.ljpwidth),
          workers_(workers), ws_(ws) {
        // Rows per block: as many as layout asks, fewer for wide tables.
        int shift = layout.block_shift;
        while (shift > 0 && (int64_t(1) << shift) * (width_ + 1) > layout.block_terms) --shift;
        shift_ = shift;
        rows_per_block_ = int64_t(1) << shift;
        block_count_ = (in.call.natom + rows_per_block_ - 1) / rows_per_block_;
        // Worker 0 runs the energy chain; each of the others owns ranges.
        const int64_t owners = int64_t(std::max(1, workers - 1)) * layout.owners_per_worker;
        owner_count_ = static_cast<int>(std::min<int64_t>(
            {owners, block_count_, int64_t(UINT16_MAX)}));
        terms_per_block_ = rows_per_block_ * (width_ + 1);
    }

    // Runs the call on the pool; false if it could not be completed (then
    // nothing but scratch, forces and velocities has been written).
    // The caller holds pool.turn(), which also guards the workspace.
    bool run(WorkerPool &pool) {
        if (terms_per_block_ > int64_t(UINT32_MAX) / 2) return false;
        if (!ws_.prepare(block_count_, workers_, owner_count_, rows_per_block_,
                         terms_per_block_, in_.natom * Rows::kPackedStride,
                         in_.forces ? in_.natom * kFS : 0))
            return false;
        call_ = ws_.call;
        workers_ = pool.run(workers_, &ThreadedCall::job, this);
        return !failed_.load(std::memory_order_relaxed);
    }

    double penergy() const { return penergy_; }
    double kinetic_sum() const { return kinetic_sum_; }

  private:
    static constexpr int kFS = Rows::kForceStride;

    static void job(void *context, int worker) {
        static_cast<ThreadedCall *>(context)->work(worker);
    }

    void work(int worker) {
        WorkerState &state = *ws_.workers[worker];
        if (Rows::kPackedStride) {
            // Every worker packs positions until all are packed.
            const int64_t parts = (in_.natom + kPackAtoms - 1) / kPackAtoms;
            for (int64_t p = next_pack_.fetch_add(1, std::memory_order_relaxed); p < parts;
                 p = next_pack_.fetch_add(1, std::memory_order_relaxed)) {
                Rows::pack(in_.pos, in_.natom, ws_.packed, p * kPackAtoms,
                           std::min(in_.natom, (p + 1) * kPackAtoms));
                packed_parts_.fetch_add(1, std::memory_order_acq_rel);
            }
            spin_until([&] { return packed_parts_.load(std::memory_order_acquire) == parts; },
                       [] { return false; });
        }
        // Every other worker holds an owner range from the start and takes
        // the contributions of each block soon after it is produced, while
        // they are still in the caches: it alternates between producing a
        // block and catching up on the blocks that are ready.
        OwnerTask own;
        if (worker == 0) {
            chain_energy(state);
        } else {
            const bool owning = in_.forces && start_owner(own);
            for (;;) {
                if (owning && !advance_owner(own, false)) return;
                const int64_t b = next_block_.fetch_add(1, std::memory_order_relaxed);
                if (b >= block_count_ || !produce(b, state)) break;
            }
        }
        if (in_.forces) {
            if (own.u >= 0 && !finish_owner(own)) return;
            // Ranges no one took (a worker that joined late, or none at all).
            while (start_owner(own))
                if (!finish_owner(own)) return;
            // Worker 0 returns only when all of the call's work is done.
            if (worker == 0)
                spin_until([&] { return forces_done_.load(std::memory_order_acquire); },
                           [&] { return failed(); });
        }
    }

    bool ready(int64_t b) const {
        return ws_.blocks[b].ready.load(std::memory_order_acquire) == call_;
    }
    bool failed() const { return failed_.load(std::memory_order_relaxed); }

    // The energy chain, block by block; while the next block is not ready,
    // this worker produces one itself if any is left.
    void chain_energy(WorkerState &state) {
        double penergy = 0.0;
        const double shift = cutoff_.shift;
        for (int64_t b = 0; b < block_count_; ++b) {
            while (!ready(b)) {
                if (failed()) return;
                if (next_block_.load(std::memory_order_relaxed) < block_count_) {
                    const int64_t mine = next_block_.fetch_add(1, std::memory_order_relaxed);
                    if (mine < block_count_ && !produce(mine, state)) return;
                } else if (!spin_until([&] { return ready(b); }, [&] { return failed(); })) {
                    return;
                }
            }
            const BlockTerms &block = ws_.blocks[b];
            const int64_t rows = rows_in(b);
            const double *e = block.energy;
            for (int64_t r = 0; r < rows; ++r) {
                uint32_t terms = block.row_info[r] >> 1;
                if (block.row_info[r] & 1) {
                    penergy = penergy + *e++;
                    --terms;
                }
                for (; terms > 0; --terms) penergy = (penergy + *e++) + shift;
            }
        }
        penergy_ = penergy;
    }

    int64_t first_row(int64_t b) const { return b << shift_; }
    int64_t rows_in(int64_t b) const {
        return std::min(in_.natom - first_row(b), rows_per_block_);
    }
    int owner_of_atom(int64_t j) const { return ws_.owner_of_block[j >> shift_]; }

    // Evaluates the rows of block b as the single-threaded loops do and
    // keeps their energies in visiting order; with forces, also lists the
    // block's cross terms by the owner of their second atom.
    bool produce(int64_t b, WorkerState &state) {
        const bool forces = in_.forces != nullptr;
        const int64_t first = first_row(b), rows = rows_in(b);
        const int64_t most = rows * (width_ + 1);
        const size_t bytes = sizeof(uint32_t) * rows + sizeof(double) * most + 64 +
                             (forces ? sizeof(uint32_t) * owner_count_ + 64 +
                                           (sizeof(CrossTerm) + sizeof(int32_t)) * most
                                     : 0);
        char *room = state.arena.reserve(bytes, ws_.segments);
        if (!room) {
            failed_.store(true, std::memory_order_relaxed);
            return false;
        }
        // Laid out as energies, row counts, bucket ends, cross terms,
        // partners.
        double *energy = reinterpret_cast<double *>(room);
        int32_t *partner = state.partner.data();
        uint32_t *row_info = state.row_info.data();
        const int64_t t =
            forces ? Rows::template fill<true>(in_, cutoff_, box_, ws_.packed, state.buffers,
                                               first, rows, energy, partner, row_info)
                   : Rows::template fill<false>(in_, cutoff_, box_, ws_.packed, state.buffers,
                                                first, rows, energy, partner, row_info);
        uint32_t *info = reinterpret_cast<uint32_t *>(energy + t);
        std::memcpy(info, row_info, sizeof(uint32_t) * rows);
        char *end = reinterpret_cast<char *>(info + rows);

        BlockTerms &block = ws_.blocks[b];
        block.energy = energy;
        block.row_info = info;
        if (forces) {
            uint32_t *bucket_end = info + rows;
            CrossTerm *cross = reinterpret_cast<CrossTerm *>(
                room + round_up(reinterpret_cast<char *>(bucket_end + owner_count_) - room));
            // Counts per owner; a term of this block's own range is no
            // one else's (its owner evaluates these rows itself).  A run of
            // terms of one owner (rows list their partners mostly in
            // order) is counted and placed in registers, not through memory.
            const uint16_t mine = ws_.owner_of_block[b];
            const uint16_t *owner_of_block = ws_.owner_of_block.data();
            uint16_t *owner = state.owner.data();
            uint32_t *fill = state.bucket_fill.data();
            std::fill(fill, fill + owner_count_ + 1, 0u);
            uint16_t run_owner = mine;
            uint32_t run = 0;
            for (int64_t k = 0; k < t; ++k) {
                const uint16_t u = owner_of_block[partner[k] >> shift_];
                owner[k] = u;
                if (u != run_owner) {
                    fill[run_owner + 1] += run;
                    run_owner = u;
                    run = 0;
                }
                ++run;
            }
            fill[run_owner + 1] += run;
            fill[mine + 1] = 0;
            for (int u = 0; u < owner_count_; ++u) {
                fill[u + 1] += fill[u];
                bucket_end[u] = fill[u + 1];
            }
            // Each bucket in visiting order.
            run_owner = mine;
            uint32_t at = 0;
            for (int64_t k = 0, r = 0; r < rows; ++r) {
                const uint32_t i = static_cast<uint32_t>(first + r);
                const int64_t row_end = k + (row_info[r] >> 1);
                uint32_t bond = row_info[r] & 1 ? CrossTerm::kBond : 0;
                for (; k < row_end; ++k, bond = 0) {
                    const uint16_t u = owner[k];
                    if (u == mine) continue;
                    if (u != run_owner) {
                        if (run_owner != mine) fill[run_owner] = at;
                        run_owner = u;
                        at = fill[u];
                    }
                    cross[at++] = CrossTerm{i | bond, partner[k]};
                }
            }
            int32_t *kept_partner = reinterpret_cast<int32_t *>(cross + bucket_end[owner_count_ - 1]);
            std::memcpy(kept_partner, partner, sizeof(int32_t) * t);
            block.partner = kept_partner;
            block.bucket_end = bucket_end;
            block.cross = cross;
            end = reinterpret_cast<char *>(kept_partner + t);
        }
        state.arena.commit(end - room);
        block.ready.store(call_, std::memory_order_release);
        return true;
    }

    static size_t round_up(size_t bytes) { return (bytes + 63) / 64 * 64; }

    // One owner range being worked on: its blocks, its atoms, and the next
    // block whose contributions it takes.
    struct OwnerTask {
        int u = -1;
        int64_t b_first = 0, b_end = 0, a_first = 0, a_end = 0;
        int64_t next = 0;
    };

    // Claims an owner range and clears its force rows.
    bool start_owner(OwnerTask &task) {
        const int u = next_owner_.fetch_add(1, std::memory_order_relaxed);
        if (u >= owner_count_) return false;
        task.u = u;
        task.b_first = int64_t(u) * block_count_ / owner_count_;
        task.b_end = int64_t(u + 1) * block_count_ / owner_count_;
        task.a_first = first_row(task.b_first);
        task.a_end = std::min(in_.natom, first_row(task.b_end));
        task.next = 0;
        double *F = ws_.packed_force;
        for (int64_t e = kFS * task.a_first; e < kFS * task.a_end; ++e) F[e] = 0.0;
        return true;
    }

    // Applies the contributions of the blocks that are ready, in order, to
    // the task's force rows: the forces of an own block's terms are
    // evaluated again here from their partners, row by row; another block
    // gives its bucket for this range.  With wait, of all blocks.  False on
    // failure.
    bool advance_owner(OwnerTask &task, bool wait) {
        double *F = ws_.packed_force;
        const int u = task.u;
        for (; task.next < block_count_; ++task.next) {
            const int64_t b = task.next;
            if (!ready(b)) {
                if (!wait) return true;
                if (!spin_until([&] { return ready(b); }, [&] { return failed(); }))
                    return false;
            }
            if (b >= task.b_first && b < task.b_end) {
                const BlockTerms &block = ws_.blocks[b];
                Rows::own_terms(in_, box_, ws_.packed, first_row(b), rows_in(b), block.row_info,
                                block.partner, F, task.a_first, task.a_end);
                continue;
            }
            const BlockTerms &block = ws_.blocks[b];
            const uint32_t begin = u == 0 ? 0 : block.bucket_end[u - 1];
            Rows::lose_cross(in_, box_, ws_.packed, block.cross + begin,
                             block.bucket_end[u] - begin, F);
        }
        return true;
    }

    // Takes the task's remaining blocks, then its part of the step's second
    // half kick; the last task to finish adds up the kinetic energy, in
    // storage order, while the energy chain may still run.
    bool finish_owner(OwnerTask &task) {
        if (!advance_owner(task, true)) return false;
        const int64_t n = in_.natom;
        // The forces out of the packed layout, into the caller's columns.
        const double *F = ws_.packed_force;
        for (int c = 0; c < Dim; ++c)
            for (int64_t a = task.a_first; a < task.a_end; ++a)
                in_.forces[a + c * n] = F[kFS * a + c];
        if (kick_vel_)
            for (int c = 0; c < Dim; ++c)
                for (int64_t a = task.a_first; a < task.a_end; ++a)
                    kick_vel_[a + c * n] = kick_vel_[a + c * n] + half_dt_ * in_.forces[a + c * n];
        if (owners_done_.fetch_add(1, std::memory_order_acq_rel) == owner_count_ - 1) {
            if (kick_vel_) {
                double sum = 0.0;
                const int64_t size = n * Dim;
                for (int64_t e = 0; e < size; ++e) sum = sum + kick_vel_[e] * kick_vel_[e];
                kinetic_sum_ = sum;
            }
            forces_done_.store(true, std::memory_order_release);
        }
        task.u = -1;
        return true;
    }

    const Call &in_;
    double *kick_vel_;
    double half_dt_;
    LJCutoff cutoff_;
    BoxReciprocal box_;
    int64_t width_;
    int workers_;
    Workspace &ws_;
    int shift_ = 0;
    int64_t rows_per_block_ = 1;
    int64_t block_count_ = 0;
    int owner_count_ = 1;
    int64_t terms_per_block_ = 0;
    uint64_t call_ = 0;

    static constexpr int64_t kPackAtoms = 4096;
    std::atomic<int64_t> next_pack_{0};
    std::atomic<int64_t> packed_parts_{0};
    std::atomic<int64_t> next_block_{0};
    std::atomic<int> next_owner_{0};
    std::atomic<int> owners_done_{0};
    std::atomic<bool> forces_done_{false};
    std::atomic<bool> failed_{false};
    double penergy_ = 0.0;
    double kinetic_sum_ = 0.0;
};

// The thread count of calls that name none: set for the process, or else
// the processors this process may run on.
constexpr int kMaxThreads = 1024;

inline std::atomic<int> &thread_setting() {
    static std::atomic<int> threads{0};
    return threads;
}

inline int available_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return std::min(CPU_COUNT(&set), kMaxThreads);
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(std::min<unsigned>(hardware, kMaxThreads)) : 1;
}

inline int default_threads() {
    const int set = thread_setting().load(std::memory_order_relaxed);
    return set > 0 ? set : available_processors();
}

// Drift and first half kick, element ranges claimed by the workers.
struct DriftKick {
    double *pos, *vel;
    const double *accel;
    double dt, half, drift;
    int64_t size;
    ClaimedParts parts{(size + kElements - 1) / kElements};

    static constexpr int64_t kElements = 16384;

    static void job(void *context, int worker) {
        DriftKick &s = *static_cast<DriftKick *>(context);
        s.parts.take(worker, [&](int64_t p) {
            const int64_t begin = p * kElements, end = std::min(s.size, begin + kElements);
            for (int64_t e = begin; e < end; ++e)
                s.pos[e] = (s.pos[e] + s.dt * s.vel[e]) + s.drift * s.accel[e];
            for (int64_t e = begin; e < end; ++e) s.vel[e] = s.vel[e] + s.half * s.accel[e];
        });
    }
};

// The modules' pair-table check (table_check.h) with the rows shared out in
// parts over the pool: the verdict does not depend on who scans which
// part.  A pool busy with another caller's call is not waited for (the
// caller may hold the interpreter lock): the calling thread then scans
// alone.
struct TableCheck {
    const int32_t *pairs;
    int64_t natom, nlj, width;
    ClaimedParts parts{(natom + kRows - 1) / kRows};
    std::atomic<bool> bad{false};

    static constexpr int64_t kRows = 4096;

    static void job(void *context, int worker) {
        TableCheck &c = *static_cast<TableCheck *>(context);
        unsigned char flags[pair_check_flags(kRows)];
        c.parts.take(worker, [&](int64_t p) {
            const int64_t first = p * kRows;
            if (!c.bad.load(std::memory_order_relaxed) &&
                !pair_rows_valid(c.pairs, c.natom, c.nlj, c.width, first,
                                 std::min(c.natom, first + kRows), flags))
                c.bad.store(true, std::memory_order_relaxed);
        });
    }
};

inline bool pair_table_valid(const int32_t *pairs, int64_t natom, int64_t nlj, int64_t width,
                             int threads) {
    TableCheck check{pairs, natom, nlj, width};
    threads = static_cast<int>(std::min<int64_t>(threads, check.parts.parts));
    if (threads > 1) {
        WorkerPool &pool = process_pool();
        std::unique_lock<std::mutex> turn(pool.turn(), std::try_to_lock);
        if (turn.owns_lock()) {
            pool.run(threads, &TableCheck::job, &check);
            return !check.bad.load(std::memory_order_relaxed);
        }
    }
    TableCheck::job(&check, 0);
    return !check.bad.load(std::memory_order_relaxed);
}

// The three routines on `threads` threads with the given layout, rows
// evaluated as the AVX2 path (kAvx2) or the portable path evaluates them.  One
// thread, no atoms, or a number of axes other than 1, 2 or 3 take the
// single-threaded fast path with the same record; so does a call whose
// working memory cannot be had.
template <bool kAvx2>
struct RoutinesOn {
    template <int Dim>
    static bool try_call(const ThreadedInput &in, const Layout &layout, int threads,
                         double *kinetic_sum) {
        if (in.call.dim != Dim) return false;
        ThreadedCall<Dim, typename RowsFor<Dim, kAvx2>::type> call(in, layout, threads,
                                                                       process_workspace());
        if (!call.run(process_pool())) return false;
        *in.call.penergy = call.penergy();
        if (kinetic_sum) *kinetic_sum = call.kinetic_sum();
        return true;
    }

    // The caller holds the pool's turn.
    static bool any_call(const ThreadedInput &in, const Layout &layout, int threads,
                         double *kinetic_sum = nullptr) {
        return try_call<1>(in, layout, threads, kinetic_sum) ||
               try_call<2>(in, layout, threads, kinetic_sum) ||
               try_call<3>(in, layout, threads, kinetic_sum);
    }

    static bool parallel(const Call &call, int threads) {
        return threads > 1 && call.natom > 0 && call.dim >= 1 && call.dim <= 3;
    }

    static void calcenergy(const Call &call, const Layout &layout, int threads) {
        if (parallel(call, threads)) {
            std::lock_guard<std::mutex> turn(process_pool().turn());
            if (any_call(ThreadedInput{call, nullptr, 0.0}, layout, threads)) return;
        }
        fastest_path().calcenergy(call);
    }

    static void calcenergyforces(const Call &call, const Layout &layout, int threads) {
        if (parallel(call, threads)) {
            std::lock_guard<std::mutex> turn(process_pool().turn());
            if (any_call(ThreadedInput{call, nullptr, 0.0}, layout, threads)) return;
        }
        fastest_path().calcenergyforces(call);
    }

    // The step of velocity_verlet_step(), its passes shared out: drift and
    // first kick by element ranges, then the forces, the second kick by
    // owner ranges and the kinetic sum on one thread.
    static void vvintegrate(const Call &call, const Layout &layout, int threads) {
        if (!parallel(call, threads)) {
            fastest_path().vvintegrate(call);
            return;
        }
        const int64_t size = call.elements();
        double *pos = call.moving_pos, *vel = call.vel, *accel = call.accel;
        const double dt = call.dt;
        const double half = 0.5 * dt;
        const double drift = half * dt;

        WorkerPool &pool = process_pool();
        std::lock_guard<std::mutex> turn(pool.turn());
        DriftKick drift_kick{pos, vel, accel, dt, half, drift, size};
        pool.run(threads, &DriftKick::job, &drift_kick);

        const double half_again = 0.5 * dt;
        const Call forces = forces_of_step(call);
        double sum;
        if (!any_call(ThreadedInput{forces, vel, half_again}, layout, threads, &sum)) {
            fastest_path().calcenergyforces(forces);
            for (int64_t e = 0; e < size; ++e) vel[e] = vel[e] + half_again * accel[e];
            sum = 0.0;
            for (int64_t e = 0; e < size; ++e) sum = sum + vel[e] * vel[e];
        }
        *call.kenergy = 0.5 * sum;
    }
};

}  // namespace threaded
}  // namespace tessaradyn

#endif  // TESSARADYN_THREADED_H
