// Each atom's bonds from the driver's bond table (bondpairs[i] is i's
// partner or -1): atom i's bond terms are one per entry that names i at
// either end, in ascending partner order, so every bond is evaluated from
// both of its atoms (an entry listed twice counts twice, as the module
// counts it).
//
// Where the engine keeps its atoms in its own storage order (engine.h),
// the table is built over the stored atoms: rank[i] is where atom i is
// stored and original[k] the number of stored atom k; each row is then
// in ascending partner number all the same, and upper(k) is where the
// partners of higher number than k's begin (those of k's energy share).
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
    Bonds(const int32_t *bondpairs, int64_t n, const int32_t *rank = nullptr,
          const int32_t *original = nullptr)
        : start_(n + 1, 0), upper_(n, 0) {
        const auto at = [rank](int64_t i) { return rank ? rank[i] : static_cast<int32_t>(i); };
        const auto number = [original](int32_t k) { return original ? original[k] : k; };
        for (int64_t i = 0; i < n; ++i) {
            const int32_t j = bondpairs[i];
            if (j < 0) continue;
            ++start_[at(i) + 1];
            ++start_[at(j) + 1];
        }
        for (int64_t i = 0; i < n; ++i) start_[i + 1] += start_[i];
        partners_.resize(start_[n]);
        std::vector<int64_t> fill(start_.begin(), start_.end() - 1);
        for (int64_t i = 0; i < n; ++i) {
            const int32_t j = bondpairs[i];
            if (j < 0) continue;
            partners_[fill[at(i)]++] = at(j);
            partners_[fill[at(j)]++] = at(i);
        }
        for (int64_t k = 0; k < n; ++k) {
            int32_t *row = partners_.data() + start_[k];
            const int64_t count = start_[k + 1] - start_[k];
            std::sort(row, row + count,
                      [&](int32_t a, int32_t b) { return number(a) < number(b); });
            const int32_t own = number(static_cast<int32_t>(k));
            int64_t u = 0;
            while (u < count && number(row[u]) <= own) ++u;
            upper_[k] = u;
        }
    }

    const int32_t *of(int64_t i, int64_t &count) const {
        count = start_[i + 1] - start_[i];
        return partners_.data() + start_[i];
    }

    // The first of row i's partners of higher number than i's.
    int64_t upper(int64_t i) const { return upper_[i]; }

    bool bonded(int64_t i, int64_t j) const {
        for (int64_t k = start_[i]; k < start_[i + 1]; ++k)
            if (partners_[k] == j) return true;
        return false;
    }

  private:
    std::vector<int64_t> start_;
    std::vector<int32_t> partners_;
    std::vector<int64_t> upper_;
};

}  // namespace engine
}  // namespace tessaradyn

#endif  // TESSARADYN_ENGINE_BONDS_H
