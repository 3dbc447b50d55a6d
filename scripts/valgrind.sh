#!/usr/bin/env bash
# Memory-error gate under valgrind memcheck: the release build, the
# interpreter allocating through malloc so that every object is seen, and
# the suite without its long randomised parts. Fails when valgrind reports
# an error with a frame in the extension.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
setup_venv
cd "$ROOT"
# The command-line tests run the extension in child processes, which
# valgrind does not follow: under it they would only be slower.
echo "valgrind run: skipping tests/test_property.py, tests/test_fuzz.py, tests/test_threads.py" \
     "(long randomised parts), tests/test_typing.py (mypy), tests/test_cli.py, tests/test_cli_journal.py," \
     "tests/test_cli_runs.py, tests/test_cli_within.py, tests/test_command.py and tests/test_runs.py (child processes)," \
     "tests/test_journal_files.py and tests/test_values.py (the journal's reading of crafted files, in Python)," \
     "tests/test_plot.py (matplotlib's drawing, in Python)," \
     "tests/test_sklearn.py (scikit-learn's fits, slow under valgrind and none of the extension's memory)" >&2
LOG=$(mktemp /tmp/aurisect-valgrind.XXXXXX)
status=0
AURISECT_LEAK_REPEAT=20 PYTHONMALLOC=malloc \
    valgrind --tool=memcheck --num-callers=50 --leak-check=no --track-origins=no --log-file="$LOG" \
    "$VPY" -m pytest -p no:cacheprovider -q \
        --ignore=tests/test_property.py --ignore=tests/test_fuzz.py --ignore=tests/test_threads.py --ignore=tests/test_typing.py --ignore=tests/test_cli.py \
        --ignore=tests/test_cli_journal.py --ignore=tests/test_cli_runs.py --ignore=tests/test_command.py \
        --ignore=tests/test_runs.py --ignore=tests/test_journal_files.py --ignore=tests/test_values.py \
        --ignore=tests/test_cli_within.py --ignore=tests/test_plot.py --ignore=tests/test_sklearn.py \
        "$@" || status=$?
"$VPY" "$ROOT/scripts/valgrind_errors.py" "$LOG" || status=$?
rm -f "$LOG"
exit $status
