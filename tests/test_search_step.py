"""The search step: __iter__/__next__, narrowing, stopping and its guards."""

import functools
import importlib.util
import math
import signal
import threading

import pytest

from ovra.experimental.resolution_search import aurisect
from support import GOLDEN_RATIO, drive, peaked, report

AurisectIterator = aurisect.AurisectIterator

OVERVIEW = [105, 151, 179, 133, 161, 144]
FLAT = [105, 151, 179, 196, 207, 213]


def flat(r):
    return 0.5


def state(it):
    return it._a, it._b, it._c, it._d


class Hang(Exception):
    pass


@pytest.fixture
def watchdog():
    """Turn a search that never ends into an error rather than a stuck run."""

    def on_alarm(signum, frame):
        raise Hang("the search did not end")

    previous = signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 60)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


class Counting(AurisectIterator):
    placements = 0

    def _update_c_d(self):
        self.placements += 1
        return super()._update_c_d()


def test_iter_returns_the_iterator_itself():
    it = AurisectIterator(32, 224)
    assert iter(it) is it
    r, cb = next(it)
    cb(peaked(r))
    before = state(it)
    assert it.__iter__() is it
    assert state(it) == before
    assert next(it)[0] == 151


def test_overview_example():
    it = Counting(32, 224)
    it.placements = 0
    proposals, narrowings = [], []
    for _ in range(20):
        before = it.placements
        try:
            resolution, cb = next(it)
        except StopIteration:
            narrowings.append(it.placements - before)
            break
        narrowings.append(it.placements - before)
        assert type(resolution) is int
        proposals.append(resolution)
        cb(peaked(resolution))
    assert proposals == OVERVIEW
    assert narrowings == [0, 0, 1, 1, 1, 1, 1]
    assert it.best_resolution == 151
    assert type(it._a) is float and type(it._b) is float
    assert it._a == pytest.approx(144.05, abs=0.01)
    assert it._b == pytest.approx(161.36, abs=0.01)
    ended = state(it)
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    assert state(it) == ended


def test_constant_metric_always_moves_left_end():
    it = AurisectIterator(32, 224)
    assert drive(it, flat) == FLAT
    assert it._b == 224 and type(it._b) is int
    assert it._a == pytest.approx(206.69, abs=0.01)
    assert it.best_resolution == 105


@pytest.mark.parametrize(
    "low, high, tol",
    [(1, 2, None), (32, 224, 1000), (32, 224, 192), (10, 20, 10), (10, 20, 10.0), (1.5, 2.5, None)],
)
def test_range_within_tolerance_yields_nothing(low, high, tol):
    calls = []

    class Spy(AurisectIterator):
        def _has_metric(self, resolution):
            calls.append("has")
            return super()._has_metric(resolution)

        def _create_resolution_metric_cb_pair(self, resolution):
            calls.append("pair")
            return super()._create_resolution_metric_cb_pair(resolution)

    it = Spy(low, high, tol)
    placed = state(it)
    for _ in range(3):
        with pytest.raises(StopIteration) as ei:
            next(it)
        assert type(ei.value) is StopIteration and ei.value.args == ()
    assert calls == []
    assert it._resolution2metric == {}
    assert state(it) == placed
    assert list(it) == []


def test_range_just_wider_than_tolerance_proposes():
    assert next(AurisectIterator(32, 224, 191))[0] == 105
    assert next(AurisectIterator(32, 224, 191.9))[0] == 105


def test_stop_test_uses_absolute_width():
    it = AurisectIterator(32, 224)
    # A negative width is still wider than the tolerance.
    it._a, it._b = 224, 32
    assert next(it)[0] == 105
    it._a, it._b = 30, 20
    with pytest.raises(StopIteration):
        next(it)


@pytest.mark.parametrize("m2, m3", [(0.5, 0.9), (0.9, 0.5), (0.5, 0.5)])
def test_bounds_1_to_3(m2, m3):
    it = AurisectIterator(1, 3)
    c = it._c
    resolution, cb = next(it)
    assert resolution == 2
    cb(m2)
    resolution, cb = next(it)
    assert resolution == 3
    assert it._a is c and it._b == 3
    cb(m3)
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    assert it._resolution2metric == {2: m2, 3: m3}


def test_call_without_report_proposes_same_resolution_again():
    it = AurisectIterator(32, 224)
    before = state(it)
    first = next(it)
    second = next(it)
    assert first[0] == second[0] == 105
    assert first is not second and first[1] is not second[1]
    assert state(it) == before
    assert it._resolution2metric == {}
    first[1](peaked(105))
    third = next(it)
    assert third[0] == 151
    assert third is not next(it)


def _reference_run():
    it = AurisectIterator(32, 224)
    drive(it, peaked)
    return it


