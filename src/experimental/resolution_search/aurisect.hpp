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

// Search state and construction. `fresh` says that the instance is one a
// class call has just made, with no attributes yet, asked before anything
// of the caller's could run.
PyObject* construct(PyObject* self, PyObject* min_resolution, PyObject* max_resolution, PyObject* tol, bool fresh);
// The plain construction alone, for a just-made instance and its bound
// arguments (self, min_resolution, max_resolution, tol): 1 when it built the
// instance, -1 on an error, 0 when it is not one (nothing done, nothing of
// the caller's run; `construct` then does the rest).
int construct_fresh(PyObject* const* bound);
PyObject* min_resolution(PyObject* self);
PyObject* max_resolution(PyObject* self);
PyObject* tolerance(PyObject* self);

// Golden-section probe placement; `globals` is the module namespace in which
// the golden ratio is looked up at every placement.
PyObject* update_c_d(PyObject* self, PyObject* globals);
PyObject* update_c_d(KnownFields& fields, PyObject* globals);
// The same placement on doubles, for the plain turns and the plain
// construction: what the number protocol computes for exact floats, or for
// exact ints that doubles hold (plain_double), and a nonzero exact float
// ratio (guards::golden_ratio_on_doubles).
struct Probes {
    double c;
    double d;
};

inline Probes place_on_doubles(double a, double b, double ratio)
{
    const double step = (b - a) / ratio;
    return Probes{b - step, a + step};
}
// (sqrt(5) + 1) / 2 through the global `math`, as the module binds it.
Ref compute_golden_ratio(PyObject* globals);

// Metric store and report callbacks. A report callback is a function object
// that captures the iterator and the resolution; `pair_function` is the
// running `_create_resolution_metric_cb_pair`, whose definition holds the
// callback's.
// normalise_resolution(resolution): known_fields.hpp.
// The built-in round of a float, halves to the even neighbour.
double round_half_even(double value);
// The int of a whole double; infinity and NaN raise the built-in round's
// OverflowError and ValueError.
Ref whole_int(double whole);
PyObject* create_resolution_metric_cb_pair(Function* pair_function, PyObject* self, PyObject* resolution);
// The same pair for the resolution already made whole.
PyObject* pair_for_whole(Function* pair_function, PyObject* self, PyObject* whole);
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
// Raises StopIteration as `raise StopIteration()` does; returns null.
PyObject* stop_iteration();

// For values whose sameness cannot be told without the caller's code, a
// backstop: no search over doubles that ends by itself narrows more than a
// few thousand times in one call without proposing.
constexpr long kNarrowingsPerCall = 10000;

// Turns of one call between two checks for signals, while the call knows
// its fields.
constexpr long kTurnsPerSignalCheck = 64;

// The step's turns on a plain iterator whose numbers are doubles
// (plain_turns.cpp). True when they answered the call: `*result` is the
// pair, or null with StopIteration or an error set. False when the call
// goes on in the faithful step, from the start of a turn after
// `*narrowings` narrowings, with nothing of that turn written.
bool plain_turns(PyObject* self, long* narrowings, PyObject** result);

// Best resolution query; `getter` is the running property getter, whose
// definition holds the key function's.
PyObject* best_resolution(Function* getter, PyObject* self);
PyObject* metric_of_item(PyObject* item);

}  // namespace aurisect
