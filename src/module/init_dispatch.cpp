#include "module/init_dispatch.hpp"

#include "module/compat.hpp"
#include "module/function.hpp"
#include "module/names.hpp"
#include "module/ref.hpp"
#include "module/type_cache.hpp"

namespace aurisect {

namespace {

// The instance whose __init__ the dispatch is calling, while it is one that
// has no attributes yet; taken by just_made().
PyObject* fresh_instance = nullptr;

// The interpreter's dispatch for a class whose `__init__` is not a slot
// wrapper; the same function for every such class.
initproc generic_init = nullptr;

// What the generic dispatch does for a function found on the type that
// binds as a method: the call with the instance prepended, then the check
// that it returned None. A call with keywords, or with more arguments than
// any of the module's functions takes (a count error for the binder to
// report), stays on the generic dispatch, which gives the same result.
int init_dispatch(PyObject* self, PyObject* args, PyObject* kwds)
{
    Ref init = Ref::share(type_lookup(Py_TYPE(self), names().init));
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    const bool keywords = kwds != nullptr && PyDict_GET_SIZE(kwds) != 0;
    if (!init || !is_function(init.borrow()) || keywords || given >= kMaxParameters) {
        return generic_init(self, args, kwds);
    }
    // The class call made the instance with object's own __new__ and holds
    // the only reference to it.
    const bool fresh = Py_TYPE(self)->tp_new == PyBaseObject_Type.tp_new && Py_REFCNT(self) == 1;
    PyObject* stack[kMaxParameters] = {self};
    for (Py_ssize_t i = 0; i < given; ++i) {
        stack[i + 1] = PyTuple_GET_ITEM(args, i);
    }
    fresh_instance = fresh ? self : nullptr;
    Ref result = Ref::steal(call_function(init.borrow(), stack, static_cast<size_t>(given) + 1));
    fresh_instance = nullptr;
    if (!result) {
        return -1;
    }
    if (result.borrow() != Py_None) {
        compat::format_error(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                     Py_TYPE(result.borrow())->tp_name);
        return -1;
    }
    return 0;
}

}  // namespace

bool just_made(PyObject* self)
{
    const bool fresh = self == fresh_instance;
    fresh_instance = nullptr;
    return fresh;
}

void install_init_dispatch(PyTypeObject* cls)
{
    generic_init = cls->tp_init;
    cls->tp_init = init_dispatch;
}

}  // namespace aurisect
