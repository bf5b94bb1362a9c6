// The fast kernel with AVX2: two and three axes in a packed layout, four
// row entries at a time.
//
// The pair physics is pair_physics.h, the source the scalar code runs,
// compiled here for AVX2 and run on the four-lane Vec4, so each lane
// performs the scalar code's IEEE operations in its order and with its
// groupings; AVX2's division and square root are correctly rounded like the
// scalar instructions.  The code is compiled for AVX2 only (never FMA,
// which would fuse products into sums) and is called only after a run-time
// check of the processor.  One axis, more than three and a call whose
// scratch cannot be had go to the portable path.
//
// The pieces, each read top to bottom:
//   avx2/vec4.h          the lane type
//   pair_physics.h       the pair physics, compiled again for Vec4
//   avx2/geometry.h      minimum images of four components
//   avx2/packing.h       packed layout, scratch block, row buffers, lane packing
//   avx2/accumulation.h  the energies added in the scalar code's order
//   avx2/packed_rows.h   the loops over the pair table, and the routines
#ifndef TESSARADYN_FAST_AVX2_H
#define TESSARADYN_FAST_AVX2_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "call.h"
#include "fast_portable.h"
#include "fast_rows.h"
#include "forcefield.h"
#include "reference.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSARADYN_HAVE_AVX2_PATH 1

#include <immintrin.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define TESSARADYN_AVX2_REGION 1

#include "avx2/vec4.h"

// The pair physics compiled for AVX2, for the vector code (see
// pair_physics.h: no vector crosses into code compiled without AVX).
namespace tessaradyn {
namespace fast {
namespace avx2 {
#include "pair_physics.h"
}  // namespace avx2
}  // namespace fast
}  // namespace tessaradyn

#include "avx2/geometry.h"
#include "avx2/packing.h"
#include "avx2/accumulation.h"
#include "avx2/packed_rows.h"

#undef TESSARADYN_AVX2_REGION
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace tessaradyn {
namespace fast {
namespace avx2 {

inline bool available() { return __builtin_cpu_supports("avx2"); }

}  // namespace avx2
}  // namespace fast
}  // namespace tessaradyn

#endif  // x86-64
#endif  // TESSARADYN_FAST_AVX2_H
