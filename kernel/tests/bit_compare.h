// The one comparison rule of the kernel's tests and fuzzer: two values are
// the same when they are both NaN, or else when their bit patterns are
// equal (so +0 and -0 differ, and so does one ulp).
//
// NaN's sign and payload are not compared by default: when two NaNs meet in
// one operation the processor keeps the first operand's, and which operand
// of a commutative operation comes first is the compiler's choice, in the
// scalar code as much as in the fast code.  kExact compares them too.
#ifndef TESSARADYN_TESTS_BIT_COMPARE_H
#define TESSARADYN_TESTS_BIT_COMPARE_H

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace tessaradyn_test {

enum class NaNRule { kAnyNaN, kExact };

inline uint64_t bitsOf(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline bool sameValue(double expected, double actual, NaNRule rule = NaNRule::kAnyNaN) {
    if (rule == NaNRule::kAnyNaN && std::isnan(expected) && std::isnan(actual)) return true;
    return bitsOf(expected) == bitsOf(actual);
}

// The value and its bit pattern, for failure messages.
inline std::string describe(double x) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g [0x%016" PRIx64 "]", x, bitsOf(x));
    return text;
}

}  // namespace tessaradyn_test

#endif  // TESSARADYN_TESTS_BIT_COMPARE_H
