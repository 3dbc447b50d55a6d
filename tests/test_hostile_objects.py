"""Hostile operands: objects that raise, return odd types or reach back into
the iterator while the module is using them.

Every case runs one operation and states what must come out of it: the
exception that propagates (the very class the hostile object raised, or the
interpreter's own), or a result worked out from the search rules. No case may
crash the interpreter or surface a SystemError.
"""

import builtins
import collections
import decimal
import fractions
import functools
import gc
import subprocess
import sys
import types
import warnings

import pytest

from ovra.experimental.resolution_search import aurisect

from model import ModelIterator
from reference import float_conversion, max_of_empty_error, raised, read_only_property_errors
from support import Boom, peaked, report, same

AurisectIterator = aurisect.AurisectIterator
PHI = aurisect._GOLDEN_RATIO
NO_ATTR = "'AurisectIterator' object has no attribute '%s'"
NOT_FOUND = "Cannot find metric value for resolution = %d"
FIELDS = ["_max_resolution", "_min_resolution", "_tol", "_a", "_b", "_c", "_d",
          "_resolution2metric"]


class MyKeyError(KeyError):
    pass


def boom(*args, **kwargs):
    raise Boom("hostile")


def not_implemented(self, other):
    return NotImplemented


class BadBool:
    """A truth value that cannot be taken."""

    def __bool__(self):
        raise Boom("no truth value")


def _val(x):
    return x.v if isinstance(x, Num) else x


class Num:
    """Acts like its value under the arithmetic and the comparisons; make()
    replaces any of its operators with a hostile one."""

    def __init__(self, v):
        self.v = v

    def __sub__(self, o):
        return self.v - _val(o)

    def __rsub__(self, o):
        return _val(o) - self.v

    def __add__(self, o):
        return self.v + _val(o)

    def __radd__(self, o):
        return _val(o) + self.v

    def __truediv__(self, o):
        return self.v / _val(o)

    def __rtruediv__(self, o):
        return _val(o) / self.v

    def __floordiv__(self, o):
        return self.v // _val(o)

    def __rfloordiv__(self, o):
        return _val(o) // self.v

    def __abs__(self):
        return abs(self.v)

    def __gt__(self, o):
        return self.v > _val(o)

    def __lt__(self, o):
        return self.v < _val(o)

    def __ge__(self, o):
        return self.v >= _val(o)

    def __le__(self, o):
        return self.v <= _val(o)

    def __float__(self):
        return float(self.v)

    def __repr__(self):
        return "%s(%r)" % (type(self).__name__, self.v)


def make(v, name="H", **over):
    """A Num of value v whose named operators (without the underscores) are
    replaced by the given functions of (self, ...)."""
    ns = {"__%s__" % k: f for k, f in over.items()}
    return type(name, (Num,), ns)(v)


def obj(name="Obj", **methods):
    """A plain object whose class has exactly the given methods."""
    return type(name, (), methods)()


def blank():
    """An iterator whose __init__ has not run, to see what a failing
    constructor leaves behind."""
    return AurisectIterator.__new__(AurisectIterator)


def measured(yc, yd, lo=32, hi=224):
    """An iterator whose first two probes already have metrics."""
    it = AurisectIterator(lo, hi)
    report(it, it._c, yc)
    report(it, it._d, yd)
    return it


def placed(a, b):
    """The probes that the placement rules give for the ends a and b."""
    return b - (b - a) / PHI, a + (b - a) / PHI


def drive(it, metric, cap=3000):
    proposals = []
    for _ in range(cap):
        try:
            resolution, cb = next(it)
        except StopIteration:
            return proposals
        proposals.append(resolution)
        cb(metric(resolution))
    pytest.fail("no StopIteration after %d proposals" % cap)


CASES = []


def case(id, raises=None, message=None):
    """Register act(ctx) as a case; the decorated function may be followed by
    a check(result_or_exception, ctx) given with .check."""

    def deco(act):
        entry = {"act": act, "check": None}
        CASES.append(pytest.param(entry, raises, message, id=id))

        def check(fn):
            entry["check"] = fn
            return fn

        act.check = check
        return act

    return deco


def keys_are(names):
    def check(_, ctx):
        assert list(vars(ctx.it)) == names

    return check


@pytest.fixture(autouse=True)
def settled():
    """A module that mishandles references tends to show it when the garbage
    is collected; the test must also leave no handled exception behind.
    Cases that delete a module global get it back from monkeypatch at the end
    of the dict: put the globals back in their own order."""
    globals_before = list(vars(aurisect).items())
    yield
    gc.collect()
    assert sys.exc_info() == (None, None, None)
    namespace = vars(aurisect)
    if list(namespace.items()) != globals_before:
        namespace.clear()
        namespace.update(globals_before)


@pytest.mark.parametrize("entry, raises, message", CASES)
def test_hostile(entry, raises, message, monkeypatch):
    ctx = types.SimpleNamespace(mp=monkeypatch)
    try:
        got = entry["act"](ctx)
    except BaseException as exc:
        assert not isinstance(exc, SystemError), repr(exc)
        if raises is None or type(exc) is not raises:
            raise
        if message is not None:
            assert str(exc) == message
        got = exc
    else:
        assert raises is None, "%s not raised, got %r" % (raises.__name__, got)
    if entry["check"] is not None:
        entry["check"](got, ctx)


# --- construction --------------------------------------------------------------


@case("init-ge-raises", Boom)
def _(ctx):
    ctx.it = blank()
    ctx.it.__init__(make(5, ge=boom), 10)


_.check(keys_are([]))


@case("init-ge-notimplemented-both-ways", TypeError,
      "'>=' not supported between instances of 'Lo' and 'Hi'")
def _(ctx):
    ctx.it = blank()
    ctx.it.__init__(make(5, "Lo", ge=not_implemented),
                    make(10, "Hi", le=not_implemented))


_.check(keys_are([]))


@case("init-ge-reflected-to-max-le", ValueError,
      "min_resolution must be < max_resolution")
def _(ctx):
    return AurisectIterator(5, make(10, le=lambda s, o: True))


@case("init-ge-result-bool-raises", Boom)
def _(ctx):
    ctx.it = blank()
    ctx.it.__init__(make(5, ge=lambda s, o: BadBool()), 10)


_.check(keys_are([]))


@case("init-ge-result-truthy-string", ValueError,
      "min_resolution must be < max_resolution")
def _(ctx):
    return AurisectIterator(make(5, ge=lambda s, o: "no"), 10)


@case("init-le-raises", Boom)
def _(ctx):
    ctx.it = blank()
    ctx.it.__init__(make(5, le=boom), 10)


_.check(keys_are([]))


@case("init-le-result-bool-raises", Boom)
def _(ctx):
    ctx.it = blank()
    ctx.it.__init__(make(5, le=lambda s, o: BadBool()), 10)


_.check(keys_are([]))


@case("init-le-compares-with-int-zero")
def _(ctx):
    ctx.seen = []

    def le(self, o):
        ctx.seen.append(o)
        return None  # falsy: the lower end counts as positive

    ctx.lo = make(5, le=le)
    return AurisectIterator(ctx.lo, 100)


@_.check
def _(it, ctx):
    assert len(ctx.seen) == 1 and type(ctx.seen[0]) is int and ctx.seen[0] == 0
    assert it._min_resolution is ctx.lo and it._a is ctx.lo
    # (100 - lo) goes through lo.__rsub__: 95 // 10 = 9
    assert same(it._tol, 9)
    c, d = placed(5, 100)
    assert same(it._c, c) and same(it._d, d)
    assert it._resolution2metric == {}


@case("init-default-tol-sub-raises", Boom)
def _(ctx):
    ctx.it = blank()
    ctx.it.__init__(5, make(10, sub=boom))


_.check(keys_are([]))


@case("init-default-tol-sub-unsupported", TypeError,
      "unsupported operand type(s) for -: 'Hi' and 'int'")
