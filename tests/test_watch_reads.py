"""What the live page of ``watch`` reads of the journal: on each look only what is new (the work
SQLite does for one update does not grow with the journal's age), whatever the number of open
pages; and its reads never hold up a run that writes the journal."""

import json
import os
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import uuid

import pytest

from test_watch import request
from ovra.experimental.resolution_search import cli, html_report, watch
from ovra.experimental.resolution_search.command import CommandOutput
from ovra.experimental.resolution_search.journal import Journal, encode_value
from ovra.experimental.resolution_search.outputs import OutputStore
from ovra.experimental.resolution_search.owners import Owner, process_started

pytestmark = [pytest.mark.python_layer, pytest.mark.end_to_end]

KEY = "python train.py --size {}"
OTHER = "python other.py {}"


class Reads:
    """What the reader's connections run: each statement (with the thread that ran it) and the
    instructions of SQLite's virtual machine, which grow with every row a statement reads."""

    def __init__(self):
        self.statements = []
        self.steps = 0
        # An action to run amid the first statement that holds a text (see amid).
        self._amid = None
        self._armed = None

    def statement(self, sql):
        self.statements.append((threading.current_thread().name, sql))
        if self._amid is not None and self._amid[0] in sql:
            self._armed, self._amid = self._amid[1], None

    def step(self):
        self.steps += 1
        if self._armed is not None:
            action, self._armed = self._armed, None
            action()
        return 0

    def amid(self, text, action):
        self._amid = (text, action)

    def clear(self):
        self.statements, self.steps = [], 0

    def sql(self):
        return [sql for _, sql in self.statements]


def live_journal(path, reads, key=None):
    return watch.LiveJournal(str(path), key, trace=reads.statement, steps=reads.step)


def aged(path, searches):
    """A journal of ``searches`` old searches of KEY and OTHER, all done, each of ten evaluations
    (of resolutions from 1000 on) with their command outputs: crafted with executemany."""
    Journal(str(path)).close()
    connection = sqlite3.connect(str(path), isolation_level=None)
    bound = encode_value(1) + encode_value(100) + encode_value(5)
    try:
        connection.execute("BEGIN")
        connection.executemany(
            "INSERT INTO searches (key, min_resolution, min_resolution_type, max_resolution, max_resolution_type,"
            " tol, tol_type, started, finished, status, best_resolution, best_metric, best_metric_type,"
            " interval_a, interval_b, proposals) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'done', 40, ?, ?, 38, 44, ?)",
            ((key,) + bound + (number, number + 1.0) + encode_value(0.99) + (json.dumps(list(range(30, 50, 2))),)
             for number in range(searches) for key in (KEY, OTHER)))
        # Each search's own resolutions, each with one output, as runs over many ranges leave them.
        rows = [(key, 1000 + 10 * number + resolution, number, resolution) for number in range(searches)
                for key in (KEY, OTHER) for resolution in range(10)]
        connection.executemany(
            "INSERT INTO evaluations (key, resolution, metric, metric_type, status, started, finished, seconds,"
            " worker, speculative, metric_line) VALUES (?, ?, ?, ?, 'ok', ?, ?, 0.5, 'w', 0, ?)",
            ((key, resolution) + encode_value(1.0 - abs(resolution - 40) / 100.0)
             + (number, number + 0.5, "accuracy %d" % resolution) for key, resolution, number, _ in rows))
        connection.executemany(
            "INSERT INTO command_outputs (key, resolution, arguments, started, finished, returncode, timed_out,"
            " stdout, stderr) VALUES (?, ?, ?, ?, ?, 0, 0, ?, '')",
            ((key, resolution, json.dumps(key.format(resolution).split()), number, number + 0.5,
              "accuracy %d\n" % resolution) for key, resolution, number, _ in rows))
        connection.execute("COMMIT")
    finally:
        connection.close()


def output(resolution, finished):
    return CommandOutput(resolution=resolution, arguments=KEY.format(resolution).split(), started=finished - 0.5,
                         finished=finished, returncode=0, timed_out=False,
                         stdout="epoch 1\naccuracy %d\n" % resolution, stderr="")


def evaluate(journal, store, resolution, finished, owner=None, key=KEY, search=None):
    """One evaluation as a run of the command line makes it: claimed, its output stored, then
    committed (which releases the claim)."""
    if owner is not None:
        assert journal.claim(key, resolution, owner) is True
    store.add(key, output(resolution, finished))
    journal.add_evaluation(key, resolution, 1.0 - abs(resolution - 40) / 100.0, status="ok", error=None,
                           started=finished - 0.5, finished=finished, seconds=0.5, worker="w",
                           speculative=False, search=search, claimed_by=owner, metric_line="accuracy")


def new_search(journal, store, owner, finished):
    """What is new in a journal: a search that runs, two evaluations, and one in progress."""
    search = journal.start_search(KEY, 1, 100, 5, finished, owner)
    for number, resolution in enumerate((39, 62)):
        evaluate(journal, store, resolution, finished + number, owner, search=search)
    assert journal.claim(KEY, 24, owner) is True
    journal.update_search(search, status="running", proposals=[39, 62, 24])
    return search


