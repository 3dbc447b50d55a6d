// The class's instance initialisation slot.
#pragma once

#include <Python.h>

namespace aurisect {

// Replaces the initialisation slot that the built-in type gave `cls` (its
// generic dispatch to `__init__`) with one that looks `__init__` up the same
// way on each call and, when it finds one of the module's own functions,
// calls it directly; everything else goes to the generic dispatch.
void install_init_dispatch(PyTypeObject* cls);

// Whether `self` is the instance that a class call has just made, asked by
// the `__init__` that the call runs, before anything else: object's own
// allocation made it (no `__new__` of the caller's ran), nothing else holds
// it, so it has no attributes yet. Answered once.
bool just_made(PyObject* self);

}  // namespace aurisect
