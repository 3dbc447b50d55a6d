// Whether code of the caller's can run in a read, a method lookup, a store
// lookup or a store: the predicates the search's fast paths ask, each written
// once here, with its verdict remembered where it is asked at every call.
//
// A verdict on a class is remembered under its version tag, which the
// interpreter withdraws at any change to the class or a base (as its own
// method cache keys _PyType_Lookup); a verdict on a dict under the dict's
// version. Three users need different strictness, named below:
//  - the guarded reads of the step (KnownFields) need only that reading and
//    writing the fields runs nothing: `plain_class` and `plain_dict`;
//  - the plain turns and the plain construction run the bodies of the
//    module's methods themselves, so every method name must resolve to the
//    module's own function as well: `plain_own_class`;
//  - the hang guard asks, for one turn already read, whether the rest of it
//    and the next turn can run anything of the caller's: only the fields and
//    methods such a turn touches count (`plain_turn_class`), it may make the
//    instance dictionary to look at it, and any key that compares without
//    code (`only_plain_keys`) will do.
#pragma once

#include <Python.h>

#include "module/compat.hpp"
#include "module/ref.hpp"

namespace aurisect {

namespace guards {

// Verdicts are kept in plain variables: only where the global lock
// serialises the calls. Elsewhere no fast path is taken.
constexpr bool kVerdictsKept = compat::kTypeCache;

// Whether a dict holds only exact str keys.
bool only_str_keys(PyObject* dict);

// Whether a dict holds only keys (exact str, int or float) that compare with a
// str, an int or a float without running any code of the caller's.
bool only_plain_keys(PyObject* dict);

// The class's attribute access and assignment are the generic ones, the
// heap classes on its MRO hold only plain keys (so that a type lookup
// compares nothing of the caller's), and none of them has an attribute named
// like one of the eight fields (a descriptor would run at every access).
bool plain_class(PyTypeObject* type);

// A plain class whose four methods the step calls (_has_metric,
// _get_metric, _create_resolution_metric_cb_pair, _update_c_d) are each the
// module's own function.
bool plain_own_class(PyTypeObject* type);

// What the hang guard needs of the class: the generic access, plain keys on
// the MRO, no class attribute named like the six fields a turn reads
// (_a, _b, _c, _d, _tol, the store), and the three methods it calls
// (_has_metric, _get_metric, _update_c_d) the module's own.
bool plain_turn_class(PyTypeObject* type);

// Whether `object` (borrowed, may be null) is the module's own function for
// the method `name`.
bool is_own_method(PyObject* object, PyObject* name);

// The instance's attribute dictionary where the interpreter has made one,
// borrowed; null while the attributes are inline values (3.11 on) or the
// instance has none. Making nothing, it runs nothing.
PyObject* existing_dict(PyObject* self);

// The instance dictionary, made where the interpreter keeps inline values
// (which may start a collection); null without an error for an object that
// has none, null with the MemoryError otherwise.
Ref made_dict(PyObject* self);

// An instance dictionary (null: none made) in which a lookup under an
// interned name compares nothing of the caller's: none, or an exact dict of
// exact str keys.
bool plain_dict(PyObject* dict);

// The instance holds no attribute under the method's name: a lookup of the
// method then finds the class's. For a plain dict only.
bool not_shadowed(PyObject* dict, PyObject* name);

// The module's own function for the method `name` of an instance of a
// plain own class whose existing_dict is the plain `dict`, when the instance
// does not shadow it; empty with no error set otherwise.
Ref own_method(PyObject* self, PyObject* dict, PyObject* name);

// Whether the metric store is an exact dict of plain keys; remembered under
// the dict's version.
bool plain_store(PyObject* store);

// The verdict on the metric store's keys, carried over a report: a store
// known to hold only plain keys still does after an exact int key is set
// in it, if setting it ran nothing else that could change the dict (the
// value it replaces, if any, is an exact int or float). Made before the
// store's item is set, `kept()` after.
class ReportKeepsStorePlain {
public:
    ReportKeepsStorePlain(PyObject* store, PyObject* key);
    void kept() const;

private:
    PyObject* store_;
    bool keeps_ = false;
};

// Whether lookups in `globals` (the module's namespace) compare only keys
// that run no code of the caller's; remembered under the dict's version.
bool plain_namespace(PyObject* globals);

// The golden ratio in a plain namespace, borrowed, where dividing a double
// by it is what the placement computes: a nonzero exact float. Null
// otherwise, with no error set.
PyObject* golden_ratio_on_doubles(PyObject* globals);

// For a plain own class, the golden ratio (golden_ratio_on_doubles) in the
// namespace of its _update_c_d, as a double in `ratio`; false otherwise. The
// class's verdict and its update function are remembered under its version
// tag, the ratio under the namespace's version: asked at every construction,
// it looks nothing up while neither has changed.
bool golden_ratio_of_own_class(PyTypeObject* type, double* ratio);

// Whether the golden ratio is found in a plain namespace and is a plain
// number (an exact int or float, zero included): then the placement runs
// nothing of the caller's, whatever it raises.
bool plain_golden_ratio(PyObject* globals);

}  // namespace guards

}  // namespace aurisect
