/*
 * Tessaradyn: Python extension module over the force-field kernel.
 *
 * The module exposes calcenergy, calcenergyforces and vvintegrate as
 * routine objects of NumPy's f2py support runtime (fortranobject.c, compiled
 * into this library).  One wrapper serves all three routines.  It is driven
 * by each routine's argument table, which lists the arguments in the order
 * they are converted: arrays become column-major arrays of the kernel's
 * element types, scalars are converted, dimension arguments are filled in
 * or checked.  Then interaction tables that would make the kernel read
 * outside its arrays are refused, the kernel runs and the result is built.
 * The keyword lists, parse formats, messages and docstrings are derived
 * from the same tables when the module is compiled.
 *
 * The same source builds for Python 2.7 (initTessaradyn) and Python 3
 * (PyInit_Tessaradyn).  On Python 3 the rules stated for Python 2's int,
 * str and unicode apply to int, bytes and str.
 *
 * Another module can be built from this source by defining, before it is
 * compiled:
 *   TESSARADYN_MODULE          the module's name (default Tessaradyn), which
 *                              also names its initialiser, its error type
 *                              and every message;
 *   TESSARADYN_KERNEL_HEADER   the header that declares its kernel routines;
 *   TESSARADYN_KERNEL(name)    the kernel routine called for routine name,
 *                              with the signature of the plain routine;
 *   TESSARADYN_RELEASE_GIL     1 to release the interpreter lock around the
 *                              kernel call;
 *   TESSARADYN_LJPAIRS_VALID   the check of ljpairs (default: the scan of
 *                              kernel/table_check.h on the calling thread),
 *                              returning 1 for a valid table, 0 for an
 *                              invalid one, -1 with an exception set;
 *   TESSARADYN_EXTRA_METHODS   entries for the module's method table;
 *   TESSARADYN_EXTRA_DOC       text that ends the module's docstring.
 */

#include "fortranobject.h"

#include <stdint.h>
#include <string.h>

#include "../kernel/table_check.h"

#ifdef TESSARADYN_KERNEL_HEADER
#include TESSARADYN_KERNEL_HEADER
#else
#include "../kernel/Tessaradyn.h"
#endif

#ifndef TESSARADYN_MODULE
#define TESSARADYN_MODULE Tessaradyn
#endif
#ifndef TESSARADYN_KERNEL
#define TESSARADYN_KERNEL(routine) routine
#endif
#ifndef TESSARADYN_RELEASE_GIL
#define TESSARADYN_RELEASE_GIL 0
#endif
#ifndef TESSARADYN_EXTRA_DOC
#define TESSARADYN_EXTRA_DOC ""
#endif

#define TESSARADYN_STRING_(name) #name
#define TESSARADYN_STRING(name) TESSARADYN_STRING_(name)
#define TESSARADYN_JOIN_(a, b) a##b
#define TESSARADYN_JOIN(a, b) TESSARADYN_JOIN_(a, b)
#define MODULE_NAME TESSARADYN_STRING(TESSARADYN_MODULE)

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
#ifdef TESSARADYN_EXTRA_METHODS
    TESSARADYN_EXTRA_METHODS
#endif
    {NULL, NULL, 0, NULL}
};

static const char module_version[] = "$Revision: $";

/* ------------------------------------------------------------------ */
/* Arguments.                                                          */

/* Every argument of any routine, and the two float results. */
enum Slot : unsigned char {
    POS, VEL, ACCEL, FORCES, BONDPAIRS, LJPAIRS,  /* arrays */
    L, RC, DT,                                    /* floats */
    DIM, NATOM, NBOND, NLJ, LJPWIDTH,             /* dimensions, keyword order */
    PENERGY, KENERGY,                             /* float results */
    NSLOTS
};

static constexpr int NARRAYS = L, NDIMENSIONS = PENERGY - DIM;

enum class Kind : unsigned char {
    Positions,   /* float64 (natom, dim), extents from the array */
    Fixed,       /* float64 whose extents are fixed to (natom, dim) */
    BondTable,   /* int32 (nbond) */
    PairTable,   /* int32 (nlj, ljpwidth) */
    Float,
    Dimension,
    FloatResult,
};

struct Argument {
    Slot slot;
    const char *name;
    Kind kind;
};

