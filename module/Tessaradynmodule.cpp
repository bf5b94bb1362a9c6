/*
 * Tessaradyn: Python extension module over the force-field kernel.
 *
 * The module exposes calcenergy, calcenergyforces and vvintegrate as
 * routine objects of NumPy's f2py support runtime (fortranobject.c, compiled
 * into this library).  Each wrapper parses its arguments, converts the
 * arrays to column-major arrays of the kernel's element types, converts the
 * scalars, fills in or checks the dimension arguments, refuses interaction
 * tables that would make the kernel read outside its arrays, calls the
 * kernel and builds the result.
 *
 * The same source builds for Python 2.7 (initTessaradyn) and Python 3
 * (PyInit_Tessaradyn).  On Python 3 the rules stated for Python 2's int,
 * str and unicode apply to int, bytes and str.
 */

#include "fortranobject.h"

#include <stdint.h>
#include <string.h>

#include "../kernel/Tessaradyn.h"

#if PY_MAJOR_VERSION >= 3
#define TESSARADYN_PY3 1
#define PyText_FromString PyUnicode_FromString
#define Integer_Check PyLong_Check
#define Bytes_Check PyBytes_Check
#define Number_Int PyNumber_Long
#define SET_OB_TYPE(obj, type) Py_SET_TYPE((obj), (type))
#else
#define TESSARADYN_PY3 0
#define PyText_FromString PyString_FromString
#define Integer_Check PyInt_Check
#define Bytes_Check PyString_Check
#define Number_Int PyNumber_Int
#define SET_OB_TYPE(obj, type) (Py_TYPE(obj) = (type))
#endif

#define TESSARADYN_EXPORT extern "C" __attribute__((visibility("default")))

/* ------------------------------------------------------------------ */
/* Module-level data, written only by the initialiser.                 */

static PyObject *Tessaradyn_module;
static PyObject *Tessaradyn_error;

static PyMethodDef f2py_module_methods[] = {
    {NULL, NULL, 0, NULL}
};

static const char module_doc[] =
    "This module 'Tessaradyn' is auto-generated with f2py (version:2).\n"
    "Functions:\n"
    "  penergy = calcenergy(pos,l,rc,bondpairs,ljpairs,dim=shape(pos,1),"
    "natom=shape(pos,0),nbond=len(bondpairs),nlj=shape(ljpairs,0),"
    "ljpwidth=shape(ljpairs,1))\n"
    "  penergy,forces = calcenergyforces(pos,l,rc,forces,bondpairs,ljpairs,"
    "dim=shape(pos,1),natom=shape(pos,0),nbond=len(bondpairs),"
    "nlj=shape(ljpairs,0),ljpwidth=shape(ljpairs,1))\n"
    "  pos,vel,accel,kenergy,penergy = vvintegrate(pos,vel,accel,l,rc,dt,"
    "bondpairs,ljpairs,dim=shape(pos,1),natom=shape(pos,0),"
    "nbond=len(bondpairs),nlj=shape(ljpairs,0),ljpwidth=shape(ljpairs,1))\n"
    ".";

static const char module_version[] = "$Revision: $";

/* The optional dimension arguments, shared by every docstring. */
#define DOC_OTHER_PARAMETERS                                                \
    "Other Parameters\n"                                                    \
    "----------------\n"                                                    \
    "dim : input int, optional\n"                                           \
    "    Default: shape(pos,1)\n"                                           \
    "natom : input int, optional\n"                                         \
    "    Default: shape(pos,0)\n"                                           \
    "nbond : input int, optional\n"                                         \
    "    Default: len(bondpairs)\n"                                         \
    "nlj : input int, optional\n"                                           \
    "    Default: shape(ljpairs,0)\n"                                       \
    "ljpwidth : input int, optional\n"                                      \
    "    Default: shape(ljpairs,1)\n"

#define DOC_POS "pos : input rank-2 array('d') with bounds (natom,dim)\n"
#define DOC_TABLES                                                          \
    "bondpairs : input rank-1 array('i') with bounds (nbond)\n"             \
    "ljpairs : input rank-2 array('i') with bounds (nlj,ljpwidth)\n"
#define DOC_CONFIG(name) name " : rank-2 array('d') with bounds (natom,dim)"

static char doc_f2py_rout_Tessaradyn_calcenergy[] =
    "penergy = calcenergy(pos,l,rc,bondpairs,ljpairs,"
    "[dim,natom,nbond,nlj,ljpwidth])\n\n"
    "Wrapper for ``calcenergy``.\n\n"
    "Parameters\n----------\n"
    DOC_POS
    "l : input float\nrc : input float\n"
    DOC_TABLES "\n"
    DOC_OTHER_PARAMETERS "\n"
    "Returns\n-------\n"
    "penergy : float";

static char doc_f2py_rout_Tessaradyn_calcenergyforces[] =
    "penergy,forces = calcenergyforces(pos,l,rc,forces,bondpairs,ljpairs,"
    "[dim,natom,nbond,nlj,ljpwidth])\n\n"
    "Wrapper for ``calcenergyforces``.\n\n"
    "Parameters\n----------\n"
    DOC_POS
    "l : input float\nrc : input float\n"
    "forces : input rank-2 array('d') with bounds (natom,dim)\n"
    DOC_TABLES "\n"
    DOC_OTHER_PARAMETERS "\n"
    "Returns\n-------\n"
    "penergy : float\n"
    DOC_CONFIG("forces");

