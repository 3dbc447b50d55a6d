#!/usr/bin/env bash
# Builds the extension into the project's virtual environment and runs the
# whole test suite. PYTHON_VERSION picks the interpreter (default 3.8).
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
setup_venv
cd "$ROOT"
"$VPY" -m pytest "$@"
