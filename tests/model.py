"""Pure-Python reference model of ``AurisectIterator``.

The property tests drive this model and the extension side by side and
compare them bit for bit, so every step here mirrors the extension's order
of operations: the same comparisons with the same left operands, the same
arithmetic in the same operand order, the same fields read and written.
"""

import math

_GOLDEN_RATIO = (math.sqrt(5) + 1) / 2


def _as_double(value):
    # Like PyFloat_AsDouble: an exact float as is, anything else through its
    # float conversion; strings are not numbers here, unlike for float().
    if type(value) is float:
        return value
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError("must be real number, not %s" % type(value).__name__)
    return float(value)


def normalise(resolution):
    """Whole-number resolution of a probe: nearest int, halves to even."""
    return round(float(_as_double(resolution)))


def _exact_number(value):
    return type(value) is int or type(value) is float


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
            width = abs(self._b - self._a)
            if width <= self._tol:
                raise StopIteration()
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