@pytest.mark.parametrize(
    "prefill",
    [[105], [151], [105, 151], [179, 144], [133, 161, 151], OVERVIEW],
    ids=str,
)
def test_prereported_resolutions_are_never_proposed(prefill):
    it = AurisectIterator(32, 224)
    for r in prefill:
        report(it, r, peaked(r))
    proposals = drive(it, peaked)
    assert proposals == [r for r in OVERVIEW if r not in prefill]
    reference = _reference_run()
    assert it._a.hex() == reference._a.hex()
    assert it._b.hex() == reference._b.hex()
    assert it.best_resolution == 151


def test_second_for_loop_continues_where_first_stopped():
    it = AurisectIterator(32, 224)
    seen = []
    for resolution, cb in it:
        seen.append(resolution)
        cb(peaked(resolution))
        if len(seen) == 2:
            break
    assert seen == OVERVIEW[:2]
    for resolution, cb in it:
        seen.append(resolution)
        cb(peaked(resolution))
        if len(seen) > 50:
            break
    assert seen == OVERVIEW
    for resolution, cb in it:
        pytest.fail("an ended search proposed %r" % resolution)


class Ordered:
    """Metric that logs how it is compared and answers with a fixed object."""

    def __init__(self, name, log, answer):
        self.name, self.log, self.answer = name, log, answer

    def __gt__(self, other):
        self.log.append((self.name, ">", other.name))
        return self.answer

    def __lt__(self, other):
        self.log.append((self.name, "<", other.name))
        return self.answer


NAN = float("nan")


@pytest.mark.parametrize(
    "yc, yd, moved",
    [
        (0.7, 0.5, "b"),
        (0.5, 0.7, "a"),
        (0.5, 0.5, "a"),
        (1, 0.5, "b"),
        (NAN, 0.5, "a"),
        (0.5, NAN, "a"),
        (NAN, NAN, "a"),
    ],
)
def test_narrowing_direction(yc, yd, moved):
    it = AurisectIterator(32, 224)
    c, d = it._c, it._d
    report(it, c, yc)
    report(it, d, yd)
    next(it)
    if moved == "a":
        assert it._a is c and it._b == 224
        assert round(it._c) == round(d)
    else:
        assert it._b is d and it._a == 32
        assert round(it._d) == round(c)


@pytest.mark.parametrize("answer, moved", [("yes", "b"), ("", "a"), (1, "b"), (0, "a")])
def test_comparison_is_yc_greater_than_yd_by_truth_value(answer, moved):
    log = []
    it = AurisectIterator(32, 224)
    c, d = it._c, it._d
    report(it, c, Ordered("c", log, answer))
    report(it, d, Ordered("d", log, answer))
    next(it)
    assert log == [("c", ">", "d")]
    assert (it._b is d) if moved == "b" else (it._a is c)


def test_uncomparable_metrics_raise_type_error_each_time():
    it = AurisectIterator(32, 224)
    try:
        "x" > 0.5
    except TypeError as exc:
        expected = exc.args
    report(it, it._c, "x")
    report(it, it._d, 0.5)
    before = state(it)
    for _ in range(2):
        with pytest.raises(TypeError) as ei:
            next(it)
        assert ei.value.args == expected
        assert state(it) == before
    report(it, it._c, 0.4)
    assert next(it)[0] == 179


# --- operations looked up on the iterator at call time --------------------------


def make_iterator(kind, overrides, low=32, high=224):
    """Install overrides (functions of (self, *args)) on a subclass or an instance."""
    if kind == "subclass":
        cls = type("Sub", (AurisectIterator,), dict(overrides))
        return cls(low, high)
    it = AurisectIterator(low, high)
    for name, fn in overrides.items():
        setattr(it, name, functools.partial(fn, it))
    return it


KINDS = ["subclass", "instance"]
OPERATION_NAMES = ["_has_metric", "_get_metric", "_create_resolution_metric_cb_pair", "_update_c_d"]


@pytest.mark.parametrize("kind", KINDS)
def test_operations_called_in_order_with_current_probes(kind):
    log = []

    def spy(name):
        original = getattr(AurisectIterator, name)

        def call(self, *args):
            probes = tuple("c" if a is self._c else "d" if a is self._d else a for a in args)
            log.append((name,) + probes)
            return original(self, *args)

        return call

    it = make_iterator(kind, {name: spy(name) for name in OPERATION_NAMES})
    del log[:]
    r, cb = next(it)
    assert log == [("_has_metric", "c"), ("_create_resolution_metric_cb_pair", "c")]
    cb(peaked(r))
    del log[:]
    r, cb = next(it)
    assert log == [("_has_metric", "c"), ("_has_metric", "d"), ("_create_resolution_metric_cb_pair", "d")]
    cb(peaked(r))
    del log[:]
    assert next(it)[0] == 179
    assert log == [
        ("_has_metric", "c"), ("_has_metric", "d"),
        ("_get_metric", "c"), ("_get_metric", "d"),
        ("_update_c_d",),
        ("_has_metric", "c"), ("_has_metric", "d"),
        ("_create_resolution_metric_cb_pair", "d"),
    ]


