// tessaradyn_melt._prepare: the preparation's push-off (push_off.h) as a
// Python type.
//
// PushOff(pos, vel, bondpairs, l, caps, length, dt, decay, noise, seed,
// stream, skin, threads, ...) holds the caller's pos and vel (float64,
// Fortran-ordered (natom, dim), writeable) and advances them in place;
// run(nsteps) releases the interpreter lock, so the caller can show
// progress and see signals between calls.
//
// freely_rotating_walks(walks, bit_generator, ...), prepack_moves(...) and
// prepack_sweep(...): the walks and the pre-packing's moves (walks.h,
// prepack.h), drawing from a NumPy bit generator's capsule; the caller
// holds the bit generator's lock.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include "python_arrays.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <new>
#include <vector>

#include "prepack.h"
#include "push_off.h"
#include "walks.h"

namespace {

using tessaradyn::engine::released;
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
    const bool done = released([&] {
        std::lock_guard<std::mutex> lock(tessaradyn::threaded::process_pool().turn());
        made = new PushOff(p, v, natom, static_cast<int>(dim), b, std::move(cap_values), s,
                           threads);
    });
    Py_DECREF(owned);
    if (!done) return -1;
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
    const bool done = released([&] {
        std::lock_guard<std::mutex> lock(tessaradyn::threaded::process_pool().turn());
        taken = push_off->run(nsteps);
    });
    if (!done) return nullptr;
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


// --- the walks and the pre-packing -------------------------------------------

bitgen_t *bit_generator(PyObject *capsule) {
    if (!PyCapsule_IsValid(capsule, "BitGenerator")) {
        PyErr_SetString(PyExc_TypeError, "expected a NumPy bit generator's capsule");
        return nullptr;
    }
    return static_cast<bitgen_t *>(PyCapsule_GetPointer(capsule, "BitGenerator"));
}

// A C-contiguous, aligned array of the type and number of dimensions, writeable
// when asked, or NULL with an exception set.
PyArrayObject *c_array(PyObject *object, const char *name, int type, int ndim, bool writeable) {
    if (!PyArray_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be a NumPy array", name);
        return nullptr;
    }
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(object);
    if (PyArray_TYPE(a) != type || PyArray_NDIM(a) != ndim || !PyArray_IS_C_CONTIGUOUS(a) ||
        !PyArray_ISALIGNED(a) || (writeable && !PyArray_ISWRITEABLE(a))) {
        PyErr_Format(PyExc_ValueError, "%s must be a%s C-ordered %s array of %d dimensions", name,
                     writeable ? " writeable" : "", type == NPY_FLOAT64 ? "float64" : "int64",
                     ndim);
        return nullptr;
    }
    return a;
}

PyObject *walks_function(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"walks", "bit_generator", "bond", "cosine", "sine",
                                     "exclusion", "window", "tries", nullptr};
    PyObject *walks_arg, *capsule;
    tessaradyn::prepare::WalkSettings s;
    long long window = 64, tries = 20;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOdddd|LL:freely_rotating_walks",
                                     const_cast<char **>(keywords), &walks_arg, &capsule, &s.bond,
                                     &s.cosine, &s.sine, &s.exclusion, &window, &tries))
        return nullptr;
    PyArrayObject *walks = c_array(walks_arg, "walks", NPY_FLOAT64, 3, true);
    if (!walks) return nullptr;
    bitgen_t *bitgen = bit_generator(capsule);
    if (!bitgen) return nullptr;
    const npy_intp dim = PyArray_DIM(walks, 2);
    if (dim != 2 && dim != 3) {
        PyErr_SetString(PyExc_ValueError, "walks must have 2 or 3 columns");
        return nullptr;
    }
    if (window < 0 || tries < 1) {
        PyErr_SetString(PyExc_ValueError, "window must be zero or more and tries at least 1");
        return nullptr;
    }
    s.window = window;
    s.tries = tries;
    try {
        tessaradyn::prepare::freely_rotating_walks(
            bitgen, PyArray_DIM(walks, 0), PyArray_DIM(walks, 1), static_cast<int>(dim), s,
            static_cast<double *>(PyArray_DATA(walks)));
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

PyObject *moves_function(PyObject *, PyObject *args) {
    PyObject *capsule;
    long long nchains;
    int dim;
    double reach;
    if (!PyArg_ParseTuple(args, "OLid:prepack_moves", &capsule, &nchains, &dim, &reach))
        return nullptr;
    bitgen_t *bitgen = bit_generator(capsule);
    if (!bitgen) return nullptr;
    if (nchains < 0 || dim < 1 || dim > 3 || !std::isfinite(reach - -reach)) {
        PyErr_SetString(PyExc_ValueError,
                        "need zero or more chains of 1 to 3 columns and a finite reach");
        return nullptr;
    }
    std::vector<int64_t> moves;
    std::vector<double> shifts, gaussians;
    try {
        moves.resize(nchains);
        double shift[3], gaussian[9];
        for (long long i = 0; i < nchains; ++i) {
            moves[i] = tessaradyn::prepare::draw_move(bitgen, dim, reach, shift, gaussian);
            if (moves[i] == 0) shifts.insert(shifts.end(), shift, shift + dim);
            if (moves[i] == 1) gaussians.insert(gaussians.end(), gaussian, gaussian + dim * dim);
        }
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    npy_intp move_shape[1] = {static_cast<npy_intp>(nchains)};
    npy_intp shift_shape[2] = {static_cast<npy_intp>(shifts.size() / dim), dim};
    npy_intp gaussian_shape[3] = {static_cast<npy_intp>(gaussians.size() / (dim * dim)), dim, dim};
    PyObject *m = PyArray_SimpleNew(1, move_shape, NPY_INT64);
    PyObject *t = PyArray_SimpleNew(2, shift_shape, NPY_FLOAT64);
    PyObject *g = PyArray_SimpleNew(3, gaussian_shape, NPY_FLOAT64);
    if (!m || !t || !g) {
        Py_XDECREF(m);
        Py_XDECREF(t);
        Py_XDECREF(g);
        return nullptr;
    }
    std::copy(moves.begin(), moves.end(),
              static_cast<int64_t *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(m))));
    std::copy(shifts.begin(), shifts.end(),
              static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(t))));
    std::copy(gaussians.begin(), gaussians.end(),
              static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(g))));
    return Py_BuildValue("(NNN)", m, t, g);
}

