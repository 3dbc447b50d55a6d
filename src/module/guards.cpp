#include "module/guards.hpp"

#include <cstdint>
#include <initializer_list>

#include "module/class_registration.hpp"
#include "module/function.hpp"
#include "module/names.hpp"
#include "module/plain_value.hpp"
#include "module/type_cache.hpp"

namespace aurisect {

namespace guards {

namespace {

bool plain_key(PyObject* key) { return PyUnicode_CheckExact(key) || plain_number(key); }

// Whether every key of a dict is one `is_plain` accepts.
template <typename Predicate>
bool all_keys(PyObject* dict, Predicate is_plain)
{
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!is_plain(key)) {
            return false;
        }
    }
    return true;
}

// Whether the heap classes on a type's MRO hold only plain keys: type lookups
// compare the name with them (the interpreter's own classes hold only its
// own names).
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

// The parts a class's verdict is built of: plain keys first (only then can
// the lookups compare nothing of the caller's), then no class attribute
// under any of `fields`, then the module's own function under each of
// `methods`.
bool class_is_plain(PyTypeObject* type, std::initializer_list<PyObject*> fields,
                    std::initializer_list<PyObject*> methods)
{
    if (!class_keys_are_plain(type)) {
        return false;
    }
    for (PyObject* field : fields) {
        if (type_lookup(type, field) != nullptr) {
            return false;
        }
    }
    for (PyObject* method : methods) {
        if (!is_class_method(type_lookup(type, method), method)) {
            return false;
        }
    }
    return true;
}

// A class's verdict, remembered under its version tag. Only a class with
// the generic attribute access and assignment can be plain at all.
struct ClassVerdict {
    const PyTypeObject* type = nullptr;  // compared by address only
    unsigned int version = 0;
    bool plain = false;
};

// Whether a class has the generic attribute access and assignment.
bool generic_attributes(const PyTypeObject* type)
{
    return type->tp_getattro == PyObject_GenericGetAttr && type->tp_setattro == PyObject_GenericSetAttr;
}

// Whether what was remembered of `seen` under `version` still holds for `type`.
bool still_tagged(PyTypeObject* type, const PyTypeObject* seen, unsigned int version)
{
    return compat::has_valid_version_tag(type) && seen == type && version == type->tp_version_tag;
}

template <typename Prove>
bool remembered(ClassVerdict& verdict, PyTypeObject* type, Prove prove)
{
    if (!generic_attributes(type)) {
        return false;
    }
    if (still_tagged(type, verdict.type, verdict.version)) {
        return verdict.plain;
    }
    const bool plain = prove();
    if (compat::has_valid_version_tag(type)) {
        verdict = ClassVerdict{type, type->tp_version_tag, plain};
    }
    return plain;
}

ClassVerdict class_verdict;
ClassVerdict own_class_verdict;
ClassVerdict turn_class_verdict;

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

// The golden ratio as last found in a plain namespace (borrowed; null when
// it was missing), remembered under the dict's version: while the dict
// keeps it, the dict holds the same object under the name.
struct RatioSeen {
    const PyObject* globals = nullptr;  // compared by address only
    std::uint64_t version = 0;
    PyObject* ratio = nullptr;
};

RatioSeen ratio_seen;

// A plain own class with its _update_c_d (borrowed: it stays in the class's
// dictionary while the class keeps its tag), and the golden ratio last found
// in that function's namespace under the namespace's version.
struct OwnClassRatio {
    const PyTypeObject* type = nullptr;  // compared by address only
    unsigned int version = 0;
    PyObject* update = nullptr;
    const PyObject* globals = nullptr;  // compared by address only
    std::uint64_t globals_version = 0;
    bool found = false;
    double ratio = 0.0;
};

OwnClassRatio own_class_ratio;

// The golden ratio in a plain namespace, borrowed, or null.
PyObject* ratio_in(PyObject* globals)
{
    const std::uint64_t version = compat::dict_version(globals);
    if (ratio_seen.globals != globals || ratio_seen.version != version) {
        ratio_seen = RatioSeen{globals, version, compat::dict_lookup(globals, names().golden_ratio)};
    }
    return ratio_seen.ratio;
}

}  // namespace

bool only_plain_keys(PyObject* dict) { return all_keys(dict, plain_key); }

