// What a type's own attribute lookup (_PyType_Lookup: the type's dictionary
// and its bases', in method resolution order) answers for one of the module's
// interned names, remembered under the type's version tag.
//
// This is how the interpreter's own method cache is kept: a type carries a
// valid version tag (compat::has_valid_version_tag) only while nothing in it
// or its bases has changed since the tag was given; any change (a class
// attribute set or deleted, a base's, __bases__ replaced) goes through
// PyType_Modified, which withdraws the tag, and a later lookup gives the
// type a new one. An answer recorded under a tag therefore holds while the
// type still carries that tag. The found object is kept borrowed, as the
// interpreter's cache keeps it: it stays in the type's dictionaries, and so
// alive, for as long as the tag stands. An entry of a type that has since
// died is never matched again: the type's memory can come back only as a
// type with a tag of its own.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "module/compat.hpp"

namespace aurisect {

namespace type_cache {

struct Entry {
    PyTypeObject* type;
    PyObject* name;
    PyObject* found;  // borrowed; null when the type has no attribute of that name
    unsigned int version;
};

constexpr std::size_t kSize = 256;

inline Entry entries[kSize] = {};

inline Entry& entry_for(PyTypeObject* type, PyObject* name)
{
    const std::uintptr_t h = (reinterpret_cast<std::uintptr_t>(type) >> 4) * 40503u
        ^ (reinterpret_cast<std::uintptr_t>(name) >> 4);
    return entries[(h ^ (h >> 8)) & (kSize - 1)];
}

inline bool holds(const Entry& entry, PyTypeObject* type, PyObject* name)
{
    return entry.type == type && entry.name == name && entry.version == type->tp_version_tag
        && compat::has_valid_version_tag(type);
}

// The interpreter's lookup, recorded when it has left the type with a valid
// tag (the lookup gives one to a type that has none).
PyObject* lookup_and_record(PyTypeObject* type, PyObject* name, Entry& entry);

}  // namespace type_cache

// What _PyType_Lookup(type, name) answers (a borrowed reference, or null),
// for an interned name. Take a reference of your own before anything that
// can run code.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name)
{
    if (!compat::kTypeCache) {
        return compat::type_attribute(type, name);
    }
    type_cache::Entry& entry = type_cache::entry_for(type, name);
    if (type_cache::holds(entry, type, name)) {
        return entry.found;
    }
    return type_cache::lookup_and_record(type, name, entry);
}

}  // namespace aurisect
