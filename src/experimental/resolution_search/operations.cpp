// The calls one step makes of another (`self._has_metric(self._c)`,
// `self._update_c_d()`): looked up on the iterator, and run by the module
// itself when they are its own functions and the fields are known.
#include "experimental/resolution_search/aurisect.hpp"
#include "module/plain_value.hpp"

namespace aurisect {

namespace {

// The operation's body run by the module itself, for its own function:
// what the call would run, with the fields this call knows.
Ref own_body(KnownFields& fields, Operation operation, const Method& method, PyObject* probe)
{
    switch (operation) {
    case Operation::has_metric:
        return Ref::steal(has_metric(fields, probe));
    case Operation::get_metric:
        return Ref::steal(get_metric(fields, probe));
    case Operation::create_pair:
        return Ref::steal(
            create_resolution_metric_cb_pair(reinterpret_cast<Function*>(method.callable()), fields.self(), probe));
    case Operation::update_c_d:
        return Ref::steal(update_c_d(fields, function_globals(reinterpret_cast<Function*>(method.callable()))));
    }
    return {};
}

}  // namespace

// The operation called as the call expression `self.operation(self.probe)`
// makes it: the method is looked up, then the probe read (`seen`, if given,
// gets it as read), then the call. Without a probe, `self.operation()`.
Ref call_operation(KnownFields& fields, Operation operation, Field probe, PlainValue* seen)
{
    Method method = fields.method(operation);
    if (!method) {
        return {};
    }
    Ref argument;
    if (operation != Operation::update_c_d) {
        argument = fields.read(probe);
        if (!argument) {
            return {};
        }
        if (seen != nullptr) {
            *seen = PlainValue(argument.borrow());
        }
    }
    if (fields.runs_own_body(method, operation)) {
        return own_body(fields, operation, method, argument.borrow());
    }
    Ref result = argument ? method.call(fields.self(), argument.borrow()) : method.call(fields.self());
    // The caller's code ran.
    fields.forget();
    return result;
}

}  // namespace aurisect
