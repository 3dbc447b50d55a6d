"""Runs of the command line on one journal: runs at the same time, keys that tell measurements
apart, measuring again with --fresh, a landed journal's key, runs stopped by Ctrl-C, SIGTERM
and SIGKILL, and show's default journal.

Like tests/test_cli.py, the command line runs in child processes and searches
tests/cli_target.py, which logs every resolution it is run for.
"""

import collections
import json
import os
import pathlib
import re
import shlex
import shutil
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

import cli_target
from test_cli import (COMMAND, HIGH, KEY, LOW, PACKAGE, TARGET, TOL, calls, env, hanging_pids,  # noqa: F401
                      key_of, pid_gone, run_cli, sequential, table, wait_gone)
from ovra.experimental.resolution_search import cli
from ovra.experimental.resolution_search.journal import Journal

pytestmark = [pytest.mark.python_layer, pytest.mark.end_to_end]

JOURNAL = "resolution-search.sqlite"
SEARCH = ["run", str(LOW), str(HIGH), "--tol", str(TOL)]
LEGACY = pathlib.Path(__file__).resolve().parent / "legacy_journals"
NOTICE = re.compile(r"resolution-search: taking (?P<count>\d+) evaluations? of key (?P<key>.*) from the journal"
                    r" (?P<journal>\S+), measured (?P<first>[-0-9: ]+) to (?P<last>[-0-9: ]+)"
                    r" \(--fresh measures again\)")


def start(args, env, cwd, command=COMMAND):
    """The command line started in the background, with SIGINT as from a terminal (a job
    started in the background of a script would inherit it ignored)."""
    return subprocess.Popen([sys.executable, "-m", PACKAGE, *args, "--", *command], env=env, cwd=str(cwd),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def kill(process):
    """SIGKILL, as a crash or the OOM killer would end a run; its pipes are read to their end."""
    if process.returncode is None:
        process.kill()
    if not process.stdout.closed:
        process.communicate(timeout=20)


def show_json(env, cwd, *args):
    shown = run_cli(["show", "--json", *args], env, cwd, command=None)
    assert shown.returncode == 0, shown.stderr
    return json.loads(shown.stdout)


def notices(stderr):
    return [line for line in stderr.splitlines() if line.startswith("resolution-search: taking")]


def expected_notice(document, journal=JOURNAL):
    """The line a run taking every measurement of ``document`` (show --json of its key) writes:
    the newest measurement of each resolution, and when the oldest and newest of those ended."""
    newest = {}
    for evaluation in document["evaluations"]:
        if evaluation["status"] == "ok":
            newest[evaluation["resolution"]] = evaluation["finished"]

    def when(seconds):
        return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(seconds))

    return ("resolution-search: taking %d evaluations of key %s from the journal %s, measured %s to %s"
            " (--fresh measures again)" % (len(newest), document["key"], journal, when(min(newest.values())),
                                          when(max(newest.values()))))


def same_search(document, sequential):
    assert (document["best_resolution"], document["best_metric"]) == (
        sequential.best_resolution, sequential.best_metric)
    assert document["proposals"] == sequential.proposals
    assert document["interval"] == list(sequential.interval)


def wait_for(condition, seconds=20.0):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "waited %g s in vain" % seconds
        time.sleep(0.02)


