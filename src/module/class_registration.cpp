/*
 * Builds the AurisectIterator class at run time by calling type() on a namespace dictionary filled
 * from a table. Each table row becomes a function object carrying its annotations, defaults and,
 * for two rows, the definition of an inner function; property rows are then wrapped in property().
 * When such a function is called, its body takes arguments already bound to slots and forwards
 * them to the search operation. The globals dictionary passed in supplies the module name and the
 * generics used in annotations, so those must be bound before the class is built.
 */
#include "module/class_registration.hpp"

#include "experimental/resolution_search/aurisect.hpp"
#include "module/function.hpp"
#include "module/init_dispatch.hpp"
#include "module/names.hpp"
#include "module/protocol.hpp"

namespace aurisect {

namespace {

// ---------------------------------------------------------------------------
// Bodies: bound arguments in, the search operation out

PyObject* init_body(Function*, PyObject* const* args)
{
    // Asked first: the construction's checks may run code of the caller's.
    const bool fresh = just_made(args[0]);
    return construct(args[0], args[1], args[2], args[3], fresh);
}
PyObject* min_resolution_body(Function*, PyObject* const* args) { return min_resolution(args[0]); }
PyObject* max_resolution_body(Function*, PyObject* const* args) { return max_resolution(args[0]); }
PyObject* tol_body(Function*, PyObject* const* args) { return tolerance(args[0]); }
// The function object goes along because its info carries the definition of the nested lambda,
// attached by member_function.
PyObject* best_resolution_body(Function* self, PyObject* const* args) { return best_resolution(self, args[0]); }
PyObject* has_metric_body(Function*, PyObject* const* args) { return has_metric(args[0], args[1]); }
PyObject* get_metric_body(Function*, PyObject* const* args) { return get_metric(args[0], args[1]); }
PyObject* iter_body(Function*, PyObject* const* args) { return iter(args[0]); }
PyObject* next_body(Function*, PyObject* const* args) { return next(args[0]); }
// The one argument here is an item handed to the nested lambda, not an iterator.
PyObject* key_body(Function*, PyObject* const* args) { return metric_of_item(args[0]); }

PyObject* update_c_d_body(Function* self, PyObject* const* args)
{
    return update_c_d(args[0], function_globals(self));
}

PyObject* pair_body(Function* self, PyObject* const* args)
{
    return create_resolution_metric_cb_pair(self, args[0], args[1]);
}

// The body of a closure: its only argument is the metric, while the iterator and the resolution
// come from the captured slots 0 and 1, in that order.
PyObject* metric_cb_body(Function* self, PyObject* const* args)
{
    // Owned references keep both objects alive through report_metric, even if the callback's
    // captured slots are cleared meanwhile.
    Ref iterator = Ref::share(self->captured[0]);
    Ref resolution = Ref::share(self->captured[1]);
    if (!iterator || !resolution) {
        // Only a callback that the cyclic GC has already cleared gets here.
        raise_message(PyExc_ReferenceError, "metric_cb() no longer holds its iterator");
        return nullptr;
    }
    return report_metric(iterator.borrow(), resolution.borrow(), args[0]);
}

// ---------------------------------------------------------------------------
// Definitions

const FunctionSpec kInit = {"__init__", {"self", "min_resolution", "max_resolution", "tol"}, 4, init_body};
// In each spec the number equals the count of names listed, and the body may read only slots below
// it: with 1, args[0] alone.
const FunctionSpec kMinResolution = {"min_resolution", {"self"}, 1, min_resolution_body};
const FunctionSpec kMaxResolution = {"max_resolution", {"self"}, 1, max_resolution_body};
const FunctionSpec kTol = {"tol", {"self"}, 1, tol_body};
const FunctionSpec kBestResolution = {"best_resolution", {"self"}, 1, best_resolution_body};
const FunctionSpec kHasMetric = {"_has_metric", {"self", "resolution"}, 2, has_metric_body};
const FunctionSpec kGetMetric = {"_get_metric", {"self", "resolution"}, 2, get_metric_body};
const FunctionSpec kPair = {"_create_resolution_metric_cb_pair", {"self", "resolution"}, 2, pair_body};
const FunctionSpec kUpdateCD = {"_update_c_d", {"self"}, 1, update_c_d_body};
const FunctionSpec kIter = {"__iter__", {"self"}, 1, iter_body};
const FunctionSpec kNext = {"__next__", {"self"}, 1, next_body};
const FunctionSpec kMetricCb = {"metric_cb", {"metric"}, 1, metric_cb_body};
const FunctionSpec kKey = {"lambda", {"x"}, 1, key_body};

// Becomes the doc of __init__ alone; the other members get None. Line breaks and indentation are
// part of the text.
const char kInitDoc[] =
    "\n"
    "        Iterator for search data resolution with best model quality.\n"
    "\n"
    "        Parameters\n"
    "        ----------\n"
    "        min_resolution: int\n"
    "            Minimal resolution of data.\n"
    "        max_resolution: int\n"
    "            Maximum resolution of data.\n"
    "        tol: Optional[int]\n"
    "            Tolerance - max acceptable error for resolution value.\n"
    "            Default value = max((max_resolution - min_resolution) // 10, 1)\n"
    "        ";

// An annotation value: a string, or an object evaluated at registration.
enum class Annotation { Int, Float, Self, OptionalInt, TupleIntCallable, Bool, None };

struct AnnotationEntry {
    const char* key;
    // Unused entries are zero-filled, which reads as Int here, so only a null key tells that an
    // entry is absent.
    Annotation value;
};

enum class Kind { Function, Property };

// One row of the class body. The spec's name is also the key under which the finished value is
// stored in the namespace.
struct Member {
    const FunctionSpec* spec;
    Kind kind;
    // A row that uses all three entries, as __init__ does, has no terminating null key; the loop
    // over it then stops at the end of the array.
    AnnotationEntry annotations[3];  // in insertion order; unused entries have no key
    const FunctionSpec* nested = nullptr;
    // Must be set whenever nested is, since nested_info turns it into a string without a null
    // check.
    const char* nested_qualname = nullptr;
};

// Row order is the order in which members enter the class namespace, after __module__ and
// __qualname__.
const Member kMembers[] = {
    {&kInit, Kind::Function,
     {{"min_resolution", Annotation::Int}, {"max_resolution", Annotation::Int}, {"tol", Annotation::OptionalInt}}},
    {&kMinResolution, Kind::Property, {{"return", Annotation::Int}}},
    {&kMaxResolution, Kind::Property, {{"return", Annotation::Int}}},
    {&kTol, Kind::Property, {{"return", Annotation::Int}}},
    {&kBestResolution, Kind::Property, {{"return", Annotation::Int}}, &kKey,
     "AurisectIterator.best_resolution.<locals>.<lambda>"},
    {&kHasMetric, Kind::Function, {{"resolution", Annotation::Float}, {"return", Annotation::Bool}}},
    {&kGetMetric, Kind::Function, {{"resolution", Annotation::Float}, {"return", Annotation::Float}}},
    {&kPair, Kind::Function, {{"resolution", Annotation::Float}, {"return", Annotation::TupleIntCallable}}, &kMetricCb,
     "AurisectIterator._create_resolution_metric_cb_pair.<locals>.metric_cb"},
    {&kUpdateCD, Kind::Function, {{"return", Annotation::None}}},
    {&kIter, Kind::Function, {{"return", Annotation::Self}}},
    {&kNext, Kind::Function, {{"return", Annotation::TupleIntCallable}}},
};

// ---------------------------------------------------------------------------
// Building

Ref subscript_global(PyObject* globals, PyObject* name, PyObject* key)
{
    Ref generic = lookup_global(globals, name);
    if (!generic) {
        return {};
    }
    // A failed subscript gives a null Ref with the Python error still set, which callers pass up.
    return Ref::steal(PyObject_GetItem(generic.borrow(), key));
}

// Some annotations are stored as text and others as real objects: Int gives the string "int",
// while Bool gives the type bool itself.
Ref evaluate(Annotation annotation, PyObject* globals)
{
    switch (annotation) {
    case Annotation::Int:
        return Ref::steal(PyUnicode_FromString("int"));
    case Annotation::Float:
        return Ref::steal(PyUnicode_FromString("float"));
    // The class does not exist until all its members are built, so it can be named here only as
    // text.
    case Annotation::Self:
        return Ref::steal(PyUnicode_FromString("AurisectIterator"));
    case Annotation::Bool:
        return Ref::share(reinterpret_cast<PyObject*>(&PyBool_Type));
    case Annotation::None:
        return Ref::share(Py_None);
    case Annotation::OptionalInt:
        return subscript_global(globals, names().optional, reinterpret_cast<PyObject*>(&PyLong_Type));
    case Annotation::TupleIntCallable: {
        Ref callable = lookup_global(globals, names().callable);
        if (!callable) {
            return {};
        }
        // Subscripting with two items takes one tuple as the key, so this key stands for the [int,
        // Callable] part.
        Ref key = Ref::steal(PyTuple_Pack(2, reinterpret_cast<PyObject*>(&PyLong_Type), callable.borrow()));
        if (!key) {
            return {};
        }
        return subscript_global(globals, names().tuple, key.borrow());
    }
    }
    return {};
}

// Makes a new dictionary per member; for _has_metric it holds "resolution" as the string "float"
// and "return" as the type bool.
Ref annotations_of(const Member& member, PyObject* globals)
{
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) {
        return {};
    }
    for (const AnnotationEntry& entry : member.annotations) {
        if (entry.key == nullptr) {
            break;
        }
        Ref value = evaluate(entry.value, globals);
        if (!value || PyDict_SetItemString(annotations.borrow(), entry.key, value.borrow()) < 0) {
            return {};
        }
    }
    return annotations;
}

// The definition of a function made at call time: no doc, no defaults, empty annotations.
Ref nested_info(const Member& member, PyObject* module_name, PyObject* globals)
{
    Ref qualname = Ref::steal(PyUnicode_FromString(member.nested_qualname));
    Ref annotations = Ref::steal(PyDict_New());
    if (!qualname || !annotations) {
        return {};
    }
    // The closing null means that an inner function has no nested definition of its own.
    return new_function_info(*member.nested,
        {qualname.borrow(), module_name, Py_None, Py_None, annotations.borrow(), globals, nullptr});
}

Ref member_function(const Member& member, PyObject* module_name, PyObject* globals)
{
    Ref annotations = annotations_of(member, globals);
    // A property's getter is qualified in the same way, for example "AurisectIterator.tol".
    Ref qualname = Ref::steal(PyUnicode_FromFormat("AurisectIterator.%s", member.spec->name));
    if (!annotations || !qualname) {
        return {};
    }
    const bool is_init = member.spec == &kInit;
    Ref doc = is_init ? Ref::steal(PyUnicode_FromString(kInitDoc)) : Ref::share(Py_None);
    // The single default belongs to the last parameter: with three required, slot 3 (tol) reads
    // item 3 - 3 = 0 of this tuple, which is None.
    Ref defaults = is_init ? Ref::steal(PyTuple_Pack(1, Py_None)) : Ref::share(Py_None);
    if (!doc || !defaults) {
        return {};
    }
    // Stays null for members without an inner function, and is passed on as null in the definition
    // below.
    Ref nested;
    if (member.nested != nullptr) {
        nested = nested_info(member, module_name, globals);
        if (!nested) {
            return {};
        }
    }
    Ref info = new_function_info(*member.spec,
        {qualname.borrow(), module_name, doc.borrow(), defaults.borrow(), annotations.borrow(), globals,
         nested.borrow()});
    if (!info) {
        return {};
    }
    return new_function(info.borrow());
}

// Gives what the class namespace stores for a row: the function itself, or a property around it. A
// null function is returned as it is, with its error pending.
Ref member_value(const Member& member, PyObject* module_name, PyObject* globals)
{
    Ref function = member_function(member, module_name, globals);
    if (!function || member.kind == Kind::Function) {
        return function;
    }
    // With a getter as its only argument the property is read-only, so assigning to it raises
    // AttributeError.
    return call(reinterpret_cast<PyObject*>(&PyProperty_Type), function.borrow());
}

}  // namespace

