"""Commands run on the workers of a dask.distributed cluster (``resolution-search run --dask``).

The run stays on its own host: the search, the journal and the reading of each metric are
there, as for local commands. Only the command goes to the cluster: each evaluation is a task
that starts the command on a worker, in the run's working directory path (a file system
shared by the hosts, as on every batch cluster), with the worker's environment and the run's
variables over it (``RESOLUTION``, ``SEED``, ``WORKER``), under the worker's own supervisor (see
:mod:`.supervisor`), so that the command and all it starts die with the worker process. The
task sends back the tails of the command's outputs, its exit status and the worker's name.

dask cannot stop a task that runs, so each task watches a small control record that the run
keeps on the scheduler (a dask ``Variable``): the run refreshes its heartbeat every few
seconds and marks it stopped when it is stopped (Ctrl-C, SIGTERM, the end of a search with
speculative commands running). The task kills the command's process group when the run
stops, at once, or when the heartbeat has not changed for :func:`heartbeat_seconds` (the run
was killed, or the scheduler is gone).
"""

from __future__ import annotations

import importlib
import os
import re
import socket
import threading
import time
import uuid
from typing import Any, Callable, Dict, List, Optional, Pattern, Sequence, Tuple

from .command import CommandFailed, CommandInterrupted, CommandObjective, CommandOutput
from .executors import note_worker

__all__ = ["DASK_EXTRA", "DaskUnavailable", "SchedulerUnreachable", "DaskCommandObjective", "connect",
           "heartbeat_seconds", "host_of", "ran_on_cluster", "require_distributed", "run_on_worker"]

DASK_EXTRA = "pip install 'ovra-resolution-search[dask]'"

# How long a task's command runs on without a new heartbeat from its run before it is killed;
# the environment variable sets another (for tests, a few seconds).
HEARTBEAT_ENVIRONMENT = "RESOLUTION_SEARCH_DASK_HEARTBEAT_SECONDS"
DEFAULT_HEARTBEAT_SECONDS = 30.0

# The run refreshes its heartbeat at this interval, or four times within the heartbeat's
# timeout where that is shorter.
BEAT_SECONDS = 5.0

# How often a task reads its run's control record, and so how soon it sees a stop.
CONTROL_POLL_SECONDS = 0.25

# How long a stopped run waits for a task to send back its killed command before it gives the
# task up (a task that waits for a worker, say).
STOP_GRACE_SECONDS = 3.0


# The worker of an evaluation, as the journal keeps it: the runner's "HOST pid PID THREAD" for one
# made in the run; "HOST pid PID (dask worker ADDRESS)" for a command run on a cluster's worker.
_REMOTE_WORKER = "%s pid %d (dask worker %s)"
_REMOTE = re.compile(r"\S+ pid \d+ \(dask worker ")
_HOST = re.compile(r"(\S+) pid \d+")


def ran_on_cluster(worker: Optional[str]) -> bool:
    """Whether the evaluation of this worker ran its command on a cluster's worker."""
    return worker is not None and _REMOTE.match(worker) is not None


def host_of(worker: Optional[str]) -> Optional[str]:
    """The host an evaluation of this worker ran on, where the worker names it."""
    found = None if worker is None else _HOST.match(worker)
    return None if found is None else found.group(1)


class DaskUnavailable(RuntimeError):
    """dask.distributed is not installed."""


class SchedulerUnreachable(RuntimeError):
    """The scheduler's address did not answer in time."""


def require_distributed() -> None:
    """Raises :class:`DaskUnavailable` where dask.distributed cannot be imported."""
    try:
        _distributed()
    except ImportError:
        raise DaskUnavailable("--dask needs dask.distributed: %s" % DASK_EXTRA) from None


def _distributed() -> Any:
    # Untyped where it matters here; imported only by a run on a cluster.
    return importlib.import_module("distributed")


