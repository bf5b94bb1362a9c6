// tessaradyn_melt._primitive_path: the primitive-path minimiser
// (primitive_path.h) as a Python type.
//
// PrimitivePath(pos, bondpairs, molecule, fixed, l, *, bond_k, skin, dt,
// dt_max, max_move, threads) holds the caller's pos (float64,
// Fortran-ordered (natom, dim), writeable) and minimises it in place;
// run(nsteps, tolerance) releases the interpreter lock, so the caller can
// show progress and see signals between calls.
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

#include "primitive_path.h"

namespace {

using tessaradyn::engine::PrimitivePath;
using tessaradyn::engine::PrimitivePathSettings;
using tessaradyn::engine::released;
using tessaradyn::engine::state_array;

struct PathObject {
    PyObject_HEAD
    PrimitivePath *path;
    PyArrayObject *pos;
    std::atomic<bool> *busy;
};

void path_dealloc(PathObject *self) {
    delete self->path;
    delete self->busy;
    Py_XDECREF(self->pos);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

int fail(PyObject *owned, const char *message) {
    Py_XDECREF(owned);
    PyErr_SetString(PyExc_ValueError, message);
    return -1;
}

// One int32 (or uint8) entry per atom, or null with an exception set.
PyArrayObject *per_atom(PyObject *arg, int type, npy_intp natom, const char *message) {
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(
        PyArray_FROMANY(arg, type, 1, 1, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
    if (a && PyArray_DIM(a, 0) != natom) {
        Py_DECREF(a);
        PyErr_SetString(PyExc_ValueError, message);
        return nullptr;
    }
    return a;
}

int path_init(PathObject *self, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"pos", "bondpairs", "molecule", "fixed", "l", "bond_k",
                                     "skin", "dt", "dt_max", "max_move", "threads", nullptr};
    PyObject *pos_arg, *bonds_arg, *molecule_arg, *fixed_arg;
    PrimitivePathSettings s;
    int threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOd|$dddddi:PrimitivePath",
                                     const_cast<char **>(keywords), &pos_arg, &bonds_arg,
                                     &molecule_arg, &fixed_arg, &s.l, &s.bond_k, &s.skin,
                                     &s.dt, &s.dt_max, &s.max_move, &threads))
        return -1;
    if (self->path) {
        PyErr_SetString(PyExc_RuntimeError, "a PrimitivePath is initialised once");
        return -1;
    }
    PyArrayObject *pos = state_array(pos_arg, "pos", -1, -1);
    if (!pos) return -1;
    const npy_intp natom = PyArray_DIM(pos, 0), dim = PyArray_DIM(pos, 1);
    if (dim < 1 || dim > 3) return fail(nullptr, "pos must have 1 to 3 columns");
    if (natom < 1 || natom > 2147483647)
        return fail(nullptr, "the minimiser takes 1 to 2**31 - 1 atoms");
    if (threads < 1) return fail(nullptr, "threads must be at least 1");
    const double reach = tessaradyn::engine::kPathRepulsionRange + s.skin;
    if (!(std::isfinite(s.l) && std::isfinite(s.skin) && s.skin >= 0.0 && s.l >= 2.0 * reach))
        return fail(nullptr, "l and skin must be finite, l at least twice 2^(1/6) + skin");
    if (!(std::isfinite(s.bond_k) && s.bond_k > 0.0 && std::isfinite(s.dt) && s.dt > 0.0 &&
          std::isfinite(s.dt_max) && s.dt_max >= s.dt && std::isfinite(s.max_move) &&
          s.max_move > 0.0))
        return fail(nullptr, "bond_k, dt, dt_max and max_move must be positive and finite, "
                             "dt_max at least dt");

    PyArrayObject *bonds = per_atom(bonds_arg, NPY_INT32, natom,
                                    "bondpairs must hold one entry per atom");
    if (!bonds) return -1;
    PyArrayObject *molecule = per_atom(molecule_arg, NPY_INT32, natom,
                                       "molecule must hold one entry per atom");
    if (!molecule) {
        Py_DECREF(bonds);
        return -1;
    }
    PyArrayObject *fixed = per_atom(fixed_arg, NPY_UINT8, natom,
                                    "fixed must hold one entry per atom");
    if (!fixed) {
        Py_DECREF(bonds);
        Py_DECREF(molecule);
        return -1;
    }
    // One reference to drop however the checks end.
    PyObject *owned = PyTuple_Pack(3, bonds, molecule, fixed);
    Py_DECREF(bonds);
    Py_DECREF(molecule);
    Py_DECREF(fixed);
    if (!owned) return -1;
    const int32_t *b = static_cast<const int32_t *>(PyArray_DATA(bonds));
    for (npy_intp i = 0; i < natom; ++i)
        if (b[i] < -1 || b[i] >= natom || b[i] == i)
            return fail(owned, "bondpairs must name another atom or be -1");
    const double *p = static_cast<const double *>(PyArray_DATA(pos));
    for (npy_intp e = 0; e < natom * dim; ++e)
        if (!std::isfinite(p[e])) return fail(owned, "pos must hold finite numbers");

    PrimitivePath *made = nullptr;
    double *x = static_cast<double *>(PyArray_DATA(pos));
    const int32_t *m = static_cast<const int32_t *>(PyArray_DATA(molecule));
    const uint8_t *f = static_cast<const uint8_t *>(PyArray_DATA(fixed));
    const bool done = released([&] {
        std::lock_guard<std::mutex> lock(tessaradyn::threaded::process_pool().turn());
        made = new PrimitivePath(x, natom, static_cast<int>(dim), b, m, f, s, threads);
    });
    Py_DECREF(owned);
    if (!done) return -1;
    self->path = made;
    self->busy = new std::atomic<bool>(false);
    Py_INCREF(pos);
    self->pos = pos;
    return 0;
}

bool ready(PathObject *self) {
    if (!self->path) {
        PyErr_SetString(PyExc_RuntimeError, "the PrimitivePath was not initialised");
        return false;
    }
    return true;
}

PyObject *path_run(PathObject *self, PyObject *args) {
    long long nsteps;
    double tolerance;
    if (!PyArg_ParseTuple(args, "Ld:run", &nsteps, &tolerance)) return nullptr;
    if (!ready(self)) return nullptr;
    if (nsteps < 0 || !(tolerance >= 0.0)) {
        PyErr_SetString(PyExc_ValueError, "nsteps and tolerance must be zero or more");
        return nullptr;
    }
    const tessaradyn::engine::CallTurn turn(self->busy, "minimiser");
    if (!turn.ok()) return nullptr;
    PrimitivePath *path = self->path;
    int64_t taken = 0;
    const bool done = released([&] {
        std::lock_guard<std::mutex> lock(tessaradyn::threaded::process_pool().turn());
        taken = path->run(nsteps, tolerance);
    });
    if (!done) return nullptr;
    return PyLong_FromLongLong(taken);
}

PyObject *get_step(PathObject *self, void *) {
    return ready(self) ? PyLong_FromLongLong(self->path->step()) : nullptr;
}
PyObject *get_builds(PathObject *self, void *) {
    return ready(self) ? PyLong_FromLongLong(self->path->builds()) : nullptr;
}
PyObject *get_energy(PathObject *self, void *) {
    return ready(self) ? PyFloat_FromDouble(self->path->energy()) : nullptr;
}
PyObject *get_max_force(PathObject *self, void *) {
    return ready(self) ? PyFloat_FromDouble(self->path->max_force()) : nullptr;
}
PyObject *get_threads(PathObject *self, void *) {
    return ready(self) ? PyLong_FromLong(self->path->threads()) : nullptr;
}

PyMethodDef path_methods[] = {
    {"run", reinterpret_cast<PyCFunction>(path_run), METH_VARARGS,
     "run(nsteps, tolerance) -> steps taken: minimise up to nsteps steps, stopping where "
     "the largest force on a free atom is at most tolerance"},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef path_getset[] = {
    {"step", reinterpret_cast<getter>(get_step), nullptr, "steps taken", nullptr},
    {"builds", reinterpret_cast<getter>(get_builds), nullptr, "neighbour-list builds", nullptr},
    {"energy", reinterpret_cast<getter>(get_energy), nullptr,
     "the energy of the springs and the repulsion between chains", nullptr},
    {"max_force", reinterpret_cast<getter>(get_max_force), nullptr,
     "the largest force on a free atom", nullptr},
    {"threads", reinterpret_cast<getter>(get_threads), nullptr,
     "threads it runs on (never changes a result)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject PathType = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_primitive_path",
                          "The compiled minimiser of the primitive-path analysis.", -1,
                          nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit__primitive_path(void) {
    import_array();
    PathType.tp_name = "tessaradyn_melt._primitive_path.PrimitivePath";
    PathType.tp_basicsize = sizeof(PathObject);
    PathType.tp_flags = Py_TPFLAGS_DEFAULT;
    PathType.tp_doc = "A melt's chains contracted to their primitive paths in place.";
    PathType.tp_new = PyType_GenericNew;
    PathType.tp_init = reinterpret_cast<initproc>(path_init);
    PathType.tp_dealloc = reinterpret_cast<destructor>(path_dealloc);
    PathType.tp_methods = path_methods;
    PathType.tp_getset = path_getset;
    if (PyType_Ready(&PathType) < 0) return nullptr;
    PyObject *module = PyModule_Create(&module_def);
    if (!module) return nullptr;
    Py_INCREF(&PathType);
    if (PyModule_AddObject(module, "PrimitivePath", reinterpret_cast<PyObject *>(&PathType)) <
        0) {
        Py_DECREF(&PathType);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
