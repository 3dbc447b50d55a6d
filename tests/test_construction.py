"""Construction of AurisectIterator: validation, tolerance, fields, failures."""

import pytest

from ovra.experimental.resolution_search.aurisect import AurisectIterator
from model import ModelIterator
from support import Boom, same

RANGE_MSG = "min_resolution must be < max_resolution"
POSITIVE_MSG = "min_resolution must be > 0"
NAN_MSG = "tol must not be NaN"
NAN = float("nan")


def blank():
    """An iterator object whose __init__ has not run yet."""
    return AurisectIterator.__new__(AurisectIterator)


# -- validation -------------------------------------------------------------


@pytest.mark.parametrize(
    "lo, hi, message",
    [
        (5, 5, RANGE_MSG),
        (10, 5, RANGE_MSG),
        (2.5, 2.5, RANGE_MSG),
        (0, 0, RANGE_MSG),  # range test comes before the positivity test
        (-1, -5, RANGE_MSG),
        (0, 10, POSITIVE_MSG),
        (-3, 10, POSITIVE_MSG),
        (0.0, 1.5, POSITIVE_MSG),
        (False, True, POSITIVE_MSG),
    ],
)
def test_invalid_range_sets_no_field(lo, hi, message):
    it = blank()
    with pytest.raises(ValueError) as exc:
        it.__init__(lo, hi)
    assert type(exc.value) is ValueError
    assert exc.value.args == (message,)
    assert vars(it) == {}
    with pytest.raises(ValueError) as exc:
        AurisectIterator(lo, hi, 3)
    assert exc.value.args == (message,)


def test_comparisons_use_left_operand_as_written_and_truth_value():
    calls = []

    class Low:
        def __ge__(self, other):
            calls.append((">=", other))
            return []  # falsy, not a bool

        def __le__(self, other):
            calls.append(("<=", other))
            return "yes"  # truthy, not a bool

    hi = object()
    it = blank()
    with pytest.raises(ValueError) as exc:
        it.__init__(Low(), hi)
    assert exc.value.args == (POSITIVE_MSG,)
    assert calls == [(">=", hi), ("<=", 0)]
    assert type(calls[1][1]) is int
    assert vars(it) == {}


@pytest.mark.parametrize(
    "lo, hi, tol, message",
    [
        (1, "x", None, "'>=' not supported between instances of 'int' and 'str'"),
        ("a", "b", None, "'<=' not supported between instances of 'str' and 'int'"),
        (1, 10, "x", "'>' not supported between instances of 'int' and 'str'"),
        (1, 10, 1j, "'>' not supported between instances of 'int' and 'complex'"),
    ],
)
def test_interpreter_type_errors_propagate(lo, hi, tol, message):
    with pytest.raises(TypeError) as exc:
        AurisectIterator(lo, hi, tol)
    assert exc.value.args == (message,)


def test_default_tolerance_subtracts_then_floor_divides_by_ten():
    calls = []

    class Width:
        def __floordiv__(self, other):
            calls.append(("//", other))
            raise Boom

    class End:
        def __init__(self, name):
            self.name = name

        def __ge__(self, other):
            return False

        def __le__(self, other):
            return False

        def __sub__(self, other):
            calls.append(("-", self.name, other.name))
            return Width()

    it = blank()
    with pytest.raises(Boom):
        it.__init__(End("lo"), End("hi"))
    assert calls == [("-", "hi", "lo"), ("//", 10)]
    assert type(calls[1][1]) is int
    assert vars(it) == {}


def test_caller_exception_propagates_unchanged():
    boom = Boom("from __ge__")

    class Bad:
        def __ge__(self, other):
            raise boom

    it = blank()
    with pytest.raises(Boom) as exc:
        it.__init__(Bad(), 10)
    assert exc.value is boom
    assert vars(it) == {}