@pytest.mark.parametrize("kind", KINDS)
def test_has_metric_override_decides_what_is_proposed(kind):
    it = make_iterator(kind, {"_has_metric": lambda self, r: 0})
    r, cb = next(it)
    cb(1.0)
    assert it._resolution2metric == {105: 1.0}
    # The override says "not measured", so the same probe comes again.
    assert next(it)[0] == 105


@pytest.mark.parametrize("kind", KINDS)
def test_truthy_has_metric_leads_to_get_metric(kind):
    it = make_iterator(kind, {"_has_metric": lambda self, r: "yes"})
    with pytest.raises(RuntimeError) as ei:
        next(it)
    assert ei.value.args == ("Cannot find metric value for resolution = 105",)


@pytest.mark.parametrize("kind", KINDS)
def test_get_metric_override_decides_direction(kind):
    it = make_iterator(kind, {"_get_metric": lambda self, r: {105: 2, 151: 1}[round(r)]})
    c, d = it._c, it._d
    report(it, c, 0)
    report(it, d, 0)
    next(it)
    # The stored metrics are equal (left end would move); the override wins.
    assert it._b is d and it._a == 32


@pytest.mark.parametrize("kind", KINDS)
def test_pair_override_result_is_returned_as_is(kind):
    sentinel = object()
    seen = []

    def make_pair(self, resolution):
        seen.append(resolution is self._c)
        return sentinel

    it = make_iterator(kind, {"_create_resolution_metric_cb_pair": make_pair})
    assert next(it) is sentinel
    assert seen == [True]


@pytest.mark.parametrize("kind", KINDS)
def test_update_c_d_override_places_probes(kind):
    def place(self):
        self._c, self._d = self._a + 18.25, self._a + 28.75

    it = make_iterator(kind, {"_update_c_d": place})
    c, d = it._c, it._d
    if kind == "subclass":
        # The constructor places through the override too.
        assert (c, d) == (50.25, 60.75)
    report(it, c, 0)
    report(it, d, 0)
    resolution, cb = next(it)
    assert it._a is c
    assert (it._c, it._d) == (c + 18.25, c + 28.75)
    assert resolution == round(c + 18.25)


def test_probes_are_read_from_the_fields():
    it = AurisectIterator(32, 224)
    it._c = 100.4
    assert next(it)[0] == 100
    report(it, 100, 0)
    it._d = 222.5
    assert next(it)[0] == 222


@pytest.mark.parametrize("field, prefill_c", [("_a", False), ("_b", False), ("_tol", False), ("_c", False), ("_d", True)])
def test_missing_field_propagates_attribute_error(field, prefill_c):
    it = AurisectIterator(32, 224)
    if prefill_c:
        report(it, it._c, 0)
    delattr(it, field)
    with pytest.raises(AttributeError) as ei:
        next(it)
    assert str(ei.value) == "'AurisectIterator' object has no attribute '%s'" % field


def test_subtraction_error_propagates():
    it = AurisectIterator(32, 224)
    it._b = "x"
    try:
        "x" - 32
    except TypeError as exc:
        expected = exc.args
    with pytest.raises(TypeError) as ei:
        next(it)
    assert ei.value.args == expected


@pytest.mark.parametrize("name", ["_has_metric", "_create_resolution_metric_cb_pair"])
def test_operation_error_propagates_unchanged(name):
    error = LookupError("from the operation")

    def fail(*args):
        raise error

    it = AurisectIterator(32, 224)
    setattr(it, name, fail)
    with pytest.raises(LookupError) as ei:
        next(it)
    assert ei.value is error


def test_failed_placement_keeps_moved_end():
    error = ArithmeticError("placement")

    def fail():
        raise error

    it = AurisectIterator(32, 224)
    c, d = it._c, it._d
    report(it, c, 0)
    report(it, d, 0)
    it._update_c_d = fail
    with pytest.raises(ArithmeticError) as ei:
        next(it)
    assert ei.value is error
    assert it._a is c and it._c is c and it._d is d


# --- searches that stop narrowing, interrupts, recursion ------------------------


def test_placement_that_does_not_narrow_stops_the_search(watchdog):
    it = AurisectIterator(32, 224)
    c, d = it._c, it._d
    report(it, c, 0)
    report(it, d, 0)
    it._update_c_d = lambda: None
    with pytest.raises(StopIteration):
        next(it)
    assert it._a is c and (it._c, it._d) == (c, d)
    assert abs(it._b - it._a) > it._tol


BIG = 2 ** 60


@pytest.mark.parametrize(
    "metric",
    [flat, lambda r: -abs(r - BIG), lambda r: -abs(r - BIG - 1000), lambda r: -abs(r - BIG - 500)],
    ids=["flat", "left", "right", "middle"],
)
def test_huge_bounds_with_unit_tolerance_end(watchdog, metric):
    it = AurisectIterator(BIG, BIG + 1000, 1)
    proposals = drive(it, metric, cap=10000)
    assert proposals and all(BIG <= r <= BIG + 1024 for r in proposals)
    assert len(set(proposals)) == len(proposals)
    with pytest.raises(StopIteration):
        next(it)


