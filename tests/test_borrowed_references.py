"""Callers' code that runs in the middle of the module's own lookups.

A dictionary lookup compares keys with ``__eq__``, a store drops the value it
replaces, a comparison or a key function calls back: any of them can replace
the very dictionary, store or object that the module is working on. The
module must own what it uses across each of them, as the interpreter does.

Every case runs in a child process (this file is also the child's script), so
that a crash is a failed test and not a dead test run. The child makes the
same hostile setup on the module's class and on the pure-Python model, runs
the same operation on both and prints what came out; the parent requires the
same outcome from both, and that the hostile code did run.

The hostile key is a ``str`` subclass with the hash of one name, placed in
the instance dictionary ahead of that name, so that the lookup of the name
compares with it. Its n-th comparison replaces the instance dictionary by a
copy with fresh, equal values, so that the old dictionary and its values are
freed, and then fills memory with padding so that the freed blocks are
reused. Each name is attacked at every one of its lookups and stores.
"""

import gc
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

FIELDS = ["_min_resolution", "_max_resolution", "_tol", "_a", "_b", "_c", "_d",
          "_resolution2metric"]
METHODS = ["_has_metric", "_get_metric", "_create_resolution_metric_cb_pair",
           "_update_c_d"]

# ---------------------------------------------------------------------------
# Child side: the hostile objects and the operations


PADDING = []


def pad():
    """Allocations of many sizes, kept until the operation ends, so that the
    blocks just freed are reused and a stale pointer reads garbage."""
    PADDING.append([b"\xa5" * n for n in range(0, 640, 8)])
    PADDING.append([[None] * n for n in range(0, 80, 2)])


def fresh(value):
    """An equal object that is not `value`, so that dropping `value` frees it."""
    if type(value) is float:
        return float(repr(value))
    if type(value) is int:
        return int(str(value))
    if type(value) is dict:
        return {fresh(k): fresh(v) for k, v in value.items()}
    return value


def replace_dict(obj, padding):
    obj.__dict__ = {k: fresh(v) for k, v in vars(obj).items() if type(k) is str}
    if padding:
        pad()


class Armed:
    """A key with a borrowed hash whose `nth` comparison runs `action` once;
    every comparison answers unequal."""

    def arm(self, hash_value, nth, action):
        self.hash = hash_value
        self.nth = nth
        self.action = action
        self.calls = 0
        self.fired = False

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        self.calls += 1
        if self.calls == self.nth and self.action is not None:
            self.fired = True
            action, self.action = self.action, None
            action()
        return False


class Collider(Armed, str):
    """A str key with the hash of `name` whose `nth` comparison runs `action`."""

    def __new__(cls, name, nth, action):
        self = str.__new__(cls, "collider")
        self.arm(hash(name), nth, action)
        return self

    def __ne__(self, other):
        return not self.__eq__(other)


def plant(obj, name, nth, padding):
    """Puts a Collider for `name` ahead of every key of obj's dictionary."""
    key = Collider(name, nth, (lambda: replace_dict(obj, padding)) if nth else None)
    entries = {key: None}
    entries.update({k: fresh(v) for k, v in vars(obj).items()})
    obj.__dict__ = entries
    key.calls = 0  # the comparisons of the update above do not count
    return key


def peaked_at(peak):
    return lambda r: -abs(r - peak) + 0.5


def outcome(fn):
    """What fn() gave, in a form that compares across the two classes."""
    try:
        value = fn()
    except StopIteration:
        return ["stop"]
    except Exception as exc:  # compared by type and text with the model
        return ["error", type(exc).__name__, str(exc)]
    if isinstance(value, tuple) and len(value) == 2 and callable(value[1]):
        return ["pair", value[0]]
    return ["value", repr(value)]


def state(it):
    return {k: repr(v) for k, v in vars(it).items() if type(k) is str}


def search(it, metric, cap=60):
    """Drives a search to its end; the proposals, then the best."""
    log = []
    for _ in range(cap):
        step = outcome(lambda: next(it))
        if step[0] != "pair":
            log.append(step)
            break
        _, cb = it._create_resolution_metric_cb_pair(step[1])
        cb(metric(step[1]))
        log.append(step)
    log.append(outcome(lambda: it.best_resolution))
    return log


