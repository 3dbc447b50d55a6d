"""The live page of a journal (``resolution-search watch``), served with :mod:`http.server`.

One thread reads the journal, read-only, every :data:`REFRESH_SECONDS`: it asks SQLite whether
anything was committed since it last looked, and reads only what is new (see
:class:`LiveJournal`); on a change it makes the page's content once, and every open page gets
that same content: ten pages cost the journal nothing more than one, and a request never reads
it. A journal that does not exist yet is waited for.

The server answers GET of ``/`` (the page) and ``/data`` (what is new: the content as JSON,
or 204 when the page has it already) and nothing else: 404 for any other path, 405 for any
other method; it never serves a file. A request whose Host header is not the address served
is refused (421), so that a page of another site that a DNS name points at this address
cannot read it.
"""

from __future__ import annotations

import http.server
import json
import math
import os
import sqlite3
import threading
import time
import urllib.parse
from typing import Any, Callable, Dict, List, Optional, Sequence, Set, Tuple

from .database import JournalError
from .html_report import OutputDetail, Page, body, data, embedded_json, key_document, key_metric_name, \
    matched_details, metric_pattern, output_detail, render
from .journal import Claim, Journal, JournalRecord, SearchRecord
from .outputs import OutputStore
from .values import shown

# How often the journal is looked at, in seconds.
REFRESH_SECONDS = float(os.environ.get("RESOLUTION_SEARCH_WATCH_REFRESH", "0.3"))

# How often the page is made again while evaluations are in progress and nothing was committed:
# their elapsed time is shown in whole seconds.
CLAIMS_SECONDS = 1.0

SECURITY_HEADERS = (("X-Content-Type-Options", "nosniff"), ("X-Frame-Options", "DENY"),
                    ("Referrer-Policy", "no-referrer"), ("Cache-Control", "no-store"))


class _Key:
    """What is read of one key: its evaluations and searches so far, and its document."""

    def __init__(self, key: str, metric: str) -> None:
        self.key = key
        self.metric = metric
        self.records: List[JournalRecord] = []
        # Its searches by id, oldest first, and the ids of those whose rows may still change.
        self.searches: Dict[int, SearchRecord] = {}
        self.unsettled: Set[int] = set()
        # The outputs of its evaluations, by order (as text), and its claims as the page has them.
        self.outputs: Dict[str, Any] = {}
        self.claims: List[Dict[str, Any]] = []
        # Its show --json document; None when what it is made from has changed.
        self.document: Optional[Dict[str, Any]] = None


