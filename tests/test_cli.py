"""The resolution-search command line, end to end in child processes.

The command searched is tests/cli_target.py, which prints a metric for the
resolution it is given and appends each resolution it is run for to a file,
so that the tests can count evaluations.
"""

import collections
import hashlib
import importlib.util
import json
import math
import os
import re
import shlex
import signal
import subprocess
import sys
import time

import pytest

import cli_target
from ovra.experimental.resolution_search import cli
from ovra.experimental.resolution_search.command import (
    CommandFailed, CommandObjective, metric_from_output)
from ovra.experimental.resolution_search.outputs import OutputStore

pytestmark = [pytest.mark.python_layer, pytest.mark.end_to_end]

PACKAGE = "ovra.experimental.resolution_search"
TARGET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cli_target.py")
COMMAND = [sys.executable, TARGET, "size={}"]
LOW, HIGH, TOL = 1, 300, 3


def file_mark(path):
    """What a default key holds of a file named on the command line: its name, the first 12
    hex digits of the SHA-256 of its content, and its size."""
    with open(path, "rb") as opened:
        content = opened.read()
    return "[%s sha256:%s size %d]" % (os.path.basename(path), hashlib.sha256(content).hexdigest()[:12],
                                       len(content))


def key_of(command, files, suffix=""):
    """The default key of ``command`` naming ``files`` (paths as the command names them, from
    the directory it runs in), then ``suffix`` (that of --metric-regex)."""
    return cli.command_text(command) + "".join(" " + file_mark(path) for path in files) + suffix


# The interpreter and the target are files: both are fingerprinted.
KEY = key_of(COMMAND, [sys.executable, TARGET])

Row = collections.namedtuple("Row", "resolution metric seconds order marks")


@pytest.fixture
def env(tmp_path):
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("FAIL_AT", "HANG_PIDS", "HANG_AFTER", "SCORE_LINE", "SLEEP")}
    environment["CALLS"] = str(tmp_path / "calls")
    return environment


def run_cli(args, env, cwd, command=COMMAND, timeout=60):
    argv = [sys.executable, "-m", PACKAGE, *args]
    if command is not None:
        argv += ["--", *command]
    return subprocess.run(argv, env=env, cwd=str(cwd), capture_output=True, text=True, timeout=timeout)


def calls(env):
    try:
        with open(env["CALLS"]) as log:
            return collections.Counter(int(line) for line in log)
    except FileNotFoundError:
        return collections.Counter()


def table(stdout):
    """The rows and the closing lines of the command's table."""
    lines = stdout.splitlines()
    assert lines[0].startswith("key: ")
    assert lines[1].split() == ["resolution", "metric", "seconds", "order", "marks"]
    rows = []
    for line in lines[2:]:
        if not line.strip():
            break
        fields = line.split()
        metric = None if fields[1] == "-" else float(fields[1])
        rows.append(Row(int(fields[0]), metric, float(fields[2]), int(fields[3]), set(fields[4:])))
    return rows, lines[3 + len(rows):]


def runner_result(objective):
    """The runner's result for ``objective`` (an expression over cli_target), as JSON.

    Computed in a child process: the runner copies iterators, and copying
    leaves a cache on the class that the module-surface tests would see.
    """
    code = ("import json, math, sys; sys.path.insert(0, %r); import cli_target\n"
            "from ovra.experimental.resolution_search import run_search\n"
            "result = run_search(%s, %d, %d, %d)\n"
            "print(json.dumps(result.to_dict()))\n" % (os.path.dirname(TARGET), objective, LOW, HIGH, TOL))
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return Result(json.loads(child.stdout))


class Result:
    def __init__(self, document):
        self.document = document
        self.best_resolution = document["best_resolution"]
        self.best_metric = document["best_metric"]
        self.proposals = document["proposals"]
        self.interval = tuple(document["interval"])
        self.resolutions = [e["resolution"] for e in document["evaluations"]]
        self.metrics = [e["metric"] for e in document["evaluations"]]

    def to_dict(self):
        return self.document


@pytest.fixture(scope="module")
def sequential():
    return runner_result("cli_target.metric")


def comparable(document):
    """What a run must reproduce: everything but times and workers."""
    return {
        "best_resolution": document["best_resolution"],
        "best_metric": document["best_metric"],
        "proposals": document["proposals"],
        "interval": list(document["interval"]),
        "evaluations": [(e["resolution"], e["metric"], e["speculative"], e["from_journal"], e["failed"])
                        for e in document["evaluations"]],
    }


# -- a normal run ------------------------------------------------------------