@pytest.mark.parametrize("metric", [peaked, flat], ids=["peaked", "flat"])
def test_nan_tolerance_set_from_outside_ends(watchdog, metric):
    it = AurisectIterator(32, 224)
    it._tol = float("nan")
    proposals = drive(it, metric, cap=10000)
    assert proposals[:6] == (OVERVIEW if metric is peaked else FLAT)
    assert len(set(proposals)) == len(proposals)
    assert math.isnan(it._tol)
    with pytest.raises(StopIteration):
        next(it)


@pytest.fixture
def default_sigint():
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def _let_pending_signals_run():
    # A Python frame: the interpreter handles pending signals on entry.
    return None


def test_sigint_during_next_raises_keyboard_interrupt(watchdog, default_sigint):
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    it = AurisectIterator(32, 224)
    report(it, it._c, 0)
    report(it, it._d, 0)
    # A C-level callable: no Python code runs between the signal and the next
    # turn of the step's loop, so only the step itself can notice the signal.
    # Sent to this thread: a signal to the process may be taken by another
    # thread (a test worker's), and reach the interpreter only later.
    it._update_c_d = functools.partial(signal.pthread_kill, threading.get_ident(), signal.SIGINT)
    outcome = "nothing"
    try:
        try:
            next(it)
            outcome = "returned"
        except KeyboardInterrupt:
            outcome = "interrupted"
        except StopIteration:
            outcome = "stopped"
        _let_pending_signals_run()
    except KeyboardInterrupt:
        outcome += ", interrupted only afterwards"
    assert outcome == "interrupted"


def test_unbounded_recursion_raises_recursion_error():
    it = AurisectIterator(32, 224)
    report(it, it._c, 0)
    report(it, it._d, 0)
    it._update_c_d = it.__next__
    with pytest.raises(RecursionError):
        next(it)


# --- the class and the instance changed in the middle of a search ------------
#
# Each case changes something after a few steps, when every lookup the search
# makes has been made before for the same type: a method replaced on the class
# or on a base, an instance attribute shadowing a method, a descriptor added
# for a field or a method, __getattribute__/__getattr__/__setattr__ added to
# the class, the instance's __dict__ or __class__ replaced, or a change made
# from inside one of the search's own calls. The extension and the
# pure-Python model (which makes the same reads, writes and calls in the same
# order) run the same case side by side; what they propose, what they log and
# the fields they end with must be the same.

from model import ModelIterator, PlainIterator  # noqa: E402

LOOKED_UP = ["_has_metric", "_get_metric", "_create_resolution_metric_cb_pair", "_update_c_d"]
FIELD_NAMES = ["_max_resolution", "_min_resolution", "_tol", "_a", "_b", "_c", "_d", "_resolution2metric"]


def logged(log, tag, function):
    def call(self, *args):
        log.append((tag,) + tuple(round(a) for a in args))
        return function(self, *args)

    return call


def own_fields(it):
    values = object.__getattribute__(it, "__dict__")
    return {name: values[name] for name in FIELD_NAMES if name in values}


class Case:
    """The classes and the log of one run; `impl` is the class under test."""

    def __init__(self, impl):
        self.impl = impl
        self.log = []
        self.mid = type("Mid", (impl,), {})
        self.leaf = type("Leaf", (self.mid,), {})
        self.it = None
        self.armed = False


def replace_on_class(case):
    case.leaf._has_metric = logged(case.log, "has", case.impl._has_metric)


def replace_on_base(case):
    case.mid._get_metric = logged(case.log, "get", case.impl._get_metric)


def override_then_delete_setup(case):
    case.leaf._create_resolution_metric_cb_pair = logged(case.log, "pair", case.impl._create_resolution_metric_cb_pair)


def override_then_delete(case):
    del case.leaf._create_resolution_metric_cb_pair


def instance_shadows_method(case):
    def has_metric(resolution):
        case.log.append(("shadow", round(resolution)))
        return False

    case.it._has_metric = has_metric


def instance_shadow_setup(case):
    case.it._update_c_d = lambda: case.log.append("shadow placement") or case.impl._update_c_d(case.it)


def instance_shadow_removed(case):
    del case.it._update_c_d


def field_descriptor(case):
    case.mid._tol = property(lambda self: 5000)


def field_descriptor_with_setter(case):
    def get(self):
        case.log.append("get _c")
        return object.__getattribute__(self, "__dict__")["_c"]

    def set_(self, value):
        case.log.append("set _c")
        object.__getattribute__(self, "__dict__")["_c"] = value

    case.leaf._c = property(get, set_)


def field_class_attribute(case):
    # Not a descriptor: the instance's own value still wins.
    case.leaf._a = 1000
    case.leaf._resolution2metric = {}


