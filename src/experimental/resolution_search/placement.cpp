// Golden-section probe placement: _c = _b - (_b - _a) / G, then
// _d = _a + (_b - _a) / G, each term computed afresh from the fields and the
// global _GOLDEN_RATIO, in this order.
#include <utility>

#include "experimental/resolution_search/aurisect.hpp"

namespace aurisect {

namespace {

// (_b - _a) / _GOLDEN_RATIO, reading _b, then _a, then the global.
Number golden_step(PyObject* self, PyObject* globals)
{
    const Names& name = names();
    Ref b = get_attr(self, name.b);
    if (!b) {
        return Number(Ref());
    }
    Ref a = get_attr(self, name.a);
    if (!a) {
        return Number(Ref());
    }
    Number width = subtract(Number(std::move(b)), Number(std::move(a)));
    if (!width) {
        return width;
    }
    Ref ratio = lookup_global(globals, name.golden_ratio);
    if (!ratio) {
        return Number(Ref());
    }
    return true_divide(width, Number(std::move(ratio)));
}

}  // namespace

PyObject* update_c_d(PyObject* self, PyObject* globals)
{
    const Names& name = names();

    Ref b = get_attr(self, name.b);
    if (!b) {
        return nullptr;
    }
    Number left_step = golden_step(self, globals);
    if (!left_step) {
        return nullptr;
    }
    Ref c = subtract(Number(std::move(b)), left_step).object();
    if (!c || !set_attr(self, name.c, c.borrow())) {
        return nullptr;
    }

    // The right probe comes from the interval ends, not from the new _c:
    // _a + _b - _c would differ in the last bit for some intervals.
    Ref a = get_attr(self, name.a);
    if (!a) {
        return nullptr;
    }
    Number right_step = golden_step(self, globals);
    if (!right_step) {
        return nullptr;
    }
    Ref d = add(Number(std::move(a)), right_step).object();
    if (!d || !set_attr(self, name.d, d.borrow())) {
        return nullptr;
    }
    Py_RETURN_NONE;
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
