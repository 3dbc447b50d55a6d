#!/usr/bin/env bash
# Memory-error gate under valgrind memcheck: the release build, the
# interpreter allocating through malloc so that every object is seen, and
# the suite without its long randomised parts. Fails when valgrind reports
# an error with a frame in the extension.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
setup_venv
cd "$ROOT"
# The tests marked python_layer run nothing of the extension's memory (the
# runner, the journal, the command line, plots, scikit-learn, the type
# check); most of them run it in child processes, which valgrind does not
# follow, so under it they would only be slower. Those marked randomised are
# long runs that the sanitizer run and the test suites cover.
echo "valgrind run: skipping the tests marked python_layer (the Python layer alone) and randomised" \
     "(long randomised runs)" >&2
WORK=$(mktemp -d /tmp/aurisect-valgrind.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
# valgrind runs one thread at a time, so the tests are shared by pytest-xdist
# workers (TEST_WORKERS, default 2), each an interpreter under valgrind of
# its own with a log of its own; the process that hands them out runs
# without it. Worker interpreters are started through this wrapper.
cat >"$WORK/python" <<WRAPPER
#!/bin/sh
exec valgrind --tool=memcheck --num-callers=50 --leak-check=no --track-origins=no \
    --log-file="$WORK/log.%p" "$VPY" "\$@"
WRAPPER
chmod +x "$WORK/python"
SELECT="not python_layer and not randomised"
# Files none of whose tests are selected are left out before the run, so that
# the workers do not import them under valgrind (scikit-learn's and the
# plots' libraries take minutes there, and SciPy fails to import).
unselected=$("$VPY" "$ROOT/scripts/unselected_files.py" -m "$SELECT" "$@")
status=0
AURISECT_LEAK_REPEAT=20 PYTHONMALLOC=malloc \
    "$VPY" -m pytest -p no:cacheprovider -q -m "$SELECT" $unselected \
        --dist load --tx "${TEST_WORKERS:-2}*popen//python=$WORK/python" "$@" || status=$?
logs=("$WORK"/log.*)
[ -e "${logs[0]}" ] || { echo "valgrind wrote no log: no worker ran under it" >&2; exit 1; }
"$VPY" "$ROOT/scripts/valgrind_errors.py" "${logs[@]}" || status=$?
exit $status