def method_descriptor(case):
    def place(self):
        return lambda: case.log.append("placed") or case.impl._update_c_d(self)

    case.leaf._update_c_d = property(place)


def getattribute_added(case):
    # Every read in its order, fields and methods alike.
    def getattribute(self, name):
        if name in FIELD_NAMES or name in LOOKED_UP:
            case.log.append(("get", name))
        return object.__getattribute__(self, name)

    case.leaf.__getattribute__ = getattribute


def getattr_added(case):
    def getattr_(self, name):
        case.log.append(("fallback", name))
        if name == "_tol":
            return 40000
        raise AttributeError(name)

    case.leaf.__getattr__ = getattr_
    del case.it._tol


def setattr_added(case):
    def setattr_(self, name, value):
        case.log.append(("set", name))
        object.__setattr__(self, name, value)

    case.mid.__setattr__ = setattr_


def dict_replaced(case):
    values = dict(object.__getattribute__(case.it, "__dict__"))
    values["_c"] = values["_c"] + 3.25
    case.it.__dict__ = values


def class_assigned(case):
    other = type("Other", (case.mid,), {"_has_metric": logged(case.log, "other has", case.impl._has_metric)})
    case.it.__class__ = other


def bases_replaced(case):
    other = type("OtherMid", (case.impl,), {"_get_metric": logged(case.log, "other get", case.impl._get_metric)})
    case.leaf.__bases__ = (other,)


def changed_inside_a_call_setup(case):
    original = case.impl._get_metric

    def get_metric(self, resolution):
        if case.armed:
            case.armed = False
            case.leaf._update_c_d = logged(case.log, "late placement", case.impl._update_c_d)
        return original(self, resolution)

    case.leaf._get_metric = get_metric


def changed_inside_a_call(case):
    case.armed = True


def dict_replaced_inside_a_call_setup(case):
    original = case.impl._has_metric

    def has_metric(self, resolution):
        if case.armed:
            case.armed = False
            values = dict(object.__getattribute__(self, "__dict__"))
            values["_d"] = values["_d"] - 1.5
            self.__dict__ = values
        return original(self, resolution)

    case.leaf._has_metric = has_metric


MUTATIONS = [
    ("method replaced on the class", None, replace_on_class),
    ("method replaced on a base", None, replace_on_base),
    ("override deleted from the class", override_then_delete_setup, override_then_delete),
    ("instance attribute shadows a method", None, instance_shadows_method),
    ("instance attribute shadowing a method deleted", instance_shadow_setup, instance_shadow_removed),
    ("data descriptor added for a field", None, field_descriptor),
    ("property with setter added for a field", None, field_descriptor_with_setter),
    ("plain class attribute added for a field", None, field_class_attribute),
    ("data descriptor added for a method", None, method_descriptor),
    ("__getattribute__ added", None, getattribute_added),
    ("__getattr__ added, field deleted", None, getattr_added),
    ("__setattr__ added to a base", None, setattr_added),
    ("instance __dict__ replaced", None, dict_replaced),
    ("instance __class__ replaced", None, class_assigned),
    ("class __bases__ replaced", None, bases_replaced),
    ("class changed inside a call", changed_inside_a_call_setup, changed_inside_a_call),
    ("instance __dict__ replaced inside a call", dict_replaced_inside_a_call_setup, changed_inside_a_call),
]


def run_mutated(impl, setup, mutate, at=4, steps=40):
    case = Case(impl)
    if setup is not None and setup not in (instance_shadow_setup,):
        setup(case)
    case.it = case.leaf(1, 10 ** 6)
    if setup is instance_shadow_setup:
        setup(case)
    trace = []
    for step in range(steps):
        if step == at:
            mutate(case)
        try:
            resolution, report = next(case.it)
        except StopIteration:
            trace.append("stop")
            break
        except Exception as error:  # the same failure, from both
            trace.append((type(error).__name__, str(error).replace("Model", "Aurisect")))
            break
        trace.append(resolution)
        report(-abs(resolution - 123456))
    return trace, case.log, own_fields(case.it)


@pytest.mark.parametrize("title, setup, mutate", MUTATIONS, ids=[m[0] for m in MUTATIONS])
def test_change_in_the_middle_of_a_search_acts_as_in_python(title, setup, mutate):
    got = run_mutated(AurisectIterator, setup, mutate)
    expected = run_mutated(ModelIterator, setup, mutate)
    assert got == expected
    # The change showed: the run differs from one without it.
    assert got != run_mutated(AurisectIterator, None, lambda case: None) or title.startswith("plain class")


