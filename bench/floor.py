"""The floor of each workload: the generic C API operations it must make.

Whatever an implementation does, if it keeps the class's dynamic behaviour
(fields read and written on the instance by name, methods looked up on the
instance) it makes at least these operations: the attribute reads and
writes, the method lookups with their calls, the metric store's dict
operations, the comparisons of metrics and the objects it hands out
(probes, resolutions, pairs with their report callbacks). A second read of
a field, a second lookup of a method and a second store lookup for the same
probe within one call (one call of `__next__`, one construction) can be
told from the first only by code of the caller's that runs in between; in
these workloads none does, so each counts once per call, as the guarded
step makes them. Writes all count. The counts come from running the
pure-Python class with every attribute access, method call and store
operation counted; the cost of each operation comes
from `floor.c`, which times it alone in a C loop through the public C API on
this interpreter. The floor of a workload is the sum of count times cost; its
ratio to the pure-Python time is the best ratio such an implementation
could show.

A workload made of constructions only is measured whole instead: `floor.c`'s
`Init`, a C type whose `tp_init` does only what a construction needs (the
arguments' checks on C integers, the two probes, the store and the ten
stores into the instance dict), subclassed in Python and called from a
Python loop as the workload calls the class: the workload itself is timed on
that class, so that the floor pays the same class call (the loop,
`type_call`, the argument tuple, the instance's making and freeing) as the
module does.

The extension is compiled here for the running interpreter into
`build/bench-floor/` (a C compiler is needed) and is never installed.
"""

import collections
import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig

HERE = os.path.dirname(os.path.abspath(__file__))
FIELDS = {"_min_resolution", "_max_resolution", "_tol", "_a", "_b", "_c", "_d", "_resolution2metric"}
METHODS = {"_has_metric", "_get_metric", "_create_resolution_metric_cb_pair", "_update_c_d"}
# The operations a construction makes (its placement's method and floats, its store).
CONSTRUCTION_ONLY = {"construct", "dict", "float", "method"}


