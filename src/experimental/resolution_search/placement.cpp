// Golden-section probe placement: _c = _b - (_b - _a) / G, then
// _d = _a + (_b - _a) / G, each term computed afresh from the fields and the
// global _GOLDEN_RATIO, in this order.
#include <utility>

#include "experimental/resolution_search/aurisect.hpp"

namespace aurisect {

namespace {

// The golden ratio, looked up in the module's namespace. A lookup there
// compares keys of the caller's only if the namespace holds any, and
// arithmetic on it runs code of the caller's only if it is not an exact
// float: either way the call stops taking fields as known.
Ref golden_ratio(KnownFields& fields, PyObject* globals)
{
    if (fields.remembering() && !guards::plain_namespace(globals)) {
        fields.stop_remembering();
    }
    Ref ratio = lookup_global(globals, names().golden_ratio);
    if (ratio && !plain_number(ratio.borrow())) {
        fields.stop_remembering();
    }
    return ratio;
}

}  // namespace

namespace {

// (_b - _a) / _GOLDEN_RATIO, reading _b, then _a, then the global.
Number golden_step(KnownFields& fields, PyObject* globals)
{
    Ref b = fields.read(Field::b);
    if (!b) {
        return Number(Ref());
    }
    Ref a = fields.read(Field::a);
    if (!a) {
        return Number(Ref());
    }
    Number width = subtract(Number(std::move(b)), Number(std::move(a)));
    if (!width) {
        return width;
    }
    Ref ratio = golden_ratio(fields, globals);
    if (!ratio) {
        return Number(Ref());
    }
    return true_divide(width, Number(std::move(ratio)));
}

}  // namespace

PyObject* update_c_d(KnownFields& fields, PyObject* globals)
{
    Ref b = fields.read(Field::b);
    if (!b) {
        return nullptr;
    }
    Number left_step = golden_step(fields, globals);
    if (!left_step) {
        return nullptr;
    }
    Ref c = subtract(Number(std::move(b)), left_step).object();
    if (!c || !fields.write(Field::c, c.borrow())) {
        return nullptr;
    }

    // The right probe comes from the interval ends, not from the new _c:
    // _a + _b - _c would differ in the last bit for some intervals.
    Ref a = fields.read(Field::a);
    if (!a) {
        return nullptr;
    }
    Number right_step = golden_step(fields, globals);
    if (!right_step) {
        return nullptr;
    }
    Ref d = add(Number(std::move(a)), right_step).object();
    if (!d || !fields.write(Field::d, d.borrow())) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* update_c_d(PyObject* self, PyObject* globals)
{
    KnownFields fields(self, false);
    return update_c_d(fields, globals);
}

Ref compute_golden_ratio(PyObject* globals)
{
    const Names& name = names();
    Ref math = lookup_global(globals, name.math);
    if (!math) {
        return {};
    }
    Ref sqrt = get_attr(math.borrow(), name.sqrt);
    Ref five = new_int(5);
    if (!sqrt || !five) {
        return {};
    }
    Ref root = call(sqrt.borrow(), five.borrow());
    Ref one = new_int(1);
    if (!root || !one) {
        return {};
    }
    Ref sum = add(root.borrow(), one.borrow());
    Ref two = new_int(2);
    if (!sum || !two) {
        return {};
    }
    return true_divide(sum.borrow(), two.borrow());
}

}  // namespace aurisect