def one_update(tmp_path, age, key):
    """The reads of the look that finds new_search's rows, after a first look at a journal of
    ``age`` old searches."""
    path = tmp_path / ("aged-%d.sqlite" % age)
    aged(path, age)
    reads = Reads()
    live = live_journal(path, reads, key)
    try:
        live.refresh()
        with Journal(str(path)) as journal, OutputStore(journal.database) as store:
            new_search(journal, store, Owner.current(), 10000.0)
            reads.clear()
            live.refresh()
            update, statements = reads.steps, reads.sql()
            reads.clear()
            # Nothing committed since: a look asks whether anything was, and reads again only
            # the search that runs (its run may die meanwhile).
            live.refresh()
            again = reads.sql()
        page = json.loads(live.current()[1])
    finally:
        live.close()
    return update, statements, again, page


@pytest.mark.parametrize("key", [None, KEY])
def test_an_update_reads_only_what_is_new_however_old_the_journal(tmp_path, key):
    young, _, _, _ = one_update(tmp_path, 10, key)
    old, statements, again, page = one_update(tmp_path, 200, key)
    # Twenty times as many old rows (4,000 evaluations and outputs, 400 searches), and no more
    # work: an old row read again would be some tens of instructions of SQLite's machine.
    assert old <= young + 20, (young, old, statements)
    assert all("NOT INDEXED WHERE id >" in sql or "WHERE id IN" in sql or "FROM claims" in sql
               or "LIMIT 1" in sql or sql.startswith(("PRAGMA data_version", "SELECT max(id)"))
               for sql in statements), statements
    assert len(again) == 3 and again[0] == "PRAGMA data_version" and "FROM searches WHERE id IN" in again[2]
    documents = {document["key"]: document for document in (page["data"] if key is None else [page["data"]])}
    ours = documents[KEY]
    assert ours["key"] == KEY and len(ours["evaluations"]) == 2002 and len(ours["searches"]) == 201
    assert [each["resolution"] for each in ours["evaluations"][-2:]] == [39, 62]
    assert ours["searches"][-1]["status"] == "running"
    assert '<tr class="claim"><td>24</td>' in page["html"]
    assert "accuracy 62" in json.dumps(page["outputs"][sorted(documents).index(KEY)])
    assert sorted(documents) == ([OTHER, KEY] if key is None else [KEY])


def shown_json(path, key, capsys):
    assert cli.main(["show", "--journal", str(path), "--key", key, "--json"]) == 0
    return json.loads(capsys.readouterr().out)


def document_of(live, key):
    """The document of ``key`` on the live page."""
    return [document for document in json.loads(live.current()[1])["data"] if document["key"] == key][0]


def latest_status(live, key):
    return document_of(live, key)["searches"][-1]["status"]


def test_the_live_documents_after_updates_are_those_show_json_makes_from_scratch(tmp_path, capsys):
    path = tmp_path / "j.sqlite"
    aged(path, 3)
    reads = Reads()
    live = live_journal(path, reads)
    sleeper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        live.refresh()
        with Journal(str(path)) as journal, OutputStore(journal.database) as store:
            owner = Owner.current()
            search = new_search(journal, store, owner, 100.0)
            live.refresh()
            # A run on another process, which dies while its search runs: no commit says so.
            other = Owner(uuid.uuid4().hex, socket.gethostname(), sleeper.pid, process_started(sleeper.pid))
            dying = journal.start_search(OTHER, 1, 100, 5, 101.0, other)
            evaluate(journal, store, 45, 102.0, other, key=OTHER, search=dying)
            live.refresh()
            assert latest_status(live, OTHER) == "running"
            sleeper.kill()
            sleeper.wait()
            live.refresh()
            assert latest_status(live, OTHER) == "interrupted"
            for number, resolution in enumerate((25, 47, 33)):
                evaluate(journal, store, resolution, 103.0 + number, owner, search=search)
                live.refresh()
            # A key new to the page, and the running search's end.
            evaluate(journal, store, 7, 107.0, key="python third.py {}")
            journal.release(KEY, 24, owner)
            journal.update_search(search, status="done", proposals=[39, 62, 24, 25, 47, 33], finished=108.0,
                                  best_resolution=39, best_metric=0.99, interval=(38.0, 44.0))
            # Only the heartbeat: nothing the page shows changed, so the page is not made again.
            live.refresh()
            version = live.version
            journal.beat(owner, search)
            live.refresh()
            assert live.version == version
        page = json.loads(live.current()[1])
    finally:
        live.close()
        sleeper.kill()
        sleeper.wait()
    keys = sorted([KEY, OTHER, "python third.py {}"])
    assert page["data"] == [shown_json(path, key, capsys) for key in keys]
    # The outputs of each evaluation as the report matches them from all outputs at once.
    with Journal(str(path), read_only=True) as opened, OutputStore(opened.database) as store:
        whole = html_report.read_page(opened, store, str(path), keys)
    assert page["outputs"] == whole.outputs
    assert [len(outputs) for outputs in page["outputs"]] == [31, 1, 35]