@pytest.fixture
def hang(tmp_path):
    """The folder for cli_target's HANG_PIDS; whatever hangs there is killed afterwards, by its pid."""
    folder = tmp_path / "hang"
    folder.mkdir()
    yield folder
    for pid in hanging_pids(folder):
        if not pid_gone(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def hung_resolutions(folder):
    return {int(name.split(".")[0]) for name in os.listdir(str(folder))}


def committed_answers(folder):
    """The resolutions that the journal in ``folder`` holds as measured."""
    path = str(folder / "resolution-search.sqlite")
    if not os.path.exists(path):
        return set()
    with Journal(path, read_only=True) as journal:
        return {record.resolution for record in journal.records() if record.status == "ok"}


# -- runs at the same time ------------------------------------------------------

@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("apart", [0.0, 0.3])
def test_runs_sharing_a_journal_evaluate_each_resolution_once_in_all(tmp_path, env, sequential, workers, apart):
    env["SLEEP"] = "0.05"  # long enough for the runs to overlap
    processes = []
    for number in range(3):
        if number:
            time.sleep(apart)
        processes.append(start(SEARCH + ["--workers", str(workers), "--json"], env, tmp_path))
    finished = [process.communicate(timeout=60) for process in processes]
    documents = []
    for process, (stdout, stderr) in zip(processes, finished):
        assert process.returncode == 0, stderr
        assert "Traceback" not in stderr
        documents.append(json.loads(stdout))
    # Each run is the search a single run makes, whoever measured what.
    for document in documents:
        same_search(document, sequential)
        assert document["key"] == KEY
    counted = calls(env)
    assert set(counted.values()) == {1}
    if workers == 1:
        assert counted == collections.Counter(sequential.resolutions)
    else:
        assert set(sequential.proposals) <= set(counted)
    # What each run evaluated itself, the others took from the journal. A run
    # whose search ends kills the commands it still runs: on a slow machine
    # such a command may not have started yet (then it counted no call), and
    # its evaluation is an interrupted one, journaled as such.
    own = [evaluation for document in documents for evaluation in document["evaluations"]
           if not evaluation["from_journal"]]
    completed = collections.Counter(evaluation["resolution"] for evaluation in own if not evaluation["interrupted"])
    assert set(completed.values()) <= {1}
    assert set(completed) <= set(counted) <= {evaluation["resolution"] for evaluation in own}
    shown = show_json(env, tmp_path)
    assert sorted(evaluation["resolution"] for evaluation in shown["evaluations"]
                  if evaluation["status"] == "ok") == sorted(completed)
    assert {evaluation["status"] for evaluation in shown["evaluations"]} <= {"ok", "interrupted"}
    assert [search["status"] for search in shown["searches"]] == ["done"] * 3


def in_child(path, code="", read_only=False):
    """Opens the journal at ``path`` in another process, runs ``code`` with it (``journal``) and
    closes it; returns what the code printed."""
    script = ("import sys; from ovra.experimental.resolution_search.journal import Journal\n"
              "journal = Journal(sys.argv[1], read_only=%r)\n%s\njournal.close()\n" % (read_only, code))
    child = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    return child.stdout


def test_what_a_run_commits_is_seen_by_other_runs_at_once(tmp_path):
    from ovra.experimental.resolution_search.journal import Journal
    from ovra.experimental.resolution_search.outputs import OutputStore

    path = tmp_path / JOURNAL

    def commit(journal, resolution):
        journal.add_evaluation("key", resolution, float(resolution), status="ok", error=None, started=1.0,
                               finished=2.0, seconds=1.0, worker="here", speculative=False)

    # One process holds the journal file open twice, as a run does: its output
    # store, then the journal of its search.
    outputs = OutputStore(path)
    journal = Journal(path)
    try:
        commit(journal, 1)
        # Another run opens the journal and ends meanwhile, as a run that finds
        # everything measured does.
        in_child(path)
        commit(journal, 2)
        assert in_child(path, "print(sorted(journal.measured('key')))", read_only=True) == "[1, 2]\n"
    finally:
        journal.close()
        outputs.close()


def test_a_run_waiting_for_a_killed_runs_evaluation_makes_it_itself(tmp_path, env, hang, sequential):
    # The first run answers three resolutions and hangs at the fourth; the
    # second takes the three and waits for the fourth, claimed by the first.
    hanging = dict(env, HANG_PIDS=str(hang), HANG_AFTER="3")
    first = start(SEARCH, hanging, tmp_path)
    second = None
    try:
        wait_for(lambda: hung_resolutions(hang))
        (stuck,) = hung_resolutions(hang)
        assert stuck == sequential.proposals[3]
        second = start(SEARCH + ["--json"], env, tmp_path)
        wait_for(lambda: len(show_json(env, tmp_path)["searches"]) == 2)
        time.sleep(1.0)  # several of its looks at the journal
        assert second.poll() is None
        assert calls(env) == collections.Counter(sequential.proposals[:4])
        # Its owner dead, the claim is void: the waiting run evaluates it.
        kill(first)
        stdout, stderr = second.communicate(timeout=60)
    finally:
        kill(first)
        if second is not None:
            kill(second)
    assert second.returncode == 0, stderr
    document = json.loads(stdout)
    same_search(document, sequential)
    assert [e["resolution"] for e in document["evaluations"] if e["from_journal"]] == sequential.proposals[:3]
    assert calls(env) == collections.Counter(sequential.resolutions + [stuck])
    assert notices(stderr) == [stderr.splitlines()[0]]
    assert NOTICE.fullmatch(notices(stderr)[0]).group("count") == "3"


# -- what a key tells apart ---------------------------------------------------

@pytest.mark.parametrize("regex, written", [
    (r"accuracy (\S+)", r"'accuracy (\S+)'"),  # quoted as typed: it holds a space and a backslash
    (r"accuracy.([0-9.]+)$", r"accuracy.([0-9.]+)$"),
])
def test_another_metric_regex_measures_again(tmp_path, env, sequential, regex, written):
    plain = run_cli(SEARCH, env, tmp_path)
    assert plain.returncode == 0, plain.stderr
    assert plain.stdout.splitlines()[0] == "key: %s" % KEY
    assert notices(plain.stderr) == []
    once = calls(env)
    assert once == collections.Counter(sequential.resolutions)

    # The same command read with a regex: its metric may mean another thing.
    key = "%s [--metric-regex %s]" % (KEY, written)
    regexed = run_cli(SEARCH + ["--metric-regex", regex], env, tmp_path)
    assert regexed.returncode == 0, regexed.stderr
    assert regexed.stdout.splitlines()[0] == "key: %s" % key
    assert notices(regexed.stderr) == []
    assert calls(env) == once + once
    rows, trailer = table(regexed.stdout)
    assert [row.resolution for row in rows] == sorted(sequential.resolutions)
    assert trailer[2] == "%d evaluated, 0 from the journal, 0 speculative ones not needed" % len(rows)

    # The same regex again: everything is in the journal, and the run says so first.
    again = run_cli(SEARCH + ["--metric-regex", regex], env, tmp_path)
    assert again.returncode == 0, again.stderr
    assert calls(env) == once + once
    assert again.stdout.splitlines()[0] == "key: %s" % key
    assert table(again.stdout)[1][2] == "0 evaluated, %d from the journal, 0 speculative ones not needed" % len(rows)
    document = show_json(env, tmp_path, "--key", key)
    assert document["key"] == key
    assert again.stderr.splitlines()[0] == expected_notice(document)
    # Both searches are kept, each under its key.
    listed = run_cli(["show"], env, tmp_path, command=None)
    assert listed.returncode == 2
    assert "holds 2 searches: choose one with --key" in listed.stderr


def test_fresh_measures_again_and_later_runs_take_the_newest(tmp_path, env, sequential):
    first = run_cli(SEARCH + ["--json"], env, tmp_path)
    assert first.returncode == 0, first.stderr
    once = calls(env)
    # The command now prints other metrics: those of the fresh measurements.
    env["METRIC_OFFSET"] = "1"
    fresh = run_cli(SEARCH + ["--fresh", "--json"], env, tmp_path)
    assert fresh.returncode == 0, fresh.stderr
    assert notices(fresh.stderr) == []
    assert calls(env) == once + once
    document = json.loads(fresh.stdout)
    assert (document["evaluated"], document["reused"]) == (len(sequential.resolutions), 0)
    assert document["key"] == json.loads(first.stdout)["key"]
    assert document["proposals"] == sequential.proposals
    assert [(e["resolution"], e["metric"], e["from_journal"]) for e in document["evaluations"]] == [
        (r, cli_target.metric(r) + 1.0, False) for r in sequential.resolutions]

    # Later runs take the newest measurements, and measure nothing.
    del env["METRIC_OFFSET"]
    later = run_cli(SEARCH + ["--json"], env, tmp_path)
    assert later.returncode == 0, later.stderr
    assert calls(env) == once + once
    taken = json.loads(later.stdout)
    assert (taken["evaluated"], taken["reused"]) == (0, len(sequential.resolutions))
    assert (taken["best_resolution"], taken["best_metric"]) == (sequential.best_resolution, 2.0)
    assert [(e["resolution"], e["metric"]) for e in taken["evaluations"]] == [
        (r, cli_target.metric(r) + 1.0) for r in sequential.resolutions]

    # The journal keeps both measurements of each resolution, the older first.
    shown = show_json(env, tmp_path)
    assert [(e["resolution"], e["metric"], e["status"]) for e in shown["evaluations"]] == [
        (r, cli_target.metric(r), "ok") for r in sequential.resolutions] + [
        (r, cli_target.metric(r) + 1.0, "ok") for r in sequential.resolutions]
    assert [search["status"] for search in shown["searches"]] == ["done"] * 3
    assert later.stderr.splitlines()[0] == expected_notice(shown)
    rows, _ = table(run_cli(["show"], env, tmp_path, command=None).stdout)
    assert sorted(row.resolution for row in rows) == sorted(sequential.resolutions * 2)


# -- keys that see the code measured --------------------------------------------

TRAIN = """\
import os, sys
PEAK = %d
resolution = int(sys.argv[1].split("=")[-1])
with open(os.environ["CALLS"], "a") as log:
    log.write("%%d\\n" %% resolution)
print("accuracy %%r" %% (1.0 - ((resolution - PEAK) / 200.0) ** 2))
"""
# A script named relative to the directory the command line runs in, as typed.
TRAIN_COMMAND = [sys.executable, "train.py", "size={}"]


def write_train(folder, peak):
    (folder / "train.py").write_text(TRAIN % peak)


def train_key(folder, suffix=""):
    return key_of(TRAIN_COMMAND, [sys.executable, str(folder / "train.py")], suffix)


def best_of(result):
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)["best_resolution"]


