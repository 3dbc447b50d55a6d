// The interpreter's generic protocols, spelled so that the search logic reads
// as its steps: every helper returns an owning Ref (empty when an error is
// set) or a truth value that is -1 when an error is set.
#pragma once

#include <Python.h>

#include <cmath>
#include <utility>

#include "module/compat.hpp"
#include "module/ref.hpp"
#include "module/type_cache.hpp"

namespace aurisect {

// Attribute read. For an instance with the generic attribute access and no
// attribute of that name on its type, generic access finds the value in the
// instance dictionary: that lookup is made here directly. Anything else
// (a descriptor or class attribute, a type with its own access, an
// instance without a dictionary) takes the interpreter's path.
//
// The lookup may compare the name with a key of the caller's, whose __eq__
// can replace the instance's dictionary and so free the one being searched:
// the dictionary is held for the lookup, as generic access holds it, and the
// value is owned before the dictionary is let go.
inline Ref get_attr(PyObject* object, PyObject* name)
{
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        return Ref::steal(PyObject_GetAttr(object, name));
    }
    // Where the interpreter manages the dictionary itself (3.11 on) its
    // generic access is the one lookup: a type lookup here first would only
    // be repeated inside.
    if (compat::kInstanceDictSlot && type_lookup(type, name) == nullptr) {
        PyObject** slot = compat::instance_dict_slot(object);
        if (slot != nullptr && *slot != nullptr && PyDict_CheckExact(*slot)) {
            Ref dict = Ref::share(*slot);
            PyObject* value = compat::dict_lookup(dict.borrow(), name);
            if (value != nullptr) {
                return Ref::share(value);
            }
            if (PyErr_Occurred()) {
                return {};
            }
            // Generic access would give up here too; asked again, it would
            // look the name up in the dictionary a second time, and a key of
            // the caller's would see that.
            return Ref::steal(compat::missing_attribute(object, name));
        }
    }
    return Ref::steal(PyObject_GenericGetAttr(object, name));
}

// Truth value, with the singletons answered without a call.
inline int is_true(PyObject* value)
{
    if (value == Py_True) {
        return 1;
    }
    if (value == Py_False || value == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(value);
}

// Attribute write through the type's attribute access. For an instance with
// the generic access and no attribute of that name on its type, generic
// assignment stores into the instance dictionary: done here directly where
// the interpreter exports that store, with the generic access's own
// AttributeError for a KeyError from the store (a key of the caller's whose
// __eq__ raised it). Otherwise the generic access is called directly when
// the type has it (the names are interned already).
//
// A store compares the name with the dictionary's keys (a key of the
// caller's runs its __eq__) and drops the value it replaces (a finalizer
// runs): either can replace the instance's dictionary, or its class, while
// the store still reads both. Where the dictionary sits in a slot, it and
// the class are held across the store, on either path.
inline bool set_attr(PyObject* object, PyObject* name, PyObject* value)
{
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_setattro != PyObject_GenericSetAttr) {
        return PyObject_SetAttr(object, name, value) == 0;
    }
    PyObject** slot = compat::instance_dict_slot(object);
    if (slot == nullptr) {
        Ref held_dict = Ref::share(compat::existing_instance_dict(object));
        return PyObject_GenericSetAttr(object, name, value) == 0;
    }
    Ref held_type = Ref::share(reinterpret_cast<PyObject*>(type));
    const bool into_dict = compat::kInstanceDictStore && type_lookup(type, name) == nullptr;
    Ref held_dict = Ref::share(*slot);
    if (into_dict) {
        if (compat::store_in_instance_dict(object, slot, name, value) == 0) {
            return true;
        }
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_SetObject(PyExc_AttributeError, name);
        }
        return false;
    }
    return PyObject_GenericSetAttr(object, name, value) == 0;
}

// The same write where nothing of the caller's can run in it: a class with
// the generic assignment and no attribute of that name (so that the generic
// assignment would store into the instance dictionary), an instance
// dictionary (if any) of exact str keys, a replaced value (if any) that is
// an exact int, float or None. Nothing then needs holding across the store,
// and the class need not be asked again: the store goes straight into the
// dictionary where the interpreter exports it, else it is the generic
// assignment itself.
inline bool plain_set_attr(PyObject* object, PyObject* name, PyObject* value)
{
    if (compat::kInstanceDictStore) {
        PyObject** slot = compat::instance_dict_slot(object);
        if (slot != nullptr) {
            return compat::store_in_instance_dict(object, slot, name, value) == 0;
        }
    }
    return PyObject_GenericSetAttr(object, name, value) == 0;
}

