/*
 * The conversion of each kind of argument, with the workarounds for the
 * runtime's faults: scalars, arrays, tables (with their values beyond 32
 * bits) and dimensions, and convert_parameter(), which picks the converter
 * of an argument's kind.  A new kind of argument gets its converter here.
 */
#ifndef TESSARADYN_MODULE_CONVERSION_H
#define TESSARADYN_MODULE_CONVERSION_H

#include "config.h"
#include "routines.h"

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
/* Array conversion.                                                   */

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
 * The array a table that is not an array is read into first: NumPy's own
 * choice of type when that is an integer type, so that the range test
 * below sees the values before they are cast to int32 (NumPy 1.16 wraps
 * them silently); otherwise NULL, and it is converted straight to int32.
 */
static PyObject *
integer_array_from(PyObject *obj)
{
    PyObject *arr = PyArray_FromAny(obj, NULL, 0, 0, NPY_ARRAY_FARRAY, NULL);
    if (arr == NULL) {
        PyErr_Clear();
        return NULL;
    }
    if (!PyArray_ISINTEGER((PyArrayObject *)arr)) {
        Py_DECREF(arr);
        return NULL;
    }
    return arr;
}

/*
 * One array step.  Two kinds of input are made into a new column-major
 * array of the required type here, as the runtime would, so that it only
 * sees arrays it may hand straight to the kernel:
 *  - objects that are not arrays: the runtime's own path for them gets
 *    references wrong when the conversion or the extent test fails
 *    (NumPy 1.16 leaks the new array, NumPy 2 releases the shared element
 *    type once too often); a table is first read as NumPy's own integer
 *    array where it is one (integer_array_from), which the runtime then
 *    copies to int32;
 *  - read-only arrays passed for an in-out argument: NumPy 2's runtime
 *    would let the kernel write into them.
 * When values is not NULL, it receives a new reference to the array whose
 * values were converted: the caller's own, or the one made here.
 */
