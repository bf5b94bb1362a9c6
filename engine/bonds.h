// Each atom's bonds from the driver's bond table (bondpairs[i] is i's
// partner or -1): atom i's bond terms are one per entry that names i at
// either end, in ascending partner order, so every bond is evaluated from
// both of its atoms (an entry listed twice counts twice, as the module
// counts it).
#ifndef TESSARADYN_ENGINE_BONDS_H
#define TESSARADYN_ENGINE_BONDS_H

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tessaradyn {
namespace engine {

class Bonds {
  public:
    Bonds() = default;

    // Entries must be -1 or another atom's number (checked by the caller).
    Bonds(const int32_t *bondpairs, int64_t n) : start_(n + 1, 0) {
        for (int64_t i = 0; i < n; ++i) {
            const int32_t j = bondpairs[i];
            if (j < 0) continue;
            ++start_[i + 1];
            ++start_[j + 1];
        }
        for (int64_t i = 0; i < n; ++i) start_[i + 1] += start_[i];
        partners_.resize(start_[n]);
        std::vector<int64_t> fill(start_.begin(), start_.end() - 1);
        for (int64_t i = 0; i < n; ++i) {
            const int32_t j = bondpairs[i];
            if (j < 0) continue;
            partners_[fill[i]++] = j;
            partners_[fill[j]++] = static_cast<int32_t>(i);
        }
        for (int64_t i = 0; i < n; ++i)
            std::sort(partners_.begin() + start_[i], partners_.begin() + start_[i + 1]);
    }

    const int32_t *of(int64_t i, int64_t &count) const {
        count = start_[i + 1] - start_[i];
        return partners_.data() + start_[i];
    }

    bool bonded(int64_t i, int64_t j) const {
        for (int64_t k = start_[i]; k < start_[i + 1]; ++k)
            if (partners_[k] == j) return true;
        return false;
    }

  private:
    std::vector<int64_t> start_;
    std::vector<int32_t> partners_;
};

}  // namespace engine
}  // namespace tessaradyn

#endif  // TESSARADYN_ENGINE_BONDS_H