class LiveJournal:
    """The journal at ``path`` as the live page shows it, read only where something changed.

    Each look reads what is new alone: the evaluations, searches and command outputs after the
    newest ids already read (by the range of ids), the searches seen unsettled again (a row
    changes only while its search runs), and the claims (only the evaluations in progress). A
    key's document is made anew from what is held, when something of it changed; nothing old is
    read again. ``trace`` (see :meth:`.Database.trace`) sees the reads.
    """

    def __init__(self, path: str, key: Optional[str] = None, metric: Optional[str] = None, *,
                 trace: Optional[Callable[[str], None]] = None, steps: Optional[Callable[[], int]] = None) -> None:
        self.path = path
        self.key = key
        self.metric = metric
        self._trace = trace
        self._steps = steps
        self._journal: Optional[Journal] = None
        self._store: Optional[OutputStore] = None
        self._reset()
        self._lock = threading.Lock()
        self.version = 0
        self.content = b""
        self.page = ""
        self._update(self._waiting("waiting for the journal %s to be made" % path))

    def _reset(self) -> None:
        """Forgets what was read: the next look reads the journal from its start."""
        # The data version last seen, and by which thread's connection (each has its own count).
        self._seen: Optional[Tuple[int, int]] = None
        self._keys: Dict[str, _Key] = {}
        # The newest evaluation, search and output read.
        self._upto = {"evaluations": 0, "searches": 0}
        self._outputs_upto = 0
        # The command's runs of each key (by resolution), which its evaluations are matched to.
        self._runs: Dict[str, Dict[int, List[OutputDetail]]] = {}
        self._claimed = False
        # Whether the one key asked for is in the journal.
        self._known = False
        # When the page was last made (time.monotonic()).
        self._made = -math.inf

    def _waiting(self, message: str) -> Page:
        return Page(journal=self.path, documents=[], waiting=message, now=time.time(), single=self.key is not None)

    def close(self) -> None:
        for opened in (self._store, self._journal):
            if opened is not None:
                opened.close()
        self._journal = self._store = None

    def refresh(self) -> None:
        """Reads what is new in the journal; on a change, makes the page's content anew."""
        try:
            page = self._read()
        except (JournalError, OSError, ValueError, sqlite3.Error) as error:
            self.close()
            self._reset()
            page = self._waiting("waiting for the journal %s: %s" % (self.path, shown(str(error)))
                                 if os.path.exists(self.path) else
                                 "waiting for the journal %s to be made" % self.path)
        if page is not None:
            self._update(page)

    def _open(self) -> Journal:
        if self._journal is None:
            if not os.path.isfile(self.path):
                raise JournalError("no journal at %s" % self.path)
            self._journal = Journal(self.path, read_only=True)
            if self._trace is not None or self._steps is not None:
                self._journal.database.trace(self._trace, self._steps)
            # The outputs through the journal's own connections.
            self._store = OutputStore(self._journal.database)
        return self._journal

    def _state(self, name: str, touched: Set[str]) -> _Key:
        state = self._keys.get(name)
        if state is None:
            state = self._keys[name] = _Key(name, self.metric or key_metric_name(name))
            touched.add(name)
        return state

    def _read(self) -> Optional[Page]:
        opened = self._open()
        seen = (threading.get_ident(), opened.data_version())
        changed = seen != self._seen
        unsettled = sorted(number for state in self._keys.values() for number in state.unsettled)
        if not changed and not unsettled and not self._claimed:
            return None
        touched: Set[str] = set()
        upto = self._upto
        if changed:
            self._seen = seen
            newest = opened.newest()
            if self.key is None:
                for name in opened.keys_after(upto["evaluations"], upto["searches"], newest):
                    self._state(name, touched)
            else:
                self._state(self.key, touched)
                if not self._known:
                    self._known = opened.has_key(self.key)
                    if self._known:
                        touched.add(self.key)
            new = opened.records_after(self.key, upto["evaluations"], newest["evaluations"])
        else:
            # Nothing committed: only whether the runs of the unsettled searches still live.
            newest, new = dict(upto), []
        # Of each key with new evaluations, the index of its first new one.
        fresh: Dict[str, int] = {}
        for record in new:
            state = self._state(record.key, touched)
            fresh.setdefault(record.key, len(state.records))
            state.records.append(record)
            touched.add(record.key)
        for row in opened.searches_after(upto["searches"], self.key, newest["searches"], unsettled):
            state = self._state(row.record.key, touched)
            if state.searches.get(row.id) != row.record:
                state.searches[row.id] = row.record
                touched.add(state.key)
            if row.settled:
                state.unsettled.discard(row.id)
            else:
                state.unsettled.add(row.id)
        self._upto = newest
        dirty = bool(touched)
        if changed:
            self._read_outputs()
            claims = opened.claims_by_key() if self.key is None else {self.key: opened.claims(self.key)}
            for name, state in self._keys.items():
                held = [_claim(claim) for claim in claims.get(name, [])]
                if held != state.claims:
                    state.claims = held
                    dirty = True
            self._claimed = any(claims.values())
        # While evaluations are in progress the page changes as time passes (their elapsed
        # seconds): made again for that alone once a second.
        if not dirty and (not self._claimed or time.monotonic() - self._made < CLAIMS_SECONDS):
            return None
        self._made = time.monotonic()
        return self._page(touched, fresh)

    def _read_outputs(self) -> None:
        """The command outputs stored since the last look, each as the page shows it."""
        if self._store is None:
            return
        self._outputs_upto, stored = self._store.outputs_after(self._outputs_upto, self.key)
        for each in stored:
            runs = self._runs.setdefault(each.key, {})
            runs.setdefault(each.output.resolution, []).append(
                output_detail(each.output, metric_pattern(each.key)))

    def _page(self, touched: Set[str], fresh: Dict[str, int]) -> Page:
        """The page of every key; the documents of the ``touched`` ones made anew, and the
        outputs of the evaluations from the index ``fresh[key]`` on matched."""
        page = Page(journal=self.path, documents=[], claims=[], now=time.time(), single=self.key is not None)
        if self.key is not None and not self._known:
            page.waiting = "waiting for a search of key %s" % shown(self.key)
        for name in sorted(self._keys):
            state = self._keys[name]
            if state.document is None or name in touched:
                state.document = key_document(state.records, list(state.searches.values()), name, self.path,
                                              state.metric)
            if name in fresh:
                state.outputs.update(matched_details(state.document["evaluations"][fresh[name]:],
                                                     self._runs.get(name, {}), lambda detail: detail))
            page.documents.append(state.document)
            page.metric_names.append(state.metric)
            page.outputs.append(state.outputs)
            assert page.claims is not None
            page.claims.append(state.claims)
        return page

    def _update(self, page: Page) -> None:
        html = body(page)
        content = {"version": self.version + 1, "html": html, "data": data(page), "outputs": page.outputs}
        encoded = embedded_json(content).encode("utf-8")
        whole = render(page, live=True, content=html)
        with self._lock:
            self.version += 1
            self.content = encoded
            self.page = whole

    def current(self) -> Tuple[int, bytes, str]:
        with self._lock:
            return self.version, self.content, self.page


