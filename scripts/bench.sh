#!/usr/bin/env bash
# Benchmark: the extension against a pure-Python equivalent, in one process.
# `--quick` checks that both give the same answers and times one short round.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
setup_venv
"$VPY" "$ROOT/bench/run.py" "$@"
