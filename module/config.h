/*
 * How the module is built: the configuration another module built from
 * this source sets (see Tessaradynmodule.cpp), the runtime's and the
 * kernel's headers, and the spellings that differ between Python 2.7 and
 * Python 3.
 */
#ifndef TESSARADYN_MODULE_CONFIG_H
#define TESSARADYN_MODULE_CONFIG_H

#include "fortranobject.h"

#include <stdint.h>
#include <string.h>

#ifdef TESSARADYN_KERNEL_HEADER
#include TESSARADYN_KERNEL_HEADER
#else
#include "../kernel/Tessaradyn.h"
#endif

#ifndef TESSARADYN_MODULE
#define TESSARADYN_MODULE Tessaradyn
#endif
#ifndef TESSARADYN_KERNEL
#define TESSARADYN_KERNEL(routine) routine
#endif
#ifndef TESSARADYN_RELEASE_GIL
#define TESSARADYN_RELEASE_GIL 0
#endif
#ifndef TESSARADYN_EXTRA_DOC
#define TESSARADYN_EXTRA_DOC ""
#endif

#define TESSARADYN_STRING_(name) #name
#define TESSARADYN_STRING(name) TESSARADYN_STRING_(name)
#define TESSARADYN_JOIN_(a, b) a##b
#define TESSARADYN_JOIN(a, b) TESSARADYN_JOIN_(a, b)
#define MODULE_NAME TESSARADYN_STRING(TESSARADYN_MODULE)

#if PY_MAJOR_VERSION >= 3
#define TESSARADYN_PY3 1
#define PyText_FromString PyUnicode_FromString
#define Integer_Check PyLong_Check
#define Bytes_Check PyBytes_Check
#define Number_Int PyNumber_Long
#define SET_OB_TYPE(obj, type) Py_SET_TYPE((obj), (type))
#else
#define TESSARADYN_PY3 0
#define PyText_FromString PyString_FromString
#define Integer_Check PyInt_Check
#define Bytes_Check PyString_Check
#define Number_Int PyNumber_Int
#define SET_OB_TYPE(obj, type) (Py_TYPE(obj) = (type))
#endif

#define TESSARADYN_EXPORT extern "C" __attribute__((visibility("default")))

/* ------------------------------------------------------------------ */
/* The module and its error type, set only by the initialiser.         */

static PyObject *Tessaradyn_module;
static PyObject *Tessaradyn_error;

#endif /* TESSARADYN_MODULE_CONFIG_H */