def test_truth_value_failure_propagates():
    boom = Boom("from __bool__")

    class Verdict:
        def __bool__(self):
            raise boom

    class Low:
        def __ge__(self, other):
            return Verdict()

    with pytest.raises(Boom) as exc:
        AurisectIterator(Low(), 10)
    assert exc.value is boom


# -- tolerance ----------------------------------------------------------------


@pytest.mark.parametrize(
    "lo, hi, expected, expected_type",
    [
        (32, 224, 19, int),
        (100, 1000, 90, int),
        (10, 25, 1, int),
        (1, 2, 1, int),
        (1, 20, 1, int),
        (0.5, 10, 1, int),  # floor quotient 0.0 is below 1
        (1.0, 21.0, 2.0, float),
        (1.0, 20.0, 1.0, float),  # 1.0 is not below 1: the float is kept
        (10**30, 10**30 + 10**20, 10**19, int),
    ],
)
def test_default_tolerance(lo, hi, expected, expected_type):
    it = AurisectIterator(lo, hi)
    assert type(it.tol) is expected_type
    assert it.tol == expected
    assert it._tol is it.tol


@pytest.mark.parametrize(
    "tol", [7, 2.5, 1, 1.0, True, 1000, 10**40, float("inf")],
    ids=repr,
)
def test_given_tolerance_not_below_one_is_stored_as_passed(tol):
    it = AurisectIterator(32, 224, tol)
    assert it.tol is tol
    assert AurisectIterator(32, 224, tol=tol).tol is tol


@pytest.mark.parametrize("tol", [0, -4, 0.5, False, -10**40, 0.999], ids=repr)
def test_given_tolerance_below_one_becomes_int_one(tol):
    it = AurisectIterator(32, 224, tol)
    assert type(it.tol) is int
    assert it.tol == 1


DEFAULT_NAN_MSG = ("the default tol of max((max_resolution - min_resolution) // 10, 1) is NaN"
                   " for min_resolution=%s, max_resolution=%s")


class Bound(float):
    def __repr__(self):
        return "Bound(%s)" % float.__repr__(self)


@pytest.mark.parametrize(
    "args, message",
    [
        ((1, 10, NAN), NAN_MSG),
        ((1, 10, Bound(NAN)), NAN_MSG),
        ((4, float("inf"), NAN), NAN_MSG),
        ((1, NAN), DEFAULT_NAN_MSG % ("1", "nan")),
        ((NAN, 10), DEFAULT_NAN_MSG % ("nan", "10")),
        ((4, float("inf")), DEFAULT_NAN_MSG % ("4", "inf")),
        ((Bound(4.5), Bound(float("inf"))), DEFAULT_NAN_MSG % ("Bound(4.5)", "Bound(inf)")),
    ],
    ids=["given", "given-subclass", "given-with-infinite-bound", "default-from-upper",
         "default-from-lower", "default-from-infinite-bound", "default-names-bounds-by-repr"],
)
def test_nan_tolerance_is_refused_after_bounds_are_stored(args, message):
    it = blank()
    with pytest.raises(ValueError) as exc:
        it.__init__(*args)
    assert type(exc.value) is ValueError
    assert exc.value.args == (message,)
    assert list(vars(it)) == ["_max_resolution", "_min_resolution"]
    assert it._min_resolution is args[0]
    assert it._max_resolution is args[1]


def test_default_nan_message_propagates_a_failing_repr():
    class Loud(float):
        def __repr__(self):
            raise LookupError("repr of a bound")

    with pytest.raises(LookupError, match="repr of a bound"):
        AurisectIterator(Loud(4.0), Loud(float("inf")))


def test_tolerance_that_does_not_compare_with_one_stores_bounds_only():
    lo, hi = 10**30, 10**31
    it = blank()
    with pytest.raises(TypeError) as exc:
        it.__init__(lo, hi, "wide")
    assert exc.value.args == (
        "'>' not supported between instances of 'int' and 'str'",
    )
    assert list(vars(it)) == ["_max_resolution", "_min_resolution"]
    assert it._min_resolution is lo
    assert it._max_resolution is hi


