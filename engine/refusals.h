// What the engine refuses before it touches any state, each as the one-line
// message the Python type raises (ValueError); an empty string accepts.
// The state itself (positions, velocities, accelerations) may hold any
// doubles, NaN and infinities included: a run stops after the first step
// whose energy is not finite.
#ifndef TESSARADYN_ENGINE_REFUSALS_H
#define TESSARADYN_ENGINE_REFUSALS_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine.h"

namespace tessaradyn {
namespace engine {

inline std::string shape_refusal(int64_t natom, int64_t dim) {
    if (dim < 1 || dim > 3) return "pos must have 1, 2 or 3 columns";
    if (natom < 1 || natom > 2147483647) return "the engine takes 1 to 2**31 - 1 atoms";
    return {};
}

// bondpairs[i] is -1 or another atom's number.
inline std::string bonds_refusal(const int32_t *bondpairs, int64_t nbond, int64_t natom) {
    if (nbond != natom) return "bondpairs must hold one entry per atom";
    for (int64_t i = 0; i < natom; ++i) {
        const int32_t j = bondpairs[i];
        if (j == -1) continue;
        if (j < 0 || j >= natom || j == i) {
            char text[96];
            std::snprintf(text, sizeof text,
                          "bondpairs[%lld] is %d: neither -1 nor another atom's number",
                          static_cast<long long>(i), static_cast<int>(j));
            return text;
        }
    }
    return {};
}

inline std::string settings_refusal(const Settings &s) {
    if (!(std::isfinite(s.l) && s.l > 0.0 && std::isfinite(s.rc) && s.rc > 0.0 &&
          std::isfinite(s.skin) && s.skin >= 0.0 && std::isfinite(s.dt)))
        return "l, rc, dt must be finite, l and rc positive, skin zero or more";
    if (s.l < 2.0 * (s.rc + s.skin)) return "the box edge is smaller than twice rc + skin";
    return {};
}

inline std::string threads_refusal(int threads) {
    if (threads < 1) return "threads must be at least 1";
    return {};
}

}  // namespace engine
}  // namespace tessaradyn

#endif  // TESSARADYN_ENGINE_REFUSALS_H