static char doc_f2py_rout_Tessaradyn_vvintegrate[] =
    "pos,vel,accel,kenergy,penergy = vvintegrate(pos,vel,accel,l,rc,dt,"
    "bondpairs,ljpairs,[dim,natom,nbond,nlj,ljpwidth])\n\n"
    "Wrapper for ``vvintegrate``.\n\n"
    "Parameters\n----------\n"
    DOC_POS
    "vel : input rank-2 array('d') with bounds (natom,dim)\n"
    "accel : input rank-2 array('d') with bounds (natom,dim)\n"
    "l : input float\nrc : input float\ndt : input float\n"
    DOC_TABLES "\n"
    DOC_OTHER_PARAMETERS "\n"
    "Returns\n-------\n"
    DOC_CONFIG("pos") "\n" DOC_CONFIG("vel") "\n" DOC_CONFIG("accel") "\n"
    "kenergy : float\npenergy : float";

static_assert(sizeof(module_doc) - 1 == 599, "module docstring length");
static_assert(sizeof(doc_f2py_rout_Tessaradyn_calcenergy) - 1 == 682,
              "calcenergy docstring length");
static_assert(sizeof(doc_f2py_rout_Tessaradyn_calcenergyforces) - 1 == 816,
              "calcenergyforces docstring length");
static_assert(sizeof(doc_f2py_rout_Tessaradyn_vvintegrate) - 1 == 1008,
              "vvintegrate docstring length");

/* ------------------------------------------------------------------ */
/* Scalar conversion.                                                  */

/* Raises errmess with the type of the pending exception, else our own. */
static void
raise_conversion_error(const char *errmess)
{
    PyObject *type = PyErr_Occurred();
    if (type == NULL)
        type = Tessaradyn_error;
    PyErr_SetString(type, errmess);
}

/*
 * The object to retry a failed conversion with: the real part of a complex
 * number, or item 0 of a sequence that is not a string.  NULL when there is
 * none; a failed lookup leaves its exception pending.
 */
static PyObject *
conversion_fallback(PyObject *obj)
{
    if (PyComplex_Check(obj))
        return PyObject_GetAttrString(obj, "real");
    if (!Bytes_Check(obj) && !PyUnicode_Check(obj) && PySequence_Check(obj))
        return PySequence_GetItem(obj, 0);
    return NULL;
}

static int double_from_pyobj(double *v, PyObject *obj, const char *errmess);
static int int_from_pyobj(int32_t *v, PyObject *obj, const char *errmess);

/*
 * Steps 3 and 4 shared by both converters: clear the failure, convert the
 * fallback object with the same converter and message.  The lookup of the
 * fallback may run Python code (a sequence's __getitem__, a "real"
 * property), which must not start with an exception pending, so the
 * failure of float() or int() is held aside meanwhile; it stays the
 * pending one when there is no fallback to try, and a failed lookup's own
 * exception replaces it.  The recursion is bounded so that a sequence
 * holding itself fails instead of overflowing the C stack.
 */
template <typename T>
static int
convert_fallback(T *v, PyObject *obj, const char *errmess,
                 int (*convert)(T *, PyObject *, const char *))
{
    PyObject *type, *value, *traceback;
    PyObject *fallback;
    int ok = 0;

    PyErr_Fetch(&type, &value, &traceback);
    fallback = conversion_fallback(obj);
    if (fallback == NULL && !PyErr_Occurred()) {
        PyErr_Restore(type, value, traceback);
        return 0;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    if (fallback == NULL)
        return 0;
    if (Py_EnterRecursiveCall(" while converting a scalar argument") == 0) {
        ok = convert(v, fallback, errmess);
        Py_LeaveRecursiveCall();
    }
    Py_DECREF(fallback);
    return ok;
}

static int
double_from_pyobj(double *v, PyObject *obj, const char *errmess)
{
    PyObject *tmp;
    if (Py_TYPE(obj) == &PyFloat_Type
        || PyType_IsSubtype(Py_TYPE(obj), &PyFloat_Type)) {
        *v = PyFloat_AS_DOUBLE(obj);
        return 1;
    }
    tmp = PyNumber_Float(obj);
    if (tmp != NULL) {
        *v = PyFloat_AS_DOUBLE(tmp);
        Py_DECREF(tmp);
        return 1;
    }
    if (convert_fallback(v, obj, errmess, double_from_pyobj))
        return 1;
    raise_conversion_error(errmess);
    return 0;
}

/*
 * Stores an integer object that fits 32 signed bits.  A value out of that
 * range is refused with OverflowError rather than truncated.
 */
static int
store_int32(int32_t *v, PyObject *num, const char *errmess)
{
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(num, &overflow);
    if (value == -1 && PyErr_Occurred()) {
        raise_conversion_error(errmess);
        return 0;
    }
    if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, errmess);
        return 0;
    }
    *v = (int32_t)value;
    return 1;
}

static int
int_from_pyobj(int32_t *v, PyObject *obj, const char *errmess)
{
    PyObject *tmp;
    int ok;
    if (Integer_Check(obj))
        return store_int32(v, obj, errmess);
    tmp = Number_Int(obj);
    if (tmp != NULL) {
        ok = store_int32(v, tmp, errmess);
        Py_DECREF(tmp);
        return ok;
    }
    if (convert_fallback(v, obj, errmess, int_from_pyobj))
        return 1;
    raise_conversion_error(errmess);
    return 0;
}

