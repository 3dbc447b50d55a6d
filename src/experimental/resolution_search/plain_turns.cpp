// Turns of the search step on a plain iterator, worked out on doubles.
//
// Under the guards of module/guards.hpp (a plain own class, none of its
// methods shadowed on the instance, a plain instance dictionary, a plain
// store and namespace), reading a field, looking a method up or looking in
// the store runs nothing of the caller's: this call reads each once, and
// then takes them as it read or wrote them. When, besides, every end,
// probe and the tolerance is an exact float or an exact int that a double
// holds exactly (so that every difference of two of them is exact too), and
// the golden ratio is a nonzero exact float, each value the plain class
// computes from them is the double computed here, and each comparison the
// comparison of doubles.
//
// A turn is worked out before it writes anything: the stop test, the
// probes' metrics, the better one and the new ends and probes. Whatever
// falls outside the above (a value that is not plain, metrics whose
// comparison is the caller's code, a result that would raise) is found
// before the turn's first write, and the call goes on in the faithful step
// from that turn's start, whose reads, made afresh, find what these did.
//
// Each step of the turn here is the fast form of the faithful step's of the
// same place in search_step.cpp: `stop_or_propose_on_doubles` of
// `ends_before_narrowing`, `narrow_on_doubles` of `narrow`, and the repeat
// test in `plain_turns` of `repeats_for_ever`.
#include <cmath>
#include <utility>

#include "experimental/resolution_search/aurisect.hpp"
#include "experimental/resolution_search/turn_state.hpp"
#include "module/guards.hpp"
#include "module/path_counts.hpp"

namespace aurisect {

namespace {

// A field's value with the double it stands for, and whether it is an
// exact int (never the same as a float of that value).
struct Value {
    Ref object;
    double number = 0.0;
    bool whole = false;

