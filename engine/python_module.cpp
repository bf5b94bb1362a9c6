// tessaradyn_melt._engine: the engine (engine.h) as a Python type.
//
// Engine(pos, vel, accel, bondpairs, l, rc, skin, dt, ...) holds the
// driver's own arrays (float64, Fortran-ordered (natom, dim), writeable)
// and advances them in place; run(nsteps) releases the interpreter lock
// and returns the potential and kinetic energy after each step taken.
// philox() and normals() expose the generator and the normal transform
// for the tests.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include "python_arrays.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine.h"
#include "refusals.h"

namespace {

using tessaradyn::engine::state_array;
using tessaradyn::engine::released;

using tessaradyn::engine::Engine;
using tessaradyn::engine::Production;
using tessaradyn::engine::Settings;

struct EngineObject {
    PyObject_HEAD
    Engine *engine;
    PyArrayObject *pos, *vel, *accel;
    std::atomic<bool> *busy;
};


void engine_dealloc(EngineObject *self) {
    delete self->engine;
    delete self->busy;
    Py_XDECREF(self->pos);
    Py_XDECREF(self->vel);
    Py_XDECREF(self->accel);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

// One call at a time per engine, and one engine at a time on the pool.
struct Turn : tessaradyn::engine::CallTurn {
    explicit Turn(EngineObject *self) : CallTurn(self->busy, "engine") {}
};

int engine_init(EngineObject *self, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"pos", "vel", "accel", "bondpairs", "l", "rc", "skin", "dt",
                                     "exclude_bonded", "heating", "temperature", "ensemble",
                                     "damping", "noise", "seed", "stream", "step", "threads",
                                     "penergy", "kenergy", nullptr};
    PyObject *pos_arg, *vel_arg, *accel_arg, *bonds_arg;
    Settings s;
    int exclude = 0, threads = 1;
    long long heating = 0, step = 0;
    const char *ensemble = "nve";
    unsigned long long seed = 0, stream = 0;
    PyObject *penergy_arg = Py_None, *kenergy_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "OOOOdddd|$pLdsddKKLiOO:Engine", const_cast<char **>(keywords),
            &pos_arg, &vel_arg, &accel_arg, &bonds_arg, &s.l, &s.rc, &s.skin, &s.dt, &exclude,
            &heating, &s.temperature, &ensemble, &s.damping, &s.noise, &seed, &stream, &step,
            &threads, &penergy_arg, &kenergy_arg))
        return -1;
    if (self->engine) {
        PyErr_SetString(PyExc_RuntimeError, "an Engine is initialised once");
        return -1;
    }
    PyArrayObject *pos = state_array(pos_arg, "pos", -1, -1);
    if (!pos) return -1;
    const npy_intp natom = PyArray_DIM(pos, 0), dim = PyArray_DIM(pos, 1);
    const std::string bad_shape = tessaradyn::engine::shape_refusal(natom, dim);
    if (!bad_shape.empty()) {
        PyErr_SetString(PyExc_ValueError, bad_shape.c_str());
        return -1;
    }
    PyArrayObject *vel = state_array(vel_arg, "vel", natom, dim);
    if (!vel) return -1;
    PyArrayObject *accel = state_array(accel_arg, "accel", natom, dim);
    if (!accel) return -1;
    if (pos == vel || pos == accel || vel == accel) {
        PyErr_SetString(PyExc_ValueError, "pos, vel and accel must be three arrays");
        return -1;
    }
    PyArrayObject *bonds = reinterpret_cast<PyArrayObject *>(
        PyArray_FROMANY(bonds_arg, NPY_INT32, 1, 1, NPY_ARRAY_IN_ARRAY));
    if (!bonds) return -1;
    const int32_t *b = static_cast<const int32_t *>(PyArray_DATA(bonds));
    std::string refused = tessaradyn::engine::bonds_refusal(b, PyArray_DIM(bonds, 0), natom);
    if (refused.empty()) refused = tessaradyn::engine::settings_refusal(s);
    if (!refused.empty()) {
        Py_DECREF(bonds);
        PyErr_SetString(PyExc_ValueError, refused.c_str());
        return -1;
    }
    const std::string name(ensemble);
    if (name == "nve") {
        s.production = Production::kNVE;
    } else if (name == "langevin") {
        s.production = Production::kLangevin;
    } else {
        Py_DECREF(bonds);
        PyErr_SetString(PyExc_ValueError, "ensemble must be 'nve' or 'langevin'");
        return -1;
    }
    refused = tessaradyn::engine::threads_refusal(threads);
    if (!refused.empty()) {
        Py_DECREF(bonds);
        PyErr_SetString(PyExc_ValueError, refused.c_str());
        return -1;
    }
    s.exclude_bonded = exclude != 0;
    s.heating = heating;
    s.seed = seed;
    s.stream = stream;
    const bool given_u = penergy_arg != Py_None, given_k = kenergy_arg != Py_None;
    double u = 0.0, k = 0.0;
    if (given_u && (u = PyFloat_AsDouble(penergy_arg)) == -1.0 && PyErr_Occurred()) {
        Py_DECREF(bonds);
        return -1;
    }
    if (given_k && (k = PyFloat_AsDouble(kenergy_arg)) == -1.0 && PyErr_Occurred()) {
        Py_DECREF(bonds);
        return -1;
    }
    try {
        self->busy = new std::atomic<bool>(false);
        self->engine = new Engine(static_cast<double *>(PyArray_DATA(pos)),
                                  static_cast<double *>(PyArray_DATA(vel)),
                                  static_cast<double *>(PyArray_DATA(accel)), natom,
                                  static_cast<int>(dim), b, s, step, threads);
    } catch (const std::bad_alloc &) {
        Py_DECREF(bonds);
        PyErr_NoMemory();
        return -1;
    }
    Py_DECREF(bonds);
    Py_INCREF(pos);
    Py_INCREF(vel);
    Py_INCREF(accel);
    self->pos = pos;
    self->vel = vel;
    self->accel = accel;

    // The forces at the given positions unless given (a checkpoint's),
    // and a list built there either way.
    std::vector<double> kept;
    if (given_u) kept.assign(static_cast<double *>(PyArray_DATA(accel)),
                             static_cast<double *>(PyArray_DATA(accel)) + natom * dim);
    Engine *engine = self->engine;
    const bool done = released([&] { engine->evaluate(); });
    if (!done) return -1;
    if (given_u) std::copy(kept.begin(), kept.end(), static_cast<double *>(PyArray_DATA(accel)));
    engine->set_energies(given_u ? u : engine->penergy(), given_k ? k : engine->kenergy());
    return 0;
}