/* ------------------------------------------------------------------ */
/* Wrapper helpers.                                                    */

/* Per-call state of one array argument. */
struct ArrayArg {
    PyObject *capi;      /* the caller's object, borrowed */
    PyArrayObject *tmp;  /* the converted array, or NULL */
    npy_intp dims[2];    /* required extents in, actual extents out */
    int rank;
    int intent;
};

#define ARRAY_ARG_INIT {Py_None, NULL, {-1, -1}, 0, 0}

static const int INTENT_IN = F2PY_INTENT_IN;
static const int INTENT_INOUT = F2PY_INTENT_IN | F2PY_INTENT_OUT;

/*
 * The runtime's conversion.  NumPy 2's runtime composes its extent messages
 * behind a caller-given prefix and reads an unset buffer when there is
 * none, so it gets the argument's conversion message as that prefix.
 */
static PyArrayObject *
runtime_from_pyobj(int type_num, npy_intp *dims, int rank, int intent,
                   PyObject *obj, const char *errmess)
{
#if NPY_ABI_VERSION >= 0x02000000
    int elsize = type_num == NPY_DOUBLE ? (int)sizeof(double)
                                        : (int)sizeof(int32_t);
    return ndarray_from_pyobj(type_num, elsize, dims, rank, intent, obj,
                              errmess);
#else
    (void)errmess;
    return array_from_pyobj(type_num, dims, rank, intent, obj);
#endif
}

/*
 * One array step.  Two kinds of input are made into a new column-major
 * array of the required type here, as the runtime would, so that it only
 * sees arrays it may hand straight to the kernel:
 *  - objects that are not arrays: the runtime's own path for them gets
 *    references wrong when the conversion or the extent test fails
 *    (NumPy 1.16 leaks the new array, NumPy 2 releases the shared element
 *    type once too often);
 *  - read-only arrays passed for an in-out argument: NumPy 2's runtime
 *    would let the kernel write into them.
 */
static int
convert_array(ArrayArg *arg, int type_num, int rank, int intent,
              const char *errmess)
{
    PyObject *source = arg->capi;
    PyObject *made = NULL;
    int requirements = NPY_ARRAY_FARRAY | NPY_ARRAY_FORCECAST;

    arg->rank = rank;
    arg->intent |= intent;
    if (PyArray_Check(source) && (arg->intent & F2PY_INTENT_OUT)
        && !PyArray_ISWRITEABLE((PyArrayObject *)source))
        requirements |= NPY_ARRAY_ENSURECOPY;
    else if (PyArray_Check(source))
        requirements = 0;
    if (requirements != 0) {
        made = PyArray_FromAny(source, PyArray_DescrFromType(type_num), 0, 0,
                               requirements, NULL);
        source = made;
    }
    if (source != NULL)
        arg->tmp = runtime_from_pyobj(type_num, arg->dims, rank, arg->intent,
                                      source, errmess);
    /* Keep our reference to the made array only where the runtime handed
       it back without one of its own. */
    if (made != NULL && ((PyObject *)arg->tmp != made
                         || (arg->intent & F2PY_INTENT_OUT)))
        Py_DECREF(made);
    if (arg->tmp == NULL) {
        if (!PyErr_Occurred())
            PyErr_SetString(Tessaradyn_error, errmess);
        return 0;
    }
    return 1;
}

/*
 * Converts an in-out array whose extents follow natom and dim.  The kernel
 * writes natom*dim values into it, so an array that holds fewer is refused:
 * the runtime lets an empty one through for a (natom, 1) argument.
 */
static int
convert_config_array(ArrayArg *arg, int32_t natom, int32_t dim,
                     const char *errmess)
{
    npy_intp needed = (npy_intp)(natom > 0 ? natom : 0)
                      * (npy_intp)(dim > 0 ? dim : 0);
    arg->dims[0] = natom;
    arg->dims[1] = dim;
    if (!convert_array(arg, NPY_DOUBLE, 2, INTENT_INOUT, errmess))
        return 0;
    if (PyArray_SIZE(arg->tmp) < needed) {
        PyErr_Format(PyExc_ValueError,
                     "%s -- it holds %lld values, the kernel needs "
                     "natom*dim=%lld", errmess,
                     (long long)PyArray_SIZE(arg->tmp), (long long)needed);
        return 0;
    }
    return 1;
}

/*
 * Drops the wrapper's reference, if it has one: in-out arrays always come
 * with a new reference, in-only ones only when they are a copy.
 */
static void
release_array(ArrayArg *arg)
{
    if (arg->tmp != NULL
        && ((arg->intent & F2PY_INTENT_OUT)
            || (PyObject *)arg->tmp != arg->capi))
        Py_DECREF(arg->tmp);
    arg->tmp = NULL;
}

/* Hands the wrapper's reference to a result built with "N". */
static PyObject *
hand_over(ArrayArg *arg)
{
    PyObject *arr = (PyObject *)arg->tmp;
    arg->tmp = NULL;
    return arr;
}

static double *
double_data(const ArrayArg *arg)
{
    return (double *)PyArray_DATA(arg->tmp);
}