static constexpr Argument arguments[NSLOTS] = {
    {POS, "pos", Kind::Positions},
    {VEL, "vel", Kind::Fixed},
    {ACCEL, "accel", Kind::Fixed},
    {FORCES, "forces", Kind::Fixed},
    {BONDPAIRS, "bondpairs", Kind::BondTable},
    {LJPAIRS, "ljpairs", Kind::PairTable},
    {L, "l", Kind::Float},
    {RC, "rc", Kind::Float},
    {DT, "dt", Kind::Float},
    {DIM, "dim", Kind::Dimension},
    {NATOM, "natom", Kind::Dimension},
    {NBOND, "nbond", Kind::Dimension},
    {NLJ, "nlj", Kind::Dimension},
    {LJPWIDTH, "ljpwidth", Kind::Dimension},
    {PENERGY, "penergy", Kind::FloatResult},
    {KENERGY, "kenergy", Kind::FloatResult},
};

static constexpr bool
arguments_in_slot_order()
{
    for (int k = 0; k < NSLOTS; ++k)
        if (arguments[k].slot != k)
            return false;
    return true;
}

static_assert(arguments_in_slot_order(), "arguments[] is indexed by slot");

/* What an omitted dimension argument is taken from, and how a given one is
   tested against it. */
struct DimensionRule {
    const char *extent_name;  /* as the docstrings and messages show it */
    Slot array;
    int axis;
    bool at_most;             /* the value may be below the extent */
};

static constexpr DimensionRule dimension_rules[NDIMENSIONS] = {
    {"shape(pos,1)", POS, 1, false},
    {"shape(pos,0)", POS, 0, false},
    {"len(bondpairs)", BONDPAIRS, 0, true},
    {"shape(ljpairs,0)", LJPAIRS, 0, false},
    {"shape(ljpairs,1)", LJPAIRS, 1, false},
};

static constexpr const DimensionRule &
dimension_rule(Slot slot)
{
    return dimension_rules[slot - DIM];
}

static constexpr const char *ordinals[] = {
    "", "1st", "2nd", "3rd", "4th", "5th", "6th", "7th", "8th", "9th",
    "10th", "11th", "12th", "13th"};

static constexpr const char *
ordinal(int n)
{
    return ordinals[n];
}

/* ------------------------------------------------------------------ */
/* Routine tables.                                                     */

enum { MAX_PARAMETERS = 13, MAX_RESULTS = 5 };

static const int INTENT_IN = F2PY_INTENT_IN;
static const int INTENT_INOUT = F2PY_INTENT_IN | F2PY_INTENT_OUT;

/* One row of a routine's table: an argument, where it stands in the
   Python signature (from 1; the five dimension keywords follow the required
   arguments) and, for an array, whether the kernel writes it. */
struct Parameter {
    Slot slot;
    int position;
    bool written = false;
};

static constexpr bool WRITTEN = true;

struct CallState;
typedef void (*KernelCall)(void *kernel, CallState &call);

struct Routine {
    const char *name;
    int nrequired;
    Parameter order[MAX_PARAMETERS];  /* conversion order */
    Slot results[MAX_RESULTS];
    int nresults;
    KernelCall call_kernel;

    constexpr int nparameters() const { return nrequired + NDIMENSIONS; }
};

/* Per-call state: the caller's objects in signature order, the converted
   arrays, floats and dimensions by slot, and the float results. */
struct ArrayArg {
    PyObject *capi;      /* the caller's object, borrowed */
    PyArrayObject *tmp;  /* the converted array, or NULL */
    npy_intp dims[2];    /* required extents in, actual extents out */
    int intent;
};

struct CallState {
    PyObject *object[MAX_PARAMETERS];
    ArrayArg array[NARRAYS];
    double real[NSLOTS];
    int32_t integer[NSLOTS];

    /* Arguments are read only once converted; the results start at 0. */
    CallState()
    {
        for (PyObject *&obj : object)
            obj = Py_None;
        for (ArrayArg &arg : array)
            arg = ArrayArg{Py_None, NULL, {-1, -1}, 0};
        real[PENERGY] = real[KENERGY] = 0.0;
    }

    double *doubles(Slot slot) const
    {
        return (double *)PyArray_DATA(array[slot].tmp);
    }
    const int32_t *ints(Slot slot) const
    {
        return (const int32_t *)PyArray_DATA(array[slot].tmp);
    }
};

