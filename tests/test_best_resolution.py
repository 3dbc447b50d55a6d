"""The best_resolution query over the metric store."""

import builtins
import inspect

import pytest

from ovra.experimental.resolution_search import aurisect

from reference import read_only_property_errors
from support import report

AurisectIterator = aurisect.AurisectIterator
KEY_QUALNAME = "AurisectIterator.best_resolution.<locals>.<lambda>"
NAN = float("nan")


@pytest.fixture
def it():
    return AurisectIterator(32, 224)


def builtin_error(fn):
    try:
        fn()
    except Exception as exc:
        return type(exc), exc.args
    raise AssertionError("no error")


def test_empty_store_raises_max_error(it):
    expected = builtin_error(lambda: max([]))
    with pytest.raises(ValueError) as ei:
        it.best_resolution
    assert (type(ei.value), ei.value.args) == expected
    # Handing out pairs marks nothing as measured.
    next(it)
    it._create_resolution_metric_cb_pair(151)
    with pytest.raises(ValueError) as ei:
        it.best_resolution
    assert ei.value.args == expected[1]


# The ids are the same in every process (pytest-xdist's workers must agree), so the
# plain object is named rather than shown with its address.
@pytest.mark.parametrize("metric", [None, "text", object(), NAN, [3]],
                         ids=lambda metric: "object()" if type(metric) is object else repr(metric))
def test_single_report_wins_whatever_the_metric(it, metric):
    report(it, 120.4, metric)
    assert it.best_resolution == 120


@pytest.mark.parametrize(
    "reports, best",
    [
        ([(215, 0.71), (329, 0.74)], 329),
        ([(329, 0.74), (215, 0.71)], 329),
        ([(14, 0.9), (16, 0.9)], 14),
        ([(16, 0.9), (14, 0.9)], 16),
        ([(14, 0.5), (16, 0.6), (14, 0.7)], 14),
        ([(14, 0.6), (16, 0.7), (16, 0.5)], 14),
        ([(14, NAN), (16, 0.5)], 14),
        ([(14, 0.5), (16, NAN)], 14),
        ([(14, NAN), (16, 0.5), (18, 0.9)], 14),
        ([(14, 0.5), (16, NAN), (18, 0.9)], 18),
        ([(14, 1), (16, 0.5)], 14),
        ([(14, 0.5), (16, 1)], 16),
        ([(14, 1), (16, 1.0)], 14),
        ([(14, -3), (16, -2), (18, -7)], 16),
        # A float best, then an int, then floats again on either side.
        ([(14, 0.5), (16, 2), (18, 1.5), (20, 2.5)], 20),
        ([(14, 2.0), (16, 3), (18, 2.5), (20, 3.0)], 16),
        ([(14, 2 ** 60), (16, float(2 ** 60)), (18, 2 ** 60 + 1)], 18),
        ([(14, float(2 ** 60)), (16, 2 ** 60 + 1), (18, float(2 ** 60 + 2))], 16),
    ],
)
def test_best_of_stored_metrics(it, reports, best):
    for resolution, metric in reports:
        report(it, resolution, metric)
    before = list(it._resolution2metric.items())
    assert it.best_resolution == best
    assert list(it._resolution2metric.items()) == before


class Logged:
    def __init__(self, name, log, bigger):
        self.name, self.log, self.bigger = name, log, bigger

    def __gt__(self, other):
        self.log.append((self.name, other.name))
        return self.bigger


def test_later_metric_is_left_operand_and_truth_value_counts(it):
    log = []
    report(it, 10, Logged("a", log, "yes"))
    report(it, 11, Logged("b", log, ""))
    report(it, 12, Logged("c", log, 1))
    report(it, 13, Logged("d", log, 0))
    assert it.best_resolution == 12
    assert log == [("b", "a"), ("c", "a"), ("d", "c")]


def test_uncomparable_metrics_raise_type_error(it):
    report(it, 14, "a")
    report(it, 16, 0.5)
    expected = builtin_error(lambda: 0.5 > "a")
    with pytest.raises(TypeError) as ei:
        it.best_resolution
    assert (type(ei.value), ei.value.args) == expected


def test_reports_outside_interval_and_after_end_count(it):
    early = []
    for resolution, cb in it:
        early.append(cb)
        cb(-(resolution - 150) ** 2)
        if len(early) > 50:
            break
    assert it.best_resolution == 151
    it._create_resolution_metric_cb_pair(10)[1](5)
    assert it.best_resolution == 10
    early[0](6)  # the first proposal, 105, reported again after the end
    assert it.best_resolution == 105
    with pytest.raises(StopIteration):
        next(it)