bool ready(EngineObject *self) {
    if (!self->engine) {
        PyErr_SetString(PyExc_RuntimeError, "the Engine was not initialised");
        return false;
    }
    return true;
}

PyObject *engine_run(EngineObject *self, PyObject *args) {
    long long nsteps;
    if (!PyArg_ParseTuple(args, "L:run", &nsteps)) return nullptr;
    if (!ready(self)) return nullptr;
    if (nsteps < 0) {
        PyErr_SetString(PyExc_ValueError, "nsteps must be zero or more");
        return nullptr;
    }
    npy_intp shape[1] = {static_cast<npy_intp>(nsteps)};
    PyObject *u = PyArray_SimpleNew(1, shape, NPY_FLOAT64);
    PyObject *k = u ? PyArray_SimpleNew(1, shape, NPY_FLOAT64) : nullptr;
    if (!k) {
        Py_XDECREF(u);
        return nullptr;
    }
    Turn turn(self);
    if (!turn.ok()) {
        Py_DECREF(u);
        Py_DECREF(k);
        return nullptr;
    }
    double *u_out = static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(u)));
    double *k_out = static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(k)));
    Engine *engine = self->engine;
    int64_t taken = 0;
    const bool done = released([&] { taken = engine->run(nsteps, u_out, k_out); });
    if (!done) {
        Py_DECREF(u);
        Py_DECREF(k);
        return nullptr;
    }
    PyObject *result = Py_BuildValue("(NN)", PySequence_GetSlice(u, 0, taken),
                                     PySequence_GetSlice(k, 0, taken));
    Py_DECREF(u);
    Py_DECREF(k);
    return result;
}

