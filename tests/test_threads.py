"""Several threads driving the iterators at once.

The iterator has no lock of its own: two threads on one iterator may see each
other's half-finished steps. That may cost a proposal or end a search early,
but it must never crash the interpreter or leave the store with anything but
int keys and values that a thread reported.
"""

import random
import sys
import threading
import time

import pytest

from ovra.experimental.resolution_search import aurisect

from reference import max_of_empty_error

pytestmark = [pytest.mark.randomised]

AurisectIterator = aurisect.AurisectIterator
THREADS = 8


@pytest.fixture
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(old)


class Score:
    """A metric compared in Python code, so threads also switch mid-comparison."""

    def __init__(self, v):
        self.v = v

    def __gt__(self, other):
        return self.v > (other.v if isinstance(other, Score) else other)

    def __lt__(self, other):
        return self.v < (other.v if isinstance(other, Score) else other)


class PyNum:
    """A bound whose arithmetic and comparisons run Python code, so that a
    thread may lose the interpreter inside __init__ and _update_c_d too."""

    def __init__(self, v):
        self.v = v

    def __sub__(self, other):
        return float(self.v - getattr(other, "v", other))

    def __rsub__(self, other):
        return float(other - self.v)

    def __add__(self, other):
        return float(self.v + other)

    def __ge__(self, other):
        return self.v >= getattr(other, "v", other)

    def __le__(self, other):
        return self.v <= getattr(other, "v", other)


def run_threads(target, count=THREADS):
    errors = []

    def guarded(index):
        try:
            target(index)
        except BaseException as exc:  # reported after the join
            errors.append(exc)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


@pytest.mark.parametrize("bound", [int, PyNum], ids=["int-bounds", "python-number-bounds"])
def test_one_iterator_many_threads(fast_switching, bound):
    lo, hi = bound(32), bound(512)
    it = AurisectIterator(lo, hi)
    reported = {}  # id -> metric object, keeps every reported object alive
    counts = {"proposals": 0, "reports": 0, "restarts": 0, "best": 0}
    deadline = time.monotonic() + 0.5
    empty_error = max_of_empty_error()

    def restart():
        try:
            it.__init__(lo, hi)
        except TypeError as exc:
            # a narrowing in another thread moved _b onto a probe that a
            # third thread's __init__ had just set to None, between this
            # __init__ setting _b and placing the probes
            assert "NoneType" in str(exc), str(exc)

    def worker(index):
        rng = random.Random(1000 + index)
        held = []
        while time.monotonic() < deadline:
            roll = rng.random()
            if roll < 0.45:
                try:
                    resolution, cb = next(it)
                except StopIteration:
                    if rng.random() < 0.7:
                        restart()
                        counts["restarts"] += 1
                    continue
                except TypeError as exc:
                    # another thread's __init__ had just set the probes to
                    # None: this step met one, or a narrowing had moved an
                    # end onto one; a restart repairs the iterator
                    assert "NoneType" in str(exc), str(exc)
                    if rng.random() < 0.7:
                        restart()
                    continue
                except RuntimeError as exc:
                    # a probe moved, or the store was replaced, between the
                    # membership test and the read
                    assert str(exc).startswith("Cannot find metric value for resolution = ")
                    continue
                assert type(resolution) is int
                held.append(cb)
                counts["proposals"] += 1
            elif roll < 0.85 and held:
                cb = held.pop(rng.randrange(len(held)))
                v = rng.random()
                metric = Score(v) if rng.random() < 0.5 else v
                reported[id(metric)] = metric
                cb(metric)
                counts["reports"] += 1
            else:
                try:
                    best = it.best_resolution
                except ValueError as exc:
                    assert (type(exc), exc.args) == empty_error
                except RuntimeError as exc:
                    assert str(exc) == "dictionary changed size during iteration"
                else:
                    assert type(best) is int
                    counts["best"] += 1

    run_threads(worker)

    assert counts["proposals"] > 0 and counts["reports"] > 0
    assert list(vars(it)) == ["_max_resolution", "_min_resolution", "_tol", "_a", "_b",
                              "_c", "_d", "_resolution2metric"]
    assert it._min_resolution is lo and it._max_resolution is hi and it._tol == 48
    for key, value in it._resolution2metric.items():
        assert type(key) is int and 32 <= key <= 512
        assert reported.get(id(value)) is value
    # the iterator still works once it is back on one thread
    it.__init__(lo, hi)
    assert next(it)[0] == 215


def test_reports_from_many_threads_all_land():
    it = AurisectIterator(32, 512)
    per_thread = 300

    def worker(index):
        for i in range(per_thread):
            resolution = index * per_thread + i
            it._create_resolution_metric_cb_pair(resolution)[1]((index, i))

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        run_threads(worker)
    finally:
        sys.setswitchinterval(old)
    expected = {t * per_thread + i: (t, i) for t in range(THREADS) for i in range(per_thread)}
    assert it._resolution2metric == expected
    assert all(type(k) is int for k in it._resolution2metric)


def peaked(r):
    return -(r - 150) ** 2


def smooth(r):
    return 1.0 / (1.0 + ((r - 333.3) / 90.0) ** 2)


def flat(r):
    return 0.5


WORKLOADS = [
    ((32, 224), peaked),
    ((32, 224), flat),
    ((32, 512, 8), smooth),
    ((32, 512, 8), lambda r: Score(smooth(r))),
    ((1, 3), peaked),
    ((100, 1000), lambda r: r % 7),
    ((10.5, 4000.25, 2), smooth),
    ((2 ** 60, 2 ** 60 + 1000, 1), lambda r: -abs(r - 2 ** 60 - 400)),
]


def run_workload(args, metric):
    it = AurisectIterator(*args)
    proposals = []
    for resolution, cb in it:
        proposals.append(resolution)
        cb(metric(resolution))
        assert len(proposals) < 1000
    fields = tuple(vars(it)[name] for name in ("_a", "_b", "_c", "_d"))
    return proposals, it.best_resolution, [getattr(f, "hex", lambda: f)() for f in fields]


def test_own_iterators_in_threads_match_single_thread(fast_switching):
    reference = [run_workload(*w) for w in WORKLOADS]
    rounds = [0] * THREADS
    deadline = time.monotonic() + 0.5

    def worker(index):
        rng = random.Random(index)
        order = list(range(len(WORKLOADS)))
        while True:
            rng.shuffle(order)
            for k in order:
                assert run_workload(*WORKLOADS[k]) == reference[k], WORKLOADS[k][0]
            rounds[index] += 1
            if time.monotonic() > deadline:
                return

    run_threads(worker)
    assert all(r >= 1 for r in rounds)
