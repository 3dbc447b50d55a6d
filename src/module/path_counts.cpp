/*
 * Exposes the fast path counters to Python in builds that define AURISECT_PATH_COUNTS, and
 * compiles to nothing otherwise. Both Python functions work directly on the process-wide array
 * that count() increments.
 */
#include "module/path_counts.hpp"

#ifdef AURISECT_PATH_COUNTS

#include "module/ref.hpp"

namespace aurisect {

namespace {

// Must stay in the order of the FastPath enumerators, which index the counters: guarded_read is 2,
// so fast_path_counts[2] is reported under the third name.
constexpr const char* kNames[kFastPaths] = {"plain_turn", "plain_construction", "guarded_read",
                                            "plain_best_resolution"};

PyObject* counts(PyObject*, PyObject*)
{
    Ref result = Ref::steal(PyDict_New());
    if (!result) {
        return nullptr;
    }
    for (int index = 0; index < kFastPaths; ++index) {
        Ref value = Ref::steal(PyLong_FromUnsignedLongLong(fast_path_counts[index]));
        if (!value || PyDict_SetItemString(result.borrow(), kNames[index], value.borrow()) < 0) {
            return nullptr;
        }
    }
    return result.release();
}

PyObject* reset(PyObject*, PyObject*)
{
    for (unsigned long long& counted : fast_path_counts) {
        counted = 0;
    }
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"counts", counts, METH_NOARGS, "How often each fast path was taken, by name."},
    {"reset", reset, METH_NOARGS, "Sets every count to 0."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_path_counts()
{
    // Returns the module already in sys.modules if there is one, so running this again only sets
    // the same functions anew.
    PyObject* module = PyImport_AddModule("_aurisect_path_counts");  // borrowed
    return module != nullptr && PyModule_AddFunctions(module, methods) == 0;
}

}  // namespace aurisect

#endif
