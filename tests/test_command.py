"""The command-running objective: its commands die with the run, all they started
included, their output is kept in bounded memory, and its metric regex has a bounded
time.

The killed run is a child process running tests/cli_target.py or small Python
commands; the other tests run the objective in this process on small Python commands.
"""

import concurrent.futures
import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

from test_cli import wait_gone
from ovra.experimental.resolution_search import command
from ovra.experimental.resolution_search.command import (
    DROPPED_MARKER, OUTPUT_TAIL_BYTES, CommandFailed, CommandObjective)

pytestmark = [pytest.mark.python_layer]

PACKAGE = "ovra.experimental.resolution_search"
TARGET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cli_target.py")

linux = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the death signal is Linux's")

# Writes without end on the file descriptor given as its argument.
FLOOD = "import os, sys\nline = b'y\\n' * 32768\nwhile True:\n    os.write(int(sys.argv[1]), line)\n"

# Leaves a daemon (a session of its own) holding stdout and stderr, prints its
# pid and a metric, and exits. With the argument "flood" the daemon writes to
# stderr without end, else it sleeps.
DAEMON = """\
import os, sys, time
pid = os.fork()
if pid == 0:
    os.setsid()
    while sys.argv[1] == "flood":
        os.write(2, b"d\\n" * 4096)
    time.sleep(30)
    os._exit(0)
print("daemon", pid)
print("accuracy 0.5")
"""

# Marks its pid in the folder given as its first argument (a file named after it), then
# sleeps. Every process a command below starts comes to sleep here.
SLEEPER = "import os, sys, time\nopen(os.path.join(sys.argv[1], str(os.getpid())), 'w').close()\ntime.sleep(60)\n"

# Forks a child that leaves the session (setsid); with "twice" that child forks again and
# exits, as a daemon does, handing its child to whoever reaps orphans. The command and the
# last child sleep.
FORKS = """\
import os, sys
if os.fork() == 0:
    os.setsid()
    if sys.argv[2] == "twice" and os.fork():
        os._exit(0)
exec(sys.argv[3])
"""

# Prints the signal the command gets when its parent dies (0: none).
DEATH_SIGNAL = ("import ctypes; found = ctypes.c_int(); ctypes.CDLL(None).prctl(2, ctypes.byref(found)); "
                "print(found.value)")


def written_pids(folder):
    """The (command, grandchild) pids in cli_target's HANG_PIDS files written in full."""
    pids = []
    for name in os.listdir(str(folder)):
        with open(os.path.join(str(folder), name)) as f:
            text = f.read()
        if text.endswith("\n"):
            command_pid, grandchild = text.split()
            pids.append((int(command_pid), int(grandchild)))
    return pids


def kill_groups(pids):
    for command_pid, _ in pids:
        try:
            os.killpg(command_pid, signal.SIGKILL)  # the grandchildren left in the command's group
        except ProcessLookupError:
            pass


# Without the interpreter's own allocator the commands get no death signal.
needs_death_signal = pytest.mark.skipif(not command.forked_python_is_safe(),
                                        reason="PYTHONMALLOC hands allocations to the C library")