// Tells whether an object is still the function this module defined under that name, for the four
// internal methods below. The function of _get_metric stored as _has_metric gives false, as does a
// callable of another type.
bool is_class_method(PyObject* object, PyObject* name)
{
    if (object == nullptr || !is_function(object)) {
        return false;
    }
    // The cast is valid only after the is_function test above.
    const FunctionSpec* spec = reinterpret_cast<Function*>(object)->info->spec;
    const Names& method = names();
    // Both halves compare addresses: the name must be the very string object held in names(), as
    // an equal but separate string does not match, and the spec must be the constant defined
    // above, not a copy.
    return (name == method.has_metric && spec == &kHasMetric) || (name == method.get_metric && spec == &kGetMetric)
        || (name == method.update_c_d && spec == &kUpdateCD)
        || (name == method.create_resolution_metric_cb_pair && spec == &kPair);
}

Ref make_iterator_class(PyObject* globals)
{
    // PyDict_GetItemString would take a failure to make the key for a
    // missing name.
    Ref name_key = Ref::steal(PyUnicode_InternFromString("__name__"));
    if (!name_key) {
        return {};
    }
    // This lookup returns a borrowed reference, and null both for a missing key and for a failure;
    // only the latter leaves an error set, which the check below keeps instead of replacing it
    // with ImportError.
    Ref module_name = Ref::share(PyDict_GetItemWithError(globals, name_key.borrow()));
    if (!module_name) {
        if (!PyErr_Occurred()) {
            raise_message(PyExc_ImportError, "module has no __name__");
        }
        return {};
    }
    Ref class_name = Ref::steal(PyUnicode_FromString("AurisectIterator"));
    Ref namespace_ = Ref::steal(PyDict_New());
    if (!class_name || !namespace_) {
        return {};
    }
    // Without an explicit __module__, type() would take it from the globals of the running Python
    // frame, which need not be this module's.
    if (PyDict_SetItemString(namespace_.borrow(), "__module__", module_name.borrow()) < 0
        || PyDict_SetItemString(namespace_.borrow(), "__qualname__", class_name.borrow()) < 0) {
        return {};
    }
    for (const Member& member : kMembers) {
        Ref value = member_value(member, module_name.borrow(), globals);
        if (!value || PyDict_SetItemString(namespace_.borrow(), member.spec->name, value.borrow()) < 0) {
            return {};
        }
    }
    // Empty bases make type() derive the class from object.
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) {
        return {};
    }
    PyObject* args[] = {class_name.borrow(), bases.borrow(), namespace_.borrow()};
    Ref cls = call(reinterpret_cast<PyObject*>(&PyType_Type), args, 3);
    // Runs only once the class exists, as it works on the type object; on failure the null Ref
    // goes back with the error set.
    if (cls) {
        install_init_dispatch(reinterpret_cast<PyTypeObject*>(cls.borrow()), &kInit, construct_fresh);
    }
    return cls;
}

}  // namespace aurisect
