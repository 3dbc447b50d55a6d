// The few C API spellings that differ between the interpreter versions the
// module builds for. Nothing outside this header tests PY_VERSION_HEX.
#pragma once

#include <Python.h>
#include <opcode.h>

#include <cstdarg>
#include <cstdint>

#include "module/ref.hpp"

// Exported by 3.13, declared only in its internal headers.
#if PY_VERSION_HEX >= 0x030D0000
extern "C" PyAPI_FUNC(int) _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);
#endif

namespace aurisect::compat {

// PyErr_Format, except when the message itself cannot be made: then the
// MemoryError stays set. Before 3.11 PyErr_Format raises the exception
// without its message in that case, hiding the MemoryError. Returns null.
inline PyObject* format_error(PyObject* exception, const char* format, ...)
{
    PyErr_Clear();
    va_list arguments;
    va_start(arguments, format);
    Ref message = Ref::steal(PyUnicode_FromFormatV(format, arguments));
    va_end(arguments);
    if (message) {
        PyErr_SetObject(exception, message.borrow());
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

// The calling thread's state, for an operation that needs it more than once:
// from 3.12 every fetch inside the shared libpython is a thread-local lookup
// (__tls_get_addr), so it is fetched once and passed on.
inline PyThreadState* thread_state()
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

// Whether an exception is set in that thread: PyErr_Occurred without the fetch.
inline bool error_pending(PyThreadState* state)
{
#if PY_VERSION_HEX >= 0x030C0000
    return state->current_exception != nullptr;
#else
    return state->curexc_type != nullptr;
#endif
}

// The interpreter's recursion guard around one call. On 3.8 the guard is a
// pair of macros that fetch the thread state three times a call: here it is
// fetched once and kept for the call (the thread's state outlives it). On
// 3.9 and 3.10 the guard is a pair of functions (their thread state is a
// plain global read). From 3.11 the guard is a counter of remaining depth in
// the thread state, decremented on entry and incremented on exit: while it
// is well away from the limit that is done here, with the one fetch; near
// the limit the interpreter's own functions run, for their RecursionError.
//
// From 3.13 the limit is 10,000 nested C calls, about 800 bytes of an 8 MB
// stack each; a call of the caller's that calls the search step again
// (`it._update_c_d = it.__next__`) nests the step's frame and the calls
// around it, close to that on every level. So there a call of the module's
// counts twice, and its RecursionError comes well before the stack ends.
class RecursionGuard {
public:
    bool enter(const char* where)
    {
#if PY_VERSION_HEX < 0x03090000
        state_ = PyThreadState_GET();
        return !(_Py_MakeRecCheck(state_->recursion_depth) && _Py_CheckRecursiveCall(where));
#elif PY_VERSION_HEX < 0x030B0000
        return Py_EnterRecursiveCall(where) == 0;
#else
        PyThreadState* state = thread_state();
        if (remaining(state) > kDepthPerCall) {
            remaining(state) -= kDepthPerCall;
            state_ = state;
            return true;
        }
        return Py_EnterRecursiveCall(where) == 0;
#endif
    }

    void leave()
    {
#if PY_VERSION_HEX < 0x03090000
        if (_Py_MakeEndRecCheck(state_->recursion_depth)) {
            state_->overflowed = 0;
        }
#elif PY_VERSION_HEX < 0x030B0000
        Py_LeaveRecursiveCall();
#else
        if (state_ != nullptr) {
            remaining(state_) += kDepthPerCall;
        } else {
            Py_LeaveRecursiveCall();
        }
#endif
    }

private:
#if PY_VERSION_HEX >= 0x030D0000
    static constexpr int kDepthPerCall = 2;
#else
    static constexpr int kDepthPerCall = 1;
#endif
#if PY_VERSION_HEX >= 0x030C0000
    static int& remaining(PyThreadState* state) { return state->c_recursion_remaining; }
#elif PY_VERSION_HEX >= 0x030B0000
    static int& remaining(PyThreadState* state) { return state->recursion_remaining; }
#endif
#if PY_VERSION_HEX < 0x03090000 || PY_VERSION_HEX >= 0x030B0000
    PyThreadState* state_ = nullptr;
#endif
};

// Method lookup as the interpreter does it for a call `obj.name(...)`,
// without the bound method. `kMethodLookup` says how:
//  - Slot: only the instance-dictionary slot is at hand (3.8 to 3.10, where
//    the caller checks it for a shadowing attribute itself);
//  - Unbound: the interpreter's own lookup (3.11 on), which answers 1 with
//    the type's method-like descriptor when calling it with the instance
//    prepended is what the attribute's call would do, 0 with the attribute
//    itself otherwise, and reads inline attribute values without making the
//    instance dictionary.
enum class MethodLookup { Slot, Unbound };

#if PY_VERSION_HEX < 0x030B0000
constexpr MethodLookup kMethodLookup = MethodLookup::Slot;
#else
constexpr MethodLookup kMethodLookup = MethodLookup::Unbound;
#endif

inline int lookup_method(PyObject* object, PyObject* name, PyObject** method)
{
#if PY_VERSION_HEX >= 0x030B0000
    return _PyObject_GetMethod(object, name, method);
#else
    *method = PyObject_GetAttr(object, name);
    return 0;
#endif
}

// Whether the type's version tag stands for its present state: the
// interpreter withdraws it (PyType_Modified) whenever the type or a base
// changes. Up to 3.12 a flag says so; 3.13 no longer sets the flag and
// withdraws a tag by setting it to 0.
inline bool has_valid_version_tag(PyTypeObject* type)
{
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag != 0;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
#endif
}

// Whether the module may remember type lookups in a table of its own
// (type_cache.hpp): not where the interpreter runs threads without the
// global lock, which the table's plain entries would need.
#ifdef Py_GIL_DISABLED
constexpr bool kTypeCache = false;
#else
constexpr bool kTypeCache = true;
#endif

// The slot of an instance's attribute dictionary, where the interpreter
// keeps one as a plain object pointer; null where it manages the dictionary
// itself (3.11 on), in which case callers take the generic attribute path.
#if PY_VERSION_HEX < 0x030B0000
constexpr bool kInstanceDictSlot = true;
#else
constexpr bool kInstanceDictSlot = false;
#endif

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

// The AttributeError of generic attribute access for a name that neither the
// type nor the instance dictionary holds, raised without looking either up
// again. 3.10 names the attribute and the object on the error, as its
// generic access does (for its suggestions); a failure to set them leaves
// the error without them, as it leaves the interpreter's own.
inline PyObject* missing_attribute(PyObject* object, PyObject* name)
{
    format_error(PyExc_AttributeError, "'%.50s' object has no attribute '%U'", Py_TYPE(object)->tp_name, name);
#if PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030B0000
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (PyErr_GivenExceptionMatches(value, PyExc_AttributeError)
            && (PyObject_SetAttrString(value, "name", name) < 0
                || PyObject_SetAttrString(value, "obj", object) < 0)) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
            return nullptr;
        }
        PyErr_Restore(type, value, traceback);
    }
#endif
    return nullptr;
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

// A dictionary's value under a key whose hash is known, borrowed; null with
// an error set when a comparison failed, without one when it is absent.
inline PyObject* dict_lookup(PyObject* dict, PyObject* key, Py_hash_t hash)
{
    return _PyDict_GetItem_KnownHash(dict, key, hash);
}

inline PyObject* dict_lookup(PyObject* dict, PyObject* name) { return dict_lookup(dict, name, string_hash(name)); }

// A dictionary's version: it changes whenever the dictionary itself does
// (deprecated from 3.12 for lack of a promise, still kept up to 3.13).
inline std::uint64_t dict_version(PyObject* dict)
{
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

// The attribute a type's MRO holds under a name, borrowed; no error is set.
inline PyObject* type_attribute(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

}  // namespace aurisect::compat
