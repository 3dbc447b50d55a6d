"""AurisectIterator written in plain Python from the same rules.

This is what a user would run without the extension; the benchmark times
both side by side and checks that they give the same answers. It leaves out
the extension's guards against a search that can no longer narrow (a NaN
tolerance set from outside, ends beyond 2**53): a user's own version would
not have them, and no workload here comes near them.
"""

import math
from typing import Callable, Optional, Tuple

_GOLDEN_RATIO = (math.sqrt(5) + 1) / 2


class AurisectIterator:
    def __init__(self, min_resolution: "int", max_resolution: "int", tol: Optional[int] = None):
        if min_resolution >= max_resolution:
            raise ValueError("min_resolution must be < max_resolution")
        if min_resolution <= 0:
            raise ValueError("min_resolution must be > 0")
        if tol is None:
            tol = (max_resolution - min_resolution) // 10
        self._max_resolution = max_resolution
        self._min_resolution = min_resolution
        tol = max(tol, 1)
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
    def min_resolution(self) -> "int":
        return self._min_resolution

    @property
    def max_resolution(self) -> "int":
        return self._max_resolution

    @property
    def tol(self) -> "int":
        return self._tol

    @property
    def best_resolution(self) -> "int":
        resolution, _ = max(self._resolution2metric.items(), key=lambda x: x[1])
        return resolution

    def _has_metric(self, resolution: "float") -> bool:
        return round(float(resolution)) in self._resolution2metric

    def _get_metric(self, resolution: "float") -> "float":
        resolution = round(float(resolution))
        try:
            return self._resolution2metric[resolution]
        except KeyError:
            raise RuntimeError("Cannot find metric value for resolution = " + str(resolution))

    def _create_resolution_metric_cb_pair(self, resolution: "float") -> Tuple[int, Callable]:
        resolution = round(float(resolution))

        def metric_cb(metric):
            self._resolution2metric[resolution] = metric

        return resolution, metric_cb

    def _update_c_d(self) -> None:
        self._c = self._b - (self._b - self._a) / _GOLDEN_RATIO
        self._d = self._a + (self._b - self._a) / _GOLDEN_RATIO

    def __iter__(self) -> "AurisectIterator":
        return self

    def __next__(self) -> Tuple[int, Callable]:
        while True:
            if abs(self._b - self._a) <= self._tol:
                raise StopIteration()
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
