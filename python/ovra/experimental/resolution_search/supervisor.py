"""The child processes a run of commands keeps: the supervisor of its commands, and the
matchers of its metric regex.

The supervisor (Linux) starts every command of a run, so that all a command starts is
among its descendants: it is the subreaper of its tree, so a process that leaves its
parent (a daemon forking twice, a grandchild whose shell exited) is handed to it, not to
init. It learns of the run's end from its socket, which reaches its end however the run
ends (SIGKILL included): then it kills every process below it and exits. The run sends it
a request per command over a UNIX socket, the command's stdout and stderr going along as
file descriptors (SCM_RIGHTS), with a third pipe on which the supervisor reports the pid
of the command it started, or why it could not start it, and later its exit status.

A matcher runs ``re`` over a command's output in a process of its own: a regex that
backtracks without end cannot be interrupted in the run, but its matcher can be killed.

This file also runs as a script, with the standard library alone (``python -I -S``):
``supervisor.py supervise FD`` or ``supervisor.py match``.
"""

from __future__ import annotations

import array
import errno
import functools
import json
import os
import re
import select
import selectors
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

_PR_SET_PDEATHSIG = 1

# The status of a child whose parent died before it asked for its death
# signal, as if that signal had come; no one is left to read it.
ORPHANED_STATUS = 128 + signal.SIGKILL
_PR_SET_CHILD_SUBREAPER = 36

# A request's length, before it: the request is JSON, of any length.
_LENGTH = struct.Struct("!I")
_FDS_PER_REQUEST = 3

# How long the supervisor waits between its looks for processes it has not killed yet.
_KILL_POLL_SECONDS = 0.01

# How long it tries to empty its tree; a tree that forks faster than it kills is left then.
_KILL_SECONDS = 10.0


