// The module's function objects.
//
// Every function the module exposes (the class's methods and property
// getters, the report callbacks and the key functions made at call time) is a
// Function: a small object that binds as a method, carries the attributes of
// an interpreter function and runs a C++ body. What all functions made from
// one definition share lives in a FunctionInfo; a Function adds at most two
// captured values, so a report callback stays small.
#pragma once

#include <Python.h>

#include "module/ref.hpp"

namespace aurisect {

struct Function;

// A body receives its function object and one bound argument per parameter.
using Body = PyObject* (*)(Function* function, PyObject* const* args);

constexpr Py_ssize_t kMaxParameters = 4;

// A function as the code defines it.
struct FunctionSpec {
    const char* name;
    const char* parameters[kMaxParameters];
    Py_ssize_t parameter_count;
    Body body;
};

struct FunctionInfo {
    PyObject_HEAD
    const FunctionSpec* spec;
    // Copies of the FunctionSpec's parameter count and body, so that a call
    // reads them here, one load fewer.
    Py_ssize_t parameter_count;
    Body body;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;     // tuple or None
    PyObject* annotations;  // dict
    PyObject* globals;      // the module's namespace
    PyObject* code;         // parameter names for introspection
    PyObject* parameter_names;  // tuple of interned strings
    PyObject* nested;       // FunctionInfo of the function this one makes, or null
    Py_ssize_t required_count;
    // Whether many functions share this definition (those made at call
    // time); each of them copies it once it is asked for annotations of its
    // own.
    bool shared;
};

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionInfo* info;
    PyObject* captured[2];
};

// Everything of a definition that is made at module execution.
struct FunctionAttributes {
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;          // None when the function has no docstring
    PyObject* defaults;     // None or a tuple
    PyObject* annotations;  // a dict
    PyObject* globals;
    PyObject* nested;       // FunctionInfo or null
};

bool ready_function_types();

Ref new_function_info(const FunctionSpec& spec, const FunctionAttributes& attributes);

Ref new_function(PyObject* info, PyObject* first_captured = nullptr, PyObject* second_captured = nullptr);

// A function of the definition nested in `outer`'s, holding the captured values.
Ref new_nested_function(Function* outer, PyObject* first_captured = nullptr, PyObject* second_captured = nullptr);

inline PyObject* function_globals(Function* function) { return function->info->globals; }

// The type of every Function; ready after ready_function_types().
extern PyTypeObject FunctionType;

inline bool is_function(PyObject* object) { return Py_TYPE(object) == &FunctionType; }

// Calls a function object as the interpreter would through vectorcall:
// argument binding, the recursion guard, then the body.
PyObject* call_function(PyObject* function, PyObject* const* args, size_t nargs);

}  // namespace aurisect
