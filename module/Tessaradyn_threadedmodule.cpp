/*
 * Tessaradyn_threaded: the routines of the Tessaradyn module on several
 * threads, with the same arguments, checks, messages and results to the
 * last bit, and the interpreter lock released while the kernel runs.
 * Built from the same wrapper source; adds set_num_threads() and
 * get_num_threads().
 */

#include <Python.h>

#include "../kernel/Tessaradyn_threaded.h"

static PyObject *
threaded_set_num_threads(PyObject *self, PyObject *args)
{
    long n;
    (void)self;
    if (!PyArg_ParseTuple(args, "l:set_num_threads", &n))
        return NULL;
    if (n < 1 || n > TESSARADYN_MAX_THREADS) {
        PyErr_Format(PyExc_ValueError,
                     "set_num_threads(): n=%ld is not between 1 and %d", n,
                     TESSARADYN_MAX_THREADS);
        return NULL;
    }
    tessaradyn_set_num_threads((int32_t)n);
    Py_RETURN_NONE;
}

static PyObject *
threaded_get_num_threads(PyObject *self, PyObject *args)
{
    (void)self;
    (void)args;
#if PY_MAJOR_VERSION >= 3
    return PyLong_FromLong(tessaradyn_get_num_threads());
#else
    return PyInt_FromLong(tessaradyn_get_num_threads());
#endif
}

#define TESSARADYN_MODULE Tessaradyn_threaded
#define TESSARADYN_KERNEL_HEADER "../kernel/Tessaradyn_threaded.h"
#define TESSARADYN_KERNEL(routine) routine##_threaded
#define TESSARADYN_RELEASE_GIL 1
#define TESSARADYN_LJPAIRS_VALID(pairs, natom, nlj, ljpwidth)                \
    tessaradyn_ljpairs_valid_threaded(pairs, natom, nlj, ljpwidth)
#define TESSARADYN_EXTRA_METHODS                                              \
    {"set_num_threads", threaded_set_num_threads, METH_VARARGS,               \
     "set_num_threads(n)\n\nRun the routines on n threads (1 takes the "      \
     "single-threaded code).\nThe setting holds for the whole process."},     \
    {"get_num_threads", threaded_get_num_threads, METH_NOARGS,                \
     "n = get_num_threads()\n\nThe number of threads the routines run on: "  \
     "as set, or else\nthe processors this process may run on."},
#define TESSARADYN_EXTRA_DOC                                                  \
    "\n\nThe routines run on get_num_threads() threads (set_num_threads(n)"   \
    " sets\nthe number for the process; by default, the processors this "    \
    "process may\nrun on) and give the results of the module Tessaradyn to " \
    "the last bit,\nwhatever the number.  They release the interpreter lock" \
    " while they\ncompute: until a call returns, no other Python thread may" \
    " write to,\nresize or free the arrays passed to it.  Calls from several" \
    " threads\nare safe; they run one after the other."

#include "Tessaradynmodule.cpp"
