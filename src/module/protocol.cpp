#include "module/protocol.hpp"

#include "module/function.hpp"

namespace aurisect {

PyObject* type_cache::lookup_and_record(PyTypeObject* type, PyObject* name, Entry& entry)
{
    PyObject* found = compat::type_attribute(type, name);
    if (compat::has_valid_version_tag(type)) {
        entry = Entry{type, name, found, type->tp_version_tag};
    }
    return found;
}

namespace {

// What generic attribute access would find for `name` on `self`, when the
// type's attribute of that name is one of the module's own functions: that
// function, to be called with the object prepended (no bound method made),
// or the instance's own attribute that shadows it (`shadowed`), found by
// the one dictionary lookup that generic access would make. Null otherwise,
// when the answer needs the generic path (a type with its own attribute
// access, another attribute on the type, no instance dictionary slot);
// `error` is set when a lookup failed.
Ref own_method(PyObject* self, PyObject* name, bool* error, bool* shadowed)
{
    *error = false;
    *shadowed = false;
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        return {};
    }
    Ref method = Ref::share(type_lookup(type, name));
    if (!method || !is_function(method.borrow())) {
        return {};
    }
    PyObject** slot = compat::instance_dict_slot(self);
    if (slot == nullptr) {
        return {};
    }
    if (*slot != nullptr) {
        Ref dict = Ref::share(*slot);
        Ref shadow = Ref::share(compat::dict_lookup(dict.borrow(), name));
        if (shadow) {
            *shadowed = true;
            return shadow;
        }
        if (PyErr_Occurred()) {
            *error = true;
            return {};
        }
    }
    return method;
}

}  // namespace

Method Method::lookup(PyObject* self, PyObject* name)
{
    Method method;
    if (compat::kMethodLookup == compat::MethodLookup::Unbound) {
        PyObject* found = nullptr;
        method.unbound_ = compat::lookup_method(self, name, &found) == 1;
        method.callable_ = Ref::steal(found);
        return method;
    }
    bool error;
    bool shadowed;
    method.callable_ = own_method(self, name, &error, &shadowed);
    if (error) {
        return method;
    }
    if (method.callable_) {
        method.unbound_ = !shadowed;
        return method;
    }
    method.callable_ = get_attr(self, name);
    return method;
}

Ref Method::call(PyObject* const* args, size_t nargs) const
{
    if (!unbound_) {
        return aurisect::call(callable_.borrow(), args + 1, nargs - 1);
    }
    if (is_function(callable_.borrow())) {
        return Ref::steal(call_function(callable_.borrow(), args, nargs));
    }
    return aurisect::call(callable_.borrow(), args, nargs);
}

Ref Method::call(PyObject* self) const
{
    PyObject* args[] = {self};
    return call(args, 1);
}

Ref Method::call(PyObject* self, PyObject* arg) const
{
    PyObject* args[] = {self, arg};
    return call(args, 2);
}

Ref lookup_builtin(PyObject* name, Py_hash_t hash)
{
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* found = PyDict_Check(builtins) ? compat::dict_lookup(builtins, name, hash) : nullptr;
    if (found != nullptr) {
        return Ref::share(found);
    }
    if (!PyErr_Occurred()) {
        compat::format_error(PyExc_NameError, "name '%U' is not defined", name);
    }
    return {};
}

void raise_message(PyObject* exception_class, const char* text)
{
    Ref message = Ref::steal(PyUnicode_FromString(text));
    if (message) {
        raise_with(exception_class, message.borrow());
    }
}

void raise_with(PyObject* exception_class, PyObject* message)
{
    Ref exception = call(exception_class, message);
    if (!exception) {
        return;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.borrow())), exception.borrow());
}

// Item 0 of a pair, unpacked as `resolution, metric = pair` would, with the
// messages for a pair of the wrong size.
Ref first_of_pair(PyObject* pair)
{
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
        return Ref::share(PyTuple_GET_ITEM(pair, 0));
    }
    Ref iterator = Ref::steal(PyObject_GetIter(pair));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(pair)->tp_iter == nullptr && !PySequence_Check(pair)) {
            compat::format_error(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(pair)->tp_name);
        }
        return {};
    }
    Ref first;
    for (Py_ssize_t count = 0; count < 2; ++count) {
        Ref value = Ref::steal(PyIter_Next(iterator.borrow()));
        if (!value) {
            if (!PyErr_Occurred()) {
                compat::format_error(PyExc_ValueError, "need more than %zd value%.1s to unpack", count, count == 1 ? "" : "s");
            }
            return {};
        }
        if (count == 0) {
            first = std::move(value);
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.borrow()));
    if (extra) {
        compat::format_error(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t(2));
        return {};
    }
    if (PyErr_Occurred()) {
        return {};
    }
    return first;
}

}  // namespace aurisect
