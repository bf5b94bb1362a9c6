// Philox4x64-10, the counter-based generator of Salmon, Moraes, Dror and
// Shaw (SC '11): ten rounds of two 64 x 64 -> 128-bit products on a
// four-word counter under a two-word key.  The same function NumPy's
// numpy.random.Philox evaluates (its random_raw() first increments word 0
// of its counter, then returns the four words in order).
#ifndef TESSARADYN_ENGINE_PHILOX_H
#define TESSARADYN_ENGINE_PHILOX_H

#include <array>
#include <cstdint>

namespace tessaradyn {
namespace engine {

using Philox4x64 = std::array<uint64_t, 4>;

constexpr uint64_t kPhiloxM0 = 0xD2E7470EE14C6C93ULL;
constexpr uint64_t kPhiloxM1 = 0xCA5A826395121157ULL;
constexpr uint64_t kPhiloxW0 = 0x9E3779B97F4A7C15ULL;  // golden ratio
constexpr uint64_t kPhiloxW1 = 0xBB67AE8584CAA73BULL;  // sqrt(3) - 1

inline void mulhilo64(uint64_t a, uint64_t b, uint64_t &hi, uint64_t &lo) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    hi = static_cast<uint64_t>(p >> 64);
    lo = static_cast<uint64_t>(p);
}

// The four words of Philox4x64-10 at counter ctr under key (k0, k1).
inline Philox4x64 philox4x64(Philox4x64 ctr, uint64_t k0, uint64_t k1) {
    for (int round = 0; round < 10; ++round) {
        if (round > 0) {
            k0 += kPhiloxW0;
            k1 += kPhiloxW1;
        }
        uint64_t hi0, lo0, hi1, lo1;
        mulhilo64(kPhiloxM0, ctr[0], hi0, lo0);
        mulhilo64(kPhiloxM1, ctr[2], hi1, lo1);
        ctr = {hi1 ^ ctr[1] ^ k0, lo1, hi0 ^ ctr[3] ^ k1, lo0};
    }
    return ctr;
}

}  // namespace engine
}  // namespace tessaradyn

#endif  // TESSARADYN_ENGINE_PHILOX_H
