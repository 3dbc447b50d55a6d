"""The step and the construction on plain iterators: one call that narrows
many times, numbers at the edges of what a double holds, and metrics or
ratios that change kind part-way, each against the model of the class."""

import math
from decimal import Decimal
from fractions import Fraction

import pytest

import model
from model import ModelIterator
from ovra.experimental.resolution_search import aurisect

AurisectIterator = aurisect.AurisectIterator
BIG = 2 ** 53 + 1
# Two ints a double rounds onto the same value: their difference is 2, not 0.
TWINS = (2 ** 53 + 3, 2 ** 53 + 5)


class Metric(float):
    pass


def fields(it):
    """Every attribute with its type and value, the store as its items."""
    return [(name, type(value), repr(value)) for name, value in vars(it).items() if name != "_resolution2metric"] + [
        ("store", [(type(k), k, type(v), repr(v)) for k, v in it._resolution2metric.items()])
    ]


def outcome(call):
    try:
        result = call()
    except Exception as error:  # noqa: BLE001 - the error is what is compared
        return type(error), str(error)
    if isinstance(result, tuple):
        return "pair", result[0]
    return "value", result


def both(make, prepare=lambda it: None):
    pair = []
    for cls in (AurisectIterator, ModelIterator):
        it = make(cls)
        prepare(it)
        pair.append(it)
    return pair


def prefill(it, metric, low, high):
    """Reports `metric(r)` for every resolution from low to high, so that one
    call of the step narrows until the ends meet."""
    for r in range(low, high + 1):
        it._create_resolution_metric_cb_pair(r)[1](metric(r))


@pytest.mark.parametrize(
    "metric",
    [
        lambda r: -abs(r - 300.0),
        lambda r: -abs(r - 300),
        lambda r: 0.5,
        lambda r: math.nan if r % 7 == 0 else -abs(r - 650.0),
        # Metrics of another kind part of the way: the call goes on through
        # their own comparisons from there.
        lambda r: Fraction(-abs(r - 300)) if r < 200 else -abs(r - 300.0),
        lambda r: Decimal(-abs(r - 800)) if 700 < r < 900 else float(-abs(r - 800)),
        lambda r: Metric(-abs(r - 450)) if r % 3 == 0 else -abs(r - 450.0),
        lambda r: r % 5 == 0,
        lambda r: -abs(r - 777) if r > 500 else -abs(r - 777.0),
    ],
    ids=["floats", "ints", "flat", "nans", "fractions-left", "decimals-middle", "float-subclass", "bools", "mixed"],
)
def test_one_call_narrowing_through_a_filled_store_is_the_plain_class(metric):
    its = both(lambda cls: cls(2, 1000, 1), lambda it: prefill(it, metric, 1, 1001))
    outcomes = [outcome(lambda it=it: next(it)) for it in its]
    assert outcomes[0] == outcomes[1]
    assert fields(its[0]) == fields(its[1])


@pytest.mark.parametrize(
    "setup",
    [
        {"_a": BIG, "_b": BIG + 10 ** 6},
        {"_a": TWINS[0], "_b": TWINS[1]},
        {"_a": -(2 ** 52), "_b": 2 ** 52},
        {"_a": 2 ** 52 - 1, "_b": 2 ** 52 + 10 ** 5},
        {"_a": 10.25, "_b": 400.5, "_tol": 0.5},
        {"_c": 100, "_d": 150},
        {"_tol": math.inf},
        {"_tol": -1},
        {"_c": math.inf},
        {"_d": math.nan},
        {"_c": float(BIG)},
        {"_b": -5.0, "_a": 300},
        {"_tol": True},
    ],
    ids=lambda setup: ",".join("%s=%r" % item for item in setup.items()),
)
def test_fields_set_from_outside_are_the_plain_class(setup):
    def prepare(it):
        for name, value in setup.items():
            setattr(it, name, value)
        prefill(it, lambda r: -abs(r - 170.5), 1, 400)

    its = both(lambda cls: cls(32, 224, 1), prepare)
    for _ in range(40):
        outcomes = [outcome(lambda it=it: next(it)) for it in its]
        assert outcomes[0] == outcomes[1]
        assert fields(its[0]) == fields(its[1])
        if outcomes[0][0] != "pair":
            break
        for it in its:
            it._create_resolution_metric_cb_pair(outcomes[0][1])[1](-abs(outcomes[0][1] - 170.5))


@pytest.mark.parametrize("ratio", [0.0, -0.0, math.inf, math.nan, -1.5, 1e-300])
def test_golden_ratio_of_any_float_is_the_plain_class(monkeypatch, ratio):
    its = both(lambda cls: cls(32, 224, 1), lambda it: prefill(it, lambda r: -abs(r - 100.0), 1, 300))
    monkeypatch.setattr(aurisect, "_GOLDEN_RATIO", ratio)
    monkeypatch.setattr(model, "_GOLDEN_RATIO", ratio)
    outcomes = [outcome(lambda it=it: next(it)) for it in its]
    assert outcomes[0] == outcomes[1]
    assert fields(its[0]) == fields(its[1])


def test_zero_ratio_fails_after_the_end_moved(monkeypatch):
    it = AurisectIterator(32, 224)
    prefill(it, lambda r: float(r), 1, 300)
    c, d = it._c, it._d
    monkeypatch.setattr(aurisect, "_GOLDEN_RATIO", 0.0)
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        next(it)
    assert it._b == 224 and it._a is c and it._c is c and it._d is d


@pytest.mark.parametrize(
    "arguments",
    [
        (32, 224),
        (32, 224, 5),
        (1, 2),
        (1, 10 ** 12, 1),
        (3, 2 ** 52),
        (3, 2 ** 52 + 1),
        (BIG, BIG + 1000),
        TWINS + (1,),
        (0.5, 100.25),
        (1, 100, 0.25),
        (1, 100, 1.0),
        (1, 100, -3),
        (1, 100, math.inf),
        (1, 100, True),
        (1, 100, math.nan),
        (1.0, math.inf),
        (1, 10.0 ** 300),
    ],
)
def test_construction_is_the_plain_class(arguments):
    made = []
    for cls in (AurisectIterator, ModelIterator):
        try:
            made.append(("made", fields(cls(*arguments))))
        except Exception as error:  # noqa: BLE001 - the error is what is compared
            made.append((type(error), str(error)))
    assert made[0] == made[1]


@pytest.mark.parametrize("ratio", [0.0, math.nan, 2])
def test_construction_with_any_ratio_is_the_plain_class(monkeypatch, ratio):
    monkeypatch.setattr(aurisect, "_GOLDEN_RATIO", ratio)
    monkeypatch.setattr(model, "_GOLDEN_RATIO", ratio)
    made = []
    for cls in (AurisectIterator, ModelIterator):
        it = cls.__new__(cls)
        try:
            it.__init__(32, 224)
            made.append(("made", fields(it)))
        except Exception as error:  # noqa: BLE001 - the error is what is compared
            made.append((type(error), str(error), vars(it)))
    assert repr(made[0]) == repr(made[1])


def test_bounds_are_the_objects_given():
    low, high = 10 ** 6 + 1, 10 ** 7 + 3
    it = AurisectIterator(low, high)
    assert it._a is low and it._min_resolution is low
    assert it._b is high and it._max_resolution is high
