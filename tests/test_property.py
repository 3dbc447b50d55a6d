"""The extension and the pure-Python model, driven side by side."""

import contextlib
import math
import random
import signal

import pytest

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from ovra.experimental.resolution_search import aurisect

from model import ModelIterator
from support import same

pytestmark = [pytest.mark.randomised]

AurisectIterator = aurisect.AurisectIterator

MAX_PROPOSALS = 500
FIELDS = ("_min_resolution", "_max_resolution", "_tol", "_a", "_b", "_c", "_d")
NAN = float("nan")

common = settings(
    max_examples=600,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)


def outcome(fn):
    try:
        return "ok", fn()
    except Exception as exc:  # compared by type and arguments
        return type(exc), exc.args


def same_outcome(got, want):
    if got[0] != want[0]:
        return False
    if got[0] == "ok":
        return same(got[1], want[1])
    return got[1] == want[1]


def construct(cls, low, high, tol):
    obj = cls.__new__(cls)
    result = outcome(lambda: obj.__init__(low, high, tol))
    return obj, result


def assert_same_fields(real, model):
    real_fields = {k: v for k, v in vars(real).items()}
    model_fields = {k: v for k, v in vars(model).items()}
    assert list(real_fields) == list(model_fields)
    for name in real_fields:
        assert same(real_fields[name], model_fields[name]), (
            name, real_fields[name], model_fields[name])


class Curve:
    """Metric source shared by both sides: one value per report, same object."""

    def __init__(self, kind, low, high, where, seed):
        self.kind = kind
        self.rng = random.Random(seed)
        self.peak = low + where * (high - low)

    def __call__(self, resolution):
        kind = self.kind
        if kind == "peaked":
            return -(resolution - self.peak) ** 2
        if kind == "peaked_int":
            return -abs(resolution - int(self.peak))
        if kind == "flat":
            return 1
        if kind == "noisy":
            return self.rng.random()
        if kind == "with_nan":
            return NAN if self.rng.random() < 0.3 else -abs(resolution - self.peak)
        if kind == "mixed":
            return self.rng.choice([0, 1, 0.5, True, NAN, -(resolution - self.peak) ** 2])
        raise AssertionError(kind)


@contextlib.contextmanager
def hang_guard(seconds=20):
    """A single __next__ that never returns fails the example instead of hanging."""

    def on_alarm(signum, frame):
        raise AssertionError("__next__ did not return within %d s" % seconds)

    previous = signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def run_side_by_side(*args, **kwargs):
    with hang_guard():
        _run_side_by_side(*args, **kwargs)


def _run_side_by_side(low, high, tol, curve, skip, repeat, seed, nan_tol_after=False):
    real, real_init = construct(AurisectIterator, low, high, tol)
    model, model_init = construct(ModelIterator, low, high, tol)
    assert same_outcome(real_init, model_init), (real_init, model_init)
    assert_same_fields(real, model)
    if real_init[0] != "ok":
        return
    if nan_tol_after:
        real._tol = model._tol = NAN

    rng = random.Random(seed)
    real_cbs, model_cbs = [], []
    stopped = False
    for _ in range(MAX_PROPOSALS):
        got = outcome(lambda: next(real))
        want = outcome(lambda: next(model))
        if want[0] == "ok":
            assert got[0] == "ok", (got, want)
            assert type(got[1]) is tuple and len(got[1]) == 2
            (r_real, cb_real), (r_model, cb_model) = got[1], want[1]
            assert type(r_real) is int and r_real == r_model
        else:
            assert got[0] == want[0] and got[1] == want[1], (got, want)
        assert_same_fields(real, model)
        assert same(real._resolution2metric, model._resolution2metric)
        if want[0] is StopIteration:
            stopped = True
            break
        if want[0] != "ok":
            break
        real_cbs.append(cb_real)
        model_cbs.append(cb_model)
        if rng.random() >= skip:
            metric = curve(r_model)
            assert cb_real(metric) is None
            cb_model(metric)
        if real_cbs and rng.random() < repeat:
            i = rng.randrange(len(real_cbs))
            metric = curve(r_model)
            real_cbs[i](metric)
            model_cbs[i](metric)
    else:
        raise AssertionError("no StopIteration after %d proposals" % MAX_PROPOSALS)

    if stopped:
        for _ in range(2):
            assert outcome(lambda: next(real)) == (StopIteration, ())
        assert_same_fields(real, model)
    best_real = outcome(lambda: real.best_resolution)
    best_model = outcome(lambda: model.best_resolution)
    assert same_outcome(best_real, best_model), (best_real, best_model)
    if best_real[0] == "ok":
        assert real.best_resolution is best_real[1]


def pick(draw, *choices):
    """Draw from one of several strategies, the earlier ones as often as listed."""
    return draw(choices[draw(st.integers(0, len(choices) - 1))])


# Tolerances: mostly the default or small ones, so that searches run long;
# now and then values below 1, wider than the range, or NaN (refused).
tolerances = st.composite(lambda draw: pick(
    draw,
    st.none(), st.none(), st.none(),
    st.integers(-5, 20), st.integers(1, 3),
    st.floats(0.0, 1.0, exclude_max=True), st.floats(-2.0, 0.0),
    st.floats(1.0, 50.0), st.just(1.0), st.just(True), st.just(False),
    st.integers(1, 10 ** 6), st.floats(1.0, 1e13),
    st.just(NAN),
))()
curves = st.sampled_from(["peaked", "peaked_int", "flat", "noisy", "with_nan", "mixed"])
skips = st.sampled_from([0.0, 0.0, 0.2, 0.5])
repeats = st.sampled_from([0.0, 0.0, 0.2])
seeds = st.integers(0, 2 ** 32)
wheres = st.floats(-0.2, 1.2)


