#include "experimental/resolution_search/own_code.hpp"

#include <initializer_list>
#include <utility>

#include "experimental/resolution_search/aurisect.hpp"
#include "module/function.hpp"
#include "module/guards.hpp"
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

// The fields hold plain numbers, still those the turn read.
bool fields_as_read(PyObject* dict, const Turn& read)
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
    if (store == nullptr || !guards::plain_store(store)) {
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

}  // namespace

int turn_runs_only_own_code(PyObject* self, const Turn& read)
{
    Ref dict = guards::made_dict(self);
    if (!dict) {
        return PyErr_Occurred() ? -1 : 0;
    }
    PyTypeObject* type = Py_TYPE(self);
    if (!PyDict_Check(dict.borrow()) || !guards::only_plain_keys(dict.borrow()) || !guards::plain_turn_class(type)) {
        return 0;
    }
    // An instance attribute under a method's name is what the turn calls.
    const Names& name = names();
    for (PyObject* method : {name.has_metric, name.get_metric, name.update_c_d}) {
        if (!guards::not_shadowed(dict.borrow(), method)) {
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
    return guards::plain_golden_ratio(function_globals(reinterpret_cast<Function*>(update))) ? 1 : 0;
}

}  // namespace aurisect
