#include "module/init_dispatch.hpp"

#include "module/binding.hpp"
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

// The class's own `__init__` and the construction tried before calling it.
const FunctionSpec* own_init_spec = nullptr;
FreshConstruction fresh_construction = nullptr;

// The class's own `__init__` on a just-made instance, as its call would run
// it (the same binding, the same recursion guard) with `fresh_construction`
// as the body: runs nothing of the caller's, so `init` may stay borrowed.
// 1 or -1 as that gives, 0 when it does not apply.
int construct_just_made(PyObject* init, PyObject* const* stack, Py_ssize_t nargs)
{
    const FunctionInfo* info = reinterpret_cast<Function*>(init)->info;
    if (info->spec != own_init_spec) {
        return 0;
    }
    PyObject* bound[kMaxParameters];
    if (!bind_positional(info, stack, nargs, bound)) {
        return -1;
    }
    compat::RecursionGuard guard;
    if (!guard.enter(" while calling a Python object")) {
        return -1;
    }
    const int built = fresh_construction(bound);
    guard.leave();
    return built;
}

// What the generic dispatch does for a function found on the type that
// binds as a method: the call with the instance prepended, then the check
// that it returned None. A call with keywords, or with more arguments than
// any of the module's functions takes (a count error for the binder to
// report), stays on the generic dispatch, which gives the same result.
int init_dispatch(PyObject* self, PyObject* args, PyObject* kwds)
{
    PyObject* found = type_lookup(Py_TYPE(self), names().init);
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    const bool keywords = kwds != nullptr && PyDict_GET_SIZE(kwds) != 0;
    if (found == nullptr || !is_function(found) || keywords || given >= kMaxParameters) {
        return generic_init(self, args, kwds);
    }
    // The class call made the instance with object's own __new__ and holds
    // the only reference to it.
    const bool fresh = Py_TYPE(self)->tp_new == PyBaseObject_Type.tp_new && Py_REFCNT(self) == 1;
    PyObject* stack[kMaxParameters] = {self};
    for (Py_ssize_t i = 0; i < given; ++i) {
        stack[i + 1] = PyTuple_GET_ITEM(args, i);
    }
    if (fresh) {
        const int built = construct_just_made(found, stack, given + 1);
        if (built != 0) {
            return built < 0 ? -1 : 0;
        }
    }
    Ref init = Ref::share(found);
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

void install_init_dispatch(PyTypeObject* cls, const FunctionSpec* own_init, FreshConstruction fresh)
{
    own_init_spec = own_init;
    fresh_construction = fresh;
    generic_init = cls->tp_init;
    cls->tp_init = init_dispatch;
}

}  // namespace aurisect
