/*
 * Tessaradyn force-field kernel: bead-spring chains in a periodic box.
 *
 * Every argument is passed by reference, scalars and dimension arguments
 * included.  The routines return nothing, check nothing and keep no state;
 * results go out through the output arguments only.  Configuration arrays
 * are column-major (natom, dim): element (i, a) lives at i + a*natom.
 */
#ifndef TESSARADYN_H
#define TESSARADYN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Potential energy of one configuration. */
void calcenergy(const double *pos, const double *l, const double *rc,
                double *penergy, const int32_t *bondpairs,
                const int32_t *ljpairs, const int32_t *dim,
                const int32_t *natom, const int32_t *nbond,
                const int32_t *nlj, const int32_t *ljpwidth);

/* Potential energy and the total force on every atom. */
void calcenergyforces(const double *pos, const double *l, const double *rc,
                      double *penergy, double *forces,
                      const int32_t *bondpairs, const int32_t *ljpairs,
                      const int32_t *dim, const int32_t *natom,
                      const int32_t *nbond, const int32_t *nlj,
                      const int32_t *ljpwidth);

/* One velocity-Verlet step of unit-mass atoms, in place. */
void vvintegrate(double *pos, double *vel, double *accel, const double *l,
                 const double *rc, const double *dt, double *kenergy,
                 double *penergy, const int32_t *bondpairs,
                 const int32_t *ljpairs, const int32_t *dim,
                 const int32_t *natom, const int32_t *nbond,
                 const int32_t *nlj, const int32_t *ljpwidth);

#ifdef __cplusplus
}
#endif

#endif /* TESSARADYN_H */
