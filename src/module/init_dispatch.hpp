// The class's instance initialisation slot.
#pragma once

#include <Python.h>

namespace aurisect {

// Replaces the initialisation slot that the built-in type gave `cls` (its
// generic dispatch to `__init__`) with one that looks `__init__` up the same
// way on each call and, when it finds one of the module's own functions,
// calls it directly; everything else goes to the generic dispatch.
void install_init_dispatch(PyTypeObject* cls);

}  // namespace aurisect
