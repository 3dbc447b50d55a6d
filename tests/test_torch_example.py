"""The PyTorch example searched as its text says: sizes in steps of 32, the lowest validation loss,
at most 8 trainings, each worker's CUDA_VISIBLE_DEVICES its slot. Skipped without torch."""

import json
import os
import sqlite3
import sys

import pytest

pytest.importorskip("torch")

from test_cli import env, run_cli  # noqa: E402,F401
from ovra.experimental.resolution_search.cli import build_parser  # noqa: E402

pytestmark = [pytest.mark.python_layer, pytest.mark.end_to_end]

if "--step" not in build_parser()[1].format_help():
    pytest.skip("resolution-search run has no --step yet", allow_module_level=True)

EXAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "torch_training.py")
COMMAND = ["env", "CUDA_VISIBLE_DEVICES={worker}", sys.executable, EXAMPLE, "--size", "{}",
           "--epochs", "1", "--samples", "32"]


def test_the_example_searches_sizes_in_steps_for_the_lowest_loss(tmp_path, env):  # noqa: F811
    finished = run_cli(["run", "32", "512", "--step", "32", "--minimize", "--max-evaluations", "8",
                        "--workers", "2", "--metric-regex", r"val_loss=(?P<val_loss>\S+)", "--json"],
                       env, tmp_path, command=COMMAND, timeout=300)
    assert finished.returncode == 0, finished.stderr
    result = json.loads(finished.stdout)
    made = [evaluation for evaluation in result["evaluations"] if not evaluation["from_journal"]]
    assert 0 < len(made) <= 8
    assert all((evaluation["resolution"] - 32) % 32 == 0 for evaluation in made)
    # The choice is the lowest loss among the sizes the search asked for.
    losses = {evaluation["resolution"]: evaluation["metric"] for evaluation in result["evaluations"]
              if evaluation["resolution"] in result["proposals"] and not evaluation["failed"]}
    assert result["best_metric"] == min(losses.values())
    with sqlite3.connect(str(tmp_path / "resolution-search.sqlite")) as journal:
        outputs = [row[0] for row in journal.execute("SELECT stdout FROM command_outputs")]
    # Each training saw its worker's slot as its device.
    seen = {line.split("CUDA_VISIBLE_DEVICES=")[1].split(",")[0] for text in outputs for line in text.splitlines()
            if "CUDA_VISIBLE_DEVICES=" in line}
    assert seen and seen <= {"0", "1"}
