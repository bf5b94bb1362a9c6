// Entry points of the threaded kernel: the arguments unpacked once into a
// call record, the fastest evaluator this processor runs, on the process's
// thread count.
#include "Tessaradyn_threaded.h"

#include <algorithm>

#include "call.h"
#include "threaded.h"

namespace {

using tessaradyn::threaded::Layout;
using tessaradyn::threaded::RoutinesOn;

template <class F>
void with_fastest_evaluator(F call) {
#if defined(TESSARADYN_HAVE_AVX2_PATH)
    if (tessaradyn::fast::avx2::available()) {
        call(RoutinesOn<true>());
        return;
    }
#endif
    call(RoutinesOn<false>());
}

int threads() { return tessaradyn::threaded::default_threads(); }

// Threads for a call: no more than one per kMinAtomsPerThread atoms, since a
// smaller share costs more in hand-overs than it saves.  Below kMinThreads
// the single-threaded code is faster: the threads together do about twice
// its work (every row is evaluated once for its energies and once more by
// its owner, and most forces a third time by the owner of their second
// atom).
constexpr int64_t kMinAtomsPerThread = 128;
constexpr int64_t kMinThreads = 4;

int threads_for(const tessaradyn::Call &call) {
    const int64_t most = std::max<int64_t>(1, call.natom / kMinAtomsPerThread);
    const int64_t threads_here = std::min<int64_t>(threads(), most);
    return threads_here < kMinThreads ? 1 : static_cast<int>(threads_here);
}

}  // namespace

static_assert(TESSARADYN_MAX_THREADS == tessaradyn::threaded::kMaxThreads,
              "one limit on the thread count");

extern "C" {

void calcenergy_threaded(const double *pos, const double *l, const double *rc,
                         double *penergy, const int32_t *bondpairs,
                         const int32_t *ljpairs, const int32_t *dim,
                         const int32_t *natom, const int32_t * /*nbond*/,
                         const int32_t *nlj, const int32_t *ljpwidth) {
    const tessaradyn::Call call = tessaradyn::calcenergy_call(pos, l, rc, penergy, bondpairs,
                                                              ljpairs, dim, natom, nlj, ljpwidth);
    with_fastest_evaluator(
        [&](auto routines) { routines.calcenergy(call, Layout(), threads_for(call)); });
}

void calcenergyforces_threaded(const double *pos, const double *l, const double *rc,
                               double *penergy, double *forces,
                               const int32_t *bondpairs, const int32_t *ljpairs,
                               const int32_t *dim, const int32_t *natom,
                               const int32_t * /*nbond*/, const int32_t *nlj,
                               const int32_t *ljpwidth) {
    const tessaradyn::Call call = tessaradyn::calcenergyforces_call(
        pos, l, rc, penergy, forces, bondpairs, ljpairs, dim, natom, nlj, ljpwidth);
    with_fastest_evaluator(
        [&](auto routines) { routines.calcenergyforces(call, Layout(), threads_for(call)); });
}

void vvintegrate_threaded(double *pos, double *vel, double *accel, const double *l,
                          const double *rc, const double *dt, double *kenergy,
                          double *penergy, const int32_t *bondpairs,
                          const int32_t *ljpairs, const int32_t *dim,
                          const int32_t *natom, const int32_t * /*nbond*/,
                          const int32_t *nlj, const int32_t *ljpwidth) {
    const tessaradyn::Call call = tessaradyn::vvintegrate_call(
        pos, vel, accel, l, rc, dt, kenergy, penergy, bondpairs, ljpairs, dim, natom, nlj,
        ljpwidth);
    with_fastest_evaluator(
        [&](auto routines) { routines.vvintegrate(call, Layout(), threads_for(call)); });
}

int32_t tessaradyn_ljpairs_valid_threaded(const int32_t *ljpairs, int64_t natom, int64_t nlj,
                                          int64_t ljpwidth) {
    return tessaradyn::threaded::pair_table_valid(ljpairs, natom, nlj, ljpwidth, threads()) ? 1
                                                                                            : 0;
}

void tessaradyn_set_num_threads(int32_t n) {
    tessaradyn::threaded::thread_setting().store(
        n < 1 ? 0 : std::min<int32_t>(n, TESSARADYN_MAX_THREADS), std::memory_order_relaxed);
}

int32_t tessaradyn_get_num_threads(void) { return threads(); }

}  // extern "C"
