"""Counts the instructions (valgrind's callgrind) that one run of each
workload takes, for the extension and for the pure-Python class.

Times drift with the machine's load; instruction counts do not. Each count is
the difference between a process that runs the workload 1 + REPEAT times and
one that runs it once, divided by REPEAT, so that start-up and imports cancel
out; hash randomisation is off so that both processes lay out their dicts
alike.

    python bench/instructions.py            # every workload
    python bench/instructions.py --repeat 20

After the table, one construction is counted against its floor: the
module's `AurisectIterator(32, 224)` called from a loop, and the floor's
class (`bench/floor.c`'s `Init`, whose tp_init makes only the checks on C
integers, two floats, one dict and the ten stores) called from the same
loop, so that both pay the same class call.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Run in the child: the workload `sys.argv[2]` of bench/run.py, for the
# implementation `sys.argv[1]`, `sys.argv[3]` times.
CHILD = """
import sys
sys.path.insert(0, {here!r})
import run
impl = run.IMPLEMENTATIONS[sys.argv[1]]
workload = dict((title, work) for title, work, _ in run.WORKLOADS)[sys.argv[2]]
for _ in range(int(sys.argv[3])):
    workload(impl)
"""


# Run in the child: `sys.argv[3]` constructions of the module (`sys.argv[1]`
# "module") or the floor's operations for as many (`sys.argv[1]` "floor").
CONSTRUCTION_CHILD = """
import sys
sys.path.insert(0, {here!r})
import floor, pure, run
n = int(sys.argv[3])
if sys.argv[1] == "module":
    cls = run.IMPLEMENTATIONS["module"]
else:
    cls = floor.construction_class(floor.build())
    assert vars(cls(32, 224)) == vars(pure.AurisectIterator(32, 224))
for _ in range(n):
    cls(32, 224)
"""


def instructions(implementation, title, times, child=CHILD):
    command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, "-c",
               child.format(here=HERE), implementation, title, str(times)]
    env = dict(os.environ, PYTHONHASHSEED="0")
    result = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
    found = re.search(r"refs:\s+([\d,]+)", result.stderr)
    if found is None:
        raise RuntimeError("callgrind printed no count:\n" + result.stderr)
    return int(found.group(1).replace(",", ""))


def per_run(implementation, title, repeat):
    return (instructions(implementation, title, 1 + repeat) - instructions(implementation, title, 1)) / repeat


def per_construction(implementation, repeat):
    def count(times):
        return instructions(implementation, "", times, CONSTRUCTION_CHILD)

    return (count(1 + repeat) - count(1)) / repeat


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=10, help="runs counted beyond the first")
    args = parser.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is not on the PATH")
    sys.path.insert(0, HERE)
    import run  # noqa: E402  (imports the extension, as the child does)

    print("CPython %d.%d.%d, instructions per run (callgrind)" % sys.version_info[:3])
    print()
    print("| workload | module | pure Python | ratio |")
    print("|---|---:|---:|---:|")
    for title, _, _ in run.WORKLOADS:
        module = per_run("module", title, args.repeat)
        pure = per_run("pure", title, args.repeat)
        print(f"| {title} | {module:,.0f} | {pure:,.0f} | {module / pure:.3f} |")
    module = per_construction("module", 100 * args.repeat)
    floor = per_construction("floor", 100 * args.repeat)
    print()
    print(f"one construction: module {module:,.0f}, floor {floor:,.0f}, ratio {module / floor:.3f}")


if __name__ == "__main__":
    main()
