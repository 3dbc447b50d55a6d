"""An objective that runs an external command and reads its metric from the output.

The command is an argument list, never a shell string: every ``{}`` in its
arguments becomes the resolution, and ``RESOLUTION`` is set in its
environment. Each run gets a session (and so a process group) of its own, so
that a timeout or an interruption can stop the command together with every
process it started.
"""

from __future__ import annotations

import math
import os
import re
import signal
import subprocess
import threading
import time
from dataclasses import dataclass
from typing import IO, Callable, Dict, List, Optional, Pattern, Sequence, Tuple

# A number as training scripts print them: 12, -0.5, .75, 1e-3, 3.2E+04, and
# inf or nan in any case. A sign counts only where it is not a hyphen inside
# a word ("epoch-3" holds the number 3).
_NUMBER = re.compile(
    r"(?:(?<![\w.])[-+])?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?"
    r"|(?<![\w.])[-+]?(?:inf(?:inity)?|nan)(?!\w)",
    re.IGNORECASE,
)

STDERR_TAIL_LINES = 10

# How long to wait for the output of a killed process group: a process that
# left the group (a daemon that made its own session) may hold the pipes open.
_DRAIN_SECONDS = 5.0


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


class CommandInterrupted(Exception):
    """The run was being stopped, so the command was killed before it finished."""


@dataclass(frozen=True)
class CommandOutput:
    """What one run of the command left behind. Its output is decoded as UTF-8 with
    ``surrogateescape``: bytes that are not UTF-8 stay, and encode back as they were."""

    resolution: int
    arguments: List[str]
    started: float
    finished: float
    returncode: Optional[int]
    timed_out: bool
    stdout: str
    stderr: str


def metric_from_output(stdout: str, pattern: Optional[Pattern[str]] = None) -> float:
    """The metric in a command's standard output.

    Without a pattern: the last number on the last non-empty line. With one:
    its first group in the last match anywhere in the output (a training log
    prints its score after every epoch; the last one counts).
    """
    if pattern is not None:
        matches = list(pattern.finditer(stdout))
        if not matches:
            raise MetricNotFound("its output has no match of --metric-regex %r" % pattern.pattern)
        text = matches[-1].group(1)
        if text is None:
            raise MetricNotFound("the group of --metric-regex %r took part in no match" % pattern.pattern)
        try:
            value = float(text)
        except ValueError:
            raise MetricNotFound("--metric-regex %r matched %r, which is not a number" % (pattern.pattern, text)) from None
    else:
        lines = [line for line in stdout.splitlines() if line.strip()]
        if not lines:
            raise MetricNotFound("it printed nothing on its standard output")
        numbers = _NUMBER.findall(lines[-1])
        if not numbers:
            raise MetricNotFound("its last line of output holds no number: %r" % lines[-1].strip())
        value = float(numbers[-1])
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


class CommandObjective:
    """Runs ``command`` for a resolution and returns the metric it prints.

    Safe to call from several threads at once. ``record`` receives the output
    of every run that started, failed or not, before the call returns or
    raises. ``stop()`` kills every running command (used on Ctrl-C); calls
    after it raise :class:`CommandInterrupted` without running anything.
    """

    def __init__(
        self,
        command: Sequence[str],
        *,
        metric_regex: Optional[Pattern[str]] = None,
        timeout: Optional[float] = None,
        record: Optional[Callable[[CommandOutput], None]] = None,
    ) -> None:
        if not command:
            raise ValueError("the command is empty")
        self.command = list(command)
        self.metric_regex = metric_regex
        self.timeout = timeout
        self._record = record
        self._lock = threading.Lock()
        self._running: Dict[int, "subprocess.Popen[bytes]"] = {}
        self._stopping = False

    def arguments(self, resolution: int) -> List[str]:
        text = str(resolution)
        return [argument.replace("{}", text) for argument in self.command]

    def stop(self) -> None:
        """Kills the process group of every running command; runs no more."""
        with self._lock:
            self._stopping = True
            running = list(self._running)
        for pgid in running:
            _kill_group(pgid)

    def __call__(self, resolution: int) -> float:
        arguments = self.arguments(resolution)
        env = dict(os.environ)
        env["RESOLUTION"] = str(resolution)
        started = time.time()
        with self._lock:
            # Under the lock, so that stop() sees every process started before it.
            if self._stopping:
                raise CommandInterrupted("resolution %d: not run, the search is being stopped" % resolution)
            try:
                process = subprocess.Popen(
                    arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, env=env, start_new_session=True,
                )
            except OSError as error:
                raise CommandFailed(
                    "cannot run %s: %s" % (arguments[0], error.strerror or error),
                    resolution=resolution,
                ) from error
            self._running[process.pid] = process
        try:
            stdout, stderr, timed_out = self._communicate(process)
        finally:
            with self._lock:
                del self._running[process.pid]
        output = CommandOutput(
            resolution=resolution, arguments=arguments, started=started, finished=time.time(),
            returncode=process.returncode, timed_out=timed_out,
            stdout=stdout.decode("utf-8", "surrogateescape"),
            stderr=stderr.decode("utf-8", "surrogateescape"),
        )
        if self._record is not None:
            self._record(output)
        return self._metric(output)

    def _communicate(self, process: "subprocess.Popen[bytes]") -> Tuple[bytes, bytes, bool]:
        try:
            stdout, stderr = process.communicate(timeout=self.timeout)
            return stdout, stderr, False
        except subprocess.TimeoutExpired:
            _kill_group(process.pid)
            stdout, stderr = _drain(process)
            return stdout, stderr, True
        except BaseException:
            # Ctrl-C while this thread waits: the command must not outlive us.
            _kill_group(process.pid)
            _drain(process)
            raise

    def _metric(self, output: CommandOutput) -> float:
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
        try:
            return metric_from_output(output.stdout, self.metric_regex)
        except MetricNotFound as error:
            raise CommandFailed(
                "exit status 0, but %s" % error,
                resolution=resolution, returncode=0, stderr_tail=stderr_tail,
            ) from None


def _drain(process: "subprocess.Popen[bytes]") -> Tuple[bytes, bytes]:
    """The rest of a killed process's output, and its exit status reaped."""
    try:
        return process.communicate(timeout=_DRAIN_SECONDS)
    except subprocess.TimeoutExpired:
        # Someone outside the group holds the pipes: give up on the rest.
        pipes: List[Optional[IO[bytes]]] = [process.stdout, process.stderr]
        for pipe in pipes:
            if pipe is not None:
                pipe.close()
        process.wait()
        return b"", b""
