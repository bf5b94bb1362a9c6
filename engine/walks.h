// The preparation's freely-rotating random walks (prepare.py,
// freely_rotating_walks, is the reference): the same draws from the
// caller's NumPy bit generator, through NumPy's own distribution functions,
// in the same order, and the same operations in the same order, so every
// bit is the reference's.  Included by the module after NumPy's headers.
#ifndef TESSARADYN_ENGINE_WALKS_H
#define TESSARADYN_ENGINE_WALKS_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "numpy/random/distributions.h"

namespace tessaradyn {
namespace prepare {

struct WalkSettings {
    // sine: sqrt(max(0, 1 - cosine^2)), formed by the caller as the reference does.
    double bond = 1.0, cosine = 0.0, sine = 1.0, exclusion = 0.0;
    int64_t window = 64, tries = 20;
};

// |v| as NumPy's norm forms it: the squares summed from the first axis on.
inline double vector_norm(const double *v, int dim) {
    double s = v[0] * v[0];
    for (int j = 1; j < dim; ++j) s += v[j] * v[j];
    return std::sqrt(s);
}

// rng.standard_normal((count, dim)), redrawn for the rows shorter than
// 1e-12 until none is, each row divided by its length.
inline void random_unit_vectors(bitgen_t *bitgen, int64_t count, int dim, double *out) {
    random_standard_normal_fill(bitgen, count * dim, out);
    std::vector<double> norm(count);
    for (int64_t c = 0; c < count; ++c) norm[c] = vector_norm(out + c * dim, dim);
    for (;;) {
        bool any = false;
        for (int64_t c = 0; c < count; ++c) {
            if (!(norm[c] < 1e-12)) continue;
            any = true;
            random_standard_normal_fill(bitgen, dim, out + c * dim);
        }
        if (!any) break;
        for (int64_t c = 0; c < count; ++c) norm[c] = vector_norm(out + c * dim, dim);
    }
    for (int64_t c = 0; c < count; ++c)
        for (int j = 0; j < dim; ++j) out[c * dim + j] = out[c * dim + j] / norm[c];
}

// Unit vectors perpendicular to the count unit rows of d (3D): a Gaussian
// vector less its part along d, normalised; when any row comes out shorter
// than 1e-9 a whole new set is drawn and its rows taken for those.
inline void random_perpendicular(bitgen_t *bitgen, int64_t count, const double *d, double *out) {
    std::vector<double> v(count * 3), norm(count);
    random_standard_normal_fill(bitgen, count * 3, v.data());
    bool any_bad = false;
    for (int64_t c = 0; c < count; ++c) {
        double *x = &v[c * 3];
        const double *e = d + c * 3;
        double dot = x[0] * e[0];
        dot += x[1] * e[1];
        dot += x[2] * e[2];
        for (int j = 0; j < 3; ++j) x[j] = x[j] - dot * e[j];
        norm[c] = vector_norm(x, 3);
        if (norm[c] < 1e-9) any_bad = true;
    }
    if (any_bad) random_perpendicular(bitgen, count, d, out);
    for (int64_t c = 0; c < count; ++c) {
        if (any_bad && norm[c] < 1e-9) continue;     // taken from the new set
        for (int j = 0; j < 3; ++j) out[c * 3 + j] = v[c * 3 + j] / norm[c];
    }
}

// nchains walks of `length` beads into walks (nchains, length, dim),
// C-ordered and zero on entry.
inline void freely_rotating_walks(bitgen_t *bitgen, int64_t nchains, int64_t length, int dim,
                                  const WalkSettings &s, double *walks) {
    if (length < 2 || nchains < 1) return;
    const double sine = s.sine;
    const double exclusion2 = s.exclusion * s.exclusion;
    const bool excluding = s.exclusion > 0;
    const int64_t stride = length * dim;
    std::vector<double> direction(nchains * dim), trial(nchains * dim);
    random_unit_vectors(bitgen, nchains, dim, direction.data());
    for (int64_t c = 0; c < nchains; ++c)
        for (int j = 0; j < dim; ++j)
            walks[c * stride + dim + j] = s.bond * direction[c * dim + j];

    std::vector<int64_t> pending(nchains), still;
    std::vector<double> d(nchains * dim), normal(nchains * dim);
    for (int64_t k = 2; k < length; ++k) {
        trial = direction;
        pending.resize(nchains);
        for (int64_t c = 0; c < nchains; ++c) pending[c] = c;
        const int64_t first = k - s.window > 0 ? k - s.window : 0;
        const int64_t attempts = excluding ? s.tries : 1;
        for (int64_t attempt = 0; attempt < attempts; ++attempt) {
            const int64_t count = static_cast<int64_t>(pending.size());
            for (int64_t i = 0; i < count; ++i)
                for (int j = 0; j < dim; ++j) d[i * dim + j] = direction[pending[i] * dim + j];
            if (dim == 2) {
                for (int64_t i = 0; i < count; ++i) {
                    const double side = random_standard_uniform(bitgen) < 0.5 ? -1.0 : 1.0;
                    normal[i * 2] = -d[i * 2 + 1] * side;
                    normal[i * 2 + 1] = d[i * 2] * side;
                }
            } else {
                random_perpendicular(bitgen, count, d.data(), normal.data());
            }
            for (int64_t i = 0; i < count; ++i) {
                double step[3];
                for (int j = 0; j < dim; ++j)
                    step[j] = s.cosine * d[i * dim + j] + sine * normal[i * dim + j];
                const double norm = vector_norm(step, dim);
                const int64_t c = pending[i];
                double *bead = walks + c * stride + k * dim;
                for (int j = 0; j < dim; ++j) {
                    step[j] = step[j] / norm;
                    trial[c * dim + j] = step[j];
                    bead[j] = bead[j - dim] + s.bond * step[j];
                }
            }
            if (!excluding || k - 2 - first <= 0) break;
            still.clear();
            for (int64_t i = 0; i < count; ++i) {
                const int64_t c = pending[i];
                const double *bead = walks + c * stride + k * dim;
                bool close = false;
                for (int64_t e = first; e < k - 2 && !close; ++e) {
                    const double *earlier = walks + c * stride + e * dim;
                    double g = bead[0] - earlier[0];
                    double r2 = g * g;
                    for (int j = 1; j < dim; ++j) {
                        g = bead[j] - earlier[j];
                        r2 += g * g;
                    }
                    close = r2 < exclusion2;
                }
                if (close) still.push_back(c);
            }
            pending.swap(still);
            if (pending.empty()) break;
        }
        direction.swap(trial);
    }
}

}  // namespace prepare
}  // namespace tessaradyn

#endif  // TESSARADYN_ENGINE_WALKS_H