PyObject *engine_evaluate(EngineObject *self, PyObject *) {
    if (!ready(self)) return nullptr;
    Turn turn(self);
    if (!turn.ok()) return nullptr;
    Engine *engine = self->engine;
    const bool done = released([&] { engine->evaluate(); });
    if (!done) return nullptr;
    return PyFloat_FromDouble(engine->penergy());
}

// set_box(l) -> penergy: the box edge l for positions the caller has
// scaled into it (a barostat's rescaling), then the forces (into accel)
// and the energies at the current state, as evaluate(), on the list kept
// where it still holds (Engine::rescale).
PyObject *engine_set_box(EngineObject *self, PyObject *args) {
    double l;
    if (!PyArg_ParseTuple(args, "d:set_box", &l)) return nullptr;
    if (!ready(self)) return nullptr;
    Turn turn(self);
    if (!turn.ok()) return nullptr;
    Engine *engine = self->engine;
    Settings wanted = engine->settings();
    wanted.l = l;
    const std::string refused = tessaradyn::engine::settings_refusal(wanted);
    if (!refused.empty()) {
        PyErr_SetString(PyExc_ValueError, refused.c_str());
        return nullptr;
    }
    const bool done = released([&] { engine->rescale(l); });
    if (!done) return nullptr;
    return PyFloat_FromDouble(engine->penergy());
}

// set_bonds(bondpairs) -> penergy: a new bond table (one entry per atom,
// as the constructor takes it), then the forces, energies and a list at
// the current positions, as evaluate() gives them.
PyObject *engine_set_bonds(EngineObject *self, PyObject *args) {
    PyObject *bonds_arg;
    if (!PyArg_ParseTuple(args, "O:set_bonds", &bonds_arg)) return nullptr;
    if (!ready(self)) return nullptr;
    PyArrayObject *bonds = reinterpret_cast<PyArrayObject *>(
        PyArray_FROMANY(bonds_arg, NPY_INT32, 1, 1, NPY_ARRAY_IN_ARRAY));
    if (!bonds) return nullptr;
    const int32_t *b = static_cast<const int32_t *>(PyArray_DATA(bonds));
    const std::string refused =
        tessaradyn::engine::bonds_refusal(b, PyArray_DIM(bonds, 0), PyArray_DIM(self->pos, 0));
    if (!refused.empty()) {
        Py_DECREF(bonds);
        PyErr_SetString(PyExc_ValueError, refused.c_str());
        return nullptr;
    }
    Turn turn(self);
    if (!turn.ok()) {
        Py_DECREF(bonds);
        return nullptr;
    }
    Engine *engine = self->engine;
    const bool done = released([&] {
        engine->set_bonds(b);
        engine->evaluate_after_new_bonds();
    });
    Py_DECREF(bonds);
    if (!done) return nullptr;
    return PyFloat_FromDouble(engine->penergy());
}

// virial() -> (pair, kinetic): the tensors of virial.h as tuples of
// dim (dim + 1) / 2 components (xx, yy, zz, xy, xz, yz).
PyObject *engine_virial(EngineObject *self, PyObject *) {
    if (!ready(self)) return nullptr;
    Turn turn(self);
    if (!turn.ok()) return nullptr;
    Engine *engine = self->engine;
    const int dim = static_cast<int>(PyArray_DIM(self->pos, 1));
    const int count = dim * (dim + 1) / 2;
    tessaradyn::engine::Virial v;
    const bool done = released([&] { v = engine->virial(); });
    if (!done) return nullptr;
    PyObject *pair = PyTuple_New(count);
    PyObject *kinetic = pair ? PyTuple_New(count) : nullptr;
    if (!kinetic) {
        Py_XDECREF(pair);
        return nullptr;
    }
    for (int c = 0; c < count; ++c) {
        PyTuple_SET_ITEM(pair, c, PyFloat_FromDouble(v.pair[c]));
        PyTuple_SET_ITEM(kinetic, c, PyFloat_FromDouble(v.kinetic[c]));
    }
    return Py_BuildValue("(NN)", pair, kinetic);
}

