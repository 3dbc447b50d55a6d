"""Pure-Python reference model of ``AurisectIterator``.

The property tests drive this model and the extension side by side and
compare them bit for bit, so every step here mirrors the extension's order
of operations: the same comparisons with the same left operands, the same
arithmetic in the same operand order, the same fields read and written.
"""

import math
import struct

from reference import float_conversion
from support import GOLDEN_RATIO as _GOLDEN_RATIO


def _as_double(value):
    # PyFloat_AsDouble itself, through a converter of the running interpreter:
    # its rules (strings are no numbers, __index__ counts from 3.10 on,
    # complex converts only before 3.10) and its messages vary by version.
    return float_conversion(value)


def normalise(resolution):
    """Whole-number resolution of a probe: nearest int, halves to even."""
    return round(float(_as_double(resolution)))


def _plain(value):
    """What the extension keeps of a value to tell later whether it is the
    same: the type and the int value or the double's bits, for exact ints,
    floats and float subclasses (whose stored double is read without calling
    anything of theirs); None for any other object."""
    kind = type(value)
    if kind is int:
        return kind, value
    if isinstance(value, float):
        return kind, struct.pack("<d", float.__float__(value))
    return None


def _same_turn(turn, previous):
    return previous is not None and all(
        now is not None and now == before for now, before in zip(turn, previous))


# The extension's backstop for values it cannot compare without running
# their code: narrowings one call may make without proposing.
NARROWINGS_PER_CALL = 10000

_HEAP_TYPE = 1 << 9
_OWN_METHODS = ("_has_metric", "_get_metric", "_update_c_d")
_CLASSLESS_FIELDS = ("_a", "_b", "_c", "_d", "_tol", "_resolution2metric")


def _plain_number(value):
    return type(value) is int or type(value) is float


def _plain_keys(mapping):
    return all(type(key) is str or _plain_number(key) for key in mapping)


def _type_lookup(cls, name):
    for klass in cls.__mro__:
        if name in klass.__dict__:
            return klass.__dict__[name]
    return None


def _runs_only_own_code(it, turn):
    """The extension's test, on the state a repeated turn read, of whether
    the rest of that turn and the next up to the same point run no code of
    the caller's: plain keys in every dictionary a lookup searches, no class
    attribute under a field's name, the class's own methods unshadowed,
    fields still as read and plain numbers, a plain store whose metrics at
    both probes are plain numbers, and a plain golden ratio. Looks nothing up
    on `it` itself, so that no key of the caller's is compared."""
    fields = object.__getattribute__(it, "__dict__")
    cls = type(it)
    if not _plain_keys(fields):
        return False
    if not all(_plain_keys(klass.__dict__) for klass in cls.__mro__ if klass.__flags__ & _HEAP_TYPE):
        return False
    if any(_type_lookup(cls, name) is not None for name in _CLASSLESS_FIELDS):
        return False
    if any(_type_lookup(cls, name) is not ModelIterator.__dict__[name] or name in fields for name in _OWN_METHODS):
        return False
    for name, read in zip(("_a", "_b", "_tol", "_c", "_d"), turn):
        if name not in fields or not _plain_number(fields[name]) or _plain(fields[name]) != read:
            return False
    store = fields.get("_resolution2metric")
    if type(store) is not dict or not _plain_keys(store):
        return False
    for probe in ("_c", "_d"):
        whole = normalise(fields[probe])
        if whole not in store or not _plain_number(store[whole]):
            return False
    return _plain_keys(globals()) and _plain_number(globals().get("_GOLDEN_RATIO"))


