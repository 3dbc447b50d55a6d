"""``resolution-search watch``: the live page of a journal, served by the standard library. It waits
for a journal not made yet, shows each commit within 2 s keeping what the user selected and
where the page was scrolled, and refuses what is not a GET of its own paths for its own host."""

import http.client
import json
import os
import subprocess
import sys
import time
import urllib.parse

import pytest

from browser_support import browser, visit  # noqa: F401 (a fixture)
from ovra.experimental.resolution_search.journal import Journal
from ovra.experimental.resolution_search.owners import Owner

pytestmark = [pytest.mark.python_layer, pytest.mark.end_to_end]

PACKAGE = "ovra.experimental.resolution_search"
KEY = "python train.py --size {}"


@pytest.fixture
def watching(tmp_path):
    """``watch --port 0`` on a journal not made yet; yields (the page's URL, the journal's path)."""
    path = tmp_path / "j.sqlite"
    env = dict(os.environ, RESOLUTION_SEARCH_WATCH_REFRESH="0.1")
    process = subprocess.Popen([sys.executable, "-m", PACKAGE, "watch", "--journal", str(path), "--port", "0"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        url = process.stdout.readline().strip()
        assert url.startswith("http://127.0.0.1:") and url.endswith("/"), process.stderr.read()
        yield url, path
    finally:
        process.terminate()
        process.wait(timeout=10)
        process.stdout.close()
        process.stderr.close()


def request(url, method="GET", path="/", host=None):
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=5)
    try:
        connection.putrequest(method, path, skip_host=True)
        if host is not False:
            connection.putheader("Host", host or parts.netloc)
        connection.endheaders()
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def add(journal, resolution, metric, order_seconds):
    journal.add_evaluation(KEY, resolution, metric, status="ok", error=None, started=order_seconds,
                           finished=order_seconds + 0.5, seconds=0.5, worker="w", speculative=False)


@pytest.mark.parametrize("method, path, host, status", [
    ("GET", "/", None, 200),
    ("GET", "/data", None, 200),
    ("GET", "/j.sqlite", None, 404),
    ("GET", "/../j.sqlite", None, 404),
    ("GET", "/index.html", None, 404),
    ("POST", "/", None, 405),
    ("PUT", "/data", None, 405),
    ("HEAD", "/", None, 405),
    ("GET", "/", "rebound.example:80", 421),
    ("GET", "/data", "evil.example", 421),
    ("GET", "/", False, 400),
])
def test_the_server_answers_only_gets_of_its_own_paths_for_its_own_host(watching, method, path, host, status):
    url, journal = watching
    answer, _ = request(url, method, path, host)
    assert answer == status


def test_it_waits_for_the_journal_and_sends_only_what_changed(watching):
    url, path = watching
    status, page = request(url)
    assert status == 200 and b"waiting for the journal" in page
    with Journal(str(path)) as journal:
        add(journal, 40, 0.5, 1.0)
    deadline = time.monotonic() + 5
    while True:
        update = json.loads(request(url, path="/data")[1])
        if update["data"]:
            break
        assert time.monotonic() < deadline
        time.sleep(0.05)
    # The live page of every key holds a list of show --json documents.
    assert [evaluation["resolution"] for evaluation in update["data"][0]["evaluations"]] == [40]
    assert request(url, path="/data?after=%d" % update["version"]) == (204, b"")


def test_a_live_page_shows_each_commit_within_two_seconds_and_keeps_the_selection(browser, watching):  # noqa: F811
    url, path = watching
    with Journal(str(path)) as journal:
        owner = Owner.current()
        search = journal.start_search(KEY, 1, 100, 5, 1.0, owner)
        for number, resolution in enumerate((39, 62, 24)):
            add(journal, resolution, 1.0 - abs(resolution - 40) / 100.0, 1.0 + number)
        journal.update_search(search, status="running", proposals=[39, 62, 24])
        with visit(browser, url, offline=False) as seen:
            page = seen.page
            page.wait_for_selector(".mark[data-order='3']", timeout=3000)
            page.dispatch_event(".mark[data-order='2']", "click")
            page.evaluate("window.scrollTo(0, 200)")
            assert journal.claim(KEY, 48, owner) is True
            page.wait_for_selector("tr.claim", timeout=2000)
            committed = time.monotonic()
            add(journal, 48, 0.92, 5.0)
            page.wait_for_selector(".mark[data-order='4']", timeout=2000)
            assert time.monotonic() - committed < 2.0
            assert page.locator(".mark.selected[data-order='2']").count() == 1
            assert "resolution 62" in page.inner_text(".detail")
            assert page.evaluate("window.scrollY") == 200
            journal.update_search(search, status="done", proposals=[39, 62, 24, 48], finished=6.0,
                                  best_resolution=39, best_metric=0.99, interval=(38.0, 44.0))
            page.wait_for_function("document.querySelector('.why').textContent.startsWith('39 was chosen')",
                                   timeout=2000)
            assert seen.errors == []


def test_run_watch_serves_the_runs_page_while_it_runs(tmp_path):
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cli_target.py")
    env = dict(os.environ, SLEEP="0.1", CALLS=str(tmp_path / "calls"), RESOLUTION_SEARCH_WATCH_REFRESH="0.1")
    process = subprocess.Popen([sys.executable, "-m", PACKAGE, "run", "1", "300", "--tol", "30", "--watch", "0",
                                "--key", "k<b>", "--", sys.executable, target, "size={}"], cwd=str(tmp_path),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        line = process.stderr.readline()
        assert line.startswith("resolution-search: live page at http://127.0.0.1:"), line
        url = line.split(" at ", 1)[1].strip()
        deadline = time.monotonic() + 10
        while True:
            update = json.loads(request(url, path="/data")[1])
            # The page of the run's one key holds its show --json document.
            if isinstance(update["data"], dict) and update["data"]["evaluations"]:
                break
            assert time.monotonic() < deadline
            time.sleep(0.05)
        assert update["data"]["key"] == "k<b>" and "k&lt;b&gt;" in update["html"]
    finally:
        stdout, _ = process.communicate(timeout=60)
    assert process.returncode == 0 and "best resolution: 142" in stdout
