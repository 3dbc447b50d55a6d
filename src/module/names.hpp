// Interned attribute and global names, made once when the module is first
// executed. Interned strings compare by identity in the interpreter's
// dictionaries, so every attribute access below uses these objects.
#pragma once

#include <Python.h>

namespace aurisect {

struct Names {
    // Iterator fields.
    PyObject* min_resolution;
    PyObject* max_resolution;
    PyObject* tol;
    PyObject* a;
    PyObject* b;
    PyObject* c;
    PyObject* d;
    PyObject* resolution2metric;
    // Methods looked up on the iterator at each call: __init__ by the class's
    // initialisation slot, the others where one step calls another.
    PyObject* init;
    PyObject* update_c_d;
    PyObject* has_metric;
    PyObject* get_metric;
    PyObject* create_resolution_metric_cb_pair;
    // Globals and other names.
    PyObject* golden_ratio;
    PyObject* math;
    PyObject* sqrt;
    PyObject* typing;
    PyObject* callable;
    PyObject* optional;
    PyObject* tuple;
    PyObject* items;
    PyObject* max;
    PyObject* key;
    PyObject* key_keyword;  // the tuple ("key",) for a keyword call
};

// Valid after a successful init_names(); the strings live as long as the process.
extern Names name_table;

inline const Names& names() { return name_table; }

bool init_names();

}  // namespace aurisect
