#!/usr/bin/env bash
# Memory-error gate: builds the extension with AddressSanitizer and
# UndefinedBehaviorSanitizer into its own virtual environment and runs the
# test suite with the sanitizer runtime preloaded into the interpreter.
# Any report aborts the run. Leak detection is off: the interpreter keeps
# its own allocations until exit on purpose.
VENV_PREFIX=.venv-asan
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
setup_venv --config-settings=cmake.define.AURISECT_SANITIZE=ON --config-settings=build-dir=build/asan-{wheel_tag}
cd "$ROOT"
ASAN_RUNTIME=$(g++ -print-file-name=libasan.so)
UBSAN_RUNTIME=$(g++ -print-file-name=libubsan.so)
# The instrumented library links the runtimes itself; the library-file test
# checks the release build's dependencies and does not apply here. The type
# check runs mypy, which exercises no code of the extension; scikit-learn's
# fits and matplotlib's drawing are slow under the sanitizers and check none
# of the extension's memory, nor do the command line's runs of a margin in
# child processes.
echo "sanitizer run: skipping tests/test_library_file.py (checks the release build's linked libraries)" \
     "tests/test_typing.py (mypy; runs no extension code), tests/test_sklearn.py (scikit-learn's fits)," \
     "tests/test_plot.py (matplotlib's drawing) and tests/test_cli_within.py (child processes)" >&2
LD_PRELOAD="$ASAN_RUNTIME $UBSAN_RUNTIME" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
PYTHONMALLOC=malloc \
    "$VPY" -m pytest -p no:cacheprovider --ignore=tests/test_library_file.py --ignore=tests/test_typing.py --ignore=tests/test_sklearn.py \
        --ignore=tests/test_plot.py --ignore=tests/test_cli_within.py "$@"
