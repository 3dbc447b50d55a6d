"""The journal while another process holds it locked: commits wait for as long as the lock is
held and lose nothing, opening gives up with "locked by another process", and a Ctrl-C while
waiting says which finished evaluations are not in the journal.

The lock is held by a connection of the test's own, in ``BEGIN IMMEDIATE`` or ``BEGIN
EXCLUSIVE``; the command line runs in child processes whose waits are shortened.
"""

import contextlib
import os
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

import cli_target
import runner_objectives
from test_cli import COMMAND, calls
from test_cli_journal import env  # noqa: F401
from ovra.experimental.resolution_search import database, run_search
from ovra.experimental.resolution_search.journal import Journal, JournalLocked
from ovra.experimental.resolution_search.outputs import OutputStore

pytestmark = [pytest.mark.python_layer, pytest.mark.end_to_end]

RETRY, NOTICE, OPEN_WAIT = 0.01, 0.1, 0.4

# The command line with the waits shortened as by the fixture ``shortened``.
SHORTENED_CLI = (
    "import sys\n"
    "from ovra.experimental.resolution_search import cli, database\n"
    "database.LOCK_RETRY_SECONDS, database.LOCK_NOTICE_SECONDS, database.BUSY_TIMEOUT = %r, %r, %r\n"
    "sys.exit(cli.main(sys.argv[1:]))\n" % (RETRY, NOTICE, OPEN_WAIT))

HOW = ["IMMEDIATE", "EXCLUSIVE"]


@pytest.fixture
def shortened(monkeypatch):
    monkeypatch.setattr(database, "LOCK_RETRY_SECONDS", RETRY)
    monkeypatch.setattr(database, "LOCK_NOTICE_SECONDS", NOTICE)
    monkeypatch.setattr(database, "BUSY_TIMEOUT", OPEN_WAIT)


def waiting_line(path):
    return "resolution-search: the journal %s is locked by another process; waiting for it to let go" % path


def free_line(path):
    return "resolution-search: the journal %s is free again" % path


def locked_message(path):
    return ("the journal %s is locked by another process: it is left as it is; try again once that process"
            " has let it go" % path)


@contextlib.contextmanager
def held(path, how="IMMEDIATE"):
    """The journal's write lock held by another connection until the block ends."""
    connection = sqlite3.connect(str(path), isolation_level=None, timeout=20, check_same_thread=False)
    try:
        connection.execute("BEGIN %s" % how)
        yield connection
        connection.execute("COMMIT")
    finally:
        connection.close()


def held_for(path, seconds, how="IMMEDIATE"):
    """Holds the lock from a thread for ``seconds``; returns once it is held."""
    taken = threading.Event()

    def hold():
        with held(path, how):
            taken.set()
            time.sleep(seconds)

    thread = threading.Thread(target=hold)
    thread.start()
    assert taken.wait(20)
    return thread


def add(journal, resolution):
    journal.add_evaluation("k", resolution, float(resolution), status="ok", error=None, started=0.0,
                           finished=0.0, seconds=0.0, worker="w", speculative=False)


@pytest.mark.parametrize("how", HOW)
def test_a_commit_waits_for_as_long_as_the_lock_is_held_and_says_so(tmp_path, shortened, capfd, how):
    path = tmp_path / "j.db"
    with Journal(str(path)) as journal:
        add(journal, 1)
        capfd.readouterr()
        # Longer than opening waits: a commit of a run waits for as long as it takes.
        thread = held_for(path, OPEN_WAIT * 1.5, how)
        add(journal, 2)
        thread.join()
        assert [(r.resolution, r.metric) for r in journal.records("k")] == [(1, 1.0), (2, 2.0)]
    assert capfd.readouterr().err == waiting_line(path) + "\n" + free_line(path) + "\n"


def test_a_short_wait_is_not_said(tmp_path, shortened, capfd):
    path = tmp_path / "j.db"
    with Journal(str(path)) as journal:
        capfd.readouterr()
        thread = held_for(path, NOTICE / 4)
        add(journal, 1)
        thread.join()
        assert [r.resolution for r in journal.records()] == [1]
    assert capfd.readouterr().err == ""


def test_a_search_loses_no_evaluation_to_a_lock_held_mid_run(tmp_path, shortened):
    path = tmp_path / "j.db"
    made = []
    holders = []

    def objective(resolution):
        made.append(resolution)
        if len(made) == 3:
            holders.append(held_for(path, OPEN_WAIT * 1.5))
        return runner_objectives.peak_150(resolution)

    result = run_search(objective, 1, 1000, journal=str(path), key="k", workers=3)
    holders[0].join()
    plain = run_search(runner_objectives.peak_150, 1, 1000)
    assert (result.best_resolution, result.proposals) == (plain.best_resolution, plain.proposals)
    with Journal(str(path), read_only=True) as journal:
        assert sorted(r.resolution for r in journal.records("k")) == sorted(made)
        assert journal.searches("k")[0].status == "done"


