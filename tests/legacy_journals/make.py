"""Writes the journals in this folder with the release of commit 96bf6e5, whose journal
stored metrics of other types as pickles and had no layout version. Kept for the record:
the files are committed, and the tests read and resume them with the code of today.

    git worktree add /tmp/landed 96bf6e5 && cd /tmp/landed && bash scripts/test.sh --co -q
    /tmp/landed/.venv-3.8/bin/python tests/legacy_journals/make.py tests/legacy_journals

The searches' objectives are those of ``legacy_objectives`` below, which the tests use too.
"""

import os
import subprocess
import sys
import threading
from decimal import Decimal
from fractions import Fraction

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import legacy_objectives as objectives  # noqa: E402

from ovra.experimental.resolution_search import run_search  # noqa: E402
from ovra.experimental.resolution_search.journal import Journal  # noqa: E402


def python_journal(path):
    for name in objectives.COMPLETE:
        run_search(getattr(objectives, name), objectives.LOW, objectives.HIGH, journal=path, key=name)
    # Stopped after four evaluations: the journal has a search "interrupted" and part of the answers.
    try:
        run_search(objectives.Interrupting(4), objectives.LOW, objectives.HIGH, journal=path,
                   key="interrupted")
    except KeyboardInterrupt:
        pass
    with Journal(path) as journal:
        for resolution, metric in enumerate([
                None, True, 7, -(2 ** 63), 2 ** 63, 10 ** 40 + 1, 0.1, -0.0, float("inf"),
                float("-inf"), float("nan"), "text", Fraction(-10 ** 30, 7), Decimal("0.10"),
                Decimal("NaN"), (1, "a"), [2.5, None], {"loss": 0.25}, b"raw",
                numpy.float64(0.5), numpy.int32(-3), numpy.bool_(True), threading.Lock()], 1):
            journal.add_evaluation("kinds", resolution, metric, status="ok", error=None,
                                   started=1.0, finished=2.0, seconds=1.0, worker="w",
                                   speculative=False)
        journal.add_evaluation("kinds", 99, None, status="failed", error="ValueError: boom",
                               started=1.0, finished=2.0, seconds=1.0, worker="w", speculative=False)


def cli_journal(path, target):
    command = [sys.executable, target, "size={}"]
    subprocess.run([sys.executable, "-m", "ovra.experimental.resolution_search", "run", "1", "300",
                    "--tol", "3", "--journal", path, "--key", "legacy-cli", "--", *command],
                   check=True, stdout=subprocess.DEVNULL)


def main():
    folder = sys.argv[1]
    here = os.path.dirname(os.path.abspath(__file__))
    python_journal(os.path.join(folder, "landed_python.sqlite"))
    cli_journal(os.path.join(folder, "landed_cli.sqlite"), os.path.join(here, "..", "cli_target.py"))
    for name in os.listdir(folder):
        if name.endswith(("-wal", "-shm")):
            raise SystemExit("a connection is still open: %s" % name)


if __name__ == "__main__":
    main()
