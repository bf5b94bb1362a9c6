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
 * The parts, each one concern:
 *   config.h       the build configuration below, the headers, Python 2/3
 *   routines.h     the arguments, the routine tables and the texts derived
 *                  from them, as data
 *   conversion.h   the converters of each kind of argument, with the
 *                  workarounds for the runtime
 *   checks.h       the table and overlap checks before the kernel runs
 *   this file      the wrapper, the routine records and module init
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

#include "config.h"
#include "routines.h"
#include "conversion.h"
#include "checks.h"

/* ------------------------------------------------------------------ */
/* The module's own methods and its version.                           */

static PyMethodDef f2py_module_methods[] = {
#ifdef TESSARADYN_EXTRA_METHODS
    TESSARADYN_EXTRA_METHODS
#endif
    {NULL, NULL, 0, NULL}
};

static const char module_version[] = "$Revision: $";

/* ------------------------------------------------------------------ */
/* The wrapper.                                                        */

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
