#include "module/function.hpp"

#include <cstddef>

#include "module/binding.hpp"
#include "module/compat.hpp"

namespace aurisect {

PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

PyTypeObject InfoType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// ---------------------------------------------------------------------------
// FunctionInfo: the shared part of a definition

FunctionInfo* as_info(PyObject* object) { return reinterpret_cast<FunctionInfo*>(object); }

int info_traverse(PyObject* self, visitproc visit, void* arg)
{
    FunctionInfo* info = as_info(self);
    Py_VISIT(info->name);
    Py_VISIT(info->qualname);
    Py_VISIT(info->module);
    Py_VISIT(info->doc);
    Py_VISIT(info->defaults);
    Py_VISIT(info->annotations);
    Py_VISIT(info->globals);
    Py_VISIT(info->code);
    Py_VISIT(info->parameter_names);
    Py_VISIT(info->nested);
    return 0;
}

// Only the fields that can take part in a cycle are cleared here; the rest
// (names, parameters, defaults) stay, so that a cleared function can still
// bind its arguments and report its name.
int info_clear(PyObject* self)
{
    FunctionInfo* info = as_info(self);
    Py_CLEAR(info->annotations);
    Py_CLEAR(info->globals);
    return 0;
}

void info_release(FunctionInfo* info)
{
    Py_CLEAR(info->name);
    Py_CLEAR(info->qualname);
    Py_CLEAR(info->module);
    Py_CLEAR(info->doc);
    Py_CLEAR(info->defaults);
    Py_CLEAR(info->annotations);
    Py_CLEAR(info->globals);
    Py_CLEAR(info->code);
    Py_CLEAR(info->parameter_names);
    Py_CLEAR(info->nested);
}

void info_dealloc(PyObject* self)
{
    PyObject_GC_UnTrack(self);
    info_release(as_info(self));
    PyObject_GC_Del(self);
}

Ref parameter_names_of(const FunctionSpec& spec)
{
    Ref names = Ref::steal(PyTuple_New(spec.parameter_count));
    if (!names) {
        return {};
    }
    for (Py_ssize_t i = 0; i < spec.parameter_count; ++i) {
        PyObject* name = PyUnicode_InternFromString(spec.parameters[i]);
        if (name == nullptr) {
            return {};
        }
        PyTuple_SET_ITEM(names.borrow(), i, name);
    }
    return names;
}

// A code object that tells introspection the parameter names: the empty code
// object of the function's name, with its argument count and names replaced,
// and a body that returns None, so that an interpreter function made from it
// runs to a normal end instead of past its bytecode.
Ref code_of(const FunctionSpec& spec, PyObject* module, PyObject* parameter_names)
{
    const char* filename = PyUnicode_AsUTF8(module);
    if (filename == nullptr) {
        return {};
    }
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, spec.name, 0)));
    if (!empty) {
        return {};
    }
    Ref replace = Ref::steal(PyObject_GetAttrString(empty.borrow(), "replace"));
    Ref count = Ref::steal(PyLong_FromSsize_t(spec.parameter_count));
    Ref keywords = Ref::steal(PyDict_New());
    Ref bytecode = compat::return_none_bytecode();
    Ref constants = Ref::steal(PyTuple_Pack(1, Py_None));
    Ref stack_size = Ref::steal(PyLong_FromLong(1));
    Ref flags = Ref::steal(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS));
    if (!replace || !count || !keywords || !bytecode || !constants || !stack_size || !flags) {
        return {};
    }
    const struct {
        const char* key;
        PyObject* value;
    } fields[] = {
        {"co_argcount", count.borrow()},     {"co_nlocals", count.borrow()},
        {"co_varnames", parameter_names},    {"co_code", bytecode.borrow()},
        {"co_consts", constants.borrow()},   {"co_stacksize", stack_size.borrow()},
        {"co_flags", flags.borrow()},
    };
    for (const auto& field : fields) {
        if (PyDict_SetItemString(keywords.borrow(), field.key, field.value) < 0) {
            return {};
        }
    }
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) {
        return {};
    }
    return Ref::steal(PyObject_Call(replace.borrow(), no_args.borrow(), keywords.borrow()));
}

// ---------------------------------------------------------------------------
// Function: one callable object

