"""The shipped stub describes the module as users see it."""

import os
import subprocess
import sys

import pytest

pytestmark = [pytest.mark.python_layer]

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "ovra.experimental.resolution_search"

pytest.importorskip("mypy", reason="mypy is part of the test extras")


def run(*args):
    # Outside the repository, so that only the installed package is seen.
    return subprocess.run([sys.executable, "-m", *args], cwd=os.path.dirname(ROOT),
                          capture_output=True, text=True)


def test_stub_and_marker_are_installed():
    import importlib.util

    spec = importlib.util.find_spec(PACKAGE + ".aurisect")
    folder = os.path.dirname(spec.origin)
    assert os.path.isfile(os.path.join(folder, "aurisect.pyi"))
    assert os.path.isfile(os.path.join(folder, "py.typed"))


def test_strict_type_check_of_example_and_usage():
    result = run("mypy", "--strict", "--no-incremental",
                 os.path.join(ROOT, "examples", "synthetic_curve.py"),
                 os.path.join(ROOT, "examples", "toy_training.py"),
                 os.path.join(ROOT, "tests", "typed_usage.py"))
    assert result.returncode == 0, result.stdout + result.stderr


def test_strict_type_check_of_the_installed_runner_and_journal():
    # Also the command line's modules: __main__, cli, command, outputs, report, plot.
    result = run("mypy", "--strict", "--no-incremental", "-p", PACKAGE)
    assert result.returncode == 0, result.stdout + result.stderr


def test_strict_type_check_catches_misuse(tmp_path):
    misuse = tmp_path / "misuse.py"
    misuse.write_text(
        "from ovra.experimental.resolution_search.aurisect import AurisectIterator\n"
        "it = AurisectIterator(32, 224)\n"
        "name: str = it.best_resolution\n"
        "for resolution, report in it:\n"
        "    report(1, 2)\n"
    )
    result = run("mypy", "--strict", "--no-incremental", str(misuse))
    assert result.returncode == 1
    assert 'Incompatible types in assignment (expression has type "int", variable has type "str")' in result.stdout
    assert "Too many arguments" in result.stdout


def test_stub_matches_the_built_module():
    result = run("mypy.stubtest", PACKAGE + ".aurisect")
    assert result.returncode == 0, result.stdout + result.stderr

