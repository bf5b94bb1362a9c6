// A small pool of worker threads that lives across calls.
//
// run(n, job) calls job(w) for w = 0 .. n-1 at once, w = 0 on the calling
// thread, and returns when all have returned.  Callers take turns: each
// holds turn() around its jobs (and whatever they share), so calls from
// several threads run one after the other.  Idle workers spin for a moment
// before they sleep, so that the next call of a time loop finds them awake.
//
// After fork() the child has no workers (only the forking thread survives):
// the child abandons the parent's pool and starts a new one on first use.
#ifndef TESSARADYN_WORKER_POOL_H
#define TESSARADYN_WORKER_POOL_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tessaradyn {
namespace threaded {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Waits until ready() holds: a busy wait with pauses, then yielding the
// processor (a worker we wait for may have been descheduled on a busy
// machine).  Returns false as soon as abandon() holds.
template <class Ready, class Abandon>
inline bool spin_until(Ready ready, Abandon abandon) {
    for (uint32_t round = 0; !ready(); ++round) {
        if (abandon()) return false;
        if (round < 4096)
            cpu_relax();
        else
            std::this_thread::yield();
    }
    return true;
}

class WorkerPool {
  public:
    using Job = void (*)(void *context, int worker);

    WorkerPool() = default;
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Workers are never joined: the pool lives until the process ends.

    // Runs job(context, w) for w in [0, n); returns the number of workers
    // that ran it (fewer than n only if threads could not be started).
    // The caller holds turn().
    int run(int n, Job job, void *context) {
        const int workers = grow(n);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = job;
            context_ = context;
            active_ = workers;
            pending_.store(workers - 1, std::memory_order_relaxed);
            generation_.store(generation_.load(std::memory_order_relaxed) + 1,
                              std::memory_order_release);
        }
        wake_.notify_all();
        job(context, 0);
        spin_until([&] { return pending_.load(std::memory_order_acquire) == 0; },
                   [] { return false; });
        return workers;
    }

    // The lock a caller holds for the length of its jobs; also taken
    // around fork(), so that no job is half done in the child's memory.
    std::mutex &turn() { return turn_; }

  private:
    // Starts workers until n - 1 are there (or the system refuses more).
    int grow(int n) {
        while (static_cast<int>(threads_.size()) < n - 1) {
            const int index = static_cast<int>(threads_.size()) + 1;
            try {
                threads_.emplace_back([this, index] { serve(index); });
            } catch (...) {
                break;
            }
        }
        const int available = static_cast<int>(threads_.size()) + 1;
        return n < available ? n : available;
    }

    void serve(int index) {
        uint64_t seen = 0;
        for (;;) {
            uint64_t now = generation_.load(std::memory_order_acquire);
            for (int spin = 0; now == seen && spin < kSpinRounds; ++spin) {
                cpu_relax();
                now = generation_.load(std::memory_order_acquire);
            }
            if (now == seen) {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] {
                    return generation_.load(std::memory_order_acquire) != seen;
                });
                now = generation_.load(std::memory_order_acquire);
            }
            Job job;
            void *context;
            int active;
            {
                // The job and its generation are read together: a later
                // call may have replaced the one that woke us.
                std::lock_guard<std::mutex> lock(mutex_);
                seen = generation_.load(std::memory_order_relaxed);
                job = job_;
                context = context_;
                active = active_;
            }
            if (index < active) {
                job(context, index);
                pending_.fetch_sub(1, std::memory_order_acq_rel);
            }
        }
    }

    static constexpr int kSpinRounds = 1 << 14;

    std::mutex turn_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<int> pending_{0};
    Job job_ = nullptr;
    void *context_ = nullptr;
    int active_ = 0;
    std::vector<std::thread> threads_;
};

// The process's pool.  A forked child starts a new one: the parent's
// workers do not exist there, and its locks may be held.
inline WorkerPool *&pool_slot() {
    static WorkerPool *pool = nullptr;
    return pool;
}

inline void before_fork() {
    if (pool_slot()) pool_slot()->turn().lock();
}
inline void after_fork_in_parent() {
    if (pool_slot()) pool_slot()->turn().unlock();
}
inline void after_fork_in_child() {
    // The old pool is abandoned, not destroyed: its threads are gone and
    // destroying their handles would end the process.
    pool_slot() = nullptr;
}

inline WorkerPool &process_pool() {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    });
    static std::mutex creation;
    std::lock_guard<std::mutex> lock(creation);
    if (!pool_slot()) pool_slot() = new WorkerPool;
    return *pool_slot();
}

}  // namespace threaded
}  // namespace tessaradyn

#endif  // TESSARADYN_WORKER_POOL_H
