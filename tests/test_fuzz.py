"""Bounded fuzzing: random constructor calls and random operation sequences.

Whatever it is handed, the module must answer with a result or with an
exception of the kind the operation can raise, never with a SystemError or a
crash. Where every argument is a plain int or float, the pure-Python model
must agree step by step: same proposals, same exceptions and messages, same
fields bit for bit.
"""

import decimal
import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from ovra.experimental.resolution_search import aurisect

from model import ModelIterator
from reference import HAVE_VECTORCALL, call_refusal, vectorcall
from support import Boom

pytestmark = [pytest.mark.randomised]

AurisectIterator = aurisect.AurisectIterator
SETTINGS = dict(deadline=None, suppress_health_check=list(HealthCheck))
INIT_PARAMS = ("self", "min_resolution", "max_resolution", "tol")
FIELDS = ["_max_resolution", "_min_resolution", "_tol", "_a", "_b", "_c", "_d",
          "_resolution2metric"]
CB_QUALNAME = "AurisectIterator._create_resolution_metric_cb_pair.<locals>.metric_cb"


# --- a small zoo of hostile classes ----------------------------------------------


def _boom(*args, **kwargs):
    raise Boom("zoo")


def _ni(self, *args):
    return NotImplemented


class BadBool:
    def __bool__(self):
        raise Boom("truth")


def _badbool(self, other):
    return BadBool()


_BINARY = ["sub", "rsub", "add", "radd", "truediv", "rtruediv", "floordiv", "rfloordiv"]
_COMPARE = ["gt", "lt", "ge", "le"]


def _zoo_class(name, **methods):
    ns = {"__%s__" % k: v for k, v in methods.items()}
    ns["__repr__"] = lambda self: name + "()"
    return type(name, (), ns)


class F(float):
    pass


Raiser = _zoo_class("Raiser", abs=_boom, float=_boom, index=_boom, bool=_boom,
                    **{k: _boom for k in _BINARY + _COMPARE})
NotImpl = _zoo_class("NotImpl", **{k: _ni for k in _BINARY + _COMPARE})
BadCompare = _zoo_class("BadCompare", **{k: _badbool for k in _COMPARE})
FloatStr = _zoo_class("FloatStr", float=lambda self: "x")
FloatSub = _zoo_class("FloatSub", float=lambda self: F(2.5))
IndexOnly = _zoo_class("IndexOnly", index=lambda self: 7)


class NumLike:
    """A well-behaved number written in Python."""

    def __init__(self, v):
        self.v = v

    def _o(self, other):
        return other.v if isinstance(other, NumLike) else other

    def __sub__(self, o):
        return self.v - self._o(o)

    def __rsub__(self, o):
        return self._o(o) - self.v

    def __add__(self, o):
        return self.v + self._o(o)

    def __radd__(self, o):
        return self._o(o) + self.v

    def __truediv__(self, o):
        return self.v / self._o(o)

    def __floordiv__(self, o):
        return self.v // self._o(o)

    def __abs__(self):
        return abs(self.v)

    def __gt__(self, o):
        return self.v > self._o(o)

    def __lt__(self, o):
        return self.v < self._o(o)

    def __ge__(self, o):
        return self.v >= self._o(o)

    def __le__(self, o):
        return self.v <= self._o(o)

    def __float__(self):
        return float(self.v)

    def __repr__(self):
        return "NumLike(%r)" % (self.v,)


ZOO = [Raiser, NotImpl, BadCompare, FloatStr, FloatSub, IndexOnly]

# Exceptions that the module or the objects it is handed may raise. KeyError
# is not among them (the store only ever meets int keys), nor is any
# RuntimeError but the store's own "Cannot find" (checked exactly below).
ALLOWED = (TypeError, ValueError, ArithmeticError, RuntimeError, StopIteration,
           Boom, DeprecationWarning)


# --- strategies ---------------------------------------------------------------------