    PlainValue seen() const { return PlainValue(number, whole); }
};

bool plain_value(Ref object, Value* out)
{
    double number;
    if (!object || !plain_double(object.borrow(), &number)) {
        return false;
    }
    out->number = number;
    out->whole = PyLong_CheckExact(object.borrow()) != 0;
    out->object = std::move(object);
    return true;
}

// What one call knows of its iterator: the fields, the store, and the
// module's own functions the instance does not shadow.
struct Known {
    Ref dict;
    Value a;
    Value b;
    Value tol;
    Value c;
    Value d;
    Ref store;
    Ref methods[4];
};

// A field read as generic access reads it under the guards: from the
// instance dictionary where there is one, else through the generic access
// itself (attributes kept as inline values). Null, with no error set, when
// the field is missing: the faithful step raises its error.
Ref read_field(PyObject* self, PyObject* dict, PyObject* name)
{
    if (dict != nullptr) {
        return Ref::share(compat::dict_lookup(dict, name));
    }
    Ref value = Ref::steal(PyObject_GenericGetAttr(self, name));
    if (!value) {
        PyErr_Clear();
    }
    return value;
}

bool read_value(PyObject* self, const Known& known, Field field, Value* out)
{
    return plain_value(read_field(self, known.dict.borrow(), name_of(field)), out);
}

// The guards on the instance and its store, and every field read once.
bool read_known(PyObject* self, Known* known)
{
    if (!guards::plain_own_class(Py_TYPE(self))) {
        return false;
    }
    known->dict = Ref::share(guards::existing_dict(self));
    if (!guards::plain_dict(known->dict.borrow())) {
        return false;
    }
    if (!read_value(self, *known, Field::b, &known->b) || !read_value(self, *known, Field::a, &known->a)
        || !read_value(self, *known, Field::tol, &known->tol) || !read_value(self, *known, Field::c, &known->c)
        || !read_value(self, *known, Field::d, &known->d)) {
        return false;
    }
    known->store = read_field(self, known->dict.borrow(), names().resolution2metric);
    return known->store && guards::plain_store(known->store.borrow());
}

// The module's own function for the operation, when the instance does not
// shadow it; null (no error set) otherwise.
PyObject* own_method(PyObject* self, Known* known, Operation operation)
{
    Ref& method = known->methods[static_cast<int>(operation)];
    if (!method) {
        method = guards::own_method(self, known->dict.borrow(), name_of(operation));
    }
    return method.borrow();
}

// round(float(probe)) as the store keys it, when it is a finite whole
// number; the built-in round raises for the others.
Ref whole_resolution(const Value& probe)
{
    const double whole = round_half_even(probe.number);
    return std::isfinite(whole) ? whole_int(whole) : Ref();
}

// The probe's metric in the store, borrowed, or null when there is none.
// The store is an exact dict of plain keys: the lookup runs nothing.
PyObject* stored_metric(const Known& known, PyObject* whole)
{
    return PyDict_GetItemWithError(known.store.borrow(), whole);
}

enum class Outcome { answered, hand_over, narrow };

// The pair for a probe without a metric, as the module's own
// _create_resolution_metric_cb_pair makes it.
Outcome propose_own_pair(PyObject* self, Known* known, PyObject* whole, PyObject** result)
{
    PyObject* method = own_method(self, known, Operation::create_pair);
    if (method == nullptr) {
        return Outcome::hand_over;
    }
    *result = pair_for_whole(reinterpret_cast<Function*>(method), self, whole);
    return Outcome::answered;
}

// The turn up to its narrowing: the stop test, then each probe looked up in
// the store; a probe without a metric is proposed. `better_left` gets
// whether the left probe's metric is the larger, when both are there.
Outcome stop_or_propose_on_doubles(PyObject* self, Known* known, PyObject** result, bool* better_left)
{
    if (std::fabs(known->b.number - known->a.number) <= known->tol.number) {
        *result = stop_iteration();
        return Outcome::answered;
    }
    if (own_method(self, known, Operation::has_metric) == nullptr) {
        return Outcome::hand_over;
    }
    PyObject* metrics[2];
    const Value* probes[2] = {&known->c, &known->d};
    for (int index = 0; index < 2; ++index) {
        Ref whole = whole_resolution(*probes[index]);
        if (!whole) {
            PyErr_Clear();
            return Outcome::hand_over;
        }
        metrics[index] = stored_metric(*known, whole.borrow());
        if (metrics[index] == nullptr && PyErr_Occurred()) {
            PyErr_Clear();
            return Outcome::hand_over;
        }
        if (metrics[index] == nullptr) {
            return propose_own_pair(self, known, whole.borrow(), result);
        }
    }
    // The comparison of exact ints and floats runs nothing and cannot fail;
    // any other metric's is the caller's code. The metrics are the store's,
    // compared before anything else is looked up.
    if (!plain_number(metrics[0]) || !plain_number(metrics[1])) {
        return Outcome::hand_over;
    }
    const bool floats = PyFloat_CheckExact(metrics[0]) && PyFloat_CheckExact(metrics[1]);
    *better_left = floats ? PyFloat_AS_DOUBLE(metrics[0]) > PyFloat_AS_DOUBLE(metrics[1])
                          : PyObject_RichCompareBool(metrics[0], metrics[1], Py_GT) == 1;
    return own_method(self, known, Operation::get_metric) != nullptr ? Outcome::narrow : Outcome::hand_over;
}

// The narrowing, worked out before its first write: the end beyond the
// probe with the smaller metric moves onto the other probe, then
// _c = _b - (_b - _a) / G and _d = _a + (_b - _a) / G. False when it falls
// outside doubles, with nothing written; otherwise the writes are made,
// and on an error in one of them `*failed` is set.
bool narrow_on_doubles(PyObject* self, Known* known, bool better_left, bool* failed)
{
    *failed = false;
    PyObject* update = own_method(self, known, Operation::update_c_d);
    if (update == nullptr) {
        return false;
    }
    PyObject* ratio = guards::golden_ratio_on_doubles(function_globals(reinterpret_cast<Function*>(update)));
    if (ratio == nullptr) {
        return false;
    }
    Value& moved = better_left ? known->b : known->a;
    const Value& onto = better_left ? known->d : known->c;
    const double a = better_left ? known->a.number : onto.number;
    const double b = better_left ? onto.number : known->b.number;
    const Probes probes = place_on_doubles(a, b, PyFloat_AS_DOUBLE(ratio));
    Ref c = Ref::steal(PyFloat_FromDouble(probes.c));
    Ref d = c ? Ref::steal(PyFloat_FromDouble(probes.d)) : Ref();
    if (!d) {
        *failed = true;
        return true;
    }
    moved.object = Ref::share(onto.object.borrow());
    moved.number = onto.number;
    moved.whole = onto.whole;
    known->c = Value{std::move(c), probes.c, false};
    known->d = Value{std::move(d), probes.d, false};
    // Each write replaces an exact int or float that the turn read.
    *failed = !plain_set_attr(self, name_of(better_left ? Field::b : Field::a), moved.object.borrow())
        || !plain_set_attr(self, name_of(Field::c), known->c.object.borrow())
        || !plain_set_attr(self, name_of(Field::d), known->d.object.borrow());
    return true;
}

// The ends, tolerance and probes a turn started from.
Turn state_of(const Known& known)
{
    return Turn{known.a.seen(), known.b.seen(), known.tol.seen(), known.c.seen(), known.d.seen()};
}

}  // namespace

bool plain_turns(PyObject* self, long* narrowings, PyObject** result)
{
    if (!guards::kVerdictsKept) {
        return false;
    }
    Known known;
    bool read = false;
    Turn previous;
    bool turned = false;
    // Turns in a row that started as the turn before did. Each runs only the
    // module's own code on the state it found, so the third such turn
    // would repeat for ever: the faithful step ends the search there too.
    int repeats = 0;
    for (;; ++*narrowings) {
        if (*narrowings % kTurnsPerSignalCheck == 0) {
            // A signal handler is code of the caller's: all is read afresh.
            if (read) {
                known = Known();
                read = false;
            }
            if (PyErr_CheckSignals() < 0) {
                *result = nullptr;
                return true;
            }
        }
        if (!read && !read_known(self, &known)) {
            return false;
        }
        read = true;
        bool better_left = false;
        const Outcome outcome = stop_or_propose_on_doubles(self, &known, result, &better_left);
        if (outcome != Outcome::hand_over) {
            count(FastPath::plain_turn);
        }
        if (outcome != Outcome::narrow) {
            return outcome == Outcome::answered;
        }
        if (*narrowings >= kNarrowingsPerCall) {
            *result = stop_iteration();
            return true;
        }
        Turn turn = state_of(known);
        repeats = turned && turn.same_as(previous) ? repeats + 1 : 0;
        if (repeats >= 2) {
            *result = stop_iteration();
            return true;
        }
        bool failed = false;
        if (!narrow_on_doubles(self, &known, better_left, &failed)) {
            return false;
        }
        if (failed) {
            *result = nullptr;
            return true;
        }
        previous = std::move(turn);
        turned = true;
    }
}

}  // namespace aurisect
