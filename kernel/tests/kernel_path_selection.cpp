// Runs the suite against the one implementation that TESSARADYN_KERNEL_PATH
// names, compiled here from the kernel's internal headers.  Unset, only the
// suites that choose their implementations themselves may run.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Tessaradyn_threaded.h"
#include "kernel_test_support.h"
#include "paths.h"

namespace tessaradyn_test {
namespace {

constexpr const char* kPathVariable = "TESSARADYN_KERNEL_PATH";

// routines is null when the variable names no implementation; runnable
// says whether this processor runs the one it names.
struct Selection {
    const KernelRoutines* routines = nullptr;
    bool runnable = false;
    std::string requested;
};

// The path under test behind the C signatures the suite calls: the same
// unpacking into a call record as the entry points.
tessaradyn::KernelPath selected;

void selected_calcenergy(const double* pos, const double* l, const double* rc, double* penergy,
                         const int32_t* bondpairs, const int32_t* ljpairs, const int32_t* dim,
                         const int32_t* natom, const int32_t* /*nbond*/, const int32_t* nlj,
                         const int32_t* ljpwidth) {
    selected.calcenergy(tessaradyn::calcenergy_call(pos, l, rc, penergy, bondpairs, ljpairs,
                                                    dim, natom, nlj, ljpwidth));
}

void selected_calcenergyforces(const double* pos, const double* l, const double* rc,
                               double* penergy, double* forces, const int32_t* bondpairs,
                               const int32_t* ljpairs, const int32_t* dim, const int32_t* natom,
                               const int32_t* /*nbond*/, const int32_t* nlj,
                               const int32_t* ljpwidth) {
    selected.calcenergyforces(tessaradyn::calcenergyforces_call(
        pos, l, rc, penergy, forces, bondpairs, ljpairs, dim, natom, nlj, ljpwidth));
}

void selected_vvintegrate(double* pos, double* vel, double* accel, const double* l,
                          const double* rc, const double* dt, double* kenergy, double* penergy,
                          const int32_t* bondpairs, const int32_t* ljpairs, const int32_t* dim,
                          const int32_t* natom, const int32_t* /*nbond*/, const int32_t* nlj,
                          const int32_t* ljpwidth) {
    selected.vvintegrate(tessaradyn::vvintegrate_call(pos, vel, accel, l, rc, dt, kenergy,
                                                      penergy, bondpairs, ljpairs, dim, natom,
                                                      nlj, ljpwidth));
}

const Selection& selection() {
    static const Selection chosen = [] {
        Selection s;
        const char* name = std::getenv(kPathVariable);
        s.requested = name ? name : "";
        static KernelRoutines direct;
        // The threaded entry points, on the process's default thread count.
        static const KernelRoutines threaded = {"threaded", calcenergy_threaded,
                                                calcenergyforces_threaded,
                                                vvintegrate_threaded};
        if (s.requested == threaded.name) {
            s.routines = &threaded;
            s.runnable = true;
        }
        for (const tessaradyn::KernelPath& path : tessaradyn::kernel_paths()) {
            if (s.requested != path.name) continue;
            selected = path;
            direct = {path.name, selected_calcenergy, selected_calcenergyforces,
                      selected_vvintegrate};
            s.routines = &direct;
            s.runnable = path.available();
        }
        return s;
    }();
    return chosen;
}

class KernelSelection : public ::testing::Environment {
public:
    void SetUp() override {
        const Selection& s = selection();
        if (s.requested.empty()) return;
        if (s.routines == nullptr)
            FAIL() << kPathVariable << "=\"" << s.requested << "\" names no kernel implementation";
        if (!s.runnable) GTEST_SKIP() << s.requested << " does not run on this processor";
    }
};

::testing::Environment* const kRegistered =
    ::testing::AddGlobalTestEnvironment(new KernelSelection);

}  // namespace

const KernelRoutines& kernelUnderTest() {
    const Selection& s = selection();
    if (s.routines == nullptr) {
        std::fprintf(stderr, "set %s to the implementation to test\n", kPathVariable);
        std::abort();
    }
    return *s.routines;
}

}  // namespace tessaradyn_test
