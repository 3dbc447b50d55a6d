"""Each fast path of the extension is entered for the plain workloads.

The tests' build (scripts/test.sh) counts every entry of a fast path
(module/path_counts.hpp); these tests fail when a plain workload never takes
the path meant for it, and show that the counts are not constant by a
workload that must take none. A build without the counts (the release
build, as valgrind runs it) skips them, unless AURISECT_PATH_COUNTS=required
says that it must have them.
"""

import math
import os
import sys

import pytest

from ovra.experimental.resolution_search import aurisect

from model import ModelIterator
from support import same

AurisectIterator = aurisect.AurisectIterator

paths = sys.modules.get("_aurisect_path_counts")
if paths is None and os.environ.get("AURISECT_PATH_COUNTS") == "required":
    raise RuntimeError("the extension was built without AURISECT_PATH_COUNTS, which scripts/test.sh turns on")
pytestmark = pytest.mark.skipif(paths is None, reason="the extension was built without the fast-path counts")


class Logged(AurisectIterator):
    """Every attribute read through Python code: no fast path may be taken."""

    def __getattribute__(self, name):
        return object.__getattribute__(self, name)


def search(cls, low, high, peak, tol=None):
    it = cls(low, high, tol)
    for resolution, report in it:
        report(-abs(resolution - peak) * 1.0)
    return it


def counted(work):
    paths.reset()
    work()
    return paths.counts()


@pytest.mark.parametrize(
    "work, path, at_least",
    [
        (lambda: search(AurisectIterator, 32, 224, 150), "plain_turn", 5),
        (lambda: search(AurisectIterator, 1, 10 ** 12, 123456789, 1), "plain_turn", 50),
        (lambda: search(AurisectIterator, 1.5, 999.5, 400.25, 0.5), "plain_turn", 10),
        (lambda: [AurisectIterator(32, 224) for _ in range(20)], "plain_construction", 20),
        (lambda: AurisectIterator(1, 10 ** 6, 7), "plain_construction", 1),
        (lambda: AurisectIterator(1.5, 999.5, 0.5), "plain_construction", 1),
        (lambda: search(AurisectIterator, 32, 224, 150).best_resolution, "plain_best_resolution", 1),
        # Beyond 2**52 the fields are not doubles: the faithful step takes
        # them as it read them, under the guards.
        (lambda: search(AurisectIterator, 1, 2 ** 60, 2 ** 59, 2 ** 50), "guarded_read", 20),
    ],
    ids=["short search", "long search", "float bounds", "20 constructions", "construction with a tol",
         "construction from floats",
         "best_resolution", "bounds beyond doubles"],
)
def test_a_plain_workload_takes_its_fast_path(work, path, at_least):
    assert counted(work)[path] >= at_least


def test_each_turn_of_a_plain_search_is_worked_out_on_doubles():
    it = AurisectIterator(32, 224)
    paths.reset()
    proposals = 0
    for resolution, report in it:
        proposals += 1
        report(-((resolution - 150) ** 2))
    counts = paths.counts()
    # One turn answers each call of __next__ (the last one with the end);
    # each narrowing in between is a turn too.
    assert counts["plain_turn"] >= proposals + 1
    assert counts["guarded_read"] == 0


def test_best_resolution_of_plain_metrics_is_one_scan():
    it = AurisectIterator(1, 10 ** 6)
    for r in range(200):
        it._create_resolution_metric_cb_pair(r * 7.3)[1](math.sin(r))
    paths.reset()
    assert it.best_resolution == max(it._resolution2metric.items(), key=lambda item: item[1])[0]
    assert paths.counts()["plain_best_resolution"] == 1


def test_attribute_access_of_the_callers_takes_no_fast_path():
    counts = counted(lambda: search(Logged, 32, 224, 150).best_resolution)
    assert counts == {"plain_turn": 0, "plain_construction": 0, "guarded_read": 0, "plain_best_resolution": 1}


@pytest.mark.parametrize(
    "bounds, tol, metric, path",
    [
        ((32, 224), None, lambda r: -((r - 150) ** 2), "plain_turn"),
        ((1, 10 ** 12), 1, lambda r: -abs(r - 123456789), "plain_turn"),
        ((1.5, 999.5), 0.5, lambda r: -abs(r - 400.25), "plain_turn"),
        ((32, 224), 3, lambda r: r % 7, "plain_turn"),
        ((1, 2 ** 60), 2 ** 50, lambda r: -abs(r - 2 ** 59), "guarded_read"),
    ],
    ids=["short search", "long search", "float bounds", "int metrics with ties", "bounds beyond doubles"],
)
def test_the_fast_paths_leave_fields_and_store_as_the_model_does_after_every_step(bounds, tol, metric, path):
    paths.reset()
    it, model = AurisectIterator(*bounds, tol), ModelIterator(*bounds, tol)
    while True:
        assert list(vars(it)) == list(vars(model))
        for name in vars(model):
            assert same(getattr(it, name), getattr(model, name)), name
        try:
            resolution, report = next(model)
        except StopIteration:
            with pytest.raises(StopIteration):
                next(it)
            break
        got, report_got = next(it)
        assert got == resolution
        report(metric(resolution))
        report_got(metric(resolution))
    assert it.best_resolution == model.best_resolution
    assert paths.counts()[path] > 0