SPECIAL_FLOATS = [0.0, -0.0, 0.5, 1.0, 2.5, 5e-324, 1e308, math.inf, -math.inf, math.nan]
SPECIAL_INTS = [0, 1, 2, -1, 2 ** 53 + 1, 2 ** 63, 2 ** 1024, 10 ** 400, -10 ** 400]

plain_ints = st.one_of(st.integers(-5, 3000), st.sampled_from(SPECIAL_INTS))
plain_floats = st.one_of(st.floats(-10.0, 4000.0), st.floats(), st.sampled_from(SPECIAL_FLOATS))
plain = st.one_of(plain_ints, plain_floats, st.booleans())

weird = st.one_of(
    st.none(),
    st.text(max_size=3),
    st.binary(max_size=3),
    st.tuples(plain_ints),
    st.lists(plain_ints, max_size=2),
    st.dictionaries(st.integers(0, 3), st.integers(0, 3), max_size=2),
    st.fractions(max_denominator=50),
    st.decimals(allow_nan=True, allow_infinity=True, places=2),
    st.sampled_from([decimal.Decimal("NaN"), decimal.Decimal("sNaN"), decimal.Decimal("Infinity")]),
    st.complex_numbers(max_magnitude=1e6),
    st.sampled_from(ZOO).map(lambda cls: cls()),
    plain_floats.map(NumLike),
)
anything = st.one_of(plain, weird)

KEYWORDS = ["min_resolution", "max_resolution", "tol", "self", "step", "Tol", "metric",
            "resolution", 5, b"tol"]


@st.composite
def kwargs_lists(draw, values, keys=KEYWORDS, max_size=3):
    chosen = draw(st.lists(st.one_of(st.sampled_from(keys), st.text(max_size=3)),
                           unique=True, max_size=max_size))
    return [(k, draw(values)) for k in chosen]


@st.composite
def ranges(draw):
    """Mostly valid plain ranges, so that the searches get going."""
    lo = draw(st.one_of(st.integers(1, 600), st.floats(0.25, 600.0), st.sampled_from([1, 2 ** 60])))
    width = draw(st.one_of(st.integers(1, 3000), st.floats(0.5, 3000.0),
                           st.sampled_from([1, 2, 1000, 10 ** 6, 2 ** 60])))
    hi = lo + width
    tol = draw(st.one_of(st.none(), st.integers(-3, 300), st.floats(-1.0, 300.0),
                         st.sampled_from([True, False, 0.5, math.nan, math.inf]), plain))
    return [lo, hi, tol]


@st.composite
def init_calls(draw):
    """Positional arguments and keyword pairs for a constructor call."""
    if draw(st.booleans()):
        values = draw(ranges())
        if values[2] is None and draw(st.booleans()):
            values = values[:2]
        if draw(st.booleans()):
            return values, []
        names = list(INIT_PARAMS[1:1 + len(values)])
        k = draw(st.integers(0, len(values)))
        rest = list(zip(names[k:], values[k:]))
        return values[:k], draw(st.permutations(rest))
    args = draw(st.lists(anything, max_size=5))
    return args, draw(kwargs_lists(anything))


positions = st.one_of(st.floats(-10.0, 4000.0), st.integers(0, 4000), plain, weird)
plain_positions = st.one_of(st.floats(-10.0, 4000.0), st.integers(0, 4000), plain)
metrics = st.one_of(st.floats(-1.0, 1.0), st.integers(-3, 3), plain, weird)
plain_metrics = st.one_of(st.floats(-1.0, 1.0), st.integers(-3, 3), plain)
METHODS = [("_has_metric", 2), ("_get_metric", 2), ("_create_resolution_metric_cb_pair", 2),
           ("_update_c_d", 1), ("__iter__", 1), ("__next__", 1)]