# -- fields and properties ------------------------------------------------------


def test_fields_after_construction():
    lo, hi = 10**12, 10**12 + 5000
    it = AurisectIterator(lo, hi)
    assert list(vars(it)) == [
        "_max_resolution",
        "_min_resolution",
        "_tol",
        "_a",
        "_b",
        "_c",
        "_d",
        "_resolution2metric",
    ]
    assert it._min_resolution is lo and it._a is lo
    assert it._max_resolution is hi and it._b is hi
    assert it._tol == 500
    assert type(it._c) is float and type(it._d) is float
    assert lo < it._c < it._d < hi
    assert type(it._resolution2metric) is dict
    assert it._resolution2metric == {}



@pytest.mark.parametrize(
    "args",
    [(32, 224), (1, 2), (1, 12), (3, 2 ** 52), (3, 2 ** 52 + 1), (2 ** 52 - 1, 2 ** 52), (1, 10 ** 12, 1),
     (32, 224, 5), (32, 224, 0), (32, 224, -(10 ** 20)), (32, 224, 10 ** 20), (32, 224, True)],
    ids=repr,
)
def test_fields_from_int_arguments_are_the_plain_class_s(args):
    # Bounds and tolerance of exact ints are checked on their C values, up to
    # the largest a double holds; the fields and their order stay the plain
    # class's on either side of that limit.
    it, model = AurisectIterator(*args), ModelIterator(*args)
    assert list(vars(it)) == list(vars(model))
    assert all(same(vars(it)[name], vars(model)[name]) for name in vars(model))
    assert it._min_resolution is args[0] and it._max_resolution is args[1]
    if len(args) == 3 and args[2] >= 1:
        assert it._tol is args[2]

def test_smallest_range():
    it = AurisectIterator(1, 2)
    assert (it.tol, it._a, it._b) == (1, 1, 2)
    assert it._c is not None and it._d is not None
    assert it._resolution2metric == {}


def test_each_iterator_gets_its_own_store():
    first, second = AurisectIterator(1, 10), AurisectIterator(1, 10)
    assert first._resolution2metric is not second._resolution2metric


def test_float_bounds():
    lo, hi = 0.5, 10.0
    it = AurisectIterator(lo, hi)
    assert it.min_resolution is lo and it.max_resolution is hi
    assert type(it.min_resolution) is float
    assert it._a is lo and it._b is hi
    assert type(it.tol) is int and it.tol == 1


def test_properties_read_the_fields_on_every_access():
    it = AurisectIterator(32, 224)
    marker = object()
    for prop, field in [
        ("min_resolution", "_min_resolution"),
        ("max_resolution", "_max_resolution"),
        ("tol", "_tol"),
    ]:
        setattr(it, field, marker)
        assert getattr(it, prop) is marker
        delattr(it, field)
        with pytest.raises(AttributeError) as exc:
            getattr(it, prop)
        assert exc.value.args == (
            "'AurisectIterator' object has no attribute '%s'" % field,
        )


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((32, 224, 5), {}),
        ((32,), {"max_resolution": 224, "tol": 5}),
        ((), {"tol": 5, "max_resolution": 224, "min_resolution": 32}),
        ((32, 224), {"tol": 5}),
    ],
)
def test_positional_and_keyword_construction_agree(args, kwargs):
    it = AurisectIterator(*args, **kwargs)
    ref = AurisectIterator(32, 224, 5)
    assert vars(it) == vars(ref)
    assert it._c.hex() == ref._c.hex() and it._d.hex() == ref._d.hex()


def test_init_returns_none():
    it = blank()
    assert it.__init__(1, 10) is None


# -- order of the steps and the call of _update_c_d ---------------------------------