def _(ctx):
    ctx.it = blank()
    ctx.it.__init__(5, make(10, "Hi", sub=not_implemented))


_.check(keys_are([]))


@case("init-default-tol-floordiv-raises", Boom)
def _(ctx):
    ctx.it = blank()
    ctx.it.__init__(5, make(100, sub=lambda s, o: make(95, floordiv=boom)))


_.check(keys_are([]))


@case("init-default-tol-floordiv-gives-string", TypeError,
      "'>' not supported between instances of 'int' and 'str'")
def _(ctx):
    ctx.it = blank()
    ctx.it.__init__(5, make(100, sub=lambda s, o: make(95, floordiv=lambda s, o: "x")))


_.check(keys_are(["_max_resolution", "_min_resolution"]))


@case("init-default-tol-floordiv-by-int-ten")
def _(ctx):
    ctx.seen = []

    def floordiv(self, o):
        ctx.seen.append(o)
        return 7

    return AurisectIterator(5, make(100, sub=lambda s, o: make(95, floordiv=floordiv)))


@_.check
def _(it, ctx):
    assert len(ctx.seen) == 1 and type(ctx.seen[0]) is int and ctx.seen[0] == 10
    assert same(it._tol, 7)


@case("init-tol-lt-raises", Boom)
def _(ctx):
    ctx.it = blank()
    ctx.hi = make(100)
    ctx.it.__init__(5, ctx.hi, make(3, lt=boom))


@_.check
def _(exc, ctx):
    assert list(vars(ctx.it)) == ["_max_resolution", "_min_resolution"]
    assert ctx.it._max_resolution is ctx.hi


@case("init-tol-lt-result-bool-raises", Boom)
def _(ctx):
    ctx.it = blank()
    ctx.it.__init__(5, 100, make(3, lt=lambda s, o: BadBool()))


_.check(keys_are(["_max_resolution", "_min_resolution"]))


@case("init-tol-lt-true-gives-int-one")
def _(ctx):
    ctx.seen = []

    def lt(self, o):
        ctx.seen.append(o)
        return True

    return AurisectIterator(5, 100, make(3, lt=lt))


@_.check
def _(it, ctx):
    assert same(it._tol, 1) and same(it.tol, 1)
    # 1 > tol: the int declines, so the tolerance is asked the reflected question
    assert len(ctx.seen) == 1 and type(ctx.seen[0]) is int and ctx.seen[0] == 1


@case("init-tol-lt-false-keeps-object")
def _(ctx):
    ctx.tol = make(0, lt=lambda s, o: False)
    return AurisectIterator(5, 100, ctx.tol)


@_.check
def _(it, ctx):
    assert it._tol is ctx.tol and it.tol is ctx.tol


@case("init-tol-nan", ValueError, "tol must not be NaN")
def _(ctx):
    ctx.it = blank()
    ctx.it.__init__(5, 100, float("nan"))


_.check(keys_are(["_max_resolution", "_min_resolution"]))


@case("init-update-raises-in-subclass", Boom)
def _(ctx):
    class Sub(AurisectIterator):
        _update_c_d = boom

    ctx.it = Sub.__new__(Sub)
    ctx.it.__init__(32, 224)


@_.check
def _(exc, ctx):
    assert list(vars(ctx.it)) == FIELDS[:-1]
    assert ctx.it._c is None and ctx.it._d is None


@case("init-update-result-dropped")
def _(ctx):
    class Sub(AurisectIterator):
        def _update_c_d(self):
            return BadBool()

    ctx.it = Sub(32, 224)
    return ctx.it


@_.check
def _(it, ctx):
    assert list(vars(it)) == FIELDS
    assert it._c is None and it._d is None and it._resolution2metric == {}


@case("init-update-looked-up-at-call-time", Boom)
def _(ctx):
    ctx.it = blank()

    def le(self, o):
        ctx.it._update_c_d = boom  # an instance attribute, set mid-construction
        return False

    ctx.it.__init__(make(5, le=le), 100)


@_.check
def _(exc, ctx):
    assert ctx.it._c is None and "_resolution2metric" not in vars(ctx.it)


@case("init-reentered-from-update")
def _(ctx):
    class Sub(AurisectIterator):
        def _update_c_d(self):
            if not vars(self).get("entered"):
                self.entered = True
                self.__init__(1, 50)
            AurisectIterator._update_c_d(self)

    return Sub(32, 224)


@_.check
def _(it, ctx):
    # the inner construction replaced every field; the outer one then placed
    # the probes for the fields it found and made its own store
    assert (it._min_resolution, it._max_resolution, it._tol) == (1, 50, 4)
    assert (it._a, it._b) == (1, 50)
    c, d = placed(1, 50)
    assert same(it._c, c) and same(it._d, d)
    assert it._resolution2metric == {}


@case("init-reentered-from-ge")
def _(ctx):
    it = AurisectIterator(32, 224)
    report(it, 105, 0.5)

    def ge(self, o):
        it.__init__(1, 50)
        return False

    ctx.lo = make(5, ge=ge)
    it.__init__(ctx.lo, 100)
    return it


@_.check
def _(it, ctx):
    assert it._min_resolution is ctx.lo and it._max_resolution == 100
    assert same(it._tol, 9) and it._a is ctx.lo and it._b == 100
    c, d = placed(5, 100)
    assert same(it._c, c) and same(it._d, d)
    assert it._resolution2metric == {}


@case("init-recursion-through-c-only-update", RecursionError)
def _(ctx):
    it = AurisectIterator(32, 224)
    # __init__ -> _update_c_d -> partial -> __init__ -> ... with no Python frame
    it._update_c_d = functools.partial(AurisectIterator.__init__, it, 32, 224)
    it.__init__(32, 224)


@case("init-golden-ratio-rtruediv-raises", Boom)
def _(ctx):
    ctx.mp.setattr(aurisect, "_GOLDEN_RATIO", make(PHI, rtruediv=boom))
    ctx.it = blank()
    ctx.it.__init__(10, 20)


@_.check
def _(exc, ctx):
    assert ctx.it._c is None and ctx.it._d is None


@case("init-golden-ratio-missing", NameError, "name '_GOLDEN_RATIO' is not defined")
def _(ctx):
    ctx.mp.delattr(aurisect, "_GOLDEN_RATIO")
    return AurisectIterator(10, 20)


@case("init-golden-ratio-from-builtins")
def _(ctx):
    ctx.mp.delattr(aurisect, "_GOLDEN_RATIO")
    ctx.mp.setattr(builtins, "_GOLDEN_RATIO", 2, raising=False)
    return AurisectIterator(10, 20)


@_.check
def _(it, ctx):
    assert same(it._c, 15.0) and same(it._d, 15.0)


@case("init-golden-ratio-zero", ZeroDivisionError, "division by zero")
def _(ctx):
    ctx.mp.setattr(aurisect, "_GOLDEN_RATIO", 0)
    return AurisectIterator(10, 20)


@case("init-decimal-bounds", TypeError,
      "unsupported operand type(s) for /: 'decimal.Decimal' and 'float'")
def _(ctx):
    ctx.it = blank()
    ctx.it.__init__(decimal.Decimal(32), decimal.Decimal(224))


@_.check
def _(exc, ctx):
    assert ctx.it._tol == decimal.Decimal(19) and ctx.it._c is None


# the interpreter's text names the property and, from 3.11 on, the class by
# its qualified name: Sub is local to the case function, which is named _
@case("init-subclass-read-only-tol", AttributeError,
      read_only_property_errors("_.<locals>.Sub", "_tol")[0][1][0])
def _(ctx):
    class Sub(AurisectIterator):
        _tol = property(lambda self: 1)

    ctx.it = Sub.__new__(Sub)
    ctx.it.__init__(32, 224)


_.check(keys_are(["_max_resolution", "_min_resolution"]))


