"""How much speculation shortens a search: 1..10**6, tolerance 1, an objective that sleeps.

For each number of workers W it reports, per objective peak and on average:
- the evaluation times on the critical path, counted in virtual time (every
  evaluation takes one round; an executor that ends them round by round);
- the wall time with the default thread pool and an objective that sleeps a
  fixed time, and its ratio to W = 1.
Every run is checked to give the sequential search's result.

    python bench/runner_workers.py                  # 20 ms per evaluation
    python bench/runner_workers.py --sleep-ms 100 --workers 1,3,7
"""

import argparse
import concurrent.futures
import os
import statistics
import sys
import time

from ovra.experimental.resolution_search import run_search
from ovra.experimental.resolution_search import runner
from ovra.experimental.resolution_search.aurisect import AurisectIterator

# The tests' virtual-time executor: every call takes one round.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from support import RoundExecutor  # noqa: E402

LOW, HIGH, TOL = 1, 10 ** 6, 1


def critical_path(objective, workers):
    executor = RoundExecutor()
    real_wait = runner.wait

    def wait(futures, timeout=None, return_when=concurrent.futures.ALL_COMPLETED):
        futures = list(futures)
        executor.settle_cancelled()
        while not any(f.done() for f in futures) or (
                return_when == concurrent.futures.ALL_COMPLETED and not all(f.done() for f in futures)):
            executor.advance()
        return real_wait(futures, timeout=0, return_when=return_when)

    runner.wait = wait
    try:
        result = run_search(objective, LOW, HIGH, TOL, workers=workers, executor=executor)
    finally:
        runner.wait = real_wait
    return executor.clock, result


def sequential(objective):
    iterator = AurisectIterator(LOW, HIGH, TOL)
    proposals = []
    for resolution, report in iterator:
        proposals.append(resolution)
        report(objective(resolution))
    return proposals, iterator.best_resolution


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sleep-ms", type=float, default=20.0, help="time of one evaluation")
    parser.add_argument("--workers", default="1,2,3,7", help="comma-separated worker counts")
    parser.add_argument("--peaks", default="12345,382001,700000,999000",
                        help="comma-separated positions of the objective's maximum")
    arguments = parser.parse_args()
    workers = [int(w) for w in arguments.workers.split(",")]
    peaks = [int(p) for p in arguments.peaks.split(",")]
    pause = arguments.sleep_ms / 1000.0

    paths = {w: [] for w in workers}
    walls = {w: [] for w in workers}
    made = {w: [] for w in workers}
    for peak in peaks:
        def instant(resolution, peak=peak):
            return -abs(resolution - peak)

        def slow(resolution, peak=peak):
            time.sleep(pause)
            return -abs(resolution - peak)

        expected = sequential(instant)
        for w in workers:
            rounds, result = critical_path(instant, w)
            assert (result.proposals, result.best_resolution) == expected, (peak, w)
            paths[w].append(rounds)
            start = time.perf_counter()
            result = run_search(slow, LOW, HIGH, TOL, workers=w)
            walls[w].append(time.perf_counter() - start)
            assert (result.proposals, result.best_resolution) == expected, (peak, w)
            made[w].append(result.evaluated)
        print("peak %7d: %d evaluations needed; critical path %s; wall %s" % (
            peak, len(expected[0]),
            ", ".join("W=%d %d" % (w, paths[w][-1]) for w in workers),
            ", ".join("W=%d %.3f s" % (w, walls[w][-1]) for w in workers)))

    base_path = statistics.mean(paths[workers[0]])
    base_wall = statistics.mean(walls[workers[0]])
    print()
    print("search %d..%d, tolerance %d, %g ms per evaluation, mean of %d peaks"
          % (LOW, HIGH, TOL, arguments.sleep_ms, len(peaks)))
    print("| workers | critical path (evaluations) | ratio | wall time | ratio | evaluations made |")
    print("|---:|---:|---:|---:|---:|---:|")
    for w in workers:
        path = statistics.mean(paths[w])
        wall = statistics.mean(walls[w])
        print("| %d | %.2f | %.3f | %.3f s | %.3f | %.1f |" % (
            w, path, path / base_path, wall, wall / base_wall, statistics.mean(made[w])))


if __name__ == "__main__":
    main()