def test_run_prints_the_table_of_the_sequential_search(tmp_path, env, sequential):
    result = run_cli(["run", str(LOW), str(HIGH), "--tol", str(TOL)], env, tmp_path)
    assert result.returncode == 0, result.stderr
    rows, trailer = table(result.stdout)
    # In order of resolution, each once, with the metric the command printed.
    assert [row.resolution for row in rows] == sorted(sequential.resolutions)
    assert all(row.metric == cli_target.metric(row.resolution) for row in rows)
    by_order = sorted(rows, key=lambda row: row.order)
    assert [row.resolution for row in by_order] == sequential.resolutions
    assert [row.resolution for row in rows if "best" in row.marks] == [sequential.best_resolution]
    assert not any(row.marks - {"best"} for row in rows)
    assert trailer[0] == "best resolution: %d (metric %r)" % (
        sequential.best_resolution, cli_target.metric(sequential.best_resolution))
    assert calls(env) == collections.Counter(sequential.resolutions)
    # The journal is made in the current directory by default, and keeps what each run printed.
    assert (tmp_path / "resolution-search.sqlite").is_file()
    with OutputStore(tmp_path / "resolution-search.sqlite") as store:
        stored = store.outputs()
    assert [(s.key, s.output.arguments, s.output.returncode, s.output.stdout, s.output.stderr)
            for s in stored] == [
        (KEY, [sys.executable, TARGET, "size=%d" % r], 0,
         "training at size %d\nepoch 2: accuracy %r\n\n" % (r, cli_target.metric(r)), "warning on stderr\n")
        for r in sequential.resolutions]
    # Not a terminal: one plain progress line per evaluation, counted against the total.
    from ovra.experimental.resolution_search.runner import expected_evaluations

    total = expected_evaluations(LOW, HIGH, TOL)
    progress = [re.match(r"resolution-search: \[(\d+)/(\d+) runs \(\d+/\d+ resolutions\)\] resolution (\d+):"
                         r" metric (\S+) in ", line)
                for line in result.stderr.splitlines()]
    assert all(progress) and len(progress) == len(sequential.resolutions)
    assert [int(match.group(1)) for match in progress] == list(range(1, len(progress) + 1))
    assert all(total <= int(match.group(2)) >= int(match.group(1)) for match in progress)
    assert [(int(match.group(3)), float(match.group(4))) for match in progress] == list(
        zip(sequential.resolutions, sequential.metrics))


ESCAPE = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")