@st.composite
def int_bounds(draw):
    low = pick(draw, st.integers(1, 50), st.integers(1, 10 ** 6), st.integers(1, 10 ** 12),
               st.integers(-3, 0), st.integers(1, 50), st.integers(1, 10 ** 12),
               st.integers(1, 10 ** 12))
    width = pick(draw, st.integers(1, 12), st.integers(1, 5000), st.integers(1, 10 ** 12),
                 st.integers(-2, 0), st.integers(1, 12), st.integers(1, 10 ** 12),
                 st.integers(1, 10 ** 12))
    return low, low + width


@st.composite
def float_bounds(draw):
    low = pick(draw, st.floats(0.001, 1e12), st.floats(0.5, 100.0), st.floats(-2.0, 0.0),
               st.integers(1, 10 ** 12), st.floats(0.001, 1e12), st.floats(0.5, 100.0))
    width = pick(draw, st.floats(0.5, 20.0), st.floats(1.0, 1e12), st.floats(0.001, 5000.0),
                 st.floats(0.0, 1e12))
    high = low + width
    if draw(st.booleans()) and type(high) is float and high.is_integer():
        high = int(high)
    return low, high


@common
@given(bounds=int_bounds(), tol=tolerances, kind=curves, where=wheres,
       skip=skips, repeat=repeats, seed=seeds)
def test_integer_bounds_match_model(bounds, tol, kind, where, skip, repeat, seed):
    low, high = bounds
    curve = Curve(kind, low, high, where, seed)
    run_side_by_side(low, high, tol, curve, skip, repeat, seed)


@common
@given(bounds=float_bounds(), tol=tolerances, kind=curves, where=wheres,
       skip=skips, repeat=repeats, seed=seeds)
def test_float_bounds_match_model(bounds, tol, kind, where, skip, repeat, seed):
    low, high = bounds
    curve = Curve(kind, low, high, where, seed)
    run_side_by_side(low, high, tol, curve, skip, repeat, seed)


@settings(max_examples=150, deadline=None)
@given(low=st.integers(2 ** 50, 2 ** 62), width=st.integers(1, 5000),
       tol=st.one_of(st.none(), st.integers(1, 8), st.floats(1.0, 8.0)),
       kind=curves, where=wheres, skip=skips, seed=seeds,
       nan_tol_after=st.booleans())
def test_coarse_doubles_and_nan_tolerance_match_model(low, width, tol, kind, where, skip, seed,
                                                      nan_tol_after):
    # Near 2**60 the doubles are far coarser than the range: narrowings stop
    # shrinking the interval, and the search must still end as the model does.
    curve = Curve(kind, low, low + width, where, seed)
    run_side_by_side(low, low + width, tol, curve, skip, 0.0, seed, nan_tol_after)


@settings(max_examples=100, deadline=None)
@given(low=st.integers(1, 500), width=st.integers(1, 5000), kind=curves, where=wheres,
       skip=skips, repeat=repeats, seed=seeds)
def test_nan_tolerance_set_from_outside_matches_model(low, width, kind, where, skip, repeat, seed):
    curve = Curve(kind, low, low + width, where, seed)
    run_side_by_side(low, low + width, None, curve, skip, repeat, seed, nan_tol_after=True)


def test_model_reproduces_the_documented_search():
    # The model itself must follow the documented example, or the comparison
    # above proves nothing.
    model = ModelIterator(32, 224)
    proposals = []
    for resolution, cb in model:
        proposals.append(resolution)
        cb(-(resolution - 150) ** 2)
        assert len(proposals) < 50
    assert proposals == [105, 151, 179, 133, 161, 144]
    assert model.best_resolution == 151
    assert math.isclose(model._a, 144.05, abs_tol=0.01)
    assert math.isclose(model._b, 161.36, abs_tol=0.01)


# Ints whose size in machine digits changes across the range: small ints are
# read from their digits, larger ones converted, and both must agree with the
# interpreter's arithmetic at every boundary (30-bit digits, the 62-bit limit
# of the C integer paths, the 2**53 limit of exact doubles).
DIGIT_EDGES = [
    (2 ** 30 - 3, 2 ** 30 + 3, None),
    (2 ** 30 - 1, 2 ** 30, 1),
    (1, 2 ** 30, 2 ** 30 - 1),
    (1, 2 ** 31, -(2 ** 30)),
    (2 ** 53 - 2, 2 ** 53 + 2, 1),
    (2 ** 60, 2 ** 60 + 2 ** 31, None),
    (2 ** 62 - 7, 2 ** 62 + 7, 2),
    (2 ** 62 - 1, 2 ** 63 + 1, 2 ** 61),
    (2 ** 64 - 5, 2 ** 64 + 5, 1),
]


@pytest.mark.parametrize("low, high, tol", DIGIT_EDGES)
@pytest.mark.parametrize("kind", ["peaked", "peaked_int"])
def test_int_digit_boundaries_match_model(low, high, tol, kind):
    run_side_by_side(low, high, tol, Curve(kind, low, high, 0.3, 0), 0.0, 0.0, 0)
