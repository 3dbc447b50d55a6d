#!/usr/bin/env bash
# Builds the extension into the project's virtual environment and runs the
# whole test suite. PYTHON_VERSION picks the interpreter (default 3.8).
# The build counts the fast paths it takes, for the tests; the benchmark's
# and the memory gates' builds do not.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
# The tests' build counts the fast paths it takes (tests/test_fast_paths.py
# requires the counts), in a build directory of its own.
setup_venv --config-settings=cmake.define.AURISECT_PATH_COUNTS=ON --config-settings=build-dir=build/counts-{wheel_tag}
export AURISECT_PATH_COUNTS=required
cd "$ROOT"
"$VPY" -m pytest "$@"
