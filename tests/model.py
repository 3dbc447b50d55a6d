"""Pure-Python reference model of ``AurisectIterator``.

The property tests drive this model and the extension side by side and
compare them bit for bit, so every step here mirrors the extension's order
of operations: the same comparisons with the same left operands, the same
arithmetic in the same operand order, the same fields read and written.
"""

import math
import struct

from reference import float_conversion

_GOLDEN_RATIO = (math.sqrt(5) + 1) / 2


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
        # as the turn before it would repeat for ever: the search has ended.
        previous = None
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
            c = self._c
            turn.append(_plain(c))
            if not self._has_metric(c):
                del c
                return self._create_resolution_metric_cb_pair(self._c)
            del c
            d = self._d
            turn.append(_plain(d))
            if not self._has_metric(d):
                del d
                return self._create_resolution_metric_cb_pair(self._d)
            del d
            if _same_turn(turn, previous) or narrowings >= NARROWINGS_PER_CALL:
                raise StopIteration()
            yc = self._get_metric(self._c)
            yd = self._get_metric(self._d)
            if yc > yd:
                self._b = self._d
            else:
                self._a = self._c
            self._update_c_d()
            previous = turn
            narrowings += 1
