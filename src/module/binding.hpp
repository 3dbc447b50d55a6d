// Argument binding for the module's functions: positional arguments, then
// keywords, then defaults, with the interpreter-style TypeError messages.
#pragma once

#include <Python.h>

#include "module/function.hpp"

namespace aurisect {

// Raises the TypeError for a call with `given` positional arguments, too few
// or too many for the parameters.
void raise_count_error(const FunctionInfo* info, Py_ssize_t given, bool too_few);

// Binding of a call without keywords; inline, as most calls are of this kind.
inline bool bind_positional(const FunctionInfo* info, PyObject* const* args, Py_ssize_t nargs, PyObject** bound)
{
    if (nargs < info->required_count) {
        raise_count_error(info, nargs, true);
        return false;
    }
    const Py_ssize_t count = info->parameter_count;
    if (nargs > count) {
        raise_count_error(info, nargs, false);
        return false;
    }
    // Every parameter after the given ones has a default (nargs is at least
    // the required count).
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        bound[i] = args[i];
    }
    for (Py_ssize_t i = nargs; i < count; ++i) {
        bound[i] = PyTuple_GET_ITEM(info->defaults, i - info->required_count);
    }
    return true;
}

// Fills `bound` (one slot per parameter, borrowed from the call) from a
// vectorcall argument list. Returns false with a TypeError set when the call
// does not fit the parameters.
bool bind_arguments(const FunctionInfo* info, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** bound);

}  // namespace aurisect
