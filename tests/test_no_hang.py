"""The step never spins for ever, and never ends a search that would end.

The reference here is the plain algorithm with nothing added, except that a
call which narrows far more often than any ending search can without
proposing is taken to spin; such a call is where the extension must end the
iteration instead. Everywhere else the extension must propose exactly what
the plain algorithm proposes.
"""

import decimal
import fractions
import math
import os
import signal
import time

import pytest
from ovra.experimental.resolution_search import aurisect
from ovra.experimental.resolution_search.aurisect import AurisectIterator

import model
from model import ModelIterator, Spun, plain_next
from support import same

# Far more narrowings in one call than these searches need when they end.
SPIN = 2000
# More proposals than any search below makes.
MAX_PROPOSALS = 3000
# What "returns at once" means for one call: a second, or under valgrind,
# which runs everything some fifty times slower, a minute.
PROMPT = 60.0 if "vgpreload" in os.environ.get("LD_PRELOAD", "") else 1.0


class Plain(ModelIterator):
    """The search step exactly as the algorithm states it, without guards."""

    def __next__(self):
        return plain_next(self, SPIN)


@pytest.fixture(autouse=True)
def no_hang():
    """A call that never returns fails the test instead of hanging it; the
    step answers signals on every turn of its loop."""

    def on_alarm(signum, frame):
        raise AssertionError("a call did not return within %d s" % (20 * PROMPT))

    previous = signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 20 * PROMPT)
    yield
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def drive(it, metric):
    """Proposals until the end, how the end came, and the longest call."""
    proposals, longest = [], 0.0
    while len(proposals) < MAX_PROPOSALS:
        start = time.perf_counter()
        try:
            resolution, report = next(it)
        except StopIteration:
            return proposals, "stop", max(longest, time.perf_counter() - start)
        except Spun:
            return proposals, "spun", longest
        longest = max(longest, time.perf_counter() - start)
        proposals.append(resolution)
        report(metric(resolution))
    raise AssertionError("no end after %d proposals" % MAX_PROPOSALS)


def shapes(low, high):
    middle = (low + high) // 2
    return {
        "rising": lambda r: r - low,
        "falling": lambda r: low - r,
        "flat": lambda r: 0.5,
        "peak": lambda r: -abs(r - middle),
        "parity": lambda r: r % 2,
    }


BOUNDS = [
    (2 ** 53, 2 ** 53 + 10),
    (2 ** 53 + 1, 2 ** 53 + 1000),
    (2 ** 60, 2 ** 60 + 100),
    (2 ** 60, 2 ** 60 + 1000),
    (2 ** 62 - 7, 2 ** 62 + 700),
    (2 ** 64, 2 ** 64 + 3000),
    (2 ** 64 + 1, 2 ** 65),
    (2 ** 70, 2 ** 70 + 2 ** 20),
    (2.0 ** 60, 2.0 ** 60 + 1000.0),
    (2 ** 60, 2.0 ** 60 + 4096.0),
    (2.0 ** 60, 2 ** 60 + 5000),
    (1e17, 1e17 + 100),
    (1e300, 1e300 * (1 + 2 ** -40)),
]


@pytest.mark.parametrize("tol", [1, 7, None], ids=["tol-1", "tol-7", "tol-default"])
@pytest.mark.parametrize("bounds", BOUNDS, ids=repr)
def test_huge_bounds_propose_what_the_plain_algorithm_proposes(bounds, tol):
    low, high = bounds
    for name, metric in shapes(int(low), int(high)).items():
        expected, how, _ = drive(Plain(low, high, tol), metric)
        it = AurisectIterator(low, high, tol)
        got, end, longest = drive(it, metric)
        assert (name, got) == (name, expected)
        assert end == "stop"
        assert longest < PROMPT, (name, longest)
        if got:
            plain = Plain(low, high, tol)
            drive(plain, metric)
            assert it.best_resolution == plain.best_resolution
        # ended for good: a later call ends again at once
        with pytest.raises(StopIteration):
            next(it)


# The fields a turn of the step reads, and so all its state on a plain
# instance: its store cannot change within one call.
TURN_FIELDS = ("_a", "_b", "_tol", "_c", "_d")


class Repeats(Exception):
    """A turn of the plain step read every field as the turn before did."""