def _claim(claim: Claim) -> Dict[str, Any]:
    return {"resolution": claim.resolution, "seed": claim.seed, "host": claim.host, "pid": claim.pid,
            "started": claim.started, "heartbeat": claim.heartbeat}


class WatchServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Pages that poll at the same moment wait in the listen queue; beyond its length (5 by
    # default) a connection is dropped and tried again only a second later.
    request_queue_size = 64

    def __init__(self, live: LiveJournal, host: str, port: int) -> None:
        self.live = live
        super().__init__((host, port), _Handler)
        bound_host, bound_port = self.server_address[:2]
        self.url = "http://%s:%d/" % (_url_host(str(bound_host)), bound_port)
        self.allowed = _allowed_hosts(host, str(bound_host), int(bound_port))
        self._stopped = threading.Event()
        self._reader = threading.Thread(target=self._read, name="resolution-search watch", daemon=True)

    def start_reading(self) -> None:
        self._reader.start()

    def _read(self) -> None:
        while not self._stopped.wait(REFRESH_SECONDS):
            self.live.refresh()

    def server_close(self) -> None:
        self._stopped.set()
        if self._reader.is_alive():
            self._reader.join()
        super().server_close()
        self.live.close()


def _url_host(host: str) -> str:
    return "[%s]" % host if ":" in host else host


def _allowed_hosts(asked: str, bound: str, port: int) -> List[str]:
    names = {asked, bound}
    if bound in ("127.0.0.1", "::1") or asked == "localhost":
        names.update(("localhost", "127.0.0.1"))
    return sorted("%s:%d" % (_url_host(name), port) for name in names)


class _Handler(http.server.BaseHTTPRequestHandler):
    server: WatchServer
    server_version = "resolution-search"
    sys_version = ""

    def log_message(self, format: str, *args: Any) -> None:
        pass  # the page is polled: a line for each request would bury what the run says

    def _send(self, status: int, content: bytes = b"", kind: str = "text/plain; charset=utf-8",
              extra: Sequence[Tuple[str, str]] = ()) -> None:
        self.send_response(status)
        for name, value in SECURITY_HEADERS + tuple(extra):
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(content)))
        self.end_headers()
        if status != 204:
            self.wfile.write(content)

    def _host_allowed(self) -> bool:
        host = self.headers.get("Host")
        if host is None:
            self._send(400, b"a Host header is needed\n")
            return False
        if host.lower() not in self.server.allowed:
            self._send(421, b"this server answers only for %s\n" % self.server.allowed[0].encode("ascii"))
            return False
        return True

    def do_GET(self) -> None:
        if not self._host_allowed():
            return
        parts = urllib.parse.urlsplit(self.path)
        version, content, page = self.server.live.current()
        if parts.path == "/":
            self._send(200, page.encode("utf-8"), "text/html; charset=utf-8")
        elif parts.path == "/data":
            after = urllib.parse.parse_qs(parts.query).get("after", [""])[0]
            if after == str(version):
                self._send(204)
            else:
                self._send(200, content, "application/json")
        else:
            self._send(404, b"not found\n")

    def _refuse(self) -> None:
        self._send(405, b"only GET\n", extra=(("Allow", "GET"),))

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _refuse


def serve(path: str, key: Optional[str], host: str, port: int, metric: Optional[str] = None) -> WatchServer:
    """The server of the live page, bound and reading; the caller serves (``serve_forever``) and
    closes it."""
    live = LiveJournal(path, key, metric)
    live.refresh()
    server = WatchServer(live, host, port)
    server.start_reading()
    return server


__all__ = ["serve", "WatchServer", "LiveJournal", "REFRESH_SECONDS"]