@pytest.mark.parametrize("regex", [None, r"accuracy (\S+)"])
def test_an_edited_script_is_measured_again_under_a_key_of_its_own(tmp_path, env, regex):
    options = [] if regex is None else ["--metric-regex", regex]
    suffix = "" if regex is None else r" [--metric-regex 'accuracy (\S+)']"
    write_train(tmp_path, 150)
    first = run_cli(SEARCH + options + ["--json"], env, tmp_path, command=TRAIN_COMMAND)
    assert abs(best_of(first) - 150) <= TOL
    old_key = train_key(tmp_path, suffix)
    assert json.loads(first.stdout)["key"] == old_key
    measured = calls(env)

    # Unchanged, it is taken from the journal.
    again = run_cli(SEARCH + options + ["--json"], env, tmp_path, command=TRAIN_COMMAND)
    assert best_of(again) == best_of(first)
    assert calls(env) == measured
    assert NOTICE.fullmatch(notices(again.stderr)[0]).group("key") == old_key

    # Edited, it is measured again, and the run says why it takes nothing.
    write_train(tmp_path, 250)
    edited = run_cli(SEARCH + options + ["--json"], env, tmp_path, command=TRAIN_COMMAND)
    assert abs(best_of(edited) - 250) <= TOL
    document = json.loads(edited.stdout)
    assert document["reused"] == 0
    assert calls(env) - measured == collections.Counter(e["resolution"] for e in document["evaluations"])
    assert document["key"] == train_key(tmp_path, suffix) != old_key
    assert edited.stderr.splitlines()[0] == (
        "resolution-search: taking nothing from the journal resolution-search.sqlite: train.py is not the one"
        " that the %d evaluations of key %s were made with" % (len(measured), old_key))
    # The older measurements stay, under their key.
    kept = show_json(env, tmp_path, "--key", old_key)
    assert len(kept["evaluations"]) == len(measured) and kept["searches"][0]["status"] == "done"


