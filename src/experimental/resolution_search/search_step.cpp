// Search step: each call of __next__ either ends the iteration, proposes the
// next probe without a metric, or narrows the interval toward the probe with
// the larger metric and tries again.
#include <utility>

#include "experimental/resolution_search/aurisect.hpp"
#include "experimental/resolution_search/own_code.hpp"
#include "experimental/resolution_search/turn_state.hpp"

namespace aurisect {

namespace {

// The interval as the stop test reads it: _b, then _a, and |_b - _a|.
struct Interval {
    Ref a;
    Ref b;
    Number width{Ref()};
};

bool read_interval(KnownFields& fields, Interval* interval)
{
    interval->b = fields.read(Field::b);
    if (!interval->b) {
        return false;
    }
    interval->a = fields.read(Field::a);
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

int within_tolerance(KnownFields& fields, const Number& width, PlainValue* seen)
{
    Ref tol = fields.read(Field::tol);
    if (!tol) {
        return -1;
    }
    *seen = PlainValue(tol.borrow());
    return compare(width, tol.borrow(), Py_LE);
}

// A turn (turn_state.hpp) as it read the ends, the tolerance and both
// probes. Once the ends are so close that the probes fall back onto them
// (neighbouring doubles beyond 2**53, or a tolerance that never compares
// true), a turn within the same call reads all of them as the turn before
// did, both probes measured. If from there the turn runs nothing but the
// module's own code on plain numbers, and the next turn reads the same once
// more, the turn is a function of a state that it leaves as it found it:
// the call could never return, and only then does it end the search. Code
// of the caller's that runs in the turn may keep state of its own and end
// the repetition later: there only the backstop (kNarrowingsPerCall) ends
// the call.

// Whether the probe in `field` still lacks a metric: 1, 0, or -1 on error.
int lacks_metric(KnownFields& fields, Field field, PlainValue* seen)
{
    Ref measured = call_operation(fields, Operation::has_metric, field, seen);
    if (!measured) {
        return -1;
    }
    const int truth = is_true(measured.borrow());
    return truth < 0 ? -1 : !truth;
}

PyObject* propose(KnownFields& fields, Field field)
{
    return call_operation(fields, Operation::create_pair, field).release();
}

// Drops the part beyond the probe with the smaller metric: the right end
// moves to _d when yc > yd, else the left end moves to _c (ties and
// unordered metrics included); then new probes are placed.
bool narrow(KnownFields& fields)
{
    Ref yc = call_operation(fields, Operation::get_metric, Field::c);
    if (!yc) {
        return false;
    }
    Ref yd = call_operation(fields, Operation::get_metric, Field::d);
    if (!yd) {
        return false;
    }
    if (!plain_number(yc.borrow()) || !plain_number(yd.borrow())) {
        // The comparison runs the metrics' own code.
        fields.forget();
    }
    const int left_better = compare(yc.borrow(), yd.borrow(), Py_GT);
    if (left_better < 0) {
        return false;
    }
    Ref end = fields.read(left_better ? Field::d : Field::c);
    if (!end || !fields.write(left_better ? Field::b : Field::a, end.borrow())) {
        return false;
    }
    return bool(call_operation(fields, Operation::update_c_d, Field::c));
}

// A method replaced by the step itself (`it._update_c_d = it.__next__`)
// recurses through the narrowing until the recursion limit, a frame of the
// step per level: the turn's temporaries live in the two functions below,
// out of that frame, so that the limit comes before the end of the stack.

// The turn up to its narrowing: the stop test, then a probe without a
// metric to propose. True when the call returns `*result` from here (a
// pair, or null at the end or on an error); `turn` gets what it read.
__attribute__((noinline)) bool ends_before_narrowing(KnownFields& fields, long narrowings, Turn* turn,
                                                     PyObject** result)
{
    *result = nullptr;
    // One call may narrow many times; it must answer Ctrl-C meanwhile. A
    // handler is code of the caller's: the check comes where the call
    // knows nothing anyway, or after a stretch of turns.
    if (!fields.knows_anything() || narrowings % kTurnsPerSignalCheck == 0) {
        fields.forget();
        if (PyErr_CheckSignals() < 0) {
            return true;
        }
    }
    Interval interval;
    if (!read_interval(fields, &interval)) {
        return true;
    }
    turn->a = PlainValue(interval.a.borrow());
    turn->b = PlainValue(interval.b.borrow());
    // The ends are not held past the test: a narrowing may drop the
    // last reference to one, and its finalizer then runs at once.
    interval.a = Ref();
    interval.b = Ref();
    const int done = within_tolerance(fields, interval.width, &turn->tol);
    if (done) {
        *result = done < 0 ? nullptr : stop_iteration();
        return true;
    }
    const int lacks_c = lacks_metric(fields, Field::c, &turn->c);
    if (lacks_c) {
        *result = lacks_c < 0 ? nullptr : propose(fields, Field::c);
        return true;
    }
    const int lacks_d = lacks_metric(fields, Field::d, &turn->d);
    if (lacks_d) {
        *result = lacks_d < 0 ? nullptr : propose(fields, Field::d);
        return true;
    }
    return false;
}

// Whether the call would never return: 1, 0, or -1 on error. A turn that
// reads as the one before is checked for code of the caller's (`closed`
// says whether it runs none); the next that reads the same again after a
// closed one repeats for ever.
__attribute__((noinline)) int repeats_for_ever(KnownFields& fields, const Turn& turn,
                                               const Turn& previous, bool previous_closed, bool* closed)
{
    *closed = false;
    if (!turn.same_as(previous)) {
        return 0;
    }
    if (previous_closed) {
        return 1;
    }
    const int own = turn_runs_only_own_code(fields.self(), turn);
    // Getting the instance dictionary may have started a collection.
    fields.forget();
    if (own < 0) {
        return -1;
    }
    *closed = own == 1;
    return 0;
}

}  // namespace

PyObject* iter(PyObject* self)
{
    Py_INCREF(self);
    return self;
}

PyObject* stop_iteration()
{
    Ref stop = call(PyExc_StopIteration);
    if (stop) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(stop.borrow())), stop.borrow());
    }
    return nullptr;
}

PyObject* next(PyObject* self)
{
    long narrowings = 0;
    PyObject* result;
    // The same turns on doubles, while the iterator is plain
    // (plain_turns.cpp): `stop_or_propose_on_doubles` is the fast form of
    // `ends_before_narrowing` below, `narrow_on_doubles` of `narrow`.
    if (plain_turns(self, &narrowings, &result)) {
        return result;
    }
    // From the start of a turn that fell outside the plain turns.
    KnownFields fields(self, true);
    Turn previous;
    // Whether the turn before ran only the module's own code, from the state
    // it read.
    bool previous_closed = false;
    for (;; ++narrowings) {
        Turn turn;
        PyObject* result;
        if (ends_before_narrowing(fields, narrowings, &turn, &result)) {
            return result;
        }
        if (narrowings >= kNarrowingsPerCall) {
            return stop_iteration();
        }
        bool closed = false;
        const int forever = repeats_for_ever(fields, turn, previous, previous_closed, &closed);
        if (forever != 0) {
            return forever < 0 ? nullptr : stop_iteration();
        }
        if (!narrow(fields)) {
            return nullptr;
        }
        previous = std::move(turn);
        previous_closed = closed;
    }
}

}  // namespace aurisect
