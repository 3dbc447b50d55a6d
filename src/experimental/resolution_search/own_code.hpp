// Whether a turn of the search step, from the iterator's present state, can
// run any code but the module's own and the interpreter's on plain numbers.
#pragma once

#include <Python.h>

#include "experimental/resolution_search/turn_state.hpp"

namespace aurisect {

// 1 when the rest of a turn of __next__ (its probes both measured) and the
// next turn up to the same point run nothing of the caller's: the fields
// are still as the turn read them and plain ints and floats; the methods it
// calls, the metric store, both metrics and the golden ratio are the
// module's own or plain; and no key that a lookup compares with is of the
// caller's making. What follows then depends on that state alone. 0
// otherwise; -1 with an exception set.
//
// Only getting the instance dictionary can run the caller's code (making
// it can start a collection); it comes first, and the checks after it run
// none.
int turn_runs_only_own_code(PyObject* self, const Turn& read);

}  // namespace aurisect
