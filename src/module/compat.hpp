// The few C API spellings that differ between the interpreter versions the
// module builds for. Nothing outside this header tests PY_VERSION_HEX.
#pragma once

#include <Python.h>
#include <opcode.h>

#include "module/ref.hpp"

#include <cstdarg>

namespace aurisect::compat {

// PyErr_Format, except when the message itself cannot be made: then the
// MemoryError stays set. Before 3.11 PyErr_Format raises the exception
// without its message in that case, hiding the MemoryError. Returns null.
inline PyObject* format_error(PyObject* exception, const char* format, ...)
{
    PyErr_Clear();
    va_list arguments;
    va_start(arguments, format);
    PyObject* message = PyUnicode_FromFormatV(format, arguments);
    va_end(arguments);
    if (message != nullptr) {
        PyErr_SetObject(exception, message);
        Py_DECREF(message);
    }
    return nullptr;
}

#if PY_VERSION_HEX < 0x03090000
constexpr unsigned long kHaveVectorcall = _Py_TPFLAGS_HAVE_VECTORCALL;

inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
}
#else
constexpr unsigned long kHaveVectorcall = Py_TPFLAGS_HAVE_VECTORCALL;

inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
}
#endif

// The interpreter's recursion guard around one call. On 3.8 the guard is a
// pair of macros that fetch the thread state three times a call: here it is
// fetched once and kept for the call (the thread's state outlives it). From
// 3.9 the guard is a pair of functions.
class RecursionGuard {
public:
    bool enter(const char* where)
    {
#if PY_VERSION_HEX < 0x03090000
        state_ = PyThreadState_GET();
        return !(_Py_MakeRecCheck(state_->recursion_depth) && _Py_CheckRecursiveCall(where));
#else
        return Py_EnterRecursiveCall(where) == 0;
#endif
    }

    void leave()
    {
#if PY_VERSION_HEX < 0x03090000
        if (_Py_MakeEndRecCheck(state_->recursion_depth)) {
            state_->overflowed = 0;
        }
#else
        Py_LeaveRecursiveCall();
#endif
    }

private:
#if PY_VERSION_HEX < 0x03090000
    PyThreadState* state_ = nullptr;
#endif
};

// The slot of an instance's attribute dictionary, where the interpreter
// keeps one as a plain object pointer; null where it manages the dictionary
// itself (3.11 on), in which case callers take the generic attribute path.
inline PyObject** instance_dict_slot(PyObject* object)
{
#if PY_VERSION_HEX < 0x030B0000
    const Py_ssize_t offset = Py_TYPE(object)->tp_dictoffset;
    if (offset > 0) {
        return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + offset);
    }
    return offset == 0 ? nullptr : _PyObject_GetDictPtr(object);
#else
    (void)object;
    return nullptr;
#endif
}

// From 3.11, the instance dictionary where the interpreter has made one,
// found without making it (asking for it would turn the inline values into a
// dictionary for good); null while the attributes are inline values. The
// interpreter keeps a managed dictionary's pointer three words before the
// object; 3.12 tags that word with its low bit while it points at inline
// values instead. The interpreter's own store does not hold the dictionary
// it stores into, so a caller's key whose __eq__ replaces it would free it
// mid-store: callers hold it across their stores.
inline PyObject* existing_instance_dict(PyObject* object)
{
#if PY_VERSION_HEX >= 0x030B0000
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
#ifdef Py_GIL_DISABLED
        void* word = reinterpret_cast<void**>(object)[-1];
#else
        void* word = reinterpret_cast<void**>(object)[-3];
#endif
#if PY_VERSION_HEX < 0x030D0000 && PY_VERSION_HEX >= 0x030C0000
        if (reinterpret_cast<uintptr_t>(word) & 1) {
            return nullptr;
        }
#endif
        return static_cast<PyObject*>(word);
    }
    if (type->tp_dictoffset > 0) {
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + type->tp_dictoffset);
    }
    return nullptr;
#else
    PyObject** slot = instance_dict_slot(object);
    return slot != nullptr ? *slot : nullptr;
#endif
}

// Whether the interpreter exports its instance-dictionary store (3.8 only),
// and that store: what generic attribute assignment does once it has found
// no descriptor, keeping the keys shared with the class. Where it is not
// exported callers take the generic path and never call this.
#if PY_VERSION_HEX < 0x03090000
constexpr bool kInstanceDictStore = true;

inline int store_in_instance_dict(PyObject* object, PyObject** slot, PyObject* name, PyObject* value)
{
    return _PyObjectDict_SetItem(Py_TYPE(object), slot, name, value);
}
#else
constexpr bool kInstanceDictStore = false;

inline int store_in_instance_dict(PyObject*, PyObject**, PyObject*, PyObject*) { return -1; }
#endif

// The value of an int whose magnitude fits in one of its digits, read from
// the digits themselves (what PyLong_AsLongLongAndOverflow computes for it);
// false for a larger int, which the caller converts through the C API. The
// layout moved in 3.12, where the interpreter's own inline accessors read it.
inline bool one_digit_value(PyObject* value, long long* out)
{
    PyLongObject* number = reinterpret_cast<PyLongObject*>(value);
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Long_IsCompact(number)) {
        return false;
    }
    *out = PyUnstable_Long_CompactValue(number);
    return true;
#else
    const Py_ssize_t size = Py_SIZE(value);
    if (size < -1 || size > 1) {
        return false;
    }
    const long long magnitude = size == 0 ? 0 : static_cast<long long>(number->ob_digit[0]);
    *out = size < 0 ? -magnitude : magnitude;
    return true;
#endif
}

// The bytecode of a body that returns its first constant (None): what the
// code object of a module function runs if someone makes an interpreter
// function of it. From 3.11 a body begins with RESUME, and 3.13 renumbered
// the opcodes; the interpreter's own header gives the numbers.
inline Ref return_none_bytecode()
{
#if PY_VERSION_HEX >= 0x030B0000
    const unsigned char code[] = {RESUME, 0, LOAD_CONST, 0, RETURN_VALUE, 0};
#else
    const unsigned char code[] = {LOAD_CONST, 0, RETURN_VALUE, 0};
#endif
    return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(code), sizeof code));
}

// The cached hash of an interned name (interning computes it).
inline Py_hash_t string_hash(PyObject* name)
{
    const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(name)->hash;
    return hash != -1 ? hash : PyObject_Hash(name);
}

}  // namespace aurisect::compat
