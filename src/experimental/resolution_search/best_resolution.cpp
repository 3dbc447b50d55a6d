// Best resolution: the key of the store entry with the largest metric, as
// the built-in max over the store's items with the metric as key finds it.
#include "experimental/resolution_search/aurisect.hpp"
#include "module/path_counts.hpp"

namespace aurisect {

namespace {

// The scan of the built-in max, done directly on an exact dict whose metrics
// are all plain floats and ints: no comparison can then run code of the
// caller's, so the store cannot change during the scan and the result is
// max's. While the best metric so far is a float, a float is compared with
// it as a double (NaN and all, as float's own comparison does); any other
// pair through the comparison protocol. Returns 1 with the best key, 0 when
// the store does not qualify (nothing that can be seen has run then), -1 on
// error.
int scan_plain_store(PyObject* store, Ref* best)
{
    if (!PyDict_CheckExact(store) || PyDict_GET_SIZE(store) == 0) {
        return 0;
    }
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    PyObject* best_key = nullptr;
    PyObject* best_metric = nullptr;
    bool best_is_float = false;
    double best_double = 0.0;
    while (PyDict_Next(store, &position, &key, &value)) {
        const bool is_float = PyFloat_CheckExact(value);
        if (is_float && best_is_float) {
            const double metric = PyFloat_AS_DOUBLE(value);
            if (metric > best_double) {
                best_key = key;
                best_metric = value;
                best_double = metric;
            }
            continue;
        }
        if (!is_float && !PyLong_CheckExact(value)) {
            return 0;
        }
        if (best_key != nullptr) {
            const int greater = compare(value, best_metric, Py_GT);
            if (greater < 0) {
                return -1;
            }
            if (!greater) {
                continue;
            }
        }
        best_key = key;
        best_metric = value;
        best_is_float = is_float;
        best_double = is_float ? PyFloat_AS_DOUBLE(value) : 0.0;
    }
    *best = Ref::share(best_key);
    count(FastPath::plain_best_resolution);
    return 1;
}

}  // namespace

PyObject* metric_of_item(PyObject* item)
{
    Ref one = new_int(1);
    if (!one) {
        return nullptr;
    }
    return PyObject_GetItem(item, one.borrow());
}

PyObject* best_resolution(Function* getter, PyObject* self)
{
    const Names& name = names();
    Ref store = get_attr(self, name.resolution2metric);
    if (!store) {
        return nullptr;
    }
    Ref best;
    const int scanned = scan_plain_store(store.borrow(), &best);
    if (scanned != 0) {
        return best.release();
    }
    Ref items = call_method(store.borrow(), name.items);
    if (!items) {
        return nullptr;
    }
    Ref key = new_nested_function(getter);
    Ref max = key ? lookup_global(nullptr, name.max) : Ref();
    if (!max) {
        return nullptr;
    }
    PyObject* args[] = {items.borrow(), key.borrow()};
    Ref pair = call(max.borrow(), args, 1, name.key_keyword);
    if (!pair) {
        return nullptr;
    }
    return first_of_pair(pair.borrow()).release();
}

}  // namespace aurisect