def test_a_named_key_does_not_change_with_the_script(tmp_path, env):
    write_train(tmp_path, 150)
    first = run_cli(SEARCH + ["--key", "mine", "--json"], env, tmp_path, command=TRAIN_COMMAND)
    measured = calls(env)
    write_train(tmp_path, 250)
    again = run_cli(SEARCH + ["--key", "mine", "--json"], env, tmp_path, command=TRAIN_COMMAND)
    assert best_of(again) == best_of(first)
    assert json.loads(again.stdout)["key"] == "mine"
    assert calls(env) == measured
    assert NOTICE.fullmatch(notices(again.stderr)[0]).group("key") == "mine"


@pytest.mark.parametrize("touched", [False, True])
def test_a_key_without_fingerprints_resumes_while_the_script_is_older(tmp_path, env, touched):
    # The previous release's default key: the command line alone.
    write_train(tmp_path, 150)
    plain = cli.command_text(TRAIN_COMMAND)
    first = run_cli(SEARCH + ["--key", plain, "--json"], env, tmp_path, command=TRAIN_COMMAND)
    measured = calls(env)
    if touched:
        # Written anew after those measurements, with the same content: it may have changed.
        later = time.time() + 5.0
        os.utime(str(tmp_path / "train.py"), (later, later))
    resumed = run_cli(SEARCH + ["--json"], env, tmp_path, command=TRAIN_COMMAND)
    assert best_of(resumed) == best_of(first)
    if not touched:
        assert calls(env) == measured
        assert json.loads(resumed.stdout)["key"] == plain
        assert NOTICE.fullmatch(resumed.stderr.splitlines()[0]).group("key") == plain
        return
    assert calls(env) == measured + measured
    assert json.loads(resumed.stdout)["key"] == train_key(tmp_path)
    assert resumed.stderr.splitlines()[0] == (
        "resolution-search: taking nothing from the journal resolution-search.sqlite: train.py was modified"
        " after the %d evaluations of key %s were made" % (len(measured), plain))


