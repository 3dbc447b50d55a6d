// Plain numbers, on which the interpreter's own arithmetic and comparison
// run nothing of the caller's, and a value seen once, whose sameness with a
// value seen later can be told without running any code of the caller's.
#pragma once

#include <Python.h>

#include <cstring>

#include "module/protocol.hpp"
#include "module/ref.hpp"

namespace aurisect {

// Whether the operands of an operation are exact ints or floats, on which
// the interpreter's own arithmetic and comparison run nothing of the caller's.
inline bool plain_number(PyObject* value) { return PyLong_CheckExact(value) || PyFloat_CheckExact(value); }

// The double of an exact float, or of an exact int below 2**52 in
// magnitude: a double holds such an int exactly, and the difference of any
// two of them too, so that arithmetic on the doubles is the interpreter's
// on the objects.
inline bool plain_double(PyObject* value, double* out)
{
    if (PyFloat_CheckExact(value)) {
        *out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    if (!PyLong_CheckExact(value)) {
        return false;
    }
    constexpr long long kExactIntLimit = 1LL << 52;
    int overflow = 0;
    const long long whole = fast::int_value(value, &overflow);
    if (overflow != 0 || whole > kExactIntLimit || whole < -kExactIntLimit) {
        return false;
    }
    *out = static_cast<double>(whole);
    return true;
}

// An exact int that a double holds (plain_double), and any float, exact or
// a subclass (numpy's float64, say), are kept as their type and their
// double: a subclass may have a finalizer, so the object itself is not
// held. A larger exact int is kept: it has no finalizer and no weak
// references, so holding it a little longer changes nothing the caller can
// observe. Any other object is unknown and never the same as anything.
// Small, since the search step keeps two turns of five on its stack.
class PlainValue {
public:
    PlainValue() = default;

    explicit PlainValue(PyObject* value)
    {
        if (plain_double(value, &stored_)) {
            type_ = Py_TYPE(value);
        } else if (PyLong_CheckExact(value)) {
            large_int_ = Ref::share(value);
            type_ = &PyLong_Type;
        } else if (PyFloat_Check(value)) {
            stored_ = PyFloat_AS_DOUBLE(value);
            type_ = Py_TYPE(value);
        }
    }

    // The value of an exact int (`whole`) or an exact float known only as
    // its double, which holds it exactly.
    PlainValue(double number, bool whole) : type_(whole ? &PyLong_Type : &PyFloat_Type), stored_(number) {}

    // Same type and the same value: an equal int, or a double with the same
    // bits (so 0.0 and -0.0 differ, and a NaN is the same as itself). An int
    // a double holds is never equal to one it does not.
    bool same_as(const PlainValue& other) const
    {
        if (type_ == nullptr || type_ != other.type_) {
            return false;
        }
        if (large_int_ || other.large_int_) {
            // Exact ints compare without calling anything; they cannot fail.
            return large_int_ && other.large_int_
                && (large_int_.borrow() == other.large_int_.borrow()
                    || PyObject_RichCompareBool(large_int_.borrow(), other.large_int_.borrow(), Py_EQ) == 1);
        }
        return std::memcmp(&stored_, &other.stored_, sizeof stored_) == 0;
    }

private:
    // Null for an unknown value. Compared by address only, never read
    // through: the type may be gone.
    PyTypeObject* type_ = nullptr;
    Ref large_int_;
    double stored_ = 0.0;
};

}  // namespace aurisect
