// The module's entry point and execution slot: imports, the golden ratio
// constant and the class, bound as globals in this order.
#include <Python.h>

#include <initializer_list>

#include "experimental/resolution_search/aurisect.hpp"
#include "module/class_registration.hpp"
#include "module/function.hpp"
#include "module/names.hpp"
#include "module/path_counts.hpp"
#include "module/protocol.hpp"

namespace aurisect {

namespace {

// An empty `value` means the call that made it failed: nothing is stored and its exception stays
// set for the caller. The dictionary takes its own reference.
bool bind_global(PyObject* globals, PyObject* name, const Ref& value)
{
    return value && PyDict_SetItem(globals, name, value.borrow()) == 0;
}

// import math
Ref import_module(PyObject* globals, PyObject* name)
{
    return Ref::steal(PyImport_ImportModuleLevelObject(name, globals, nullptr, nullptr, 0));
}

// from typing import <name>
Ref import_from(PyObject* globals, PyObject* module_name, PyObject* name)
{
    Ref from_list = Ref::steal(PyTuple_Pack(1, name));
    if (!from_list) {
        return {};
    }
    Ref module = Ref::steal(PyImport_ImportModuleLevelObject(module_name, globals, nullptr, from_list.borrow(), 0));
    if (!module) {
        return {};
    }
    Ref value = get_attr(module.borrow(), name);
    // Only a missing attribute becomes an ImportError, as in the interpreter's own from-import;
    // any other exception passes through unchanged.
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        compat::format_error(PyExc_ImportError, "cannot import name %S", name);
    }
    return value;
}

// Returns 0, or -1 with an exception set. init_names() has to run first, because the bindings
// below take their keys from names().
int exec_module(PyObject* module)
{
    if (!init_names() || !ready_function_types() || !register_path_counts()) {
        return -1;
    }
    const Names& name = names();
    PyObject* globals = PyModule_GetDict(module);
    if (globals == nullptr) {
        return -1;
    }
    // PyModule_GetDict lends its reference, and the imports below can run arbitrary Python code,
    // so the dictionary is held until the function returns.
    Ref keep_globals = Ref::share(globals);
    if (!bind_global(globals, name.math, import_module(globals, name.math))) {
        return -1;
    }
    for (PyObject* typing_name : {name.callable, name.optional, name.tuple}) {
        if (!bind_global(globals, typing_name, import_from(globals, name.typing, typing_name))) {
            return -1;
        }
    }
    if (!bind_global(globals, name.golden_ratio, compute_golden_ratio(globals))) {
        return -1;
    }
    Ref cls = make_iterator_class(globals);
    if (!cls || PyDict_SetItemString(globals, "AurisectIterator", cls.borrow()) < 0) {
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// Size 0 declares no per-module state: the interned names sit in one process-wide table instead.
// Slots require a size that is not negative.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "aurisect",  // m_name
    nullptr,     // m_doc
    0,           // m_size
    nullptr,     // m_methods
    module_slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace

}  // namespace aurisect

// Hands back the definition, not a module: the interpreter creates the module from it and then
// runs exec_module. Import finds this function by its exact symbol name, hence the C linkage and
// default visibility.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_aurisect()
{
    return PyModuleDef_Init(&aurisect::module_def);
}
