// The interpreter's generic protocols, spelled so that the search logic reads
// as its steps: every helper returns an owning Ref (empty when an error is
// set) or a truth value that is -1 when an error is set.
#pragma once

#include <Python.h>

#include "module/compat.hpp"
#include "module/ref.hpp"

namespace aurisect {

inline Ref get_attr(PyObject* object, PyObject* name) { return Ref::steal(PyObject_GetAttr(object, name)); }

inline bool set_attr(PyObject* object, PyObject* name, PyObject* value)
{
    return PyObject_SetAttr(object, name, value) == 0;
}

// Truth value of `left <op> right`: the rich comparison, then its truth.
inline int compare(PyObject* left, PyObject* right, int op)
{
    Ref result = Ref::steal(PyObject_RichCompare(left, right, op));
    if (!result) {
        return -1;
    }
    return PyObject_IsTrue(result.borrow());
}

inline Ref subtract(PyObject* left, PyObject* right) { return Ref::steal(PyNumber_Subtract(left, right)); }
inline Ref add(PyObject* left, PyObject* right) { return Ref::steal(PyNumber_Add(left, right)); }
inline Ref true_divide(PyObject* left, PyObject* right) { return Ref::steal(PyNumber_TrueDivide(left, right)); }
inline Ref floor_divide(PyObject* left, PyObject* right) { return Ref::steal(PyNumber_FloorDivide(left, right)); }
inline Ref absolute(PyObject* value) { return Ref::steal(PyNumber_Absolute(value)); }
inline Ref new_int(long value) { return Ref::steal(PyLong_FromLong(value)); }

inline Ref call(PyObject* callable, PyObject* const* args, size_t nargs, PyObject* kwnames = nullptr)
{
    return Ref::steal(compat::vectorcall(callable, args, nargs, kwnames));
}

inline Ref call(PyObject* callable) { return call(callable, nullptr, 0); }

inline Ref call(PyObject* callable, PyObject* arg) { return call(callable, &arg, 1); }

// Looks the method up on the object by name at this moment and calls it.
Ref call_method(PyObject* self, PyObject* name);
Ref call_method(PyObject* self, PyObject* name, PyObject* arg);

// A module global: the module's namespace first, then the interpreter's
// builtins; NameError when the name is in neither.
Ref lookup_global(PyObject* globals, PyObject* name);

// Raises an instance made by calling the exception class with the text.
void raise_message(PyObject* exception_class, const char* text);

}  // namespace aurisect