@pytest.mark.parametrize("kind", [Journal, OutputStore])
@pytest.mark.parametrize("how, wal, read_only", [
    ("IMMEDIATE", True, False),
    ("EXCLUSIVE", True, False),
    # Not yet in WAL mode (a journal of the landed release): a reader waits for the writer too.
    ("EXCLUSIVE", False, True),
    ("EXCLUSIVE", False, False),
])
def test_opening_a_locked_journal_says_locked_not_foreign(tmp_path, shortened, capfd, kind, how, wal, read_only):
    path = tmp_path / "j.db"
    Journal(str(path)).close()
    if not wal:
        connection = sqlite3.connect(str(path), isolation_level=None)
        connection.execute("PRAGMA journal_mode = DELETE").fetchall()
        connection.close()
    capfd.readouterr()
    with held(path, how):
        with pytest.raises(JournalLocked) as caught:
            kind(str(path), read_only=read_only)
    assert str(caught.value) == locked_message(path)
    assert capfd.readouterr().err == waiting_line(path) + "\n"


def test_a_reader_of_a_wal_journal_is_not_stopped_by_a_writer(tmp_path, shortened):
    path = tmp_path / "j.db"
    with Journal(str(path)) as journal:
        add(journal, 1)
    with held(path, "EXCLUSIVE"):
        with Journal(str(path), read_only=True) as journal:
            assert [r.resolution for r in journal.records()] == [1]


def test_a_missed_heartbeat_is_skipped(tmp_path, shortened):
    from ovra.experimental.resolution_search.owners import Owner

    path = tmp_path / "j.db"
    with Journal(str(path)) as journal:
        with held(path):
            with pytest.raises(JournalLocked):
                journal.beat(Owner.current(), None)


# The command line.


def cli_process(args, env, cwd, **options):
    return subprocess.Popen([sys.executable, "-c", SHORTENED_CLI, *args, "--", *COMMAND], env=env,
                            cwd=str(cwd), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            **options)


def wait_for_calls(env, count, seconds=20):
    deadline = time.monotonic() + seconds
    while sum(calls(env).values()) < count:
        assert time.monotonic() < deadline, "the command ran %d times" % sum(calls(env).values())
        time.sleep(0.01)


def journaled(path, statuses=("ok",)):
    with Journal(str(path), read_only=True) as journal:
        return [r.resolution for r in journal.records() if r.status in statuses]


@pytest.mark.parametrize("how", HOW)
def test_run_commits_every_evaluation_after_a_lock_held_mid_run(tmp_path, env, how):
    path = tmp_path / "resolution-search.sqlite"
    env["SLEEP"] = "0.05"
    with cli_process(["run", "1", "1000", "--workers", "3", "--json"], env, tmp_path) as process:
        try:
            wait_for_calls(env, 4)
            with held(path, how):
                # Commands end meanwhile; their commits wait.
                time.sleep(OPEN_WAIT * 1.5)
            stdout, stderr = process.communicate(timeout=60)
        finally:
            process.kill()
    assert process.returncode == 0, stderr
    # Said once, though the run's threads (its commits, the commands' outputs) all waited.
    lines = stderr.splitlines()
    assert lines.count(waiting_line(path.name)) == 1 and lines.count(free_line(path.name)) == 1
    assert lines.index(waiting_line(path.name)) < lines.index(free_line(path.name))
    assert "Traceback" not in stderr
    # Every command run is journaled: measured, or stopped (a speculative one still running
    # when the search ended).
    assert sorted(journaled(path, ("ok", "interrupted"))) == sorted(calls(env).elements())


def test_run_on_a_journal_locked_at_the_start_says_so(tmp_path, env):
    path = tmp_path / "resolution-search.sqlite"
    Journal(str(path)).close()
    with held(path), cli_process(["run", "1", "1000"], env, tmp_path) as process:
        stdout, stderr = process.communicate(timeout=60)
    assert process.returncode == 75
    assert stderr.splitlines() == [waiting_line(path.name),
                                   "resolution-search run: error: " + locked_message(path.name)]
    assert stdout == "" and calls(env) == {}


def test_ctrl_c_while_a_commit_waits_says_which_evaluations_are_not_in_the_journal(tmp_path, env):
    path = tmp_path / "resolution-search.sqlite"
    env["SLEEP"] = "0.05"
    with cli_process(["run", "1", "1000", "--workers", "2"], env, tmp_path,
                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)) as process:
        try:
            wait_for_calls(env, 3)
            with held(path):
                # The commands running end, and wait for their commits.
                time.sleep(NOTICE + 1.0)
                process.send_signal(signal.SIGINT)
                stdout, stderr = process.communicate(timeout=30)
        finally:
            process.kill()
    assert process.returncode == 130, stderr
    assert "Traceback" not in stderr
    lines = stderr.splitlines()
    head = [number for number, line in enumerate(lines)
            if line.startswith("resolution-search: another process holds the journal %s locked: " % path.name)]
    assert len(head) == 1, stderr
    listed = []
    for line in lines[head[0] + 1:]:
        found = re.match(r"  resolution (\d+): metric (.+)\Z", line)
        if found is None:
            break
        listed.append(int(found.group(1)))
        assert found.group(2) == repr(cli_target.metric(int(found.group(1))))
    count = "this finished evaluation is" if len(listed) == 1 else "these %d finished evaluations are" % len(listed)
    assert lines[head[0]].endswith(": %s not in it" % count)
    # The commands that ended while the lock was held (one of each worker).
    assert listed
    kept = journaled(path)
    assert not set(listed) & set(kept)
    assert set(listed) | set(kept) <= set(calls(env))
    assert lines[-1] == ("resolution-search: interrupted; the journal %s keeps the %d finished evaluations:"
                         " run the same command again to resume" % (path.name, len(kept)))
