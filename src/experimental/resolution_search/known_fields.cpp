/*
 * Keeps, for one call, the iterator's field values and methods, with the rounding and store
 * answers derived from them. A read or method lookup has the guards proved first, and its result
 * is kept only if it is plain or the module's own. A write drops what hung on the old value before
 * it stores the new one. Reading a value that is not plain ends remembering for good, while
 * forget() lets it resume after a fresh proof.
 */
#include "experimental/resolution_search/known_fields.hpp"

#include "experimental/resolution_search/aurisect.hpp"

namespace aurisect {

namespace {

bool guards_hold(PyObject* self)
{
    return guards::plain_class(Py_TYPE(self)) && guards::plain_dict(guards::existing_dict(self));
}

}  // namespace

bool KnownFields::prove()
{
    if (!remember_) {
        return false;
    }
    proved_ = guards_hold(self_);
    // One failed proof is final for this object: with remember_ false, remembering() no longer
    // tests the guards.
    if (!proved_) {
        stop_remembering();
    }
    return proved_;
}

bool KnownFields::knows_anything() const
{
    if (!memory_) {
        return false;
    }
    for (const Ref& value : memory_->values) {
        if (value) {
            return true;
        }
    }
    return false;
}

void KnownFields::forget()
{
    proved_ = false;
    if (memory_) {
        *memory_ = Memory();
    }
}

void KnownFields::stop_remembering()
{
    forget();
    remember_ = false;
}

void KnownFields::drop(Field field)
{
    // Needs memory_ engaged, which holds because write() comes this way only while remember_ is
    // true.
    Memory& memory = *memory_;
    memory.values[static_cast<int>(field)] = Ref();
    if (field == Field::c || field == Field::d) {
        const int index = field == Field::c ? 0 : 1;
        memory.wholes[index] = Ref();
        memory.found[index] = -1;
        memory.metrics[index] = Ref();
    }
    // Another store voids both answers, but the wholes stay, as rounding depends on the probe
    // alone.
    if (field == Field::store) {
        memory.found[0] = memory.found[1] = -1;
        memory.metrics[0] = Ref();
        memory.metrics[1] = Ref();
    }
}

Ref KnownFields::read_afresh(Field field)
{
    // Proved before the read, so that the read itself is covered by the guards.
    const bool guarded = remembering();
    Ref value = get_attr(self_, name_of(field));
    if (!guarded || !value) {
        return value;
    }
    const bool plain = field == Field::store ? guards::plain_store(value.borrow()) : plain_number(value.borrow());
    if (!plain) {
        // What the step does with it may run the caller's code.
        stop_remembering();
        return value;
    }
    memory_->values[static_cast<int>(field)] = Ref::share(value.borrow());
    return value;
}

int KnownFields::probe_index(PyObject* probe) const
{
    if (!memory_) {
        return -1;
    }
    const Ref* values = memory_->values;
    // Matched by identity, not equality: an equal number in another object is not known, and no
    // comparison code runs.
    if (probe == values[static_cast<int>(Field::c)].borrow()) {
        return 0;
    }
    if (probe == values[static_cast<int>(Field::d)].borrow()) {
        return 1;
    }
    return -1;
}

int KnownFields::known_stored(PyObject* probe, PyObject* store, PyObject* whole, Ref* metric)
{
    const int index = probe_index(probe);
    if (index < 0 || store != memory_->values[static_cast<int>(Field::store)].borrow()) {
        return kNotKnown;
    }
    int* found = memory_->found;
    Ref* metrics = memory_->metrics;
    // After a has-metric query leaves found at 1 with a metric of 0.8, a get-metric query is
    // answered from metrics. Had the metric not been plain, metrics would be empty and the store
    // is asked again.
    const bool answered = found[index] == 0 || (found[index] == 1 && (metric == nullptr || metrics[index]));
    if (!answered) {
        // A known store is an exact dict of plain keys: the lookup runs nothing.
        PyObject* value = PyDict_GetItemWithError(store, whole);
        if (value == nullptr && PyErr_Occurred()) {
            return -1;
        }
        found[index] = value != nullptr;
        metrics[index] = value != nullptr && plain_number(value) ? Ref::share(value) : Ref();
        if (metric != nullptr && value != nullptr) {
            *metric = Ref::share(value);
            return 1;
        }
    }
    if (metric != nullptr && found[index] == 1 && !*metric) {
        *metric = Ref::share(metrics[index].borrow());
    }
    return found[index];
}

Ref KnownFields::known_whole_of(PyObject* probe)
{
    // Only a known probe's value is plain: its rounding runs nothing.
    const int index = probe_index(probe);
    if (index < 0) {
        return normalise_resolution(probe);
    }
    Ref& whole = memory_->wholes[index];
    // A _c of 2.5 rounds to 2, kept in wholes[0] until _c is dropped. A failed rounding leaves the
    // slot empty, so the next query tries again.
    if (!whole) {
        whole = normalise_resolution(probe);
    }
    return Ref::share(whole.borrow());
}

bool KnownFields::write_remembered(Field field, PyObject* value)
{
    const int index = static_cast<int>(field);
    Memory& memory = *memory_;
    // Releasing a value known to be an exact int or float, or None, runs
    // nothing; nor does a write where there was no value.
    const bool replaces_known =
        remembering() && (memory.values[index] || (memory.no_attributes && !memory.unknown[index]));
    // Comes after replaces_known, which needs the old entry, and before the write, so that a
    // failed write leaves no stale value.
    drop(field);
    if (!set_attr(self_, name_of(field), value)) {
        return false;
    }
    if (!replaces_known) {
        forget();
        return true;
    }
    if (plain_number(value) || value == Py_None) {
        memory.values[index] = Ref::share(value);
    } else {
        // Stops no_attributes from vouching for this field at its next write, which then forgets
        // everything.
        memory.unknown[index] = true;
    }
    return true;
}

Method KnownFields::look_up(Operation operation)
{
    const bool guarded = remembering();
    Method method = Method::lookup(self_, name_of(operation));
    if (guarded && method && method.unbound() && guards::is_own_method(method.callable(), name_of(operation))) {
        memory_->methods[static_cast<int>(operation)] = Ref::share(method.callable());
    }
    return method;
}

}  // namespace aurisect