def test_classes_made_and_dropped_in_turn_each_answer_for_themselves():
    # Each class is freed before the next is made, which the allocator then
    # often places where the last one was: what the search learned about one
    # class's attributes must never be taken for the next one's.
    import gc

    for k in range(150):
        calls = []

        def has_metric(self, resolution):
            calls.append(round(resolution))
            return AurisectIterator._has_metric(self, resolution)

        kind = k % 3
        # A data descriptor wins over the value its setter keeps in the instance.
        wide = property(lambda self: 10 ** 6, lambda self, value: vars(self).__setitem__("_tol", value))
        members = [{}, {"_has_metric": has_metric}, {"_tol": wide}][kind]
        it = type("Sub", (AurisectIterator,), members)(32, 224)
        if kind == 2:
            with pytest.raises(StopIteration):
                next(it)
        else:
            assert next(it)[0] == 105
        assert calls == ([105] if kind == 1 else [])
        del it, members, has_metric, wide
        gc.collect()


# --- every read and write in its order, against the plain class -------------


def shown(value):
    # Numbers by value and type (the probes must agree to the bit); anything
    # else, the store say, by its type.
    return (type(value).__name__, value) if type(value) in (int, float) else type(value).__name__


def logging_subclass(impl, log, members=None):
    def getattribute(self, name):
        log.append(("get", name))
        return object.__getattribute__(self, name)

    def setattr_(self, name, value):
        log.append(("set", name, shown(value)))
        object.__setattr__(self, name, value)

    body = {"__getattribute__": getattribute, "__setattr__": setattr_}
    body.update(members or {})
    return type("Logged", (impl,), body)


def logged_search(impl, low, high, tol, pre_reported, skipped, metric):
    """The log of a whole search: construction, reports made in advance
    through callbacks asked for by hand, proposals left unreported once
    (so proposed again), and the best resolution read at the end."""
    log = []
    it = logging_subclass(impl, log)(low, high, tol)
    for resolution in pre_reported:
        it._create_resolution_metric_cb_pair(resolution)[1](metric(resolution))
    proposals = []
    left_out = set(skipped)
    for resolution, report in it:
        proposals.append(resolution)
        if resolution in left_out:
            left_out.discard(resolution)
            continue
        report(metric(resolution))
    log.append(("best", it.best_resolution))
    return proposals, log


@pytest.mark.parametrize("low, high, tol, pre_reported, skipped, metric", [
    (32, 224, None, [], [], peaked),
    (32, 224, None, [151, 179], [105, 133], peaked),
    (32, 224, None, [100], [151], flat),
    (1, 3, 1, [], [2], peaked),
    (5, 10 ** 6, 3.5, [300000, 5], [381971], lambda r: -abs(r - 654321) * 0.5),
])
def test_every_read_and_write_in_the_plain_class_order(low, high, tol, pre_reported, skipped, metric):
    got = logged_search(AurisectIterator, low, high, tol, pre_reported, skipped, metric)
    expected = logged_search(PlainIterator, low, high, tol, pre_reported, skipped, metric)
    assert got == expected
    assert ("get", "_create_resolution_metric_cb_pair") in got[1]


@pytest.mark.parametrize("impl", [AurisectIterator, PlainIterator])
def test_method_is_looked_up_before_its_probe_is_read(impl):
    # The second read of _c (the argument of the proposal) shadows the
    # proposal's method on the instance: the method was looked up before.
    reads = []

    def get(self):
        reads.append("_c")
        if len(reads) == 2:
            vars(self)["_create_resolution_metric_cb_pair"] = lambda resolution: ("shadow", resolution)
        return vars(self)["_c"]

    def set_(self, value):
        vars(self)["_c"] = value

    it = type("Sub", (impl,), {"_c": property(get, set_)})(32, 224)
    resolution, report = next(it)
    assert resolution == 105 and callable(report)
    # The next call reads _c again, now through the shadowing attribute.
    assert next(it) == ("shadow", 224 - (224 - 32) / GOLDEN_RATIO)


# --- the caller's code running inside a step ---------------------------------
#
# A metric's __gt__ is the caller's code that runs in the middle of a turn,
# between the reads of the probes' metrics and the narrowing's write. Once
# armed, it changes the iterator, its class, its store or the golden ratio
# there; the extension and the plain class must go on alike from that point.

import decimal  # noqa: E402
import fractions  # noqa: E402

import model  # noqa: E402


# The narrowing that follows the comparison writes one end and the placement
# both probes: a change meant to show is made to both ends or both probes.
def set_fields(**values):
    def act(it, cls, namespace):
        for name, value in values.items():
            setattr(it, name, value)

    return act


def set_probes(it, cls, namespace):
    it._c, it._d = 300000.5, 600000.25


def empty_store(it, cls, namespace):
    vars(it)["_resolution2metric"].clear()


def replace_store(it, cls, namespace):
    it._resolution2metric = {123456: Metric(0)}


def replace_instance_dict(it, cls, namespace):
    values = dict(vars(it))
    values["_c"] = values["_c"] + 3.25
    values["_d"] = values["_d"] - 1.5
    it.__dict__ = values


def delete_probes(it, cls, namespace):
    del it._c, it._d