CHILD = """
import sys, time
from ovra.experimental.resolution_search import run_search
import runner_objectives
for line in sys.stdin:
    began = time.perf_counter()
    run_search(runner_objectives.slow_peak_150, 1, 300, 1, journal=sys.argv[1], key=line.strip(), progress=False)
    print(time.perf_counter() - began, flush=True)
"""

PAGES = 10


class Pages:
    """PAGES pages open on a watch server: each loads the page and then polls /data at the rate
    the page says, as its script does (204 while it has the content)."""

    def __init__(self, url):
        self.url = url
        self.stopped = threading.Event()
        self.answers = []
        self.loaded = threading.Barrier(PAGES + 1)
        self.threads = [threading.Thread(target=self.poll) for _ in range(PAGES)]
        for thread in self.threads:
            thread.start()
        self.loaded.wait(timeout=5)

    def poll(self):
        status, page = request(self.url)
        assert status == 200
        wait = int(page.split(b'data-poll="', 1)[1].split(b'"', 1)[0]) / 1000.0
        self.loaded.wait(timeout=5)
        version = None
        while not self.stopped.wait(wait):
            status, content = request(self.url, path="/data" if version is None else "/data?after=%d" % version)
            self.answers.append(status)
            if status == 200:
                version = json.loads(content)["version"]

    def close(self):
        self.stopped.set()
        for thread in self.threads:
            thread.join()


def test_ten_open_pages_do_not_slow_a_run_and_cost_the_journal_nothing(tmp_path, monkeypatch):
    monkeypatch.setattr(watch, "REFRESH_SECONDS", 0.05)
    monkeypatch.setattr(html_report, "POLL_MILLISECONDS", 50)
    path = tmp_path / "j.sqlite"
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, OBJECTIVE_SLEEP_MS="15", PYTHONPATH=os.pathsep.join(
        [tests] + [part for part in [os.environ.get("PYTHONPATH")] if part]))
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(path)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=env)

    def run(name):
        child.stdin.write(name + "\n")
        child.stdin.flush()
        return float(child.stdout.readline())

    reads = Reads()
    alone, watched, served = [], [], []
    try:
        run("warm-up")
        for number in range(3):
            alone.append(run("alone %d" % number))
            server = watch.WatchServer(live_journal(path, reads), "127.0.0.1", 0)
            serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05})
            serving.start()
            server.start_reading()
            try:
                pages = Pages(server.url)
                reads.clear()
                began = time.monotonic()
                try:
                    watched.append(run("watched %d" % number))
                    # And a little after the run: the pages have the content, and get 204.
                    time.sleep(0.15)
                finally:
                    pages.close()
                lasted = time.monotonic() - began
                served.append((list(pages.answers), list(reads.statements), lasted))
            finally:
                server.shutdown()
                server.server_close()
                serving.join()
    finally:
        child.stdin.close()
        child.wait(timeout=10)
        child.stdout.close()
    alone.sort()
    watched.sort()
    assert watched[1] <= 1.5 * alone[1] + 0.5, (alone, watched)
    for answers, statements, lasted in served:
        # Every read is the reader's, on its own clock: none is a page's. The pages asked far
        # more often than the journal was looked at.
        assert {thread for thread, _ in statements} == {"resolution-search watch"}
        looks = sum(1 for _, sql in statements if sql == "PRAGMA data_version")
        assert looks <= lasted / 0.05 + 2
        assert len(answers) >= 3 * looks and 204 in answers
        assert len(statements) <= 12 * looks


def test_a_writer_commits_at_once_while_the_reader_reads(tmp_path):
    path = tmp_path / "j.sqlite"
    aged(path, 2)
    reads = Reads()
    live = live_journal(path, reads)
    committed = []

    def commit():
        # Without any wait: SQLITE_BUSY would raise at once.
        writer = sqlite3.connect(str(path), timeout=0, isolation_level=None)
        try:
            writer.execute("BEGIN IMMEDIATE")
            writer.execute("INSERT INTO evaluations (key, resolution, metric, metric_type, status, started, finished,"
                           " seconds, worker, speculative) VALUES (?, 50, 0.5, 'float', 'ok', 0, 1, 1, 'w', 0)",
                           (KEY,))
            writer.execute("COMMIT")
            committed.append(True)
        finally:
            writer.close()

    try:
        live.refresh()
        with Journal(str(path)) as journal:
            evaluate(journal, OutputStore(journal.database), 39, 5.0)
        # In the middle of the reader's read of the new evaluations.
        reads.amid("FROM evaluations NOT INDEXED", commit)
        reads.clear()
        live.refresh()
        assert committed == [True]
        assert any("FROM evaluations NOT INDEXED" in sql for sql in reads.sql())
        live.refresh()
        document = document_of(live, KEY)
    finally:
        live.close()
    assert [each["resolution"] for each in document["evaluations"][-2:]] == [39, 50]