def measured(cls, peak, count):
    """A fresh search of 32.0 to 224.5 after `count` reported metrics."""
    it = cls(32.0, 224.5)
    metric = peaked_at(peak)
    for _ in range(count):
        resolution, cb = next(it)
        cb(metric(resolution))
    return it


# Each operation: (setup, run); setup(cls) gives the object, run(it) what
# comes out. The collider is planted between the two.
OPERATIONS = {
    "search": (lambda cls: cls(32.0, 224.5), lambda it: search(it, peaked_at(150))),
    "search-left-better": (lambda cls: cls(32.0, 224.5), lambda it: search(it, peaked_at(40))),
    "next-after-both-measured": (lambda cls: measured(cls, 60, 2), lambda it: outcome(lambda: next(it))),
    "construction-again": (lambda cls: cls(32.0, 224.5), lambda it: outcome(lambda: it.__init__(10.0, 99.5))),
    "properties": (lambda cls: measured(cls, 150, 1),
                   lambda it: [outcome(lambda: it.min_resolution), outcome(lambda: it.max_resolution),
                               outcome(lambda: it.tol)]),
    "best_resolution": (lambda cls: measured(cls, 150, 2), lambda it: outcome(lambda: it.best_resolution)),
    "report": (lambda cls: cls(32.0, 224.5),
               lambda it: [outcome(lambda: it._create_resolution_metric_cb_pair(77.0)[1](fresh(3.5))),
                           outcome(lambda: it._has_metric(77.4)), outcome(lambda: it._get_metric(76.6))]),
}


def classes():
    sys.path.insert(0, HERE)
    from model import ModelIterator
    from ovra.experimental.resolution_search.aurisect import AurisectIterator

    class UncachedModel(ModelIterator):
        """The model with every attribute access on the generic path, as the
        module's own are: the interpreter's attribute caches (3.10 on) skip
        some dictionary lookups, and with them the colliding key's
        comparisons, which would then land on other accesses than the
        module's."""

        def __getattribute__(self, name):
            return object.__getattribute__(self, name)

        def __setattr__(self, name, value):
            # The interpreter's own assignment does not hold the dictionary
            # it stores into (3.11 on: a key's __eq__ that replaces it frees
            # it mid-store); the module holds it, and so does the model.
            held = object.__getattribute__(self, "__dict__")
            object.__setattr__(self, name, value)
            del held

    return AurisectIterator, UncachedModel


def comparisons(cls, name, operation):
    """How often `operation` compares `name` with a colliding key."""
    setup, run = OPERATIONS[operation]
    it = setup(cls)
    key = plant(it, name, 0, False)
    run(it)
    return key.calls


# The module's stores hold the dictionary they store into on every
# interpreter, so the padding that would expose a freed one runs everywhere.
PADDED_STORES = True


def attack_name(name, operation, rounds):
    """Every comparison of `name` in `operation` attacked in turn, `rounds`
    times each; the model runs without padding (its own reads hold what they
    use; its stores go through the interpreter's assignment, which does not,
    and padding would only test the interpreter)."""
    module_class, model_class = classes()
    setup, run = OPERATIONS[operation]
    count = comparisons(model_class, name, operation)
    results = {"count": count, "module": [], "model": [], "fired": []}
    for nth in range(1, count + 1):
        model = setup(model_class)
        key = plant(model, name, nth, False)
        expected = [run(model), state(model)]
        results["model"].append(expected)
        fired = key.fired
        for _ in range(rounds):
            it = setup(module_class)
            key = plant(it, name, nth, PADDED_STORES)
            got = [run(it), state(it)]
            fired = fired and key.fired
            del it, key
            PADDING.clear()
            if got != expected:
                break
        results["module"].append(got)
        results["fired"].append(fired)
    return results


def child(argv):
    case = argv[0]
    rounds = int(argv[1])
    if case == "name":
        result = {operation: attack_name(argv[2], operation, rounds) for operation in OPERATIONS}
    else:
        result = SPECIAL[case](rounds)
    print(json.dumps(result))