def replace_placement_on_class(it, cls, namespace):
    def update_c_d(self):
        cls.placements += 1
        return model.ModelIterator._update_c_d(self) if namespace is model else aurisect.AurisectIterator._update_c_d(self)

    cls._update_c_d = update_c_d


def shadow_has_metric(it, cls, namespace):
    it._has_metric = lambda resolution: round(resolution) % 2 == 0 and type(it)._has_metric(it, resolution)


def rebind_golden_ratio(it, cls, namespace):
    namespace._GOLDEN_RATIO = 1.75


def class_property_for_a_field(it, cls, namespace):
    cls._b = property(lambda self: vars(self)["_b"] - 0.5, lambda self, value: vars(self).__setitem__("_b", value))


class Metric:
    """A metric whose comparison runs the armed change once."""

    armed = None

    def __init__(self, value):
        self.value = value

    def __gt__(self, other):
        act, Metric.armed = Metric.armed, None
        if act is not None:
            act(*act_arguments)
        return self.value > other.value

    def __repr__(self):
        return "Metric(%r)" % (self.value,)


act_arguments = ()

CALLER_CODE = [
    ("moves the ends", set_fields(_a=200000, _b=800000.5)),
    ("sets the probes", set_probes),
    ("widens _tol", set_fields(_tol=100000)),
    ("narrows _tol to a float", set_fields(_tol=0.5)),
    ("empties the store", empty_store),
    ("replaces the store", replace_store),
    ("replaces the instance dict", replace_instance_dict),
    ("deletes the probes", delete_probes),
    ("puts Fractions in the ends", set_fields(_a=fractions.Fraction(200001, 2), _b=fractions.Fraction(1400001, 2))),
    ("puts Decimals in the ends", set_fields(_a=decimal.Decimal("100000.5"), _b=decimal.Decimal("700000.5"))),
    ("replaces _update_c_d on the class", replace_placement_on_class),
    ("shadows _has_metric on the instance", shadow_has_metric),
    ("rebinds _GOLDEN_RATIO", rebind_golden_ratio),
    ("adds a class property named like a field", class_property_for_a_field),
]


def run_with_caller_code(impl, act, at):
    global act_arguments
    namespace = model if impl is PlainIterator else aurisect
    cls = type("Sub", (impl,), {"placements": 0})
    it = cls(1, 10 ** 6)
    act_arguments = (it, cls, namespace)
    golden_ratio = namespace._GOLDEN_RATIO
    trace = []
    try:
        for step in range(60):
            if step == at:
                Metric.armed = act
            try:
                resolution, report = next(it)
            except StopIteration:
                trace.append("stop")
                break
            except Exception as error:
                trace.append((type(error).__name__, str(error)))
                break
            trace.append(resolution)
            report(Metric(-abs(resolution - 123456)))
    finally:
        namespace._GOLDEN_RATIO = golden_ratio
        Metric.armed = None
    fields = {name: value for name, value in own_fields(it).items() if name != "_resolution2metric"}
    store = {resolution: metric.value for resolution, metric in vars(it).get("_resolution2metric", {}).items()}
    return trace, fields, store, cls.placements


@pytest.mark.parametrize("at", [2, 5])
@pytest.mark.parametrize("title, act", CALLER_CODE, ids=[c[0] for c in CALLER_CODE])
def test_caller_code_inside_a_step_acts_as_in_the_plain_class(title, act, at):
    got = run_with_caller_code(AurisectIterator, act, at)
    assert got == run_with_caller_code(PlainIterator, act, at)
    # The change showed: the search went otherwise than without it.
    assert got != run_with_caller_code(AurisectIterator, None, at)


# --- the guards: each way of failing leaves the reads to be made afresh -------


class Moves:
    """A key or a number whose comparison or division is the caller's code:
    once armed, it moves the iterator's probes (or ends) as it runs."""

    def __init__(self, hash_of, act):
        self.hash_of, self.act, self.armed = hash_of, act, False

    def __hash__(self):
        return hash(self.hash_of)

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            self.act()
        return False


def next_proposal(steps):
    it = PlainIterator(1, 10 ** 6)
    for _ in range(steps):
        resolution, report = next(it)
        report(-abs(resolution - 123456))
    return next(it)[0]


def moving_store_key(it, namespace):
    # Equal in hash to the resolution the next call proposes, which the store
    # does not hold yet: the store's lookup of that probe compares it.
    def move():
        it._c, it._d = it._c + 1000.5, it._d + 1000.5

    key = Moves(next_proposal(3), move)
    it._resolution2metric[key] = 0
    return key


def moving_namespace_key(it, namespace):
    # Put before the golden ratio in the lookup's probing order (taken out
    # and put back after the key), so that each lookup compares the key.
    key = Moves("_GOLDEN_RATIO", lambda: setattr(it, "_a", it._a + 5000))
    ratio = vars(namespace).pop("_GOLDEN_RATIO")
    vars(namespace)[key] = 0
    namespace._GOLDEN_RATIO = ratio
    return key