def test_attribute_accesses_in_order():
    log = []

    class Logged(AurisectIterator):
        def __getattribute__(self, name):
            if name.startswith("_") and not name.startswith("__"):
                log.append(("get", name))
            return object.__getattribute__(self, name)

        def __setattr__(self, name, value):
            log.append(("set", name))
            object.__setattr__(self, name, value)

    Logged(10, 20)
    assert log == [
        ("set", "_max_resolution"),
        ("set", "_min_resolution"),
        ("set", "_tol"),
        ("get", "_min_resolution"),
        ("set", "_a"),
        ("get", "_max_resolution"),
        ("set", "_b"),
        ("set", "_c"),
        ("set", "_d"),
        ("get", "_update_c_d"),
        ("get", "_b"),
        ("get", "_b"),
        ("get", "_a"),
        ("set", "_c"),
        ("get", "_a"),
        ("get", "_b"),
        ("get", "_a"),
        ("set", "_d"),
        ("set", "_resolution2metric"),
    ]


def test_subclass_update_c_d_is_called_with_the_interval_set():
    seen = []

    class Sub(AurisectIterator):
        def _update_c_d(self, *args, **kwargs):
            seen.append((args, kwargs, dict(vars(self))))
            return "dropped"

    it = Sub(10, 20, 3)
    assert len(seen) == 1
    args, kwargs, state = seen[0]
    assert args == () and kwargs == {}
    assert state == {
        "_max_resolution": 20,
        "_min_resolution": 10,
        "_tol": 3,
        "_a": 10,
        "_b": 20,
        "_c": None,
        "_d": None,
    }
    # the override placed nothing, so the probes stay as set before the call
    assert it._c is None and it._d is None
    assert it._resolution2metric == {}


def test_instance_update_c_d_is_looked_up_on_the_instance():
    calls = []
    it = blank()
    it._update_c_d = lambda *args: calls.append(args)
    it.__init__(10, 20)
    assert calls == [()]
    assert it._c is None and it._d is None
    assert it._resolution2metric == {}


def test_failing_update_c_d_leaves_no_store():
    boom = Boom("placement")

    class Sub(AurisectIterator):
        def _update_c_d(self):
            raise boom

    it = Sub.__new__(Sub)
    with pytest.raises(Boom) as exc:
        it.__init__(10, 20)
    assert exc.value is boom
    assert vars(it) == {
        "_max_resolution": 20,
        "_min_resolution": 10,
        "_tol": 1,
        "_a": 10,
        "_b": 20,
        "_c": None,
        "_d": None,
    }


def test_placement_error_propagates_from_constructor():
    class End:
        """Passes the range tests but supports no arithmetic."""

        def __ge__(self, other):
            return False

        def __le__(self, other):
            return False

    it = blank()
    with pytest.raises(TypeError) as exc:
        it.__init__(End(), End(), 2)
    assert exc.value.args == (
        "unsupported operand type(s) for -: 'End' and 'End'",
    )
    assert "_resolution2metric" not in vars(it)
    assert it._tol == 2
    assert it._c is None and it._d is None


# -- the class call ----------------------------------------------------------------


class GenericDispatch(AurisectIterator):
    """No __init__ of its own: the interpreter's own dispatch runs the inherited one."""


def outcome(make):
    try:
        it = make()
    except Exception as error:
        return type(error), error.args
    return vars(it)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((32, 224), {}),
        ((1, 10 ** 12, 1), {}),
        ((2.5, 7.5, 0.5), {}),
        ((2.5, 7.5), {"tol": 0.5}),
        ((), {"min_resolution": 3, "max_resolution": 90}),
        ((1,), {"max_resolution": 10, "tol": None}),
        ((5, 5), {}),
        ((1, 10, NAN), {}),
        ((1, 10, "x"), {}),
        ((), {}),
        ((1,), {}),
        ((1, 2, 3, 4), {}),
        ((1, 2, 3, 4, 5, 6), {}),
        ((1, 10), {"step": 1}),
        ((1, 10, 2), {"tol": 2}),
    ],
)
def test_class_call_matches_the_interpreters_dispatch(args, kwargs):
    assert outcome(lambda: AurisectIterator(*args, **kwargs)) == outcome(lambda: GenericDispatch(*args, **kwargs))


