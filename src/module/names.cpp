/*
 * Fills the process-wide table that names() reads with interned strings and one tuple built from
 * them. init_names() has to succeed before the entries are used; after that, further calls return
 * at once, so executing the module again reuses the same objects.
 */
#include "module/names.hpp"

namespace aurisect {

Names name_table;

namespace {

Names& table = name_table;
bool ready = false;

bool intern(PyObject*& slot, const char* text)
{
    slot = PyUnicode_InternFromString(text);
    return slot != nullptr;
}

}  // namespace

bool init_names()
{
    if (ready) {
        return true;
    }
    // The chain stops at the first failure, with the exception set and ready still false, so a
    // later call starts again from the top. The tuple comes last because it packs table.key.
    ready = intern(table.min_resolution, "_min_resolution")
        && intern(table.max_resolution, "_max_resolution")
        && intern(table.tol, "_tol")
        && intern(table.a, "_a")
        && intern(table.b, "_b")
        && intern(table.c, "_c")
        && intern(table.d, "_d")
        && intern(table.resolution2metric, "_resolution2metric")
        && intern(table.init, "__init__")
        && intern(table.update_c_d, "_update_c_d")
        && intern(table.has_metric, "_has_metric")
        && intern(table.get_metric, "_get_metric")
        && intern(table.create_resolution_metric_cb_pair, "_create_resolution_metric_cb_pair")
        && intern(table.golden_ratio, "_GOLDEN_RATIO")
        && intern(table.math, "math")
        && intern(table.sqrt, "sqrt")
        && intern(table.typing, "typing")
        && intern(table.callable, "Callable")
        && intern(table.optional, "Optional")
        && intern(table.tuple, "Tuple")
        && intern(table.items, "items")
        && intern(table.max, "max")
        && intern(table.key, "key")
        && (table.key_keyword = PyTuple_Pack(1, table.key)) != nullptr;
    return ready;
}

}  // namespace aurisect