/* The kernel calls: each routine's argument list, all by reference. */
static void
call_calcenergy(void *kernel, CallState &c)
{
    reinterpret_cast<decltype(&TESSARADYN_KERNEL(calcenergy))>(kernel)(
            c.doubles(POS), &c.real[L], &c.real[RC], &c.real[PENERGY],
            c.ints(BONDPAIRS), c.ints(LJPAIRS), &c.integer[DIM],
            &c.integer[NATOM], &c.integer[NBOND], &c.integer[NLJ],
            &c.integer[LJPWIDTH]);
}

static void
call_calcenergyforces(void *kernel, CallState &c)
{
    reinterpret_cast<decltype(&TESSARADYN_KERNEL(calcenergyforces))>(kernel)(
            c.doubles(POS), &c.real[L], &c.real[RC], &c.real[PENERGY],
            c.doubles(FORCES), c.ints(BONDPAIRS), c.ints(LJPAIRS),
            &c.integer[DIM], &c.integer[NATOM], &c.integer[NBOND],
            &c.integer[NLJ], &c.integer[LJPWIDTH]);
}

static void
call_vvintegrate(void *kernel, CallState &c)
{
    reinterpret_cast<decltype(&TESSARADYN_KERNEL(vvintegrate))>(kernel)(
            c.doubles(POS), c.doubles(VEL), c.doubles(ACCEL), &c.real[L],
            &c.real[RC], &c.real[DT], &c.real[KENERGY], &c.real[PENERGY],
            c.ints(BONDPAIRS), c.ints(LJPAIRS), &c.integer[DIM],
            &c.integer[NATOM], &c.integer[NBOND], &c.integer[NLJ],
            &c.integer[LJPWIDTH]);
}

/*
 * The argument tables.  The rows are in conversion order, and that order
 * is part of the module's contract: when several arguments are wrong, the
 * caller gets the error of the first one converted, so changing the order
 * changes which error a call raises.  Callers and tests rely on it, and it
 * differs between the routines for that reason alone; keep it.  Fixed
 * extents (forces, vel, accel) come after natom and dim, which give them.
 */
static constexpr Routine calcenergy_routine = {
    "calcenergy", 5,
    {{POS, 1},
     {LJPAIRS, 5},
     {BONDPAIRS, 4},
     {L, 2},
     {RC, 3},
     {NLJ, 9},
     {NBOND, 8},
     {DIM, 6},
     {LJPWIDTH, 10},
     {NATOM, 7}},
    {PENERGY}, 1,
    call_calcenergy,
};

static constexpr Routine calcenergyforces_routine = {
    "calcenergyforces", 6,
    {{POS, 1},
     {LJPAIRS, 6},
     {BONDPAIRS, 5},
     {L, 2},
     {RC, 3},
     {LJPWIDTH, 11},
     {NATOM, 8},
     {NLJ, 10},
     {NBOND, 9},
     {DIM, 7},
     {FORCES, 4, WRITTEN}},
    {PENERGY, FORCES}, 2,
    call_calcenergyforces,
};

static constexpr Routine vvintegrate_routine = {
    "vvintegrate", 8,
    {{POS, 1, WRITTEN},
     {LJPAIRS, 8},
     {DT, 6},
     {BONDPAIRS, 7},
     {L, 4},
     {RC, 5},
     {NLJ, 12},
     {NBOND, 11},
     {DIM, 9},
     {LJPWIDTH, 13},
     {NATOM, 10},
     {VEL, 2, WRITTEN},
     {ACCEL, 3, WRITTEN}},
    {POS, VEL, ACCEL, KENERGY, PENERGY}, 5,
    call_vvintegrate,
};

static constexpr bool
is_array(Slot slot)
{
    return slot < NARRAYS;
}

