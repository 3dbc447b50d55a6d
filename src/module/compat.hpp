// The few C API spellings that differ between the interpreter versions the
// module builds for. Nothing outside this header tests PY_VERSION_HEX.
#pragma once

#include <Python.h>

namespace aurisect::compat {

#if PY_VERSION_HEX < 0x03090000
constexpr unsigned long kHaveVectorcall = _Py_TPFLAGS_HAVE_VECTORCALL;

inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
}
#else
constexpr unsigned long kHaveVectorcall = Py_TPFLAGS_HAVE_VECTORCALL;

inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
}
#endif

}  // namespace aurisect::compat
