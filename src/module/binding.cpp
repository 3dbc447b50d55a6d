/*
 * Turns a vectorcall argument list into one borrowed value per parameter, or into a TypeError. A
 * call without keywords goes straight to bind_positional; any other runs three passes over the
 * shared array `bound`, where null means not yet bound. Required parameters come first, then the
 * keywords in call order, then the defaults. The order matters: the keyword pass must recognise
 * what the first pass took, and the defaults fill only what is still null.
 */
#include "module/binding.hpp"

#include "module/compat.hpp"

namespace aurisect {

namespace {

const char* name_of(const FunctionInfo* info) { return info->spec->name; }

// Fills the parameters still unbound from the defaults.
void fill_defaults(const FunctionInfo* info, PyObject** bound)
{
    // The defaults tuple covers the tail of the parameters: with four parameters of which three
    // are required, slot 3 takes item 0.
    const Py_ssize_t count = info->parameter_count;
    for (Py_ssize_t i = info->required_count; i < count; ++i) {
        if (bound[i] == nullptr) {
            bound[i] = PyTuple_GET_ITEM(info->defaults, i - info->required_count);
        }
    }
}

// Index of the parameter that the string `key` names, or -1.
Py_ssize_t parameter_index(const FunctionInfo* info, PyObject* key)
{
    const Py_ssize_t count = info->parameter_count;
    // Identity first: keyword names are usually interned, so most calls match here without
    // comparing characters.
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyTuple_GET_ITEM(info->parameter_names, i) == key) {
            return i;
        }
    }
    // An equal string may still be another object, for example a key built at run time and passed
    // through `**`.
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyUnicode_Compare(PyTuple_GET_ITEM(info->parameter_names, i), key) == 0) {
            return i;
        }
    }
    return -1;
}

// Index of the keyword that names parameter `index`, or -1.
Py_ssize_t keyword_index(const FunctionInfo* info, PyObject* kwnames, Py_ssize_t index)
{
    PyObject* name = PyTuple_GET_ITEM(info->parameter_names, index);
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // PyUnicode_Compare raises for anything but a string, so other keys are passed over here
        // and left for bind_keyword to report.
        if (key == name || (PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0)) {
            return k;
        }
    }
    return -1;
}

// Binds the keyword at position `k`, unless the pass over the required
// parameters has already taken it.
bool bind_keyword(const FunctionInfo* info, PyObject* kwnames, Py_ssize_t k, PyObject* value, Py_ssize_t nargs,
                  PyObject** bound)
{
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) {
        compat::format_error(PyExc_TypeError, "%.200s() keywords must be strings", name_of(info));
        return false;
    }
    const Py_ssize_t index = parameter_index(info, key);
    if (index < 0) {
        compat::format_error(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name_of(info), key);
        return false;
    }
    // Comparing with `k` lets only the first keyword of that name count as taken; a second equal
    // one goes on to the duplicate error below.
    const bool taken_as_required =
        index >= nargs && index < info->required_count && keyword_index(info, kwnames, index) == k;
    if (taken_as_required) {
        return true;
    }
    // Defaults are not filled in yet, so a slot that is set here was set by the caller.
    if (index < nargs || bound[index] != nullptr) {
        compat::format_error(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name_of(info), key);
        return false;
    }
    bound[index] = value;
    return true;
}

}  // namespace

void raise_count_error(const FunctionInfo* info, Py_ssize_t given, bool too_few)
{
    const Py_ssize_t all = info->parameter_count;
    const bool has_default = info->required_count < all;
    // With three required parameters of four, two arguments give "at least 3 ... (2 given)" and
    // five give "at most 4 ... (5 given)".
    const char* how = !has_default ? "exactly" : (too_few ? "at least" : "at most");
    const Py_ssize_t expected = too_few ? info->required_count : all;
    compat::format_error(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name_of(info), how,
                 expected, expected == 1 ? "" : "s", given);
}

bool bind_arguments(const FunctionInfo* info, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** bound)
{
    const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (keyword_count == 0) {
        return bind_positional(info, args, nargs, bound);
    }
    const Py_ssize_t count = info->parameter_count;
    if (nargs > count) {
        raise_count_error(info, nargs, false);
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        bound[i] = i < nargs ? args[i] : nullptr;
    }
    // Vectorcall puts the keyword values right after the positional ones, so `values[k]` belongs
    // to `kwnames[k]`.
    PyObject* const* values = args + nargs;

    // Required parameters after the positional ones come first, so that a
    // missing one is reported before any keyword that names no parameter.
    for (Py_ssize_t i = nargs; i < info->required_count; ++i) {
        const Py_ssize_t k = keyword_index(info, kwnames, i);
        if (k < 0) {
            // Everything before `i` is bound, by position or keyword, so `i` is the count reported
            // as given.
            raise_count_error(info, i, true);
            return false;
        }
        bound[i] = values[k];
    }
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        if (!bind_keyword(info, kwnames, k, values[k], nargs, bound)) {
            return false;
        }
    }
    fill_defaults(info, bound);
    return true;
}

}  // namespace aurisect