class MovingRatio(float):
    """The golden ratio as a float subclass: dividing by it runs its
    __rtruediv__ first."""

    def __rtruediv__(self, other):
        if MovingRatio.act is not None:
            act, MovingRatio.act = MovingRatio.act, None
            act()
        return float(other) / float(self)


def moving_ratio(it, namespace):
    namespace._GOLDEN_RATIO = MovingRatio(namespace._GOLDEN_RATIO)
    MovingRatio.act = lambda: setattr(it, "_b", it._b - 7000.25)
    return MovingRatio


GUARD_BREAKERS = [moving_store_key, moving_namespace_key, moving_ratio]


def run_with_guard_broken(impl, breaker):
    namespace = model if impl is PlainIterator else aurisect
    golden_ratio = namespace._GOLDEN_RATIO
    it = impl(1, 10 ** 6)
    trace = []
    armed = None
    try:
        for step in range(40):
            if step == 3:
                armed = breaker(it, namespace)
                if isinstance(armed, Moves):
                    armed.armed = True
            try:
                resolution, report = next(it)
            except StopIteration:
                trace.append("stop")
                break
            trace.append(resolution)
            report(-abs(resolution - 123456))
    finally:
        namespace._GOLDEN_RATIO = golden_ratio
        MovingRatio.act = None
        for key in [k for k in vars(namespace) if isinstance(k, Moves)]:
            del vars(namespace)[key]
    return trace, {name: value for name, value in vars(it).items() if name != "_resolution2metric"}


@pytest.mark.parametrize("breaker", GUARD_BREAKERS, ids=[b.__name__ for b in GUARD_BREAKERS])
def test_code_run_by_a_lookup_or_the_golden_ratio_is_seen_by_the_reads_after_it(breaker):
    got = run_with_guard_broken(AurisectIterator, breaker)
    assert got == run_with_guard_broken(PlainIterator, breaker)
    assert got != run_with_guard_broken(AurisectIterator, lambda it, namespace: None)


# --- lookups through a key of the caller's -------------------------------------
#
# A key in the instance dictionary whose hash is a name's sees every lookup
# of that name there: its __eq__ runs for each (more than once when the
# lookup's probes pass its slot again, which depends on the dictionary's
# size and history: the count of one lookup is taken on the same
# dictionary). A method shadowed by the instance, and a field that is
# missing, are looked up once for each read the plain class makes of them.
# (The interpreter's own attribute caches of warm code, from 3.10 on, look
# a missing attribute up once more after their lookup missed: the plain
# class's reads are counted, not its lookups.)


class CountingKey:
    def __init__(self, name, seen):
        self.hash = hash(name)
        self.seen = seen

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        self.seen.append(other)
        return False


def shadow_method(name):
    def prepare(it):
        original = getattr(it, name)
        setattr(it, name, lambda *args: original(*args))

    return prepare


def delete_field(name):
    def prepare(it):
        delattr(it, name)

    return prepare


def three_steps(it):
    """What three calls of next() give, reporting each proposal; the exception that ends them."""
    outcome = []
    for _ in range(3):
        try:
            resolution, cb = next(it)
        except (AttributeError, StopIteration) as exc:
            name = type(it).__name__
            outcome.append((type(exc), tuple(a.replace(name, "<class>") for a in exc.args)))
            break
        outcome.append(resolution)
        cb(peaked(resolution))
    return outcome


def two_measured(cls, prepare, extra_key=None):
    it = cls(32, 224)
    for resolution, cb in it:
        if len(it._resolution2metric) == 2:
            break
        cb(peaked(resolution))
    if extra_key is not None:
        fields = dict(it.__dict__)
        it.__dict__ = {extra_key: None}
        it.__dict__.update(fields)
    prepare(it)
    return it


@pytest.mark.parametrize(
    "name, prepare",
    [(name, shadow_method(name)) for name in LOOKED_UP]
    + [(name, delete_field(name)) for name in ["_a", "_b", "_tol", "_c", "_d", "_resolution2metric"]],
)
def test_a_shadowed_method_or_a_missing_field_is_looked_up_once_a_read(name, prepare):
    seen = []
    it = two_measured(AurisectIterator, prepare, CountingKey(name, seen))
    del seen[:]
    # One lookup of the name, to count what one costs here: a shadow is found, a deleted field not.
    assert (name in it.__dict__) == (name in LOOKED_UP)
    per_lookup = len(seen)
    assert per_lookup >= 1
    del seen[:]
    outcome = three_steps(it)
    lookups = len(seen)

    reads = []

    class Reading(PlainIterator):
        def __getattribute__(self, attribute):
            if attribute == name:
                reads.append(attribute)
            return object.__getattribute__(self, attribute)

    plain = two_measured(Reading, prepare)
    del reads[:]
    assert [a if isinstance(a, int) else (a[0], tuple(t.replace("Reading", "<class>") for t in a[1]))
            for a in three_steps(plain)] == outcome
    assert lookups == per_lookup * len(reads)
