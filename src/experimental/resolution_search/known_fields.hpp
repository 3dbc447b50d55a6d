// What one call of the search step knows of its iterator without reading it
// again.
//
// The plain class reads `_b` three times, `_a` four and each probe three or
// four times in a turn, and looks each method up at each call. A second read
// of a field is observable only if something of the caller's can run between
// the two reads (a finalizer, a comparison's __eq__, a property, a signal
// handler): then the field may have changed, or the read itself runs code. So
// while nothing of the caller's can run, this call takes a field's value from
// what it last read or wrote, and a method as it last looked it up.
//
// That holds only under guards that prove the reads and writes run no code
// of the caller's (module/guards.hpp): a plain class and a plain instance
// dictionary; the fields hold exact ints or floats, and the store is a plain
// store. A value is remembered only when it was read or written
// under those guards; anything that can run the caller's code (a method that
// is not the module's own, a comparison of metrics that are not exact ints or
// floats, a signal check, a write over a value not known) forgets everything,
// and the reads after it are made afresh.
#pragma once

#include <Python.h>

#include <optional>

#include "module/guards.hpp"
#include "module/names.hpp"
#include "module/plain_value.hpp"
#include "module/protocol.hpp"
#include "module/ref.hpp"
#include "module/path_counts.hpp"

namespace aurisect {

// The whole-number resolution of a probe's value (metric_store.cpp).
Ref normalise_resolution(PyObject* resolution);

enum class Field { a, b, tol, c, d, store, min_resolution, max_resolution };

// The interned attribute name of a field.
inline PyObject* name_of(Field field)
{
    const Names& name = names();
    switch (field) {
    case Field::a:
        return name.a;
    case Field::b:
        return name.b;
    case Field::tol:
        return name.tol;
    case Field::c:
        return name.c;
    case Field::d:
        return name.d;
    case Field::store:
        return name.resolution2metric;
    case Field::min_resolution:
        return name.min_resolution;
    case Field::max_resolution:
        return name.max_resolution;
    }
    return nullptr;
}

// The methods one step calls on another.
enum class Operation { has_metric, get_metric, create_pair, update_c_d };

// The interned name of an operation's method.
inline PyObject* name_of(Operation operation)
{
    const Names& name = names();
    switch (operation) {
    case Operation::has_metric:
        return name.has_metric;
    case Operation::get_metric:
        return name.get_metric;
    case Operation::create_pair:
        return name.create_resolution_metric_cb_pair;
    case Operation::update_c_d:
        return name.update_c_d;
    }
    return nullptr;
}

class KnownFields {
public:
    // With `remember` false every read is made afresh: an operation called
    // by name from outside the step.
    KnownFields(PyObject* self, bool remember) : self_(self), remember_(remember && guards::kVerdictsKept)
    {
        if (remember_) {
            memory_.emplace();
        }
    }

    KnownFields(const KnownFields&) = delete;
    KnownFields& operator=(const KnownFields&) = delete;

    PyObject* self() const { return self_; }

    // The field's value: as this call last read or wrote it, or read afresh.
    Ref read(Field field)
    {
        if (!remember_) {
            return get_attr(self_, name_of(field));
        }
        const Ref& known = memory_->values[static_cast<int>(field)];
        if (!known) {
            return read_afresh(field);
        }
        count(FastPath::guarded_read);
        return Ref::share(known.borrow());
    }

    // The whole-number resolution of a probe's value, as the metric store
    // keys it: remembered with the probe while its value is known.
    Ref whole_of(PyObject* probe) { return memory_ ? known_whole_of(probe) : normalise_resolution(probe); }

    // For a known probe in the known store, whether the store holds a metric
    // under `whole`, the probe's whole resolution: 1 (and the metric, when
    // `metric` is given), 0, or -1 on an error; kNotKnown for any other
    // probe or store, which the caller looks up itself. The answer is
    // remembered with the probe (with the metric, when it is an exact int or
    // float): `_has_metric` and then `_get_metric` of the same probe take one
    // lookup, as nothing can change the store in between.
    static constexpr int kNotKnown = -2;
    int stored(PyObject* probe, PyObject* store, PyObject* whole, Ref* metric)
    {
        return memory_ ? known_stored(probe, store, whole, metric) : kNotKnown;
    }

    // Writes the field, always; remembers what it wrote.
    bool write(Field field, PyObject* value)
    {
        return remember_ ? write_remembered(field, value) : set_attr(self_, name_of(field), value);
    }

    // The method, looked up now or as looked up before.
    Method method(Operation operation)
    {
        const int index = static_cast<int>(operation);
        if (!memory_ || !memory_->methods[index]) {
            return look_up(operation);
        }
        return Method::of(Ref::share(memory_->methods[index].borrow()), true);
    }

    // Whether the module may run the body of its own operation itself, for
    // `method` as looked up: it is the module's own function for that name,
    // and the call would run nothing of the caller's before the body.
    // A method is remembered only when it was the module's own, under the
    // guards.
    bool runs_own_body(const Method& method, Operation operation)
    {
        return memory_ && memory_->methods[static_cast<int>(operation)].borrow() == method.callable()
            && method.callable() != nullptr && remembering();
    }

    // The instance has no attributes yet (one the class call has just
    // made): a write replaces nothing, and so runs nothing of the caller's.
    void know_no_attributes()
    {
        if (memory_) {
            memory_->no_attributes = remember_;
        }
    }

    // Something of the caller's may have run: nothing is known any more,
    // and the guards are proved again at the next read.
    void forget();

    // From here on in this call every read is made afresh.
    void stop_remembering();

    // Whether the module may take a value as known: remembering, and the
    // guards proved since the last forget().
    bool remembering() { return remember_ && (proved_ || prove()); }

    // Whether anything is known at all.
    bool knows_anything() const;

private:
    static constexpr int kFields = 8;
    static constexpr int kOperations = 4;

    Ref known_whole_of(PyObject* probe);
    int known_stored(PyObject* probe, PyObject* store, PyObject* whole, Ref* metric);
    Ref read_afresh(Field field);
    bool write_remembered(Field field, PyObject* value);
    Method look_up(Operation operation);
    bool prove();
    // Forgets the field's value and what was known with it.
    void drop(Field field);

    PyObject* self_;
    bool remember_;
    bool proved_ = false;
    // What the call knows; made only for a call that remembers, so that
    // an operation called by name pays nothing for it.
    struct Memory {
        // No field has a value yet but those in `values` (and those written
        // with a value not remembered, which `unknown` marks).
        bool no_attributes = false;
        bool unknown[kFields] = {};
        Ref values[kFields];
        // Of _c and _d while their values are known: the whole resolution,
        // and the store's answer for it (-1 until asked) with the metric if
        // plain.
        Ref wholes[2];
        int found[2] = {-1, -1};
        Ref metrics[2];
        // Remembered only when they are the module's own functions.
        Ref methods[kOperations];
    };
    std::optional<Memory> memory_;
    int probe_index(PyObject* probe) const;
};

}  // namespace aurisect
