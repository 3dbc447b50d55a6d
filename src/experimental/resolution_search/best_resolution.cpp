// Best resolution: the key of the store entry with the largest metric, as
// the built-in max over the store's items with the metric as key finds it.
#include <utility>

#include "experimental/resolution_search/aurisect.hpp"

namespace aurisect {

namespace {

// Item 0 of a pair, unpacked as `resolution, metric = pair` would, with the
// messages for a pair of the wrong size.
Ref first_of_pair(PyObject* pair)
{
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
        return Ref::share(PyTuple_GET_ITEM(pair, 0));
    }
    Ref iterator = Ref::steal(PyObject_GetIter(pair));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(pair)->tp_iter == nullptr && !PySequence_Check(pair)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(pair)->tp_name);
        }
        return {};
    }
    Ref first;
    for (Py_ssize_t count = 0; count < 2; ++count) {
        Ref value = Ref::steal(PyIter_Next(iterator.borrow()));
        if (!value) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", count, count == 1 ? "" : "s");
            }
            return {};
        }
        if (count == 0) {
            first = std::move(value);
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.borrow()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t(2));
        return {};
    }
    if (PyErr_Occurred()) {
        return {};
    }
    return first;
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
    Ref best = call(max.borrow(), args, 1, name.key_keyword);
    if (!best) {
        return nullptr;
    }
    return first_of_pair(best.borrow()).release();
}

}  // namespace aurisect
