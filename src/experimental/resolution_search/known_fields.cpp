#include "experimental/resolution_search/known_fields.hpp"

#include <cstdint>

#include "experimental/resolution_search/aurisect.hpp"
#include "module/class_registration.hpp"
#include "module/type_cache.hpp"

namespace aurisect {

namespace {

bool plain_key(PyObject* key) { return PyUnicode_CheckExact(key) || plain_number(key); }

}  // namespace

bool only_plain_keys(PyObject* dict)
{
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!plain_key(key)) {
            return false;
        }
    }
    return true;
}

bool only_str_keys(PyObject* dict)
{
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

namespace {

// Whether a dict's keys are plain, remembered under the dict's version: a
// dict gets a new one at each change that goes through the dict itself. An
// object's attribute store may change an inline value of its dictionary
// without one, but it only ever writes exact str keys, which keep the
// verdict true.
struct DictVerdict {
    const PyObject* dict = nullptr;  // compared by address only
    std::uint64_t version = 0;
    bool plain = false;
};

bool keys_are_plain(PyObject* dict, DictVerdict& verdict)
{
    const std::uint64_t version = compat::dict_version(dict);
    if (verdict.dict == dict && verdict.version == version) {
        return verdict.plain;
    }
    verdict = DictVerdict{dict, version, only_plain_keys(dict)};
    return verdict.plain;
}

DictVerdict store_verdict;
DictVerdict namespace_verdict;

}  // namespace

bool class_keys_are_plain(PyTypeObject* type)
{
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) {
            return false;
        }
        PyTypeObject* base_type = reinterpret_cast<PyTypeObject*>(base);
        if (!PyType_HasFeature(base_type, Py_TPFLAGS_HEAPTYPE)) {
            continue;
        }
        if (base_type->tp_dict == nullptr || !only_plain_keys(base_type->tp_dict)) {
            return false;
        }
    }
    return true;
}

namespace {

bool no_class_attribute_named_like_a_field(PyTypeObject* type)
{
    const Names& name = names();
    for (PyObject* field : {name.a, name.b, name.c, name.d, name.tol, name.resolution2metric, name.min_resolution,
                            name.max_resolution}) {
        if (type_lookup(type, field) != nullptr) {
            return false;
        }
    }
    return true;
}

// A class's verdict, remembered under its version tag, which the
// interpreter withdraws at any change to the class or a base. Only a class
// with the generic attribute access and assignment can be plain at all.
struct ClassVerdict {
    const PyTypeObject* type = nullptr;  // compared by address only
    unsigned int version = 0;
    bool plain = false;
};

template <typename Prove>
bool remembered(ClassVerdict& verdict, PyTypeObject* type, Prove prove)
{
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr) {
        return false;
    }
    if (compat::has_valid_version_tag(type) && verdict.type == type && verdict.version == type->tp_version_tag) {
        return verdict.plain;
    }
    const bool plain = prove();
    if (compat::has_valid_version_tag(type)) {
        verdict = ClassVerdict{type, type->tp_version_tag, plain};
    }
    return plain;
}

ClassVerdict class_verdict;

// Plain, and the module's own function under each method name.
ClassVerdict own_class_verdict;

constexpr Operation kOperations[] = {Operation::has_metric, Operation::get_metric, Operation::create_pair,
                                     Operation::update_c_d};

}  // namespace

bool plain_class(PyTypeObject* type)
{
    // The keys first: only then can the lookups compare nothing of the caller's.
    return remembered(class_verdict, type,
                      [type] { return class_keys_are_plain(type) && no_class_attribute_named_like_a_field(type); });
}

bool plain_own_class(PyTypeObject* type)
{
    return remembered(own_class_verdict, type, [type] {
        bool plain = plain_class(type);
        for (Operation operation : kOperations) {
            plain = plain && is_class_method(type_lookup(type, name_of(operation)), name_of(operation));
        }
        return plain;
    });
}

namespace {

bool guards_hold(PyObject* self)
{
    if (!plain_class(Py_TYPE(self))) {
        return false;
    }
    PyObject* dict = compat::existing_instance_dict(self);
    return dict == nullptr || (PyDict_CheckExact(dict) && only_str_keys(dict));
}

}  // namespace

bool plain_store(PyObject* store) { return PyDict_CheckExact(store) && keys_are_plain(store, store_verdict); }

ReportKeepsStorePlain::ReportKeepsStorePlain(PyObject* store, PyObject* key) : store_(store)
{
    if (!PyDict_CheckExact(store) || !PyLong_CheckExact(key) || store_verdict.dict != store
        || store_verdict.version != compat::dict_version(store) || !store_verdict.plain) {
        return;
    }
    // The keys are plain: the lookup compares nothing of the caller's.
    PyObject* replaced = PyDict_GetItemWithError(store, key);
    keeps_ = replaced == nullptr ? !PyErr_Occurred() : plain_number(replaced);
}

void ReportKeepsStorePlain::kept() const
{
    if (keeps_) {
        store_verdict.version = compat::dict_version(store_);
    }
}

bool plain_namespace(PyObject* globals)
{
    return globals != nullptr && PyDict_CheckExact(globals) && keys_are_plain(globals, namespace_verdict);
}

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
    const bool plain = field == Field::store ? plain_store(value.borrow()) : plain_number(value.borrow());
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
    if (guarded && method && method.unbound() && is_class_method(method.callable(), name_of(operation))) {
        methods_[static_cast<int>(operation)] = Ref::share(method.callable());
    }
    return method;
}

}  // namespace aurisect