static int
convert_array(ArrayArg *arg, PyObject *obj, int type_num, int rank,
              int intent, const char *errmess, PyObject **values)
{
    PyObject *source = obj, *made = NULL;
    int requirements = NPY_ARRAY_FARRAY | NPY_ARRAY_FORCECAST;

    arg->capi = obj;
    arg->intent |= intent;
    if (PyArray_Check(obj) && (arg->intent & F2PY_INTENT_OUT)
        && !PyArray_ISWRITEABLE((PyArrayObject *)obj))
        requirements |= NPY_ARRAY_ENSURECOPY;
    else if (PyArray_Check(obj))
        requirements = 0;
    else if (type_num == NPY_INT)
        made = integer_array_from(obj);
    if (requirements != 0 && made == NULL)
        made = PyArray_FromAny(obj, PyArray_DescrFromType(type_num), 0, 0,
                               requirements, NULL);
    if (requirements != 0)
        source = made;
    if (values != NULL) {
        Py_XINCREF(source);
        *values = source;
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

/* Hands the wrapper's reference to the result. */
static PyObject *
hand_over(ArrayArg *arg)
{
    PyObject *arr = (PyObject *)arg->tmp;
    arg->tmp = NULL;
    return arr;
}

/*
 * Converts an in-out array whose extents follow natom and dim.  The kernel
 * writes natom*dim values into it, so an array that holds fewer is refused:
 * the runtime lets an empty one through for a (natom, 1) argument.
 */
static int
convert_fixed_array(ArrayArg *arg, PyObject *obj, int32_t natom,
                    int32_t dim, const char *errmess)
{
    npy_intp needed = (npy_intp)(natom > 0 ? natom : 0)
                      * (npy_intp)(dim > 0 ? dim : 0);
    arg->dims[0] = natom;
    arg->dims[1] = dim;
    if (!convert_array(arg, obj, NPY_DOUBLE, 2, INTENT_INOUT, errmess, NULL))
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

/* ------------------------------------------------------------------ */
/* Table values beyond 32 bits.                                        */

/*
 * Whether the kernel sees every value of an integer table as it is.  Types
 * narrower than int32 are widened; a uint32 table is read in place as
 * int32, as for any 32-bit integer type, so its 2^32 - 1 (what -1 becomes
 * in uint32) is -1, and the table check refuses every other value that the
 * reading changes, since it turns negative.
 */
static bool
type_fits_int32(PyArrayObject *arr)
{
    return PyArray_ITEMSIZE(arr) <= 4;
}

template <typename T>
static bool
fits_int32(T value)
{
    return value >= (T)0 ? (uint64_t)value <= (uint64_t)INT32_MAX
                         : (int64_t)value >= (int64_t)INT32_MIN;
}

/*
 * Table entry (row, column) of the value at storage position k of wide,
 * the source table's values in their own shape: dropping or adding axes of
 * extent 1, which is all the conversion may do, keeps the column-major
 * position of every value, and that position gives row and column in the
 * converted table of nrows rows.
 */
static void
table_entry(PyArrayObject *wide, npy_intp k, npy_intp nrows, npy_intp *row,
            npy_intp *column)
{
    int rank = PyArray_NDIM(wide), axis;
    const npy_intp *shape = PyArray_DIMS(wide);
    bool c_order = !PyArray_IS_F_CONTIGUOUS(wide);
    npy_intp index[NPY_MAXDIMS], position = 0, stride = 1;
    for (axis = 0; axis < rank; ++axis) {
        int a = c_order ? rank - 1 - axis : axis;
        index[a] = k % shape[a];
        k /= shape[a];
    }
    for (axis = 0; axis < rank; ++axis) {
        position += index[axis] * stride;
        stride *= shape[axis];
    }
    *row = nrows > 0 ? position % nrows : position;
    *column = nrows > 0 ? position / nrows : 0;
}

/* Storage position in wide of the first value that does not fit int32,
   in row order of the table of nrows rows; -1 when all fit. */
template <typename T>
static npy_intp
first_misfit(PyArrayObject *wide, npy_intp nrows)
{
    const T *values = (const T *)PyArray_DATA(wide);
    npy_intp count = PyArray_SIZE(wide), k, first = -1;
    npy_intp row, column, first_row = 0, first_column = 0;
    bool all_fit = true;

    for (k = 0; k < count; ++k)  /* branch-free, as most tables pass */
        all_fit &= fits_int32(values[k]);
    if (all_fit)
        return -1;
    for (k = 0; k < count; ++k) {
        if (fits_int32(values[k]))
            continue;
        table_entry(wide, k, nrows, &row, &column);
        if (first < 0 || row < first_row
            || (row == first_row && column < first_column)) {
            first = k;
            first_row = row;
            first_column = column;
        }
    }
    return first;
}

/*
 * A table of a wider integer type than int32 is cast on its way to the
 * kernel, and a value that does not fit would silently become another atom
 * number: 2^32 + 1 becomes atom 1, 2^32 - 1 becomes -1.  Refuse every such
 * value, naming the first one in row order.  source is the array whose
 * values were converted (see convert_array).
 */
static int
check_table_fits_int32(const char *routine, const char *name,
                       const ArrayArg *table, PyObject *source)
{
    PyArrayObject *src = (PyArrayObject *)source, *wide;
    bool is_signed;
    npy_intp first, row, column;
    char value[32], entry[64], errstring[256];

    if (!PyArray_Check(source) || !PyArray_ISINTEGER(src)
        || type_fits_int32(src))
        return 1;
    /* The values as native 64-bit integers, in place where they are. */
    is_signed = PyArray_ISSIGNED(src);
    wide = (PyArrayObject *)PyArray_FromAny(
            source, PyArray_DescrFromType(is_signed ? NPY_INT64 : NPY_UINT64),
            0, 0,
            NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED
            | (PyArray_IS_F_CONTIGUOUS(src) ? NPY_ARRAY_F_CONTIGUOUS
                                            : NPY_ARRAY_C_CONTIGUOUS),
            NULL);
    if (wide == NULL)
        return 0;
    first = is_signed ? first_misfit<int64_t>(wide, table->dims[0])
                      : first_misfit<uint64_t>(wide, table->dims[0]);
    if (first < 0) {
        Py_DECREF(wide);
        return 1;
    }
    if (is_signed)
        PyOS_snprintf(value, sizeof(value), "%lld",
                      (long long)((const int64_t *)PyArray_DATA(wide))[first]);
    else
        PyOS_snprintf(value, sizeof(value), "%llu",
                      (unsigned long long)((const uint64_t *)
                                           PyArray_DATA(wide))[first]);
    table_entry(wide, first, table->dims[0], &row, &column);
    Py_DECREF(wide);
    if (PyArray_NDIM(table->tmp) == 1)
        PyOS_snprintf(entry, sizeof(entry), "%lld", (long long)row);
    else
        PyOS_snprintf(entry, sizeof(entry), "%lld,%lld", (long long)row,
                      (long long)column);
    PyOS_snprintf(errstring, sizeof(errstring),
                  MODULE_NAME ".%s(): %s(%s)=%s does not fit a 32-bit table "
                  "entry", routine, name, entry, value);
    PyErr_SetString(Tessaradyn_error, errstring);
    return 0;
}

/* Converts an in-only int32 table of the given rank. */
static int
convert_table(ArrayArg *arg, PyObject *obj, int rank, const char *errmess,
              const char *routine, const char *name)
{
    PyObject *values = NULL;
    int ok;
    if (PyArray_Check(obj) && type_fits_int32((PyArrayObject *)obj))
        return convert_array(arg, obj, NPY_INT, rank, INTENT_IN, errmess,
                             NULL);
    ok = convert_array(arg, obj, NPY_INT, rank, INTENT_IN, errmess, &values)
         && check_table_fits_int32(routine, name, arg, values);
    Py_XDECREF(values);
    return ok;
}


/* ------------------------------------------------------------------ */
/* Dimensions.                                                         */

/*
 * One dimension step: take the value from the extent when the argument is
 * omitted (None), otherwise convert it; then test it against the extent.
 */
static int
dimension_from_pyobj(int32_t *v, PyObject *obj, npy_intp extent,
                     const char *routine, Slot slot, const char *errmess)
{
    const DimensionRule &rule = dimension_rule(slot);
    const char *name = arguments[slot].name;
    char errstring[256];
    bool passed;

    if (obj == Py_None) {
        if (extent > INT32_MAX) {
            PyOS_snprintf(errstring, sizeof(errstring),
                          MODULE_NAME ".%s(): %s=%lld does not fit the "
                          "32-bit argument %s", routine, rule.extent_name,
                          (long long)extent, name);
            PyErr_SetString(Tessaradyn_error, errstring);
            return 0;
        }
        *v = (int32_t)extent;
    }
    else if (!int_from_pyobj(v, obj, errmess)) {
        return 0;
    }
    passed = rule.at_most ? (extent >= (npy_intp)*v)
                          : (extent == (npy_intp)*v);
    if (!passed) {
        PyOS_snprintf(errstring, sizeof(errstring),
                      "(%s%s%s) failed for %s keyword %s: %s:%s=%d",
                      rule.extent_name, rule.at_most ? ">=" : "==", name,
                      ordinal(slot - DIM + 1), name, routine, name, (int)*v);
        PyErr_SetString(Tessaradyn_error, errstring);
        return 0;
    }
    return 1;
}

/* ------------------------------------------------------------------ */
/* One argument, by its kind.                                          */

/* Converts one argument of the table; 0 with an exception set on failure. */
static inline __attribute__((always_inline)) int
convert_parameter(const Routine &routine, const RoutineTexts &texts,
                  const Parameter &p, CallState &call)
{
    PyObject *obj = call.object[p.position - 1];
    const char *errmess = texts.message[p.position - 1].chars;
    const char *name = arguments[p.slot].name;
    ArrayArg *arg = &call.array[is_array(p.slot) ? p.slot : 0];

    switch (arguments[p.slot].kind) {
    case Kind::Positions:
        return convert_array(arg, obj, NPY_DOUBLE, 2,
                             p.written ? INTENT_INOUT : INTENT_IN, errmess,
                             NULL);
    case Kind::Fixed:
        return convert_fixed_array(arg, obj, call.integer[NATOM],
                                   call.integer[DIM], errmess);
    case Kind::BondTable:
        return convert_table(arg, obj, 1, errmess, routine.name, name);
    case Kind::PairTable:
        return convert_table(arg, obj, 2, errmess, routine.name, name);
    case Kind::Float:
        return double_from_pyobj(&call.real[p.slot], obj, errmess);
    case Kind::Dimension: {
        const DimensionRule &rule = dimension_rule(p.slot);
        return dimension_from_pyobj(&call.integer[p.slot], obj,
                                    call.array[rule.array].dims[rule.axis],
                                    routine.name, p.slot, errmess);
    }
    case Kind::FloatResult:
        break;
    }
    return 0;
}

#endif /* TESSARADYN_MODULE_CONVERSION_H */
