// tessaradyn_melt._bridging: one double-bridging stage (bridging.h) as a
// Python function, for bridging.py's Bridging(..., compiled=True).
//
// stage(pos, beads, l, temperature, rc, reach, exclude_bonded, seed, stream,
//       step, attempts, threads=1) -> (beads after, attempted, accepted, empty)
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstring>
#include <new>
#include <vector>

#include "bridging.h"

namespace {

using tessaradyn::engine::BridgingCounts;
using tessaradyn::engine::BridgingSettings;
using tessaradyn::engine::BridgingStage;

template <int DIM>
BridgingCounts run_stage(const double *pos, int64_t natom, std::vector<int64_t> &beads,
                         int64_t length, const BridgingSettings &s, int64_t attempts,
                         uint64_t step) {
    BridgingStage<DIM> stage(pos, natom, beads, length, s);
    const BridgingCounts counts = stage.run(attempts, step);
    beads = stage.beads();
    return counts;
}

PyObject *stage(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"pos", "beads", "l", "temperature", "rc", "reach",
                                     "exclude_bonded", "seed", "stream", "step", "attempts",
                                     "threads", nullptr};
    PyObject *pos_arg, *beads_arg;
    BridgingSettings s;
    int exclude_bonded = 0;
    unsigned long long seed = 0, stream = 0, step = 0;
    long long attempts = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOddddpKKKL|i:stage",
                                     const_cast<char **>(keywords), &pos_arg, &beads_arg, &s.l,
                                     &s.temperature, &s.rc, &s.reach, &exclude_bonded, &seed,
                                     &stream, &step, &attempts, &s.threads))
        return nullptr;
    s.exclude_bonded = exclude_bonded != 0;
    s.seed = seed;
    s.stream = stream;
    PyArrayObject *pos = reinterpret_cast<PyArrayObject *>(PyArray_FROMANY(
        pos_arg, NPY_FLOAT64, 2, 2, NPY_ARRAY_F_CONTIGUOUS | NPY_ARRAY_ALIGNED));
    if (!pos) return nullptr;
    PyArrayObject *beads_in = reinterpret_cast<PyArrayObject *>(
        PyArray_FROMANY(beads_arg, NPY_INT64, 2, 2, NPY_ARRAY_IN_ARRAY));
    if (!beads_in) {
        Py_DECREF(pos);
        return nullptr;
    }
    const int64_t natom = PyArray_DIM(pos, 0), dim = PyArray_DIM(pos, 1);
    const int64_t nchains = PyArray_DIM(beads_in, 0), length = PyArray_DIM(beads_in, 1);
    const char *refusal = nullptr;
    if (dim < 1 || dim > 3) refusal = "pos must have 1 to 3 columns";
    else if (nchains * length != natom || length < 2)
        refusal = "beads must hold every atom of pos once, on chains of two beads or more";
    else if (attempts < 0) refusal = "attempts must not be negative";
    else if (s.threads < 1) refusal = "threads must be at least 1";
    std::vector<int64_t> beads;
    if (!refusal) {
        const int64_t *b = static_cast<const int64_t *>(PyArray_DATA(beads_in));
        beads.assign(b, b + natom);
        std::vector<char> seen(natom, 0);
        for (int64_t a : beads) {
            if (a < 0 || a >= natom || seen[a]) {
                refusal = "beads must hold every atom of pos once, on chains of two beads or more";
                break;
            }
            seen[a] = 1;
        }
    }
    Py_DECREF(beads_in);
    if (refusal) {
        Py_DECREF(pos);
        PyErr_SetString(PyExc_ValueError, refusal);
        return nullptr;
    }
    const double *x = static_cast<const double *>(PyArray_DATA(pos));
    BridgingCounts counts;
    bool no_memory = false;
    Py_BEGIN_ALLOW_THREADS
    try {
        if (dim == 1) counts = run_stage<1>(x, natom, beads, length, s, attempts, step);
        else if (dim == 2) counts = run_stage<2>(x, natom, beads, length, s, attempts, step);
        else counts = run_stage<3>(x, natom, beads, length, s, attempts, step);
    } catch (const std::bad_alloc &) {
        no_memory = true;
    }
    Py_END_ALLOW_THREADS
    Py_DECREF(pos);
    if (no_memory) return PyErr_NoMemory();
    npy_intp shape[2] = {static_cast<npy_intp>(nchains), static_cast<npy_intp>(length)};
    PyObject *out = PyArray_SimpleNew(2, shape, NPY_INT64);
    if (!out) return nullptr;
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(out)), beads.data(),
                beads.size() * sizeof(int64_t));
    return Py_BuildValue("(NLLL)", out, static_cast<long long>(counts.attempted),
                         static_cast<long long>(counts.accepted),
                         static_cast<long long>(counts.empty));
}

PyMethodDef methods[] = {
    {"stage", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(stage)),
     METH_VARARGS | METH_KEYWORDS,
     "stage(pos, beads, l, temperature, rc, reach, exclude_bonded, seed, stream, step, "
     "attempts, threads=1) -> (beads, attempted, accepted, empty): one double-bridging stage "
     "(threads never change a result)"},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_bridging",
                          "The compiled double-bridging stage.", -1, methods};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit__bridging(void) {
    import_array();
    return PyModule_Create(&module_def);
}