def build():
    """Compiles floor.c for this interpreter (once) and imports it."""
    source = os.path.join(HERE, "floor.c")
    out_dir = os.path.join(HERE, "..", "build", "bench-floor")
    os.makedirs(out_dir, exist_ok=True)
    target = os.path.join(out_dir, "_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(source):
        compiler = os.environ.get("CC") or next(
            (name for name in ("cc", "gcc", "c++", "g++") if shutil.which(name)), "cc"
        )
        include = sysconfig.get_paths()["include"]
        command = [compiler, "-x", "c", "-O2", "-g", "-shared", "-fPIC", "-I" + include, source, "-o", target]
        subprocess.run(command, check=True)
    spec = importlib.util.spec_from_file_location("_floor", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def construction_class(module):
    """The construction's floor as a plain class: `Init`'s tp_init, on an
    instance that keeps its attributes where a plain class's instance does."""

    class Constructed(module.Init):
        pass

    return Constructed


def counter_class(pure_class, counts):
    """The pure-Python class with every generic operation counted."""
    in_init = [0]
    construction_writes = []

    # What the running call (of __next__ or of the constructor) already
    # knows: the fields it read or wrote, the methods it looked up, the
    # probes it rounded and looked up in the store. Outside a call every
    # read is made.
    known = set()
    in_call = [0]

    def first_in_call(what):
        if not in_call[0]:
            return True
        if what in known:
            return False
        known.add(what)
        return True

    def call(function, *args):
        if not in_call[0]:
            known.clear()
        in_call[0] += 1
        try:
            return function(*args)
        finally:
            in_call[0] -= 1

    class Counted(pure_class):
        def __init__(self, *args):
            counts["construct"] += 1
            counts["dict"] += 1
            in_init[0] += 1
            try:
                call(super().__init__, *args)
            finally:
                in_init[0] -= 1

        def __next__(self):
            return call(super().__next__)

        def __getattribute__(self, name):
            if name in FIELDS and first_in_call(name):
                counts["read"] += 1
            elif name in METHODS and first_in_call(name):
                counts["method"] += 1
            return object.__getattribute__(self, name)

        def __setattr__(self, name, value):
            if in_init[0] and len(construction_writes) < 64:
                construction_writes.append(name)
            counts["init write" if in_init[0] else "write"] += 1
            if in_call[0]:
                # What a call writes it knows: no read of it follows.
                known.add(name)
            object.__setattr__(self, name, value)

        def _has_metric(self, resolution):
            if first_in_call(("lookup", resolution)):
                counts["contains"] += 1
                counts["int"] += 1
            return super()._has_metric(resolution)

        def _get_metric(self, resolution):
            if first_in_call(("lookup", resolution)):
                counts["getitem"] += 1
                counts["int"] += 1
            counts["compare"] += 0.5  # yc > yd, once for each two metrics
            return super()._get_metric(resolution)

        def _create_resolution_metric_cb_pair(self, resolution):
            counts["int"] += 1
            counts["pair"] += 1
            r, report = super()._create_resolution_metric_cb_pair(resolution)

            def counted_report(metric):
                counts["setitem"] += 1
                report(metric)

            return r, counted_report

        def _update_c_d(self):
            counts["float"] += 2
            return super()._update_c_d()

    return Counted, construction_writes


def count(workload, pure_class):
    """The operations one run of the workload makes."""
    counts = collections.Counter()
    cls, construction_writes = counter_class(pure_class, counts)
    # A first run sets up what the workload keeps between runs (the pairs
    # workload's iterator); the second is the one counted.
    workload(cls)
    first_construction = tuple(construction_writes[: counts["init write"] // max(counts["construct"], 1)])
    counts.clear()
    workload(cls)
    # The constructions' own field stores are part of each construction.
    counts.pop("init write", None)
    return counts, first_construction


def unit_costs(floor, pure_class, construction_names, repeat=20000, rounds=7):
    """Seconds per operation, best of several rounds."""
    it = pure_class(1, 10 ** 12, 1)
    for resolution, report in it:
        report(-abs(resolution - 123456789))

    class Instance(floor.Base):
        pass

    with_methods = Instance()
    for name in sorted(FIELDS):
        setattr(with_methods, name, getattr(it, name))
    store = {10 ** 8 + 7919 * k: -k for k in range(60)}
    key = int(str(10 ** 8 + 7919 * 30))  # equal to a stored key, not the same object
    values = tuple(getattr(it, name) if name != "_resolution2metric" else {} for name in construction_names)
    names = tuple(sys.intern(name) for name in construction_names)
    probe = float(it._c)
    operations = {
        "read": lambda n: floor.time_read(it, "_a", n),
        "write": lambda n: floor.time_write(it, "_c", probe, n),
        "method": lambda n: floor.time_method(with_methods, "_has_metric", probe, n),
        "construct": lambda n: floor.time_construct(pure_class, names, values, n),
        "contains": lambda n: floor.time_contains(store, key, n),
        "getitem": lambda n: floor.time_getitem(store, key, n),
        "setitem": lambda n: floor.time_setitem(store, key, -30, n),
        "compare": lambda n: floor.time_compare(-5, -7, n),
        "float": lambda n: floor.time_float(n),
        "int": lambda n: floor.time_int(123456789, n),
        "pair": lambda n: floor.time_pair(key, it, n),
        "dict": lambda n: floor.time_dict(n),
    }
    costs = {}
    for name, operation in operations.items():
        costs[name] = min(operation(repeat) for _ in range(rounds))
    return costs


class Floor:
    """The floor of each workload. The operations are counted once; their
    costs are timed once per call of `time_round`, which the benchmark makes
    in every round beside the workloads, so that the best of each cost is
    taken over the same stretch of time as the workloads' best times. A
    workload of constructions only is timed whole, on the floor's class, by
    `time_workload(workload, cls, repeat)` (the benchmark's own timing)."""

    def __init__(self, workloads, pure_class, best_store_size, time_workload):
        self.module = build()
        self.pure_class = pure_class
        self.constructed = construction_class(self.module)
        self.time_workload = time_workload
        self.titles = [title for title, _ in workloads]
        self.counts = []
        self.whole = {}
        self.construction_names = ()
        for index, (title, workload) in enumerate(workloads):
            counts, names = count(workload, pure_class)
            if names:
                self.construction_names = names
            if set(counts) == CONSTRUCTION_ONLY:
                if workload(self.constructed) != workload(pure_class):
                    raise RuntimeError(f"the floor's class does not construct as the class does: {title}")
                self.whole[index] = workload
            elif title.startswith("best_resolution"):
                # One read of the store and one comparison per further
                # metric; the store was filled before the clock started.
                counts = collections.Counter(read=1, compare=best_store_size - 1)
            self.counts.append(counts)
        self.costs = {}
        self.whole_times = {}

    def time_round(self, title=None, repeat=20000):
        """Times the operations once, and a workload timed whole once, in
        the round of that workload (`title`) only, so that it is timed as
        often as the module is."""
        costs = unit_costs(self.module, self.pure_class, self.construction_names, repeat, rounds=1)
        for name, cost in costs.items():
            self.costs[name] = min(cost, self.costs.get(name, cost))
        for index, workload in self.whole.items():
            if title is not None and title != self.titles[index]:
                continue
            elapsed = self.time_workload(workload, self.constructed, max(1, repeat // 10))
            self.whole_times[index] = min(elapsed, self.whole_times.get(index, elapsed))

    def times(self):
        """Floor time of each workload, in seconds, in the order given."""
        return [
            self.whole_times[index]
            if index in self.whole
            else sum(self.costs[name] * number for name, number in counts.items())
            for index, counts in enumerate(self.counts)
        ]