inline Ref new_int(long value) { return Ref::steal(PyLong_FromLong(value)); }

// Arithmetic and comparison. Where both operands are exact floats, or an
// exact float and an int small enough to convert exactly, the double result
// is computed here: it is what the float methods compute for those operands,
// without the dispatch. Every other case goes through the number protocol.
namespace fast {

constexpr long long kExactIntLimit = 1LL << 53;

// An int's value as a C integer, as PyLong_AsLongLongAndOverflow gives it;
// one-digit ints, the usual case, are read without the call.
inline long long int_value(PyObject* value, int* overflow)
{
    long long whole;
    if (compat::one_digit_value(value, &whole)) {
        *overflow = 0;
        return whole;
    }
    return PyLong_AsLongLongAndOverflow(value, overflow);
}

inline bool exact_double(PyObject* value, double* out)
{
    if (PyFloat_CheckExact(value)) {
        *out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long long whole = int_value(value, &overflow);
        if (overflow == 0 && whole <= kExactIntLimit && whole >= -kExactIntLimit) {
            *out = static_cast<double>(whole);
            return true;
        }
    }
    return false;
}

// Both operands as doubles when at least one is a float: an int with an int
// keeps the interpreter's exact integer arithmetic.
inline bool float_operands(PyObject* left, PyObject* right, double* x, double* y)
{
    return (PyFloat_CheckExact(left) || PyFloat_CheckExact(right)) && exact_double(left, x)
        && exact_double(right, y);
}

// Both operands as C integers when both are ints well inside 64 bits, so
// that a sum, difference or quotient of them cannot overflow.
constexpr long long kSmallIntLimit = 1LL << 62;

inline bool small_int(PyObject* value, long long* out)
{
    if (!PyLong_CheckExact(value)) {
        return false;
    }
    int overflow = 0;
    *out = int_value(value, &overflow);
    return overflow == 0 && *out < kSmallIntLimit && *out > -kSmallIntLimit;
}

inline bool int_operands(PyObject* left, PyObject* right, long long* x, long long* y)
{
    return small_int(left, x) && small_int(right, y);
}

template <typename T>
int compare_values(T x, T y, int op)
{
    switch (op) {
    case Py_LT: return x < y;
    case Py_LE: return x <= y;
    case Py_EQ: return x == y;
    case Py_NE: return x != y;
    case Py_GT: return x > y;
    default: return x >= y;
    }
}

// The operator that gives the same answer with the operands exchanged.
constexpr int swapped(int op)
{
    return op == Py_LT ? Py_GT : op == Py_GT ? Py_LT : op == Py_LE ? Py_GE : op == Py_GE ? Py_LE : op;
}

}  // namespace fast

inline Ref subtract(PyObject* left, PyObject* right)
{
    double x, y;
    if (fast::float_operands(left, right, &x, &y)) {
        return Ref::steal(PyFloat_FromDouble(x - y));
    }
    long long i, j;
    if (fast::int_operands(left, right, &i, &j)) {
        return Ref::steal(PyLong_FromLongLong(i - j));
    }
    return Ref::steal(PyNumber_Subtract(left, right));
}

inline Ref add(PyObject* left, PyObject* right)
{
    double x, y;
    if (fast::float_operands(left, right, &x, &y)) {
        return Ref::steal(PyFloat_FromDouble(x + y));
    }
    long long i, j;
    if (fast::int_operands(left, right, &i, &j)) {
        return Ref::steal(PyLong_FromLongLong(i + j));
    }
    return Ref::steal(PyNumber_Add(left, right));
}

inline Ref true_divide(PyObject* left, PyObject* right)
{
    double x, y;
    // A zero divisor takes the protocol, for its ZeroDivisionError.
    if (fast::float_operands(left, right, &x, &y) && y != 0.0) {
        return Ref::steal(PyFloat_FromDouble(x / y));
    }
    return Ref::steal(PyNumber_TrueDivide(left, right));
}

// Rounds toward minus infinity, as int // int does (j is not 0).
inline long long floor_quotient(long long i, long long j)
{
    long long quotient = i / j;
    if (i % j != 0 && ((i < 0) != (j < 0))) {
        --quotient;
    }
    return quotient;
}

