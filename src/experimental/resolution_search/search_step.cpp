// Search step: each call of __next__ either ends the iteration, proposes the
// next probe without a metric, or narrows the interval toward the probe with
// the larger metric and tries again.
#include <initializer_list>
#include <utility>

#include "experimental/resolution_search/aurisect.hpp"

namespace aurisect {

namespace {

// |_b - _a|, reading _b first.
Number interval_width(PyObject* self)
{
    Ref b = get_attr(self, names().b);
    if (!b) {
        return Number(Ref());
    }
    Ref a = get_attr(self, names().a);
    if (!a) {
        return Number(Ref());
    }
    Number difference = subtract(Number(std::move(b)), Number(std::move(a)));
    if (!difference) {
        return difference;
    }
    return absolute(difference);
}

int within_tolerance(PyObject* self, const Number& width)
{
    Ref tol = get_attr(self, names().tol);
    if (!tol) {
        return -1;
    }
    return compare(width, tol.borrow(), Py_LE);
}

// A narrowing that leaves the interval no narrower (a NaN tolerance, or ends
// so large that the probes land back on them) would repeat forever; for
// widths that are plain floats or ints that is seen without running any code
// of the caller's. Other widths are taken as narrowing.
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
    const int truth = PyObject_IsTrue(measured.borrow());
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
        Number width = interval_width(self);
        if (!width) {
            return nullptr;
        }
        const int done = within_tolerance(self, width);
        if (done < 0) {
            return nullptr;
        }
        if (done) {
            return stop_iteration();
        }
        if (narrowed_before) {
            const int narrowed = has_narrowed(width, previous_width);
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
        previous_width = std::move(width);
        narrowed_before = true;
    }
}

}  // namespace aurisect