PyObject *get_box(EngineObject *self, void *) {
    return ready(self) ? PyFloat_FromDouble(self->engine->settings().l) : nullptr;
}
PyObject *get_step(EngineObject *self, void *) {
    return ready(self) ? PyLong_FromLongLong(self->engine->step()) : nullptr;
}
PyObject *get_penergy(EngineObject *self, void *) {
    return ready(self) ? PyFloat_FromDouble(self->engine->penergy()) : nullptr;
}
PyObject *get_kenergy(EngineObject *self, void *) {
    return ready(self) ? PyFloat_FromDouble(self->engine->kenergy()) : nullptr;
}
PyObject *get_builds(EngineObject *self, void *) {
    return ready(self) ? PyLong_FromLongLong(self->engine->builds()) : nullptr;
}
PyObject *get_pairs(EngineObject *self, void *) {
    return ready(self) ? PyLong_FromLongLong(self->engine->listed_pairs()) : nullptr;
}
PyObject *get_prunes(EngineObject *self, void *) {
    return ready(self) ? PyLong_FromLongLong(self->engine->prunes()) : nullptr;
}
PyObject *get_outer_skin(EngineObject *self, void *) {
    return ready(self) ? PyFloat_FromDouble(self->engine->settings().outer_skin) : nullptr;
}
int set_outer_skin(EngineObject *self, PyObject *value, void *) {
    if (!ready(self)) return -1;
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "outer_skin cannot be deleted");
        return -1;
    }
    const double outer = PyFloat_AsDouble(value);
    if (outer == -1.0 && PyErr_Occurred()) return -1;
    if (!(outer == outer)) {
        PyErr_SetString(PyExc_ValueError, "outer_skin must be a number");
        return -1;
    }
    Turn turn(self);
    if (!turn.ok()) return -1;
    self->engine->set_outer_skin(outer);
    return 0;
}
PyObject *get_rebuild_seconds(EngineObject *self, void *) {
    return ready(self) ? PyFloat_FromDouble(self->engine->rebuild_seconds()) : nullptr;
}
PyObject *get_threads(EngineObject *self, void *) {
    return ready(self) ? PyLong_FromLong(self->engine->threads()) : nullptr;
}
int set_threads(EngineObject *self, PyObject *value, void *) {
    if (!ready(self)) return -1;
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "threads cannot be deleted");
        return -1;
    }
    const long n = PyLong_AsLong(value);
    if (n == -1 && PyErr_Occurred()) return -1;
    if (n < 1 || n > 4096) {
        PyErr_SetString(PyExc_ValueError, "threads must be 1 to 4096");
        return -1;
    }
    Turn turn(self);
    if (!turn.ok()) return -1;
    self->engine->set_threads(static_cast<int>(n));
    return 0;
}

PyObject *get_vectorised(EngineObject *self, void *) {
    if (!ready(self)) return nullptr;
    return PyBool_FromLong(self->engine->vectorised());
}
// The truth of a switch's new value: 1, 0, or -1 with the error set (a
// switch cannot be deleted).
int switch_value(PyObject *value, const char *name) {
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "%s cannot be deleted", name);
        return -1;
    }
    return PyObject_IsTrue(value);
}

int set_vectorised(EngineObject *self, PyObject *value, void *) {
    if (!ready(self)) return -1;
    const int on = switch_value(value, "vectorised");
    if (on < 0) return -1;
    Turn turn(self);
    if (!turn.ok()) return -1;
    self->engine->set_vectorised(on != 0);
    return 0;
}