class ModelIterator:
    def __init__(self, min_resolution, max_resolution, tol=None):
        if min_resolution >= max_resolution:
            raise ValueError("min_resolution must be < max_resolution")
        if min_resolution <= 0:
            raise ValueError("min_resolution must be > 0")
        defaulted = tol is None
        if defaulted:
            tol = (max_resolution - min_resolution) // 10
        self._max_resolution = max_resolution
        self._min_resolution = min_resolution
        if 1 > tol:
            self._tol = 1
        else:
            if isinstance(tol, float) and math.isnan(tol):
                if defaulted:
                    raise ValueError(
                        "the default tol of max((max_resolution - min_resolution) // 10, 1) is NaN"
                        " for min_resolution=%r, max_resolution=%r" % (min_resolution, max_resolution))
                raise ValueError("tol must not be NaN")
            self._tol = tol
        self._a = self._min_resolution
        self._b = self._max_resolution
        self._c = None
        self._d = None
        self._update_c_d()
        self._resolution2metric = {}

    @property
    def min_resolution(self):
        return self._min_resolution

    @property
    def max_resolution(self):
        return self._max_resolution

    @property
    def tol(self):
        return self._tol

    @property
    def best_resolution(self):
        resolution, _ = max(self._resolution2metric.items(), key=lambda x: x[1])
        return resolution

    def _has_metric(self, resolution):
        resolution = normalise(resolution)
        return resolution in self._resolution2metric

    def _get_metric(self, resolution):
        resolution = normalise(resolution)
        try:
            return self._resolution2metric[resolution]
        except KeyError:
            raise RuntimeError(
                "Cannot find metric value for resolution = " + str(resolution))

    def _create_resolution_metric_cb_pair(self, resolution):
        resolution = normalise(resolution)

        def metric_cb(metric):
            self._resolution2metric[resolution] = metric

        return resolution, metric_cb

    def _update_c_d(self):
        b = self._b
        q = (self._b - self._a) / _GOLDEN_RATIO
        self._c = b - q
        a = self._a
        q2 = (self._b - self._a) / _GOLDEN_RATIO
        self._d = a + q2

    def __iter__(self):
        return self

    def __next__(self):
        # A turn that reads the ends, the tolerance and both probes the same
        # as the turn before it, and runs nothing of the caller's, would
        # repeat for ever: the search has ended.
        previous, previous_closed = None, False
        narrowings = 0
        while True:
            b = self._b
            a = self._a
            width = abs(b - a)
            turn = [_plain(a), _plain(b)]
            del a, b
            tol = self._tol
            turn.append(_plain(tol))
            if width <= tol:
                raise StopIteration()
            del tol
            # Method first, then its argument, as in `self._has_metric(self._c)`;
            # both let go before the answer's truth is taken.
            has_metric = self._has_metric
            c = self._c
            turn.append(_plain(c))
            measured = has_metric(c)
            del c, has_metric
            lacks = not measured
            del measured
            if lacks:
                return self._create_resolution_metric_cb_pair(self._c)
            has_metric = self._has_metric
            d = self._d
            turn.append(_plain(d))
            measured = has_metric(d)
            del d, has_metric
            lacks = not measured
            del measured
            if lacks:
                return self._create_resolution_metric_cb_pair(self._d)
            if narrowings >= NARROWINGS_PER_CALL:
                raise StopIteration()
            # A turn that reads the same as the one before, with only the
            # module's code to run from there, and then the same again.
            closed = False
            if _same_turn(turn, previous):
                if previous_closed:
                    raise StopIteration()
                closed = _runs_only_own_code(self, turn)
            yc = self._get_metric(self._c)
            yd = self._get_metric(self._d)
            if yc > yd:
                self._b = self._d
            else:
                self._a = self._c
            self._update_c_d()
            previous, previous_closed = turn, closed
            narrowings += 1


class Spun(Exception):
    """A call of the plain step narrowed as often as it was allowed to."""


def plain_next(it, spin=None, before_narrowing=None):
    """The search step exactly as the algorithm states it, in plain Python
    and without guards: each call expression looks its method up first and
    reads its argument after. With `spin`, a call that narrows that many
    times without returning raises Spun; `before_narrowing`, if given, is
    called with the iterator before each narrowing."""
    narrowings = 0
    while True:
        if abs(it._b - it._a) <= it._tol:
            raise StopIteration()
        if not it._has_metric(it._c):
            return it._create_resolution_metric_cb_pair(it._c)
        if not it._has_metric(it._d):
            return it._create_resolution_metric_cb_pair(it._d)
        if narrowings == spin:
            raise Spun()
        if before_narrowing is not None:
            before_narrowing(it)
        yc = it._get_metric(it._c)
        yd = it._get_metric(it._d)
        if yc > yd:
            it._b = it._d
        else:
            it._a = it._c
        it._update_c_d()
        narrowings += 1


class PlainIterator(ModelIterator):
    """The class as plain Python writes it: the model's construction and
    operations, the plain step."""

    def __next__(self):
        return plain_next(self)