@case("init-subclass-setattr-raises", Boom)
def _(ctx):
    class Sub(AurisectIterator):
        def __setattr__(self, name, value):
            if name == "_a":
                raise Boom(name)
            object.__setattr__(self, name, value)

    ctx.it = Sub.__new__(Sub)
    ctx.it.__init__(32, 224)


_.check(keys_are(["_max_resolution", "_min_resolution", "_tol"]))


@case("init-self-without-dict", AttributeError,
      str(raised(lambda: setattr(object(), "_max_resolution", 224), AttributeError)))
def _(ctx):
    AurisectIterator.__init__(object(), 32, 224)


@case("init-self-namespace-without-update", AttributeError,
      "'types.SimpleNamespace' object has no attribute '_update_c_d'")
def _(ctx):
    ctx.it = types.SimpleNamespace()
    AurisectIterator.__init__(ctx.it, 32, 224)


_.check(keys_are(FIELDS[:-1]))


@case("init-self-namespace-with-update")
def _(ctx):
    ctx.it = types.SimpleNamespace(_update_c_d=lambda: None)
    return AurisectIterator.__init__(ctx.it, 32, 224)


@_.check
def _(result, ctx):
    assert result is None
    assert ctx.it._resolution2metric == {} and ctx.it._c is None
    assert (ctx.it._a, ctx.it._b, ctx.it._tol) == (32, 224, 19)


class CollidingKey:
    """A key of the caller's in an instance dictionary, with the hash of a
    field's name and an __eq__ that raises KeyError once armed."""

    armed = False

    def __init__(self, name):
        self.hash = hash(name)

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        if CollidingKey.armed:
            raise KeyError("collision")
        return False


def store_error(target):
    """What generic assignment of `_max_resolution` raises on `target` with a
    colliding key of the caller's in its dictionary."""
    target.__dict__[CollidingKey("_max_resolution")] = 1
    CollidingKey.armed = True
    try:
        target._max_resolution = 5
    except AttributeError as exc:
        return type(exc), exc.args
    finally:
        CollidingKey.armed = False
    raise AssertionError("the store did not fail")


@case("init-field-store-key-eq-raises-keyerror", AttributeError)
def _(ctx):
    class Plain:
        pass

    ctx.expected = store_error(Plain())
    ctx.it = blank()
    ctx.it.__dict__[CollidingKey("_max_resolution")] = 1
    ctx.mp.setattr(CollidingKey, "armed", True)
    ctx.it.__init__(32, 224)


@_.check
def _(exc, ctx):
    # The same error as generic assignment gives, with the class's name
    # where the interpreter's message has one.
    kind, args = ctx.expected
    assert type(exc) is kind
    assert exc.args == tuple(a.replace("'Plain'", "'AurisectIterator'") for a in args)
    assert exc.__context__ is None


# --- placement -------------------------------------------------------------------


def at_10_20(**fields):
    it = AurisectIterator(10, 20)
    before = (it._c, it._d)
    for name, value in fields.items():
        setattr(it, name, value)
    return it, before


def probes_unchanged(_, ctx):
    assert (ctx.it._c, ctx.it._d) == ctx.before


def only_left_probe_moved(c):
    def check(_, ctx):
        assert same(ctx.it._c, c) and ctx.it._d is ctx.before[1]

    return check


@case("update-b-sub-raises", Boom)
def _(ctx):
    ctx.it, ctx.before = at_10_20(_b=make(20, sub=boom))
    ctx.it._update_c_d()


_.check(probes_unchanged)


@case("update-a-rsub-raises", Boom)
def _(ctx):
    ctx.it, ctx.before = at_10_20(_a=make(10, rsub=boom))
    ctx.it._update_c_d()


_.check(probes_unchanged)


@case("update-a-rsub-unsupported", TypeError,
      "unsupported operand type(s) for -: 'int' and 'Lo'")
def _(ctx):
    ctx.it, ctx.before = at_10_20(_a=make(10, "Lo", rsub=not_implemented))
    ctx.it._update_c_d()


_.check(probes_unchanged)


@case("update-width-is-string", TypeError,
      "unsupported operand type(s) for /: 'str' and 'float'")
def _(ctx):
    ctx.it, ctx.before = at_10_20(_b=make(20, sub=lambda s, o: "w"))
    ctx.it._update_c_d()


_.check(probes_unchanged)


@case("update-left-probe-sub-raises", Boom)
def _(ctx):
    # b - a works, b - step fails: the left probe is never stored
    sub = lambda s, o: boom() if type(o) is float else 20 - o  # noqa: E731
    ctx.it, ctx.before = at_10_20(_b=make(20, sub=sub))
    ctx.it._update_c_d()


_.check(probes_unchanged)


@case("update-right-probe-add-raises", Boom)
def _(ctx):
    ctx.it, ctx.before = at_10_20(_a=make(10, add=boom))
    ctx.it._update_c_d()


_.check(only_left_probe_moved(20 - 10 / PHI))


@case("update-right-probe-odd-type-stored")
def _(ctx):
    ctx.it, ctx.before = at_10_20(_a=make(10, add=lambda s, o: "d"))
    return ctx.it._update_c_d()


@_.check
def _(result, ctx):
    assert result is None
    assert same(ctx.it._c, 20 - 10 / PHI) and ctx.it._d == "d"


@case("update-a-deleted", AttributeError, NO_ATTR % "_a")
def _(ctx):
    ctx.it, ctx.before = at_10_20()
    del ctx.it._a
    ctx.it._update_c_d()


_.check(probes_unchanged)


@case("update-a-deleted-while-width-computed", AttributeError, NO_ATTR % "_a")
def _(ctx):
    def rsub(self, o):
        del ctx.it._a
        return o - 10

    ctx.it, ctx.before = at_10_20(_a=make(10, rsub=rsub))
    ctx.it._update_c_d()


_.check(only_left_probe_moved(20 - 10 / PHI))


@case("update-b-replaced-while-width-computed")
def _(ctx):
    def rsub(self, o):
        if ctx.it._b == 20:
            ctx.it._b = 30  # the second width must see this
        return o - 10

    ctx.it, ctx.before = at_10_20(_a=make(10, rsub=rsub))
    return ctx.it._update_c_d()


@_.check
def _(result, ctx):
    # _c from the first reads of _b (20), _d from the width read afresh (30 - 10)
    assert same(ctx.it._c, 20 - 10 / PHI)
    assert same(ctx.it._d, 10 + 20 / PHI)


@case("update-golden-ratio-rebound-between-reads")
def _(ctx):
    ctx.mp.setattr(aurisect, "_GOLDEN_RATIO", PHI)
    calls = []

    def sub(self, o):
        calls.append(o)
        if len(calls) == 2:  # b - step: the left probe is being made
            aurisect._GOLDEN_RATIO = 2
        return 20 - o

    ctx.it, ctx.before = at_10_20(_b=make(20, sub=sub))
    return ctx.it._update_c_d()


@_.check
def _(result, ctx):
    assert same(ctx.it._c, 20 - 10 / PHI)
    assert same(ctx.it._d, 15.0)


@case("update-golden-ratio-string", TypeError,
      "unsupported operand type(s) for /: 'int' and 'str'")
def _(ctx):
    ctx.it, ctx.before = at_10_20()
    ctx.mp.setattr(aurisect, "_GOLDEN_RATIO", "phi")
    ctx.it._update_c_d()


_.check(probes_unchanged)


@case("update-float-width-golden-ratio-zero", ZeroDivisionError, "float division by zero")
def _(ctx):
    ctx.it, ctx.before = at_10_20(_a=10.0)
    ctx.mp.setattr(aurisect, "_GOLDEN_RATIO", 0)
    ctx.it._update_c_d()


@case("update-self-plain-object", AttributeError, "'object' object has no attribute '_b'")
def _(ctx):
    AurisectIterator._update_c_d(object())


# --- search step -----------------------------------------------------------------


def fresh():
    return AurisectIterator(32, 224)


