/*
 * What is refused once the arguments are converted and before the kernel
 * runs: tables that would make it read outside its arrays, and outputs
 * that share storage with another array argument.
 */
#ifndef TESSARADYN_MODULE_CHECKS_H
#define TESSARADYN_MODULE_CHECKS_H

#include "config.h"
#include "routines.h"

#include "../kernel/table_check.h"

/* ------------------------------------------------------------------ */
/* Checks.                                                             */

/* An atom number the kernel may read: -1 or 0 to natom-1. */
static bool
valid_partner(int32_t j, int32_t natom)
{
    return j == -1 || (j >= 0 && j < natom);
}

/* Whether the first natom entries of bondpairs are valid: branch-free so
   that the compiler can vectorise it.  j + 1 in unsigned arithmetic is 0
   for -1 and 1 to natom for the atom numbers; everything else is above. */
static bool
bondpairs_valid(const int32_t *bonds, int64_t natom)
{
    unsigned bad = 0;
    for (int64_t i = 0; i < natom; ++i)
        bad |= (uint32_t)bonds[i] + 1u > (uint32_t)natom;
    return bad == 0;
}

#ifndef TESSARADYN_LJPAIRS_VALID
/*
 * Whether every ljpairs entry that the kernel reads is valid (the scan of
 * kernel/table_check.h over all rows).  Returns -1 when out of memory, with
 * MemoryError set.
 */
static int
ljpairs_valid(const int32_t *pairs, int64_t natom, int64_t nlj,
              int64_t ljpwidth)
{
    unsigned char *flags = (unsigned char *)PyMem_Malloc(
            (size_t)tessaradyn::pair_check_flags(natom));
    bool valid;

    if (flags == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    valid = tessaradyn::pair_rows_valid(pairs, natom, nlj, ljpwidth, 0, natom,
                                        flags);
    PyMem_Free(flags);
    return valid ? 1 : 0;
}
#define TESSARADYN_LJPAIRS_VALID ljpairs_valid
#endif

/*
 * The kernel trusts its tables: every entry it reads must be -1 or an atom
 * number below natom, bondpairs must hold natom entries and ljpairs natom
 * rows.  Refuse anything else before the kernel can read out of bounds,
 * naming the first bad entry in the kernel's reading order.  Only what the
 * kernel reads is checked.
 */
static int
check_tables(const char *routine, const ArrayArg *bondpairs,
             const ArrayArg *ljpairs, int32_t natom, int32_t nlj,
             int32_t ljpwidth)
{
    char errstring[256];
    const int32_t *bonds = (const int32_t *)PyArray_DATA(bondpairs->tmp);
    const int32_t *pairs = (const int32_t *)PyArray_DATA(ljpairs->tmp);
    int64_t i, m;
    int status;

    if (natom <= 0)
        return 1;
    if (bondpairs->dims[0] < natom) {
        PyOS_snprintf(errstring, sizeof(errstring),
                      MODULE_NAME ".%s(): bondpairs has %lld entries, fewer "
                      "than natom=%d", routine,
                      (long long)bondpairs->dims[0], (int)natom);
        goto fail;
    }
    if (!bondpairs_valid(bonds, natom)) {
        for (i = 0; valid_partner(bonds[i], natom); ++i) {
        }
        PyOS_snprintf(errstring, sizeof(errstring),
                      MODULE_NAME ".%s(): bondpairs(%lld)=%d is not -1 or "
                      "an atom number below natom=%d", routine, (long long)i,
                      (int)bonds[i], (int)natom);
        goto fail;
    }
    if (ljpwidth <= 0)
        return 1;
    if (nlj < natom) {
        PyOS_snprintf(errstring, sizeof(errstring),
                      MODULE_NAME ".%s(): ljpairs has %d rows, fewer than "
                      "natom=%d", routine, (int)nlj, (int)natom);
        goto fail;
    }
    status = TESSARADYN_LJPAIRS_VALID(pairs, natom, nlj, ljpwidth);
    if (status != 0)
        return status > 0;
    /* Refused: find the entry to name, row by row. */
    for (i = 0; i < natom; ++i) {
        for (m = 0; m < ljpwidth; ++m) {
            int32_t j = pairs[i + m * nlj];
            if (j == -1)
                break;
            if (!valid_partner(j, natom)) {
                PyOS_snprintf(errstring, sizeof(errstring),
                              MODULE_NAME ".%s(): ljpairs(%lld,%lld)=%d is "
                              "not -1 or an atom number below natom=%d",
                              routine, (long long)i, (long long)m, (int)j,
                              (int)natom);
                goto fail;
            }
        }
    }
    PyOS_snprintf(errstring, sizeof(errstring),
                  MODULE_NAME ".%s(): ljpairs holds an invalid entry",
                  routine);

fail:
    PyErr_SetString(Tessaradyn_error, errstring);
    return 0;
}

/* Whether two arrays share any byte of storage. */
static bool
storage_overlaps(const ArrayArg *a, const ArrayArg *b)
{
    const char *a0 = PyArray_BYTES(a->tmp), *b0 = PyArray_BYTES(b->tmp);
    npy_intp an = PyArray_NBYTES(a->tmp), bn = PyArray_NBYTES(b->tmp);
    return an > 0 && bn > 0 && a0 < b0 + bn && b0 < a0 + an;
}

/*
 * The kernel writes its outputs while it still reads its other arguments,
 * so an output that shares storage with any other array argument gives
 * silently wrong results.  Refuse that before the kernel runs.  Copies made
 * during conversion have storage of their own and always pass.
 */
static int
check_separate_storage(const Routine &routine, const RoutineTexts &texts,
                       const CallState &call)
{
    char errstring[256];
    int a, b;

    if (texts.nwritten == 0)
        return 1;
    for (a = 0; a < texts.narrays; ++a) {
        for (b = a + 1; b < texts.narrays; ++b) {
            if (!texts.written[a] && !texts.written[b])
                continue;
            if (!storage_overlaps(&call.array[texts.arrays[a]],
                                  &call.array[texts.arrays[b]]))
                continue;
            PyOS_snprintf(errstring, sizeof(errstring),
                          MODULE_NAME ".%s(): %s and %s share memory; pass "
                          "arrays with storage of their own (for example "
                          "a copy)", routine.name,
                          arguments[texts.arrays[a]].name,
                          arguments[texts.arrays[b]].name);
            PyErr_SetString(Tessaradyn_error, errstring);
            return 0;
        }
    }
    return 1;
}

#endif /* TESSARADYN_MODULE_CHECKS_H */