bool only_str_keys(PyObject* dict) { return all_keys(dict, [](PyObject* key) { return PyUnicode_CheckExact(key) != 0; }); }

bool plain_class(PyTypeObject* type)
{
    return remembered(class_verdict, type, [type] {
        const Names& name = names();
        return class_is_plain(type,
                              {name.a, name.b, name.c, name.d, name.tol, name.resolution2metric, name.min_resolution,
                               name.max_resolution},
                              {});
    });
}

bool plain_own_class(PyTypeObject* type)
{
    return remembered(own_class_verdict, type, [type] {
        const Names& name = names();
        return plain_class(type)
            && class_is_plain(type, {},
                              {name.has_metric, name.get_metric, name.create_resolution_metric_cb_pair,
                               name.update_c_d});
    });
}

bool plain_turn_class(PyTypeObject* type)
{
    return remembered(turn_class_verdict, type, [type] {
        const Names& name = names();
        return class_is_plain(type, {name.a, name.b, name.c, name.d, name.tol, name.resolution2metric},
                              {name.has_metric, name.get_metric, name.update_c_d});
    });
}

bool is_own_method(PyObject* object, PyObject* name) { return is_class_method(object, name); }

PyObject* existing_dict(PyObject* self) { return compat::existing_instance_dict(self); }

Ref made_dict(PyObject* self)
{
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
    }
    return dict;
}

bool plain_dict(PyObject* dict) { return dict == nullptr || (PyDict_CheckExact(dict) && only_str_keys(dict)); }

bool not_shadowed(PyObject* dict, PyObject* name) { return compat::dict_lookup(dict, name) == nullptr; }

Ref own_method(PyObject* self, PyObject* dict, PyObject* name)
{
    if (dict != nullptr || compat::kInstanceDictSlot) {
        // The class's own function, unless the instance has its own
        // attribute of the name.
        if (dict == nullptr || !not_shadowed(dict, name)) {
            return {};
        }
        return Ref::share(type_lookup(Py_TYPE(self), name));
    }
    // Attributes kept as inline values: the interpreter's own method lookup
    // reads them without making the dictionary.
    PyObject* found = nullptr;
    const int unbound = compat::lookup_method(self, name, &found);
    Ref held = Ref::steal(found);
    if (unbound != 1 || !is_class_method(found, name)) {
        PyErr_Clear();
        return {};
    }
    return held;
}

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

PyObject* golden_ratio_on_doubles(PyObject* globals)
{
    if (!plain_namespace(globals)) {
        return nullptr;
    }
    PyObject* ratio = ratio_in(globals);
    return ratio != nullptr && PyFloat_CheckExact(ratio) && PyFloat_AS_DOUBLE(ratio) != 0.0 ? ratio : nullptr;
}

bool golden_ratio_of_own_class(PyTypeObject* type, double* ratio)
{
    OwnClassRatio& seen = own_class_ratio;
    const bool known = generic_attributes(type) && still_tagged(type, seen.type, seen.version);
    PyObject* update = seen.update;
    if (!known) {
        seen = OwnClassRatio{};
        if (!plain_own_class(type)) {
            return false;
        }
        // The module's own function (plain_own_class), whose namespace the
        // placement reads.
        update = type_lookup(type, names().update_c_d);
        if (compat::has_valid_version_tag(type)) {
            seen.type = type;
            seen.version = type->tp_version_tag;
            seen.update = update;
        }
    }
    PyObject* globals = function_globals(reinterpret_cast<Function*>(update));
    if (globals == nullptr || !PyDict_CheckExact(globals)) {
        return false;
    }
    const std::uint64_t version = compat::dict_version(globals);
    if (seen.globals != globals || seen.globals_version != version) {
        PyObject* found = golden_ratio_on_doubles(globals);
        seen.globals = globals;
        seen.globals_version = version;
        seen.found = found != nullptr;
        seen.ratio = found != nullptr ? PyFloat_AS_DOUBLE(found) : 0.0;
    }
    *ratio = seen.ratio;
    return seen.found;
}

bool plain_golden_ratio(PyObject* globals)
{
    if (!plain_namespace(globals)) {
        return false;
    }
    PyObject* ratio = ratio_in(globals);
    return ratio != nullptr && plain_number(ratio);
}

}  // namespace guards

}  // namespace aurisect
