// Search state and construction: validates the range, settles the
// tolerance, sets the interval to the whole range, has the first probes
// placed and creates the empty metric store.
#include <cmath>

#include "experimental/resolution_search/aurisect.hpp"
#include "module/guards.hpp"
#include "module/path_counts.hpp"

namespace aurisect {

namespace {

// One tenth of the range, floor-divided as `//` does.
Ref default_tolerance(PyObject* min_resolution, PyObject* max_resolution)
{
    Number width = subtract(Number(Ref::share(max_resolution)), Number(Ref::share(min_resolution)));
    if (!width) {
        return {};
    }
    return floor_divide(width, 10);
}

// A NaN tolerance compares false with everything, so the search could never
// end; it is refused instead of stored.
bool is_nan_float(PyObject* value)
{
    if (PyLong_CheckExact(value)) {
        return false;
    }
    return PyFloat_Check(value) && std::isnan(PyFloat_AS_DOUBLE(value));
}

// The refusal names what the caller passed: its own tolerance, or the bounds
// from which the default came out NaN.
void refuse_nan_tolerance(PyObject* min_resolution, PyObject* max_resolution, bool defaulted)
{
    if (!defaulted) {
        raise_message(PyExc_ValueError, "tol must not be NaN");
        return;
    }
    Ref message = Ref::steal(PyUnicode_FromFormat(
        "the default tol of max((max_resolution - min_resolution) // 10, 1) is NaN "
        "for min_resolution=%R, max_resolution=%R",
        min_resolution, max_resolution));
    if (message) {
        raise_with(PyExc_ValueError, message.borrow());
    }
}

// The built-in max(tol, 1): the integer 1 only when 1 > tol, else tol itself,
// so a tolerance equal to 1 (1.0, True) is kept as given.
Ref settle_tolerance(PyObject* tol, PyObject* min_resolution, PyObject* max_resolution, bool defaulted)
{
    const int below_one = compare_constant_with(1, tol, Py_GT);
    if (below_one < 0) {
        return {};
    }
    if (below_one) {
        return new_int(1);
    }
    if (is_nan_float(tol)) {
        refuse_nan_tolerance(min_resolution, max_resolution, defaulted);
        return {};
    }
    return Ref::share(tol);
}

bool copy_field(KnownFields& fields, Field from, Field to)
{
    Ref value = fields.read(from);
    return value && fields.write(to, value.borrow());
}

bool check_range(PyObject* min_resolution, PyObject* max_resolution)
{
    const int not_increasing = compare(min_resolution, max_resolution, Py_GE);
    if (not_increasing < 0) {
        return false;
    }
    if (not_increasing) {
        raise_message(PyExc_ValueError, "min_resolution must be < max_resolution");
        return false;
    }
    const int not_positive = compare_with_constant(min_resolution, 0, Py_LE);
    if (not_positive < 0) {
        return false;
    }
    if (not_positive) {
        raise_message(PyExc_ValueError, "min_resolution must be > 0");
        return false;
    }
    return true;
}

// The placement and the writes of a plain construction whose checks have
// passed, on the bounds' doubles `low` and `high`: for a just-made instance
// of a plain class whose methods are the module's own, no write and no
// placement can run anything of the caller's, or raise but for a failed
// allocation, and the writes are the plain class's, in its order. `settle`
// gives the tolerance to store (a new reference, null on an error); it is
// asked only once the class and the golden ratio are known plain. 1 when
// the instance is built, -1 on an error, 0 (nothing made, nothing written)
// when the class or the golden ratio (a nonzero exact float in a plain
// namespace) is not plain.
template <typename Settle>
int build_plain(PyObject* self, PyObject* min_resolution, PyObject* max_resolution, double low, double high,
                Settle settle)
{
    double ratio;
    if (!guards::golden_ratio_of_own_class(Py_TYPE(self), &ratio)) {
        return 0;
    }
    const Probes probes = place_on_doubles(low, high, ratio);
    Ref c = Ref::steal(PyFloat_FromDouble(probes.c));
    Ref d = Ref::steal(PyFloat_FromDouble(probes.d));
    Ref settled = settle();
    if (!c || !d || !settled) {
        return -1;
    }
    const Names& name = names();
    // Into an instance without attributes: each write replaces nothing, or
    // the None written before it.
    const bool written = plain_set_attr(self, name.max_resolution, max_resolution)
        && plain_set_attr(self, name.min_resolution, min_resolution)
        && plain_set_attr(self, name.tol, settled.borrow()) && plain_set_attr(self, name.a, min_resolution)
        && plain_set_attr(self, name.b, max_resolution) && plain_set_attr(self, name.c, Py_None)
        && plain_set_attr(self, name.d, Py_None) && plain_set_attr(self, name.c, c.borrow())
        && plain_set_attr(self, name.d, d.borrow());
    if (!written) {
        return -1;
    }
    // The store comes into being only after the first placement, as below;
    // making it may start a collection, and the caller's finalizers with it.
    Ref store = Ref::steal(PyDict_New());
    if (!store || !set_attr(self, name.resolution2metric, store.borrow())) {
        return -1;
    }
    count(FastPath::plain_construction);
    return 1;
}

// A plain construction (build_plain) from bounds whose doubles stand for
// them (plain_double) and a tolerance already worked out. 0 (nothing
// written) when it is not such a one: a NaN tolerance, whose refusal comes
// after the bounds are written, or a bound a double does not hold.
int construct_plain(PyObject* self, PyObject* min_resolution, PyObject* max_resolution, PyObject* given)
{
    double low;
    double high;
    if (!guards::kVerdictsKept || !plain_double(min_resolution, &low) || !plain_double(max_resolution, &high)
        || !plain_number(given) || is_nan_float(given)) {
        return 0;
    }
    return build_plain(self, min_resolution, max_resolution, low, high,
                       [&] { return settle_tolerance(given, min_resolution, max_resolution, false); });
}

// The usual construction, bounds and tolerance (or None) exact ints that a
// double holds: the range's checks, the default tolerance `(max - min) //
// 10` and `max(tol, 1)` are worked out on their C values, as the
// interpreter's int arithmetic gives them, and the rest is build_plain's.
// 0 (nothing made, nothing written) for any other arguments, and for a
// range the checks refuse, so that the checks on the objects raise.
int construct_from_ints(PyObject* self, PyObject* min_resolution, PyObject* max_resolution, PyObject* tol)
{
    constexpr long long kDoubleExact = 1LL << 52;
    long long low;
    long long high;
    long long given = 0;
    if (!guards::kVerdictsKept || !fast::small_int(min_resolution, &low) || !fast::small_int(max_resolution, &high)
        || (tol != Py_None && !fast::small_int(tol, &given)) || high > kDoubleExact || low <= 0 || low >= high) {
        return 0;
    }
    const bool defaulted = tol == Py_None;
    if (defaulted) {
        // A positive width: the C quotient is the floor.
        given = (high - low) / 10;
    }
    return build_plain(self, min_resolution, max_resolution, static_cast<double>(low), static_cast<double>(high),
                       [&] {
                           // max(tol, 1): the int 1 only when 1 > tol, else tol itself.
                           if (given < 1) {
                               return new_int(1);
                           }
                           return defaulted ? Ref::steal(PyLong_FromLongLong(given)) : Ref::share(tol);
                       });
}

}  // namespace

int construct_fresh(PyObject* const* bound) { return construct_from_ints(bound[0], bound[1], bound[2], bound[3]); }

PyObject* construct(PyObject* self, PyObject* min_resolution, PyObject* max_resolution, PyObject* tol, bool fresh)
{
    if (fresh) {
        const int built = construct_from_ints(self, min_resolution, max_resolution, tol);
        if (built != 0) {
            if (built < 0) {
                return nullptr;
            }
            Py_RETURN_NONE;
        }
    }
    if (!check_range(min_resolution, max_resolution)) {
        return nullptr;
    }
    Ref given = tol == Py_None ? default_tolerance(min_resolution, max_resolution) : Ref::share(tol);
    if (!given) {
        return nullptr;
    }
    // On plain numbers the checks ran nothing of the caller's: the instance
    // is still as the class call made it.
    const bool untouched =
        fresh && plain_number(min_resolution) && plain_number(max_resolution) && plain_number(given.borrow());
    if (untouched) {
        const int built = construct_plain(self, min_resolution, max_resolution, given.borrow());
        if (built != 0) {
            if (built < 0) {
                return nullptr;
            }
            Py_RETURN_NONE;
        }
    }
    KnownFields fields(self, true);
    if (untouched) {
        fields.know_no_attributes();
    }
    if (!fields.write(Field::max_resolution, max_resolution) || !fields.write(Field::min_resolution, min_resolution)) {
        return nullptr;
    }
    Ref settled = settle_tolerance(given.borrow(), min_resolution, max_resolution, tol == Py_None);
    if (!settled || !fields.write(Field::tol, settled.borrow())) {
        return nullptr;
    }
    if (!copy_field(fields, Field::min_resolution, Field::a) || !copy_field(fields, Field::max_resolution, Field::b)) {
        return nullptr;
    }
    if (!fields.write(Field::c, Py_None) || !fields.write(Field::d, Py_None)) {
        return nullptr;
    }
    if (!call_operation(fields, Operation::update_c_d, Field::c)) {
        return nullptr;
    }
    // The store comes into being only after the first placement. Making a
    // dict may start a collection, and with it finalizers of the caller's.
    Ref store = Ref::steal(PyDict_New());
    fields.forget();
    if (!store || !fields.write(Field::store, store.borrow())) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* min_resolution(PyObject* self) { return get_attr(self, names().min_resolution).release(); }

PyObject* max_resolution(PyObject* self) { return get_attr(self, names().max_resolution).release(); }

PyObject* tolerance(PyObject* self) { return get_attr(self, names().tol).release(); }

}  // namespace aurisect
