/*
 * The force-field kernel on several threads.
 *
 * The same three routines, with the same arguments, the same conventions
 * and the same results to the last bit as those of Tessaradyn.h, whatever
 * the number of threads.  The routines keep a pool of worker threads and
 * their working memory from one call to the next; calls from several
 * threads are safe and run one after the other.  While a call runs, no
 * other thread may write or free any of its arrays.
 */
#ifndef TESSARADYN_THREADED_API_H
#define TESSARADYN_THREADED_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void calcenergy_threaded(const double *pos, const double *l, const double *rc,
                         double *penergy, const int32_t *bondpairs,
                         const int32_t *ljpairs, const int32_t *dim,
                         const int32_t *natom, const int32_t *nbond,
                         const int32_t *nlj, const int32_t *ljpwidth);

void calcenergyforces_threaded(const double *pos, const double *l, const double *rc,
                               double *penergy, double *forces,
                               const int32_t *bondpairs, const int32_t *ljpairs,
                               const int32_t *dim, const int32_t *natom,
                               const int32_t *nbond, const int32_t *nlj,
                               const int32_t *ljpwidth);

void vvintegrate_threaded(double *pos, double *vel, double *accel, const double *l,
                          const double *rc, const double *dt, double *kenergy,
                          double *penergy, const int32_t *bondpairs,
                          const int32_t *ljpairs, const int32_t *dim,
                          const int32_t *natom, const int32_t *nbond,
                          const int32_t *nlj, const int32_t *ljpwidth);

/* Whether every entry of ljpairs (nlj rows, ljpwidth columns, column-major)
   that the routines read for natom atoms is -1 or an atom number below
   natom: 1 if so, else 0.  The check the modules make before each call,
   on the threads of the calls. */
int32_t tessaradyn_ljpairs_valid_threaded(const int32_t *ljpairs, int64_t natom, int64_t nlj,
                                          int64_t ljpwidth);

/* Threads of the calls above, for the whole process.  n < 1 restores the
   default: the processors this process may run on.  At most
   TESSARADYN_MAX_THREADS. */
#define TESSARADYN_MAX_THREADS 1024
void tessaradyn_set_num_threads(int32_t n);
int32_t tessaradyn_get_num_threads(void);

#ifdef __cplusplus
}
#endif

#endif /* TESSARADYN_THREADED_API_H */
