// The resolution search: the state and steps of an AurisectIterator.
//
// Every operation works on the iterator through the interpreter's generic
// protocols: fields are instance attributes read and written by name, the
// methods that one step calls on another are looked up on the iterator at
// the moment of the call, and all arithmetic and comparison is the number
// protocol and rich comparison on whatever objects the fields hold. Each
// function returns a new reference, or null with an exception set.
#pragma once

#include <Python.h>

#include "experimental/resolution_search/known_fields.hpp"
#include "module/function.hpp"
#include "module/names.hpp"
#include "module/plain_value.hpp"
#include "module/protocol.hpp"
#include "module/ref.hpp"

namespace aurisect {

// Search state and construction
PyObject* construct(PyObject* self, PyObject* min_resolution, PyObject* max_resolution, PyObject* tol);
PyObject* min_resolution(PyObject* self);
PyObject* max_resolution(PyObject* self);
PyObject* tolerance(PyObject* self);

// Golden-section probe placement; `globals` is the module namespace in which
// the golden ratio is looked up at every placement.
PyObject* update_c_d(PyObject* self, PyObject* globals);
PyObject* update_c_d(KnownFields& fields, PyObject* globals);
// (sqrt(5) + 1) / 2 through the global `math`, as the module binds it.
Ref compute_golden_ratio(PyObject* globals);

// Metric store and report callbacks. A report callback is a function object
// that captures the iterator and the resolution; `pair_function` is the
// running `_create_resolution_metric_cb_pair`, whose definition holds the
// callback's.
Ref normalise_resolution(PyObject* resolution);
PyObject* create_resolution_metric_cb_pair(Function* pair_function, PyObject* self, PyObject* resolution);
PyObject* report_metric(PyObject* iterator, PyObject* resolution, PyObject* metric);
PyObject* has_metric(PyObject* self, PyObject* resolution);
PyObject* get_metric(PyObject* self, PyObject* resolution);
// The same, with the fields this call of the step knows.
PyObject* has_metric(KnownFields& fields, PyObject* resolution);
PyObject* get_metric(KnownFields& fields, PyObject* resolution);

// The calls one step makes of another, as the call expression
// `self.operation(self.probe)` makes them (`self.operation()` for
// _update_c_d): the method looked up, then the probe read (`seen`, if
// given, gets it as read), then the call.
Ref call_operation(KnownFields& fields, Operation operation, Field probe, PlainValue* seen = nullptr);

// Search step and iteration protocol
PyObject* iter(PyObject* self);
PyObject* next(PyObject* self);

// Best resolution query; `getter` is the running property getter, whose
// definition holds the key function's.
PyObject* best_resolution(Function* getter, PyObject* self);
PyObject* metric_of_item(PyObject* item);

}  // namespace aurisect