Function* as_function(PyObject* object) { return reinterpret_cast<Function*>(object); }

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    Function* function = as_function(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* bound[kMaxParameters];
    // A call with every parameter given by position needs no binding; one
    // without keywords takes the inline positional binding.
    const FunctionInfo* info = function->info;
    const bool exact = kwnames == nullptr && nargs == info->parameter_count;
    if (!exact) {
        const bool bound_all = kwnames == nullptr ? bind_positional(info, args, nargs, bound)
                                                  : bind_arguments(info, args, nargs, kwnames, bound);
        if (!bound_all) {
            return nullptr;
        }
    }
    // The interpreter guards the C stack around tp_call only; a call that
    // arrives through vectorcall must enter the guard itself.
    compat::RecursionGuard guard;
    if (!guard.enter(" while calling a Python object")) {
        return nullptr;
    }
    PyObject* result = info->body(function, exact ? args : bound);
    guard.leave();
    return result;
}

int function_traverse(PyObject* self, visitproc visit, void* arg)
{
    Function* function = as_function(self);
    Py_VISIT(reinterpret_cast<PyObject*>(function->info));
    Py_VISIT(function->captured[0]);
    Py_VISIT(function->captured[1]);
    return 0;
}

// The definition is kept: it holds no cycle that its own clear does not break.
int function_clear(PyObject* self)
{
    Function* function = as_function(self);
    Py_CLEAR(function->captured[0]);
    Py_CLEAR(function->captured[1]);
    return 0;
}

void function_dealloc(PyObject* self)
{
    PyObject_GC_UnTrack(self);
    Function* function = as_function(self);
    Py_CLEAR(function->info);
    Py_CLEAR(function->captured[0]);
    Py_CLEAR(function->captured[1]);
    PyObject_GC_Del(self);
}

// Read through an instance a function gives a bound method; read through the
// class (or with None) it gives itself, as the interpreter's functions do.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*)
{
    if (instance == nullptr || instance == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self)
{
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->info->qualname, self);
}

// Each attribute reads the shared definition; a field cleared by the cyclic
// GC reads as None.
template <PyObject* FunctionInfo::*field>
PyObject* get_info_field(PyObject* self, void*)
{
    PyObject* value = as_function(self)->info->*field;
    if (value == nullptr) {
        value = Py_None;
    }
    Py_INCREF(value);
    return value;
}

PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// A definition of the function's own, alike in everything but a new, empty
// annotations dict.
//
// Both allocations can start a collection (before 3.13 it runs inside the
// allocation), whose finalizers may ask this same function for its
// annotations: that inner read gives the function its own definition and
// drops the shared one, perhaps the last reference to it. So the shared
// definition is held across them, and one given meanwhile stands.
bool own_definition(Function* function)
{
    Ref held = Ref::share(reinterpret_cast<PyObject*>(function->info));
    const FunctionInfo* shared = function->info;
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) {
        return false;
    }
    FunctionInfo* info = PyObject_GC_New(FunctionInfo, &InfoType);
    if (info == nullptr) {
        return false;
    }
    if (function->info != shared) {
        PyObject_GC_Del(info);
        return true;
    }
    info->spec = shared->spec;
    info->parameter_count = shared->parameter_count;
    info->body = shared->body;
    info->name = Ref::share(shared->name).release();
    info->qualname = Ref::share(shared->qualname).release();
    info->module = Ref::share(shared->module).release();
    info->doc = Ref::share(shared->doc).release();
    info->defaults = Ref::share(shared->defaults).release();
    info->annotations = annotations.release();
    info->globals = Ref::share(shared->globals).release();
    info->code = Ref::share(shared->code).release();
    info->parameter_names = Ref::share(shared->parameter_names).release();
    info->nested = Ref::share(shared->nested).release();
    info->required_count = shared->required_count;
    info->shared = false;
    PyObject_GC_Track(info);
    // The shared definition lives on in the function that made this one.
    Ref previous = Ref::steal(reinterpret_cast<PyObject*>(function->info));
    function->info = info;
    return true;
}

// Each function has an annotations dict of its own, as the interpreter's
// functions do: those made at call time get theirs when first asked for.
PyObject* get_annotations(PyObject* self, void* closure)
{
    Function* function = as_function(self);
    if (function->info->shared && !own_definition(function)) {
        return nullptr;
    }
    return get_info_field<&FunctionInfo::annotations>(self, closure);
}

// A function copies as itself, shallow or deep, as the interpreter's do.
PyObject* function_copy(PyObject* self, PyObject*) { return Ref::share(self).release(); }