def ends_unchanged(_, ctx):
    assert (ctx.it._a, ctx.it._b) == (32, 224)


@case("next-tol-deleted", AttributeError, NO_ATTR % "_tol")
def _(ctx):
    it = fresh()
    del it._tol
    next(it)


@case("next-width-abs-raises", Boom)
def _(ctx):
    it = fresh()
    it._b = make(224, sub=lambda s, o: make(192, abs=boom))
    next(it)


@case("next-width-abs-gives-string", TypeError,
      "'<=' not supported between instances of 'str' and 'int'")
def _(ctx):
    it = fresh()
    it._b = make(224, sub=lambda s, o: make(192, abs=lambda s: "w"))
    next(it)


@case("next-width-le-result-bool-raises", Boom)
def _(ctx):
    it = fresh()
    width = make(192, le=lambda s, o: BadBool())
    it._b = make(224, sub=lambda s, o: make(192, abs=lambda s: width))
    next(it)


@case("next-width-le-true-stops", StopIteration)
def _(ctx):
    ctx.it = fresh()
    width = make(192, le=lambda s, o: True)
    ctx.it._b = make(224, sub=lambda s, o: make(192, abs=lambda s: width))
    next(ctx.it)


@_.check
def _(exc, ctx):
    assert exc.args == () and ctx.it._resolution2metric == {}


@case("next-tol-ge-reflected-raises", Boom)
def _(ctx):
    it = fresh()
    it._tol = make(19, ge=boom)
    next(it)


@case("next-has-metric-raises", Boom)
def _(ctx):
    it = fresh()
    it._has_metric = boom
    next(it)


@case("next-has-metric-result-bool-raises", Boom)
def _(ctx):
    it = fresh()
    it._has_metric = lambda r: BadBool()
    next(it)


@case("next-has-metric-falsy-string-proposes-left")
def _(ctx):
    ctx.it = fresh()
    ctx.seen = []
    ctx.it._has_metric = lambda r: ctx.seen.append(r) or ""
    return next(ctx.it)


@_.check
def _(pair, ctx):
    assert pair[0] == 105 and len(ctx.seen) == 1
    assert ctx.seen[0] is ctx.it._c


@case("next-create-pair-result-passed-through")
def _(ctx):
    ctx.sentinel = BadBool()
    it = fresh()
    it._create_resolution_metric_cb_pair = lambda r: ctx.sentinel
    return next(it)


@_.check
def _(result, ctx):
    assert result is ctx.sentinel


@case("next-create-pair-raises", Boom)
def _(ctx):
    it = fresh()
    it._create_resolution_metric_cb_pair = boom
    next(it)


@case("next-get-metric-raises", Boom)
def _(ctx):
    ctx.it = measured(0.5, 0.7)
    ctx.it._get_metric = boom
    next(ctx.it)


_.check(ends_unchanged)


@case("next-get-metric-order-and-arguments")
def _(ctx):
    ctx.it = measured(0.5, 0.7)
    ctx.probes = (ctx.it._c, ctx.it._d)
    ctx.seen = []

    def get(r):
        ctx.seen.append(r)
        return len(ctx.seen)  # 1 for the left probe, 2 for the right

    ctx.it._get_metric = get
    return next(ctx.it)


@_.check
def _(pair, ctx):
    assert len(ctx.seen) == 2
    assert ctx.seen[0] is ctx.probes[0] and ctx.seen[1] is ctx.probes[1]
    # 1 > 2 is false: the left end moves onto the left probe
    assert ctx.it._a is ctx.probes[0] and pair[0] == 179


@case("next-metric-gt-raises", Boom)
def _(ctx):
    ctx.it = measured(make(0.5, gt=boom), 0.7)
    next(ctx.it)


_.check(ends_unchanged)


@case("next-metric-gt-notimplemented-both-ways", TypeError,
      "'>' not supported between instances of 'M' and 'str'")
def _(ctx):
    ctx.it = measured(make(0.5, "M", gt=not_implemented), "s")
    next(ctx.it)


_.check(ends_unchanged)


@case("next-metric-gt-result-bool-raises", Boom)
def _(ctx):
    ctx.it = measured(make(0.5, gt=lambda s, o: BadBool()), 0.7)
    next(ctx.it)


_.check(ends_unchanged)


def moved_right_end(pair, ctx):
    b = ctx.d
    assert ctx.it._b is b and ctx.it._a == 32
    c, d = placed(32, b)
    assert same(ctx.it._c, c) and same(ctx.it._d, d)
    assert pair[0] == round(c) == 77


@case("next-metric-gt-reflected-to-right-metric")
def _(ctx):
    # 0.5 > yd: the float declines, yd.__lt__(0.5) answers
    ctx.it = measured(0.5, make(0.7, lt=lambda s, o: True))
    ctx.d = ctx.it._d
    return next(ctx.it)


_.check(moved_right_end)


@case("next-metric-gt-truthy-string")
def _(ctx):
    ctx.it = measured(make(0.5, gt=lambda s, o: "yes"), 0.7)
    ctx.d = ctx.it._d
    return next(ctx.it)


_.check(moved_right_end)


@case("next-metric-gt-deletes-a-then-right-end-moves", AttributeError, NO_ATTR % "_a")
def _(ctx):
    def gt(self, o):
        del ctx.it._a
        return True

    ctx.it = measured(make(0.5, gt=gt), 0.7)
    ctx.before = (ctx.it._c, ctx.it._d)
    next(ctx.it)


@_.check
def _(exc, ctx):
    assert ctx.it._b is ctx.before[1]
    assert (ctx.it._c, ctx.it._d) == ctx.before


@case("next-metric-gt-deletes-a-then-left-end-moves")
def _(ctx):
    def gt(self, o):
        del ctx.it._a
        return False

    ctx.it = measured(make(0.5, gt=gt), 0.7)
    ctx.c = ctx.it._c
    return next(ctx.it)


@_.check
def _(pair, ctx):
    assert ctx.it._a is ctx.c and pair[0] == 179


@case("next-metric-gt-deletes-d", AttributeError, NO_ATTR % "_d")
def _(ctx):
    def gt(self, o):
        del ctx.it._d
        return True

    ctx.it = measured(make(0.5, gt=gt), 0.7)
    next(ctx.it)


_.check(ends_unchanged)


@case("next-metric-gt-replaces-store")
def _(ctx):
    def gt(self, o):
        ctx.it._resolution2metric = ctx.new = {}
        return False

    ctx.it = measured(make(0.5, gt=gt), 0.7)
    return next(ctx.it)


@_.check
def _(pair, ctx):
    # the new left probe lies on 151, measured only in the old store
    assert pair[0] == 151
    assert ctx.it._resolution2metric is ctx.new and ctx.new == {}


@case("next-metric-gt-clears-store-and-collects")
def _(ctx):
    def gt(self, o):
        ctx.it._resolution2metric.clear()  # drops the store's hold on both
        gc.collect()
        return self.v > o.v  # both operands must still be alive

    ctx.it = measured(make(0.5, gt=gt), make(0.7))
    return next(ctx.it)


@_.check
def _(pair, ctx):
    assert pair[0] == 151 and ctx.it._resolution2metric == {}


@case("next-metric-gt-reenters-next")
def _(ctx):
    ctx.inner = []

    def gt(self, o):
        if not ctx.inner:
            ctx.inner.append(None)
            ctx.inner.append(next(ctx.it))
        return False

    ctx.it = measured(make(0.5, gt=gt), 0.7)
    ctx.first = (ctx.it._c, ctx.it._d)
    return next(ctx.it)


@_.check
def _(pair, ctx):
    # inner call: left end to the old _c, new probes on 151 (measured) and 179
    c1, d1 = placed(ctx.first[0], 224)
    assert ctx.inner[1][0] == 179
    # outer call: its left end goes to the _c that the inner call placed
    assert same(ctx.it._a, c1)
    c2, d2 = placed(c1, 224)
    assert same(ctx.it._c, c2) and same(ctx.it._d, d2)
    assert pair[0] == round(c2) == 179