/* The table's own consistency, checked when the module is compiled. */
static constexpr bool
well_formed(const Routine &r)
{
    int n = r.nparameters();
    bool converted[NSLOTS] = {};
    bool placed[MAX_PARAMETERS + 1] = {};
    if (n > MAX_PARAMETERS || r.nresults > MAX_RESULTS)
        return false;
    for (int k = 0; k < n; ++k) {
        const Parameter &p = r.order[k];
        Kind kind = arguments[p.slot].kind;
        if (p.position < 1 || p.position > n || placed[p.position]
            || converted[p.slot] || kind == Kind::FloatResult)
            return false;
        /* dimensions are the keywords, in their fixed order */
        if ((kind == Kind::Dimension)
            != (p.position == r.nrequired + 1 + (p.slot - DIM)))
            return false;
        if (kind == Kind::Dimension
            && !converted[dimension_rule(p.slot).array])
            return false;
        if (kind == Kind::Fixed
            && (!p.written || !converted[NATOM] || !converted[DIM]))
            return false;
        if (p.written && kind != Kind::Positions && kind != Kind::Fixed)
            return false;
        placed[p.position] = true;
        converted[p.slot] = true;
    }
    for (int k = 0; k < r.nresults; ++k) {
        Slot slot = r.results[k];
        if (is_array(slot)) {
            bool written = false;
            for (int j = 0; j < n; ++j)
                written |= r.order[j].slot == slot && r.order[j].written;
            if (!written)
                return false;
        }
        else if (arguments[slot].kind != Kind::FloatResult) {
            return false;
        }
    }
    return true;
}

static_assert(well_formed(calcenergy_routine), "calcenergy table");
static_assert(well_formed(calcenergyforces_routine),
              "calcenergyforces table");
static_assert(well_formed(vvintegrate_routine), "vvintegrate table");

/* ------------------------------------------------------------------ */
/* Texts derived from the tables.                                      */

/* A string built while the module is compiled; too long a text is a
   compile-time error. */
template <int size>
struct Text {
    char chars[size] = {};
    int length = 0;

    constexpr Text &add(const char *s)
    {
        while (*s != '\0') {
            if (length + 1 >= size)
                throw "text longer than its buffer";
            chars[length++] = *s++;
        }
        return *this;
    }
    constexpr Text &add(const char *s, const char *t) { return add(s).add(t); }
};

static constexpr Slot
slot_at(const Routine &r, int position)
{
    for (int k = 0; k < r.nparameters(); ++k)
        if (r.order[k].position == position)
            return r.order[k].slot;
    throw "no argument at this position";
}

static constexpr const char *
parameter_doc(Kind kind)
{
    return kind == Kind::BondTable ? "rank-1 array('i') with bounds (nbond)"
         : kind == Kind::PairTable
           ? "rank-2 array('i') with bounds (nlj,ljpwidth)"
         : kind == Kind::Float || kind == Kind::FloatResult ? "float"
         : "rank-2 array('d') with bounds (natom,dim)";
}

/* "penergy,forces" */
template <int size>
static constexpr void
add_results(Text<size> &text, const Routine &r)
{
    for (int k = 0; k < r.nresults; ++k)
        text.add(k > 0 ? "," : "", arguments[r.results[k]].name);
}

/* "pos,l,rc,bondpairs,ljpairs," */
template <int size>
static constexpr void
add_required(Text<size> &text, const Routine &r)
{
    for (int position = 1; position <= r.nrequired; ++position)
        text.add(arguments[slot_at(r, position)].name, ",");
}

enum { DOC_SIZE = 1200,
       MODULE_DOC_SIZE = 1000 + sizeof(TESSARADYN_EXTRA_DOC), MESSAGE_SIZE = 160,
       FORMAT_SIZE = 64 };

static constexpr Text<DOC_SIZE>
routine_doc(const Routine &r)
{
    Text<DOC_SIZE> doc;
    add_results(doc, r);
    doc.add(" = ", r.name).add("(");
    add_required(doc, r);
    doc.add("[");
    for (int d = DIM; d < DIM + NDIMENSIONS; ++d)
        doc.add(d > DIM ? "," : "", arguments[d].name);
    doc.add("])\n\nWrapper for ``", r.name).add("``.\n\n");
    doc.add("Parameters\n----------\n");
    for (int position = 1; position <= r.nrequired; ++position) {
        const Argument &arg = arguments[slot_at(r, position)];
        doc.add(arg.name, " : input ").add(parameter_doc(arg.kind), "\n");
    }
    doc.add("\nOther Parameters\n----------------\n");
    for (int d = DIM; d < DIM + NDIMENSIONS; ++d)
        doc.add(arguments[d].name, " : input int, optional\n    Default: ")
           .add(dimension_rules[d - DIM].extent_name, "\n");
    doc.add("\nReturns\n-------\n");
    for (int k = 0; k < r.nresults; ++k) {
        const Argument &result = arguments[r.results[k]];
        doc.add(k > 0 ? "\n" : "", result.name)
           .add(" : ", parameter_doc(result.kind));
    }
    return doc;
}

