// What a path's row evaluator hands the threaded routines (threaded.h): the
// terms of a block of rows kept in visiting order instead of added up, and
// the cross terms another owner evaluates again.
#ifndef TESSARADYN_ROW_TERMS_H
#define TESSARADYN_ROW_TERMS_H

#include <cstdint>

#include "forcefield.h"

namespace tessaradyn {

// A term whose second atom another owner holds: its two atoms, in
// visiting order; the owner of the second atom evaluates its force again.
struct CrossTerm {
    static constexpr uint32_t kBond = uint32_t(1) << 31;
    uint32_t first;   // atom i, with kBond set for its bond term
    int32_t second;   // atom j
};

// Whether atom j lies in [first, end).
inline bool within(int64_t j, int64_t first, int64_t end) { return j >= first && j < end; }

// A row's bond term as a block keeps it: its energy (the stretch energy of
// calcenergyforces when the owners evaluate its force again, calcenergy's
// bond energy otherwise) and, with kPartners, its second atom.
template <bool kPartners>
inline void keep_bond_term(double d2, int32_t jb, double *energy, int32_t *partner,
                           int64_t &t) {
    if (kPartners) {
        energy[t] = BondStretch(d2).energy;
        partner[t] = jb;
    } else {
        energy[t] = bond_energy(d2);
    }
    ++t;
}

}  // namespace tessaradyn

#endif  // TESSARADYN_ROW_TERMS_H
