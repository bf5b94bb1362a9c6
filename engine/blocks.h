// The fixed partition of the atoms into blocks, and the reductions over
// it.  The block size is a constant of the engine, never the thread
// count: a block is the unit of work a thread claims and the unit of every
// sum, so each total has one shape whatever runs it.
//
// A total over atoms (potential energy, twice the kinetic energy) is
//   block b's sum:  s_b = 0.0; s_b = s_b + t_i for i in the block, ascending
//   the total:      T = 0.0;   T = T + s_b for b = 0, 1, ... ascending.
#ifndef TESSARADYN_ENGINE_BLOCKS_H
#define TESSARADYN_ENGINE_BLOCKS_H

#include <cstdint>
#include <vector>

namespace tessaradyn {
namespace engine {

constexpr int64_t kBlockAtoms = 128;

struct Blocks {
    int64_t natom = 0;

    int64_t count() const { return (natom + kBlockAtoms - 1) / kBlockAtoms; }
    int64_t begin(int64_t b) const { return b * kBlockAtoms; }
    int64_t end(int64_t b) const {
        const int64_t e = (b + 1) * kBlockAtoms;
        return e < natom ? e : natom;
    }
};

// The total of per-block sums, added in block order.
inline double total_of(const std::vector<double> &block_sums) {
    double total = 0.0;
    for (double s : block_sums) total = total + s;
    return total;
}

}  // namespace engine
}  // namespace tessaradyn

#endif  // TESSARADYN_ENGINE_BLOCKS_H
