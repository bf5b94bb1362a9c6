// The pre-packing's compiled parts (prepare.py, prepack, is the reference):
// the moves of one sweep drawn from the caller's NumPy bit generator in the
// reference's order, and the sweep's sequential accept-or-reject over the
// coarse cells.  The trial positions in between are formed by NumPy on the
// whole sweep at once (every chain is visited once per sweep, so each trial
// starts from the chain as the sweep found it).  Included by the module
// after NumPy's headers.
#ifndef TESSARADYN_ENGINE_PREPACK_H
#define TESSARADYN_ENGINE_PREPACK_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "numpy/random/distributions.h"

namespace tessaradyn {
namespace prepare {

// The draws of one chain's move, as rng.integers(3) and then
// rng.uniform(-reach, reach, dim) (a translation, 0) or
// rng.standard_normal((dim, dim)) (a rotation's Gaussian matrix, 1), or
// nothing (a reflection, 2); returns the move.
inline int draw_move(bitgen_t *bitgen, int dim, double reach, double *shift, double *gaussian) {
    uint64_t move = 0;
    random_bounded_uint64_fill(bitgen, 0, 2, 1, false, &move);
    if (move == 0) {
        const double range = reach - -reach;
        for (int j = 0; j < dim; ++j) shift[j] = random_uniform(bitgen, -reach, range);
    } else if (move == 1) {
        random_standard_normal_fill(bitgen, static_cast<npy_intp>(dim) * dim, gaussian);
    }
    return static_cast<int>(move);
}

// np.floor(x).astype(np.int64) as the x86-64 conversion gives it: the
// lowest integer for NaN and what lies out of range.
inline int64_t floor_to_int64(double x) {
    const double f = std::floor(x);
    return f >= -9223372036854775808.0 && f < 9223372036854775808.0 ? static_cast<int64_t>(f)
                                                                    : INT64_MIN;
}

// The coarse cells of the periodic box (CellCounts in prepare.py).
struct CellGrid {
    double scale;            // cells per length
    int64_t per_edge;
    int dim;
    const int64_t *strides;  // per_edge ** axis
    int64_t *counts;         // beads in each cell

    int64_t cell(const double *point) const {
        int64_t index = 0;
        for (int j = 0; j < dim; ++j) {
            const double f = std::floor(point[j] * scale);
            int64_t i;
            if (f >= 0.0 && f < static_cast<double>(per_edge)) {
                i = static_cast<int64_t>(f);          // in the box: no wrapping
            } else {
                i = floor_to_int64(point[j] * scale) % per_edge;
                if (i < 0) i += per_edge;             // Python's modulo
            }
            index += i * strides[j];
        }
        return index;
    }
};

// One sweep's accept-or-reject: chains in the visiting order `order`, the
// beads of chain k at rows starts[k]..starts[k+1] of pos, cells and trial
// (C-ordered (natom, dim)).  A trial is kept when it does not raise the sum
// of squared cell counts; the change is counted in integers (exact, where
// the reference's float64 sum is exact for counts below 2^26).  Returns the
// number kept.
class SweepAcceptance {
  public:
    SweepAcceptance(const CellGrid &grid, int64_t ncells)
        : grid_(grid), delta_(ncells, 0), seen_(ncells, -1) {}

    int64_t sweep(const int64_t *order, int64_t nchains, const int64_t *starts, const double *trial,
                  double *pos, int64_t *cells) {
        const int dim = grid_.dim;
        int64_t kept = 0;
        for (int64_t i = 0; i < nchains; ++i) {
            const int64_t k = order[i], begin = starts[k], end = starts[k + 1];
            fresh_.resize(end - begin);
            for (int64_t r = begin; r < end; ++r) fresh_[r - begin] = grid_.cell(trial + r * dim);
            touched_.clear();
            ++visit_;
            for (int64_t r = begin; r < end; ++r) touch(cells[r], -1);
            for (int64_t r = begin; r < end; ++r) touch(fresh_[r - begin], 1);
            int64_t change = 0;
            for (const int64_t c : touched_) {
                const int64_t n = grid_.counts[c], d = delta_[c];
                change += d * (2 * n + d);
                delta_[c] = 0;
            }
            if (change > 0) continue;
            for (int64_t r = begin; r < end; ++r) {
                --grid_.counts[cells[r]];
                ++grid_.counts[fresh_[r - begin]];
                cells[r] = fresh_[r - begin];
                for (int j = 0; j < dim; ++j) pos[r * dim + j] = trial[r * dim + j];
            }
            ++kept;
        }
        return kept;
    }

  private:
    void touch(int64_t c, int64_t d) {
        if (seen_[c] != visit_) {
            seen_[c] = visit_;
            touched_.push_back(c);
        }
        delta_[c] += d;
    }

    CellGrid grid_;
    std::vector<int64_t> delta_, seen_, touched_, fresh_;
    int64_t visit_ = -1;
};

}  // namespace prepare
}  // namespace tessaradyn

#endif  // TESSARADYN_ENGINE_PREPACK_H
