// The interpreter's generic protocols, spelled so that the search logic reads
// as its steps: every helper returns an owning Ref (empty when an error is
// set) or a truth value that is -1 when an error is set.
#pragma once

#include <Python.h>

#include <cmath>

#include "module/compat.hpp"
#include "module/ref.hpp"

namespace aurisect {

// Attribute read. For an instance with the generic attribute access and no
// attribute of that name on its type, generic access finds the value in the
// instance dictionary: that lookup is made here directly. Anything else
// (a descriptor or class attribute, a type with its own access, a missing
// attribute with its AttributeError) takes the interpreter's path.
inline Ref get_attr(PyObject* object, PyObject* name)
{
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(type, name) == nullptr) {
        PyObject** slot = compat::instance_dict_slot(object);
        if (slot != nullptr && *slot != nullptr && PyDict_CheckExact(*slot)) {
            PyObject* value = _PyDict_GetItem_KnownHash(*slot, name, compat::string_hash(name));
            if (value != nullptr) {
                return Ref::share(value);
            }
            if (PyErr_Occurred()) {
                return {};
            }
        }
    }
    return Ref::steal(PyObject_GetAttr(object, name));
}

// Attribute write through the type's attribute access (the generic one
// called directly when the type has it: the names are interned already).
inline bool set_attr(PyObject* object, PyObject* name, PyObject* value)
{
    if (Py_TYPE(object)->tp_setattro == PyObject_GenericSetAttr) {
        return PyObject_GenericSetAttr(object, name, value) == 0;
    }
    return PyObject_SetAttr(object, name, value) == 0;
}

// Arithmetic and comparison. Where both operands are exact floats, or an
// exact float and an int small enough to convert exactly, the double result
// is computed here: it is what the float methods compute for those operands,
// without the dispatch. Every other case goes through the number protocol.
namespace fast {

constexpr long long kExactIntLimit = 1LL << 53;

inline bool exact_double(PyObject* value, double* out)
{
    if (PyFloat_CheckExact(value)) {
        *out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long long whole = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow == 0 && whole <= kExactIntLimit && whole >= -kExactIntLimit) {
            *out = static_cast<double>(whole);
            return true;
        }
    }
    return false;
}

// Both operands as doubles when at least one is a float: an int with an int
// keeps the interpreter's exact integer arithmetic.
inline bool float_operands(PyObject* left, PyObject* right, double* x, double* y)
{
    return (PyFloat_CheckExact(left) || PyFloat_CheckExact(right)) && exact_double(left, x)
        && exact_double(right, y);
}

// Both operands as C integers when both are ints well inside 64 bits, so
// that a sum, difference or quotient of them cannot overflow.
constexpr long long kSmallIntLimit = 1LL << 62;

inline bool small_int(PyObject* value, long long* out)
{
    if (!PyLong_CheckExact(value)) {
        return false;
    }
    int overflow = 0;
    *out = PyLong_AsLongLongAndOverflow(value, &overflow);
    return overflow == 0 && *out < kSmallIntLimit && *out > -kSmallIntLimit;
}

inline bool int_operands(PyObject* left, PyObject* right, long long* x, long long* y)
{
    return small_int(left, x) && small_int(right, y);
}

template <typename T>
int compare_values(T x, T y, int op)
{
    switch (op) {
    case Py_LT: return x < y;
    case Py_LE: return x <= y;
    case Py_EQ: return x == y;
    case Py_NE: return x != y;
    case Py_GT: return x > y;
    default: return x >= y;
    }
}

}  // namespace fast

inline Ref subtract(PyObject* left, PyObject* right)
{
    double x, y;
    if (fast::float_operands(left, right, &x, &y)) {
        return Ref::steal(PyFloat_FromDouble(x - y));
    }
    long long i, j;
    if (fast::int_operands(left, right, &i, &j)) {
        return Ref::steal(PyLong_FromLongLong(i - j));
    }
    return Ref::steal(PyNumber_Subtract(left, right));
}

inline Ref add(PyObject* left, PyObject* right)
{
    double x, y;
    if (fast::float_operands(left, right, &x, &y)) {
        return Ref::steal(PyFloat_FromDouble(x + y));
    }
    long long i, j;
    if (fast::int_operands(left, right, &i, &j)) {
        return Ref::steal(PyLong_FromLongLong(i + j));
    }
    return Ref::steal(PyNumber_Add(left, right));
}

inline Ref true_divide(PyObject* left, PyObject* right)
{
    double x, y;
    // A zero divisor takes the protocol, for its ZeroDivisionError.
    if (fast::float_operands(left, right, &x, &y) && y != 0.0) {
        return Ref::steal(PyFloat_FromDouble(x / y));
    }
    return Ref::steal(PyNumber_TrueDivide(left, right));
}

inline Ref floor_divide(PyObject* left, PyObject* right)
{
    long long i, j;
    if (fast::int_operands(left, right, &i, &j) && j != 0) {
        // Rounds toward minus infinity, as int // int does.
        long long quotient = i / j;
        if (i % j != 0 && ((i < 0) != (j < 0))) {
            --quotient;
        }
        return Ref::steal(PyLong_FromLongLong(quotient));
    }
    return Ref::steal(PyNumber_FloorDivide(left, right));
}

inline Ref absolute(PyObject* value)
{
    if (PyFloat_CheckExact(value)) {
        return Ref::steal(PyFloat_FromDouble(std::fabs(PyFloat_AS_DOUBLE(value))));
    }
    return Ref::steal(PyNumber_Absolute(value));
}

// Truth value of `left <op> right`: the rich comparison, then its truth.
inline int compare(PyObject* left, PyObject* right, int op)
{
    double x, y;
    if (fast::float_operands(left, right, &x, &y)) {
        return fast::compare_values(x, y, op);
    }
    long long i, j;
    if (fast::int_operands(left, right, &i, &j)) {
        return fast::compare_values(i, j, op);
    }
    Ref result = Ref::steal(PyObject_RichCompare(left, right, op));
    if (!result) {
        return -1;
    }
    return PyObject_IsTrue(result.borrow());
}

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