def run_on_terminal(args, env, cwd, rows, columns):
    """Runs the command line with its stderr on a pseudo-terminal of ``rows`` x ``columns``.

    Returns the exit status, stdout, and every text the terminal was given to
    draw (split at carriage returns and newlines, cursor moves left out).
    """
    import fcntl
    import pty
    import select
    import struct
    import termios

    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    process = subprocess.Popen([sys.executable, "-m", PACKAGE, *args, "--", *COMMAND], env=env,
                               cwd=str(cwd), stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    received = b""
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if not select.select([master], [], [], 1.0)[0]:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # every writer has closed the terminal
                break
            if not chunk:
                break
            received += chunk
        stdout = process.communicate(timeout=60)[0]
    finally:
        process.kill()
        os.close(master)
    drawn = [text for text in re.split(r"[\r\n]+", ESCAPE.sub("", received.decode())) if text.strip()]
    return process.returncode, stdout.decode(), drawn


@pytest.mark.parametrize("rows, columns, width", [
    (24, 80, 80),
    (40, 132, 132),
    (0, 0, 80),  # a terminal that tells no size is taken as 80 columns wide
])
def test_on_a_terminal_a_progress_bar_with_the_interval_and_the_best(tmp_path, env, sequential, rows, columns,
                                                                     width):
    status, stdout, drawn = run_on_terminal(["run", str(LOW), str(HIGH), "--tol", str(TOL), "--json"],
                                            env, tmp_path, rows, columns)
    assert status == 0, drawn
    assert json.loads(stdout)["best_resolution"] == sequential.best_resolution
    assert not [text for text in drawn if text.startswith("resolution-search: [")]  # no plain lines
    assert all(len(text) <= width for text in drawn), drawn
    # Runs done of the total (resolutions in brackets), elapsed and remaining time; below it, in
    # full at any width, the interval and the best so far, at the end as the
    # search left them.
    bars = [text for text in drawn if text.startswith("resolution search:")]
    steps = len(sequential.proposals)
    assert re.fullmatch(r"resolution search: 100%%\|[^|]*\| %d/%d runs \(%d/%d resolutions\)"
                        r" \[\d\d:\d\d<00:00\]" % (steps, steps, steps, steps), bars[-1]), bars
    assert any(re.search(r"\| 1/\d+ runs \(1/\d+ resolutions\) \[\d\d:\d\d<\d\d:\d\d", text)
               for text in bars), bars
    states = [text.rstrip() for text in drawn if text.startswith("interval ")]
    assert states[-1] == "interval %.6g..%.6g, best %d (%r)" % (
        *sequential.interval, sequential.best_resolution, sequential.best_metric)
    assert len(set(states)) > 2


def test_run_json_is_the_runners_result(tmp_path, env, sequential):
    result = run_cli(["run", str(LOW), str(HIGH), "--tol", str(TOL), "--json"], env, tmp_path)
    assert result.returncode == 0, result.stderr
    document = json.loads(result.stdout)
    assert comparable(document) == comparable(sequential.to_dict())
    assert document["evaluated"] == len(sequential.resolutions)
    assert document["reused"] == 0
    assert document["journal"] == "resolution-search.sqlite"
    # The command line as typed (no quotes where none keep an argument whole), then the
    # fingerprints of the files it names.
    assert cli.command_text(COMMAND) == " ".join(COMMAND)
    assert document["key"] == KEY
    assert re.fullmatch(r"\S+ \S+ size=\{\} \[python[0-9.]* sha256:[0-9a-f]{12} size \d+\]"
                        r" \[cli_target\.py sha256:[0-9a-f]{12} size \d+\]", KEY)


def test_json_of_run_and_of_show_hold_an_infinite_metric_as_null(tmp_path, env):
    script = "import os; r = int(os.environ['RESOLUTION']); print('inf' if r == 4 else r)"
    ran = run_cli(["run", "1", "10", "--json"], env, tmp_path, command=[sys.executable, "-c", script])
    assert ran.returncode == 0, ran.stderr
    shown = run_cli(["show", "--journal", "resolution-search.sqlite", "--json"], env, tmp_path, command=None)
    assert shown.returncode == 0, shown.stderr
    documents = [json.loads(ran.stdout), json.loads(shown.stdout)]
    for document in documents:
        assert (document["best_resolution"], document["best_metric"]) == (4, None)
        assert all(e["metric"] == (None if e["resolution"] == 4 else float(e["resolution"]))
                   for e in document["evaluations"])
    assert [e["resolution"] for e in documents[0]["evaluations"]] == [
        e["resolution"] for e in documents[1]["evaluations"]]


def test_metric_regex_reads_its_group(tmp_path, env, sequential):
    # The last line's number is a duration; the metric is on a line before it.
    env["SCORE_LINE"] = "1"
    result = run_cli(["run", str(LOW), str(HIGH), "--tol", str(TOL), "--json",
                      "--metric-regex", r"^score=(\S+)$"], env, tmp_path)
    assert result.returncode == 0, result.stderr
    assert comparable(json.loads(result.stdout)) == comparable(sequential.to_dict())


def test_three_workers_give_the_sequential_search(tmp_path, env, sequential):
    env["SLEEP"] = "0.02"
    result = run_cli(["run", str(LOW), str(HIGH), "--tol", str(TOL), "--workers", "3"], env, tmp_path)
    assert result.returncode == 0, result.stderr
    rows, trailer = table(result.stdout)
    evaluated = {row.resolution: row for row in rows}
    assert len(evaluated) == len(rows) and set(sequential.proposals) <= set(evaluated)
    # A speculative command still running when the search ended is killed:
    # its row says so, without a metric.
    cut = {r for r, row in evaluated.items() if "interrupted" in row.marks}
    assert all(evaluated[r].metric is None and {"speculative", "wasted"} <= evaluated[r].marks for r in cut)
    assert all(row.metric == cli_target.metric(r) for r, row in evaluated.items() if r not in cut)
    assert [r for r, row in evaluated.items() if "best" in row.marks] == [sequential.best_resolution]
    # Looking ahead runs evaluations the search does not come to need: marked wasted.
    wasted = {r for r, row in evaluated.items() if "wasted" in row.marks}
    assert wasted == set(evaluated) - set(sequential.proposals) != set()
    assert all("speculative" in evaluated[r].marks for r in wasted)
    assert trailer[0] == "best resolution: 150 (metric 1.0)"
    assert trailer[2].endswith(", %d speculative ones not needed" % len(wasted))
    assert max(calls(env).values()) == 1
    assert re.search(r"^resolution-search: \[%d runs \(\d+ resolutions\) done, about \d+ runs needed\] resolution "
                     % len(rows),
                     result.stderr, re.MULTILINE)
    assert "resolution-search: [1 run (1 resolution) done, about " in result.stderr
    # The journal holds the same search.
    shown = json.loads(run_cli(["show", "--journal", "resolution-search.sqlite", "--json"], env, tmp_path,
                               command=None).stdout)
    assert shown["best_resolution"] == sequential.best_resolution
    assert shown["proposals"] == sequential.proposals
    assert shown["interval"] == list(sequential.interval)
    # With the evaluations still running when the search ended, which the
    # journal keeps as they finish.
    assert set(evaluated) <= {e["resolution"] for e in shown["evaluations"]}


# -- failures ----------------------------------------------------------------

@pytest.mark.parametrize("finished, count", [(1, "the 1 finished evaluation:"), (2, "the 2 finished evaluations:")])
def test_a_failed_evaluation_stops_the_run(tmp_path, env, sequential, finished, count):
    failing = sequential.proposals[finished]
    env["FAIL_AT"] = str(failing)
    result = run_cli(["run", str(LOW), str(HIGH), "--tol", str(TOL)], env, tmp_path)
    assert result.returncode == 1
    assert result.stdout == ""
    assert "resolution-search: the command failed at resolution %d: exit status 3" % failing in result.stderr
    assert "    training at %d diverged\n    the loss is nan\n" % failing in result.stderr
    assert "the journal keeps %s fix the command and run it again to resume" % count in result.stderr
    # The journal keeps what finished; the outputs table the failed run's text.
    shown = run_cli(["show", "--journal", "resolution-search.sqlite"], env, tmp_path, command=None)
    assert shown.returncode == 0, shown.stderr
    rows, _ = table(shown.stdout)
    assert {row.resolution for row in rows if "failed" not in row.marks} == set(sequential.proposals[:finished])
    with OutputStore(tmp_path / "resolution-search.sqlite") as store:
        stored = store.outputs(resolution=failing)
    assert [(s.output.returncode, s.output.stderr) for s in stored] == [
        (3, "training at %d diverged\nthe loss is nan\n" % failing)]
    assert stored[0].key == KEY
    # Fixed and run again, it resumes: nothing that finished runs twice.
    del env["FAIL_AT"]
    again = run_cli(["run", str(LOW), str(HIGH), "--tol", str(TOL), "--json"], env, tmp_path)
    assert again.returncode == 0, again.stderr
    document = json.loads(again.stdout)
    assert document["best_resolution"] == sequential.best_resolution
    assert document["reused"] == finished
    counted = calls(env)
    assert counted[failing] == 2
    assert all(count == 1 for resolution, count in counted.items() if resolution != failing)


def test_worst_counts_a_failure_as_minus_infinity_and_goes_on(tmp_path, env):
    failing = 142  # near the peak: the failure sends the search elsewhere
    expected = runner_result("lambda r: -math.inf if r == %d else cli_target.metric(r)" % failing)
    assert failing in expected.proposals and expected.best_resolution != 150
    env["FAIL_AT"] = str(failing)
    result = run_cli(["run", str(LOW), str(HIGH), "--tol", str(TOL), "--on-failure", "worst"], env, tmp_path)
    assert result.returncode == 0, result.stderr
    rows, trailer = table(result.stdout)
    assert [row.resolution for row in rows] == sorted(expected.proposals)
    assert [row.resolution for row in rows if "failed" in row.marks] == [failing]
    assert trailer[0].startswith("best resolution: %d " % expected.best_resolution)
    assert "] resolution %d: failed: exit status 3; best " % failing in result.stderr


def pid_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"  # a zombie has ended
    except (FileNotFoundError, ProcessLookupError):
        # Gone, or going: a process that ends while its stat is read answers ESRCH.
        return True


def wait_gone(pids, seconds=5.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not all(pid_gone(pid) for pid in pids):
        time.sleep(0.02)
    return [pid for pid in pids if not pid_gone(pid)]


def hanging_pids(folder):
    pids = []
    for name in os.listdir(str(folder)):
        with open(os.path.join(str(folder), name)) as f:
            pids += [int(field) for field in f.read().split()]
    return pids


def test_a_timeout_kills_the_whole_process_group(tmp_path, env):
    hang = tmp_path / "hang"
    hang.mkdir()
    env["HANG_PIDS"] = str(hang)
    result = run_cli(["run", "10", "20", "--timeout", "0.5"], env, tmp_path)
    assert result.returncode == 1
    failed = re.search(r"failed at resolution (\d+): ran past the timeout of 0.5 s; its process group was killed",
                       result.stderr)
    assert failed
    # The one run, ended by the timeout's kill rather than by its own minute of sleep.
    with OutputStore(tmp_path / "resolution-search.sqlite") as store:
        (stored,) = store.outputs()
    assert (stored.output.resolution, stored.output.timed_out, stored.output.returncode) == (
        int(failed.group(1)), True, -signal.SIGKILL)
    pids = hanging_pids(hang)
    assert len(pids) == 2  # the command and the grandchild it started
    assert wait_gone(pids) == []


@pytest.mark.parametrize("workers, signal_number, status, answered", [
    (1, signal.SIGINT, 130, 0),
    (3, signal.SIGINT, 130, 0),
    (3, signal.SIGTERM, 143, 0),
    (1, signal.SIGINT, 130, 3),
    (3, signal.SIGINT, 130, 4),
])
def test_an_interruption_stops_the_children(tmp_path, env, workers, signal_number, status, answered):
    hang = tmp_path / "hang"
    hang.mkdir()
    env["HANG_PIDS"] = str(hang)
    if answered:
        env["HANG_AFTER"] = str(answered)
    # As from a terminal, whatever this process inherited: a job started in
    # the background of a script starts with SIGINT ignored.
    process = subprocess.Popen(
        [sys.executable, "-m", PACKAGE, "run", "1", "1000", "--workers", str(workers), "--", *COMMAND],
        env=env, cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        deadline = time.monotonic() + 20
        while len(os.listdir(str(hang))) < workers and time.monotonic() < deadline:
            time.sleep(0.02)
        assert len(os.listdir(str(hang))) == workers
        time.sleep(0.05)  # every command has started its grandchild
        process.send_signal(signal_number)
        stdout, stderr = process.communicate(timeout=20)
    finally:
        process.kill()
    assert process.returncode == status, stderr
    assert "Traceback" not in stderr
    assert "interrupted" in stderr and "run the same command again to resume" in stderr
    assert wait_gone(hanging_pids(hang)) == []
    from ovra.experimental.resolution_search.journal import Journal

    # Every run that answered is in the journal, and only those.
    hung = {int(name.split(".")[0]) for name in os.listdir(str(hang))}
    finished = set(calls(env)) - hung
    assert len(finished) <= answered
    with Journal(str(tmp_path / "resolution-search.sqlite")) as journal:
        assert {r.resolution for r in journal.records() if r.status == "ok"} == finished
    assert ("keeps the 1 finished evaluation:" if len(finished) == 1
            else "keeps the %d finished evaluations:" % len(finished)) in stderr
    if answered:
        # Run again, it resumes: what answered is not run twice.
        del env["HANG_PIDS"], env["HANG_AFTER"]
        before = calls(env)
        again = run_cli(["run", "1", "1000", "--workers", str(workers), "--json"], env, tmp_path)
        assert again.returncode == 0, again.stderr
        assert not set(calls(env) - before) & finished
        reused = {e["resolution"] for e in json.loads(again.stdout)["evaluations"] if e["from_journal"]}
        assert reused and reused <= finished


def left_behind(env):
    """The processes that run with this test's CALLS file in their environment: the commands
    of a run, and one being started (forked, not yet executed) too."""
    marker = ("CALLS=%s" % env["CALLS"]).encode()
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/environ" % name, "rb") as environ:
                    if marker in environ.read().split(b"\0"):
                        pids.append(int(name))
            except OSError:
                pass  # ended meanwhile
    return pids


@pytest.mark.parametrize("workers", [1, 3])
def test_a_killed_run_resumes_and_evaluates_nothing_twice(tmp_path, env, sequential, workers):
    from ovra.experimental.resolution_search.journal import Journal

    env["SLEEP"] = "0.05"
    args = ["run", str(LOW), str(HIGH), "--tol", str(TOL), "--workers", str(workers), "--json"]
    process = subprocess.Popen([sys.executable, "-m", PACKAGE, *args, "--", *COMMAND], env=env,
                               cwd=str(tmp_path), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    journal_path = str(tmp_path / "resolution-search.sqlite")

    def committed():
        if not os.path.exists(journal_path):
            return set()
        with Journal(journal_path, read_only=True) as journal:
            return {r.resolution for r in journal.records() if r.status == "ok"}

    # Killed once five commands have started and one evaluation is committed
    # (a slow machine may start more before the first commit).
    deadline = time.monotonic() + 20
    while (sum(calls(env).values()) < 5 or not committed()) and time.monotonic() < deadline:
        time.sleep(0.005)
    process.kill()
    process.wait()
    committed = committed()
    assert committed and len(committed) < len(sequential.proposals)
    # The commands the killed run left behind end on their own.
    assert wait_gone(left_behind(env), seconds=20) == []
    before = calls(env)

    result = run_cli(args, env, tmp_path)
    assert result.returncode == 0, result.stderr
    document = json.loads(result.stdout)
    assert document["best_resolution"] == sequential.best_resolution
    assert document["proposals"] == sequential.proposals
    assert document["interval"] == list(sequential.interval)
    resumed = calls(env) - before
    assert not set(resumed) & committed
    assert {e["resolution"] for e in document["evaluations"] if e["from_journal"]} <= committed
    # A command that was running when the run was killed may run again: it never finished.
    assert all(count == 1 for count in before.values())
    assert all(count == 1 for count in resumed.values())


# -- show and plot -----------------------------------------------------------

@pytest.mark.parametrize("args", [["--json"], []])
def test_output_to_a_reader_that_went_away_ends_quietly(tmp_path, env, args):
    ran = run_cli(["run", str(LOW), str(HIGH), "--tol", str(TOL)], env, tmp_path)
    assert ran.returncode == 0, ran.stderr
    with subprocess.Popen([sys.executable, "-m", PACKAGE, "show", "--journal", "resolution-search.sqlite", *args],
                          env=env, cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE) as shown:
        shown.stdout.close()  # as `| head -0` would
        stderr = shown.stderr.read().decode()
        assert shown.wait(timeout=60) == 1
    assert stderr == ""


def test_show_reads_the_journal(tmp_path, env, sequential):
    ran = run_cli(["run", str(LOW), str(HIGH), "--tol", str(TOL), "--journal", "j.sqlite", "--json"],
                  env, tmp_path)
    assert ran.returncode == 0, ran.stderr
    before = calls(env)
    shown = run_cli(["show", "--journal", "j.sqlite", "--json"], env, tmp_path, command=None)
    assert shown.returncode == 0, shown.stderr
    document = json.loads(shown.stdout)
    assert document["best_resolution"] == sequential.best_resolution
    assert document["proposals"] == sequential.proposals
    assert document["interval"] == list(sequential.interval)
    assert [(e["resolution"], e["metric"], e["status"]) for e in document["evaluations"]] == [
        (resolution, metric, "ok") for resolution, metric in zip(sequential.resolutions, sequential.metrics)]
    rows, trailer = table(run_cli(["show", "--journal", "j.sqlite"], env, tmp_path, command=None).stdout)
    assert [row.resolution for row in rows] == sorted(sequential.proposals)
    assert [row.resolution for row in rows if "best" in row.marks] == [sequential.best_resolution]
    assert trailer[0] == "best resolution: %d (metric %r)" % (sequential.best_resolution, sequential.best_metric)
    assert calls(env) == before  # show runs nothing

    # A second search in the same journal: show needs to be told which.
    assert run_cli(["run", "100", "200", "--key", "second", "--journal", "j.sqlite"], env, tmp_path).returncode == 0
    ambiguous = run_cli(["show", "--journal", "j.sqlite"], env, tmp_path, command=None)
    assert ambiguous.returncode == 2
    assert "holds 2 searches: choose one with --key" in ambiguous.stderr
    assert "\n  second" in ambiguous.stderr
    second = run_cli(["show", "--journal", "j.sqlite", "--key", "second"], env, tmp_path, command=None)
    assert second.returncode == 0
    assert all(100 <= row.resolution <= 200 for row in table(second.stdout)[0])
    missing = run_cli(["show", "--journal", "j.sqlite", "--key", "third"], env, tmp_path, command=None)
    assert missing.returncode == 2
    assert "no search with key 'third'" in missing.stderr


def check_image(path):
    data = path.read_bytes()
    if path.suffix == ".png":
        # Pillow comes with matplotlib; read here without importing
        # matplotlib, whose imports warn under some versions of its dependencies.
        from PIL import Image

        with Image.open(str(path)) as image:
            image.load()
            assert (image.format, image.size) == ("PNG", (800, 500))
    elif path.suffix == ".svg":
        assert b'width="576pt" height="360pt"' in data
    else:
        assert data.startswith(b"%PDF") and b"/MediaBox [ 0 0 576 360 ]" in data


def test_plot_is_made_by_run_and_by_show(tmp_path, env):
    if importlib.util.find_spec("matplotlib") is None:
        pytest.skip("matplotlib is not installed")
    plot = tmp_path / "search.png"
    result = run_cli(["run", str(LOW), str(HIGH), "--tol", str(TOL), "--workers", "3", "--plot", str(plot)],
                     env, tmp_path)
    assert result.returncode == 0, result.stderr
    assert "resolution-search: plot written to %s" % plot in result.stderr
    check_image(plot)
    for suffix in (".svg", ".pdf"):
        again = tmp_path / ("shown" + suffix)
        assert run_cli(["show", "--journal", "resolution-search.sqlite", "--plot", str(again)],
                       env, tmp_path, command=None).returncode == 0
        check_image(again)


@pytest.mark.parametrize("module, args, message", [
    ("matplotlib", ["--plot", "x.png"],
     "plotting needs matplotlib, which is not installed: pip install 'ovra-resolution-search[plot]'"),
    ("distributed", ["--dask", "tcp://127.0.0.1:8786"],
     "--dask needs dask.distributed: pip install 'ovra-resolution-search[dask]'"),
])
def test_an_option_without_its_extra_names_the_extra(tmp_path, env, module, args, message):
    fake = tmp_path / "site" / module
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text("raise ImportError('No module named %s')\n" % module)
    env["PYTHONPATH"] = str(tmp_path / "site")
    result = run_cli(["run", "1", "100", *args], env, tmp_path)
    assert result.returncode == 2
    assert message in result.stderr
    assert calls(env) == collections.Counter()
    assert not (tmp_path / "resolution-search.sqlite").exists()


# -- usage errors --------------------------------------------------------------

@pytest.mark.parametrize("args, command, message", [
    (["run", "10", "10"], COMMAND, "MIN must be < MAX, not 10 and 10"),
    (["run", "20", "10"], COMMAND, "MIN must be < MAX, not 20 and 10"),
    (["run", "0", "10"], COMMAND, "MIN must be > 0, not 0"),
    (["run", "-5", "10"], COMMAND, "MIN must be > 0, not -5"),
    (["run", "1.5", "10"], COMMAND, "a resolution is a whole number, not '1.5'"),
    (["run", "1", "10", "--tol", "nan"], COMMAND, "the tolerance must be a number, not NaN"),
    (["run", "1", "10", "--tol", "-1"], COMMAND, "the tolerance must not be negative: -1"),
    (["run", "1", "10", "--tol", "inf"], COMMAND, "the tolerance must be finite"),
    (["run", "1", "2"], COMMAND, "nothing to search: the range 1..2 is within the tolerance 1"),
    (["run", "1", "20", "--tol", "19"], COMMAND, "nothing to search: the range 1..20 is within the tolerance 19"),
    (["run", "1", "10"], None, "no COMMAND: give it after --"),
    (["run", "1", "10"], [], "no COMMAND: give it after --"),
    (["run", "1", "10", "--metric-regex", r"acc=\S+"], COMMAND, r"the regular expression 'acc=\\S+' has no group"),
    (["run", "1", "10", "--metric-regex", "acc=("], COMMAND, "not a regular expression: 'acc=('"),
    (["run", "1", "10", "--workers", "0"], COMMAND, "at least 1 worker is needed, not 0"),
    (["run", "1", "10", "--timeout", "0"], COMMAND, "the timeout must be a positive number of seconds, not 0"),
    (["run", "1", "10", "--on-failure", "ignore"], COMMAND, "invalid choice: 'ignore'"),
    (["run", "1", "10", "--plot", "x.jpg"], COMMAND, "a plot is a .png, .svg or .pdf file, not 'x.jpg'"),
    (["run", "1", "10"], ["no-such-command-here", "{}"], "COMMAND not found or not executable: no-such-command-here"),
    (["run", "1", "10", "--journal", "missing/j.sqlite"], COMMAND, "the journal's directory does not exist"),
    (["show", "--journal", "missing.sqlite"], None, "no journal at missing.sqlite"),
    (["show", "--journal", "not-sqlite"], None, "not-sqlite is not a journal of resolution-search: file is not a database"),
    (["show"], None, "no journal at resolution-search.sqlite"),
    (["show", "--journal", "x"], COMMAND, "show runs nothing: it takes no COMMAND"),
    ([], None, "the following arguments are required: {run,show,watch}"),
])
def test_usage_errors_exit_2_before_anything_runs(tmp_path, monkeypatch, capsys, env, args, command, message):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("CALLS", env["CALLS"])
    (tmp_path / "x").write_text("")
    (tmp_path / "not-sqlite").write_text("resolution,metric\n" * 200)
    argv = args + (["--", *command] if command is not None else [])
    with pytest.raises(SystemExit) as exit:
        cli.main(argv)
    assert exit.value.code == 2
    err = capsys.readouterr().err
    assert "usage: resolution-search" in err
    assert message in err
    assert calls(env) == collections.Counter()
    assert not (tmp_path / "resolution-search.sqlite").exists()


def test_usage_error_exit_status_of_the_console_script(tmp_path, env):
    script = os.path.join(os.path.dirname(sys.executable), "resolution-search")
    result = subprocess.run([script, "run", "5", "1", "--", *COMMAND], env=env, cwd=str(tmp_path),
                            capture_output=True, text=True)
    assert result.returncode == 2
    assert "resolution-search run: error: MIN must be < MAX, not 5 and 1" in result.stderr
    helped = subprocess.run([script, "run", "--help"], capture_output=True, text=True)
    assert helped.returncode == 0
    assert "-- COMMAND [ARG ...]" in helped.stdout and "RESOLUTION is set in its environment" in helped.stdout


# -- the command-running objective, in this process ---------------------------

@pytest.mark.parametrize("stdout, metric", [
    ("accuracy 0.93\n", 0.93),
    ("epoch 3/10 acc=0.5 loss=-1.25e-3\n\n  \n", -1.25e-3),
    ("x 1\nresolution 128: top5 .75\n", 0.75),
    ("step-3\n", 3.0),
    ("+2 and -inf\n", -math.inf),
    ("score 1E+2%\n", 100.0),
])
def test_metric_is_the_last_number_on_the_last_line(stdout, metric):
    assert metric_from_output(stdout) == metric


@pytest.mark.parametrize("stdout, pattern, message", [
    ("", None, "it printed nothing on its standard output"),
    ("acc 0.9\n\ndone\n", None, "its last line of output holds no number: 'done'"),
    ("loss nan\n", None, "its metric is NaN"),
    ("acc 0.9\n", re.compile(r"score=(\S+)"), "its output has no match of --metric-regex 'score=(\\\\S+)'"),
    ("score=high\n", re.compile(r"score=(\S+)"), "matched 'high', which is not a number"),
    ("score\n", re.compile(r"score(=\S+)?"), "took part in no match"),
])
def test_no_metric_in_the_output(stdout, pattern, message):
    with pytest.raises(ValueError) as error:
        metric_from_output(stdout, pattern)
    assert message in str(error.value)


def test_the_regex_takes_the_last_match():
    assert metric_from_output("acc=0.1\nacc=0.7\nacc=0.4\ndone in 9 s\n", re.compile(r"acc=(\S+)")) == 0.4


def test_objective_replaces_braces_sets_resolution_and_records_the_output():
    recorded = []
    script = "import os, sys; print(sys.argv[1:], os.environ['RESOLUTION']); print('err', file=sys.stderr)"
    objective = CommandObjective([sys.executable, "-c", script, "--size={}", "{}x{}"], record=recorded.append)
    assert objective(64) == 64.0
    (output,) = recorded
    assert output.arguments == [sys.executable, "-c", script, "--size=64", "64x64"]
    assert output.stdout == "['--size=64', '64x64'] 64\n"
    assert output.stderr == "err\n"
    assert (output.returncode, output.timed_out) == (0, False)


@pytest.mark.parametrize("argument, passed", [
    ("{}", "64"),
    ("--size={}", "--size=64"),
    ('{"size": {}, "crop": [{}, {}]}', '{"size": 64, "crop": [64, 64]}'),
    ("{0} {size} %s %d {{}} { }", "{0} {size} %s %d {64} { }"),
    ("$RESOLUTION $(touch made) `touch made` ; exit 1 | & > made * ~", None),
    ("'quoted {}' \"and {}\"", "'quoted 64' \"and 64\""),
    ("", ""),
])
def test_arguments_reach_the_command_as_given_but_for_the_braces(tmp_path, monkeypatch, argument, passed):
    # No shell sees them: nothing is expanded, substituted or run.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "present").write_text("")
    recorded = []
    script = "import json, sys; print(json.dumps(sys.argv[1:])); print(1)"
    objective = CommandObjective([sys.executable, "-c", script, argument, "*", "{}"], record=recorded.append)
    assert objective(64) == 1.0
    expected = [argument if passed is None else passed, "*", "64"]
    assert json.loads(recorded[0].stdout.splitlines()[0]) == expected
    assert recorded[0].arguments == [sys.executable, "-c", script] + expected
    assert os.listdir(str(tmp_path)) == ["present"]


@pytest.mark.parametrize("script, message", [
    ("import sys; print('nothing'); sys.exit(0)", "resolution 7: exit status 0, but its last line of output holds no number: 'nothing'"),
    ("import sys; sys.stderr.write('bad\\n'); sys.exit(4)", "resolution 7: exit status 4"),
    ("import os, signal; os.kill(os.getpid(), signal.SIGTERM)", "resolution 7: killed by SIGTERM"),
])
def test_objective_failures(script, message):
    objective = CommandObjective([sys.executable, "-c", script])
    with pytest.raises(CommandFailed) as error:
        objective(7)
    assert str(error.value) == message
    assert error.value.resolution == 7


def test_objective_stop_kills_what_runs_and_refuses_more():
    import threading

    objective = CommandObjective([sys.executable, "-c", "import time; time.sleep(60)"])
    errors = []

    def evaluate():
        try:
            objective(1)
        except Exception as error:
            errors.append(error)

    thread = threading.Thread(target=evaluate)
    thread.start()
    deadline = time.monotonic() + 10
    while not objective._running and time.monotonic() < deadline:
        time.sleep(0.01)
    objective.stop()
    thread.join(10)
    assert not thread.is_alive()
    assert [type(error).__name__ for error in errors] == ["CommandInterrupted"]
    with pytest.raises(Exception, match="not run, the search is being stopped"):
        objective(2)
