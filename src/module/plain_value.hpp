// A value seen once, whose sameness with a value seen later can be told
// without running any code of the caller's.
#pragma once

#include <Python.h>

#include <cstring>

#include "module/ref.hpp"

namespace aurisect {

// Exact ints and floats are kept: neither has a finalizer or weak
// references, so holding one a little longer changes nothing the caller can
// observe. Of a float subclass (numpy's float64, say) only its type and the
// double it stores are kept, since the object itself may have a finalizer.
// Any other object is unknown and never the same as anything.
class PlainValue {
public:
    PlainValue() = default;

    explicit PlainValue(PyObject* value) : type_(Py_TYPE(value))
    {
        if (PyLong_CheckExact(value) || PyFloat_CheckExact(value)) {
            exact_ = Ref::share(value);
            known_ = true;
        } else if (PyFloat_Check(value)) {
            stored_ = PyFloat_AS_DOUBLE(value);
            known_ = true;
        }
    }

    // Same type and the same value: an equal int, or a double with the same
    // bits (so 0.0 and -0.0 differ, and a NaN is the same as itself).
    bool same_as(const PlainValue& other) const
    {
        if (!known_ || !other.known_ || type_ != other.type_) {
            return false;
        }
        if (type_ == &PyLong_Type) {
            // Exact ints compare without calling anything; they cannot fail.
            return PyObject_RichCompareBool(exact_.borrow(), other.exact_.borrow(), Py_EQ) == 1;
        }
        const double x = stored();
        const double y = other.stored();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }

private:
    double stored() const { return exact_ ? PyFloat_AS_DOUBLE(exact_.borrow()) : stored_; }

    // Compared by address only, never read through: the type may be gone.
    PyTypeObject* type_ = nullptr;
    Ref exact_;
    double stored_ = 0.0;
    bool known_ = false;
};

}  // namespace aurisect
