// Search step: each call of __next__ either ends the iteration, proposes the
// next probe without a metric, or narrows the interval toward the probe with
// the larger metric and tries again.
#include <cmath>
#include <initializer_list>
#include <utility>

#include "experimental/resolution_search/aurisect.hpp"

namespace aurisect {

namespace {

// The interval as the stop test reads it: _b, then _a, and |_b - _a|.
struct Interval {
    Ref a;
    Ref b;
    Number width{Ref()};
};

bool read_interval(PyObject* self, Interval* interval)
{
    interval->b = get_attr(self, names().b);
    if (!interval->b) {
        return false;
    }
    interval->a = get_attr(self, names().a);
    if (!interval->a) {
        return false;
    }
    Number difference =
        subtract(Number(Ref::share(interval->b.borrow())), Number(Ref::share(interval->a.borrow())));
    if (!difference) {
        return false;
    }
    interval->width = absolute(difference);
    return bool(interval->width);
}

// Ends that are the same or neighbouring doubles leave no room for a probe
// strictly between them, so no narrowing can make the interval narrower and
// the search could only repeat itself (a NaN tolerance never ends it, ends
// beyond 2**53 get there with a tolerance of 1). The search has ended then,
// in this call and every later one. Plain floats and ints only: the test
// runs no code of the caller's.
bool ends_touch(const Interval& interval)
{
    double a, b;
    if (!fast::plain_double(interval.a.borrow(), &a) || !fast::plain_double(interval.b.borrow(), &b)) {
        return false;
    }
    if (!std::isfinite(a) || !std::isfinite(b)) {
        return false;
    }
    const double low = a < b ? a : b;
    const double high = a < b ? b : a;
    return high <= fast::next_up(low);
}

int within_tolerance(PyObject* self, const Number& width)
{
    Ref tol = get_attr(self, names().tol);
    if (!tol) {
        return -1;
    }
    return compare(width, tol.borrow(), Py_LE);
}

// Within one call, a narrowing that left the interval no narrower would be
// repeated for ever; for widths that are plain floats or ints that is seen
// without running any code of the caller's. Other widths count as narrowing.
int has_narrowed(const Number& width, const Number& previous_width)
{
    if (!width.is_plain_number() || !previous_width.is_plain_number()) {
        return 1;
    }
    double x, y;
    if (width.as_double(&x) && previous_width.as_double(&y)) {
        return x < y;
    }
    Ref now = width.object();
    Ref before = previous_width.object();
    if (!now || !before) {
        return -1;
    }
    return compare(now.borrow(), before.borrow(), Py_LT);
}

PyObject* stop_iteration()
{
    Ref stop = call(PyExc_StopIteration);
    if (stop) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(stop.borrow())), stop.borrow());
    }
    return nullptr;
}

// Whether the probe in `field` still lacks a metric: 1, 0, or -1 on error.
int lacks_metric(PyObject* self, PyObject* field)
{
    Ref probe = get_attr(self, field);
    if (!probe) {
        return -1;
    }
    Ref measured = call_method(self, names().has_metric, probe.borrow());
    if (!measured) {
        return -1;
    }
    const int truth = is_true(measured.borrow());
    return truth < 0 ? -1 : !truth;
}

PyObject* propose(PyObject* self, PyObject* field)
{
    Ref probe = get_attr(self, field);
    if (!probe) {
        return nullptr;
    }
    return call_method(self, names().create_resolution_metric_cb_pair, probe.borrow()).release();
}

Ref metric_at(PyObject* self, PyObject* field)
{
    Ref probe = get_attr(self, field);
    if (!probe) {
        return {};
    }
    return call_method(self, names().get_metric, probe.borrow());
}

// Drops the part beyond the probe with the smaller metric: the right end
// moves to _d when yc > yd, else the left end moves to _c (ties and
// unordered metrics included); then new probes are placed.
bool narrow(PyObject* self)
{
    const Names& name = names();
    Ref yc = metric_at(self, name.c);
    if (!yc) {
        return false;
    }
    Ref yd = metric_at(self, name.d);
    if (!yd) {
        return false;
    }
    const int left_better = compare(yc.borrow(), yd.borrow(), Py_GT);
    if (left_better < 0) {
        return false;
    }
    Ref end = get_attr(self, left_better ? name.d : name.c);
    if (!end || !set_attr(self, left_better ? name.b : name.a, end.borrow())) {
        return false;
    }
    return bool(call_method(self, name.update_c_d));
}

}  // namespace

PyObject* iter(PyObject* self)
{
    Py_INCREF(self);
    return self;
}

PyObject* next(PyObject* self)
{
    Number previous_width{Ref()};
    bool narrowed_before = false;
    for (;;) {
        // One call may narrow many times; it must answer Ctrl-C meanwhile.
        if (PyErr_CheckSignals() < 0) {
            return nullptr;
        }
        Interval interval;
        if (!read_interval(self, &interval)) {
            return nullptr;
        }
        const int done = within_tolerance(self, interval.width);
        if (done < 0) {
            return nullptr;
        }
        if (done || ends_touch(interval)) {
            return stop_iteration();
        }
        // The ends are not held past the test: a narrowing may drop the
        // last reference to one, and its finalizer then runs at once.
        interval.a = Ref();
        interval.b = Ref();
        if (narrowed_before) {
            const int narrowed = has_narrowed(interval.width, previous_width);
            if (narrowed < 0) {
                return nullptr;
            }
            if (!narrowed) {
                return stop_iteration();
            }
        }
        for (PyObject* field : {names().c, names().d}) {
            const int lacks = lacks_metric(self, field);
            if (lacks < 0) {
                return nullptr;
            }
            if (lacks) {
                return propose(self, field);
            }
        }
        if (!narrow(self)) {
            return nullptr;
        }
        previous_width = std::move(interval.width);
        narrowed_before = true;
    }
}

}  // namespace aurisect
