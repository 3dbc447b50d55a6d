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
    if (!proved_) {
        stop_remembering();
    }
    return proved_;
}

bool KnownFields::knows_anything() const
{
    for (const Ref& value : values_) {
        if (value) {
            return true;
        }
    }
    return false;
}

void KnownFields::forget()
{
    proved_ = false;
    no_attributes_ = false;
    for (bool& unknown : unknown_) {
        unknown = false;
    }
    for (Ref& value : values_) {
        value = Ref();
    }
    for (int index = 0; index < 2; ++index) {
        wholes_[index] = Ref();
        found_[index] = -1;
        metrics_[index] = Ref();
    }
    for (Ref& method : methods_) {
        method = Ref();
    }
}

void KnownFields::stop_remembering()
{
    forget();
    remember_ = false;
}

void KnownFields::drop(Field field)
{
    values_[static_cast<int>(field)] = Ref();
    if (field == Field::c || field == Field::d) {
        const int index = field == Field::c ? 0 : 1;
        wholes_[index] = Ref();
        found_[index] = -1;
        metrics_[index] = Ref();
    }
    if (field == Field::store) {
        found_[0] = found_[1] = -1;
        metrics_[0] = Ref();
        metrics_[1] = Ref();
    }
}

Ref KnownFields::read_afresh(Field field)
{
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
    values_[static_cast<int>(field)] = Ref::share(value.borrow());
    return value;
}

int KnownFields::probe_index(PyObject* probe) const
{
    if (probe == values_[static_cast<int>(Field::c)].borrow()) {
        return 0;
    }
    if (probe == values_[static_cast<int>(Field::d)].borrow()) {
        return 1;
    }
    return -1;
}

int KnownFields::stored(PyObject* probe, PyObject* store, PyObject* whole, Ref* metric)
{
    const int index = probe_index(probe);
    if (index < 0 || store != values_[static_cast<int>(Field::store)].borrow()) {
        return kNotKnown;
    }
    const bool answered = found_[index] == 0 || (found_[index] == 1 && (metric == nullptr || metrics_[index]));
    if (!answered) {
        // A known store is an exact dict of plain keys: the lookup runs nothing.
        PyObject* value = PyDict_GetItemWithError(store, whole);
        if (value == nullptr && PyErr_Occurred()) {
            return -1;
        }
        found_[index] = value != nullptr;
        metrics_[index] = value != nullptr && plain_number(value) ? Ref::share(value) : Ref();
        if (metric != nullptr && value != nullptr) {
            *metric = Ref::share(value);
            return 1;
        }
    }
    if (metric != nullptr && found_[index] == 1 && !*metric) {
        *metric = Ref::share(metrics_[index].borrow());
    }
    return found_[index];
}

Ref KnownFields::whole_of(PyObject* probe)
{
    // Only a known probe's value is plain: its rounding runs nothing.
    const int index = probe_index(probe);
    if (index < 0) {
        return normalise_resolution(probe);
    }
    if (!wholes_[index]) {
        wholes_[index] = normalise_resolution(probe);
    }
    return Ref::share(wholes_[index].borrow());
}

bool KnownFields::write_remembered(Field field, PyObject* value)
{
    const int index = static_cast<int>(field);
    // Releasing a value known to be an exact int or float, or None, runs
    // nothing; nor does a write where there was no value.
    const bool replaces_known =
        remembering() && (values_[index] || (no_attributes_ && !unknown_[index]));
    drop(field);
    if (!set_attr(self_, name_of(field), value)) {
        return false;
    }
    if (!replaces_known) {
        forget();
        return true;
    }
    if (plain_number(value) || value == Py_None) {
        values_[index] = Ref::share(value);
    } else {
        unknown_[index] = true;
    }
    return true;
}

Method KnownFields::look_up(Operation operation)
{
    const bool guarded = remembering();
    Method method = Method::lookup(self_, name_of(operation));
    if (guarded && method && method.unbound() && guards::is_own_method(method.callable(), name_of(operation))) {
        methods_[static_cast<int>(operation)] = Ref::share(method.callable());
    }
    return method;
}

}  // namespace aurisect
