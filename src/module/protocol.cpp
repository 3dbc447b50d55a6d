#include "module/protocol.hpp"

namespace aurisect {

Ref call_method(PyObject* self, PyObject* name)
{
    Ref method = get_attr(self, name);
    if (!method) {
        return {};
    }
    return call(method.borrow());
}

Ref call_method(PyObject* self, PyObject* name, PyObject* arg)
{
    Ref method = get_attr(self, name);
    if (!method) {
        return {};
    }
    return call(method.borrow(), arg);
}

Ref lookup_global(PyObject* globals, PyObject* name)
{
    PyObject* found = globals != nullptr ? PyDict_GetItemWithError(globals, name) : nullptr;
    if (found != nullptr) {
        return Ref::share(found);
    }
    if (PyErr_Occurred()) {
        return {};
    }
    PyObject* builtins = PyEval_GetBuiltins();
    found = PyDict_Check(builtins) ? PyDict_GetItemWithError(builtins, name) : nullptr;
    if (found != nullptr) {
        return Ref::share(found);
    }
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return {};
}

void raise_message(PyObject* exception_class, const char* text)
{
    Ref message = Ref::steal(PyUnicode_FromString(text));
    if (!message) {
        return;
    }
    Ref exception = call(exception_class, message.borrow());
    if (!exception) {
        return;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.borrow())), exception.borrow());
}

}  // namespace aurisect