def operations(plain_only):
    pos = plain_positions if plain_only else positions
    met = plain_metrics if plain_only else metrics
    return st.lists(st.one_of(
        st.tuples(st.just("next")),
        st.tuples(st.just("next")),
        st.tuples(st.just("report"), st.integers(0, 99), met, st.booleans()),
        st.tuples(st.just("report"), st.integers(0, 99), met, st.booleans()),
        st.tuples(st.sampled_from(["has", "get", "pair"]), pos),
        st.tuples(st.just("best")),
        st.tuples(st.just("property"), st.sampled_from(
            ["min_resolution", "max_resolution", "tol", "best_resolution"])),
        st.tuples(st.just("init"), ranges()),
        st.tuples(st.just("call"), st.sampled_from(METHODS),
                  st.lists(pos, max_size=3),
                  kwargs_lists(pos, keys=["resolution", "self", "metric", "r", 5], max_size=2)),
        st.tuples(st.just("cb-call"), st.integers(0, 99), st.lists(met, max_size=2),
                  kwargs_lists(met, keys=["metric", "value", "self", 5], max_size=2)),
    ), max_size=40)


# --- the binding rules and the checks -------------------------------------------------


def binding(name, params, ndefaults, args, kwargs):
    """(error message or None, bound values) for a call with the positional
    `args` (the instance included) and the keyword pairs `kwargs`."""
    n, req, k = len(params), len(params) - ndefaults, len(args)

    def count(given, too_few):
        if ndefaults == 0:
            word, num = "exactly", n if not too_few else req
        else:
            word, num = ("at least", req) if too_few else ("at most", n)
        return "%s() takes %s %d positional argument%s (%d given)" % (
            name, word, num, "" if num == 1 else "s", given)

    if not kwargs:
        if k < req:
            return count(k, True), None
        if k > n:
            return count(k, False), None
        return None, list(args) + [None] * (n - k)
    if k > n:
        return count(k, False), None
    keys = [key for key, _ in kwargs]
    for i in range(k, req):
        if not any(type(key) is str and key == params[i] for key in keys):
            return count(i, True), None
    bound = list(args) + [None] * (n - k)
    for key, value in kwargs:
        if not isinstance(key, str):
            return "%s() keywords must be strings" % name, None
        if key in params[:k]:
            return "%s() got multiple values for keyword argument '%s'" % (name, key), None
        if key not in params:
            return "%s() got an unexpected keyword argument '%s'" % (name, key), None
        bound[params.index(key)] = value
    return None, bound


def attempt(fn, *args, **kwargs):
    try:
        return "ok", fn(*args, **kwargs)
    except BaseException as exc:
        assert not isinstance(exc, SystemError), repr(exc)
        if not isinstance(exc, ALLOWED):
            raise
        if isinstance(exc, RuntimeError):
            # the store's own error is the only RuntimeError (not a subclass)
            assert type(exc) is RuntimeError, repr(exc)
            assert str(exc).startswith("Cannot find metric value for resolution = ")
            assert type(exc.__context__) is KeyError and exc.__cause__ is None
        return "raised", exc


def is_plain(x):
    return type(x) in (int, float, bool)


def same_or_identical(x, y):
    """Plain values equal and of the same type (floats bit for bit), a store
    with the same keys holding the very same metrics, anything else the very
    same object: the fuzzed objects are shared by both classes."""
    if type(x) is not type(y):
        return False
    if type(x) is float:
        return x.hex() == y.hex()
    if type(x) is dict:
        return (list(x) == list(y) and all(same_or_identical(a, b) for a, b in zip(x, y))
                and all(x[a] is y[b] for a, b in zip(x, y)))
    if type(x) in (int, bool, type(None)):
        return x == y
    return x is y


def assert_same_fields(real, model):
    r, m = vars(real), vars(model)
    assert list(r) == list(m)
    for name in r:
        assert same_or_identical(r[name], m[name]), (name, r[name], m[name])


