// The suite through the C entry points: the library's own compiled code.
#include "kernel_test_support.h"

namespace tessaradyn_test {

const KernelRoutines& kernelUnderTest() {
    static const KernelRoutines entry_points{"entry points", ::calcenergy, ::calcenergyforces,
                                             ::vvintegrate};
    return entry_points;
}

}  // namespace tessaradyn_test