def heartbeat_seconds() -> float:
    """How long a command goes on without its run's heartbeat: :data:`DEFAULT_HEARTBEAT_SECONDS`,
    or the positive number of seconds in :data:`HEARTBEAT_ENVIRONMENT`."""
    text = os.environ.get(HEARTBEAT_ENVIRONMENT, "")
    try:
        value = float(text)
    except ValueError:
        return DEFAULT_HEARTBEAT_SECONDS
    return value if 0 < value < float("inf") else DEFAULT_HEARTBEAT_SECONDS


def connect(address: str, timeout: float) -> Any:
    """A client of the scheduler at ``address``; :class:`SchedulerUnreachable` when it does not
    answer within ``timeout`` seconds."""
    distributed = _distributed()
    try:
        return distributed.Client(address, timeout=timeout, set_as_default=False)
    except Exception as error:  # a refused, unreachable or malformed address alike
        raise SchedulerUnreachable("the dask scheduler at %s did not answer within %g s: %s"
                                   % (address, timeout, error)) from None


# How soon the run's heartbeat thread sees that the run was stopped.
_STOP_POLL_SECONDS = 0.05


class _Control:
    """The run's side of the control record: a thread that refreshes the heartbeat, and marks the
    record stopped as soon as :meth:`stop` is called. :meth:`stop` only sets a flag, which the
    thread looks at every :data:`_STOP_POLL_SECONDS`: it is called from a signal handler, which
    may interrupt this very thread anywhere, inside a lock too."""

    def __init__(self, client: Any, heartbeat: float) -> None:
        self.name = "resolution-search-control-%s" % uuid.uuid4().hex
        self.heartbeat = heartbeat
        self._variable = _distributed().Variable(self.name, client=client)
        self._variable.set({"beat": 0, "stop": False})
        self._interval = min(BEAT_SECONDS, heartbeat / 4)
        self._stopped = False
        self._closed = False
        self.stopped_at: Optional[float] = None
        self._thread = threading.Thread(target=self._beat, name="resolution-search dask heartbeat", daemon=True)
        self._thread.start()

    def _beat(self) -> None:
        beat = 0
        while True:
            told = self._stopped
            due = time.monotonic() + self._interval
            while time.monotonic() < due and self._stopped == told and not self._closed:
                time.sleep(_STOP_POLL_SECONDS)
            beat += 1
            try:
                self._variable.set({"beat": beat, "stop": self._stopped})
            except Exception:
                pass  # the scheduler away for a moment: the tasks wait out the heartbeat
            if self._closed:
                return

    def stop(self) -> None:
        if not self._stopped:
            self.stopped_at = time.monotonic()
            self._stopped = True

    def close(self) -> None:
        """Marks the record stopped one last time and ends the thread."""
        self.stop()
        self._closed = True
        self._thread.join(timeout=5.0)


# What a task sends back: the worker's name, and the command's output and whether its kept stdout
# starts inside a line, or the failure that kept it from running.
_TaskResult = Tuple[str, Optional[CommandOutput], bool, Optional[Exception]]