@linux
@needs_death_signal
@pytest.mark.parametrize("workers", [1, 3])
def test_a_killed_run_takes_its_commands_along(tmp_path, workers):
    hang = tmp_path / "hang"
    hang.mkdir()
    env = {name: value for name, value in os.environ.items()
           if name not in ("FAIL_AT", "HANG_AFTER", "SCORE_LINE", "SLEEP", "RAW_BYTES")}
    env.update(CALLS=str(tmp_path / "calls"), HANG_PIDS=str(hang))
    run = subprocess.Popen(
        [sys.executable, "-m", PACKAGE, "run", "1", "1000", "--workers", str(workers),
         "--", sys.executable, TARGET, "size={}"],
        env=env, cwd=str(tmp_path), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pids = []
    try:
        pids = once_there(lambda: written_pids(hang), workers)
        run.kill()
        run.wait()
        assert wait_gone([command_pid for command_pid, _ in pids], 2) == []
    finally:
        run.kill()
        run.wait()
        kill_groups(pids or written_pids(hang))


def once_there(read, count):
    """What ``read`` gives once it holds ``count`` pids (within 20 s)."""
    deadline = time.monotonic() + 20
    found = read()
    while len(found) < count and time.monotonic() < deadline:
        time.sleep(0.02)
        found = read()
    assert len(found) == count
    return found


def marked_pids(folder):
    return [int(name) for name in os.listdir(str(folder))]


# What a command leaves below it: a wrapper shell that starts two programs in the
# background and waits, a child in a session of its own, a daemon forked twice.
DESCENDANTS = {
    "wrapper": lambda folder: ["sh", "-c", '"$0" -c "$1" "$2" & "$0" -c "$1" "$2" & wait',
                               sys.executable, SLEEPER, folder],
    "setsid": lambda folder: [sys.executable, "-c", FORKS, folder, "once", SLEEPER],
    "daemon": lambda folder: [sys.executable, "-c", FORKS, folder, "twice", SLEEPER],
}


@linux
@pytest.mark.end_to_end
@pytest.mark.parametrize("stop, status", [(signal.SIGKILL, -signal.SIGKILL), (signal.SIGTERM, 143)])
@pytest.mark.parametrize("descendants", sorted(DESCENDANTS))
def test_nothing_a_command_started_outlives_its_run(tmp_path, descendants, stop, status):
    folder = tmp_path / "pids"
    folder.mkdir()
    run = subprocess.Popen(
        [sys.executable, "-m", PACKAGE, "run", "1", "1000", "--",
         *DESCENDANTS[descendants](str(folder)), "size={}"],
        cwd=str(tmp_path), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        pids = once_there(lambda: marked_pids(folder), 2)
        run.send_signal(stop)
        _, stderr = run.communicate(timeout=20)
        assert run.returncode == status, stderr
        if stop == signal.SIGTERM:
            assert "resolution-search: interrupted;" in stderr and "Traceback" not in stderr
        assert wait_gone(pids, 3) == []  # zombies count as gone
    finally:
        run.kill()
        run.wait()
        for pid in marked_pids(folder):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


@linux
@needs_death_signal
@pytest.mark.parametrize("available, death_signal", [(True, signal.SIGKILL), (False, 0)])
def test_the_command_asks_for_a_death_signal_where_it_can(monkeypatch, available, death_signal):
    if not available:
        monkeypatch.setattr(command, "_prctl", lambda: None)  # as where there is no prctl
    assert CommandObjective([sys.executable, "-c", DEATH_SIGNAL])(1) == death_signal


@linux
@needs_death_signal
@pytest.mark.parametrize("orphaned, status, stdout", [(False, 0, b"ran\n"), (True, 128 + signal.SIGKILL, b"")])
def test_a_child_whose_parent_died_before_it_asked_ends_at_once(orphaned, status, stdout):
    # The parent the child checks against: this process, or another, as when
    # the real one died and the child was handed on.
    parent = os.getppid() if orphaned else os.getpid()
    done = subprocess.run([sys.executable, "-c", "print('ran')"], capture_output=True,
                          preexec_fn=command._die_with_parent(parent))
    assert (done.returncode, done.stdout) == (status, stdout)


def test_a_command_runs_in_the_current_directory_of_its_call(tmp_path, monkeypatch):
    objective = CommandObjective([sys.executable, "-c", "print(open('metric').read())"])
    for number, metric in enumerate(["0.25", "0.5"]):
        folder = tmp_path / str(number)
        folder.mkdir()
        (folder / "metric").write_text(metric)
        monkeypatch.chdir(folder)  # the second after the first command started its supervisor
        assert objective(1) == float(metric)


def test_calls_from_many_threads_each_get_their_own_command():
    script = "import sys, time; time.sleep(0.2); print('metric', sys.argv[1])"
    objective = CommandObjective([sys.executable, "-c", script, "{}"])
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        assert list(pool.map(objective, range(1, 9))) == [float(r) for r in range(1, 9)]


# -- output in bounded memory ---------------------------------------------------

def split_marker(text, dropped):
    """The kept output, after the marker that must start it if anything was dropped."""
    marker = DROPPED_MARKER % dropped if dropped else ""
    assert text.startswith(marker)
    return text[len(marker):]


@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_a_command_that_never_stops_printing_times_out_with_a_bounded_tail(stream):
    recorded = []
    objective = CommandObjective([sys.executable, "-c", FLOOD, "1" if stream == "stdout" else "2"],
                                 timeout=1.0, record=recorded.append)
    with pytest.raises(CommandFailed) as error:
        objective(3)
    assert str(error.value) == "resolution 3: ran past the timeout of 1 s; its process group was killed"
    (output,) = recorded
    assert (output.timed_out, output.returncode) == (True, -signal.SIGKILL)
    text, dropped = getattr(output, stream), getattr(output, stream + "_dropped")
    assert dropped > 0
    kept = split_marker(text, dropped)
    assert len(kept) <= OUTPUT_TAIL_BYTES
    assert set(kept.split("\n")) == {"y", ""}  # whole lines only
    if stream == "stderr":
        assert error.value.stderr_tail == ["y"] * 10


ONE_LINE = "\u00e9" * (1536 * 1024) + " 0.5\n"  # 2 bytes a character: the cut splits one


@pytest.mark.parametrize("data, dropped, metric", [
    ((b"x" * 1023 + b"\n") * 5120 + b"accuracy 0.75\n", 4097 * 1024, 0.75),
    (ONE_LINE.encode(), len(ONE_LINE.encode()) - OUTPUT_TAIL_BYTES, 0.5),
    (b"z" * (OUTPUT_TAIL_BYTES - 6) + b"\n0.25\n", 0, 0.25),
    (b"z" * (OUTPUT_TAIL_BYTES - 5) + b"\n0.25\n", OUTPUT_TAIL_BYTES - 4, 0.25),
], ids=["lines", "one-line", "at-the-bound", "one-byte-over"])
def test_a_long_output_keeps_its_tail_and_the_metric(tmp_path, data, dropped, metric):
    (tmp_path / "output").write_bytes(data)
    recorded = []
    script = "import sys; sys.stdout.buffer.write(open(sys.argv[1], 'rb').read())"
    objective = CommandObjective([sys.executable, "-c", script, str(tmp_path / "output")],
                                 record=recorded.append)
    assert objective(1) == metric
    (output,) = recorded
    kept = data[dropped:].decode("utf-8", "surrogateescape")
    assert output.stdout == (DROPPED_MARKER % dropped if dropped else "") + kept
    assert output.stdout_dropped == dropped
    assert split_marker(output.stdout, dropped).encode("utf-8", "surrogateescape") == data[dropped:]


@pytest.mark.parametrize("data, regex, metric, reason", [
    (b"7" * (OUTPUT_TAIL_BYTES * 3 // 2), None, None,
     "its last line of output holds no number but one at the cut of its kept tail, which may be a piece"
     " of a longer one"),
    (b"7" * (OUTPUT_TAIL_BYTES * 3) + b"\n", None, None,
     "its last line of output holds no number but one at the cut of its kept tail, which may be a piece"
     " of a longer one"),
    (b"7" * (OUTPUT_TAIL_BYTES * 3), r"(\d+)", None,
     "--metric-regex '(\\\\d+)' matched at the cut of its kept tail, where a number may be a piece of a"
     " longer one"),
    (b"7" * (OUTPUT_TAIL_BYTES * 3 // 2) + b" loss 0.5", None, 0.5, None),
    (b"7" * (OUTPUT_TAIL_BYTES * 3 // 2) + b" loss 0.5", r"loss (\S+)", 0.5, None),
], ids=["digits", "digits-cut-twice", "regex-at-the-cut", "a-number-after-the-cut", "regex-after-the-cut"])
def test_a_number_at_the_cut_of_a_kept_tail_is_no_metric(tmp_path, data, regex, metric, reason):
    (tmp_path / "output").write_bytes(data)
    script = "import sys; sys.stdout.buffer.write(open(sys.argv[1], 'rb').read())"
    objective = CommandObjective([sys.executable, "-c", script, str(tmp_path / "output")],
                                 metric_regex=None if regex is None else re.compile(regex, re.MULTILINE))
    if reason is None:
        assert objective(1) == metric
        return
    with pytest.raises(CommandFailed) as error:
        objective(1)
    assert str(error.value) == "resolution 1: exit status 0, but " + reason


# Prints a line on which ^(a+|\d+)+$ backtracks for ever at resolution 1, else the resolution.
BACKTRACKS = "import sys; size = int(sys.argv[1]); print('a' * 41 + '!' if size == 1 else size)"


@pytest.mark.parametrize("timeout, bound", [(None, 0.5), (1.0, 1.0)])
def test_a_regex_that_backtracks_for_ever_fails_its_evaluation_in_bounded_time(monkeypatch, timeout, bound):
    monkeypatch.setattr(command, "METRIC_REGEX_SECONDS", 0.5)
    objective = CommandObjective([sys.executable, "-c", BACKTRACKS, "{}"], timeout=timeout,
                                 metric_regex=re.compile(r"^(a+|\d+)+$", re.MULTILINE))
    started = time.monotonic()
    with pytest.raises(CommandFailed) as error:
        objective(1)
    assert time.monotonic() - started < bound + 3  # its bound, and the start of two processes
    assert str(error.value) == ("resolution 1: exit status 0, but --metric-regex '^(a+|\\\\d+)+$' took longer"
                                " than %g s on its output" % bound)
    # The matcher stuck in it was killed; the next evaluation gets another one.
    assert objective(7) == 7.0


@pytest.mark.end_to_end
def test_a_regex_that_backtracks_for_ever_fails_the_run_at_its_timeout(tmp_path):
    # Without the bound the run would hang, and subprocess.run's timeout end the test.
    result = subprocess.run(
        [sys.executable, "-m", PACKAGE, "run", "10", "20", "--timeout", "1", "--metric-regex", r"^(a+)+$",
         "--", sys.executable, "-c", "print('a' * 41 + '!')"],
        cwd=str(tmp_path), capture_output=True, text=True, timeout=30)
    assert result.returncode == 1, result.stderr
    assert re.search(r"resolution-search: the command failed at resolution \d+: exit status 0, but"
                     r" --metric-regex '\^\(a\+\)\+\$' took longer than 1 s on its output", result.stderr)


def test_the_marker_is_never_read_as_the_metric(tmp_path):
    (tmp_path / "output").write_bytes(b"no number here\n" * 100000)
    script = "import sys; sys.stdout.buffer.write(open(sys.argv[1], 'rb').read())"
    objective = CommandObjective([sys.executable, "-c", script, str(tmp_path / "output")],
                                 metric_regex=re.compile(r"(\d+)"))
    with pytest.raises(CommandFailed) as error:
        objective(1)
    assert str(error.value) == "resolution 1: exit status 0, but its output has no match of --metric-regex '(\\\\d+)'"


@pytest.fixture
def daemons():
    """Pids of daemons that tests left holding pipes; killed afterwards."""
    pids = []
    yield pids
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


@pytest.mark.parametrize("timeout", [None, 20.0])
@pytest.mark.parametrize("behaviour", ["sleeps", "flood"])
def test_a_daemon_holding_the_pipes_delays_nothing(daemons, timeout, behaviour):
    recorded = []
    objective = CommandObjective([sys.executable, "-c", DAEMON, behaviour], timeout=timeout,
                                 record=recorded.append)
    started = time.monotonic()
    try:
        metric = objective(1)
    finally:
        daemons.extend(int(output.stdout.split()[1]) for output in recorded if output.stdout)
    assert time.monotonic() - started < 5  # not the daemon's 30 s, nor the timeout's 20
    assert metric == 0.5
    (output,) = recorded
    assert (output.returncode, output.timed_out) == (0, False)
    assert output.stdout == "daemon %d\naccuracy 0.5\n" % daemons[0]
    if behaviour == "flood":
        assert len(output.stderr) <= OUTPUT_TAIL_BYTES + len(DROPPED_MARKER % output.stderr_dropped)


def test_stop_ends_a_command_that_never_stops_printing():
    objective = CommandObjective([sys.executable, "-c", FLOOD, "1"])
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
    time.sleep(0.2)  # printing by now
    objective.stop()
    thread.join(10)
    assert not thread.is_alive()
    assert [(type(error).__name__, str(error)) for error in errors] == [
        ("CommandInterrupted", "resolution 1: the command was stopped")]
