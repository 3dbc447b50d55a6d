// Owning reference to a Python object.
//
// A Ref owns exactly one reference or none. It moves, never copies; its
// destructor drops what it owns. `release()` hands the reference to the
// interpreter (a return value, a stolen argument); `borrow()` passes the
// pointer without giving up ownership. An empty Ref after a C API call means
// the interpreter has set an error.
#pragma once

#include <Python.h>

namespace aurisect {

class Ref {
public:
    Ref() = default;

    // Takes over a new reference (the result of most C API calls).
    static Ref steal(PyObject* object) { return Ref(object); }

    // Adds a reference of its own to an object seen through a borrowed pointer.
    static Ref share(PyObject* object)
    {
        Py_XINCREF(object);
        return Ref(object);
    }

    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }

    Ref& operator=(Ref&& other) noexcept
    {
        PyObject* old = object_;
        object_ = other.object_;
        other.object_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    ~Ref() { Py_XDECREF(object_); }

    PyObject* borrow() const { return object_; }

    PyObject* release()
    {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }

    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit Ref(PyObject* object) : object_(object) {}

    PyObject* object_ = nullptr;
};

}  // namespace aurisect