class Hashed(Armed):
    """A key of the caller's in the metric store, with the hash of a
    resolution, whose `nth` comparison runs `action`."""

    def __init__(self, resolution, nth, action):
        self.arm(hash(resolution), nth, action)

    def __repr__(self):
        return "Hashed(%d)" % self.hash


def replace_store(it, padding):
    it._resolution2metric = {k: v for k, v in it._resolution2metric.items() if type(k) is int}
    if padding:
        pad()


def attack_each(make, run, rounds):
    """`make(cls, nth, padding)` gives (object, fired()), `run(object)` the
    outcome; nth 0 only counts the hostile calls, on the model."""
    module_class, model_class = classes()
    probe, count_of = make(model_class, 0, False)
    run(probe)
    count = count_of()
    results = {"count": count, "module": [], "model": [], "fired": []}
    for nth in range(1, count + 1):
        model, fired = make(model_class, nth, False)
        expected = [run(model), state(model)]
        results["model"].append(expected)
        all_fired = fired()
        for _ in range(rounds):
            it, fired = make(module_class, nth, True)
            got = [run(it), state(it)]
            all_fired = all_fired and fired()
            del it
            PADDING.clear()
            if got != expected:
                break
        results["module"].append(got)
        results["fired"].append(all_fired)
    return results


def store_key(rounds):
    """A key in the metric store that collides with every resolution the
    search looks up, stores or scans for, and replaces the store."""
    def make(cls, nth, padding):
        it = cls(32.0, 224.5)
        keys = [Hashed(r, 0, None) for r in (105, 151, 133, 122, 140, 115)]
        it._resolution2metric = {key: -1e9 for key in keys}
        counter = Hashed(0, 0, None)

        def action():
            replace_store(it, padding)

        # Every comparison of any of the keys counts; the nth runs the action.
        def eq(key, other, calls=[0]):
            calls[0] += 1
            counter.calls = calls[0]
            if calls[0] == nth:
                counter.fired = True
                action()
            return False
        for key in keys:
            key.__class__ = type("Hashed", (Hashed,), {"__eq__": eq, "__hash__": Hashed.__hash__})
        return it, (lambda: counter.fired) if nth else (lambda: counter.calls)
    return attack_each(make, lambda it: search(it, peaked_at(150)), rounds)


class Metric(float):
    """A metric whose comparisons call back; the nth runs ACTION."""

    calls = 0
    nth = 0
    action = None
    fired = False

    def __gt__(self, other):
        Metric.calls += 1
        if Metric.calls == Metric.nth and Metric.action is not None:
            Metric.fired = True
            action, Metric.action = Metric.action, None
            action()
        return float(self) > float(other)


def metric_actions(what):
    def make(cls, nth, padding):
        it = cls(32.0, 224.5)
        Metric.calls, Metric.nth, Metric.fired = 0, nth, False
        actions = {
            "replaces-dict": lambda: replace_dict(it, padding),
            "replaces-store": lambda: replace_store(it, padding),
            "clears-store": lambda: (it._resolution2metric.clear(), padding and pad()),
        }
        Metric.action = actions[what] if nth else None
        return it, (lambda: Metric.fired) if nth else (lambda: Metric.calls)

    def run(it):
        return search(it, lambda r: Metric(-abs(r - 150) + 0.5))
    return make, run


class Doomed(float):
    """A field's value whose finalizer replaces its iterator's dictionary."""

    target = None
    padding = False
    finalized = 0

    def __del__(self):
        Doomed.finalized += 1
        it = Doomed.target
        if it is not None:
            replace_dict(it, Doomed.padding)
            # Fresh dictionaries take the memory of the one just freed.
            PADDING.append([{} for _ in range(8)])


