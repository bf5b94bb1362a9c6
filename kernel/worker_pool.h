// A small pool of worker threads that lives across calls.
//
// run(n, job) calls job(w) for w = 0 .. n-1 at once, w = 0 on the calling
// thread, and returns when all have returned.  Callers take turns: each
// holds turn() around its jobs (and whatever they share), so calls from
// several threads run one after the other.  Idle workers keep watching for
// the next job for kWatchTime before they sleep, so that the next call of a
// time loop finds them awake: between the calls of a loop the caller
// typically spends a few milliseconds of its own, and waking a sleeping
// worker takes long (on a virtual machine up to a millisecond or two for a
// dozen workers).  While they watch they give way to any other thread that
// wants their processor.
//
// A job is published, joined and closed through one atomic word (state_),
// without a lock: an engine's time step is a few passes of a fraction of a
// millisecond, and workers that took a mutex one after the other to join
// cost an empty pass 18-20 microseconds on fifteen idle threads (6-10
// without it; benchmarks/bench_pool.cpp).  The
// mutex and condition variable serve only workers that have gone to sleep.
//
// After fork() the child has no workers (only the forking thread survives):
// the child abandons the parent's pool and starts a new one on first use.
#ifndef TESSARADYN_WORKER_POOL_H
#define TESSARADYN_WORKER_POOL_H

#include <pthread.h>

#include <atomic>
#include <chrono>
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
constexpr uint32_t kSpinRoundsBeforeYield = 4096;
template <class Ready, class Abandon>
inline bool spin_until(Ready ready, Abandon abandon) {
    for (uint32_t round = 0; !ready(); ++round) {
        if (abandon()) return false;
        if (round < kSpinRoundsBeforeYield)
            cpu_relax();
        else
            std::this_thread::yield();
    }
    return true;
}

// Parts 0 .. parts-1 of a job, claimed one at a time by whoever runs it:
// work(p) for each part a worker takes; worker 0 returns only once every
// part is done (by anyone), so the job is complete when run() returns.
struct ClaimedParts {
    int64_t parts;
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> done{0};

    explicit ClaimedParts(int64_t count) : parts(count) {}

    // A worker counts the parts it did and adds them to `done` once: a
    // shared count touched at every part costs a cache line's journey
    // between processors each time.
    template <class Work>
    void take(int worker, Work work) {
        int64_t mine = 0;
        for (int64_t p = next.fetch_add(1, std::memory_order_relaxed); p < parts;
             p = next.fetch_add(1, std::memory_order_relaxed)) {
            work(p);
            ++mine;
        }
        if (mine) done.fetch_add(mine, std::memory_order_acq_rel);
        if (worker == 0)
            spin_until([&] { return done.load(std::memory_order_acquire) == parts; },
                       [] { return false; });
    }
};

class WorkerPool {
  public:
    using Job = void (*)(void *context, int worker);

    WorkerPool() = default;
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Workers are never joined: the pool lives until the process ends.

    // Runs job(context, 0) on the calling thread and job(context, w) on
    // those of workers 1 .. n-1 that are free to join before job 0 ends;
    // returns once every worker that joined has left.  The work of a job
    // must therefore be claimed, not assigned: job 0 finishes whatever no
    // one else takes, and returns only when all of it is done.  On a busy
    // machine a descheduled worker so delays no call.  Returns how many
    // workers the pool has (n at most), whether they joined or not.  The
    // caller holds turn().
    int run(int n, Job job, void *context) {
        const int workers = grow(n);
        job_ = job;  // no worker is joined: none reads these now
        context_ = context;
        const uint64_t generation = (state_.load(std::memory_order_relaxed) >> kGenerationShift) + 1;
        state_.store((generation << kGenerationShift) | kOpen |
                         (static_cast<uint64_t>(workers) << kActiveShift),
                     std::memory_order_seq_cst);
        if (workers > 1 && sleeping_.load(std::memory_order_seq_cst) > 0) {
            // A worker that counted itself asleep may not be waiting yet:
            // the lock waits for it to be.
            { std::lock_guard<std::mutex> lock(mutex_); }
            wake_.notify_all();
        }
        job(context, 0);
        state_.fetch_and(~kOpen, std::memory_order_relaxed);  // no one joins any more
        spin_until([&] { return (state_.load(std::memory_order_acquire) & kJoined) == 0; },
                   [] { return false; });
        return workers;
    }

    // The lock a caller holds for the length of its jobs; also taken
    // around fork(), so that no job is half done in the child's memory.
    std::mutex &turn() { return turn_; }

  private:
    // Starts workers until n - 1 are there (or the system refuses more).
    int grow(int n) {
        if (n > kMostWorkers) n = kMostWorkers;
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
            uint64_t now = state_.load(std::memory_order_acquire);
            const auto until = std::chrono::steady_clock::now() + kWatchTime;
            for (uint32_t round = 1; generation_of(now) == seen; ++round) {
                cpu_relax();
                now = state_.load(std::memory_order_acquire);
                if (round % kRoundsPerLook == 0) {
                    if (std::chrono::steady_clock::now() >= until) break;
                    std::this_thread::yield();
                }
            }
            if (generation_of(now) == seen) {
                std::unique_lock<std::mutex> lock(mutex_);
                sleeping_.fetch_add(1, std::memory_order_seq_cst);
                wake_.wait(lock, [&] {
                    now = state_.load(std::memory_order_seq_cst);
                    return generation_of(now) != seen;
                });
                sleeping_.fetch_sub(1, std::memory_order_relaxed);
            }
            seen = generation_of(now);
            // Join while this generation's job is open and counts us in.
            bool joined = false;
            while (generation_of(now) == seen && (now & kOpen) &&
                   index < static_cast<int>((now & kActive) >> kActiveShift)) {
                if (state_.compare_exchange_weak(now, now + 1, std::memory_order_acquire,
                                                 std::memory_order_acquire)) {
                    joined = true;
                    break;
                }
            }
            if (joined) {
                job_(context_, index);
                state_.fetch_sub(1, std::memory_order_release);
            }
        }
    }

    // The pool's state in one word, so that a worker joins with one
    // operation: the job's generation, whether it is open, how many
    // workers it takes (the caller included) and how many have joined.
    static constexpr int kGenerationShift = 33;
    static constexpr uint64_t kOpen = uint64_t(1) << 32;
    static constexpr int kActiveShift = 16;
    static constexpr uint64_t kActive = uint64_t(0xffff) << kActiveShift;
    static constexpr uint64_t kJoined = 0xffff;
    static constexpr int kMostWorkers = 0xffff;
    static uint64_t generation_of(uint64_t state) { return state >> kGenerationShift; }

    static constexpr std::chrono::milliseconds kWatchTime{20};
    static constexpr uint32_t kRoundsPerLook = 256;

    std::mutex turn_;
    std::mutex mutex_;
    std::condition_variable wake_;
    alignas(64) std::atomic<uint64_t> state_{0};
    std::atomic<int> sleeping_{0};
    Job job_ = nullptr;
    void *context_ = nullptr;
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