@case("next-metric-gt-reruns-init")
def _(ctx):
    def gt(self, o):
        ctx.it.__init__(32, 224)
        return True

    ctx.it = measured(make(0.5, gt=gt), 0.7)
    return next(ctx.it)


@_.check
def _(pair, ctx):
    _, d0 = placed(32, 224)
    assert same(ctx.it._b, d0) and ctx.it._a == 32
    c, d = placed(32, d0)
    assert pair[0] == round(c) == 77 and ctx.it._resolution2metric == {}


@case("next-metric-gt-reports-through-callback")
def _(ctx):
    def gt(self, o):
        report(ctx.it, 179, 0.9)
        return False

    ctx.it = measured(make(0.5, gt=gt), 0.7)
    return next(ctx.it)


@_.check
def _(pair, ctx):
    # 151 and 179 are now both measured: a second narrowing in the same call
    assert pair[0] == 196
    assert list(ctx.it._resolution2metric) == [105, 151, 179]


@case("next-has-metric-reenters-next-forever", RecursionError)
def _(ctx):
    it = fresh()
    it._has_metric = lambda r: next(it)
    next(it)


@case("next-recursion-through-c-only-has-metric", RecursionError)
def _(ctx):
    it = fresh()
    # _has_metric(c) -> next(it, c) -> __next__ -> _has_metric ... no Python frame
    it._has_metric = functools.partial(next, it)
    next(it)


@case("next-has-metric-is-bound-iter", TypeError,
      "__iter__() takes exactly 1 positional argument (2 given)")
def _(ctx):
    it = fresh()
    it._has_metric = it.__iter__
    next(it)


@case("next-self-none", AttributeError, "'NoneType' object has no attribute '_b'")
def _(ctx):
    AurisectIterator.__next__(None)


@case("next-left-probe-none", TypeError, "must be real number, not NoneType")
def _(ctx):
    it = fresh()
    it._c = None
    next(it)


@case("next-left-probe-string", TypeError, "must be real number, not str")
def _(ctx):
    it = fresh()
    it._c = "105"
    next(it)


@case("next-left-probe-nan", ValueError, "cannot convert float NaN to integer")
def _(ctx):
    it = fresh()
    it._c = float("nan")
    next(it)


@case("next-right-probe-inf", OverflowError, "cannot convert float infinity to integer")
def _(ctx):
    it = fresh()
    report(it, 105, 0.5)
    it._d = float("inf")
    next(it)


@case("next-store-contains-raises", Boom)
def _(ctx):
    it = fresh()
    it._resolution2metric = obj(__contains__=boom)
    next(it)


def stuck(it, a, b, c, d):
    """Ends and probes that never move: C callables stand in for the
    placement (a no-op), the membership test (always true) and the metric
    (the probe itself), so no Python code runs inside the step's loop."""
    it._a, it._b, it._c, it._d = a, b, c, d
    it._update_c_d = int
    it._has_metric = bool
    it._get_metric = abs
    return it


@case("next-c-level-loop-that-stops-narrowing", StopIteration)
def _(ctx):
    ctx.it = stuck(fresh(), 32.0, 224.0, 105.0, 151.0)
    next(ctx.it)


@_.check
def _(exc, ctx):
    # one narrowing to 105.0 .. 224.0, then the same interval again: given up
    assert same(ctx.it._a, 105.0) and same(ctx.it._b, 224.0)


SIGNAL_SCRIPT = """
import decimal, functools, os, signal
from ovra.experimental.resolution_search import aurisect

class Boom(Exception):
    pass

def on_alarm(signum, frame):
    raise Boom("alarm")

D = decimal.Decimal
it = aurisect.AurisectIterator(32, 224)
it._a, it._b, it._c, it._d = D(32), D(224), D(105), D(151)
it._has_metric, it._get_metric = bool, abs
# The placement is C code that only makes the signal pending: its Python
# handler can run only where the step's own loop checks for signals.
it._update_c_d = functools.partial(os.kill, os.getpid(), signal.SIGALRM)
signal.signal(signal.SIGALRM, on_alarm)
try:
    next(it)
except Boom as exc:
    print(type(exc).__name__, exc, it._a, it._b)
"""


