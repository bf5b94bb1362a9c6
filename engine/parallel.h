// Work over the atom blocks on the kernel's worker pool (worker_pool.h:
// workers watch for the next job for 20 ms, then sleep; parts are claimed,
// never assigned, so a descheduled thread delays no one; each worker
// claims from its own home range first, see HomeClaims).  Which thread
// runs a block never changes what the block computes: every block writes
// only its own atoms and its own partial sums.
#ifndef TESSARADYN_ENGINE_PARALLEL_H
#define TESSARADYN_ENGINE_PARALLEL_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "worker_pool.h"

namespace tessaradyn {
namespace engine {

// Parts 0 .. parts-1 claimed one at a time, as threaded::ClaimedParts, but
// from `ranges` contiguous home ranges: worker w takes the parts of range w
// first, then those left in the others'.  A worker so mostly meets the
// atoms it had at the last call, still in its own cache, and a worker that
// never joins costs only its range's parts, taken by the rest.
class HomeClaims {
  public:
    HomeClaims(int64_t parts, int ranges)
        : parts_(parts), ranges_(ranges), cursors_(new Cursor[ranges]) {
        for (int r = 0; r < ranges; ++r) {
            cursors_[r].next.store(parts * r / ranges, std::memory_order_relaxed);
            cursors_[r].end = parts * (r + 1) / ranges;
        }
    }

    // As in ClaimedParts, each worker adds its parts to done_ once; and a
    // range already taken is passed by with a read, not a claim, so that
    // the last claims of a pass do not pull every range's line to one
    // processor after another.
    template <class Work>
    void take(int worker, Work work) {
        int64_t mine = 0;
        for (int k = 0; k < ranges_; ++k) {
            Cursor &c = cursors_[(worker + k) % ranges_];
            if (c.next.load(std::memory_order_relaxed) >= c.end) continue;
            for (int64_t p = c.next.fetch_add(1, std::memory_order_relaxed); p < c.end;
                 p = c.next.fetch_add(1, std::memory_order_relaxed)) {
                work(p);
                ++mine;
            }
        }
        if (mine) done_.fetch_add(mine, std::memory_order_acq_rel);
        if (worker == 0)
            threaded::spin_until([&] { return done_.load(std::memory_order_acquire) == parts_; },
                                 [] { return false; });
    }

  private:
    struct alignas(64) Cursor {
        std::atomic<int64_t> next{0};
        int64_t end = 0;
    };
    int64_t parts_;
    int ranges_;
    std::unique_ptr<Cursor[]> cursors_;
    alignas(64) std::atomic<int64_t> done_{0};
};

class Runner {
  public:
    explicit Runner(int threads = 1) : threads_(threads < 1 ? 1 : threads) {}

    int threads() const { return threads_; }
    void set_threads(int threads) { threads_ = threads < 1 ? 1 : threads; }

    // work(b) for b = 0 .. parts-1, each exactly once, on up to threads()
    // threads; returns when all are done.
    template <class Work>
    void for_each(int64_t parts, Work &&work) const {
        if (threads_ == 1 || parts <= 1) {
            for (int64_t p = 0; p < parts; ++p) work(p);
            return;
        }
        const int n = static_cast<int>(threads_ < parts ? threads_ : parts);
        struct Job {
            HomeClaims claimed;
            Work *work;
            Job(int64_t count, int ranges, Work *w) : claimed(count, ranges), work(w) {}
        } job(parts, n, &work);
        threaded::process_pool().run(
            n,
            [](void *context, int worker) {
                Job *j = static_cast<Job *>(context);
                j->claimed.take(worker, [j](int64_t p) { (*j->work)(p); });
            },
            &job);
    }

  private:
    int threads_;
};

}  // namespace engine
}  // namespace tessaradyn

#endif  // TESSARADYN_ENGINE_PARALLEL_H