PyObject *get_sort(EngineObject *self, void *) {
    if (!ready(self)) return nullptr;
    return PyBool_FromLong(self->engine->sorted());
}
int set_sort(EngineObject *self, PyObject *value, void *) {
    if (!ready(self)) return -1;
    const int on = switch_value(value, "sort");
    if (on < 0) return -1;
    Turn turn(self);
    if (!turn.ok()) return -1;
    Engine *engine = self->engine;
    const bool done = released([&] { engine->set_sorted(on != 0); });
    if (!done) return -1;
    return 0;
}

PyMethodDef engine_methods[] = {
    {"run", reinterpret_cast<PyCFunction>(engine_run), METH_VARARGS,
     "run(nsteps) -> (penergy, kenergy): advance up to nsteps steps; the energies after "
     "each step taken (fewer when the energy stopped being finite)"},
    {"evaluate", reinterpret_cast<PyCFunction>(engine_evaluate), METH_NOARGS,
     "evaluate() -> penergy: forces (into accel) and energies at the current positions"},
    {"set_box", reinterpret_cast<PyCFunction>(engine_set_box), METH_VARARGS,
     "set_box(l) -> penergy: the box edge l for positions already scaled into it, then "
     "the forces (into accel) and the energies there, as evaluate(); the neighbour list "
     "is kept where it still holds"},
    {"set_bonds", reinterpret_cast<PyCFunction>(engine_set_bonds), METH_VARARGS,
     "set_bonds(bondpairs) -> penergy: a new bond table, then forces (into accel) and "
     "energies at the current positions"},
    {"virial", reinterpret_cast<PyCFunction>(engine_virial), METH_NOARGS,
     "virial() -> (pair, kinetic): the pair virial sum of (r_i - r_j)_a f_b and the "
     "kinetic sum of v_a v_b at the current state, components xx, yy, zz, xy, xz, yz "
     "(2D: xx, yy, xy)"},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef engine_getset[] = {
    {"step", reinterpret_cast<getter>(get_step), nullptr, "the step of the state", nullptr},
    {"l", reinterpret_cast<getter>(get_box), nullptr, "the box edge (set_box changes it)",
     nullptr},
    {"penergy", reinterpret_cast<getter>(get_penergy), nullptr, "potential energy", nullptr},
    {"kenergy", reinterpret_cast<getter>(get_kenergy), nullptr, "kinetic energy", nullptr},
    {"builds", reinterpret_cast<getter>(get_builds), nullptr, "neighbour-list builds", nullptr},
    {"listed_pairs", reinterpret_cast<getter>(get_pairs), nullptr,
     "entries of the neighbour list (each pair twice)", nullptr},
    {"rebuild_seconds", reinterpret_cast<getter>(get_rebuild_seconds), nullptr,
     "seconds spent building and pruning neighbour lists", nullptr},
    {"prunes", reinterpret_cast<getter>(get_prunes), nullptr,
     "neighbour lists pruned from the outer list (builds counts the full builds)", nullptr},
    {"outer_skin", reinterpret_cast<getter>(get_outer_skin),
     reinterpret_cast<setter>(set_outer_skin),
     "reach beyond rc of an outer list the neighbour list is pruned from, from the next "
     "build on; at most skin (the default, 0): none; negative: the engine's choice "
     "(never changes a result)",
     nullptr},
    {"threads", reinterpret_cast<getter>(get_threads), reinterpret_cast<setter>(set_threads),
     "threads the engine runs on (never changes a result)", nullptr},
    {"vectorised", reinterpret_cast<getter>(get_vectorised),
     reinterpret_cast<setter>(set_vectorised),
     "whether the AVX2 path runs (where the processor has it; never changes a result)",
     nullptr},
    {"sort", reinterpret_cast<getter>(get_sort), reinterpret_cast<setter>(set_sort),
     "whether the engine keeps the atoms in its own storage order, cell after cell, "
     "chosen at each list build (never changes a result)",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject EngineType = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyObject *philox(PyObject *, PyObject *args) {
    unsigned long long c0, c1, c2, c3, k0, k1;
    if (!PyArg_ParseTuple(args, "(KKKK)(KK):philox", &c0, &c1, &c2, &c3, &k0, &k1))
        return nullptr;
    const auto w = tessaradyn::engine::philox4x64({c0, c1, c2, c3}, k0, k1);
    return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(w[0]),
                         static_cast<unsigned long long>(w[1]),
                         static_cast<unsigned long long>(w[2]),
                         static_cast<unsigned long long>(w[3]));
}

PyObject *normals(PyObject *, PyObject *args) {
    unsigned long long x0, x1, x2, x3;
    if (!PyArg_ParseTuple(args, "(KKKK):normals", &x0, &x1, &x2, &x3)) return nullptr;
    const auto z = tessaradyn::engine::normals_of({x0, x1, x2, x3});
    return Py_BuildValue("(dddd)", z[0], z[1], z[2], z[3]);
}

PyObject *thermostat_normals(PyObject *, PyObject *args) {
    unsigned long long seed, stream, step, half;
    long long atoms;
    if (!PyArg_ParseTuple(args, "KKKLK:thermostat_normals", &seed, &stream, &step, &atoms, &half))
        return nullptr;
    if (atoms < 0) {
        PyErr_SetString(PyExc_ValueError, "atoms must be zero or more");
        return nullptr;
    }
    npy_intp shape[2] = {static_cast<npy_intp>(atoms), 4};
    PyObject *out = PyArray_SimpleNew(2, shape, NPY_FLOAT64);
    if (!out) return nullptr;
    double *z = static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(out)));
    Py_BEGIN_ALLOW_THREADS
    for (long long i = 0; i < atoms; ++i) {
        const auto w = tessaradyn::engine::thermostat_normals(seed, stream, step, i, half);
        for (int a = 0; a < 4; ++a) z[4 * i + a] = w[a];
    }
    Py_END_ALLOW_THREADS
    return out;
}