static constexpr Text<MODULE_DOC_SIZE>
module_doc(const Routine *const (&routines)[3])
{
    Text<MODULE_DOC_SIZE> doc;
    doc.add("This module '" MODULE_NAME "' is auto-generated with f2py "
            "(version:2).\nFunctions:\n");
    for (const Routine *r : routines) {
        doc.add("  ");
        add_results(doc, *r);
        doc.add(" = ", r->name).add("(");
        add_required(doc, *r);
        for (int d = DIM; d < DIM + NDIMENSIONS; ++d)
            doc.add(d > DIM ? "," : "", arguments[d].name)
               .add("=", dimension_rules[d - DIM].extent_name);
        doc.add(")\n");
    }
    return doc.add(".").add(TESSARADYN_EXTRA_DOC);
}

/* The conversion-failure message of the argument at position. */
static constexpr Text<MESSAGE_SIZE>
conversion_message(const Routine &r, int position)
{
    Text<MESSAGE_SIZE> text;
    const Argument &arg = arguments[slot_at(r, position)];
    if (arg.kind == Kind::Float)
        text.add(MODULE_NAME ".", r.name).add("() ", ordinal(position))
            .add(" argument (", arg.name).add(") can't be converted to double");
    else if (arg.kind == Kind::Dimension)
        text.add(MODULE_NAME ".", r.name).add("() ")
            .add(ordinal(position - r.nrequired), " keyword (")
            .add(arg.name, ") can't be converted to int");
    else
        text.add("failed in converting ", ordinal(position))
            .add(" argument `", arg.name).add("' of " MODULE_NAME ".", r.name)
            .add(" to C/Fortran array");
    return text;
}

/* Everything the wrapper needs of one routine. */
struct RoutineTexts {
    Text<FORMAT_SIZE> parse_format;
    const char *keywords[MAX_PARAMETERS + 1];
    Text<MESSAGE_SIZE> message[MAX_PARAMETERS];  /* by position - 1 */
    Text<DOC_SIZE> doc;
    /* the arrays in signature order, for the storage test */
    Slot arrays[NARRAYS];
    bool written[NARRAYS];
    int narrays, nwritten;
};

static constexpr RoutineTexts
routine_texts(const Routine &r)
{
    RoutineTexts t{};
    for (int k = 0; k < r.nparameters(); ++k)
        t.parse_format.add(k == r.nrequired ? "|O" : "O");
    t.parse_format.add(":" MODULE_NAME ".", r.name);
    for (int position = 1; position <= r.nparameters(); ++position) {
        Slot slot = slot_at(r, position);
        t.keywords[position - 1] = arguments[slot].name;
        t.message[position - 1] = conversion_message(r, position);
        for (int k = 0; k < r.nparameters(); ++k) {
            if (r.order[k].position == position && is_array(slot)) {
                t.arrays[t.narrays] = slot;
                t.written[t.narrays++] = r.order[k].written;
                t.nwritten += r.order[k].written;
            }
        }
    }
    t.keywords[r.nparameters()] = NULL;
    t.doc = routine_doc(r);
    return t;
}

static constexpr RoutineTexts calcenergy_texts =
    routine_texts(calcenergy_routine);
static constexpr RoutineTexts calcenergyforces_texts =
    routine_texts(calcenergyforces_routine);
static constexpr RoutineTexts vvintegrate_texts =
    routine_texts(vvintegrate_routine);

static constexpr const Routine *const all_routines[3] = {
    &calcenergy_routine, &calcenergyforces_routine, &vvintegrate_routine};
static constexpr Text<MODULE_DOC_SIZE> module_doc_text =
    module_doc(all_routines);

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
/* Checks.                                                             */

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

/* ------------------------------------------------------------------ */
/* The wrapper.                                                        */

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

/* A float result, or an in-out array handed over from the call state. */
static PyObject *
result_item(Slot slot, CallState &call)
{
    if (is_array(slot))
        return hand_over(&call.array[slot]);
    return PyFloat_FromDouble(call.real[slot]);
}

