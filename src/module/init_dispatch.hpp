// The class's instance initialisation slot.
#pragma once

#include <Python.h>

#include "module/function.hpp"

namespace aurisect {

// A construction of a just-made instance from the bound arguments of the
// class's own `__init__` that runs nothing of the caller's: 1 when it built
// the instance, -1 on an error, 0 when it does not apply (nothing done).
using FreshConstruction = int (*)(PyObject* const* bound);

// Replaces the initialisation slot that the built-in type gave `cls` (its
// generic dispatch to `__init__`) with one that looks `__init__` up the same
// way on each call and, when it finds one of the module's own functions,
// calls it directly; everything else goes to the generic dispatch. When it
// finds the function of `own_init` and the instance is just made, it tries
// `fresh` first, with the arguments bound as the call would bind them.
void install_init_dispatch(PyTypeObject* cls, const FunctionSpec* own_init, FreshConstruction fresh);

// Whether `self` is the instance that a class call has just made, asked by
// the `__init__` that the call runs, before anything else: object's own
// allocation made it (no `__new__` of the caller's ran), nothing else holds
// it, so it has no attributes yet. Answered once.
bool just_made(PyObject* self);

}  // namespace aurisect
