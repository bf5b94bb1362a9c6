// tessaradyn_melt._bridging: one double-bridging stage (bridging.h) as a
// Python function, for bridging.py's Bridging(..., compiled=True).
//
// stage(pos, beads, l, temperature, rc, reach, exclude_bonded, seed, stream,
//       step, attempts, threads=1) -> (beads after, attempted, accepted, empty)
// candidates(pos, beads, l, temperature, rc, reach, exclude_bonded)
//       -> (moves (m, 4), dU (m,), acceptance probability (m,)), sorted
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstring>
#include <new>
#include <vector>

#include "bridging.h"
#include "python_arrays.h"

namespace {

using tessaradyn::engine::BridgingCounts;
using tessaradyn::engine::BridgingMove;
using tessaradyn::engine::BridgingSettings;
using tessaradyn::engine::BridgingStage;
using tessaradyn::engine::released;

// Lets candidates() copy the whole vector of moves with one memcpy, each move becoming one row of
// four int64 values. A further field in the struct would stop the build here rather than shift the
// rows.
static_assert(sizeof(BridgingMove) == 4 * sizeof(int64_t), "a move is four atom numbers");

const char kBadBeads[] = "beads must hold every atom of pos once, on chains of two beads or more";

// The positions (float64, Fortran-ordered, a copy where needed) and the
// beads (checked: every atom once), or false with an exception set.
struct Melt {
    // An owned reference, null until load() sets it. The destructor drops it, so the early returns
    // of the callers need no cleanup.
    PyArrayObject *pos = nullptr;
    int64_t natom = 0, dim = 0, nchains = 0, length = 0;
    std::vector<int64_t> beads;

    ~Melt() { Py_XDECREF(pos); }

    // Column-major: coordinate a of atom i is at x()[i + a * natom].
    const double *x() const { return static_cast<const double *>(PyArray_DATA(pos)); }

    bool load(PyObject *pos_arg, PyObject *beads_arg) {
        // The result is either the argument itself with one more reference or a converted copy, so
        // it is only read here.
        pos = reinterpret_cast<PyArrayObject *>(PyArray_FROMANY(
            pos_arg, NPY_FLOAT64, 2, 2, NPY_ARRAY_F_CONTIGUOUS | NPY_ARRAY_ALIGNED));
        if (!pos) return false;
        // C order keeps each chain's beads contiguous, chain after chain, which the flat copy
        // below relies on.
        PyArrayObject *b = reinterpret_cast<PyArrayObject *>(
            PyArray_FROMANY(beads_arg, NPY_INT64, 2, 2, NPY_ARRAY_IN_ARRAY));
        if (!b) return false;
        natom = PyArray_DIM(pos, 0);
        dim = PyArray_DIM(pos, 1);
        nchains = PyArray_DIM(b, 0);
        length = PyArray_DIM(b, 1);
        // A refusal is only noted at first, so that b is released in one place before the
        // exception is raised.
        const char *refusal = nullptr;
        if (dim < 1 || dim > 3) refusal = "pos must have 1 to 3 columns";
        else if (nchains * length != natom || length < 2) refusal = kBadBeads;
        if (!refusal) {
            const int64_t *first = static_cast<const int64_t *>(PyArray_DATA(b));
            beads.assign(first, first + natom);
            // The table has exactly natom entries, so if none is out of range or repeated, none is
            // missing either: {0, 1, 1, 3} for 4 atoms fails at the second 1. The range is tested
            // before seen is indexed.
            std::vector<char> seen(natom, 0);
            for (int64_t a : beads) {
                if (a < 0 || a >= natom || seen[a]) {
                    refusal = kBadBeads;
                    break;
                }
                seen[a] = 1;
            }
        }
        Py_DECREF(b);
        if (refusal) PyErr_SetString(PyExc_ValueError, refusal);
        return !refusal;
    }
};

// The stage lives only for this call, so work must copy out whatever it wants to keep.
template <int DIM, class Work>
void with_stage(const Melt &m, const BridgingSettings &s, Work &&work) {
    BridgingStage<DIM> stage(m.x(), m.natom, m.beads, m.length, s);
    work(stage);
}

// work(stage) on the stage of m's dimension, without the interpreter lock;
// false with MemoryError set where memory ran out.
template <class Work>
bool on_stage(const Melt &m, const BridgingSettings &s, Work &&work) {
    // Without the lock, work must not touch Python objects or raise exceptions; it fills plain C++
    // variables. It is compiled for all three dimensions, hence the auto & parameter of the
    // callers' lambdas. The last branch means 3, as load() admits only 1 to 3.
    return released([&] {
        if (m.dim == 1) with_stage<1>(m, s, work);
        else if (m.dim == 2) with_stage<2>(m, s, work);
        else with_stage<3>(m, s, work);
    });
}

PyObject *stage(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"pos", "beads", "l", "temperature", "rc", "reach",
                                     "exclude_bonded", "seed", "stream", "step", "attempts",
                                     "threads", nullptr};
    PyObject *pos_arg, *beads_arg;
    BridgingSettings s;
    // The "p" format writes a C int, so a bool cannot be its target.
    int exclude_bonded = 0;
    unsigned long long seed = 0, stream = 0, step = 0;
    long long attempts = 0;
    // The two objects are borrowed references and are not released here. An omitted threads leaves
    // s.threads at the value it already had.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOddddpKKKL|i:stage",
                                     const_cast<char **>(keywords), &pos_arg, &beads_arg, &s.l,
                                     &s.temperature, &s.rc, &s.reach, &exclude_bonded, &seed,
                                     &stream, &step, &attempts, &s.threads))
        return nullptr;
    s.exclude_bonded = exclude_bonded != 0;
    s.seed = seed;
    s.stream = stream;
    if (attempts < 0) {
        PyErr_SetString(PyExc_ValueError, "attempts must not be negative");
        return nullptr;
    }
    if (s.threads < 1) {
        PyErr_SetString(PyExc_ValueError, "threads must be at least 1");
        return nullptr;
    }
    Melt m;
    if (!m.load(pos_arg, beads_arg)) return nullptr;
    BridgingCounts counts;
    std::vector<int64_t> beads;
    // The counts and the beads are taken while the stage still exists, the beads after run() so
    // that they are the resulting ones.
    if (!on_stage(m, s, [&](auto &stage) {
            counts = stage.run(attempts, step);
            beads = stage.beads();
        }))
        return nullptr;
    npy_intp shape[2] = {static_cast<npy_intp>(m.nchains), static_cast<npy_intp>(m.length)};
    PyObject *out = PyArray_SimpleNew(2, shape, NPY_INT64);
    if (!out) return nullptr;
    // The new array is contiguous in C order, so the flat beads fall into rows of one chain each.
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(out)), beads.data(),
                beads.size() * sizeof(int64_t));
    // "N" hands the reference to out over to the tuple, so it must not be released afterwards.
    return Py_BuildValue("(NLLL)", out, static_cast<long long>(counts.attempted),
                         static_cast<long long>(counts.accepted),
                         static_cast<long long>(counts.empty));
}