def finalizers(rounds):
    """Fields whose old values, dropped by the search's own stores, replace
    the instance dictionary from their finalizers. The dictionary is the
    one shared with the class's keys, as after a plain construction."""
    module_class, model_class = classes()

    def run(cls, padding):
        it = cls(32.0, 224.5)
        for field in ("_a", "_b", "_c", "_d"):
            setattr(it, field, Doomed(getattr(it, field)))
        Doomed.target, Doomed.padding, Doomed.finalized = it, padding, 0
        log = search(it, peaked_at(40)), state(it)
        Doomed.target = None
        finalized = Doomed.finalized
        PADDING.clear()
        return [log, finalized]

    expected = run(model_class, False)
    got = [run(module_class, True) for _ in range(rounds)]
    return {"count": expected[1], "model": [expected] * rounds, "module": got, "fired": [g[1] > 0 for g in got]}


def module_global(rounds):
    """A key in the module's namespace that collides with _GOLDEN_RATIO and
    rebinds it (to an equal, fresh float) from its comparison."""
    module_class, model_class = classes()
    import model as model_module
    module = sys.modules[module_class.__module__]

    def make(cls, nth, padding):
        namespace = vars(module if cls is module_class else model_module)
        entries = [(k, v) for k, v in namespace.items() if type(k) is str and k != "_GOLDEN_RATIO"]
        ratio = namespace["_GOLDEN_RATIO"]

        def action():
            namespace["_GOLDEN_RATIO"] = fresh(namespace["_GOLDEN_RATIO"])
            if padding:
                pad()
        key = Collider("_GOLDEN_RATIO", nth, None)
        # The namespace is laid out afresh, with the same keys in the same
        # order, every time: how often a lookup of the name meets the key on
        # its probe chain depends on the table's layout, and a table grown by
        # the deletions and insertions of many rounds is laid out differently
        # after each resize.
        namespace.clear()
        namespace.update(entries)
        namespace[key] = None
        namespace["_GOLDEN_RATIO"] = fresh(ratio)
        key.calls = 0
        key.action = action if nth else None
        return cls(32.0, 224.5), (lambda: key.fired) if nth else (lambda: key.calls)
    # The model's global lookups are the interpreter's, whose number of
    # comparisons varies with the string hashes; rebinding to an equal value
    # leaves the search as it is, so every attacked lookup of the module's
    # compares with one undisturbed search of the model.
    run = lambda it: search(it, peaked_at(150))
    expected = [run(model_class(32.0, 224.5)), None]
    probe, count_of = make(module_class, 0, False)
    run(probe)
    count = count_of()
    results = {"count": count, "module": [], "model": [], "fired": []}
    for nth in range(1, count + 1):
        fired = True
        for _ in range(rounds):
            it, fired_now = make(module_class, nth, True)
            got = [run(it), None]
            fired = fired and fired_now()
            del it
            PADDING.clear()
        results["module"].append(got)
        results["model"].append(expected)
        results["fired"].append(fired)
    return results


SPECIAL = {
    "store-key": store_key,
    "finalizers": finalizers,
    "module-global": module_global,
}
for _what in ("replaces-dict", "replaces-store", "clears-store"):
    SPECIAL["metric-" + _what] = (lambda what: lambda rounds: attack_each(*metric_actions(what), rounds))(_what)


# ---------------------------------------------------------------------------
# Parent side


def run_child(*args, timeout=60):
    proc = subprocess.run([sys.executable, os.path.abspath(__file__)] + [str(a) for a in args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                          universal_newlines=True, start_new_session=True)
    assert proc.returncode == 0, "child died with %d\n%s" % (proc.returncode, proc.stderr[-3000:])
    return json.loads(proc.stdout.splitlines()[-1])


ROUNDS = 3


@pytest.mark.parametrize("name", FIELDS + METHODS)
def test_dictionary_replaced_during_lookup(name):
    results = run_child("name", ROUNDS, name)
    for operation, result in results.items():
        assert result["module"] == result["model"], operation
        assert all(result["fired"]), operation
    assert sum(result["count"] for result in results.values()) > 0


@pytest.mark.parametrize("case", ["store-key", "metric-replaces-dict", "metric-replaces-store",
                                  "metric-clears-store", "finalizers", "module-global"])
def test_callers_code_replaces_what_the_module_uses(case):
    result = run_child(case, ROUNDS)
    assert result["count"] > 0
    assert result["module"] == result["model"]
    assert all(result["fired"])


if __name__ == "__main__":
    child(sys.argv[1:])
