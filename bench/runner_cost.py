"""The runner's own cost: instructions (valgrind's callgrind) per evaluation and per search of
`run_search` with an objective that costs nothing, so that all that is counted is the runner's.

Each search is counted as the difference between a process that makes 1 + REPEAT searches and
one that makes one, divided by REPEAT (start-up and imports cancel out; hash randomisation is
off). The cost per evaluation is the slope between a short search (1..10**3) and a long one
(1..10**15) of the same objective (some costs grow with the number of metrics held, so it is a
mean over the long search); the short search's whole count is shown beside it.

    python bench/runner_cost.py                       # the installed package
    python bench/runner_cost.py --source OTHER/python # another tree's Python layer, same extension
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SCENARIOS = {
    "1 worker": "dict(workers=1)",
    "3 workers": "dict(workers=3)",
    "1 worker, journal": "dict(workers=1, journal=os.path.join(folder, 'j.sqlite'), key='k%d' % i)",
}
SHORT, LONG = 10 ** 3, 10 ** 15

CHILD = """
import os, sys, tempfile
from ovra.experimental.resolution_search import run_search
def objective(resolution):
    return -abs(resolution - 777777)
folder = tempfile.mkdtemp()
high, count = int(sys.argv[1]), int(sys.argv[2])
for i in range(count):
    run_search(objective, 1, high, 1, **{options})
"""


def evaluations(high):
    from ovra.experimental.resolution_search import run_search

    made = []
    run_search(lambda resolution: made.append(resolution) or -abs(resolution - 777777), 1, high, 1)
    return len(made)


def count(options, high, searches, source):
    env = dict(os.environ, PYTHONHASHSEED="0")
    if source:
        env["PYTHONPATH"] = source + os.pathsep + env.get("PYTHONPATH", "")
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "callgrind.out")
        done = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, sys.executable, "-c",
             CHILD.format(options=options), str(high), str(searches)],
            env=env, capture_output=True, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", done.stderr).group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=4)
    parser.add_argument("--source", help="a folder to import the package's Python layer from")
    args = parser.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("runner_cost.py needs valgrind")
    if args.source:
        sys.path.insert(0, args.source)
    short, long = evaluations(SHORT), evaluations(LONG)
    print("| workload | instructions per evaluation | search of 1..10**3 (%d evaluations) |" % short)
    print("|---|---:|---:|")
    for title, options in SCENARIOS.items():
        one = {high: count(options, high, 1, args.source) for high in (SHORT, LONG)}
        more = {high: count(options, high, 1 + args.repeat, args.source) for high in (SHORT, LONG)}
        per_search = {high: (more[high] - one[high]) / args.repeat for high in (SHORT, LONG)}
        per_evaluation = (per_search[LONG] - per_search[SHORT]) / (long - short)
        print("| %s | %.0f | %.0f |" % (title, per_evaluation, per_search[SHORT]))


if __name__ == "__main__":
    main()