@functools.lru_cache(maxsize=None)
def libc_prctl() -> Optional[Callable[[int, int], int]]:
    """libc's ``prctl``, or None where there is none (not Linux)."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        import ctypes

        function = ctypes.CDLL(None, use_errno=True).prctl
    except (ImportError, OSError, AttributeError):
        return None
    function.argtypes = [ctypes.c_int, ctypes.c_ulong]
    function.restype = ctypes.c_int
    prctl: Callable[[int, int], int] = function
    return prctl


def death_signal_request(parent: int) -> Optional[Callable[[], None]]:
    """The ``preexec_fn`` by which a child forked by ``parent`` dies with it (SIGKILL), or None
    where there is no ``prctl``.

    The death signal only comes for a parent that dies after it is asked
    for: a parent already gone has made the child an orphan, which ends at
    once. Resolved here, before the fork, so that the child only calls.
    """
    prctl = libc_prctl()
    if prctl is None:
        return None

    def ask() -> None:
        prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:
            os._exit(ORPHANED_STATUS)

    return ask


def returncode(status: int) -> int:
    """A wait status as subprocess gives it: negative for the signal that ended the process."""
    if os.WIFSIGNALED(status):
        return -os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


def _script() -> List[str]:
    """This file run by the same interpreter, isolated from the environment and the site."""
    return [sys.executable, "-I", "-S", os.path.abspath(__file__)]


# -- the supervisor, the run's side ---------------------------------------------

class SupervisedProcess:
    """A command started by the supervisor: as much of ``subprocess.Popen`` as the runner
    uses (``pid``, ``stdout``, ``stderr``, ``returncode``, ``poll``, ``wait``)."""

    def __init__(self, arguments: Sequence[str], pid: int, stdout: int, stderr: int, status: int,
                 pending: bytes) -> None:
        self.args = list(arguments)
        self.pid = pid
        self.stdout = os.fdopen(stdout, "rb", buffering=0)
        self.stderr = os.fdopen(stderr, "rb", buffering=0)
        self.returncode: Optional[int] = None
        self._status = status
        self._pending = pending
        self._lock = threading.Lock()
        # Made once: poll() comes between any two reads of the command's output.
        self._poller = select.poll()
        self._poller.register(status, select.POLLIN)

    def poll(self) -> Optional[int]:
        return self._read(0.0)

    def wait(self, timeout: Optional[float] = None) -> int:
        code = self._read(timeout)
        if code is None:
            raise subprocess.TimeoutExpired(self.args, timeout or 0.0)
        return code

    def _read(self, timeout: Optional[float]) -> Optional[int]:
        """The exit status, once the supervisor has reported it within ``timeout`` seconds."""
        with self._lock:
            deadline = None if timeout is None else time.monotonic() + timeout
            while self.returncode is None:
                if b"\n" in self._pending:
                    line, self._pending = self._pending.split(b"\n", 1)
                    words = line.split()
                    if len(words) == 2 and words[0] == b"exited":
                        self.returncode = int(words[1])
                    continue
                wait = None if deadline is None else max(0.0, deadline - time.monotonic()) * 1000
                if not self._poller.poll(wait):
                    return None
                chunk = os.read(self._status, 4096)
                if not chunk:
                    # The supervisor ended first: the command died with it (its death signal).
                    self.returncode = -signal.SIGKILL
                self._pending += chunk
            if self._status >= 0:
                os.close(self._status)
                self._status = -1
            return self.returncode

    def __del__(self) -> None:
        if getattr(self, "_status", -1) >= 0:
            os.close(self._status)


class NotStarted(OSError):
    """The supervisor could not start the command: ``errno`` and ``strerror`` say why."""


class Supervisor:
    """The run's side of its supervisor, which is started on first use (and again if it died)."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._socket: Optional[socket.socket] = None
        self._process: Optional["subprocess.Popen[bytes]"] = None
        self._owner = os.getpid()

    def start(self, arguments: Sequence[str], env: Dict[str, str],
              cwd: Optional[str] = None) -> SupervisedProcess:
        """Has the supervisor start a command, in a session of its own, with stdin from
        /dev/null, in ``cwd`` (by default this process's current directory); raises
        :class:`NotStarted` if it cannot be started."""
        if cwd is None:
            try:
                cwd = os.getcwd()
            except OSError:
                cwd = None  # removed: the supervisor's own, as good as any
        request = json.dumps({"arguments": list(arguments), "env": env, "cwd": cwd}).encode("ascii")
        stdout, stdout_writer = os.pipe()
        stderr, stderr_writer = os.pipe()
        status, status_writer = os.pipe()
        try:
            try:
                self._send(request, [stdout_writer, stderr_writer, status_writer])
            finally:
                for fd in (stdout_writer, stderr_writer, status_writer):
                    os.close(fd)
            pending = b""
            while b"\n" not in pending:
                chunk = os.read(status, 4096)
                if not chunk:
                    raise NotStarted(errno.ECHILD, "its supervisor ended")
                pending += chunk
            line, pending = pending.split(b"\n", 1)
            words = line.decode("utf-8", "replace").split(" ", 2)
            if words[0] != "started":
                raise NotStarted(int(words[1]), words[2] if len(words) > 2 else "")
            return SupervisedProcess(arguments, int(words[1]), stdout, stderr, status, pending)
        except BaseException:
            for fd in (stdout, stderr, status):
                os.close(fd)
            raise

    def _send(self, request: bytes, fds: List[int]) -> None:
        with self._lock:
            if self._owner != os.getpid():
                # In the child of a fork: the socket is the parent's, so is its supervisor.
                self._socket, self._process, self._owner = None, None, os.getpid()
            for attempt in (1, 2):
                if self._socket is None or (self._process is not None and self._process.poll() is not None):
                    self._launch()
                assert self._socket is not None
                try:
                    self._socket.sendmsg([_LENGTH.pack(len(request))],
                                         [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))])
                    self._socket.sendall(request)
                    return
                except OSError:
                    # Dead (killed on its own): a new one for this command, once.
                    self._close()
                    if attempt == 2:
                        raise

    def _launch(self) -> None:
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self._process = subprocess.Popen(
                _script() + ["supervise", str(theirs.fileno())], pass_fds=(theirs.fileno(),),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
        except BaseException:
            ours.close()
            raise
        finally:
            theirs.close()
        self._socket = ours

    def _close(self) -> None:
        if self._socket is not None:
            self._socket.close()
            self._socket = None
        if self._process is not None:
            try:
                # At once, unless it has commands left to kill.
                self._process.wait(_KILL_SECONDS)
            except subprocess.TimeoutExpired:
                pass
            self._process = None

    def close(self) -> None:
        """Ends the supervisor: it kills what it still holds, and exits."""
        with self._lock:
            self._close()


# -- the supervisor, its own side -----------------------------------------------

def _children() -> Dict[int, List[Tuple[int, int]]]:
    """Each process's children, as (pid, process group), from /proc."""
    children: Dict[int, List[Tuple[int, int]]] = {}
    try:
        names = os.listdir("/proc")
    except OSError:
        return children  # no /proc: only the commands' death signal is left
    for name in names:
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue  # gone meanwhile
        children.setdefault(int(fields[1]), []).append((int(name), int(fields[2])))
    return children


def descendants(pid: int) -> List[Tuple[int, int]]:
    """The processes below ``pid``, as (pid, process group), zombies included."""
    children = _children()
    found: List[Tuple[int, int]] = []
    waiting = [pid]
    while waiting:
        for child in children.get(waiting.pop(), []):
            found.append(child)
            waiting.append(child[0])
    return found


def _kill(pid: int, group: bool) -> None:
    try:
        (os.killpg if group else os.kill)(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass  # gone already


class _Commands:
    """The supervisor's state: the commands it started, by pid, with their status pipes."""

    def __init__(self) -> None:
        self.status: Dict[int, int] = {}
        self.processes: Dict[int, "subprocess.Popen[bytes]"] = {}

    def start(self, request: Dict[str, Any], fds: List[int]) -> None:
        stdout, stderr, status = fds
        try:
            # With a death signal, should the supervisor itself be killed; it has no threads,
            # so Python may run between the fork and the exec.
            process = subprocess.Popen(
                request["arguments"], stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                env=request["env"], cwd=request["cwd"], start_new_session=True,
                preexec_fn=death_signal_request(os.getpid()))
        except Exception as error:  # the run's to report: this process serves the other commands on
            code = error.errno or 0 if isinstance(error, OSError) else 0
            reason = (error.strerror if isinstance(error, OSError) else None) or str(error)
            self._write(status, "failed %d %s\n" % (code, reason.replace("\n", " ")))
            os.close(status)
            return
        finally:
            os.close(stdout)
            os.close(stderr)
        self.processes[process.pid] = process
        self.status[process.pid] = status
        self._write(status, "started %d\n" % process.pid)

    @staticmethod
    def _write(fd: int, text: str) -> None:
        try:
            os.write(fd, text.encode("utf-8", "replace"))
        except OSError:
            pass  # the run no longer reads it

    def reap(self) -> None:
        """Reaps every child that has ended, reporting the status of the commands."""
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            process = self.processes.pop(pid, None)
            if process is not None:
                process.returncode = returncode(status)  # reaped here, not by subprocess
                fd = self.status.pop(pid)
                self._write(fd, "exited %d\n" % process.returncode)
                os.close(fd)

    def kill_all(self) -> None:
        """Kills every process below this one, over and over until none is left."""
        me, group = os.getpid(), os.getpgid(0)
        end = time.monotonic() + _KILL_SECONDS
        while time.monotonic() < end:
            below = descendants(me)
            if not below:
                return
            for pid, pgid in below:
                if pgid not in (group, 0, 1):
                    _kill(pgid, group=True)
                _kill(pid, group=False)
            self.reap()
            time.sleep(_KILL_POLL_SECONDS)


def _receive(channel: socket.socket) -> Optional[Tuple[Dict[str, Any], List[int]]]:
    """The next request and its file descriptors; None at the end of the socket."""
    fds = array.array("i")
    data, ancillary, _, _ = channel.recvmsg(_LENGTH.size, socket.CMSG_SPACE(_FDS_PER_REQUEST * fds.itemsize))
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
    received = list(fds)
    for fd in received:
        os.set_inheritable(fd, False)
    while data and len(data) < _LENGTH.size:
        more = channel.recv(_LENGTH.size - len(data))
        if not more:
            break
        data += more
    if len(data) < _LENGTH.size:
        for fd in received:
            os.close(fd)
        return None
    (length,) = _LENGTH.unpack(data)
    body = bytearray()
    while len(body) < length:
        more = channel.recv(min(length - len(body), 1 << 20))
        if not more:
            break
        body += more
    if len(body) < length or len(received) != _FDS_PER_REQUEST:
        for fd in received:
            os.close(fd)
        return None
    request: Dict[str, Any] = json.loads(bytes(body).decode("ascii"))
    return request, received


def supervise(fd: int) -> None:
    """The supervisor's loop: starts the commands the run sends over the socket ``fd``, reaps
    whatever is handed to it, and at the socket's end kills everything below it."""
    prctl = libc_prctl()
    if prctl is not None:
        prctl(_PR_SET_CHILD_SUBREAPER, 1)
    channel = socket.socket(fileno=fd)
    channel.set_inheritable(False)
    wake, woken = os.pipe()
    for end in (wake, woken):
        os.set_blocking(end, False)
        os.set_inheritable(end, False)
    signal.set_wakeup_fd(woken)
    signal.signal(signal.SIGCHLD, lambda signum, frame: None)
    ended: List[int] = []
    signal.signal(signal.SIGTERM, lambda signum, frame: ended.append(signum))
    commands = _Commands()
    selector = selectors.DefaultSelector()
    selector.register(channel, selectors.EVENT_READ)
    selector.register(wake, selectors.EVENT_READ)
    try:
        while not ended:
            for key, _ in selector.select():
                if key.fileobj is channel:
                    received = _receive(channel)
                    if received is None:
                        return
                    commands.start(*received)
                else:
                    try:
                        os.read(wake, 4096)
                    except BlockingIOError:
                        pass
            commands.reap()
    finally:
        commands.kill_all()


# -- the matcher ----------------------------------------------------------------

class RegexTookTooLong(Exception):
    """The regex ran past the time it was given; its matcher was killed."""


class RegexMatcher:
    """Matches a regex over a text in a process of its own, one text at a time.

    ``start`` makes the matcher's process (the caller may want it made on a thread of its
    own); ``last_group`` matches and gives, for the last match, its first group and where
    that group starts (-1 if it took no part), or None if nothing matched.
    """

    def __init__(self, start: Callable[[List[str]], "subprocess.Popen[bytes]"]) -> None:
        self.process = start(_script() + ["match"])

    def last_group(self, pattern: "re.Pattern[str]", text: str, seconds: float
                   ) -> Optional[Tuple[Optional[str], int]]:
        """Raises :class:`RegexTookTooLong` after ``seconds``, RuntimeError if the matcher ended;
        a matcher that did not answer (interrupted too) is killed, and serves no more."""
        try:
            return self._last_group(pattern, text, seconds)
        except BaseException:
            self.close(kill=True)
            raise

    def _last_group(self, pattern: "re.Pattern[str]", text: str, seconds: float
                    ) -> Optional[Tuple[Optional[str], int]]:
        process = self.process
        assert process.stdin is not None and process.stdout is not None
        data = text.encode("utf-8", "surrogateescape")
        header = json.dumps({"pattern": pattern.pattern, "flags": pattern.flags, "length": len(data)})
        try:
            process.stdin.write(header.encode("ascii") + b"\n" + data)
            process.stdin.flush()
        except OSError as error:
            raise RuntimeError("the matcher of the metric regex ended") from error
        with selectors.DefaultSelector() as selector:
            selector.register(process.stdout, selectors.EVENT_READ)
            if not selector.select(seconds):
                raise RegexTookTooLong(pattern.pattern)
        line = process.stdout.readline()
        if not line:
            raise RuntimeError("the matcher of the metric regex ended")
        answer = json.loads(line)
        if answer is None:
            return None
        group: Optional[str] = answer[0]
        start: int = answer[1]
        return group, start

    def close(self, kill: bool = False) -> None:
        process = self.process
        if kill and process.poll() is None:
            process.kill()
        for pipe in (process.stdin, process.stdout):
            if pipe is not None:
                try:
                    pipe.close()
                except OSError:
                    pass
        process.wait()


def match() -> None:
    """The matcher's loop: a JSON header line, the text, and back a JSON line with the last
    match's first group and its start; until its stdin ends."""
    source = sys.stdin.buffer
    compiled: Dict[Tuple[str, int], "re.Pattern[str]"] = {}
    while True:
        header = source.readline()
        if not header:
            return
        request = json.loads(header)
        text = source.read(request["length"]).decode("utf-8", "surrogateescape")
        key = (request["pattern"], request["flags"])
        if key not in compiled:
            compiled[key] = re.compile(*key)
        last = None
        for last in compiled[key].finditer(text):
            pass
        answer = None if last is None else [last.group(1), last.start(1)]
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


def main(arguments: Sequence[str]) -> None:
    if arguments[:1] == ["supervise"]:
        supervise(int(arguments[1]))
    elif arguments[:1] == ["match"]:
        match()
    else:
        raise SystemExit("usage: supervisor.py supervise FD | supervisor.py match")


if __name__ == "__main__":
    main(sys.argv[1:])
