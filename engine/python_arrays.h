// The state arrays the engine's Python types hold and advance in place,
// and the one-call-at-a-time rule of those types; included by each binding
// after Python's and NumPy's headers.
#ifndef TESSARADYN_ENGINE_PYTHON_ARRAYS_H
#define TESSARADYN_ENGINE_PYTHON_ARRAYS_H

#include <atomic>
#include <new>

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

// work() without the interpreter lock; false with MemoryError set where
// memory ran out.
template <class Work>
bool released(Work &&work) {
    bool no_memory = false;
    Py_BEGIN_ALLOW_THREADS
    try {
        work();
    } catch (const std::bad_alloc &) {
        no_memory = true;
    }
    Py_END_ALLOW_THREADS
    if (no_memory) PyErr_NoMemory();
    return !no_memory;
}

// One call at a time per object: its busy flag held for the call's
// length, or a RuntimeError that names what is running (ok() false).
class CallTurn {
  public:
    CallTurn(std::atomic<bool> *busy, const char *what) : busy_(busy) {
        bool expected = false;
        ok_ = busy->compare_exchange_strong(expected, true);
        if (!ok_) PyErr_Format(PyExc_RuntimeError, "the %s is running in another thread", what);
    }
    ~CallTurn() {
        if (ok_) busy_->store(false);
    }
    CallTurn(const CallTurn &) = delete;
    CallTurn &operator=(const CallTurn &) = delete;
    bool ok() const { return ok_; }

  private:
    std::atomic<bool> *busy_;
    bool ok_;
};

}  // namespace engine
}  // namespace tessaradyn

#endif  // TESSARADYN_ENGINE_PYTHON_ARRAYS_H
