// One kernel call, unpacked once at the C boundary.
//
// The C entry points take every argument by reference; Tessaradyn.cpp reads
// them once into a Call and hands that record to the chosen implementation.
// Inside the kernel nothing sees the C argument lists again: a routine of
// any path is `void routine(const Call &)`, and a fallback passes the record
// on unchanged.
//
// Extents are 64-bit, with the rules of the C arguments applied once: dim,
// natom and ljpwidth of 0 or less act as 0; nlj is only the column stride of
// ljpairs and is kept as given.  nbond is not part of the record: no routine
// reads it.  Every index, extent product and size computed from the record
// is 64-bit too (natom * dim, i + a * natom, i + m * nlj).
//
// A new path consumes the record as it is: each routine reads the extents,
// scalars and arrays it needs (fields the C routine does not have are null)
// and writes its result cells.  A routine that cannot handle a call (an axis
// count it is not made for, scratch it cannot get) passes the same record to
// a slower path.  A threaded routine may share the record among its threads
// as long as every running sum keeps its documented order.  Keep the shape
// of this record stable: kernel/README.md, "Adding a kernel path".
#ifndef TESSARADYN_CALL_H
#define TESSARADYN_CALL_H

#include <cstdint>

namespace tessaradyn {

// A count argument of 0 or less means "none".
inline int64_t count_or_zero(int32_t n) { return n > 0 ? n : 0; }

struct Call {
    // Extents.
    int64_t dim = 0;       // axes, >= 0
    int64_t natom = 0;     // atoms, >= 0; the column stride of pos, forces, vel, accel
    int64_t nlj = 0;       // column stride of ljpairs, as given
    int64_t ljpwidth = 0;  // columns of ljpairs, >= 0

    // Scalars.
    double l = 0.0;   // box edge
    double rc = 0.0;  // LJ cutoff
    double dt = 0.0;  // time step (vvintegrate)

    // Inputs: pos (natom, dim), bondpairs (natom read), ljpairs (nlj, ljpwidth).
    const double *pos = nullptr;
    const int32_t *bondpairs = nullptr;
    const int32_t *ljpairs = nullptr;

    // Outputs of calcenergyforces: the forces (natom, dim), all overwritten.
    double *forces = nullptr;

    // Arrays vvintegrate advances in place: moving_pos is pos itself.
    double *moving_pos = nullptr;
    double *vel = nullptr;
    double *accel = nullptr;

    // Result cells.
    double *penergy = nullptr;
    double *kenergy = nullptr;

    // Elements of one (natom, dim) array.
    int64_t elements() const { return natom * dim; }
};

// The arguments every routine shares.
inline Call system_call(const double *pos, const double *l, const double *rc,
                        const int32_t *bondpairs, const int32_t *ljpairs, const int32_t *dim,
                        const int32_t *natom, const int32_t *nlj, const int32_t *ljpwidth) {
    Call call;
    call.dim = count_or_zero(*dim);
    call.natom = count_or_zero(*natom);
    call.nlj = *nlj;
    call.ljpwidth = count_or_zero(*ljpwidth);
    call.l = *l;
    call.rc = *rc;
    call.pos = pos;
    call.bondpairs = bondpairs;
    call.ljpairs = ljpairs;
    return call;
}

inline Call calcenergy_call(const double *pos, const double *l, const double *rc,
                            double *penergy, const int32_t *bondpairs, const int32_t *ljpairs,
                            const int32_t *dim, const int32_t *natom, const int32_t *nlj,
                            const int32_t *ljpwidth) {
    Call call = system_call(pos, l, rc, bondpairs, ljpairs, dim, natom, nlj, ljpwidth);
    call.penergy = penergy;
    return call;
}

inline Call calcenergyforces_call(const double *pos, const double *l, const double *rc,
                                  double *penergy, double *forces, const int32_t *bondpairs,
                                  const int32_t *ljpairs, const int32_t *dim,
                                  const int32_t *natom, const int32_t *nlj,
                                  const int32_t *ljpwidth) {
    Call call = system_call(pos, l, rc, bondpairs, ljpairs, dim, natom, nlj, ljpwidth);
    call.penergy = penergy;
    call.forces = forces;
    return call;
}

inline Call vvintegrate_call(double *pos, double *vel, double *accel, const double *l,
                             const double *rc, const double *dt, double *kenergy,
                             double *penergy, const int32_t *bondpairs, const int32_t *ljpairs,
                             const int32_t *dim, const int32_t *natom, const int32_t *nlj,
                             const int32_t *ljpwidth) {
    Call call = system_call(pos, l, rc, bondpairs, ljpairs, dim, natom, nlj, ljpwidth);
    call.dt = *dt;
    call.moving_pos = pos;
    call.vel = vel;
    call.accel = accel;
    call.kenergy = kenergy;
    call.penergy = penergy;
    return call;
}

// The record of the force evaluation inside a step: the forces go to accel.
inline Call forces_of_step(const Call &step) {
    Call call = step;
    call.forces = step.accel;
    return call;
}

}  // namespace tessaradyn

#endif  // TESSARADYN_CALL_H