# -- a journal of the landed release, keyed shell-quoted ------------------------

QUOTED_KEY = shlex.join(COMMAND)


# Its measurements were made after the last change of the files the command names: the
# interpreter and the target (a checkout's target is newer than the committed journal).
MADE_AFTER = 1.0


@pytest.fixture
def landed_quoted(tmp_path):
    """A copy of the landed release's CLI journal with its search keyed as that release keyed a
    command by default: shell-quoted, and measured MADE_AFTER seconds after the last change of
    the files the command names. The committed file itself is never opened."""
    assert QUOTED_KEY != cli.command_text(COMMAND)  # "size={}" is quoted only there
    copy = tmp_path / "landed.sqlite"
    shutil.copyfile(str(LEGACY / "landed_cli.sqlite"), str(copy))
    connection = sqlite3.connect(str(copy))
    try:
        with connection:
            for name in ("evaluations", "searches", "command_outputs"):
                connection.execute("UPDATE %s SET key = ? WHERE key = 'legacy-cli'" % name, (QUOTED_KEY,))
    finally:
        connection.close()
    measured_after(copy, max(os.stat(path).st_mtime for path in (sys.executable, TARGET)) + MADE_AFTER)
    return copy


def measured_after(path, seconds):
    """Moves the times of the journal's evaluations so that the earliest starts at ``seconds``."""
    connection = sqlite3.connect(str(path))
    try:
        with connection:
            (earliest,) = connection.execute("SELECT min(started) FROM evaluations").fetchone()
            connection.execute("UPDATE evaluations SET started = started + ?, finished = finished + ?",
                               (seconds - earliest, seconds - earliest))
    finally:
        connection.close()


def test_a_landed_journal_resumes_under_its_quoted_key(tmp_path, env, landed_quoted, sequential):
    result = run_cli(SEARCH + ["--journal", landed_quoted.name], env, tmp_path)
    assert result.returncode == 0, result.stderr
    assert calls(env) == collections.Counter()
    assert result.stdout.splitlines()[0] == "key: %s" % QUOTED_KEY
    rows, trailer = table(result.stdout)
    assert [row.resolution for row in rows] == sorted(sequential.resolutions)
    assert trailer[0] == "best resolution: %d (metric %r)" % (sequential.best_resolution, sequential.best_metric)
    assert trailer[2] == "0 evaluated, %d from the journal, 0 speculative ones not needed" % len(rows)
    document = show_json(env, tmp_path, "--journal", landed_quoted.name)
    assert document["key"] == QUOTED_KEY  # the one search: no second key was made
    assert [search["status"] for search in document["searches"]] == ["done", "done"]
    assert result.stderr.splitlines()[0] == expected_notice(document, landed_quoted.name)


def test_a_landed_journal_is_not_taken_with_a_metric_regex(tmp_path, env, landed_quoted, sequential):
    # The landed key says nothing of a regex: what it measured may mean another thing.
    result = run_cli(SEARCH + ["--journal", landed_quoted.name, "--json", "--metric-regex", r"accuracy (\S+)"],
                     env, tmp_path)
    assert result.returncode == 0, result.stderr
    assert notices(result.stderr) == []
    assert calls(env) == collections.Counter(sequential.resolutions)
    assert json.loads(result.stdout)["key"] == KEY + r" [--metric-regex 'accuracy (\S+)']"


