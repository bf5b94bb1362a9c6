// The state arrays the engine's Python types hold and advance in place;
// included by each binding after Python's and NumPy's headers.
#ifndef TESSARADYN_ENGINE_PYTHON_ARRAYS_H
#define TESSARADYN_ENGINE_PYTHON_ARRAYS_H

namespace tessaradyn {
namespace engine {

// A float64, Fortran-contiguous, writeable (natom, dim) array, or NULL
// with an exception set; natom < 0 takes any shape (the first array).
inline PyArrayObject *state_array(PyObject *object, const char *name, npy_intp natom, npy_intp dim) {
    if (!PyArray_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be a NumPy array", name);
        return nullptr;
    }
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(object);
    if (PyArray_TYPE(a) != NPY_FLOAT64 || PyArray_NDIM(a) != 2 ||
        !PyArray_IS_F_CONTIGUOUS(a) || !PyArray_ISWRITEABLE(a) || !PyArray_ISALIGNED(a)) {
        PyErr_Format(PyExc_ValueError,
                     "%s must be a writeable Fortran-ordered float64 (natom, dim) array", name);
        return nullptr;
    }
    if (natom >= 0 && (PyArray_DIM(a, 0) != natom || PyArray_DIM(a, 1) != dim)) {
        PyErr_Format(PyExc_ValueError, "%s must have the shape of pos", name);
        return nullptr;
    }
    return a;
}

}  // namespace engine
}  // namespace tessaradyn

#endif  // TESSARADYN_ENGINE_PYTHON_ARRAYS_H
