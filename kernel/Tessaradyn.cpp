// Entry points of the force-field kernel: each call unpacks its arguments
// into one call record and runs the fastest implementation that this
// processor supports on it.  nbond describes the table to the caller only.
#include "Tessaradyn.h"

#include "call.h"
#include "paths.h"

extern "C" {

void calcenergy(const double *pos, const double *l, const double *rc,
                double *penergy, const int32_t *bondpairs,
                const int32_t *ljpairs, const int32_t *dim,
                const int32_t *natom, const int32_t * /*nbond*/,
                const int32_t *nlj, const int32_t *ljpwidth) {
    tessaradyn::fastest_path().calcenergy(tessaradyn::calcenergy_call(
        pos, l, rc, penergy, bondpairs, ljpairs, dim, natom, nlj, ljpwidth));
}

void calcenergyforces(const double *pos, const double *l, const double *rc,
                      double *penergy, double *forces,
                      const int32_t *bondpairs, const int32_t *ljpairs,
                      const int32_t *dim, const int32_t *natom,
                      const int32_t * /*nbond*/, const int32_t *nlj,
                      const int32_t *ljpwidth) {
    tessaradyn::fastest_path().calcenergyforces(tessaradyn::calcenergyforces_call(
        pos, l, rc, penergy, forces, bondpairs, ljpairs, dim, natom, nlj, ljpwidth));
}

void vvintegrate(double *pos, double *vel, double *accel, const double *l,
                 const double *rc, const double *dt, double *kenergy,
                 double *penergy, const int32_t *bondpairs,
                 const int32_t *ljpairs, const int32_t *dim,
                 const int32_t *natom, const int32_t * /*nbond*/,
                 const int32_t *nlj, const int32_t *ljpwidth) {
    tessaradyn::fastest_path().vvintegrate(tessaradyn::vvintegrate_call(
        pos, vel, accel, l, rc, dt, kenergy, penergy, bondpairs, ljpairs, dim, natom, nlj,
        ljpwidth));
}

}  // extern "C"
