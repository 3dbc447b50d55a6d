"""Iterators survive pickling and copying in the middle of a search."""

import builtins
import collections
import copy
import pickle
import subprocess
import sys

import pytest

from ovra.experimental.resolution_search.aurisect import AurisectIterator


def metric(resolution):
    return -((resolution - 150) ** 2)


def finish(it):
    """Drives a search to its end; returns the proposals and the final state."""
    proposed = []
    for resolution, report in it:
        proposed.append(resolution)
        report(metric(resolution))
        assert len(proposed) < 1000
    state = {name: value.hex() if isinstance(value, float) else value for name, value in vars(it).items()}
    return proposed, it.best_resolution, state


def half_searched(low=32, high=224, steps=3, tol=None):
    it = AurisectIterator(low, high, tol)
    for _ in range(steps):
        resolution, report = next(it)
        report(metric(resolution))
    return it


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("low, high, tol", [(32, 224, None), (1, 10 ** 12, 1), (0.5, 1000.25, 2.5)])
def test_unpickled_iterator_continues_the_search(protocol, low, high, tol):
    it = half_searched(low, high, tol=tol)
    clone = pickle.loads(pickle.dumps(it, protocol))
    assert type(clone) is AurisectIterator
    assert finish(clone) == finish(it)


def test_an_unproposed_pair_is_proposed_again_after_unpickling():
    it = half_searched()
    pending, _ = next(it)
    clone = pickle.loads(pickle.dumps(it))
    assert next(clone)[0] == pending


def test_unpickled_in_another_process():
    it = half_searched()
    data = pickle.dumps(it)
    expected = finish(it)
    program = (
        "import pickle, sys\n"
        "it = pickle.loads(sys.stdin.buffer.read())\n"
        "proposed = []\n"
        "for resolution, report in it:\n"
        "    proposed.append(resolution)\n"
        "    report(-((resolution - 150) ** 2))\n"
        "print(proposed, it.best_resolution, it._a.hex(), it._b.hex())\n"
    )
    result = subprocess.run([sys.executable, "-c", program], input=data, capture_output=True, check=True)
    assert result.stdout.decode().split() == (
        f"{expected[0]} {expected[1]} {expected[2]['_a']} {expected[2]['_b']}".split()
    )


def test_deepcopy_continues_independently():
    it = half_searched()
    clone = copy.deepcopy(it)
    assert clone._resolution2metric == it._resolution2metric
    assert clone._resolution2metric is not it._resolution2metric
    assert finish(clone) == finish(it)


def test_unpickled_subclass_keeps_its_overrides():
    clone = pickle.loads(pickle.dumps(LoggingIterator(32, 224)))
    assert next(clone)[0] == 105
    assert clone.asked == [105]


class LoggingIterator(AurisectIterator):
    def __init__(self, *args):
        self.asked = []
        super().__init__(*args)

    def _create_resolution_metric_cb_pair(self, resolution):
        pair = super()._create_resolution_metric_cb_pair(resolution)
        self.asked.append(pair[0])
        return pair


@pytest.mark.parametrize("operation", [
    pytest.param(lambda cb: pickle.dumps(cb), id="pickle"),
    pytest.param(lambda cb: pickle.dumps(cb, 0), id="pickle-protocol-0"),
])
def test_report_callbacks_refuse_to_be_pickled(operation):
    _, report = AurisectIterator(32, 224)._create_resolution_metric_cb_pair(150.0)
    with pytest.raises(TypeError) as raised:
        operation(report)
    assert str(raised.value) == (
        "cannot pickle report callback "
        "'AurisectIterator._create_resolution_metric_cb_pair.<locals>.metric_cb': "
        "it belongs to the live iterator that made it"
    )


def key_function():
    seen = []
    original = builtins.max

    def spy(*args, **kwargs):
        seen.append(kwargs["key"])
        return original(*args, **kwargs)

    it = AurisectIterator(32, 224)
    # a store that is not a plain dict is scanned by the builtins' max
    it._resolution2metric = collections.OrderedDict({1: 0.5})
    builtins.max = spy
    try:
        it.best_resolution
    finally:
        builtins.max = original
    return seen[0]


FUNCTIONS = {
    "report-callback": lambda: AurisectIterator(32, 224)._create_resolution_metric_cb_pair(150.0)[1],
    "method": lambda: vars(AurisectIterator)["__next__"],
    "init": lambda: vars(AurisectIterator)["__init__"],
    "property-getter": lambda: vars(AurisectIterator)["best_resolution"].fget,
    "key-function": key_function,
}


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
@pytest.mark.parametrize("make", FUNCTIONS.values(), ids=list(FUNCTIONS))
def test_functions_copy_as_themselves(make, copier):
    function = make()
    assert copier(function) is function


def test_deepcopy_of_a_holder_keeps_the_callback_and_its_iterator():
    it = AurisectIterator(32, 224)
    resolution, report = next(it)
    holder = {"pending": (resolution, report)}
    clone = copy.deepcopy(holder)
    assert clone == holder and clone is not holder
    assert clone["pending"][1] is report
    clone["pending"][1](0.5)
    assert it._resolution2metric == {resolution: 0.5}


def test_an_iterator_holding_its_callback_does_not_pickle():
    it = AurisectIterator(32, 224)
    it.pending = next(it)
    with pytest.raises(TypeError, match="cannot pickle report callback"):
        pickle.dumps(it)


@pytest.mark.parametrize("name", ["__init__", "__next__", "_update_c_d", "_has_metric"])
def test_methods_pickle_by_reference(name):
    method = vars(AurisectIterator)[name]
    assert pickle.loads(pickle.dumps(method)) is method
