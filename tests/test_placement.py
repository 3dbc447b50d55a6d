"""Golden-section placement of the probes by _update_c_d."""

from decimal import Decimal
from fractions import Fraction

import pytest

from ovra.experimental.resolution_search.aurisect import AurisectIterator
from support import GOLDEN_RATIO as GOLDEN
from support import Boom


# ends a, b and the probes c, d as the shortest text of each double
PLACEMENTS = [
    (1, 2, 1.381966011250105, 1.618033988749895),
    (10, 20, 13.819660112501051, 16.18033988749895),
    (32, 512, 215.3436854000505, 328.6563145999495),
    (1, 3, 1.7639320225002104, 2.23606797749979),
    # d from the ends, not a + b - c (that gives 32.32623792124926)
    (28, 35, 30.673762078750737, 32.326237921249266),
    # narrowing 32 .. 512 on the left: d is not bit-equal to the old c
    (32, 328.6563145999495, 145.31262919989905, 215.34368540005045),
    # narrowing 32 .. 512 on the right
    (215.3436854000505, 512, 328.65631459994955, 398.68737080010095),
    # narrowing 10 .. 20 on the left: d is bit-equal to the old c
    (10, 16.18033988749895, 12.360679774997898, 13.819660112501051),
    (0.5, 10, 4.128677106875999, 6.371322893124001),
    (1, 2.0, 1.381966011250105, 1.618033988749895),
    # probes exactly halfway between two whole numbers
    (1, 2**52 + 1, 1720221985934169.5, 2783377641436328.5),
    # the integer width 1 is exact although neither end is a double
    (2**53 + 1, 2**53 + 2, 9007199254740994.0, 9007199254740992.0),
]
IDS = ["%r..%r" % (a, b) for a, b, _, _ in PLACEMENTS]


def bits(x):
    assert type(x) is float
    return x.hex()


@pytest.fixture
def it():
    return AurisectIterator(1, 2)


@pytest.mark.parametrize("a, b, c, d", PLACEMENTS, ids=IDS)
def test_placement_from_outside(it, a, b, c, d):
    it._a, it._b = a, b
    assert it._update_c_d() is None
    assert bits(it._c) == bits(c)
    assert bits(it._d) == bits(d)
    # the ends are read, never written
    assert it._a is a and it._b is b


@pytest.mark.parametrize("a, b, c, d", PLACEMENTS, ids=IDS)
def test_placement_by_constructor(a, b, c, d):
    it = AurisectIterator(a, b)
    assert bits(it._c) == bits(c)
    assert bits(it._d) == bits(d)


def test_other_number_types(it):
    it._a, it._b = Fraction(10), Fraction(20)
    it._update_c_d()
    assert bits(it._c) == bits(13.819660112501051)
    assert bits(it._d) == bits(16.18033988749895)


def test_attribute_accesses_in_order():
    log = []

    class Logged(AurisectIterator):
        def __getattribute__(self, name):
            if name in ("_a", "_b", "_c", "_d"):
                log.append(("get", name))
            return object.__getattribute__(self, name)

        def __setattr__(self, name, value):
            log.append(("set", name))
            object.__setattr__(self, name, value)

    it = Logged(10, 20)
    del log[:]
    it._update_c_d()
    assert log == [
        ("get", "_b"),
        ("get", "_b"),
        ("get", "_a"),
        ("set", "_c"),
        ("get", "_a"),
        ("get", "_b"),
        ("get", "_a"),
        ("set", "_d"),
    ]


# -- failures ------------------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, exc_type, message",
    [
        (1, "x", TypeError, "unsupported operand type(s) for -: 'str' and 'int'"),
        ("x", 2, TypeError, "unsupported operand type(s) for -: 'int' and 'str'"),
        (None, 2.0, TypeError,
         "unsupported operand type(s) for -: 'float' and 'NoneType'"),
        (Decimal(1), Decimal(2), TypeError,
         "unsupported operand type(s) for /: 'decimal.Decimal' and 'float'"),
        (1, 10**400, OverflowError, "int too large to convert to float"),
        # the width fits a double, but the right end does not
        (10**400 - 10, 10**400, OverflowError, "int too large to convert to float"),
    ],
    ids=["str-b", "str-a", "none-a", "decimal", "wide-int", "huge-end"],
)
def test_failure_before_left_probe_changes_nothing(it, a, b, exc_type, message):
    c, d = object(), object()
    it._a, it._b, it._c, it._d = a, b, c, d
    with pytest.raises(exc_type) as exc:
        it._update_c_d()
    assert type(exc.value) is exc_type
    assert exc.value.args == (message,)
    assert it._c is c and it._d is d


@pytest.mark.parametrize("field", ["_a", "_b"])
def test_missing_end_raises_attribute_error(it, field):
    c, d = it._c, it._d
    delattr(it, field)
    with pytest.raises(AttributeError) as exc:
        it._update_c_d()
    assert exc.value.args == (
        "'AurisectIterator' object has no attribute '%s'" % field,
    )
    assert it._c is c and it._d is d


def test_failure_in_right_probe_keeps_left_probe():
    boom = Boom("right probe")
    log = []

    class LeftEnd:
        """Subtracts from a float end, but cannot be added to."""

        def __rsub__(self, other):
            log.append(("rsub", other))
            return other - 10.0

        def __add__(self, other):
            log.append(("add", other))
            raise boom

    it = AurisectIterator(1, 2)
    old_d = it._d
    it._a, it._b = LeftEnd(), 20.0
    with pytest.raises(Boom) as exc:
        it._update_c_d()
    assert exc.value is boom
    assert bits(it._c) == bits(13.819660112501051)
    assert it._d is old_d
    # the width is computed again for the right probe
    step = 10.0 / GOLDEN
    assert log == [("rsub", 20.0), ("rsub", 20.0), ("add", step)]
    assert bits(log[2][1]) == bits(step)


def test_failure_storing_right_probe_keeps_left_probe():
    class NoRightProbe(AurisectIterator):
        def __setattr__(self, name, value):
            if name == "_d" and getattr(self, "_armed", False):
                raise Boom(name)
            object.__setattr__(self, name, value)

    it = NoRightProbe(1, 2)
    old_d = it._d
    it._a, it._b = 10, 20
    it._armed = True
    with pytest.raises(Boom):
        it._update_c_d()
    assert bits(it._c) == bits(13.819660112501051)
    assert it._d is old_d
