// Builds the class AurisectIterator in a module's namespace.
#pragma once

#include <Python.h>

#include "module/ref.hpp"

namespace aurisect {

// Makes the class by calling the built-in type with the name, no bases and
// the namespace of members in their order. Annotations are evaluated now,
// through the module's globals. The class then gets the module's own
// initialisation slot (init_dispatch.hpp).
Ref make_iterator_class(PyObject* globals);

// Whether `object` (borrowed, may be null) is the class's own function for
// the method `name`: _has_metric, _get_metric, _update_c_d or
// _create_resolution_metric_cb_pair.
bool is_class_method(PyObject* object, PyObject* name);

}  // namespace aurisect