inline Ref floor_divide(PyObject* left, PyObject* right)
{
    long long i, j;
    if (fast::int_operands(left, right, &i, &j) && j != 0) {
        return Ref::steal(PyLong_FromLongLong(floor_quotient(i, j)));
    }
    return Ref::steal(PyNumber_FloorDivide(left, right));
}

inline Ref absolute(PyObject* value)
{
    if (PyFloat_CheckExact(value)) {
        return Ref::steal(PyFloat_FromDouble(std::fabs(PyFloat_AS_DOUBLE(value))));
    }
    return Ref::steal(PyNumber_Absolute(value));
}

// Truth value of `left <op> right`: the rich comparison, then its truth.
inline int compare(PyObject* left, PyObject* right, int op)
{
    double x, y;
    if (fast::float_operands(left, right, &x, &y)) {
        return fast::compare_values(x, y, op);
    }
    long long i, j;
    if (fast::int_operands(left, right, &i, &j)) {
        return fast::compare_values(i, j, op);
    }
    Ref result = Ref::steal(PyObject_RichCompare(left, right, op));
    if (!result) {
        return -1;
    }
    return is_true(result.borrow());
}

// Comparisons with a small integer constant, the constant on the side where
// the code writes it. Against a plain float or int the C values compare;
// the int object is made only when the protocol needs it.
inline bool plain_against_constant(PyObject* value, long constant, int op, int* result)
{
    if (PyFloat_CheckExact(value)) {
        *result = fast::compare_values(PyFloat_AS_DOUBLE(value), static_cast<double>(constant), op);
        return true;
    }
    long long whole;
    if (fast::small_int(value, &whole)) {
        *result = fast::compare_values(whole, static_cast<long long>(constant), op);
        return true;
    }
    return false;
}

inline int compare_with_constant(PyObject* left, long right, int op)
{
    int result;
    if (plain_against_constant(left, right, op, &result)) {
        return result;
    }
    Ref constant = new_int(right);
    return constant ? compare(left, constant.borrow(), op) : -1;
}

inline int compare_constant_with(long left, PyObject* right, int op)
{
    int result;
    if (plain_against_constant(right, left, fast::swapped(op), &result)) {
        return result;
    }
    Ref constant = new_int(left);
    return constant ? compare(constant.borrow(), right, op) : -1;
}

// An intermediate value of a computation: a number protocol result that is
// only passed on to the next operation. While the operands are plain floats
// (or small ints beside a float) the value stays a C++ double, and while
// they are small ints a C++ integer: no object is made for it; it becomes
// an object only where an object is needed, with the value the protocol
// would have given it. Operands read from fields keep their own object, so
// the protocol always receives those very objects. An empty Number means an
// error is set.
class Number {
public:
    explicit Number(Ref object) : object_(std::move(object)) { classify(); }

    static Number computed(double value)
    {
        Number number{Ref()};
        number.kind_ = Kind::Float;
        number.value_ = value;
        return number;
    }

    // A computed int. Within the small range it stays a C integer until an
    // object is needed, as a computed float does; beyond it the int object
    // is made at once.
    static Number computed_int(long long whole)
    {
        if (!(whole < fast::kSmallIntLimit && whole > -fast::kSmallIntLimit)) {
            return Number(Ref::steal(PyLong_FromLongLong(whole)));
        }
        Number number{Ref()};
        number.kind_ = Kind::SmallInt;
        number.whole_ = whole;
        return number;
    }

    explicit operator bool() const { return kind_ != Kind::Error; }

    bool is_float() const { return kind_ == Kind::Float; }

    bool is_small_int() const { return kind_ == Kind::SmallInt; }

    long long whole() const { return whole_; }

    // The value as a double when it is a float or an int that converts exactly.
    bool as_double(double* out) const
    {
        if (kind_ == Kind::Float) {
            *out = value_;
            return true;
        }
        if (kind_ == Kind::SmallInt && whole_ <= fast::kExactIntLimit && whole_ >= -fast::kExactIntLimit) {
            *out = static_cast<double>(whole_);
            return true;
        }
        return false;
    }

    // The operand's own object (borrowed), or null for a computed value.
    PyObject* own_object() const { return object_.borrow(); }

