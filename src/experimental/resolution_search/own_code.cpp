#include "experimental/resolution_search/own_code.hpp"

#include <initializer_list>
#include <utility>

#include "experimental/resolution_search/aurisect.hpp"
#include "module/class_registration.hpp"
#include "module/function.hpp"
#include "module/names.hpp"
#include "module/ref.hpp"
#include "module/type_cache.hpp"

namespace aurisect {

namespace {

// Under an interned name, in a dict of plain keys; borrowed, with nothing
// run before the caller is done with it.
PyObject* plain_lookup(PyObject* dict, PyObject* name)
{
    return compat::dict_lookup(dict, name);
}

// The class's attribute access is the generic one, nothing on it carries a
// field's name (a descriptor there would run at every access), and each
// method a turn calls is the module's own.
bool class_is_the_modules(PyTypeObject* type)
{
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr
        || !class_keys_are_plain(type)) {
        return false;
    }
    const Names& name = names();
    for (PyObject* field : {name.a, name.b, name.c, name.d, name.tol, name.resolution2metric}) {
        if (type_lookup(type, field) != nullptr) {
            return false;
        }
    }
    for (PyObject* method : {name.has_metric, name.get_metric, name.update_c_d}) {
        if (!is_class_method(type_lookup(type, method), method)) {
            return false;
        }
    }
    return true;
}

// The fields hold plain numbers, still those the turn read.
bool fields_as_read(PyObject* dict, const TurnFields& read)
{
    const Names& name = names();
    const std::initializer_list<std::pair<PyObject*, const PlainValue*>> fields = {
        {name.a, &read.a}, {name.b, &read.b}, {name.tol, &read.tol}, {name.c, &read.c}, {name.d, &read.d}};
    for (const auto& field : fields) {
        PyObject* value = plain_lookup(dict, field.first);
        if (value == nullptr || !plain_number(value) || !PlainValue(value).same_as(*field.second)) {
            return false;
        }
    }
    return true;
}

// The store is a plain dict of plain keys, whose metrics at both probes are
// plain numbers.
int store_is_plain(PyObject* dict)
{
    const Names& name = names();
    PyObject* store = plain_lookup(dict, name.resolution2metric);
    if (store == nullptr || !PyDict_CheckExact(store) || !only_plain_keys(store)) {
        return 0;
    }
    for (PyObject* probe : {name.c, name.d}) {
        // An int allocates no object the collector tracks: nothing runs.
        Ref whole = normalise_resolution(plain_lookup(dict, probe));
        if (!whole) {
            return -1;
        }
        PyObject* metric = PyDict_GetItemWithError(store, whole.borrow());
        if (metric == nullptr) {
            return PyErr_Occurred() ? -1 : 0;
        }
        if (!plain_number(metric)) {
            return 0;
        }
    }
    return 1;
}

// The placement reads the golden ratio from the module's namespace.
bool golden_ratio_is_plain(PyObject* globals)
{
    if (globals == nullptr || !PyDict_Check(globals) || !only_plain_keys(globals)) {
        return false;
    }
    PyObject* ratio = plain_lookup(globals, names().golden_ratio);
    return ratio != nullptr && plain_number(ratio);
}

// The instance dictionary, made if the interpreter keeps the values apart
// (3.11 on); the turn reads and stores the same either way. Null without
// an error for an object that has none.
Ref instance_dict(PyObject* self)
{
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
    }
    return dict;
}

}  // namespace

int turn_runs_only_own_code(PyObject* self, const TurnFields& read)
{
    Ref dict = instance_dict(self);
    if (!dict) {
        return PyErr_Occurred() ? -1 : 0;
    }
    PyTypeObject* type = Py_TYPE(self);
    if (!PyDict_Check(dict.borrow()) || !only_plain_keys(dict.borrow()) || !class_is_the_modules(type)) {
        return 0;
    }
    // An instance attribute under a method's name is what the turn calls.
    const Names& name = names();
    for (PyObject* method : {name.has_metric, name.get_metric, name.update_c_d}) {
        if (plain_lookup(dict.borrow(), method) != nullptr) {
            return 0;
        }
    }
    if (!fields_as_read(dict.borrow(), read)) {
        return 0;
    }
    const int store = store_is_plain(dict.borrow());
    if (store <= 0) {
        return store;
    }
    PyObject* update = type_lookup(type, name.update_c_d);
    return golden_ratio_is_plain(function_globals(reinterpret_cast<Function*>(update))) ? 1 : 0;
}

}  // namespace aurisect