// Functions of the class pickle by reference, as the interpreter's own do:
// the qualified name, which pickle resolves in the module and checks to give
// back this very object. A report callback belongs to the live iterator
// that made it and a key function to one query: neither can be pickled.
PyObject* function_reduce(PyObject* self, PyObject*)
{
    Function* function = as_function(self);
    if (function->captured[0] != nullptr) {
        compat::format_error(PyExc_TypeError,
                     "cannot pickle report callback %R: it belongs to the live iterator that made it",
                     function->info->qualname);
        return nullptr;
    }
    Ref marker = Ref::steal(PyUnicode_FromString("<locals>"));
    if (!marker) {
        return nullptr;
    }
    const int local = PySequence_Contains(function->info->qualname, marker.borrow());
    if (local < 0) {
        return nullptr;
    }
    if (local) {
        compat::format_error(PyExc_TypeError, "cannot pickle local function %R", function->info->qualname);
        return nullptr;
    }
    return Ref::share(function->info->qualname).release();
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {"__copy__", function_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", function_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_info_field<&FunctionInfo::name>, nullptr, nullptr, nullptr},
    {"__qualname__", get_info_field<&FunctionInfo::qualname>, nullptr, nullptr, nullptr},
    {"__module__", get_info_field<&FunctionInfo::module>, nullptr, nullptr, nullptr},
    {"__doc__", get_info_field<&FunctionInfo::doc>, nullptr, nullptr, nullptr},
    {"__defaults__", get_info_field<&FunctionInfo::defaults>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__globals__", get_info_field<&FunctionInfo::globals>, nullptr, nullptr, nullptr},
    {"__code__", get_info_field<&FunctionInfo::code>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

bool ready_info_type()
{
    InfoType.tp_name = "ovra.experimental.resolution_search.aurisect.function_info";
    InfoType.tp_basicsize = sizeof(FunctionInfo);
    InfoType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    InfoType.tp_dealloc = info_dealloc;
    InfoType.tp_traverse = info_traverse;
    InfoType.tp_clear = info_clear;
    return PyType_Ready(&InfoType) == 0;
}

bool ready_function_type()
{
    FunctionType.tp_name = "ovra.experimental.resolution_search.aurisect.function";
    FunctionType.tp_basicsize = sizeof(Function);
    FunctionType.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | compat::kHaveVectorcall;
    FunctionType.tp_vectorcall_offset = offsetof(Function, vectorcall);
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_descr_get = function_descr_get;
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_getset = function_getset;
    FunctionType.tp_methods = function_methods;
    return PyType_Ready(&FunctionType) == 0;
}

}  // namespace

bool ready_function_types()
{
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) {
        return true;
    }
    return ready_info_type() && ready_function_type();
}

Ref new_function_info(const FunctionSpec& spec, const FunctionAttributes& attributes)
{
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
    Ref parameter_names = parameter_names_of(spec);
    if (!name || !parameter_names) {
        return {};
    }
    Ref code = code_of(spec, attributes.module, parameter_names.borrow());
    if (!code) {
        return {};
    }
    FunctionInfo* info = PyObject_GC_New(FunctionInfo, &InfoType);
    if (info == nullptr) {
        return {};
    }
    // Nothing below can fail: the object is whole before the GC sees it.
    const Py_ssize_t default_count = PyTuple_Check(attributes.defaults) ? PyTuple_GET_SIZE(attributes.defaults) : 0;
    info->spec = &spec;
    info->parameter_count = spec.parameter_count;
    info->body = spec.body;
    info->name = name.release();
    info->qualname = Ref::share(attributes.qualname).release();
    info->module = Ref::share(attributes.module).release();
    info->doc = Ref::share(attributes.doc).release();
    info->defaults = Ref::share(attributes.defaults).release();
    info->annotations = Ref::share(attributes.annotations).release();
    info->globals = Ref::share(attributes.globals).release();
    info->code = code.release();
    info->parameter_names = parameter_names.release();
    info->nested = Ref::share(attributes.nested).release();
    info->required_count = spec.parameter_count - default_count;
    info->shared = false;
    if (attributes.nested != nullptr) {
        as_info(attributes.nested)->shared = true;
    }
    PyObject_GC_Track(info);
    return Ref::steal(reinterpret_cast<PyObject*>(info));
}

Ref new_function(PyObject* info, PyObject* first_captured, PyObject* second_captured)
{
    Function* function = PyObject_GC_New(Function, &FunctionType);
    if (function == nullptr) {
        return {};
    }
    function->vectorcall = function_vectorcall;
    function->info = as_info(Ref::share(info).release());
    function->captured[0] = Ref::share(first_captured).release();
    function->captured[1] = Ref::share(second_captured).release();
    PyObject_GC_Track(function);
    return Ref::steal(reinterpret_cast<PyObject*>(function));
}

PyObject* call_function(PyObject* function, PyObject* const* args, size_t nargs)
{
    return function_vectorcall(function, args, nargs, nullptr);
}

Ref new_nested_function(Function* outer, PyObject* first_captured, PyObject* second_captured)
{
    return new_function(outer->info->nested, first_captured, second_captured);
}

}  // namespace aurisect
