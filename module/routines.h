/*
 * The routines as data: every argument and its kind, each routine's
 * argument table in conversion order with its kernel call, and the texts
 * derived from the tables when the module is compiled (keyword lists, parse
 * formats, conversion messages, docstrings).  A new argument, or a routine
 * taking other arguments, changes this file alone.
 */
#ifndef TESSARADYN_MODULE_ROUTINES_H
#define TESSARADYN_MODULE_ROUTINES_H

#include "config.h"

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

#endif /* TESSARADYN_MODULE_ROUTINES_H */