# -- running __init__ again ------------------------------------------------------


def test_reinit_starts_afresh():
    it = AurisectIterator(32, 224)
    old_store = it._resolution2metric
    old_store[105] = 0.5
    it._a, it._b = 100.0, 150.0
    assert it.__init__(10, 20, 3) is None
    assert it._resolution2metric == {}
    assert it._resolution2metric is not old_store
    assert old_store == {105: 0.5}
    fresh = AurisectIterator(10, 20, 3)
    assert vars(it) == vars(fresh)
    assert (it.min_resolution, it.max_resolution, it.tol) == (10, 20, 3)


def test_failed_reinit_keeps_earlier_fields():
    it = AurisectIterator(32, 224)
    store = it._resolution2metric
    with pytest.raises(ValueError):
        it.__init__(5, 1)
    assert it._resolution2metric is store
    assert (it._a, it._b, it._tol) == (32, 224, 19)


# --- constructions on an instance that already holds fields ------------------
#
# A construction that writes over a field releases the value it held, and a
# finalizer of the caller's then runs in the middle of the constructor. The
# extension must read afresh after such a write, as the plain class does:
# only an instance that the class call has just made holds nothing to
# release.

from model import ModelIterator  # noqa: E402


class Releases:
    """A value whose release, when the constructor writes over it, puts
    another upper bound in its place."""

    def __init__(self, owner, log):
        self.owner, self.log = owner, log

    def __del__(self):
        self.log.append("released")
        vars(self.owner)["_max_resolution"] = 999


def filled_by_new(impl, log):
    class Prefilled(impl):
        def __new__(cls, *args):
            it = super().__new__(cls)
            vars(it)["_max_resolution"] = Releases(it, log)
            return it

    return Prefilled(32, 224)


def filled_then_constructed_again(impl, log):
    it = impl(32, 224)
    vars(it)["_max_resolution"] = Releases(it, log)
    it.__init__(32, 224)
    return it


@pytest.mark.parametrize("make", [filled_by_new, filled_then_constructed_again])
def test_a_finalizer_run_by_a_construction_is_seen_by_its_later_reads(make):
    def fields(impl):
        log = []
        it = make(impl, log)
        values = {name: value for name, value in vars(it).items() if name != "_resolution2metric"}
        return log, values

    got = fields(AurisectIterator)
    assert got == fields(ModelIterator)
    # The release ran before `_b` was copied from `_max_resolution`.
    assert got[0] == ["released"] and got[1]["_b"] == 999


@pytest.mark.parametrize("on_the_class_itself", [False, True])
@pytest.mark.parametrize("name", ["_min_resolution", "_max_resolution"])
def test_a_class_property_named_like_a_bound_runs_on_every_access(name, on_the_class_itself, monkeypatch):
    # Its setter and getter are the caller's code: what the constructor
    # wrote is not what it reads back. Only the class itself is constructed
    # through its own initialisation slot, where the instance is new.
    def fields(impl):
        log = []

        def get(self):
            log.append(("get", name))
            return vars(self)[name] + 1

        def set_(self, value):
            log.append(("set", name))
            vars(self)[name] = value

        if on_the_class_itself:
            monkeypatch.setattr(impl, name, property(get, set_), raising=False)
            cls = impl
        else:
            cls = type("Sub", (impl,), {name: property(get, set_)})
        it = cls(32, 224)
        values = {key: value for key, value in vars(it).items() if key != "_resolution2metric"}
        return log, values

    got = fields(AurisectIterator)
    assert got == fields(ModelIterator)
    assert ("get", name) in got[0]
