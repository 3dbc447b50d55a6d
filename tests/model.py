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


def _exact_number(value):
    return type(value) is int or type(value) is float


def _next_up(value):
    """The least double above a finite double (math.nextafter is 3.9+)."""
    if value == 0.0:
        return 5e-324
    bits = struct.unpack("<q", struct.pack("<d", value))[0]
    bits += 1 if value > 0.0 else -1
    return struct.unpack("<d", struct.pack("<q", bits))[0]


def _ends_touch(a, b):
    """Ends that are equal or neighbouring doubles: no narrowing can narrow."""
    if not (_exact_number(a) and _exact_number(b)):
        return False
    try:
        a, b = float(a), float(b)
    except OverflowError:
        return False
    if not (math.isfinite(a) and math.isfinite(b)):
        return False
    return max(a, b) <= _next_up(min(a, b))


class ModelIterator:
    def __init__(self, min_resolution, max_resolution, tol=None):
        if min_resolution >= max_resolution:
            raise ValueError("min_resolution must be < max_resolution")
        if min_resolution <= 0:
            raise ValueError("min_resolution must be > 0")
        if tol is None:
            tol = (max_resolution - min_resolution) // 10
        self._max_resolution = max_resolution
        self._min_resolution = min_resolution
        if 1 > tol:
            self._tol = 1
        else:
            if isinstance(tol, float) and math.isnan(tol):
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
        previous_width = None
        while True:
            b = self._b
            a = self._a
            width = abs(b - a)
            if width <= self._tol:
                raise StopIteration()
            if _ends_touch(a, b):
                raise StopIteration()
            del a, b
            # A narrowing that did not narrow would repeat for ever: stop.
            if _exact_number(width):
                if previous_width is not None and not width < previous_width:
                    raise StopIteration()
                previous_width = width
            else:
                previous_width = None
            if not self._has_metric(self._c):
                return self._create_resolution_metric_cb_pair(self._c)
            if not self._has_metric(self._d):
                return self._create_resolution_metric_cb_pair(self._d)
            yc = self._get_metric(self._c)
            yd = self._get_metric(self._d)
            if yc > yd:
                self._b = self._d
            else:
                self._a = self._c
            self._update_c_d()