class Repeating(ModelIterator):
    """The plain step, stopped at the first turn that reads, both probes
    measured, what the turn before it read: on a plain instance nothing but
    that state decides a turn, so the plain class would repeat it for ever."""

    def __next__(self):
        previous = []

        def repeats(it):
            state = [(type(value), repr(value)) for value in map(it.__dict__.get, TURN_FIELDS)]
            if previous == [state]:
                raise Repeats()
            previous[:] = [state]

        return plain_next(self, before_narrowing=repeats)


def repeats_later(cls, low, high, tol):
    it = cls(low, high, tol)
    it._tol = math.nan
    return it


PLAIN_REPEATS = [
    (lambda cls: nan_tol(cls), "nan-tol"),
    (lambda cls: repeats_later(cls, 1, 10 ** 12, 1), "nan-tol-long"),
    (lambda cls: repeats_later(cls, 1.5, 999.25, 1), "nan-tol-float-bounds"),
] + [(lambda cls, bounds=bounds: cls(*bounds, 1), "huge-%r" % (bounds,)) for bounds in BOUNDS[:8]]


@pytest.mark.parametrize("make", [make for make, _ in PLAIN_REPEATS], ids=[name for _, name in PLAIN_REPEATS])
@pytest.mark.parametrize("shape", ["rising", "falling", "flat", "peak"])
def test_a_plain_search_ends_exactly_where_the_plain_class_would_repeat_for_ever(make, shape):
    it, plain = make(AurisectIterator), make(Repeating)
    metric = shapes(int(it._min_resolution), int(it._max_resolution))[shape]
    for _ in range(MAX_PROPOSALS):
        try:
            resolution, report = next(plain)
        except (StopIteration, Repeats) as end:
            with pytest.raises(StopIteration):
                next(it)
            how = type(end)
            break
        got, report_got = next(it)
        assert got == resolution
        report(metric(resolution))
        report_got(metric(resolution))
    else:
        raise AssertionError("no end after %d proposals" % MAX_PROPOSALS)
    # Where the plain class repeats, the module has made the same turns.
    assert list(vars(it)) == list(vars(plain))
    for name in vars(plain):
        assert same(getattr(it, name), getattr(plain, name)), name
    # Either it repeated, or the plain class ended within its tolerance.
    assert how is Repeats or abs(plain._b - plain._a) <= plain._tol


def test_the_documented_huge_searches():
    # The plain algorithm proposes these before it would spin
    it = AurisectIterator(2 ** 60, 2 ** 60 + 100, 1)
    assert drive(it, lambda r: 1.0)[0] == [1152921504606846976]
    it = AurisectIterator(2 ** 64, 2 ** 64 + 3000, 1)
    assert len(drive(it, lambda r: r)[0]) == 2


class Kept(float):
    """A float whose arithmetic keeps its type, as numpy's float64 does."""

    def __add__(self, other):
        return Kept(float(self) + float(other))

    def __radd__(self, other):
        return Kept(float(other) + float(self))

    def __sub__(self, other):
        return Kept(float(self) - float(other))

    def __rsub__(self, other):
        return Kept(float(other) - float(self))

    def __truediv__(self, other):
        return Kept(float(self) / float(other))

    def __abs__(self):
        return Kept(abs(float(self)))


class NeverWithin:
    """A tolerance that no width is ever within."""

    def __ge__(self, other):
        return False

    def __le__(self, other):
        return False

    def __lt__(self, other):
        return False

    def __gt__(self, other):
        return False


def kept_bounds():
    return AurisectIterator(Kept(2.0 ** 60), Kept(2.0 ** 60) + 1000, 1)


def kept_bounds_plain():
    return Plain(Kept(2.0 ** 60), Kept(2.0 ** 60) + 1000, 1)


def never_within(cls):
    it = cls(32, 224)
    it._tol = NeverWithin()
    return it


def fraction_zero_tol(cls):
    it = cls(fractions.Fraction(32), fractions.Fraction(224))
    it._tol = 0
    return it


def nan_tol(cls):
    it = cls(32, 224)
    it._tol = math.nan
    return it


@pytest.mark.parametrize("make, make_plain", [
    (lambda: kept_bounds(), lambda: kept_bounds_plain()),
    (lambda: never_within(AurisectIterator), lambda: never_within(Plain)),
    (lambda: fraction_zero_tol(AurisectIterator), lambda: fraction_zero_tol(Plain)),
    (lambda: nan_tol(AurisectIterator), lambda: nan_tol(Plain)),
], ids=["float-subclass-keeps-its-type", "tolerance-never-compares-true",
        "fraction-bounds-zero-tol", "nan-tol-set-later"])
