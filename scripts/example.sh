#!/usr/bin/env bash
# Builds the extension into the project's virtual environment and runs the
# example search.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
setup_venv
"$VPY" "$ROOT/examples/synthetic_curve.py"
