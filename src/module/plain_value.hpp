// A value seen once, whose sameness with a value seen later can be told
// without running any code of the caller's.
#pragma once

#include <Python.h>

#include <cstring>

#include "module/ref.hpp"

namespace aurisect {

// An exact int is kept: it has no finalizer and no weak references, so
// holding it a little longer changes nothing the caller can observe. Of a
// float, exact or a subclass (numpy's float64, say), only its type and the
// double it stores are kept, since a subclass may have a finalizer. Any
// other object is unknown and never the same as anything. Small, since the
// search step keeps two turns of five on its stack.
class PlainValue {
public:
    PlainValue() = default;

    explicit PlainValue(PyObject* value)
    {
        if (PyLong_CheckExact(value)) {
            exact_int_ = Ref::share(value);
        } else if (PyFloat_Check(value)) {
            stored_ = PyFloat_AS_DOUBLE(value);
        } else {
            return;
        }
        type_ = Py_TYPE(value);
    }

    // Same type and the same value: an equal int, or a double with the same
    // bits (so 0.0 and -0.0 differ, and a NaN is the same as itself).
    bool same_as(const PlainValue& other) const
    {
        if (type_ == nullptr || type_ != other.type_) {
            return false;
        }
        if (type_ == &PyLong_Type) {
            // Exact ints compare without calling anything; they cannot fail.
            return exact_int_.borrow() == other.exact_int_.borrow()
                || PyObject_RichCompareBool(exact_int_.borrow(), other.exact_int_.borrow(), Py_EQ) == 1;
        }
        return std::memcmp(&stored_, &other.stored_, sizeof stored_) == 0;
    }

private:
    // Null for an unknown value. Compared by address only, never read
    // through: the type may be gone.
    PyTypeObject* type_ = nullptr;
    Ref exact_int_;
    double stored_ = 0.0;
};

}  // namespace aurisect
