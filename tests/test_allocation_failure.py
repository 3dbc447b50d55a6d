"""Every operation survives the failure of any one of its allocations.

The interpreter's test extension can make allocations fail
(`_testcapi.set_nomemory`). For each operation, a child process
(allocation_failure_child.py) finds how many allocations the operation makes
and then runs it with each of them failing in turn: only that one, and that
one with all that follow. Each attempt must give the normal result or a
MemoryError, never a crash, a SystemError, another exception or a wrong
result, and the same operation must give its normal result again once
allocations succeed. The children run a few at a time.
"""

from __future__ import annotations

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Dict, List

import pytest

from reference import _testcapi

CHILD = Path(__file__).with_name("allocation_failure_child.py")

OPERATIONS = [
    "construct_int", "construct_int_tol", "construct_float", "construct_keywords",
    "construct_range_error", "construct_positive_error", "construct_nan_error",
    "construct_binding_error", "construct_keyword_error", "reinit",
    "search", "search_float", "next", "next_stop",
    "report", "report_twice",
    "best_resolution", "best_resolution_general", "best_resolution_empty", "properties",
    "has_metric", "get_metric", "get_metric_missing", "update_c_d", "pair",
    "pickle_iterator", "pickle_iterator_protocol_0", "unpickle_iterator", "pickle_method",
    "pickle_report_refused", "deepcopy", "copy",
    "signature_init", "signature_report", "function_attributes",
    "import",
]

# Later interpreters fail under injected failures by themselves: 3.13.0
# raises SystemError from a plain class's `raise ValueError(...)` when one
# allocation fails, and crashes in its own inspect.signature and deepcopy.
pytestmark = [
    pytest.mark.skipif(_testcapi is None or not hasattr(_testcapi, "set_nomemory"),
                       reason="the interpreter cannot make allocations fail"),
    pytest.mark.skipif(sys.version_info[:2] != (3, 8),
                       reason="only the reference interpreter survives its own allocation failures"),
]


def run_child(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(CHILD), *args], capture_output=True, text=True, timeout=300,
                          cwd=str(CHILD.parent))


def pinpoint(operation: str, lines: List[str]) -> str:
    """The k at which a child died, from its last line, run again alone."""
    last = lines[-1].split() if lines else []
    if operation == "import" or len(last) < 2:
        return "after %r" % (lines[-1:],)
    k = last[1] if last[0] == "one" else str(int(last[1]) + 1)
    again = run_child(operation, k)
    return "at k = %s (alone: status %d, %r, %s)" % (k, again.returncode, again.stdout, again.stderr[-2000:])


@pytest.fixture(scope="module")
def outcomes() -> Dict[str, subprocess.CompletedProcess[str]]:
    workers = min(4, os.cpu_count() or 1)
    with ThreadPoolExecutor(max_workers=workers) as pool:
        return dict(zip(OPERATIONS, pool.map(lambda name: run_child(name), OPERATIONS)))


def check(operation: str, done: subprocess.CompletedProcess[str]) -> int:
    lines = done.stdout.splitlines()
    if done.returncode != 0:
        raise AssertionError("child of %s died (status %d) %s\n%s"
                             % (operation, done.returncode, pinpoint(operation, lines), done.stderr[-3000:]))
    assert lines and lines[-1].startswith("count "), (lines[-3:], done.stderr[-3000:])
    count = int(lines[-1].split()[1])
    attempts = [line.split(" ", 3) for line in lines[:-1]]
    wrong = [" ".join(parts) for parts in attempts if parts[2] not in ("normal", "MemoryError")]
    assert not wrong, "\n".join(wrong[:20])
    # Every k up to the count was tried in both modes, and an allocation failed.
    assert [(mode, int(k)) for mode, k, *_ in attempts] == (
        [("from", k) for k in range(count + 1)] + [("one", k) for k in range(count + 1)])
    assert done.stderr == ""
    return count


@pytest.mark.parametrize("operation", OPERATIONS)
def test_every_allocation_may_fail(operation: str, outcomes: Dict[str, subprocess.CompletedProcess[str]]) -> None:
    check(operation, outcomes[operation])


def test_a_failure_reaches_the_caller_as_memory_error() -> None:
    # The count is found by failures, so a harness that injected none would
    # see every operation succeed at once.
    done = run_child("search")
    count = check("search", done)
    assert count > 10
    assert done.stdout.splitlines()[0].split()[:3] == ["from", "0", "MemoryError"]
