// tessaradyn_melt._prepare: the preparation's push-off (push_off.h) as a
// Python type.
//
// PushOff(pos, vel, bondpairs, l, caps, length, dt, decay, noise, seed,
// stream, skin, threads, ...) holds the caller's pos and vel (float64,
// Fortran-ordered (natom, dim), writeable) and advances them in place;
// run(nsteps) releases the interpreter lock, so the caller can show
// progress and see signals between calls.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include "python_arrays.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <new>
#include <vector>

#include "push_off.h"

namespace {

using tessaradyn::engine::state_array;

using tessaradyn::engine::PushOff;
using tessaradyn::engine::PushOffSettings;

struct PushOffObject {
    PyObject_HEAD
    PushOff *push_off;
    PyArrayObject *pos, *vel;
    std::atomic<bool> *busy;
};


void push_off_dealloc(PushOffObject *self) {
    delete self->push_off;
    delete self->busy;
    Py_XDECREF(self->pos);
    Py_XDECREF(self->vel);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

int fail(PyObject *owned, PyObject *error, const char *message) {
    Py_XDECREF(owned);
    PyErr_SetString(error, message);
    return -1;
}

int push_off_init(PushOffObject *self, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"pos", "vel", "bondpairs", "l", "caps", "length", "dt",
                                     "decay", "noise", "seed", "stream", "skin", "threads",
                                     "bond_k", "crossing_reach", "uncrossing_from",
                                     "uncrossing_pull", "uncrossing_cap", nullptr};
    PyObject *pos_arg, *vel_arg, *bonds_arg, *caps_arg;
    PushOffSettings s;
    long long length = 1;
    unsigned long long seed = 0, stream = 0;
    int threads = 1;
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "OOOdOLddd|$KKdiddddd:PushOff", const_cast<char **>(keywords),
            &pos_arg, &vel_arg, &bonds_arg, &s.l, &caps_arg, &length, &s.dt, &s.decay,
            &s.noise, &seed, &stream, &s.skin, &threads, &s.bond_k, &s.crossing_reach,
            &s.uncrossing_from, &s.uncrossing_pull, &s.uncrossing_cap))
        return -1;
    if (self->push_off) return fail(nullptr, PyExc_RuntimeError, "a PushOff is initialised once");
    PyArrayObject *pos = state_array(pos_arg, "pos", -1, -1);
    if (!pos) return -1;
    const npy_intp natom = PyArray_DIM(pos, 0), dim = PyArray_DIM(pos, 1);
    if (dim < 1 || dim > 3) return fail(nullptr, PyExc_ValueError, "pos must have 1 to 3 columns");
    PyArrayObject *vel = state_array(vel_arg, "vel", natom, dim);
    if (!vel) return -1;
    if (pos == vel) return fail(nullptr, PyExc_ValueError, "pos and vel must be two arrays");
    if (threads < 1) return fail(nullptr, PyExc_ValueError, "threads must be at least 1");

    PyArrayObject *bonds = reinterpret_cast<PyArrayObject *>(
        PyArray_FROMANY(bonds_arg, NPY_INT32, 1, 1, NPY_ARRAY_IN_ARRAY));
    if (!bonds) return -1;
    PyObject *owned = reinterpret_cast<PyObject *>(bonds);
    if (PyArray_DIM(bonds, 0) != natom)
        return fail(owned, PyExc_ValueError, "bondpairs must hold one entry per atom");
    const int32_t *b = static_cast<const int32_t *>(PyArray_DATA(bonds));
    PyArrayObject *caps = reinterpret_cast<PyArrayObject *>(
        PyArray_FROMANY(caps_arg, NPY_FLOAT64, 1, 1, NPY_ARRAY_IN_ARRAY));
    if (!caps) {
        Py_DECREF(owned);
        return -1;
    }
    const double *c = static_cast<const double *>(PyArray_DATA(caps));
    std::vector<double> cap_values(c, c + PyArray_DIM(caps, 0));
    Py_DECREF(caps);
    s.length = length;
    s.seed = seed;
    s.stream = stream;
    if (const char *refusal = tessaradyn::engine::push_off_refusal(
            natom, static_cast<int>(dim), b, cap_values, s))
        return fail(owned, PyExc_ValueError, refusal);

    double *p = static_cast<double *>(PyArray_DATA(pos));
    double *v = static_cast<double *>(PyArray_DATA(vel));
    PushOff *made = nullptr;
    bool no_memory = false;
    Py_BEGIN_ALLOW_THREADS
    try {
        std::lock_guard<std::mutex> lock(tessaradyn::threaded::process_pool().turn());
        made = new PushOff(p, v, natom, static_cast<int>(dim), b, std::move(cap_values), s,
                           threads);
    } catch (const std::bad_alloc &) {
        no_memory = true;
    }
    Py_END_ALLOW_THREADS
    Py_DECREF(owned);
    if (no_memory) {
        PyErr_NoMemory();
        return -1;
    }
    self->push_off = made;
    self->busy = new std::atomic<bool>(false);
    Py_INCREF(pos);
    Py_INCREF(vel);
    self->pos = pos;
    self->vel = vel;
    return 0;
}

