"""Times the extension against the pure-Python equivalent.

Each workload runs for both implementations in alternation, several rounds;
the best round of each counts. Prints both times, their ratio (extension
over pure Python), the geometric mean of the ratios, and the memory of a
live report callback and of a fresh iterator. Before timing, every workload
is checked to give the same answers in both. Beside each ratio stands the
workload's floor (floor.py): the generic operations it must make, timed
alone in C, over the pure-Python time.

    python bench/run.py            # full run
    python bench/run.py --quick    # sanity checks and one short round
    python bench/run.py --no-floor # without the floor (needs no C compiler)
"""

import argparse
import gc
import math
import os
import sys
import time
import tracemalloc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import floor  # noqa: E402
import pure  # noqa: E402
from ovra.experimental.resolution_search import aurisect  # noqa: E402

IMPLEMENTATIONS = {"module": aurisect.AurisectIterator, "pure": pure.AurisectIterator}


def short_search(cls):
    it = cls(32, 224)
    proposals = []
    for resolution, report in it:
        proposals.append(resolution)
        report(-((resolution - 150) ** 2))
    return proposals, it.best_resolution


def long_search(cls):
    it = cls(1, 10 ** 12, 1)
    proposals = []
    for resolution, report in it:
        proposals.append(resolution)
        report(-abs(resolution - 123456789))
    return proposals, it.best_resolution, it._a, it._b, it._c, it._d


def constructions(cls):
    for _ in range(19):
        cls(32, 224)
    # The twentieth one's fields are what the sanity check compares.
    return vars(cls(32, 224))


def make_filled(cls):
    it = cls(1, 10 ** 6)
    for r in range(2000):
        it._create_resolution_metric_cb_pair(r * 7.3)[1](math.sin(r))
    return it


FILLED = {name: make_filled(cls) for name, cls in IMPLEMENTATIONS.items()}


def best_of_store(cls):
    name = "module" if cls is aurisect.AurisectIterator else "pure"
    return FILLED[name].best_resolution


def pairs(cls, it_cache={}):
    it = it_cache.get(cls)
    if it is None:
        it = it_cache[cls] = cls(32, 224)
    found = []
    for resolution in (40.2, 80.5, 120.5, 160.7, 200.1):
        r, report = it._create_resolution_metric_cb_pair(resolution)
        report(r * 0.5)
        found.append((r, it._has_metric(resolution)))
    return found


WORKLOADS = [
    ("short search 32..224", short_search, 2000),
    ("long search 1..10**12", long_search, 300),
    ("20 constructions", constructions, 2000),
    ("best_resolution of 2,000", best_of_store, 300),
    ("5 pairs made, reported, looked up", pairs, 5000),
]


def same_answers():
    for title, workload, _ in WORKLOADS:
        a = workload(aurisect.AurisectIterator)
        b = workload(pure.AurisectIterator)
        assert repr(a) == repr(b), f"{title}: the implementations disagree:\n{a!r}\n{b!r}"


def time_once(workload, cls, repeat):
    # As timeit does: the cyclic collector is paused while the clock runs,
    # so that neither side pays for collections the other side's garbage
    # brought about.
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        for _ in range(repeat):
            workload(cls)
        return (time.perf_counter() - start) / repeat
    finally:
        gc.enable()


def measure(rounds, scale, floor_of=None):
    rows = []
    for title, workload, repeat in WORKLOADS:
        repeat = max(1, int(repeat * scale))
        best = {name: math.inf for name in IMPLEMENTATIONS}
        for _ in range(rounds):
            for name, cls in IMPLEMENTATIONS.items():
                best[name] = min(best[name], time_once(workload, cls, repeat))
            if floor_of is not None:
                floor_of.time_round(title)
        rows.append((title, best["module"], best["pure"]))
    return rows


def bytes_per(make, count=20000):
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    kept = [make() for _ in range(count)]
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    # The list holding them is not theirs.
    own = after - before - sys.getsizeof(kept)
    del kept
    return own / count


def memory():
    rows = []
    for name, cls in IMPLEMENTATIONS.items():
        it = cls(32, 224)
        # Resolution 150 is a cached small int: the callback's own bytes only.
        callback = bytes_per(lambda: it._create_resolution_metric_cb_pair(150.0)[1])
        iterator = bytes_per(lambda: cls(32, 224), 5000)
        rows.append((name, callback, iterator))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="sanity checks and one short round")
    parser.add_argument("--rounds", type=int, default=25)
    parser.add_argument("--no-floor", action="store_true", help="leave out the floor column")
    args = parser.parse_args()

    same_answers()
    print("both implementations give the same answers on every workload")
    rounds, scale = (1, 0.02) if args.quick else (args.rounds, 1.0)
    floor_of = None
    if not args.no_floor:
        floor_of = floor.Floor(
            [(title, workload) for title, workload, _ in WORKLOADS],
            pure.AurisectIterator,
            len(FILLED["pure"]._resolution2metric),
            time_once,
        )
    rows = measure(rounds, scale, floor_of)
    floor_times = floor_of.times() if floor_of is not None else [None] * len(rows)

    print(f"\nCPython {sys.version.split()[0]}, best of {rounds} round(s)\n")
    print(f"| workload | module | pure Python | ratio | floor | floor ratio |")
    print(f"|---|---:|---:|---:|---:|---:|")
    ratios, floor_ratios = [], []
    for (title, module_time, pure_time), floor_time in zip(rows, floor_times):
        ratio = module_time / pure_time
        ratios.append(ratio)
        if floor_time is None:
            floor_cells = "| |"
        else:
            floor_ratios.append(floor_time / pure_time)
            floor_cells = f"{floor_time * 1e6:.2f} µs | {floor_time / pure_time:.3f} |"
        print(f"| {title} | {module_time * 1e6:.2f} µs | {pure_time * 1e6:.2f} µs | {ratio:.3f} | {floor_cells}")
    geomean = math.exp(sum(map(math.log, ratios)) / len(ratios))
    floor_geomean = (
        f"{math.exp(sum(map(math.log, floor_ratios)) / len(floor_ratios)):.3f} |" if floor_ratios else "|"
    )
    print(f"| geometric mean | | | {geomean:.3f} | | {floor_geomean}")

    print(f"\n| memory | module | pure Python |")
    print(f"|---|---:|---:|")
    mem = {name: (cb, it) for name, cb, it in memory()}
    print(f"| live report callback | {mem['module'][0]:.0f} B | {mem['pure'][0]:.0f} B |")
    print(f"| fresh iterator | {mem['module'][1]:.0f} B | {mem['pure'][1]:.0f} B |")


if __name__ == "__main__":
    main()