def assert_same_outcome(real, model, real_cbs=None, model_cbs=None):
    (rkind, rval), (mkind, mval) = real, model
    assert rkind == mkind, (real, model)
    if rkind == "raised":
        assert type(rval) is type(mval) and str(rval) == str(mval), (rval, mval)
        return
    if type(rval) is tuple and len(rval) == 2 and callable(rval[1]):
        assert type(mval) is tuple and same_or_identical(rval[0], mval[0]), (rval, mval)
        assert rval[1].__qualname__ == CB_QUALNAME
        if real_cbs is not None:
            real_cbs.append(rval[1])
            model_cbs.append(mval[1])
        return
    if isinstance(rval, (AurisectIterator, ModelIterator)):
        return
    assert same_or_identical(rval, mval), (rval, mval)


def check_result(op, outcome):
    kind, value = outcome
    if kind == "raised":
        assert not isinstance(value, StopIteration) or op in ("next", "call")
        assert not isinstance(value, RuntimeError) or op in ("get", "call")
        return
    if op in ("next", "pair") and type(value) is tuple:
        assert len(value) == 2 and type(value[0]) is int
        assert value[1].__qualname__ == CB_QUALNAME
    if op == "has":
        assert value is True or value is False
    if op == "report":
        assert value is None


# --- the runs ---------------------------------------------------------------------------


def construct(args, kwargs, cls, via_init):
    if via_init:
        it = cls.__new__(cls)
        return it, attempt(lambda: it.__init__(*args, **dict(kwargs)))
    outcome = attempt(lambda: cls(*args, **dict(kwargs)))
    return (outcome[1] if outcome[0] == "ok" else None), outcome


def apply(op, it, cbs):
    """Run one operation on one iterator; returns its outcome."""
    name = op[0]
    if name == "next":
        return attempt(next, it)
    if name == "report":
        _, i, metric, by_keyword = op
        if not cbs:
            return "ok", None
        cb = cbs[i % len(cbs)]
        return attempt(lambda: cb(metric=metric) if by_keyword else cb(metric))
    if name == "has":
        return attempt(it._has_metric, op[1])
    if name == "get":
        return attempt(it._get_metric, op[1])
    if name == "pair":
        return attempt(it._create_resolution_metric_cb_pair, op[1])
    if name == "best":
        return attempt(lambda: it.best_resolution)
    if name == "property":
        return attempt(getattr, it, op[1])
    if name == "init":
        return attempt(lambda: it.__init__(*op[1]))
    raise AssertionError(op)


def run_call(op, it, cbs):
    """A method or callback called with random arguments: the binding error
    is checked against the rules; (bound function, bound arguments) is
    returned when the call binds."""
    if op[0] == "call":
        (method, nparams), args, kwargs = op[1], op[2], op[3]
        params = INIT_PARAMS[:1] + (("resolution",) if nparams == 2 else ())
        error, bound = binding(method, params, 0, [it] + args, kwargs)
        fn = getattr(AurisectIterator, method)
    else:
        if not cbs:
            return None
        _, i, args, kwargs = op
        fn = cbs[i % len(cbs)]
        error, bound = binding("metric_cb", ("metric",), 0, args, kwargs)
    if error is None:
        return fn, bound
    positional = ([it] if op[0] == "call" else []) + args
    assert_binding_error(lambda: fn(*positional, **dict(kwargs)), "func", positional, kwargs,
                         error, op)
    if HAVE_VECTORCALL:
        assert_binding_error(lambda: vectorcall(fn, positional, kwargs), None, positional, kwargs,
                             error, op)
    return None


def assert_binding_error(call, kind, args, kwargs, error, context):
    """call() fails to bind with `error`, or, for a keyword dictionary that the
    interpreter refuses before the callee binds it (a non-string key from 3.9
    on), with the interpreter's own refusal. kind None: a vectorcall, which
    hands the keyword names over as they are."""
    refusal = call_refusal(kind, args, kwargs) if kind is not None else None
    expected = refusal[0] if refusal is not None else error
    outcome = attempt(call)
    assert outcome[0] == "raised", (context, outcome)
    exc = outcome[1]
    assert type(exc) is TypeError and str(exc) == expected, (context, exc)