    // The operand's own object, or a new float or int for a computed value.
    Ref object() const
    {
        if (object_) {
            return Ref::share(object_.borrow());
        }
        if (kind_ == Kind::Float) {
            return Ref::steal(PyFloat_FromDouble(value_));
        }
        if (kind_ == Kind::SmallInt) {
            return Ref::steal(PyLong_FromLongLong(whole_));
        }
        return {};
    }

private:
    enum class Kind { Error, Float, SmallInt, Other };

    void classify()
    {
        PyObject* object = object_.borrow();
        if (object == nullptr) {
            kind_ = Kind::Error;
        } else if (PyFloat_CheckExact(object)) {
            kind_ = Kind::Float;
            value_ = PyFloat_AS_DOUBLE(object);
        } else if (fast::small_int(object, &whole_)) {
            kind_ = Kind::SmallInt;
        } else {
            kind_ = Kind::Other;
        }
    }

    Ref object_;
    Kind kind_ = Kind::Error;
    // The value of a Float, or of a SmallInt.
    union {
        double value_ = 0.0;
        long long whole_;
    };
};

namespace fast {

inline bool float_operands(const Number& left, const Number& right, double* x, double* y)
{
    return (left.is_float() || right.is_float()) && left.as_double(x) && right.as_double(y);
}

inline bool int_operands(const Number& left, const Number& right)
{
    return left.is_small_int() && right.is_small_int();
}

// Falls back to the object form of both operands and the protocol; only a
// computed value needs an object made for it.
template <Ref (*operation)(PyObject*, PyObject*)>
Number on_objects(const Number& left, const Number& right)
{
    PyObject* x = left.own_object();
    PyObject* y = right.own_object();
    if (x != nullptr && y != nullptr) {
        return Number(operation(x, y));
    }
    Ref made_x = left.object();
    Ref made_y = right.object();
    if (!made_x || !made_y) {
        return Number(Ref());
    }
    return Number(operation(made_x.borrow(), made_y.borrow()));
}

}  // namespace fast

inline Number subtract(const Number& left, const Number& right)
{
    double x, y;
    if (fast::float_operands(left, right, &x, &y)) {
        return Number::computed(x - y);
    }
    if (fast::int_operands(left, right)) {
        return Number::computed_int(left.whole() - right.whole());
    }
    return fast::on_objects<subtract>(left, right);
}

inline Number add(const Number& left, const Number& right)
{
    double x, y;
    if (fast::float_operands(left, right, &x, &y)) {
        return Number::computed(x + y);
    }
    if (fast::int_operands(left, right)) {
        return Number::computed_int(left.whole() + right.whole());
    }
    return fast::on_objects<add>(left, right);
}

inline Number true_divide(const Number& left, const Number& right)
{
    double x, y;
    if (fast::float_operands(left, right, &x, &y) && y != 0.0) {
        return Number::computed(x / y);
    }
    return fast::on_objects<true_divide>(left, right);
}

inline Number absolute(const Number& value)
{
    double x;
    if (value.is_float() && value.as_double(&x)) {
        return Number::computed(std::fabs(x));
    }
    if (value.is_small_int()) {
        return Number::computed_int(value.whole() < 0 ? -value.whole() : value.whole());
    }
    Ref object = value.object();
    if (!object) {
        return Number(Ref());
    }
    return Number(absolute(object.borrow()));
}

inline int compare(const Number& left, PyObject* right, int op)
{
    double x, y;
    if ((left.is_float() || PyFloat_CheckExact(right)) && left.as_double(&x) && fast::exact_double(right, &y)) {
        return fast::compare_values(x, y, op);
    }
    long long j;
    if (left.is_small_int() && fast::small_int(right, &j)) {
        return fast::compare_values(left.whole(), j, op);
    }
    Ref object = left.object();
    if (!object) {
        return -1;
    }
    return compare(object.borrow(), right, op);
}

inline Ref floor_divide(const Number& left, long right)
{
    if (left.is_small_int() && right != 0) {
        return Ref::steal(PyLong_FromLongLong(floor_quotient(left.whole(), right)));
    }
    Ref dividend = left.object();
    Ref divisor = new_int(right);
    if (!dividend || !divisor) {
        return {};
    }
    return floor_divide(dividend.borrow(), divisor.borrow());
}

// Containers and truth. An exact dict takes the dict functions directly:
// they are what its protocol slots run. Other objects take the protocol.
inline int contains(PyObject* container, PyObject* item)
{
    if (PyDict_CheckExact(container)) {
        return PyDict_Contains(container, item);
    }
    return PySequence_Contains(container, item);
}

