"""Metric store, resolution normalisation and the report callback."""

import gc
import inspect
import sys
import weakref

import pytest

from ovra.experimental.resolution_search import aurisect

from reference import HAVE_VECTORCALL, call_refusal, vectorcall
from support import report

AurisectIterator = aurisect.AurisectIterator
MODULE_NAME = "ovra.experimental.resolution_search.aurisect"
CB_QUALNAME = "AurisectIterator._create_resolution_metric_cb_pair.<locals>.metric_cb"


class HasFloat:
    """Not a number type, but convertible to one."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


@pytest.fixture
def it():
    return AurisectIterator(32, 224)


# --- resolution normalisation ------------------------------------------------

NORMALISATION = [
    (235.4, 235),
    (222.5, 222),
    (223.5, 224),
    (224, 224),
    (224.0, 224),
    (0.5, 0),
    (1.5, 2),
    (2 ** 53 + 1, 2 ** 53),
    (2 ** 63 + 2 ** 10, 2 ** 63),
    (1e20, 10 ** 20),
    (HasFloat(7.5), 8),
    (HasFloat(-3.5), -4),
    (-0.5, 0),
    (-1.5, -2),
    (-2.5, -2),
    (-0.4, 0),
    (True, 1),
]


@pytest.mark.parametrize("position, expected", NORMALISATION)
def test_pair_carries_normalised_resolution(it, position, expected):
    pair = it._create_resolution_metric_cb_pair(position)
    assert type(pair) is tuple and len(pair) == 2
    resolution, cb = pair
    assert type(resolution) is int
    assert resolution == expected == round(float(position))
    assert it._resolution2metric == {}


@pytest.mark.parametrize("position, expected", NORMALISATION)
def test_report_is_keyed_by_normalised_int(it, position, expected):
    cb = it._create_resolution_metric_cb_pair(position)[1]
    cb("m")
    assert list(it._resolution2metric.items()) == [(expected, "m")]
    assert type(next(iter(it._resolution2metric))) is int
    assert it._has_metric(position) is True
    assert it._has_metric(float(expected)) is True
    assert it._get_metric(position) == "m"


@pytest.mark.parametrize(
    "position, measured",
    [(223.6, True), (224, True), (224.4, True), (223.5, True), (224.5, True),
     (224.6, False), (222.5, False), (225.5, False)],
)
def test_has_metric_normalises_its_argument(it, position, measured):
    report(it, 224, 0.5)
    assert it._has_metric(position) is measured
    assert it._has_metric(resolution=position) is measured


OPERATIONS = ["_create_resolution_metric_cb_pair", "_has_metric", "_get_metric"]


@pytest.mark.parametrize("name", OPERATIONS)
@pytest.mark.parametrize("bad", ["224", b"224", None, [224]])
def test_non_number_raises_type_error(it, name, bad):
    report(it, 224, 0.5)
    with pytest.raises(TypeError):
        getattr(it, name)(bad)
    assert it._resolution2metric == {224: 0.5}


@pytest.mark.parametrize("name", OPERATIONS)
@pytest.mark.parametrize(
    "value, exc_type",
    [(float("inf"), OverflowError), (float("-inf"), OverflowError),
     (float("nan"), ValueError), (HasFloat(float("nan")), ValueError)],
)
def test_unroundable_raises_like_builtin_round(it, name, value, exc_type):
    with pytest.raises(exc_type) as builtin:
        round(float(value))
    with pytest.raises(exc_type) as ei:
        getattr(it, name)(value)
    assert type(ei.value) is exc_type
    assert ei.value.args == builtin.value.args
    assert it._resolution2metric == {}


def test_float_conversion_error_propagates(it):
    class Boom(Exception):
        pass

    class Bad:
        def __float__(self):
            raise Boom("no float")

    for name in OPERATIONS:
        with pytest.raises(Boom):
            getattr(it, name)(Bad())


# --- membership and reading ---------------------------------------------------


def test_has_metric_returns_bool_singletons(it):
    assert it._has_metric(100) is False
    report(it, 100, 0)
    assert it._has_metric(100) is True


@pytest.mark.parametrize("contains, expected", [(1, True), ("yes", True), (0, False), ("", False)])
def test_has_metric_converts_membership_to_bool(it, contains, expected):
    class Store:
        def __contains__(self, key):
            self.asked = key
            return contains

    store = Store()
    it._resolution2metric = store
    assert it._has_metric(99.6) is expected
    assert store.asked == 100 and type(store.asked) is int


@pytest.mark.parametrize("metric", [object(), None, "text", float("nan"), [1, 2]])
def test_get_metric_returns_stored_object(it, metric):
    report(it, 150.2, metric)
    assert it._resolution2metric[150] is metric
    assert it._get_metric(149.7) is metric
    assert it._get_metric(resolution=150) is metric


@pytest.mark.parametrize(
    "position, text",
    [(224, "224"), (223.6, "224"), (-3.5, "-4"), (2 ** 53 + 1, "9007199254740992")],
)
def test_get_metric_missing_raises_chained_runtime_error(it, position, text):
    report(it, 100, 0.5)
    try:
        it._get_metric(position)
    except RuntimeError as exc:
        err = exc
    else:
        pytest.fail("no RuntimeError")
    assert type(err) is RuntimeError
    assert err.args == ("Cannot find metric value for resolution = " + text,)
    assert str(err) == "Cannot find metric value for resolution = " + text
    ctx = err.__context__
    assert type(ctx) is KeyError
    assert ctx.args == (int(text),) and type(ctx.args[0]) is int
    assert ctx.__context__ is None
    assert err.__cause__ is None
    assert err.__suppress_context__ is False
    # Outside any handler, nothing is left as the handled exception.
    assert sys.exc_info() == (None, None, None)
    assert it._resolution2metric == {100: 0.5}


def test_get_metric_inside_callers_except_block(it):
    try:
        raise ZeroDivisionError("caller's own")
    except ZeroDivisionError as caller:
        try:
            it._get_metric(224)
        except RuntimeError as exc:
            err = exc
        assert sys.exc_info()[1] is caller
        key_error = err.__context__
        assert type(key_error) is KeyError
        assert key_error.__context__ is caller
        # A successful read inside the block leaves the caller's exception too.
        report(it, 224, 0.1)
        assert it._get_metric(224) == 0.1
        assert sys.exc_info()[1] is caller
    assert sys.exc_info() == (None, None, None)


def test_key_error_subclass_from_replaced_store_is_caught(it):
    class MissingKey(KeyError):
        pass

    class Store:
        def __getitem__(self, key):
            raise MissingKey(key)

    it._resolution2metric = Store()
    with pytest.raises(RuntimeError) as ei:
        it._get_metric(7.2)
    assert ei.value.args == ("Cannot find metric value for resolution = 7",)
    assert type(ei.value.__context__) is MissingKey
    assert ei.value.__context__.args == (7,)


@pytest.mark.parametrize("exc", [IndexError("idx"), LookupError("lookup"), ZeroDivisionError("zero")])
def test_other_errors_from_replaced_store_propagate(it, exc):
    class Store:
        def __getitem__(self, key):
            raise exc

    it._resolution2metric = Store()
    with pytest.raises(type(exc)) as ei:
        it._get_metric(7)
    assert ei.value is exc


def test_replaced_store_item_is_returned_unchanged(it):
    sentinel = object()

    class Store:
        def __getitem__(self, key):
            self.asked = key
            return sentinel

    store = Store()
    it._resolution2metric = store
    assert it._get_metric(41.5) is sentinel
    assert store.asked == 42 and type(store.asked) is int


EXPECTED_ATTRIBUTE_ERROR = "'AurisectIterator' object has no attribute '_resolution2metric'"


@pytest.mark.parametrize(
    "operation",
    [
        lambda it: it._has_metric(100),
        lambda it: it._get_metric(100),
        lambda it: it._create_resolution_metric_cb_pair(100)[1](0.5),
        lambda it: it.best_resolution,
    ],
    ids=["has", "get", "report", "best"],
)
def test_deleted_store_raises_attribute_error(it, operation):
    cb = it._create_resolution_metric_cb_pair(100)[1]
    del it._resolution2metric
    with pytest.raises(AttributeError) as ei:
        operation(it)
    assert type(ei.value) is AttributeError
    assert str(ei.value) == EXPECTED_ATTRIBUTE_ERROR
    assert ei.value.__context__ is None
    # A callback handed out before the deletion fails in the same way.
    with pytest.raises(AttributeError):
        cb(0.5)


def test_pair_making_does_not_need_the_store(it):
    del it._resolution2metric
    resolution, cb = it._create_resolution_metric_cb_pair(100.2)
    assert resolution == 100


# --- the report callback -------------------------------------------------------


def test_each_callback_has_annotations_of_its_own(it):
    first = it._create_resolution_metric_cb_pair(100)[1]
    second = it._create_resolution_metric_cb_pair(100)[1]
    first.__annotations__["metric"] = float
    assert second.__annotations__ == {}
    assert first.__annotations__ == {"metric": float}
    # asking for them leaves the callback as it was
    first(0.25)
    assert it._resolution2metric == {100: 0.25}
    assert first.__qualname__ == CB_QUALNAME
    assert str(inspect.signature(first)) == "(metric: float)"
    third = it._create_resolution_metric_cb_pair(101)[1]
    assert third.__annotations__ == {}


def test_callback_attributes(it):
    cb = it._create_resolution_metric_cb_pair(100)[1]
    assert cb.__name__ == "metric_cb"
    assert cb.__qualname__ == CB_QUALNAME
    assert cb.__module__ == MODULE_NAME
    assert cb.__doc__ is None
    assert cb.__annotations__ == {} and type(cb.__annotations__) is dict
    assert cb.__annotations__ is cb.__annotations__
    assert cb.__defaults__ is None
    assert cb.__kwdefaults__ is None
    assert cb.__globals__ is vars(aurisect)
    assert str(inspect.signature(cb)) == "(metric)"
    assert repr(cb).startswith("<function " + CB_QUALNAME + " at 0x")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "metric_cb() takes exactly 1 positional argument (0 given)"),
        ((1, 2), {}, "metric_cb() takes exactly 1 positional argument (2 given)"),
        ((), {"value": 1}, "metric_cb() takes exactly 1 positional argument (0 given)"),
        ((1,), {"metric": 2}, "metric_cb() got multiple values for keyword argument 'metric'"),
        ((), {"metric": 1, "value": 2}, "metric_cb() got an unexpected keyword argument 'value'"),
        ((1,), {"value": 2}, "metric_cb() got an unexpected keyword argument 'value'"),
        ((1,), {5: 2}, "metric_cb() keywords must be strings"),
    ],
)
def test_callback_binding_errors(it, args, kwargs, message):
    cb = it._create_resolution_metric_cb_pair(100)[1]
    # from 3.9 on the interpreter refuses a non-string key itself
    expected = call_refusal("func", args, kwargs) or (message,)
    with pytest.raises(TypeError) as ei:
        cb(*args, **kwargs)
    assert ei.value.args == expected
    assert it._resolution2metric == {}
    if HAVE_VECTORCALL:
        # the keyword names as they are: the callback's own binding answers
        with pytest.raises(TypeError) as ei:
            vectorcall(cb, args, kwargs)
        assert ei.value.args == (message,)
        assert it._resolution2metric == {}


@pytest.mark.parametrize("call", [lambda cb, m: cb(m), lambda cb, m: cb(metric=m)], ids=["pos", "kw"])
def test_callback_stores_metric_and_returns_none(it, call):
    metric = object()
    cb = it._create_resolution_metric_cb_pair(99.8)[1]
    assert call(cb, metric) is None
    assert list(it._resolution2metric) == [100]
    assert it._resolution2metric[100] is metric


def test_callback_writes_into_store_of_reinitialised_iterator(it):
    cb = it._create_resolution_metric_cb_pair(100)[1]
    cb(0.1)
    old_store = it._resolution2metric
    it.__init__(32, 224)
    assert it._resolution2metric == {} and it._resolution2metric is not old_store
    cb(0.2)
    assert it._resolution2metric == {100: 0.2}
    assert old_store == {100: 0.1}


def test_callback_writes_into_replaced_store(it):
    class Recorder:
        def __init__(self):
            self.log = []

        def __setitem__(self, key, value):
            self.log.append((key, value))

    cb = it._create_resolution_metric_cb_pair(100.4)[1]
    recorder = Recorder()
    it._resolution2metric = recorder
    cb("m")
    assert recorder.log == [(100, "m")]
    assert type(recorder.log[0][0]) is int
    fresh = {}
    it._resolution2metric = fresh
    cb("n")
    assert fresh == {100: "n"}
    assert recorder.log == [(100, "m")]


def test_repeated_reports_replace_value_and_keep_place(it):
    cb224 = it._create_resolution_metric_cb_pair(224)[1]
    cb100 = it._create_resolution_metric_cb_pair(100)[1]
    cb224(0.7)
    cb100(0.1)
    cb224(0.9)
    assert list(it._resolution2metric.items()) == [(224, 0.9), (100, 0.1)]


def test_each_pair_has_its_own_callback(it):
    pair1 = it._create_resolution_metric_cb_pair(100)
    pair2 = it._create_resolution_metric_cb_pair(100.3)
    assert pair1 is not pair2
    assert pair1[0] == pair2[0] == 100
    assert pair1[1] is not pair2[1]
    pair1[1](0.1)
    pair2[1](0.2)
    assert it._resolution2metric == {100: 0.2}
    pair1[1](0.3)
    assert it._resolution2metric == {100: 0.3}


def test_callback_resolution_is_fixed_when_made(it):
    cb = it._create_resolution_metric_cb_pair(it._c)[1]
    it._c = 200.0
    it._a = 150
    cb(0.5)
    assert it._resolution2metric == {105: 0.5}


# --- lifetime -----------------------------------------------------------------


def test_callback_keeps_iterator_alive():
    iterator = AurisectIterator(32, 224)
    cb = iterator._create_resolution_metric_cb_pair(100)[1]
    referents = gc.get_referents(cb)
    holds_iterator = any(obj is iterator for obj in referents)
    del referents
    assert holds_iterator
    ref = weakref.ref(iterator)
    del iterator
    gc.collect()
    alive = ref() is not None
    assert alive
    cb(0.5)
    store = ref()._resolution2metric
    assert store == {100: 0.5}
    del cb
    # Plain reference counting frees it: no collector run needed.
    assert ref() is None


def test_cycle_through_callback_is_collected():
    iterator = AurisectIterator(32, 224)
    iterator.keep = iterator._create_resolution_metric_cb_pair(100)[1]
    ref = weakref.ref(iterator)
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        del iterator
        still_there = ref() is not None
        gc.collect()
    finally:
        if was_enabled:
            gc.enable()
    assert still_there
    assert ref() is None