static const int32_t *
int_data(const ArrayArg *arg)
{
    return (const int32_t *)PyArray_DATA(arg->tmp);
}

/* The five optional dimension arguments, in keyword order. */
enum Dimension { DIM, NATOM, NBOND, NLJ, LJPWIDTH, NDIMENSIONS };

struct DimensionRule {
    const char *name;
    const char *extent_name;  /* what the value defaults to */
    const char *condition;    /* text of a failed test */
    bool at_most;             /* the value may be below the extent */
};

static const DimensionRule dimension_rules[NDIMENSIONS] = {
    {"dim", "shape(pos,1)",
     "(shape(pos,1)==dim) failed for 1st keyword dim", false},
    {"natom", "shape(pos,0)",
     "(shape(pos,0)==natom) failed for 2nd keyword natom", false},
    {"nbond", "len(bondpairs)",
     "(len(bondpairs)>=nbond) failed for 3rd keyword nbond", true},
    {"nlj", "shape(ljpairs,0)",
     "(shape(ljpairs,0)==nlj) failed for 4th keyword nlj", false},
    {"ljpwidth", "shape(ljpairs,1)",
     "(shape(ljpairs,1)==ljpwidth) failed for 5th keyword ljpwidth", false},
};

/* Fixed texts of one routine. */
struct RoutineText {
    const char *name;
    const char *dimension_mess[NDIMENSIONS];
};

#define DOUBLE_MESS(routine, ordinal, arg)                                  \
    "Tessaradyn." routine "() " ordinal " argument (" arg                   \
    ") can't be converted to double"
#define INT_MESS(routine, ordinal, arg)                                     \
    "Tessaradyn." routine "() " ordinal " keyword (" arg                    \
    ") can't be converted to int"
#define ARRAY_MESS(routine, ordinal, arg)                                   \
    "failed in converting " ordinal " argument `" arg "' of Tessaradyn."    \
    routine " to C/Fortran array"
#define ROUTINE_TEXT(routine)                                               \
    {routine,                                                               \
     {INT_MESS(routine, "1st", "dim"), INT_MESS(routine, "2nd", "natom"),   \
      INT_MESS(routine, "3rd", "nbond"), INT_MESS(routine, "4th", "nlj"),   \
      INT_MESS(routine, "5th", "ljpwidth")}}

static const RoutineText calcenergy_text = ROUTINE_TEXT("calcenergy");
static const RoutineText calcenergyforces_text =
    ROUTINE_TEXT("calcenergyforces");
static const RoutineText vvintegrate_text = ROUTINE_TEXT("vvintegrate");

/*
 * One dimension step: take the value from the extent when the argument is
 * omitted (None), otherwise convert it; then test it against the extent.
 */
static int
dimension_from_pyobj(int32_t *v, PyObject *obj, npy_intp extent,
                     const RoutineText *routine, Dimension which)
{
    const DimensionRule *rule = &dimension_rules[which];
    char errstring[256];
    bool passed;

    if (obj == Py_None) {
        if (extent > INT32_MAX) {
            PyOS_snprintf(errstring, sizeof(errstring),
                          "Tessaradyn.%s(): %s=%lld does not fit the 32-bit "
                          "argument %s", routine->name, rule->extent_name,
                          (long long)extent, rule->name);
            PyErr_SetString(Tessaradyn_error, errstring);
            return 0;
        }
        *v = (int32_t)extent;
    }
    else if (!int_from_pyobj(v, obj, routine->dimension_mess[which])) {
        return 0;
    }
    passed = rule->at_most ? (extent >= (npy_intp)*v)
                           : (extent == (npy_intp)*v);
    if (!passed) {
        PyOS_snprintf(errstring, sizeof(errstring), "%s: %s:%s=%d",
                      rule->condition, routine->name, rule->name, (int)*v);
        PyErr_SetString(Tessaradyn_error, errstring);
        return 0;
    }
    return 1;
}

/* An atom number the kernel may read: -1 or 0 to natom-1. */
static bool
valid_partner(int32_t j, int32_t natom)
{
    return j == -1 || (j >= 0 && j < natom);
}

/*
 * Whether every ljpairs entry that the kernel reads is valid.  The table is
 * column-major, so it is scanned a column at a time, with one flag per row
 * that is still open (has met no -1 yet) and one per block of rows that
 * still has an open row, so that closed blocks are not read at all.  A
 * row-by-row scan would stride across the whole table for every entry and
 * cost a good part of the kernel's own time.  Returns -1 when out of
 * memory, with MemoryError set.
 */
