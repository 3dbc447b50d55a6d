"""The live page of a journal (``resolution-search watch``), served with :mod:`http.server`.

One thread reads the journal, read-only, every :data:`REFRESH_SECONDS`: it asks SQLite whether
anything was committed since it last looked, and reads only the evaluations committed since
(by order); on a change it makes the page's content once, and every open page gets that same
content: ten pages cost the journal nothing more than one. A journal that does not exist yet
is waited for.

The server answers GET of ``/`` (the page) and ``/data`` (what is new: the content as JSON,
or 204 when the page has it already) and nothing else: 404 for any other path, 405 for any
other method; it never serves a file. A request whose Host header is not the address served
is refused (421), so that a page of another site that a DNS name points at this address
cannot read it.
"""

from __future__ import annotations

import http.server
import json
import os
import sqlite3
import threading
import time
import urllib.parse
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .database import JournalError
from .html_report import Page, body, data, embedded_json, key_document, key_metric_name, output_details, render
from .journal import Claim, Journal, JournalRecord
from .outputs import OutputStore
from .values import shown

# How often the journal is looked at, in seconds.
REFRESH_SECONDS = float(os.environ.get("RESOLUTION_SEARCH_WATCH_REFRESH", "0.3"))

SECURITY_HEADERS = (("X-Content-Type-Options", "nosniff"), ("X-Frame-Options", "DENY"),
                    ("Referrer-Policy", "no-referrer"), ("Cache-Control", "no-store"))


class _Key:
    """What is read of one key: its evaluations so far and the outputs of each."""

    def __init__(self, key: str, metric: str) -> None:
        self.key = key
        self.metric = metric
        self.records: List[JournalRecord] = []
        self.last = 0
        self.outputs: Dict[str, Any] = {}


class LiveJournal:
    """The journal at ``path`` as the live page shows it, read only where something changed."""

    def __init__(self, path: str, key: Optional[str] = None, metric: Optional[str] = None) -> None:
        self.path = path
        self.key = key
        self.metric = metric
        self._journal: Optional[Journal] = None
        self._store: Optional[OutputStore] = None
        self._seen: Optional[int] = None
        self._keys: Dict[str, _Key] = {}
        self._lock = threading.Lock()
        self.version = 0
        self.content = b""
        self.page = ""
        self._update(self._waiting("waiting for the journal %s to be made" % path))

    def _waiting(self, message: str) -> Page:
        return Page(journal=self.path, documents=[], waiting=message, now=time.time(), single=self.key is not None)

    def close(self) -> None:
        for opened in (self._journal, self._store):
            if opened is not None:
                opened.close()
        self._journal = self._store = None

    def refresh(self) -> None:
        """Reads what is new in the journal; on a change, makes the page's content anew."""
        try:
            page = self._read()
        except (JournalError, OSError, ValueError, sqlite3.Error) as error:
            self.close()
            self._seen = None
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
            self._store = OutputStore(self.path, read_only=True)
        return self._journal

    def _read(self) -> Optional[Page]:
        opened = self._open()
        version = opened.data_version()
        claims = {name: opened.claims(name) for name in self._keys}
        if version == self._seen and not any(claims.values()):
            return None
        self._seen = version
        names = [self.key] if self.key is not None else opened.keys()
        page = Page(journal=self.path, documents=[], claims=[], now=time.time(), single=self.key is not None)
        if self.key is not None and self.key not in opened.keys():
            page.waiting = "waiting for a search of key %s" % shown(self.key)
        for name in names:
            state = self._keys.get(name)
            if state is None:
                state = self._keys[name] = _Key(name, self.metric or key_metric_name(name))
            new = opened.records_after(name, state.last)
            if new:
                state.records.extend(new)
                state.last = new[-1].order
            document = key_document(state.records, opened.searches(name), name, self.path, state.metric)
            if new and self._store is not None:
                # The outputs of the new evaluations' resolutions only.
                resolutions = sorted({record.resolution for record in new})
                stored = [each.output for resolution in resolutions
                          for each in self._store.outputs(name, resolution)]
                fresh = document["evaluations"][len(state.records) - len(new):]
                state.outputs.update(output_details(fresh, stored, name))
            page.documents.append(document)
            page.metric_names.append(state.metric)
            page.outputs.append(state.outputs)
            assert page.claims is not None
            page.claims.append([_claim(claim) for claim in claims.get(name) or opened.claims(name)])
        return page

    def _update(self, page: Page) -> None:
        content = {"version": self.version + 1, "html": body(page), "data": data(page), "outputs": page.outputs}
        encoded = embedded_json(content).encode("utf-8")
        with self._lock:
            self.version += 1
            self.content = encoded
            self.page = render(page, live=True)

    def current(self) -> Tuple[int, bytes, str]:
        with self._lock:
            return self.version, self.content, self.page


def _claim(claim: Claim) -> Dict[str, Any]:
    return {"resolution": claim.resolution, "seed": claim.seed, "host": claim.host, "pid": claim.pid,
            "started": claim.started, "heartbeat": claim.heartbeat}


class WatchServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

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