static PyObject *
build_result(const Routine &routine, CallState &call)
{
    PyObject *result, *item;
    int k;

    if (routine.nresults == 1)
        return result_item(routine.results[0], call);
    result = PyTuple_New(routine.nresults);
    if (result == NULL)
        return NULL;
    for (k = 0; k < routine.nresults; ++k) {
        item = result_item(routine.results[k], call);
        if (item == NULL) {
            Py_DECREF(result);
            return NULL;
        }
        PyTuple_SET_ITEM(result, k, item);
    }
    return result;
}

/* One instance per routine, so that the compiler folds the table into
   straight-line code. */
template <const Routine &routine, const RoutineTexts &texts>
static PyObject *
call_routine(PyObject *capi_args, PyObject *capi_keywds, void *kernel)
{
    CallState call;
    PyObject **obj = call.object;
    PyObject *capi_buildvalue = NULL;
    int nparameters = routine.nparameters(), k;
    int f2py_success = 1;

    /* Every routine has at most MAX_PARAMETERS arguments; the parser reads
       only as many of these as the format names. */
    if (!PyArg_ParseTupleAndKeywords(
                capi_args, capi_keywds, texts.parse_format.chars,
                const_cast<char **>(texts.keywords), &obj[0], &obj[1],
                &obj[2], &obj[3], &obj[4], &obj[5], &obj[6], &obj[7],
                &obj[8], &obj[9], &obj[10], &obj[11], &obj[12]))
        return NULL;

#pragma GCC unroll 16
    for (k = 0; k < nparameters && f2py_success; ++k)
        f2py_success = convert_parameter(routine, texts, routine.order[k],
                                         call);
    f2py_success = f2py_success
        && check_tables(routine.name, &call.array[BONDPAIRS],
                        &call.array[LJPAIRS], call.integer[NATOM],
                        call.integer[NLJ], call.integer[LJPWIDTH])
        && check_separate_storage(routine, texts, call);

    if (f2py_success) {
#if TESSARADYN_RELEASE_GIL
        Py_BEGIN_ALLOW_THREADS
        routine.call_kernel(kernel, call);
        Py_END_ALLOW_THREADS
#else
        routine.call_kernel(kernel, call);
#endif
        if (PyErr_Occurred())
            f2py_success = 0;
    }
    if (f2py_success)
        capi_buildvalue = build_result(routine, call);

    /* Release in the reverse order of conversion. */
#pragma GCC unroll 16
    for (k = nparameters - 1; k >= 0; --k)
        if (is_array(routine.order[k].slot))
            release_array(&call.array[routine.order[k].slot]);
    return capi_buildvalue;
}

template <const Routine &routine, const RoutineTexts &texts>
static PyObject *
routine_wrapper(PyObject *capi_self, PyObject *capi_args,
                PyObject *capi_keywds, void *f2py_func)
{
    (void)capi_self;
    return call_routine<routine, texts>(capi_args, capi_keywds, f2py_func);
}

/* ------------------------------------------------------------------ */
/* Routine records and initialisation.                                 */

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
        .data = reinterpret_cast<char *>(&TESSARADYN_KERNEL(routine)),      \
        .func = reinterpret_cast<f2py_init_func>(                           \
                &routine_wrapper<routine##_routine, routine##_texts>),      \
        .doc = const_cast<char *>(routine##_texts.doc.chars),               \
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
                        MODULE_NAME " (failed to import numpy)");
        return 0;
    }
    dict = PyModule_GetDict(module);
    if (!store_new(dict, "__version__", PyText_FromString(module_version))
        || !store_new(dict, "__doc__",
                      PyText_FromString(module_doc_text.chars)))
        return 0;
    Tessaradyn_error = PyErr_NewException(const_cast<char *>(
                                                  MODULE_NAME ".error"),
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
    MODULE_NAME,
    NULL,
    -1,
    f2py_module_methods,
    NULL,
    NULL,
    NULL,
    NULL,
};

TESSARADYN_EXPORT PyObject *
TESSARADYN_JOIN(PyInit_, TESSARADYN_MODULE)(void)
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
TESSARADYN_JOIN(init, TESSARADYN_MODULE)(void)
{
    PyObject *module = Py_InitModule4(MODULE_NAME, f2py_module_methods,
                                      NULL, NULL, PYTHON_API_VERSION);
    if (module == NULL)
        return;
    Tessaradyn_module = module;
    init_module(module);
}

#endif