class DaskCommandObjective(CommandObjective):
    """A :class:`.command.CommandObjective` whose commands run on the workers of ``client``'s
    cluster; ``record`` and the metric are the run's, as for local commands. :meth:`close` it
    once the search is over: that closes ``client`` too."""

    def __init__(
        self,
        command: Sequence[str],
        client: Any,
        *,
        metric_regex: Optional[Pattern[str]] = None,
        timeout: Optional[float] = None,
        record: Optional[Callable[[CommandOutput], None]] = None,
        threads_per_worker: Optional[int] = None,
    ) -> None:
        # The cores of the run's host are no measure of the workers' hosts: the thread variables
        # are set only as --threads-per-worker gives them.
        super().__init__(command, metric_regex=metric_regex, timeout=timeout, record=record,
                         threads_per_worker=threads_per_worker)
        self._client = client
        self._cwd = os.getcwd()
        self._control = _Control(client, heartbeat_seconds())

    def stop(self) -> None:
        self._control.stop()
        super().stop()

    def close(self) -> None:
        try:
            self._control.close()
            self._client.close()
        finally:
            super().close()

    def execute(self, resolution: int, arguments: List[str], variables: Dict[str, str],
                cwd: Optional[str] = None) -> Tuple[CommandOutput, bool]:
        if self._control.stopped_at is not None:
            raise CommandInterrupted("resolution %d: not run, the search is being stopped" % resolution)
        future = self._client.submit(
            run_on_worker, self._control.name, self._control.heartbeat, resolution, arguments,
            variables, cwd or self._cwd, self.timeout, pure=False,
            key="resolution-search-%d-%s" % (resolution, uuid.uuid4().hex))
        done = threading.Event()
        future.add_done_callback(lambda _: done.set())
        try:
            while not done.wait(CONTROL_POLL_SECONDS):
                stopped = self._control.stopped_at
                if stopped is not None and time.monotonic() - stopped > STOP_GRACE_SECONDS:
                    future.cancel()
                    raise CommandInterrupted("resolution %d: the command was stopped" % resolution)
        except BaseException:
            # Ctrl-C in this thread: the task has been told to stop; its answer names the worker.
            if done.wait(STOP_GRACE_SECONDS):
                self._note(future)
            else:
                future.cancel()
            raise
        worker, output, cut, failure = self._result(future, resolution)
        note_worker(worker)
        if failure is not None:
            raise failure
        assert output is not None
        return output, cut

    def _note(self, future: Any) -> None:
        try:
            note_worker(future.result()[0])
        except Exception:
            pass  # lost with its worker: no name to give

    def _result(self, future: Any, resolution: int) -> _TaskResult:
        try:
            result: _TaskResult = future.result()
        except Exception as error:
            if self._control.stopped_at is not None:
                raise CommandInterrupted("resolution %d: the command was stopped" % resolution) from None
            # The workers that ran the task died (dask runs it again elsewhere before it gives
            # up), or the cluster is gone.
            raise CommandFailed("lost on the dask cluster: %s" % (str(error) or type(error).__name__),
                                resolution=resolution) from None
        return result


def run_on_worker(control: str, heartbeat: float, resolution: int, arguments: List[str],
                  variables: Dict[str, str], cwd: str, timeout: Optional[float]) -> _TaskResult:
    """The task of one evaluation, on a dask worker: runs the command to its end, or until its run
    stops or its heartbeat lapses for ``heartbeat`` seconds (then its process group is killed)."""
    distributed = _distributed()
    worker = distributed.get_worker()
    name = _REMOTE_WORKER % (socket.gethostname(), os.getpid(), worker.address)
    if not os.path.isdir(cwd):
        return name, None, False, CommandFailed(
            "the run's working directory %s is not on the host %s: the commands need a file system"
            " that the hosts share" % (cwd, socket.gethostname()), resolution=resolution)
    objective = CommandObjective(arguments, timeout=timeout)
    finished = threading.Event()
    watcher = threading.Thread(target=_watch, args=(distributed.Variable(control, client=distributed.get_client()),
                                                     heartbeat, objective, finished),
                               name="resolution-search control", daemon=True)
    watcher.start()
    try:
        output, cut = objective.execute(resolution, arguments, variables, cwd)
    except (CommandFailed, CommandInterrupted) as error:
        return name, None, False, error
    finally:
        finished.set()
        watcher.join()
        objective.close()
    return name, output, cut, None


def _watch(variable: Any, heartbeat: float, objective: CommandObjective, finished: threading.Event) -> None:
    """Stops ``objective`` when the run's control record says stop, or stays the same for longer
    than ``heartbeat`` seconds."""
    last: Any = None
    seen = time.monotonic()
    while not finished.wait(CONTROL_POLL_SECONDS):
        try:
            state = variable.get(timeout=max(1.0, CONTROL_POLL_SECONDS))
        except Exception:
            state = None  # no answer: as good as no beat
        now = time.monotonic()
        if isinstance(state, dict):
            if state.get("stop"):
                objective.stop()
                return
            if state.get("beat") != last:
                last, seen = state.get("beat"), now
        if now - seen > heartbeat:
            objective.stop()
            return