def test_result_is_the_stored_key_object(it):
    report(it, 10 ** 6 + 0.2, 0.1)
    report(it, 10 ** 7, 0.3)
    report(it, 10 ** 8, 0.2)
    key = next(k for k in it._resolution2metric if k == 10 ** 7)
    fields = {name: getattr(it, name) for name in ("_a", "_b", "_c", "_d", "_tol")}
    first = it.best_resolution
    second = it.best_resolution
    assert first is key and second is key
    assert type(first) is int
    assert {name: getattr(it, name) for name in fields} == fields


def test_best_resolution_is_read_only(it):
    # from 3.10 on the interpreter's message names the property, from 3.11
    # on its class too: take it from a plain class of the same names
    set_error, del_error = read_only_property_errors("AurisectIterator", "best_resolution")
    report(it, 100, 0.5)
    with pytest.raises(AttributeError) as ei:
        it.best_resolution = 5
    assert (type(ei.value), ei.value.args) == set_error
    with pytest.raises(AttributeError) as ei:
        del it.best_resolution
    assert (type(ei.value), ei.value.args) == del_error
    assert it.best_resolution == 100
    prop = vars(AurisectIterator)["best_resolution"]
    assert type(prop) is property and prop.fset is None and prop.fdel is None


# --- replaced stores ------------------------------------------------------------


class ItemsStore:
    def __init__(self, items):
        self._items = items
        self.calls = 0

    def items(self, *args, **kwargs):
        assert not args and not kwargs
        self.calls += 1
        return self._items


class Unpacks:
    """Subscriptable for the key function, but iterates to a given length."""

    def __init__(self, metric, values):
        self.metric, self.values = metric, values

    def __getitem__(self, index):
        if index == 1:
            return self.metric
        raise IndexError(index)

    def __iter__(self):
        return iter(self.values)


def test_replaced_store_uses_items(it):
    store = ItemsStore([("low", 1), ("high", 5), ("mid", 3)])
    it._resolution2metric = store
    assert it.best_resolution == "high"
    assert store.calls == 1


@pytest.mark.parametrize(
    "item, message",
    [
        (("r", 1, "extra"), "too many values to unpack (expected 2)"),
        (Unpacks(1, ["r", 1, 2, 3]), "too many values to unpack (expected 2)"),
        (Unpacks(1, ["r"]), "need more than 1 value to unpack"),
        (Unpacks(1, []), "need more than 0 values to unpack"),
    ],
    ids=["tuple3", "iter4", "iter1", "iter0"],
)
def test_chosen_item_must_unpack_to_two(it, item, message):
    it._resolution2metric = ItemsStore([item])
    with pytest.raises(ValueError) as ei:
        it.best_resolution
    assert type(ei.value) is ValueError
    assert ei.value.args == (message,)


@pytest.mark.parametrize(
    "item", [["r", 2], Unpacks(2, ["r", 2]), ("r", 2)], ids=["list", "iterable", "tuple"]
)
def test_chosen_item_of_two_values(it, item):
    it._resolution2metric = ItemsStore([("other", 1), item])
    assert it.best_resolution == "r"


@pytest.fixture
def max_spy(monkeypatch):
    real_max = builtins.max
    calls = []

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real_max(*args, **kwargs)

    monkeypatch.setattr(builtins, "max", spy)
    return calls


class Probe:
    """Records how the key function reads it."""

    def __init__(self):
        self.indexes = []

    def __getitem__(self, index):
        self.indexes.append(index)
        return "item"


def test_builtin_max_is_called_with_key_function(it, max_spy):
    view = [(7, 0.1), (8, 0.3)]
    store = ItemsStore(view)
    it._resolution2metric = store
    del max_spy[:]
    assert it.best_resolution == 8
    assert len(max_spy) == 1
    args, kwargs = max_spy[0]
    assert len(args) == 1 and args[0] is view
    assert list(kwargs) == ["key"]
    key = kwargs["key"]
    assert key.__name__ == "lambda"
    assert key.__qualname__ == KEY_QUALNAME
    assert key.__module__ == "ovra.experimental.resolution_search.aurisect"
    assert key.__annotations__ == {}
    assert str(inspect.signature(key)) == "(x)"
    assert key((1, 2, 3)) == 2
    probe = Probe()
    assert key(probe) == "item"
    assert probe.indexes == [1] and type(probe.indexes[0]) is int
    # A new key function for every read.
    it.best_resolution
    assert len(max_spy) == 2 and max_spy[1][0][0] is view
    assert max_spy[1][1]["key"] is not key


def test_result_of_max_is_unpacked(it, monkeypatch):
    monkeypatch.setattr(builtins, "max", lambda *args, **kwargs: ("chosen", None))
    it._resolution2metric = ItemsStore([])
    assert it.best_resolution == "chosen"


def test_dict_subclass_store_goes_through_items(it, max_spy):
    class Store(dict):
        def items(self):
            return [("from items", 1)]

    it._resolution2metric = Store({5: 2})
    del max_spy[:]
    assert it.best_resolution == "from items"
    assert len(max_spy) == 1