def test_a_landed_journal_older_than_the_target_is_measured_again(tmp_path, env, landed_quoted, sequential):
    # Measured before the target's last change: what it measured may be another target's.
    measured_after(landed_quoted, os.stat(TARGET).st_mtime - 60.0)
    result = run_cli(SEARCH + ["--journal", landed_quoted.name, "--json"], env, tmp_path)
    assert result.returncode == 0, result.stderr
    assert calls(env) == collections.Counter(sequential.resolutions)
    assert json.loads(result.stdout)["key"] == KEY
    landed = show_json(env, tmp_path, "--journal", landed_quoted.name, "--key", QUOTED_KEY)
    assert result.stderr.splitlines()[0] == (
        "resolution-search: taking nothing from the journal landed.sqlite: cli_target.py was modified after"
        " the %d evaluations of key %s were made" % (len(landed["evaluations"]), QUOTED_KEY))


def test_the_current_key_wins_once_it_holds_measurements(tmp_path, env, landed_quoted, sequential):
    current = KEY
    made = run_cli(SEARCH + ["--journal", landed_quoted.name, "--key", current], env, tmp_path)
    assert made.returncode == 0, made.stderr
    once = calls(env)
    assert once == collections.Counter(sequential.resolutions)
    result = run_cli(SEARCH + ["--journal", landed_quoted.name], env, tmp_path)
    assert result.returncode == 0, result.stderr
    assert calls(env) == once
    assert result.stdout.splitlines()[0] == "key: %s" % current
    assert NOTICE.fullmatch(result.stderr.splitlines()[0]).group("key") == current


# -- runs stopped --------------------------------------------------------------

@pytest.mark.parametrize("workers, signal_number, status", [
    (3, signal.SIGINT, 130),
    (3, signal.SIGTERM, 143),
    (1, signal.SIGINT, 130),
])
def test_stopped_evaluations_are_interrupted_not_failed(tmp_path, env, hang, sequential, workers, signal_number,
                                                        status):
    env["HANG_PIDS"] = str(hang)
    process = start(SEARCH + ["--workers", str(workers)], env, tmp_path)
    try:
        wait_for(lambda: len(os.listdir(str(hang))) == workers)
        time.sleep(0.05)  # every command has started its grandchild
        process.send_signal(signal_number)
        _, stderr = process.communicate(timeout=20)
    finally:
        kill(process)
    assert process.returncode == status, stderr
    assert "Traceback" not in stderr and "failed" not in stderr
    assert wait_gone(hanging_pids(hang)) == []
    hung = hung_resolutions(hang)
    assert len(hung) == workers and sequential.proposals[0] in hung

    # Each killed evaluation is journaled as interrupted: no metric, and no failure.
    document = show_json(env, tmp_path)
    assert sorted((e["resolution"], e["status"], e["metric"]) for e in document["evaluations"]) == [
        (resolution, "interrupted", None) for resolution in sorted(hung)]
    assert [search["status"] for search in document["searches"]] == ["interrupted"]
    shown = run_cli(["show"], env, tmp_path, command=None)
    assert shown.returncode == 0, shown.stderr
    rows, trailer = table(shown.stdout)
    assert sorted((row.resolution, row.metric) for row in rows) == [(r, None) for r in sorted(hung)]
    assert all("interrupted" in row.marks and "failed" not in row.marks for row in rows)
    assert trailer[0] == "best resolution: none (no evaluation succeeded)"

    # Run again, the interrupted evaluations are made again: none is taken as a measurement.
    del env["HANG_PIDS"]
    before = calls(env)
    again = run_cli(SEARCH + ["--workers", str(workers), "--json"], env, tmp_path)
    assert again.returncode == 0, again.stderr
    assert notices(again.stderr) == []
    resumed = json.loads(again.stdout)
    same_search(resumed, sequential)
    assert resumed["reused"] == 0
    added = calls(env) - before
    assert set(added.values()) == {1}
    assert set(sequential.proposals) <= set(added)
    assert [search["status"] for search in show_json(env, tmp_path)["searches"]] == ["interrupted", "done"]


