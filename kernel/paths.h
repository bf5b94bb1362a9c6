// Every implementation of the three kernel routines, for the entry points to
// choose from at run time and for tests to run side by side.
#ifndef TESSARADYN_PATHS_H
#define TESSARADYN_PATHS_H

#include <array>

#include "call.h"
#include "fast_avx2.h"
#include "fast_portable.h"
#include "reference.h"

namespace tessaradyn {

// One routine of one path, a function of the call record.
using Routine = void (*)(const Call &);

struct KernelPath {
    const char *name;
    bool (*available)();
    Routine calcenergy;
    Routine calcenergyforces;
    Routine vvintegrate;
};

inline bool always_available() { return true; }

template <class Routines>
constexpr KernelPath path_of(const char *name, bool (*available)()) {
    return KernelPath{name, available, Routines::calcenergy, Routines::calcenergyforces,
                      Routines::vvintegrate};
}

// Fastest first; the entry points take the first one the processor runs.
#if defined(TESSARADYN_HAVE_AVX2_PATH)
constexpr std::size_t kPathCount = 3;
#else
constexpr std::size_t kPathCount = 2;
#endif

inline std::array<KernelPath, kPathCount> kernel_paths() {
    return {{
#if defined(TESSARADYN_HAVE_AVX2_PATH)
        path_of<fast::avx2::Routines>("avx2", fast::avx2::available),
#endif
        path_of<fast::PortableRoutines>("portable", always_available),
        KernelPath{"reference", always_available, reference::calcenergy,
                   reference::calcenergyforces, reference::vvintegrate},
    }};
}

// The fastest path this processor runs.
inline KernelPath fastest_path() {
    for (const KernelPath &path : kernel_paths())
        if (path.available()) return path;
    return kernel_paths().back();
}

}  // namespace tessaradyn

#endif  // TESSARADYN_PATHS_H