@pytest.mark.parametrize("shape", ["rising", "falling", "flat", "peak"])
def test_caller_number_types_end_where_the_plain_algorithm_would_spin(make, make_plain, shape):
    assert_ends_where_the_plain_algorithm_spins(make(), make_plain(), shape)


def assert_ends_where_the_plain_algorithm_spins(it, plain, shape):
    low, high = int(it._min_resolution), int(it._max_resolution)
    metric = shapes(low, high)[shape]
    expected, how, _ = drive(plain, metric)
    assert how == "spun"
    got, end, longest = drive(it, metric)
    assert got == expected
    assert end == "stop"
    assert longest < PROMPT


@pytest.mark.parametrize("shape", ["rising", "falling", "flat", "peak"])
def test_decimal_bounds_with_zero_tol_end_where_the_plain_algorithm_would_spin(shape, monkeypatch):
    # Decimals do not mix with the float golden ratio: it is rebound as a
    # Decimal, in the module and in the model alike. Their sameness is not
    # told without their own code, so the narrowing bound ends the call.
    ratio = decimal.Decimal(5).sqrt() / 2 + decimal.Decimal("0.5")
    monkeypatch.setattr(aurisect, "_GOLDEN_RATIO", ratio)
    monkeypatch.setattr(model, "_GOLDEN_RATIO", ratio)

    def zero_tol(cls):
        it = cls(decimal.Decimal(32), decimal.Decimal(224))
        it._tol = 0
        return it

    assert_ends_where_the_plain_algorithm_spins(zero_tol(AurisectIterator), zero_tol(Plain), shape)


def test_numpy_float64_bounds_end():
    np = pytest.importorskip("numpy")
    low = np.float64(1e17)
    it = AurisectIterator(low, low + np.float64(1000), 1)
    expected, how, _ = drive(Plain(low, low + np.float64(1000), 1), lambda r: -abs(r - 10 ** 17 - 300))
    got, end, longest = drive(it, lambda r: -abs(r - 10 ** 17 - 300))
    assert (got, end) == (expected, "stop")
    assert longest < PROMPT


# Code of the caller's that keeps state of its own: the n-th time it runs it
# makes the search propose again, long after the search began to repeat
# itself. The plain algorithm proposes again there, and so must the module;
# only the backstop may end such a call.
LATE = 500


class Counter:
    def __init__(self, action):
        self.calls = 0
        self.action = action

    def tick(self):
        self.calls += 1
        if self.calls == LATE:
            self.action()


def fickle_metrics(it):
    """Metrics whose LATE-th comparison empties the store."""
    counter = Counter(lambda: it._resolution2metric.clear())

    class Fickle(float):
        def __gt__(self, other):
            counter.tick()
            return float(self) > float(other)

    return lambda value: Fickle(value)


def forgetful_store(it):
    """A store whose LATE-th membership test says no."""
    counter = Counter(lambda: None)

    class Forgetful(dict):
        def __contains__(self, key):
            counter.tick()
            return counter.calls != LATE and dict.__contains__(self, key)

    it._resolution2metric = Forgetful(it._resolution2metric)
    return float


def counting_placement(it):
    """An instance attribute in place of the placement, whose LATE-th call
    empties the store."""
    place = it._update_c_d
    counter = Counter(lambda: it._resolution2metric.clear())

    def _update_c_d():
        place()
        counter.tick()

    it._update_c_d = _update_c_d
    return float


@pytest.mark.parametrize("hidden", [fickle_metrics, forgetful_store, counting_placement])
@pytest.mark.parametrize("shape", ["rising", "peak"])
def test_callers_code_with_state_of_its_own_still_proposes_what_the_plain_algorithm_does(hidden, shape):
    runs = {}
    for cls in (Plain, AurisectIterator):
        it = nan_tol(cls)
        wrap = hidden(it)
        metric = shapes(32, 224)[shape]
        runs[cls] = (it, drive(it, lambda r: wrap(metric(r))))
    plain, (expected, how, _) = runs[Plain]
    it, (got, end, longest) = runs[AurisectIterator]
    assert how == "spun"
    # The late proposal came while the search was repeating itself.
    assert len(expected) > len(set(expected))
    assert got == expected
    assert end == "stop"
    assert longest < PROMPT
    assert it.best_resolution == plain.best_resolution
