"""An objective that runs an external command and reads its metric from the output.

The command is an argument list, never a shell string: every ``{}`` in its
arguments becomes the resolution, and ``RESOLUTION`` is set in its
environment. Each evaluation running at the same time as others has a slot of
its own, the lowest number no running one holds (so 0 to W-1 under W
workers): every ``{worker}`` becomes it, and ``WORKER`` is set. The thread
counts of the usual numeric libraries (:data:`THREAD_VARIABLES`) are set as
:func:`thread_settings` says, so that W commands at once do not each start a
thread per core. Each run gets a session (and so a process group) of its own, so
that a timeout or an interruption can stop the command together with every
process it started.

On Linux nothing of a command outlives the run, whatever ends the run (SIGKILL
included): the commands are started by the run's supervisor (see
:mod:`.supervisor`), which holds every process they start, daemons and
processes that left the session included, and kills them all once the run
has ended. Elsewhere the command is started by the run itself, in a session
of its own; what it leaves running outlives the run.

Of each of stdout and stderr the last :data:`OUTPUT_TAIL_BYTES` are kept, as
they come, for the metric and for the record: a command that prints without
end neither fills the memory nor escapes its timeout. An output whose head
was dropped starts with the line of :data:`DROPPED_MARKER`, which counts the
bytes dropped; the kept tail then starts at a whole line if it holds one.
A command has ended when its process has exited: what its pipes hold then is
read for at most a fifth of a second, so that a daemon it left holding them
neither delays the result nor takes the output away.

A ``--metric-regex`` is matched in a process of its own, which is killed
when the match runs past the command's timeout (or
:data:`METRIC_REGEX_SECONDS` without one): a regex that backtracks without
end fails that evaluation instead of hanging the run.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import functools
import itertools
import math
import os
import queue
import re
import selectors
import signal
import subprocess
import threading
import time
import weakref
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Mapping, Optional, Pattern, Sequence, Set, Tuple, TypeVar, Union

from .executors import note_metric_line
from .results import Interrupted
from .values import MAX_METRIC_LINE
from .supervisor import RegexMatcher, RegexTookTooLong, SupervisedProcess, Supervisor, death_signal_request
from .supervisor import libc_prctl as _prctl

# A number as training scripts print them: 12, -0.5, .75, 1e-3, 3.2E+04, and
# inf or nan in any case. A sign counts only where it is not a hyphen inside
# a word ("epoch-3" holds the number 3).
_NUMBER = re.compile(
    r"(?:(?<![\w.])[-+])?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?"
    r"|(?<![\w.])[-+]?(?:inf(?:inity)?|nan)(?!\w)",
    re.IGNORECASE,
)

STDERR_TAIL_LINES = 10

# The most kept of each of a command's stdout and stderr, from its end: the
# metric and the last words of a failure are there.
OUTPUT_TAIL_BYTES = 1024 * 1024

# The first line of an output whose head was dropped; %d is the number of
# bytes dropped. The metric is read from what follows it.
DROPPED_MARKER = "[... %d bytes dropped ...]\n"

# Once the command's process has exited, how long its pipes are still read
# for what they hold: a process that left the group (a daemon with a session
# of its own) may keep them open, and write to them, for ever.
_DRAIN_SECONDS = 0.2

# How often a command whose pipes stay open is looked at, to see it exit.
_POLL_SECONDS = 0.05

_READ_BYTES = 64 * 1024

_NEWLINE = ord("\n")

# How long a --metric-regex may take on an output, where the command has no timeout.
METRIC_REGEX_SECONDS = 5.0


# The variables through which OpenMP, OpenBLAS, MKL, Apple's Accelerate and numexpr take the
# number of threads they start. Each by default starts one per core: W commands at once
# would start W threads per core, which fight over the cores (and over the caches) and may
# change a result through the order of a threaded sum.
THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                    "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS")


def available_cores() -> int:
    """The number of CPUs this process may run on (its affinity where the system has one)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # no sched_getaffinity on this system
        return os.cpu_count() or 1