@pytest.mark.parametrize("workers", [1, 3])
def test_a_killed_search_shows_as_interrupted_and_resumes(tmp_path, env, hang, sequential, workers):
    env["HANG_PIDS"], env["HANG_AFTER"] = str(hang), "3"
    process = start(SEARCH + ["--workers", str(workers)], env, tmp_path)
    try:
        # Until a command hangs and the three that answer are committed (a slow machine
        # commits some time after a command ends).
        wait_for(lambda: hung_resolutions(hang) and len(committed_answers(tmp_path)) == 3)
        time.sleep(0.05)
    finally:
        kill(process)
    # Only the first three commands answer; any other that started hangs, or would have.
    answered, hung = committed_answers(tmp_path), hung_resolutions(hang)
    assert len(answered) == 3 and not answered & hung

    # Its record still says "running", but its run is gone.
    document = show_json(env, tmp_path)
    (search,) = document["searches"]
    assert search["status"] == "interrupted"
    assert (search["min_resolution"], search["max_resolution"], search["tol"], search["finished"]) == (
        LOW, HIGH, TOL, None)
    assert {e["resolution"] for e in document["evaluations"]} == answered
    assert {e["status"] for e in document["evaluations"]} == {"ok"}
    shown = run_cli(["show"], env, tmp_path, command=None)
    trailer = table(shown.stdout)[1]
    assert trailer[-2] == "3 evaluations in the journal; searches: 1 interrupted"
    # The journal keeps the line each metric was read from, which show quotes as run does.
    assert trailer[-1].startswith("the metric was read from lines such as: ")

    # The claims of the dead run are void: what it left running is evaluated again.
    del env["HANG_PIDS"], env["HANG_AFTER"]
    before = calls(env)
    again = run_cli(SEARCH + ["--workers", str(workers), "--json"], env, tmp_path)
    assert again.returncode == 0, again.stderr
    resumed = json.loads(again.stdout)
    same_search(resumed, sequential)
    added = calls(env) - before
    assert not set(added) & answered and set(added.values()) == {1}
    assert hung & set(sequential.proposals) <= set(added)
    assert {e["resolution"] for e in resumed["evaluations"] if e["from_journal"]} <= answered
    assert NOTICE.fullmatch(again.stderr.splitlines()[0]).group("count") == "3"
    assert [s["status"] for s in show_json(env, tmp_path)["searches"]] == ["interrupted", "done"]


def killed(process):
    process.kill()


def interrupted(process):
    process.send_signal(signal.SIGINT)


@pytest.mark.parametrize("stop", [killed, interrupted])
def test_a_search_that_found_no_best_has_no_best_metric(tmp_path, env, hang, stop):
    env["HANG_PIDS"] = str(hang)
    process = start(SEARCH, env, tmp_path)
    try:
        wait_for(lambda: hung_resolutions(hang))
        time.sleep(0.05)
        stop(process)
        process.communicate(timeout=20)
    finally:
        kill(process)
    (search,) = show_json(env, tmp_path)["searches"]
    assert search["status"] == "interrupted"
    assert (search["best_resolution"], search["best_metric"]) == (None, None)


# -- show ----------------------------------------------------------------------

def test_show_reads_the_journal_of_the_current_directory_by_default(tmp_path, env, sequential):
    ran = run_cli(SEARCH, env, tmp_path)
    assert ran.returncode == 0, ran.stderr
    shown = {}
    for args in ([], ["--json"]):
        default = run_cli(["show", *args], env, tmp_path, command=None)
        named = run_cli(["show", "--journal", JOURNAL, *args], env, tmp_path, command=None)
        assert (default.returncode, default.stderr) == (0, "")
        assert default.stdout == named.stdout
        shown[tuple(args)] = default.stdout
    rows, trailer = table(shown[()])
    assert [row.resolution for row in rows] == sorted(sequential.resolutions)
    assert trailer[0] == "best resolution: %d (metric %r)" % (sequential.best_resolution, sequential.best_metric)
    assert json.loads(shown[("--json",)])["journal"] == JOURNAL
    # Elsewhere it is the file of that directory that is read.
    other = tmp_path / "other"
    other.mkdir()
    missing = run_cli(["show"], env, other, command=None)
    assert missing.returncode == 2
    assert "no journal at %s" % JOURNAL in missing.stderr