PyObject *candidates(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"pos", "beads", "l", "temperature", "rc", "reach",
                                     "exclude_bonded", nullptr};
    PyObject *pos_arg, *beads_arg;
    BridgingSettings s;
    int exclude_bonded = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOddddp:candidates",
                                     const_cast<char **>(keywords), &pos_arg, &beads_arg, &s.l,
                                     &s.temperature, &s.rc, &s.reach, &exclude_bonded))
        return nullptr;
    s.exclude_bonded = exclude_bonded != 0;
    Melt m;
    if (!m.load(pos_arg, beads_arg)) return nullptr;
    std::vector<BridgingMove> moves;
    std::vector<double> du, chance;
    if (!on_stage(m, s, [&](auto &stage) { stage.candidates(moves, du, chance); }))
        return nullptr;
    // The one-dimensional arrays below read only shape[0], the number of moves.
    npy_intp shape[2] = {static_cast<npy_intp>(moves.size()), 4};
    PyObject *table = PyArray_SimpleNew(2, shape, NPY_INT64);
    PyObject *du_out = PyArray_SimpleNew(1, shape, NPY_FLOAT64);
    PyObject *chance_out = PyArray_SimpleNew(1, shape, NPY_FLOAT64);
    // One test serves all three allocations; whichever succeeded are released, and the failed one
    // has set the exception.
    if (!table || !du_out || !chance_out) {
        Py_XDECREF(table);
        Py_XDECREF(du_out);
        Py_XDECREF(chance_out);
        return nullptr;
    }
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    // The result is then arrays of shapes (0, 4), (0,) and (0,).
    if (!moves.empty()) {
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(table)), moves.data(),
                    moves.size() * sizeof(BridgingMove));
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(du_out)), du.data(),
                    du.size() * sizeof(double));
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(chance_out)), chance.data(),
                    chance.size() * sizeof(double));
    }
    return Py_BuildValue("(NNN)", table, du_out, chance_out);
}

// The functions take a third argument, kwargs, which PyCFunction lacks; METH_KEYWORDS makes the
// interpreter pass it. The cast by way of void (*)(void) avoids a warning about mismatched
// function types. The table must outlive the module, hence its static storage.
PyMethodDef methods[] = {
    {"stage", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(stage)),
     METH_VARARGS | METH_KEYWORDS,
     "stage(pos, beads, l, temperature, rc, reach, exclude_bonded, seed, stream, step, "
     "attempts, threads=1) -> (beads, attempted, accepted, empty): one double-bridging stage "
     "(threads never change a result)"},
    {"candidates", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(candidates)),
     METH_VARARGS | METH_KEYWORDS,
     "candidates(pos, beads, l, temperature, rc, reach, exclude_bonded) -> (moves, dU, "
     "probability): the candidate moves of the table, sorted, each with its energy change "
     "and acceptance probability"},
    {nullptr, nullptr, 0, nullptr}};

// The size -1 declares that the module keeps no per-module state and does not support
// sub-interpreters.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_bridging",
                          "The compiled double-bridging stage.", -1, methods};

}  // namespace

// The import system looks this symbol up by name, so it must stay exported and match the module's
// last name component, _bridging.
extern "C" __attribute__((visibility("default"))) PyObject *PyInit__bridging(void) {
    // Fills NumPy's function table, which every PyArray_ call above goes through. On failure the
    // macro itself returns null from this function with an exception set.
    import_array();
    return PyModule_Create(&module_def);
}