PyObject *sweep_function(PyObject *, PyObject *args) {
    PyObject *order_arg, *starts_arg, *trial_arg, *pos_arg, *cells_arg, *counts_arg, *strides_arg;
    double scale;
    long long per_edge;
    if (!PyArg_ParseTuple(args, "OOOOOOOdL:prepack_sweep", &order_arg, &starts_arg, &trial_arg,
                          &pos_arg, &cells_arg, &counts_arg, &strides_arg, &scale, &per_edge))
        return nullptr;
    PyArrayObject *order = c_array(order_arg, "order", NPY_INT64, 1, false),
                  *starts = order ? c_array(starts_arg, "starts", NPY_INT64, 1, false) : nullptr,
                  *trial = starts ? c_array(trial_arg, "trial", NPY_FLOAT64, 2, false) : nullptr,
                  *pos = trial ? c_array(pos_arg, "pos", NPY_FLOAT64, 2, true) : nullptr,
                  *cells = pos ? c_array(cells_arg, "cells", NPY_INT64, 1, true) : nullptr,
                  *counts = cells ? c_array(counts_arg, "counts", NPY_INT64, 1, true) : nullptr,
                  *strides = counts ? c_array(strides_arg, "strides", NPY_INT64, 1, false)
                                    : nullptr;
    if (!strides) return nullptr;
    const npy_intp natom = PyArray_DIM(pos, 0), dim = PyArray_DIM(pos, 1);
    const npy_intp nchains = PyArray_DIM(starts, 0) - 1, ncells = PyArray_DIM(counts, 0);
    const auto fail_value = [](const char *message) -> PyObject * {
        PyErr_SetString(PyExc_ValueError, message);
        return nullptr;
    };
    if (dim < 1 || dim > 3 || PyArray_DIM(trial, 0) != natom || PyArray_DIM(trial, 1) != dim ||
        PyArray_DIM(cells, 0) != natom || PyArray_DIM(strides, 0) != dim)
        return fail_value("trial, cells and strides must match pos (natom, dim)");
    if (per_edge < 1 || !(scale > 0.0)) return fail_value("need a positive scale and per_edge");
    const int64_t *o = static_cast<const int64_t *>(PyArray_DATA(order));
    const int64_t *st = static_cast<const int64_t *>(PyArray_DATA(starts));
    const int64_t *sd = static_cast<const int64_t *>(PyArray_DATA(strides));
    int64_t *c = static_cast<int64_t *>(PyArray_DATA(cells));
    if (nchains < 0 || st[0] != 0 || st[nchains] != natom)
        return fail_value("starts must run from 0 to natom");
    for (npy_intp k = 0; k < nchains; ++k)
        if (st[k + 1] < st[k]) return fail_value("starts must not decrease");
    for (npy_intp i = 0; i < PyArray_DIM(order, 0); ++i)
        if (o[i] < 0 || o[i] >= nchains) return fail_value("order must hold chain numbers");
    int64_t most = 0;
    for (npy_intp j = 0; j < dim; ++j) most += (per_edge - 1) * sd[j];
    for (npy_intp j = 0; j < dim; ++j)
        if (sd[j] < 0) return fail_value("strides must not be negative");
    if (most >= ncells) return fail_value("the grid's cells must all be counted");
    for (npy_intp r = 0; r < natom; ++r)
        if (c[r] < 0 || c[r] >= ncells) return fail_value("cells must hold cell numbers");
    tessaradyn::prepare::CellGrid grid{scale, per_edge, static_cast<int>(dim), sd,
                                       static_cast<int64_t *>(PyArray_DATA(counts))};
    int64_t kept = 0;
    try {
        tessaradyn::prepare::SweepAcceptance acceptance(grid, ncells);
        kept = acceptance.sweep(o, PyArray_DIM(order, 0), st,
                                static_cast<const double *>(PyArray_DATA(trial)),
                                static_cast<double *>(PyArray_DATA(pos)), c);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    return PyLong_FromLongLong(kept);
}

PyMethodDef module_methods[] = {
    {"freely_rotating_walks", reinterpret_cast<PyCFunction>(walks_function),
     METH_VARARGS | METH_KEYWORDS,
     "freely_rotating_walks(walks, bit_generator, bond, cosine, sine, exclusion, window, tries):"
     " fill walks (nchains, length, dim), zero on entry, as prepare.freely_rotating_walks does"},
    {"prepack_moves", reinterpret_cast<PyCFunction>(moves_function), METH_VARARGS,
     "prepack_moves(bit_generator, nchains, dim, reach) -> (moves, shifts, gaussians): the"
     " draws of one pre-packing sweep"},
    {"prepack_sweep", reinterpret_cast<PyCFunction>(sweep_function), METH_VARARGS,
     "prepack_sweep(order, starts, trial, pos, cells, counts, strides, scale, per_edge) -> kept:"
     " one pre-packing sweep's accept-or-reject, in place"},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_prepare",
                          "The melt preparation's compiled walks, pre-packing and push-off.", -1,
                          module_methods};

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