@settings(max_examples=3000, **SETTINGS)
@given(init_calls(), st.booleans())
def test_constructor_calls(call, via_init):
    args, kwargs = call
    error, bound = binding("__init__", INIT_PARAMS, 1, [None] + args, kwargs)
    if error is not None:
        if via_init:
            real = AurisectIterator.__new__(AurisectIterator)
            assert_binding_error(lambda: real.__init__(*args, **dict(kwargs)), "bound", args,
                                 kwargs, error, call)
            assert vars(real) == {}
        else:
            assert_binding_error(lambda: AurisectIterator(*args, **dict(kwargs)), "class", args,
                                 kwargs, error, call)
        if HAVE_VECTORCALL:
            blank = AurisectIterator.__new__(AurisectIterator)
            assert_binding_error(lambda: vectorcall(AurisectIterator.__init__, [blank] + args,
                                                    kwargs),
                                 None, [blank] + args, kwargs, error, call)
            assert vars(blank) == {}
        return
    real, outcome = construct(args, kwargs, AurisectIterator, via_init)
    if via_init:
        # fields are set in a fixed order and nothing is undone on failure
        assert list(vars(real)) in (FIELDS[:0], FIELDS[:2], FIELDS[:7], FIELDS)
        assert (list(vars(real)) == FIELDS) == (outcome[0] == "ok")
    if outcome[0] == "ok":
        assert vars(real)["_resolution2metric"] == {}
    if all(is_plain(v) or v is None for v in bound[1:]):
        model, model_outcome = construct(bound[1:], [], ModelIterator, True)
        assert_same_outcome(outcome, model_outcome)
        if via_init:
            assert_same_fields(real, model)


@settings(max_examples=1500, **SETTINGS)
@given(ranges(), operations(plain_only=True))
def test_operation_sequences_match_model(bounds, ops):
    real, outcome = construct(bounds, [], AurisectIterator, False)
    model, model_outcome = construct(bounds, [], ModelIterator, False)
    assert_same_outcome(outcome, model_outcome)
    if outcome[0] != "ok":
        return
    real_cbs, model_cbs = [], []
    for op in ops:
        if op[0] in ("call", "cb-call"):
            fn_args = run_call(op, real, real_cbs)
            if fn_args is None:
                continue
            fn, bound = fn_args
            if op[0] == "call":
                r = attempt(fn, real, *bound[1:])
                m = attempt(getattr(ModelIterator, fn.__name__), model, *bound[1:])
            else:
                r = attempt(fn, *bound)
                m = attempt(model_cbs[real_cbs.index(fn)], *bound)
        else:
            r = apply(op, real, real_cbs)
            m = apply(op, model, model_cbs)
        check_result(op[0], r)
        assert_same_outcome(r, m, real_cbs, model_cbs)
        assert_same_fields(real, model)


@settings(max_examples=1500, **SETTINGS)
@given(init_calls(), operations(plain_only=False))
def test_operation_sequences_survive_anything(call, ops):
    args, kwargs = call
    real, outcome = construct(args, kwargs, AurisectIterator, False)
    if outcome[0] != "ok":
        real = AurisectIterator(32, 224)
    cbs = []
    for op in ops:
        if op[0] in ("call", "cb-call"):
            fn_args = run_call(op, real, cbs)
            if fn_args is None:
                continue
            fn, bound = fn_args
            r = attempt(fn, *bound)
        else:
            r = apply(op, real, cbs)
        check_result(op[0], r)
        kind, value = r
        if kind == "ok" and type(value) is tuple and len(value) == 2 and callable(value[1]):
            cbs.append(value[1])
    # whatever happened, the store holds only int keys
    store = vars(real).get("_resolution2metric", {})
    assert all(type(k) is int for k in store)