static int
ljpairs_valid(const int32_t *pairs, int32_t natom, int32_t nlj,
              int32_t ljpwidth)
{
    enum { BLOCK = 64 };
    const int32_t nblocks = (natom + BLOCK - 1) / BLOCK;
    unsigned char *open_rows = (unsigned char *)PyMem_Malloc(
            (size_t)natom + (size_t)nblocks);
    unsigned char *open_blocks = open_rows + natom;
    unsigned bad = 0, any_open = 1;
    int32_t m, b, i;

    if (open_rows == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    memset(open_rows, 1, (size_t)natom + (size_t)nblocks);
    for (m = 0; m < ljpwidth && any_open; ++m) {
        const int32_t *column = pairs + (npy_intp)m * nlj;
        any_open = 0;
        for (b = 0; b < nblocks; ++b) {
            int32_t end = b == nblocks - 1 ? natom : (b + 1) * BLOCK;
            unsigned block_open = 0;
            if (!open_blocks[b])
                continue;
            /* Branch-free so that the compiler can vectorise it; -1 is the
               largest unsigned value, every other bad entry is >= natom. */
            for (i = b * BLOCK; i < end; ++i) {
                unsigned j = (unsigned)column[i];
                unsigned open = open_rows[i] & (j != 0xffffffffu);
                bad |= open & (j >= (unsigned)natom);
                open_rows[i] = (unsigned char)open;
                block_open |= open;
            }
            open_blocks[b] = (unsigned char)block_open;
            any_open |= block_open;
        }
    }
    PyMem_Free(open_rows);
    return bad ? 0 : 1;
}

/*
 * The kernel trusts its tables: every entry it reads must be -1 or an atom
 * number below natom, bondpairs must hold natom entries and ljpairs natom
 * rows.  Refuse anything else before the kernel can read out of bounds,
 * naming the first bad entry in the kernel's reading order.  Only what the
 * kernel reads is checked.
 */
static int
check_tables(const RoutineText *routine, const ArrayArg *bondpairs,
             const ArrayArg *ljpairs, int32_t natom, int32_t nlj,
             int32_t ljpwidth)
{
    char errstring[256];
    const int32_t *bonds = int_data(bondpairs);
    const int32_t *pairs = int_data(ljpairs);
    int32_t i, m;
    int status;

    if (natom <= 0)
        return 1;
    if (bondpairs->dims[0] < natom) {
        PyOS_snprintf(errstring, sizeof(errstring),
                      "Tessaradyn.%s(): bondpairs has %lld entries, fewer "
                      "than natom=%d", routine->name,
                      (long long)bondpairs->dims[0], (int)natom);
        goto fail;
    }
    for (i = 0; i < natom; ++i) {
        if (!valid_partner(bonds[i], natom)) {
            PyOS_snprintf(errstring, sizeof(errstring),
                          "Tessaradyn.%s(): bondpairs(%d)=%d is not -1 or "
                          "an atom number below natom=%d", routine->name,
                          (int)i, (int)bonds[i], (int)natom);
            goto fail;
        }
    }
    if (ljpwidth <= 0)
        return 1;
    if (nlj < natom) {
        PyOS_snprintf(errstring, sizeof(errstring),
                      "Tessaradyn.%s(): ljpairs has %d rows, fewer than "
                      "natom=%d", routine->name, (int)nlj, (int)natom);
        goto fail;
    }
    status = ljpairs_valid(pairs, natom, nlj, ljpwidth);
    if (status != 0)
        return status > 0;
    /* Refused: find the entry to name, row by row. */
    for (i = 0; i < natom; ++i) {
        for (m = 0; m < ljpwidth; ++m) {
            int32_t j = pairs[i + (npy_intp)m * nlj];
            if (j == -1)
                break;
            if (!valid_partner(j, natom)) {
                PyOS_snprintf(errstring, sizeof(errstring),
                              "Tessaradyn.%s(): ljpairs(%d,%d)=%d is not "
                              "-1 or an atom number below natom=%d",
                              routine->name, (int)i, (int)m, (int)j,
                              (int)natom);
                goto fail;
            }
        }
    }
    PyOS_snprintf(errstring, sizeof(errstring),
                  "Tessaradyn.%s(): ljpairs holds an invalid entry",
                  routine->name);

fail:
    PyErr_SetString(Tessaradyn_error, errstring);
    return 0;
}

/* A converted array argument and its name, for the storage test. */
struct NamedArray {
    const char *name;
    ArrayArg *arg;
    bool written;  /* the kernel writes it */
};

/* Whether two arrays share any byte of storage. */
static bool
storage_overlaps(ArrayArg *a, ArrayArg *b)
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
template <int count>
static int
check_separate_storage(const RoutineText *routine,
                       NamedArray (&arrays)[count])
{
    char errstring[256];
    int a, b;

    for (a = 0; a < count; ++a) {
        for (b = a + 1; b < count; ++b) {
            if (!arrays[a].written && !arrays[b].written)
                continue;
            if (!storage_overlaps(arrays[a].arg, arrays[b].arg))
                continue;
            PyOS_snprintf(errstring, sizeof(errstring),
                          "Tessaradyn.%s(): %s and %s share memory; pass "
                          "arrays with storage of their own (for example "
                          "a copy)", routine->name, arrays[a].name,
                          arrays[b].name);
            PyErr_SetString(Tessaradyn_error, errstring);
            return 0;
        }
    }
    return 1;
}

/* Parser keyword lists take char **; the names are never written. */
#define KWLIST(list) const_cast<char **>(list)

/* ------------------------------------------------------------------ */
/* Wrappers.                                                           */

static PyObject *
f2py_rout_Tessaradyn_calcenergy(PyObject *capi_self, PyObject *capi_args,
                                PyObject *capi_keywds,
                                decltype(&calcenergy) f2py_func)
{
    static const char *capi_kwlist[] = {"pos", "l", "rc", "bondpairs",
                                        "ljpairs", "dim", "natom", "nbond",
                                        "nlj", "ljpwidth", NULL};
    const RoutineText *text = &calcenergy_text;
    PyObject *capi_buildvalue = NULL;
    int f2py_success = 1;
    ArrayArg pos = ARRAY_ARG_INIT, ljpairs = ARRAY_ARG_INIT,
             bondpairs = ARRAY_ARG_INIT;
    PyObject *l_capi = Py_None, *rc_capi = Py_None;
    PyObject *dim_capi = Py_None, *natom_capi = Py_None,
             *nbond_capi = Py_None, *nlj_capi = Py_None,
             *ljpwidth_capi = Py_None;
    double l = 0, rc = 0, penergy = 0.0;
    int32_t dim = 0, natom = 0, nbond = 0, nlj = 0, ljpwidth = 0;
    (void)capi_self;

    if (!PyArg_ParseTupleAndKeywords(
                capi_args, capi_keywds, "OOOOO|OOOOO:Tessaradyn.calcenergy",
                KWLIST(capi_kwlist), &pos.capi, &l_capi, &rc_capi,
                &bondpairs.capi, &ljpairs.capi, &dim_capi, &natom_capi,
                &nbond_capi, &nlj_capi, &ljpwidth_capi))
        return NULL;

    f2py_success =
        convert_array(&pos, NPY_DOUBLE, 2, INTENT_IN,
                      ARRAY_MESS("calcenergy", "1st", "pos"))
        && convert_array(&ljpairs, NPY_INT, 2, INTENT_IN,
                         ARRAY_MESS("calcenergy", "5th", "ljpairs"))
        && convert_array(&bondpairs, NPY_INT, 1, INTENT_IN,
                         ARRAY_MESS("calcenergy", "4th", "bondpairs"))
        && double_from_pyobj(&l, l_capi, DOUBLE_MESS("calcenergy", "2nd", "l"))
        && double_from_pyobj(&rc, rc_capi,
                             DOUBLE_MESS("calcenergy", "3rd", "rc"))
        && dimension_from_pyobj(&nlj, nlj_capi, ljpairs.dims[0], text, NLJ)
        && dimension_from_pyobj(&nbond, nbond_capi, bondpairs.dims[0], text,
                                NBOND)
        && dimension_from_pyobj(&dim, dim_capi, pos.dims[1], text, DIM)
        && dimension_from_pyobj(&ljpwidth, ljpwidth_capi, ljpairs.dims[1],
                                text, LJPWIDTH)
        && dimension_from_pyobj(&natom, natom_capi, pos.dims[0], text, NATOM)
        && check_tables(text, &bondpairs, &ljpairs, natom, nlj, ljpwidth);

    if (f2py_success) {
        (*f2py_func)(double_data(&pos), &l, &rc, &penergy,
                     int_data(&bondpairs), int_data(&ljpairs), &dim, &natom,
                     &nbond, &nlj, &ljpwidth);
        if (PyErr_Occurred())
            f2py_success = 0;
    }
    if (f2py_success)
        capi_buildvalue = Py_BuildValue("d", penergy);

    release_array(&bondpairs);
    release_array(&ljpairs);
    release_array(&pos);
    return capi_buildvalue;
}

static PyObject *
f2py_rout_Tessaradyn_calcenergyforces(PyObject *capi_self,
                                      PyObject *capi_args,
                                      PyObject *capi_keywds,
                                      decltype(&calcenergyforces) f2py_func)
{
    static const char *capi_kwlist[] = {"pos", "l", "rc", "forces",
                                        "bondpairs", "ljpairs", "dim",
                                        "natom", "nbond", "nlj", "ljpwidth",
                                        NULL};
    const RoutineText *text = &calcenergyforces_text;
    PyObject *capi_buildvalue = NULL;
    int f2py_success = 1;
    ArrayArg pos = ARRAY_ARG_INIT, forces = ARRAY_ARG_INIT,
             ljpairs = ARRAY_ARG_INIT, bondpairs = ARRAY_ARG_INIT;
    NamedArray arrays[] = {{"pos", &pos, false}, {"forces", &forces, true},
                           {"bondpairs", &bondpairs, false},
                           {"ljpairs", &ljpairs, false}};
    PyObject *l_capi = Py_None, *rc_capi = Py_None;
    PyObject *dim_capi = Py_None, *natom_capi = Py_None,
             *nbond_capi = Py_None, *nlj_capi = Py_None,
             *ljpwidth_capi = Py_None;
    double l = 0, rc = 0, penergy = 0.0;
    int32_t dim = 0, natom = 0, nbond = 0, nlj = 0, ljpwidth = 0;
    (void)capi_self;

    if (!PyArg_ParseTupleAndKeywords(
                capi_args, capi_keywds,
                "OOOOOO|OOOOO:Tessaradyn.calcenergyforces",
                KWLIST(capi_kwlist), &pos.capi, &l_capi, &rc_capi,
                &forces.capi, &bondpairs.capi, &ljpairs.capi, &dim_capi,
                &natom_capi, &nbond_capi, &nlj_capi, &ljpwidth_capi))
        return NULL;

    f2py_success =
        convert_array(&pos, NPY_DOUBLE, 2, INTENT_IN,
                      ARRAY_MESS("calcenergyforces", "1st", "pos"))
        && convert_array(&ljpairs, NPY_INT, 2, INTENT_IN,
                         ARRAY_MESS("calcenergyforces", "6th", "ljpairs"))
        && convert_array(&bondpairs, NPY_INT, 1, INTENT_IN,
                         ARRAY_MESS("calcenergyforces", "5th", "bondpairs"))
        && double_from_pyobj(&l, l_capi,
                             DOUBLE_MESS("calcenergyforces", "2nd", "l"))
        && double_from_pyobj(&rc, rc_capi,
                             DOUBLE_MESS("calcenergyforces", "3rd", "rc"))
        && dimension_from_pyobj(&ljpwidth, ljpwidth_capi, ljpairs.dims[1],
                                text, LJPWIDTH)
        && dimension_from_pyobj(&natom, natom_capi, pos.dims[0], text, NATOM)
        && dimension_from_pyobj(&nlj, nlj_capi, ljpairs.dims[0], text, NLJ)
        && dimension_from_pyobj(&nbond, nbond_capi, bondpairs.dims[0], text,
                                NBOND)
        && dimension_from_pyobj(&dim, dim_capi, pos.dims[1], text, DIM)
        && convert_config_array(&forces, natom, dim,
                                ARRAY_MESS("calcenergyforces", "4th",
                                           "forces"))
        && check_tables(text, &bondpairs, &ljpairs, natom, nlj, ljpwidth)
        && check_separate_storage(text, arrays);

    if (f2py_success) {
        (*f2py_func)(double_data(&pos), &l, &rc, &penergy,
                     double_data(&forces), int_data(&bondpairs),
                     int_data(&ljpairs), &dim, &natom, &nbond, &nlj,
                     &ljpwidth);
        if (PyErr_Occurred())
            f2py_success = 0;
    }
    if (f2py_success)
        capi_buildvalue = Py_BuildValue("dN", penergy, hand_over(&forces));

    release_array(&forces);
    release_array(&bondpairs);
    release_array(&ljpairs);
    release_array(&pos);
    return capi_buildvalue;
}

static PyObject *
f2py_rout_Tessaradyn_vvintegrate(PyObject *capi_self, PyObject *capi_args,
                                 PyObject *capi_keywds,
                                 decltype(&vvintegrate) f2py_func)
{
    static const char *capi_kwlist[] = {"pos", "vel", "accel", "l", "rc",
                                        "dt", "bondpairs", "ljpairs", "dim",
                                        "natom", "nbond", "nlj", "ljpwidth",
                                        NULL};
    const RoutineText *text = &vvintegrate_text;
    PyObject *capi_buildvalue = NULL;
    int f2py_success = 1;
    ArrayArg pos = ARRAY_ARG_INIT, vel = ARRAY_ARG_INIT,
             accel = ARRAY_ARG_INIT, ljpairs = ARRAY_ARG_INIT,
             bondpairs = ARRAY_ARG_INIT;
    NamedArray arrays[] = {{"pos", &pos, true}, {"vel", &vel, true},
                           {"accel", &accel, true},
                           {"bondpairs", &bondpairs, false},
                           {"ljpairs", &ljpairs, false}};
    PyObject *l_capi = Py_None, *rc_capi = Py_None, *dt_capi = Py_None;
    PyObject *dim_capi = Py_None, *natom_capi = Py_None,
             *nbond_capi = Py_None, *nlj_capi = Py_None,
             *ljpwidth_capi = Py_None;
    double l = 0, rc = 0, dt = 0, kenergy = 0.0, penergy = 0.0;
    int32_t dim = 0, natom = 0, nbond = 0, nlj = 0, ljpwidth = 0;
    (void)capi_self;

    if (!PyArg_ParseTupleAndKeywords(
                capi_args, capi_keywds,
                "OOOOOOOO|OOOOO:Tessaradyn.vvintegrate", KWLIST(capi_kwlist),
                &pos.capi, &vel.capi, &accel.capi, &l_capi, &rc_capi,
                &dt_capi, &bondpairs.capi, &ljpairs.capi, &dim_capi,
                &natom_capi, &nbond_capi, &nlj_capi, &ljpwidth_capi))
        return NULL;

    f2py_success =
        convert_array(&pos, NPY_DOUBLE, 2, INTENT_INOUT,
                      ARRAY_MESS("vvintegrate", "1st", "pos"))
        && convert_array(&ljpairs, NPY_INT, 2, INTENT_IN,
                         ARRAY_MESS("vvintegrate", "8th", "ljpairs"))
        && double_from_pyobj(&dt, dt_capi,
                             DOUBLE_MESS("vvintegrate", "6th", "dt"))
        && convert_array(&bondpairs, NPY_INT, 1, INTENT_IN,
                         ARRAY_MESS("vvintegrate", "7th", "bondpairs"))
        && double_from_pyobj(&l, l_capi,
                             DOUBLE_MESS("vvintegrate", "4th", "l"))
        && double_from_pyobj(&rc, rc_capi,
                             DOUBLE_MESS("vvintegrate", "5th", "rc"))
        && dimension_from_pyobj(&nlj, nlj_capi, ljpairs.dims[0], text, NLJ)
        && dimension_from_pyobj(&nbond, nbond_capi, bondpairs.dims[0], text,
                                NBOND)
        && dimension_from_pyobj(&dim, dim_capi, pos.dims[1], text, DIM)
        && dimension_from_pyobj(&ljpwidth, ljpwidth_capi, ljpairs.dims[1],
                                text, LJPWIDTH)
        && dimension_from_pyobj(&natom, natom_capi, pos.dims[0], text, NATOM)
        && convert_config_array(&vel, natom, dim,
                                ARRAY_MESS("vvintegrate", "2nd", "vel"))
        && convert_config_array(&accel, natom, dim,
                                ARRAY_MESS("vvintegrate", "3rd", "accel"))
        && check_tables(text, &bondpairs, &ljpairs, natom, nlj, ljpwidth)
        && check_separate_storage(text, arrays);

    if (f2py_success) {
        (*f2py_func)(double_data(&pos), double_data(&vel),
                     double_data(&accel), &l, &rc, &dt, &kenergy, &penergy,
                     int_data(&bondpairs), int_data(&ljpairs), &dim, &natom,
                     &nbond, &nlj, &ljpwidth);
        if (PyErr_Occurred())
            f2py_success = 0;
    }
    if (f2py_success)
        capi_buildvalue = Py_BuildValue("NNNdd", hand_over(&pos),
                                        hand_over(&vel), hand_over(&accel),
                                        kenergy, penergy);

    release_array(&accel);
    release_array(&vel);
    release_array(&bondpairs);
    release_array(&ljpairs);
    release_array(&pos);
    return capi_buildvalue;
}

/* ------------------------------------------------------------------ */
/* Routine table and initialisation.                                   */

/*
 * Records are filled by field name: the runtime's layout differs between
 * NumPy versions (newer ones have an elsize field between type and data).
 */
#define ROUTINE_RECORD(routine)                                             \
    {                                                                       \
        .name = const_cast<char *>(#routine),                               \
        .rank = -1,                                                         \
        .dims = {{-1}},                                                     \
        .type = 0,                                                          \
        .data = reinterpret_cast<char *>(&routine),                         \
        .func = reinterpret_cast<f2py_init_func>(                           \
                &f2py_rout_Tessaradyn_##routine),                           \
        .doc = doc_f2py_rout_Tessaradyn_##routine,                          \
    }

static FortranDataDef f2py_routine_defs[] = {
    ROUTINE_RECORD(calcenergy),
    ROUTINE_RECORD(calcenergyforces),
    ROUTINE_RECORD(vvintegrate),
    {},
};

#if !TESSARADYN_PY3
/*
 * NumPy 1.16's runtime frees routine objects with PyMem_Del although they
 * come from PyObject_New.  On Python 2.7 that hands pymalloc memory to
 * free() and aborts the interpreter when it drops the module at exit, so
 * routine objects are released with the matching deallocator instead.
 */
static void
routine_dealloc(PyObject *obj)
{
    Py_XDECREF(((PyFortranObject *)obj)->dict);
    PyObject_Del(obj);
}
#endif

/* Stores a new reference under name and drops it; 0 on failure. */
static int
store_new(PyObject *dict, const char *name, PyObject *value)
{
    int status;
    if (value == NULL)
        return 0;
    status = PyDict_SetItemString(dict, name, value);
    Py_DECREF(value);
    return status == 0;
}

/* Everything after module creation; 0 with an exception set on failure. */
static int
init_module(PyObject *module)
{
    PyObject *dict;
    FortranDataDef *def;

    SET_OB_TYPE(&PyFortran_Type, &PyType_Type);
#if !TESSARADYN_PY3
    PyFortran_Type.tp_dealloc = routine_dealloc;
#endif
    if (_import_array() < 0) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError,
                        "numpy.core.multiarray failed to import");
        return 0;
    }
    if (PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, "can't initialize module "
                        "Tessaradyn (failed to import numpy)");
        return 0;
    }
    dict = PyModule_GetDict(module);
    if (!store_new(dict, "__version__", PyText_FromString(module_version))
        || !store_new(dict, "__doc__", PyText_FromString(module_doc)))
        return 0;
    Tessaradyn_error = PyErr_NewException(const_cast<char *>(
                                                  "Tessaradyn.error"),
                                          NULL, NULL);
    if (Tessaradyn_error == NULL)
        return 0;
    for (def = f2py_routine_defs; def->name != NULL; ++def) {
        if (!store_new(dict, def->name, PyFortranObject_NewAsAttr(def)))
            return 0;
    }
    return 1;
}

#if TESSARADYN_PY3

static struct PyModuleDef Tessaradyn_moduledef = {
    PyModuleDef_HEAD_INIT,
    "Tessaradyn",
    NULL,
    -1,
    f2py_module_methods,
    NULL,
    NULL,
    NULL,
    NULL,
};

TESSARADYN_EXPORT PyObject *
PyInit_Tessaradyn(void)
{
    PyObject *module = PyModule_Create(&Tessaradyn_moduledef);
    if (module == NULL)
        return NULL;
    Tessaradyn_module = module;
    if (!init_module(module)) {
        Tessaradyn_module = NULL;
        Py_DECREF(module);
        return NULL;
    }
    return module;
}

#else

TESSARADYN_EXPORT void
initTessaradyn(void)
{
    PyObject *module = Py_InitModule4("Tessaradyn", f2py_module_methods,
                                      NULL, NULL, PYTHON_API_VERSION);
    if (module == NULL)
        return;
    Tessaradyn_module = module;
    init_module(module);
}

#endif