def thread_settings(workers: int, threads_per_worker: Optional[int] = None,
                    environ: Optional[Mapping[str, str]] = None) -> Dict[str, str]:
    """The thread variables each command of a run with ``workers`` workers gets, and their value.

    ``threads_per_worker`` given: every one of :data:`THREAD_VARIABLES` is that number.
    Otherwise, with more than one worker, the cores shared out among the workers, at least one
    each, for those variables that ``environ`` (by default this process's environment) does not
    set already: the user's own setting stays. With one worker, nothing.
    """
    if threads_per_worker is not None:
        return {name: str(threads_per_worker) for name in THREAD_VARIABLES}
    if workers <= 1:
        return {}
    environ = os.environ if environ is None else environ
    threads = str(max(1, available_cores() // workers))
    return {name: threads for name in THREAD_VARIABLES if name not in environ}


class _Slots:
    """The slot numbers of the evaluations running at once: each evaluation takes the lowest
    number that no running one holds and gives it back when it ends, so that no two running
    at the same time share one, and with at most W running every number is below W."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._taken: Set[int] = set()

    @contextlib.contextmanager
    def taken(self) -> Iterator[int]:
        with self._lock:
            slot = next(number for number in itertools.count() if number not in self._taken)
            self._taken.add(slot)
        try:
            yield slot
        finally:
            with self._lock:
                self._taken.discard(slot)


class MetricNotFound(ValueError):
    """The command's output holds no metric."""


class CommandFailed(Exception):
    """One evaluation of the command failed.

    The message names the resolution and the cause; the attributes keep the
    pieces for a caller that reports them its own way.
    """

    def __init__(
        self,
        reason: str,
        *,
        resolution: Optional[int] = None,
        returncode: Optional[int] = None,
        stderr_tail: Sequence[str] = (),
    ) -> None:
        super().__init__(reason if resolution is None else "resolution %d: %s" % (resolution, reason))
        self.reason = reason
        self.resolution = resolution
        self.returncode = returncode
        self.stderr_tail = list(stderr_tail)
        # The seed of the repeat that failed, in a search with repeats.
        self.seed: Optional[int] = None


class CommandInterrupted(Interrupted):
    """The run was being stopped, so the command was killed before it finished: the runner
    journals the evaluation as interrupted, not as failed."""


@dataclass(frozen=True)
class CommandOutput:
    """What one run of the command left behind. Its output is decoded as UTF-8 with
    ``surrogateescape``: bytes that are not UTF-8 stay, and encode back as they were.
    Of each output its tail is kept (see :data:`OUTPUT_TAIL_BYTES`)."""

    resolution: int
    arguments: List[str]
    started: float
    finished: float
    returncode: Optional[int]
    timed_out: bool
    stdout: str
    stderr: str
    # How many bytes of the head of each were dropped (0: it is whole); the
    # text then starts with the line of DROPPED_MARKER.
    stdout_dropped: int = 0
    stderr_dropped: int = 0


def metric_from_output(stdout: str, pattern: Optional[Pattern[str]] = None, *, cut: bool = False) -> float:
    """The metric in a command's standard output.

    Without a pattern: the last number on the last non-empty line. With one:
    its first group in the last match anywhere in the output (a training log
    prints its score after every epoch; the last one counts).

    ``cut``: the output starts where its head was cut off, inside a line. A
    number at its very start may be the tail of a longer one, and is no metric.
    """
    if pattern is not None:
        last = None
        for last in pattern.finditer(stdout):
            pass
        return metric_from_group(None if last is None else (last.group(1), last.start(1)), pattern, cut=cut)
    lines = stdout.splitlines()
    filled = [index for index, line in enumerate(lines) if line.strip()]
    if not filled:
        raise MetricNotFound("it printed nothing on its standard output")
    line = lines[filled[-1]]
    # Only the first line starts at the cut.
    at_cut = cut and filled[-1] == 0
    numbers = [found for found in _NUMBER.finditer(line) if not (at_cut and found.start() == 0)]
    if not numbers:
        if at_cut and _NUMBER.match(line):
            raise MetricNotFound("its last line of output holds no number but one at the cut of its kept tail,"
                                 " which may be a piece of a longer one")
        raise MetricNotFound("its last line of output holds no number: %r" % line.strip())
    return _checked(float(numbers[-1].group()))


def metric_from_group(found: Optional[Tuple[Optional[str], int]], pattern: Pattern[str], *,
                      cut: bool = False) -> float:
    """The metric a ``--metric-regex`` found: ``found`` is the first group of its last match and
    where that starts in the output (None: no match); ``cut`` as for :func:`metric_from_output`."""
    if found is None:
        raise MetricNotFound("its output has no match of --metric-regex %r" % pattern.pattern)
    text, start = found
    if text is None:
        raise MetricNotFound("the group of --metric-regex %r took part in no match" % pattern.pattern)
    if cut and start == 0:
        raise MetricNotFound("--metric-regex %r matched at the cut of its kept tail, where a number may be"
                             " a piece of a longer one" % pattern.pattern)
    try:
        value = float(text)
    except ValueError:
        raise MetricNotFound("--metric-regex %r matched %r, which is not a number" % (pattern.pattern, text)) from None
    return _checked(value)


def _checked(value: float) -> float:
    if math.isnan(value):
        raise MetricNotFound("its metric is NaN")
    return value


def tail(text: str, count: int = STDERR_TAIL_LINES) -> List[str]:
    """The last ``count`` non-empty lines of ``text``."""
    lines = [line.rstrip() for line in text.splitlines() if line.strip()]
    return lines[-count:]


def describe_status(returncode: int) -> str:
    """An exit status in words: a negative one is the signal that ended the process."""
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = "signal %d" % -returncode
        return "killed by %s" % name
    return "exit status %d" % returncode


def _kill_group(pgid: int) -> None:
    try:
        os.killpg(pgid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass  # the whole group has gone already


def forked_python_is_safe() -> bool:
    """Whether Python code may run in a child forked from a process with threads, between the
    fork and the exec. With the interpreter's own allocator it may: the forking thread holds the
    GIL, which keeps that allocator whole, and the C library makes its own malloc safe across a
    fork. With every allocation handed to the C library's malloc (``PYTHONMALLOC=malloc``), an
    allocator put in its place (a sanitizer's runtime) may be held by another thread at the
    fork, and the child would wait for it for ever: there the command gets no death signal."""
    return os.environ.get("PYTHONMALLOC", "") not in ("malloc", "malloc_debug")


def _die_with_parent(parent: int) -> Optional[Callable[[], None]]:
    """The ``preexec_fn`` by which a child forked by ``parent`` dies with it (see
    :func:`.supervisor.death_signal_request`), where Python may run in the forked child."""
    if _prctl() is None or not forked_python_is_safe():
        return None
    return death_signal_request(parent)


# A command's process: started by the run itself, or by its supervisor.
_Process = Union["subprocess.Popen[bytes]", SupervisedProcess]

_T = TypeVar("_T")
_Request = Tuple[Callable[[], Any], "concurrent.futures.Future[Any]"]


def _serve(requests: "queue.SimpleQueue[Optional[_Request]]") -> None:
    """The launcher thread: runs each request until it gets None."""
    while True:
        request = requests.get()
        if request is None:
            return
        _run(*request)
        # Not kept while waiting for the next: it holds the objective, which
        # closes this thread once it is collected.
        del request


def _run(start: Callable[[], Any], future: "concurrent.futures.Future[Any]") -> None:
    if not future.set_running_or_notify_cancel():
        return
    try:
        future.set_result(start())
    except BaseException as error:  # handed to the caller, whose error it is
        future.set_exception(error)


class _Launcher:
    """The one thread that forks an objective's commands (or has its supervisor start them)
    and its regex matchers.

    Linux sends the death signal when the *thread* that forked the child
    ends, not the process: forked by a worker of a pool, a command would die
    with that worker. This thread lives as long as the objective (a daemon:
    it ends with the process, and so do the commands it started).
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._thread: Optional[threading.Thread] = None
        self._requests: "queue.SimpleQueue[Optional[_Request]]" = queue.SimpleQueue()

    def submit(self, start: Callable[[], _T]) -> "concurrent.futures.Future[_T]":
        """Runs ``start`` on the launcher thread, which starts on first use."""
        future: "concurrent.futures.Future[_T]" = concurrent.futures.Future()
        with self._lock:
            if self._thread is None or not self._thread.is_alive():
                # Also in the child of a fork of this process, which has no threads but its own.
                self._requests = queue.SimpleQueue()
                self._thread = threading.Thread(target=_serve, args=(self._requests,),
                                                name="resolution-search-launcher", daemon=True)
                self._thread.start()
            self._requests.put((start, future))
        return future

    def close(self) -> None:
        """Ends the thread once it has run what it was given; called when the
        objective is collected, so no command of its runs any more."""
        self._requests.put(None)


class _Tail:
    """The last ``limit`` bytes of a stream, and how many came before them."""

    def __init__(self, limit: int = OUTPUT_TAIL_BYTES) -> None:
        self.limit = limit
        self.data = bytearray()
        self.dropped = 0
        # The last byte dropped (a newline: the kept data starts a line).
        self._before = _NEWLINE

    def add(self, chunk: bytes) -> None:
        self.data += chunk
        if len(self.data) >= 2 * self.limit:  # cut seldom: each cut moves the tail
            excess = len(self.data) - self.limit
            self._before = self.data[excess - 1]
            del self.data[:excess]
            self.dropped += excess

    def result(self) -> Tuple[str, int, bool]:
        """The tail decoded (after the marker if its head was dropped), the
        number of bytes dropped, and whether the tail starts inside a line."""
        start = max(0, len(self.data) - self.limit)
        dropped = self.dropped + start
        if dropped:
            # From its first whole line: a number cut in two would read as another.
            newline = self.data.find(b"\n", start)
            if 0 <= newline < len(self.data) - 1:
                dropped += newline + 1 - start
                start = newline + 1
        before = self.data[start - 1] if start else self._before
        text = self.data[start:].decode("utf-8", "surrogateescape")
        if not dropped:
            return text, 0, False
        return DROPPED_MARKER % dropped + text, dropped, before != _NEWLINE


def _without_marker(text: str, dropped: int) -> str:
    """The kept output, without the marker of its dropped head."""
    marker = DROPPED_MARKER % dropped
    return text[len(marker):] if dropped and text.startswith(marker) else text


class _Pipes:
    """A process's stdout and stderr, read as they come into a bounded tail each."""

    def __init__(self, process: _Process) -> None:
        assert process.stdout is not None and process.stderr is not None
        self.stdout = _Tail()
        self.stderr = _Tail()
        self._process = process
        self._selector = selectors.DefaultSelector()
        self._selector.register(process.stdout.fileno(), selectors.EVENT_READ, self.stdout)
        self._selector.register(process.stderr.fileno(), selectors.EVENT_READ, self.stderr)

    @property
    def open(self) -> bool:
        """Whether some writer may still write: a pipe is not at its end."""
        return bool(self._selector.get_map())

    def read(self, timeout: float) -> bool:
        """Reads what comes within ``timeout`` seconds; False if nothing was ready."""
        ready = self._selector.select(timeout)
        for key, _ in ready:
            chunk = os.read(key.fd, _READ_BYTES)
            if chunk:
                key.data.add(chunk)
            else:
                self._selector.unregister(key.fd)
        return bool(ready)

    def drain(self, seconds: float) -> None:
        """Reads what the pipes hold already, for at most ``seconds``."""
        end = time.monotonic() + seconds
        while self.open and time.monotonic() < end and self.read(0):
            pass

    def close(self) -> None:
        self._selector.close()
        _close_pipes(self._process)


def _close_pipes(process: _Process) -> None:
    for pipe in (process.stdout, process.stderr):
        if pipe is not None:
            pipe.close()


def metric_line_at(stdout: str, offset: Optional[int] = None) -> str:
    """The line of ``stdout`` that holds ``offset`` (None: its last non-empty line), stripped
    and cut to MAX_METRIC_LINE characters."""
    if offset is None:
        filled = [line for line in stdout.splitlines() if line.strip()]
        line = filled[-1] if filled else ""
    else:
        start = stdout.rfind("\n", 0, offset) + 1
        end = stdout.find("\n", offset)
        line = stdout[start:] if end < 0 else stdout[start:end]
    return line.strip()[:MAX_METRIC_LINE]


class CommandObjective:
    """Runs ``command`` for a resolution and returns the metric it prints.

    Safe to call from several threads at once; each call runs in a slot of its own (see the
    module's text). ``record`` receives the output of every run that started, failed or not,
    before the call returns or raises. ``stop()`` kills every running command (used on Ctrl-C);
    calls after it raise :class:`CommandInterrupted` without running anything. ``workers`` and
    ``threads_per_worker`` set the commands' thread variables, :attr:`thread_variables`, as
    :func:`thread_settings` gives them from the environment at construction.
    """

    def __init__(
        self,
        command: Sequence[str],
        *,
        metric_regex: Optional[Pattern[str]] = None,
        timeout: Optional[float] = None,
        record: Optional[Callable[[CommandOutput], None]] = None,
        workers: int = 1,
        threads_per_worker: Optional[int] = None,
    ) -> None:
        if not command:
            raise ValueError("the command is empty")
        self.command = list(command)
        self.thread_variables = thread_settings(workers, threads_per_worker)
        self._slots = _Slots()
        self.metric_regex = metric_regex
        self.timeout = timeout
        self._record = record
        # Reentrant: stop() runs in a signal handler, which may interrupt
        # this very thread while it holds the lock.
        self._lock = threading.RLock()
        self._running: Dict[int, _Process] = {}
        self._stopping = False
        self._launcher = _Launcher()
        self._supervisor = Supervisor()
        self._matchers: List[RegexMatcher] = []  # idle ones
        self._finalizers = [weakref.finalize(self, self._launcher.close),
                            weakref.finalize(self, self._supervisor.close),
                            weakref.finalize(self, _close_matchers, self._matchers)]

    def arguments(self, resolution: int, seed: Optional[int] = None, worker: Optional[int] = None) -> List[str]:
        """The command's arguments for ``resolution``: each ``{}`` replaced by it, each ``{seed}``
        by the seed of a repeat, when there is one, and each ``{worker}`` by the slot the
        evaluation runs in, when given."""
        text = str(resolution)
        arguments = [argument.replace("{}", text) for argument in self.command]
        if seed is not None:
            arguments = [argument.replace("{seed}", str(seed)) for argument in arguments]
        if worker is not None:
            arguments = [argument.replace("{worker}", str(worker)) for argument in arguments]
        return arguments

    def environment(self, resolution: int, seed: Optional[int] = None,
                    worker: Optional[int] = None) -> Dict[str, str]:
        """The variables the run gives the command for ``resolution`` (the seed of a repeat and
        the worker slot, where given), over the environment the command starts in: the thread
        variables, ``RESOLUTION``, ``SEED`` and ``WORKER``."""
        variables = dict(self.thread_variables)
        variables["RESOLUTION"] = str(resolution)
        if seed is not None:
            variables["SEED"] = str(seed)
        if worker is not None:
            variables["WORKER"] = str(worker)
        return variables

    def close(self) -> None:
        """Ends the launcher thread, the supervisor and the matchers now, rather than when the
        objective is collected; call it once no command of the objective runs."""
        for finalizer in self._finalizers:
            finalizer()

    def stop(self) -> None:
        """Kills the process group of every running command; runs no more."""
        with self._lock:
            self._stopping = True
            running = list(self._running)
        for pgid in running:
            _kill_group(pgid)

    def __call__(self, resolution: int, seed: Optional[int] = None) -> float:
        try:
            return self._evaluate(resolution, seed)
        except CommandFailed as error:
            error.seed = seed
            raise

    def _evaluate(self, resolution: int, seed: Optional[int]) -> float:
        with self._slots.taken() as worker:
            arguments = self.arguments(resolution, seed, worker)
            output, cut = self.execute(resolution, arguments, self.environment(resolution, seed, worker))
            if self._record is not None:
                self._record(output)
            return self.metric(output, cut)

    def execute(self, resolution: int, arguments: List[str], variables: Dict[str, str],
                cwd: Optional[str] = None) -> Tuple[CommandOutput, bool]:
        """Runs ``arguments`` (the command's for ``resolution``) to their end, with ``variables``
        over this process's environment, in ``cwd`` (by default this process's current
        directory): what it left, and whether its kept stdout starts inside a line. Raises
        :class:`CommandFailed` if it cannot be started, :class:`CommandInterrupted` once
        :meth:`stop` was called."""
        env = dict(os.environ)
        env.update(variables)
        started = time.time()
        process = self._launch(functools.partial(self._start, resolution, arguments, env, cwd), self._abandon)
        try:
            stdout, stderr, timed_out = self._communicate(process)
        finally:
            with self._lock:
                del self._running[process.pid]
        (stdout_text, stdout_dropped, cut), (stderr_text, stderr_dropped, _) = stdout.result(), stderr.result()
        output = CommandOutput(
            resolution=resolution, arguments=arguments, started=started, finished=time.time(),
            returncode=process.returncode, timed_out=timed_out, stdout=stdout_text, stderr=stderr_text,
            stdout_dropped=stdout_dropped, stderr_dropped=stderr_dropped,
        )
        return output, cut

    def _launch(self, start: Callable[[], _T],
                abandon: Callable[["concurrent.futures.Future[_T]"], None]) -> _T:
        """The process ``start`` makes on the launcher thread."""
        future = self._launcher.submit(start)
        try:
            return future.result()
        except BaseException:
            # Interrupted while waiting (Ctrl-C): a process that starts all
            # the same must not run unwatched. A failed start leaves nothing.
            future.add_done_callback(abandon)
            raise

    def _abandon(self, future: "concurrent.futures.Future[_Process]") -> None:
        if future.exception() is not None:
            return
        process = future.result()
        _kill_group(process.pid)
        _close_pipes(process)  # unread: a daemon may hold them open
        process.wait()
        with self._lock:
            self._running.pop(process.pid, None)

    def _start(self, resolution: int, arguments: List[str], env: Dict[str, str], cwd: Optional[str]) -> _Process:
        """Starts the command, on the launcher thread, unless the search is being stopped."""
        with self._lock:
            # Under the lock, so that stop() sees every process started before it.
            if self._stopping:
                raise CommandInterrupted("resolution %d: not run, the search is being stopped" % resolution)
            process: _Process
            try:
                if _prctl() is not None:
                    process = self._supervisor.start(arguments, env, cwd)
                else:
                    process = subprocess.Popen(
                        arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, env=env, cwd=cwd, start_new_session=True,
                        preexec_fn=_die_with_parent(os.getpid()),
                    )
            except OSError as error:
                raise CommandFailed(
                    "cannot run %s: %s" % (arguments[0], error.strerror or error),
                    resolution=resolution,
                ) from error
            self._running[process.pid] = process
            return process

    def _communicate(self, process: _Process) -> Tuple[_Tail, _Tail, bool]:
        """The tails of the command's outputs once its process has exited, and
        whether it ran past the timeout (its process group killed then)."""
        try:
            pipes = _Pipes(process)
            try:
                timed_out = self._watch(process, pipes)
                # What the process printed is in the pipes by now; what a
                # daemon that escaped the group prints later does not count.
                pipes.drain(_DRAIN_SECONDS)
            finally:
                pipes.close()
        except BaseException:
            # Ctrl-C while this thread waits: the command must not outlive us.
            _kill_group(process.pid)
            _close_pipes(process)
            process.wait()
            raise
        return pipes.stdout, pipes.stderr, timed_out

    def _watch(self, process: _Process, pipes: _Pipes) -> bool:
        """Reads the outputs until the process exits; True if the timeout came first."""
        deadline = None if self.timeout is None else time.monotonic() + self.timeout
        while process.poll() is None:
            wait: Optional[float] = None
            if deadline is not None:
                wait = deadline - time.monotonic()
                if wait <= 0:
                    _kill_group(process.pid)
                    process.wait()
                    return True
            if pipes.open:
                pipes.read(_POLL_SECONDS if wait is None else min(wait, _POLL_SECONDS))
                continue
            try:
                process.wait(wait)
            except subprocess.TimeoutExpired:
                pass  # the deadline, seen above
        return False

    def metric(self, output: CommandOutput, cut: bool) -> float:
        """The metric of a run of the command that ended with ``output`` (``cut`` as
        :meth:`execute` gives it); raises :class:`CommandFailed` for a failed run, and
        :class:`CommandInterrupted` for one killed by :meth:`stop`."""
        resolution = output.resolution
        stderr_tail = tail(output.stderr)
        if self._stopping and output.returncode == -signal.SIGKILL:
            # Killed by stop(); one that finished on its own still counts.
            raise CommandInterrupted("resolution %d: the command was stopped" % resolution)
        if output.timed_out:
            raise CommandFailed(
                "ran past the timeout of %g s; its process group was killed" % (self.timeout or 0.0),
                resolution=resolution, returncode=output.returncode, stderr_tail=stderr_tail,
            )
        assert output.returncode is not None
        if output.returncode != 0:
            raise CommandFailed(
                describe_status(output.returncode),
                resolution=resolution, returncode=output.returncode, stderr_tail=stderr_tail,
            )
        stdout = _without_marker(output.stdout, output.stdout_dropped)
        try:
            if self.metric_regex is None:
                metric = metric_from_output(stdout, cut=cut)
                note_metric_line(metric_line_at(stdout))
                return metric
            found = self._last_group(self.metric_regex, stdout)
            metric = metric_from_group(found, self.metric_regex, cut=cut)
            note_metric_line(metric_line_at(stdout, None if found is None else found[1]))
            return metric
        except MetricNotFound as error:
            raise CommandFailed(
                "exit status 0, but %s" % error,
                resolution=resolution, returncode=0, stderr_tail=stderr_tail,
            ) from None

    def _last_group(self, pattern: Pattern[str], stdout: str) -> Optional[Tuple[Optional[str], int]]:
        """The first group of the last match of ``pattern`` in ``stdout``, and where it starts, from a
        matcher that is killed if the match takes longer than the command's timeout allows."""
        with self._lock:
            matcher = self._matchers.pop() if self._matchers else None
        if matcher is None:
            matcher = RegexMatcher(self._start_matcher)
        seconds = self.timeout if self.timeout is not None else METRIC_REGEX_SECONDS
        try:
            found = matcher.last_group(pattern, stdout, seconds)
        except RegexTookTooLong:
            raise MetricNotFound("--metric-regex %r took longer than %g s on its output"
                                 % (pattern.pattern, seconds)) from None
        except RuntimeError as error:
            raise MetricNotFound("%s" % error) from None
        with self._lock:
            self._matchers.append(matcher)
        return found

    def _start_matcher(self, arguments: List[str]) -> "subprocess.Popen[bytes]":
        """A matcher's process, forked by the launcher thread so that it dies with the run."""
        return self._launch(lambda: subprocess.Popen(
            arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            preexec_fn=_die_with_parent(os.getpid())), _abandon_matcher)


def _abandon_matcher(future: "concurrent.futures.Future[subprocess.Popen[bytes]]") -> None:
    if future.exception() is None:
        process = future.result()
        process.kill()
        _close_pipes(process)
        process.wait()


def _close_matchers(matchers: List[RegexMatcher]) -> None:
    while matchers:
        matchers.pop().close()
