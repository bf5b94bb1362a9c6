// Work over the atom blocks on the kernel's worker pool (worker_pool.h:
// workers watch for the next job for 20 ms, then sleep; parts are claimed,
// never assigned, so a descheduled thread delays no one).  Which thread
// runs a block never changes what the block computes: every block writes
// only its own atoms and its own partial sums.
#ifndef TESSARADYN_ENGINE_PARALLEL_H
#define TESSARADYN_ENGINE_PARALLEL_H

#include <cstdint>

#include "worker_pool.h"

namespace tessaradyn {
namespace engine {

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
        struct Job {
            threaded::ClaimedParts claimed;
            Work *work;
            Job(int64_t n, Work *w) : claimed(n), work(w) {}
        } job(parts, &work);
        const int n = static_cast<int>(threads_ < parts ? threads_ : parts);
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
