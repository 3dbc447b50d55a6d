// Metric store and report callbacks: every position is first normalised to
// a whole-number resolution, which keys the store `_resolution2metric`.
#include <cmath>

#include "experimental/resolution_search/aurisect.hpp"

namespace aurisect {

// Rounds to the nearest whole number, halves to the even neighbour, as the
// built-in round does for a float. Below 2**52 adding and subtracting 2**52
// rounds in the FPU's default mode, which is exactly that; from 2**52 on
// every double is whole already.
double round_half_even(double value)
{
    constexpr double two_to_52 = 4503599627370496.0;
    const double magnitude = std::fabs(value);
    if (!(magnitude < two_to_52)) {
        return value;
    }
    const double rounded = (magnitude + two_to_52) - two_to_52;
    return std::copysign(rounded, value);
}

// The int of a whole double; infinity and NaN raise the built-in round's
// OverflowError and ValueError.
Ref whole_int(double whole)
{
    constexpr double two_to_62 = 4611686018427387904.0;
    if (std::fabs(whole) < two_to_62) {
        return Ref::steal(PyLong_FromLongLong(static_cast<long long>(whole)));
    }
    return Ref::steal(PyLong_FromDouble(whole));
}

namespace {

Ref store_of(PyObject* iterator) { return get_attr(iterator, names().resolution2metric); }

// Raises RuntimeError while the pending KeyError is the handled exception,
// so that the interpreter chains it as the RuntimeError's context, and then
// puts back the handled exception the caller had.
void raise_missing_metric(PyObject* resolution)
{
    PyObject* saved_type;
    PyObject* saved_value;
    PyObject* saved_traceback;
    PyErr_GetExcInfo(&saved_type, &saved_value, &saved_traceback);

    PyObject* type;
    PyObject* value;
    PyObject* traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (!PyErr_GivenExceptionMatches(type, PyExc_KeyError)) {
        // The KeyError could not be made: its MemoryError goes on instead.
        PyErr_Restore(type, value, traceback);
        PyErr_SetExcInfo(saved_type, saved_value, saved_traceback);
        return;
    }
    if (traceback != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    PyErr_SetExcInfo(type, value, traceback);

    Ref prefix = Ref::steal(PyUnicode_FromString("Cannot find metric value for resolution = "));
    Ref text = Ref::steal(PyObject_Str(resolution));
    Ref message = prefix && text ? Ref::steal(PyUnicode_Concat(prefix.borrow(), text.borrow())) : Ref();
    Ref error = message ? call(PyExc_RuntimeError, message.borrow()) : Ref();
    if (error) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.borrow())), error.borrow());
    }

    PyErr_SetExcInfo(saved_type, saved_value, saved_traceback);
}

}  // namespace

Ref normalise_resolution(PyObject* resolution)
{
    double value;
    if (!as_double(resolution, &value)) {
        return {};
    }
    return whole_int(round_half_even(value));
}

PyObject* create_resolution_metric_cb_pair(Function* pair_function, PyObject* self, PyObject* resolution)
{
    Ref whole = normalise_resolution(resolution);
    if (!whole) {
        return nullptr;
    }
    return pair_for_whole(pair_function, self, whole.borrow());
}

PyObject* pair_for_whole(Function* pair_function, PyObject* self, PyObject* whole)
{
    Ref callback = new_nested_function(pair_function, self, whole);
    if (!callback) {
        return nullptr;
    }
    return pair(whole, callback.borrow()).release();
}

PyObject* report_metric(PyObject* iterator, PyObject* resolution, PyObject* metric)
{
    Ref store = store_of(iterator);
    if (!store) {
        return nullptr;
    }
    const guards::ReportKeepsStorePlain verdict(store.borrow(), resolution);
    if (!set_item(store.borrow(), resolution, metric)) {
        return nullptr;
    }
    verdict.kept();
    Py_RETURN_NONE;
}

namespace {

PyObject* has_metric_in(KnownFields& fields, PyObject* resolution)
{
    Ref whole = fields.whole_of(resolution);
    if (!whole) {
        return nullptr;
    }
    Ref store = fields.read(Field::store);
    if (!store) {
        return nullptr;
    }
    int found = fields.stored(resolution, store.borrow(), whole.borrow(), nullptr);
    if (found == KnownFields::kNotKnown) {
        found = contains(store.borrow(), whole.borrow());
    }
    if (found < 0) {
        return nullptr;
    }
    return PyBool_FromLong(found);
}

PyObject* get_metric_in(KnownFields& fields, PyObject* resolution)
{
    Ref whole = fields.whole_of(resolution);
    if (!whole) {
        return nullptr;
    }
    Ref store = fields.read(Field::store);
    if (!store) {
        return nullptr;
    }
    Ref metric;
    const int found = fields.stored(resolution, store.borrow(), whole.borrow(), &metric);
    if (found < 0 && found != KnownFields::kNotKnown) {
        return nullptr;
    }
    if (found != 1) {
        // The lookup of the protocol, also to raise its KeyError on a miss.
        metric = get_item(store.borrow(), whole.borrow());
    }
    if (metric) {
        return metric.release();
    }
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        raise_missing_metric(whole.borrow());
    }
    return nullptr;
}

}  // namespace

PyObject* has_metric(KnownFields& fields, PyObject* resolution) { return has_metric_in(fields, resolution); }

PyObject* get_metric(KnownFields& fields, PyObject* resolution) { return get_metric_in(fields, resolution); }

PyObject* has_metric(PyObject* self, PyObject* resolution)
{
    KnownFields fields(self, false);
    return has_metric_in(fields, resolution);
}

PyObject* get_metric(PyObject* self, PyObject* resolution)
{
    KnownFields fields(self, false);
    return get_metric_in(fields, resolution);
}

}  // namespace aurisect
