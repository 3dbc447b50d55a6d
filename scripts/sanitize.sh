#!/usr/bin/env bash
# Memory-error gate: builds the extension with AddressSanitizer and
# UndefinedBehaviorSanitizer into its own virtual environment and runs the
# test suite with the sanitizer runtime preloaded into the interpreter.
# Any report aborts the run. Leak detection is off: the interpreter keeps
# its own allocations until exit on purpose.
VENV_PREFIX=.venv-asan
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
setup_venv --config-settings=cmake.define.AURISECT_SANITIZE=ON --config-settings=cmake.define.AURISECT_PATH_COUNTS=ON \
    --config-settings=build-dir=build/asan-{wheel_tag}
export AURISECT_PATH_COUNTS=required
cd "$ROOT"
ASAN_RUNTIME=$(g++ -print-file-name=libasan.so)
UBSAN_RUNTIME=$(g++ -print-file-name=libubsan.so)
# The tests marked python_layer run nothing of the extension's memory (the
# runner, the journal, the command line, plots, scikit-learn, the type
# check); those marked release_build check the release build's linked
# libraries, which the instrumented library differs from by linking the
# sanitizer runtimes itself. Two workers (pytest-xdist) share the rest; each
# is a child of the interpreter started here and inherits the preloaded
# runtimes, and a report aborts the worker and so fails the run.
echo "sanitizer run: skipping the tests marked python_layer (the Python layer alone) and release_build" \
     "(the release build's linked libraries)" >&2
LD_PRELOAD="$ASAN_RUNTIME $UBSAN_RUNTIME" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
PYTHONMALLOC=malloc \
    "$VPY" -m pytest -p no:cacheprovider -n "${TEST_WORKERS:-2}" -m "not python_layer and not release_build" "$@"
