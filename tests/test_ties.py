"""The tie rule: comparisons of Tied metrics, the choice among evaluations, the margin's checks,
and the iterator driven by Tied metrics on a plateau."""

import math
import random
from decimal import Decimal
from fractions import Fraction

import pytest

from ovra.experimental.resolution_search.aurisect import AurisectIterator
from ovra.experimental.resolution_search.ties import Tied, check_within, choose, highest

NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize("left, right, within, greater, less", [
    # (metric, resolution) of each side; whether left > right and left < right.
    ((0.9, 8), (0.9, 25), 0.01, True, False),        # equal: the smaller wins
    ((0.9, 25), (0.9, 8), 0.01, False, True),
    ((0.5, 8), (0.75, 25), 0.25, True, False),       # exactly the margin apart: a tie
    ((0.75, 8), (0.5, 25), 0.25, True, False),
    ((0.5, 8), (0.7500001, 25), 0.25, False, True),  # just more than the margin: the higher wins
    ((0.7500001, 25), (0.5, 8), 0.25, True, False),
    ((0.9, 8), (0.9, 25), 0, True, False),           # a margin of 0 still breaks exact ties
    ((0.8, 8), (0.9, 25), 0, False, True),
    ((Fraction(1, 3), 2), (Fraction(1, 2), 3), Fraction(1, 6), True, False),
    ((Decimal("0.1"), 2), (Decimal("0.3"), 3), Decimal("0.1"), False, True),
    ((-INF, 4), (-INF, 9), 0.01, True, False),       # two failures tie
    ((-INF, 4), (0.1, 9), 0.01, False, True),
    ((NAN, 4), (0.1, 9), 0.01, False, False),        # a NaN compares false either way
    ((0.1, 4), (NAN, 9), 0.01, False, False),
])
def test_tied_comparisons(left, right, within, greater, less):
    a, b = Tied(left[0], left[1], within), Tied(right[0], right[1], within)
    assert (a > b) is greater
    assert (a < b) is less
    assert (b < a) is greater


def test_tied_leaves_other_types_to_them():
    class Other:
        def __lt__(self, other):
            return "reflected"

    assert (Tied(1, 2, 0.1) > Other()) == "reflected"
    with pytest.raises(TypeError):
        Tied(1, 2, 0.1) > 1


@pytest.mark.parametrize("pairs, within, chosen", [
    ([(20, 0.94), (8, 0.935), (25, 0.942), (3, 0.5)], 0.01, (8, 0.935)),
    ([(20, 0.94), (8, 0.935), (25, 0.942), (3, 0.5)], None, (25, 0.942)),
    ([(20, 0.94), (8, 0.935), (25, 0.942), (3, 0.5)], 0.0025, (20, 0.94)),
    ([(20, 0.94), (8, 0.935), (25, 0.942), (3, 0.5)], 0.001, (25, 0.942)),
    # exactly the margin below the highest counts; a hair more does not
    ([(9, 0.75), (4, 0.5), (6, 0.4999999)], 0.25, (4, 0.5)),
    ([(9, 0.75), (6, 0.4999999)], 0.25, (9, 0.75)),
    # the first of equal highest is the highest, the smallest of them the choice
    ([(9, 1.0), (4, 1.0)], None, (9, 1.0)),
    ([(9, 1.0), (4, 1.0)], 0, (4, 1.0)),
    # failures and NaN are never within the margin of a real metric
    ([(2, -INF), (5, 0.3), (7, NAN)], 1.0, (5, 0.3)),
    ([(2, -INF), (5, -INF)], 1.0, (2, -INF)),
])
def test_choose(pairs, within, chosen):
    assert choose(pairs, within) == chosen
    assert choose(iter(pairs), within) == chosen


def test_choose_without_margin_is_best_resolution():
    rng = random.Random(5)
    for _ in range(300):
        iterator = AurisectIterator(1, 60, 1)
        pairs = []
        for resolution, report in iterator:
            metric = rng.choice([0.1, 0.2, 0.3, NAN, -INF, rng.random()])
            pairs.append((resolution, metric))
            report(metric)
        best = iterator.best_resolution
        assert choose(pairs, None)[0] == highest(pairs)[0] == best
        assert choose(pairs, None)[1] is iterator._get_metric(best)


def test_empty_pairs():
    with pytest.raises(ValueError, match="empty"):
        choose([], 0.1)


@pytest.mark.parametrize("within, error, message", [
    (True, TypeError, "within must be a real number, not bool"),
    ("0.1", TypeError, "within must be a real number, not str"),
    (-0.5, ValueError, "within must be a finite number >= 0, not -0.5"),
    (NAN, ValueError, "within must be a finite number >= 0, not nan"),
    (INF, ValueError, "within must be a finite number >= 0, not inf"),
])
def test_check_within_refuses(within, error, message):
    with pytest.raises(error) as caught:
        check_within(within)
    assert str(caught.value) == message


@pytest.mark.parametrize("within", [None, 0, 0.01, Fraction(1, 100), Decimal("0.01")])
def test_check_within_accepts(within):
    assert check_within(within) is within


def plateau(resolution):
    """Rises to 0.945 at 8, then a plateau between 0.935 and 0.942 with noise."""
    if resolution < 8:
        return 0.5 + 0.445 * (resolution - 2) / 6
    return 0.935 + 0.007 * ((resolution * 7919) % 13) / 12 + (0.01 if resolution == 8 else 0)


def search(low, high, objective, within):
    iterator = AurisectIterator(low, high, 1)
    pairs = []
    for resolution, report in iterator:
        metric = objective(resolution)
        pairs.append((resolution, metric))
        report(metric if within is None else Tied(metric, resolution, within))
    return iterator, pairs


def test_plateau_moves_the_plain_search_right_and_the_tied_one_not():
    plain, plain_pairs = search(2, 40, plateau, None)
    assert plain.best_resolution > 20
    tied, pairs = search(2, 40, plateau, 0.01)
    assert choose(pairs, 0.01)[0] == 8
    # The plain search's final interval is on the plateau's far side, the tied one's at its start.
    assert plain._a > 20
    assert tied._b < 12