def test_signal_during_a_c_level_narrowing_loop_ends_the_call_with_its_exception():
    # run apart: a step that never looks at signals would not end here
    done = subprocess.run([sys.executable, "-c", SIGNAL_SCRIPT], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "Boom alarm 105 224\n"


def test_values_that_cannot_be_compared_for_sameness_end_the_call_at_the_backstop():
    # Decimal ends and probes read differently on every turn as far as the
    # step can tell without running their code; the interval never narrows
    # (the placement is replaced by a counter), so only the backstop ends it
    D = decimal.Decimal
    it = AurisectIterator(32, 224)
    it._a, it._b, it._c, it._d = D(32), D(224), D(105), D(151)
    it._has_metric, it._get_metric = bool, abs
    placements = []
    it._update_c_d = lambda: placements.append(None)
    with pytest.raises(StopIteration):
        next(it)
    assert len(placements) == 10000
    assert (it._a, it._b) == (D(105), D(224))


def same_as_model(make_it, metric):
    def act(ctx):
        ctx.model = drive(make_it(ModelIterator), metric)
        return drive(make_it(AurisectIterator), metric)

    def check(proposals, ctx):
        assert proposals == ctx.model

    return act, check


def nan_tol(cls):
    it = cls(32, 224)
    it._tol = float("nan")
    return it


for _id, _make_it in [
    ("drive-nan-tol-set-from-outside-ends", nan_tol),
    ("drive-huge-int-bounds-ends", lambda cls: cls(2 ** 60, 2 ** 60 + 1000, 1)),
]:
    _act, _check = same_as_model(_make_it, peaked)
    case(_id)(_act).check(_check)


@case("drive-fraction-bounds-same-as-int")
def _(ctx):
    return drive(AurisectIterator(fractions.Fraction(32), fractions.Fraction(224)), peaked)


@_.check
def _(proposals, ctx):
    assert proposals == [105, 151, 179, 133, 161, 144]


# --- metric store -----------------------------------------------------------------


@case("has-float-raises", Boom)
def _(ctx):
    fresh()._has_metric(make(0, float=boom))


@case("has-float-gives-string", TypeError, "H.__float__ returned non-float (type str)")
def _(ctx):
    fresh()._has_metric(make(0, float=lambda s: "x"))


class F(float):
    pass


@case("pair-float-gives-float-subclass-warning-as-error", DeprecationWarning)
def _(ctx):
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        fresh()._create_resolution_metric_cb_pair(make(0, float=lambda s: F(224.4)))


@_.check
def _(exc, ctx):
    assert str(exc).startswith("H.__float__ returned non-float (type F).")


@case("pair-float-gives-float-subclass-warning-ignored")
def _(ctx):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return fresh()._create_resolution_metric_cb_pair(make(0, float=lambda s: F(224.6)))


@_.check
def _(pair, ctx):
    assert type(pair[0]) is int and pair[0] == 225


@case("pair-index-only")
def _(ctx):
    return fresh()._create_resolution_metric_cb_pair(obj(__index__=lambda s: 7))


@_.check
def _(pair, ctx):
    assert type(pair[0]) is int and pair[0] == 7


@case("pair-index-raises", Boom)
def _(ctx):
    fresh()._create_resolution_metric_cb_pair(obj(__index__=boom))


@case("has-float-gives-nan", ValueError, "cannot convert float NaN to integer")
def _(ctx):
    fresh()._has_metric(make(0, float=lambda s: float("nan")))


@case("pair-huge-int", OverflowError, "int too large to convert to float")
def _(ctx):
    fresh()._create_resolution_metric_cb_pair(-10 ** 400)


# complex lost its float conversion in 3.10: the text is PyFloat_AsDouble's
@case("pair-complex", TypeError, str(raised(lambda: float_conversion(1j), TypeError)))
def _(ctx):
    fresh()._create_resolution_metric_cb_pair(1j)


@case("pair-fraction-decimal-bool")
def _(ctx):
    it = fresh()
    return [it._create_resolution_metric_cb_pair(x)[0]
            for x in (fractions.Fraction(7, 2), decimal.Decimal("2.5"), True)]


@_.check
def _(resolutions, ctx):
    assert resolutions == [4, 2, 1] and all(type(r) is int for r in resolutions)


@case("get-message-uses-normalised-resolution", RuntimeError, NOT_FOUND % 224)
def _(ctx):
    fresh()._get_metric(make(224.4, str=boom, repr=boom))


@_.check
def _(exc, ctx):
    assert type(exc.__context__) is KeyError and exc.__context__.args == (224,)
    assert exc.__cause__ is None


def with_store(store, lo=32, hi=224):
    it = AurisectIterator(lo, hi)
    it._resolution2metric = store
    return it


@case("store-contains-raises", Boom)
def _(ctx):
    with_store(obj(__contains__=boom))._has_metric(5)


@case("store-contains-result-bool-raises", Boom)
def _(ctx):
    with_store(obj(__contains__=lambda s, k: BadBool()))._has_metric(5)


@case("store-contains-truthy-string")
def _(ctx):
    ctx.seen = []
    return with_store(obj(__contains__=lambda s, k: ctx.seen.append(k) or "x"))._has_metric(223.6)


@_.check
def _(result, ctx):
    assert result is True
    assert len(ctx.seen) == 1 and type(ctx.seen[0]) is int and ctx.seen[0] == 224


@case("store-contains-zero")
def _(ctx):
    return with_store(obj(__contains__=lambda s, k: 0))._has_metric(5)


@_.check
def _(result, ctx):
    assert result is False


@case("store-list-membership-by-iteration")
def _(ctx):
    return with_store([224])._has_metric(224.3)


@_.check
def _(result, ctx):
    assert result is True


@case("store-none-membership", TypeError, "argument of type 'NoneType' is not iterable")
def _(ctx):
    with_store(None)._has_metric(5)


@case("store-getitem-raises", Boom)
def _(ctx):
    with_store(obj(__getitem__=boom))._get_metric(5)


@case("store-getitem-keyerror-subclass", RuntimeError, NOT_FOUND % 224)
def _(ctx):
    ctx.err = MyKeyError(224)

    def getitem(self, k):
        raise ctx.err

    with_store(obj(__getitem__=getitem))._get_metric(223.7)


@_.check
def _(exc, ctx):
    assert exc.__context__ is ctx.err and exc.__cause__ is None
    assert not exc.__suppress_context__


@case("store-getitem-lookuperror-not-caught", LookupError, "elsewhere")
def _(ctx):
    def getitem(self, k):
        raise LookupError("elsewhere")

    with_store(obj(__getitem__=getitem))._get_metric(5)


@case("store-getitem-odd-result")
def _(ctx):
    ctx.sentinel = BadBool()
    return with_store(obj(__getitem__=lambda s, k: ctx.sentinel))._get_metric(5)


@_.check
def _(result, ctx):
    assert result is ctx.sentinel


@case("store-getitem-deletes-store-then-keyerror", RuntimeError, NOT_FOUND % 5)
def _(ctx):
    def getitem(self, k):
        del ctx.it._resolution2metric
        raise KeyError(k)

    ctx.it = with_store(obj(__getitem__=getitem))
    ctx.it._get_metric(5)


@_.check
def _(exc, ctx):
    assert "_resolution2metric" not in vars(ctx.it)


@case("store-getitem-keyerror-inside-callers-except")
def _(ctx):
    ctx.outer = ValueError("caller's own")
    it = with_store(obj(__getitem__=lambda s, k: {}[k]))
    try:
        raise ctx.outer
    except ValueError:
        with pytest.raises(RuntimeError) as info:
            it._get_metric(5)
        return info.value, sys.exc_info()[1]


@_.check
def _(result, ctx):
    exc, handled_after = result
    assert handled_after is ctx.outer
    assert type(exc.__context__) is KeyError and exc.__context__.__context__ is ctx.outer


class ContainsAll(dict):
    def __contains__(self, key):
        return True


class Missing(dict):
    def __missing__(self, key):
        return ("missing", key)


class Recording(dict):
    def __setitem__(self, key, value):
        self.seen = (key, value)
        dict.__setitem__(self, key, value)


@case("store-dict-subclass-contains-override")
def _(ctx):
    return with_store(ContainsAll())._has_metric(5)


@_.check
def _(result, ctx):
    assert result is True


@case("store-dict-subclass-missing")
def _(ctx):
    return with_store(Missing())._get_metric(5.2)


@_.check
def _(result, ctx):
    assert result == ("missing", 5) and type(result[1]) is int


@case("store-defaultdict")
def _(ctx):
    ctx.it = with_store(collections.defaultdict(lambda: 0.25))
    return ctx.it._has_metric(5), ctx.it._get_metric(5), ctx.it._has_metric(5)


@_.check
def _(result, ctx):
    assert result == (False, 0.25, True)


@case("store-dict-subclass-setitem-override")
def _(ctx):
    ctx.metric = BadBool()
    ctx.it = with_store(Recording())
    cb = ctx.it._create_resolution_metric_cb_pair(7.4)[1]
    return cb(ctx.metric)


@_.check
def _(result, ctx):
    assert result is None
    key, value = ctx.it._resolution2metric.seen
    assert type(key) is int and key == 7 and value is ctx.metric


@case("store-setitem-raises", Boom)
def _(ctx):
    it = fresh()
    cb = it._create_resolution_metric_cb_pair(5)[1]
    it._resolution2metric = obj(__setitem__=boom)
    cb(0.5)


@case("store-none-setitem", TypeError, "'NoneType' object does not support item assignment")
def _(ctx):
    it = fresh()
    cb = it._create_resolution_metric_cb_pair(5)[1]
    it._resolution2metric = None
    cb(0.5)


@case("store-setitem-reenters-callback-forever", RecursionError)
def _(ctx):
    it = fresh()
    cb = it._create_resolution_metric_cb_pair(5)[1]
    it._resolution2metric = obj(__setitem__=lambda s, k, v: cb(v))
    cb(0.5)


for _op in ["has", "get", "pair-then-report", "best"]:
    def _act(ctx, _op=_op):
        it = fresh()
        cb = it._create_resolution_metric_cb_pair(5)[1]
        del it._resolution2metric
        if _op == "has":
            return it._has_metric(5)
        if _op == "get":
            return it._get_metric(5)
        if _op == "best":
            return it.best_resolution
        return cb(0.5)

    case("store-deleted-" + _op, AttributeError, NO_ATTR % "_resolution2metric")(_act)


class HashedAs:
    """A key put into the store from outside, hashing like an int."""

    def __init__(self, h, eq):
        self.h = h
        self.eq = eq
        self.armed = False

    def __hash__(self):
        if self.armed:
            raise Boom("hash asked again")
        return self.h

    def __eq__(self, other):
        return self.eq(self, other)


def store_with_key(eq, h=224):
    it = fresh()
    key = HashedAs(h, eq)
    it._resolution2metric[key] = "stored"
    key.armed = True
    return it, key


for _op, _call in [
    ("has", lambda it: it._has_metric(224)),
    ("get", lambda it: it._get_metric(224)),
    ("report", lambda it: report(it, 224, 0.5)),
]:
    case("store-key-eq-raises-" + _op, Boom)(
        lambda ctx, _call=_call: _call(store_with_key(boom)[0]))


@case("store-key-eq-true-shares-entry")
def _(ctx):
    ctx.it, ctx.key = store_with_key(lambda s, o: True)
    has, got = ctx.it._has_metric(224.2), ctx.it._get_metric(224.2)
    report(ctx.it, 224, 0.5)
    return has, got, ctx.it.best_resolution


@_.check
def _(result, ctx):
    has, got, best = result
    assert has is True and got == "stored" and best is ctx.key
    assert list(ctx.it._resolution2metric.items()) == [(ctx.key, 0.5)]


@case("store-key-hash-not-asked-again")
def _(ctx):
    ctx.it, ctx.key = store_with_key(boom, h=5)
    return ctx.it._has_metric(224), ctx.it.best_resolution


@_.check
def _(result, ctx):
    assert result[0] is False and result[1] is ctx.key


@case("store-key-eq-removes-itself")
def _(ctx):
    def eq(self, other):
        del ctx.it._resolution2metric[self]
        return True

    ctx.it, ctx.key = store_with_key(eq)
    ctx.key.armed = False
    return ctx.it._has_metric(224)


@_.check
def _(result, ctx):
    # the dict restarts its lookup after the mutation and finds nothing
    assert result is False and ctx.it._resolution2metric == {}


@case("pair-self-namespace")
def _(ctx):
    ctx.ns = types.SimpleNamespace(_resolution2metric={})
    resolution, cb = AurisectIterator._create_resolution_metric_cb_pair(ctx.ns, 3.4)
    return resolution, cb(7)


@_.check
def _(result, ctx):
    assert result == (3, None) and ctx.ns._resolution2metric == {3: 7}


@case("has-self-int", AttributeError, "'int' object has no attribute '_resolution2metric'")
def _(ctx):
    AurisectIterator._has_metric(5, 3)


@case("get-self-int", AttributeError, "'int' object has no attribute '_resolution2metric'")
def _(ctx):
    AurisectIterator._get_metric(5, 3)


# --- best resolution ---------------------------------------------------------------


def best_of(items):
    return with_store(obj(items=lambda s: items)).best_resolution


class Item:
    """A store item: item 1 is its metric, iteration yields `values`."""

    def __init__(self, values, getitem=None, iter_=None):
        self.values = values
        self.getitem = getitem
        self.iter_ = iter_

    def __getitem__(self, i):
        if self.getitem:
            return self.getitem(i)
        return 0.5

    def __iter__(self):
        if self.iter_:
            return self.iter_()
        return iter(self.values)


def gen_then_boom():
    yield (1, 0.5)
    raise Boom("items")


BEST_ERRORS = [
    ("best-items-raises", lambda: with_store(obj(items=boom)).best_resolution, Boom, None),
    ("best-items-missing", lambda: with_store(5).best_resolution,
     AttributeError, "'int' object has no attribute 'items'"),
    ("best-items-not-iterable", lambda: best_of(5), TypeError, "'int' object is not iterable"),
    ("best-items-empty", lambda: best_of([]), ValueError, max_of_empty_error()[1][0]),
    ("best-items-iteration-raises", lambda: best_of(gen_then_boom()), Boom, None),
    ("best-item-triple", lambda: best_of([(1, 2, 3)]),
     ValueError, "too many values to unpack (expected 2)"),
    ("best-item-one-tuple-fails-in-key", lambda: best_of([(7,)]),
     IndexError, "tuple index out of range"),
    ("best-item-not-subscriptable", lambda: best_of([5]),
     TypeError, "'int' object is not subscriptable"),
    ("best-item-yields-one", lambda: best_of([Item([7])]),
     ValueError, "need more than 1 value to unpack"),
    ("best-item-yields-none", lambda: best_of([Item([])]),
     ValueError, "need more than 0 values to unpack"),
    ("best-item-yields-three", lambda: best_of([Item([1, 2, 3])]),
     ValueError, "too many values to unpack (expected 2)"),
    ("best-item-iter-raises", lambda: best_of([Item(None, iter_=boom)]), Boom, None),
    ("best-item-getitem-raises", lambda: best_of([Item(None, getitem=boom)]), Boom, None),
    ("best-metric-gt-raises", lambda: best_of([(1, 0.5), (2, make(0.7, gt=boom))]), Boom, None),
    ("best-metric-gt-result-bool-raises",
     lambda: best_of([(1, 0.5), (2, make(0.7, gt=lambda s, o: BadBool()))]), Boom, None),
    ("best-metric-gt-notimplemented-both-ways",
     lambda: best_of([(1, make(0.5, "M", lt=not_implemented)),
                      (2, make(0.7, "M", gt=not_implemented))]),
     TypeError, "'>' not supported between instances of 'M' and 'M'"),
]

for _id, _fn, _exc, _msg in BEST_ERRORS:
    case(_id, _exc, _msg)(lambda ctx, _fn=_fn: _fn())


@case("best-dict-metric-gt-raises", Boom)
def _(ctx):
    it = fresh()
    report(it, 1, 0.5)
    report(it, 2, make(0.7, gt=boom))
    return it.best_resolution


@case("best-single-entry-no-comparison")
def _(ctx):
    it = fresh()
    report(it, 9, make(0.7, gt=boom, lt=boom))
    return it.best_resolution


@_.check
def _(result, ctx):
    assert type(result) is int and result == 9


@case("best-item-string-unpacks")
def _(ctx):
    return best_of(["ab"])


@_.check
def _(result, ctx):
    assert result == "a"


@case("best-key-object-returned")
def _(ctx):
    ctx.key = ("not", "an", "int")
    it = fresh()
    it._resolution2metric = {ctx.key: 1, 5: 0.5}
    return it.best_resolution


@_.check
def _(result, ctx):
    assert result is ctx.key


@case("best-dict-subclass-items-override")
def _(ctx):
    class Store(dict):
        def items(self):
            return [(5, 1), (6, 0.5)]

    return with_store(Store({1: 100})).best_resolution


@_.check
def _(result, ctx):
    assert result == 5


def gt_recorder(ctx, answer):
    def gt(self, other):
        ctx.seen.append((self.v, other))
        return answer

    return gt


@case("best-later-metric-is-left-operand")
def _(ctx):
    ctx.seen = []
    it = fresh()
    report(it, 1, 0.5)
    report(it, 2, make(0.7, gt=gt_recorder(ctx, True)))
    return it.best_resolution


@_.check
def _(result, ctx):
    assert result == 2 and ctx.seen == [(0.7, 0.5)]


@case("best-metric-gt-reflected")
def _(ctx):
    it = fresh()
    report(it, 1, make(0.5, lt=lambda s, o: True))
    report(it, 2, 0.1)  # 0.1 > m: the float declines, m.__lt__(0.1) says yes
    return it.best_resolution


@_.check
def _(result, ctx):
    assert result == 2


def store_hook(ctx, action, answer=False):
    def gt(self, other):
        action(ctx)
        gc.collect()
        return answer

    return gt


@case("best-metric-gt-inserts", RuntimeError, "dictionary changed size during iteration")
def _(ctx):
    ctx.it = fresh()
    report(ctx.it, 1, 0.5)
    report(ctx.it, 2, make(0.7, gt=store_hook(ctx, lambda c: report(c.it, 3, 0.9))))
    return ctx.it.best_resolution


@case("best-metric-gt-clears", RuntimeError, "dictionary changed size during iteration")
def _(ctx):
    ctx.it = fresh()
    report(ctx.it, 1, make(0.5))
    report(ctx.it, 2, make(0.7, gt=store_hook(ctx, lambda c: c.it._resolution2metric.clear())))
    report(ctx.it, 3, make(0.9))
    return ctx.it.best_resolution


@case("best-metric-gt-replaces-later-value")
def _(ctx):
    ctx.it = fresh()
    report(ctx.it, 1, 0.5)
    report(ctx.it, 2, make(0.7, gt=store_hook(ctx, lambda c: report(c.it, 3, 100))))
    report(ctx.it, 3, 0.1)
    return ctx.it.best_resolution


@_.check
def _(result, ctx):
    # the scan reads 3's value after the hook has replaced 0.1 by 100
    assert result == 3


@case("best-metric-gt-replaces-store-attribute")
def _(ctx):
    def action(c):
        c.it._resolution2metric = {9: 1e9}

    ctx.it = fresh()
    report(ctx.it, 1, 0.5)
    report(ctx.it, 2, make(0.7, gt=store_hook(ctx, action, answer=True)))
    report(ctx.it, 3, 0.1)
    return ctx.it.best_resolution


@_.check
def _(result, ctx):
    assert result == 2 and ctx.it._resolution2metric == {9: 1e9}


@case("best-metric-gt-reruns-init")
def _(ctx):
    ctx.it = fresh()
    report(ctx.it, 1, 0.5)
    report(ctx.it, 2, make(0.7, gt=store_hook(ctx, lambda c: c.it.__init__(32, 224), True)))
    report(ctx.it, 3, 0.6)
    return ctx.it.best_resolution


@_.check
def _(result, ctx):
    # 0.6 > 0.7? no: the old store's scan runs on to its end
    assert result == 2 and ctx.it._resolution2metric == {}


@case("best-builtins-max-raises-for-replaced-store", Boom)
def _(ctx):
    ctx.mp.setattr(builtins, "max", boom)
    return with_store(collections.OrderedDict([(1, 0.5)])).best_resolution


@case("best-builtins-max-gives-triple", ValueError, "too many values to unpack (expected 2)")
def _(ctx):
    ctx.mp.setattr(builtins, "max", lambda it, key: (1, 2, 3))
    return with_store(collections.OrderedDict([(1, 0.5)])).best_resolution


@case("best-builtins-max-gives-string")
def _(ctx):
    ctx.mp.setattr(builtins, "max", lambda it, key: "xy")
    return with_store(collections.OrderedDict([(1, 0.5)])).best_resolution


@_.check
def _(result, ctx):
    assert result == "x"


@case("best-self-namespace")
def _(ctx):
    ns = types.SimpleNamespace(_resolution2metric={3: 1, 4: 0})
    return AurisectIterator.best_resolution.fget(ns)


@_.check
def _(result, ctx):
    assert result == 3


# --- finalizers that reach back into the iterator ---------------------------------


class Finalized(Num):
    """A Num that runs `action` once, when it is freed."""

    def __init__(self, v, action=None):
        Num.__init__(self, v)
        self.action = action

    def __del__(self):
        action, self.action = self.action, None
        if action:
            action()


@case("report-replaced-metric-finalizer-reports-again")
def _(ctx):
    it = fresh()
    ctx.store = it._resolution2metric
    cb = it._create_resolution_metric_cb_pair(105)[1]
    ctx.last = Finalized(0.2, None)
    cb(Finalized(0.1, lambda: cb(ctx.last)))
    return cb(0.9)


@_.check
def _(result, ctx):
    # the new value was stored before the old one was freed: the nested
    # report made from the finalizer is the one that stays
    assert result is None and ctx.store == {105: ctx.last}


@case("init-old-store-finalizer-reenters-init")
def _(ctx):
    ctx.it = fresh()
    report(ctx.it, 105, Finalized(0.1, lambda: ctx.it.__init__(1, 50)))
    return ctx.it.__init__(32, 224)


@_.check
def _(result, ctx):
    expected = AurisectIterator(1, 50)
    assert list(vars(ctx.it)) == FIELDS
    assert all(same(vars(ctx.it)[k], vars(expected)[k]) for k in FIELDS[:-1])
    assert ctx.it._resolution2metric == {}


@case("next-old-end-finalizer-reenters-init")
def _(ctx):
    ctx.it = measured(0.1, 0.9)
    a = Finalized(32, lambda: ctx.it.__init__(32, 224))
    ctx.it._a = a
    del a
    # the left end moves, the old one is freed and restarts the search: the
    # next turn sees the full range again, unmeasured, and proposes its probe
    return next(ctx.it)


@_.check
def _(got, ctx):
    c, d = placed(32, 224)
    assert ctx.it._a == 32 and same(ctx.it._c, c) and same(ctx.it._d, d)
    assert ctx.it._resolution2metric == {}
    assert got[0] == 105


@case("next-old-end-finalizer-deletes-probes")
def _(ctx):
    ctx.it = measured(0.9, 0.1)
    b = Finalized(224, lambda: (delattr(ctx.it, "_c"), delattr(ctx.it, "_d")))
    ctx.it._b = b
    del b
    ctx.d = ctx.it._d
    return next(ctx.it)


_.check(moved_right_end)


@case("best-old-store-freed-during-scan")
def _(ctx):
    def gt(self, other):
        ctx.it._resolution2metric = {}  # the last outside reference goes
        gc.collect()
        return True

    class Last(Finalized):
        def __gt__(self, other):
            ctx.during = list(ctx.freed)
            return Finalized.__gt__(self, other)

    ctx.freed = []
    ctx.it = fresh()
    report(ctx.it, 1, Finalized(0.5, lambda: ctx.freed.append(1)))
    report(ctx.it, 2, make(0.7, gt=gt))
    report(ctx.it, 3, Last(0.1, lambda: ctx.freed.append(3)))
    return ctx.it.best_resolution


@_.check
def _(result, ctx):
    assert result == 2
    assert ctx.during == []  # the scan kept the old store alive to its end
    assert sorted(ctx.freed) == [1, 3]


@case("best-keys-freed-during-scan", RuntimeError, "dictionary changed size during iteration")
def _(ctx):
    class Key(int):
        pass

    def gt(self, other):
        ctx.it._resolution2metric.clear()
        gc.collect()
        return True

    ctx.it = fresh()
    ctx.it._resolution2metric = {Key(1): 0.5, Key(2): make(0.7, gt=gt), Key(3): 0.1}
    return ctx.it.best_resolution


@case("has-float-conversion-deletes-store", AttributeError, NO_ATTR % "_resolution2metric")
def _(ctx):
    it = fresh()
    position = obj(__float__=lambda s: (delattr(it, "_resolution2metric"), 5.0)[1])
    it._has_metric(position)


@case("init-self-is-a-class", TypeError,
      "_update_c_d() takes exactly 1 positional argument (0 given)")
def _(ctx):
    ctx.cls = type("Throwaway", (AurisectIterator,), {})
    # the fields land on the class, and _update_c_d is read from it unbound
    AurisectIterator.__init__(ctx.cls, 32, 224)


@_.check
def _(exc, ctx):
    assert all(name in vars(ctx.cls) for name in FIELDS[:-1])
    assert ctx.cls._c is None


# --- properties ---------------------------------------------------------------------


@case("prop-min-deleted", AttributeError, NO_ATTR % "_min_resolution")
def _(ctx):
    it = fresh()
    del it._min_resolution
    return it.min_resolution


@case("prop-tol-hostile-object-returned")
def _(ctx):
    ctx.tol = BadBool()
    it = fresh()
    it._tol = ctx.tol
    return it.tol


@_.check
def _(result, ctx):
    assert result is ctx.tol


@case("prop-max-through-getattr-fallback")
def _(ctx):
    class Sub(AurisectIterator):
        def __getattr__(self, name):
            if name == "_max_resolution":
                return "fallback"
            raise AttributeError(name)

    it = Sub(32, 224)
    del it._max_resolution
    return it.max_resolution


@_.check
def _(result, ctx):
    assert result == "fallback"


@case("prop-tol-getattribute-raises", Boom)
def _(ctx):
    class Sub(AurisectIterator):
        def __getattribute__(self, name):
            if name == "_tol" and object.__getattribute__(self, "__dict__").get("armed"):
                raise Boom(name)
            return object.__getattribute__(self, name)

    it = Sub(32, 224)
    it.armed = True
    return it.tol


@case("prop-fget-self-int", AttributeError, "'int' object has no attribute '_tol'")
def _(ctx):
    return AurisectIterator.tol.fget(5)