bool ready(PushOffObject *self) {
    if (!self->push_off) {
        PyErr_SetString(PyExc_RuntimeError, "the PushOff was not initialised");
        return false;
    }
    return true;
}

PyObject *push_off_run(PushOffObject *self, PyObject *args) {
    long long nsteps;
    if (!PyArg_ParseTuple(args, "L:run", &nsteps)) return nullptr;
    if (!ready(self)) return nullptr;
    if (nsteps < 0) {
        PyErr_SetString(PyExc_ValueError, "nsteps must be zero or more");
        return nullptr;
    }
    const tessaradyn::engine::CallTurn turn(self->busy, "push-off");
    if (!turn.ok()) return nullptr;
    PushOff *push_off = self->push_off;
    int64_t taken = 0;
    bool no_memory = false;
    Py_BEGIN_ALLOW_THREADS
    try {
        std::lock_guard<std::mutex> lock(tessaradyn::threaded::process_pool().turn());
        taken = push_off->run(nsteps);
    } catch (const std::bad_alloc &) {
        no_memory = true;
    }
    Py_END_ALLOW_THREADS
    if (no_memory) return PyErr_NoMemory();
    return PyLong_FromLongLong(taken);
}

PyObject *get_step(PushOffObject *self, void *) {
    return ready(self) ? PyLong_FromLongLong(self->push_off->step()) : nullptr;
}
PyObject *get_last_step(PushOffObject *self, void *) {
    return ready(self) ? PyLong_FromLongLong(self->push_off->last_step()) : nullptr;
}
PyObject *get_builds(PushOffObject *self, void *) {
    return ready(self) ? PyLong_FromLongLong(self->push_off->builds()) : nullptr;
}
PyObject *get_crossings(PushOffObject *self, void *) {
    return ready(self) ? PyLong_FromLongLong(self->push_off->crossings()) : nullptr;
}
PyObject *get_threads(PushOffObject *self, void *) {
    return ready(self) ? PyLong_FromLong(self->push_off->threads()) : nullptr;
}

PyObject *get_vectorised(PushOffObject *self, void *) {
    return ready(self) ? PyBool_FromLong(self->push_off->vectorised()) : nullptr;
}
int set_vectorised(PushOffObject *self, PyObject *value, void *) {
    if (!ready(self)) return -1;
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "vectorised cannot be deleted");
        return -1;
    }
    const int on = PyObject_IsTrue(value);
    if (on < 0) return -1;
    const tessaradyn::engine::CallTurn turn(self->busy, "push-off");
    if (!turn.ok()) return -1;
    self->push_off->set_vectorised(on != 0);
    return 0;
}

PyMethodDef push_off_methods[] = {
    {"run", reinterpret_cast<PyCFunction>(push_off_run), METH_VARARGS,
     "run(nsteps) -> steps taken: advance up to nsteps steps, never past the last cap"},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef push_off_getset[] = {
    {"step", reinterpret_cast<getter>(get_step), nullptr, "steps taken", nullptr},
    {"last_step", reinterpret_cast<getter>(get_last_step), nullptr, "the step it ends at",
     nullptr},
    {"builds", reinterpret_cast<getter>(get_builds), nullptr, "neighbour-list builds", nullptr},
    {"crossings", reinterpret_cast<getter>(get_crossings), nullptr,
     "crossing bonds threaded apart at the last step (2D)", nullptr},
    {"threads", reinterpret_cast<getter>(get_threads), nullptr,
     "threads it runs on (never changes a result)", nullptr},
    {"vectorised", reinterpret_cast<getter>(get_vectorised),
     reinterpret_cast<setter>(set_vectorised),
     "whether the AVX2 paths run where the processor has them (never changes a result)",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject PushOffType = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_prepare",
                          "The melt preparation's compiled push-off.", -1, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit__prepare(void) {
    import_array();
    PushOffType.tp_name = "tessaradyn_melt._prepare.PushOff";
    PushOffType.tp_basicsize = sizeof(PushOffObject);
    PushOffType.tp_flags = Py_TPFLAGS_DEFAULT;
    PushOffType.tp_doc = "A melt pushed apart in place, many steps per call.";
    PushOffType.tp_new = PyType_GenericNew;
    PushOffType.tp_init = reinterpret_cast<initproc>(push_off_init);
    PushOffType.tp_dealloc = reinterpret_cast<destructor>(push_off_dealloc);
    PushOffType.tp_methods = push_off_methods;
    PushOffType.tp_getset = push_off_getset;
    if (PyType_Ready(&PushOffType) < 0) return nullptr;
    PyObject *module = PyModule_Create(&module_def);
    if (!module) return nullptr;
    Py_INCREF(&PushOffType);
    if (PyModule_AddObject(module, "PushOff", reinterpret_cast<PyObject *>(&PushOffType)) < 0) {
        Py_DECREF(&PushOffType);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