inline Ref get_item(PyObject* container, PyObject* key)
{
    if (PyDict_CheckExact(container)) {
        PyObject* value = PyDict_GetItemWithError(container, key);
        if (value != nullptr) {
            return Ref::share(value);
        }
        if (PyErr_Occurred()) {
            return {};
        }
        // A miss: the protocol raises the KeyError the dict would.
    }
    return Ref::steal(PyObject_GetItem(container, key));
}

inline bool set_item(PyObject* container, PyObject* key, PyObject* value)
{
    if (PyDict_CheckExact(container)) {
        return PyDict_SetItem(container, key, value) == 0;
    }
    return PyObject_SetItem(container, key, value) == 0;
}

// The double of a real number, as PyFloat_AsDouble takes it.
inline bool as_double(PyObject* value, double* out)
{
    if (PyFloat_CheckExact(value)) {
        *out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    *out = PyFloat_AsDouble(value);
    return !(*out == -1.0 && PyErr_Occurred());
}

inline Ref pair(PyObject* first, PyObject* second)
{
    Ref tuple = Ref::steal(PyTuple_New(2));
    if (!tuple) {
        return {};
    }
    PyTuple_SET_ITEM(tuple.borrow(), 0, Ref::share(first).release());
    PyTuple_SET_ITEM(tuple.borrow(), 1, Ref::share(second).release());
    return tuple;
}

inline Ref call(PyObject* callable, PyObject* const* args, size_t nargs, PyObject* kwnames = nullptr)
{
    return Ref::steal(compat::vectorcall(callable, args, nargs, kwnames));
}

inline Ref call(PyObject* callable) { return call(callable, nullptr, 0); }

inline Ref call(PyObject* callable, PyObject* arg) { return call(callable, &arg, 1); }

// A method of an object, looked up by name at this moment, to be called
// once its argument is read: a call expression `obj.name(arg)` looks the
// method up first and evaluates the argument after it, and an attribute
// access of the caller's (a property, __getattribute__) can tell the order.
// Where the lookup finds a function on the type that calling with the
// object prepended is what the attribute's call would do, no bound method
// is made; the module's own functions are then called directly.
class Method {
public:
    // Empty, with an exception set, when the lookup failed.
    static Method lookup(PyObject* self, PyObject* name);

    // A method as looked up before: `callable` takes the object first when
    // `unbound`.
    static Method of(Ref callable, bool unbound)
    {
        Method method;
        method.callable_ = std::move(callable);
        method.unbound_ = unbound;
        return method;
    }

    explicit operator bool() const { return bool(callable_); }

    PyObject* callable() const { return callable_.borrow(); }
    bool unbound() const { return unbound_; }

    Ref call(PyObject* self) const;
    Ref call(PyObject* self, PyObject* arg) const;

private:
    Ref call(PyObject* const* args, size_t nargs) const;

    Ref callable_;
    // `callable_` takes the object as its first argument.
    bool unbound_ = false;
};

// Looks the method up on the object by name at this moment and calls it.
inline Ref call_method(PyObject* self, PyObject* name)
{
    Method method = Method::lookup(self, name);
    return method ? method.call(self) : Ref();
}

// A name in the interpreter's builtins; NameError when it is not there.
Ref lookup_builtin(PyObject* name, Py_hash_t hash);

// A module global: the module's namespace first, then the interpreter's
// builtins; NameError when the name is in neither. Inline for the
// namespace's answer, the usual one.
inline Ref lookup_global(PyObject* globals, PyObject* name)
{
    const Py_hash_t hash = compat::string_hash(name);
    PyObject* found = globals != nullptr ? compat::dict_lookup(globals, name, hash) : nullptr;
    if (found != nullptr) {
        return Ref::share(found);
    }
    if (PyErr_Occurred()) {
        return {};
    }
    return lookup_builtin(name, hash);
}

// Item 0 of a pair, unpacked as `first, second = pair` would, with the
// interpreter's messages for an object that is not a pair.
Ref first_of_pair(PyObject* pair);

// Raises an instance made by calling the exception class with the text.
void raise_message(PyObject* exception_class, const char* text);
void raise_with(PyObject* exception_class, PyObject* message);

}  // namespace aurisect