PyMethodDef module_methods[] = {
    {"philox", philox, METH_VARARGS,
     "philox((c0, c1, c2, c3), (k0, k1)) -> the four words of Philox4x64-10"},
    {"normals", normals, METH_VARARGS,
     "normals((w0, w1, w2, w3)) -> the four normals of one Philox block"},
    {"thermostat_normals", thermostat_normals, METH_VARARGS,
     "thermostat_normals(seed, stream, step, atoms, half) -> (atoms, 4) normals of the "
     "thermostat's O half step"},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_engine",
                          "The melt driver's compiled time loop.", -1, module_methods};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit__engine(void) {
    import_array();
    EngineType.tp_name = "tessaradyn_melt._engine.Engine";
    EngineType.tp_basicsize = sizeof(EngineObject);
    EngineType.tp_flags = Py_TPFLAGS_DEFAULT;
    EngineType.tp_doc = "A melt's state advanced in place, many steps per call.";
    EngineType.tp_new = PyType_GenericNew;
    EngineType.tp_init = reinterpret_cast<initproc>(engine_init);
    EngineType.tp_dealloc = reinterpret_cast<destructor>(engine_dealloc);
    EngineType.tp_methods = engine_methods;
    EngineType.tp_getset = engine_getset;
    if (PyType_Ready(&EngineType) < 0) return nullptr;
    PyObject *module = PyModule_Create(&module_def);
    if (!module) return nullptr;
    Py_INCREF(&EngineType);
    if (PyModule_AddObject(module, "Engine", reinterpret_cast<PyObject *>(&EngineType)) < 0) {
        Py_DECREF(&EngineType);
        Py_DECREF(module);
        return nullptr;
    }
    PyModule_AddIntConstant(module, "BLOCK_ATOMS", tessaradyn::engine::kBlockAtoms);
    return module;
}
