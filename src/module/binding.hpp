// Argument binding for the module's functions: positional arguments, then
// keywords, then defaults, with the interpreter-style TypeError messages.
#pragma once

#include <Python.h>

#include "module/function.hpp"

namespace aurisect {

// Fills `bound` (one slot per parameter, borrowed from the call) from a
// vectorcall argument list. Returns false with a TypeError set when the call
// does not fit the parameters.
bool bind_arguments(const FunctionInfo* info, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** bound);

}  // namespace aurisect
