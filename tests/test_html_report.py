"""The page of ``show --html`` and ``run --html``, opened offline in headless chromium: it holds
what ``show --json`` prints and draws a mark for each evaluation, asks for nothing beyond
itself, shows hostile journal texts as text, and stays fast with 10,000 evaluations."""

import json
import os
import sqlite3
import subprocess
import sys
import time

import pytest

from browser_support import browser, visit  # noqa: F401 (a fixture)
from ovra.experimental.resolution_search.command import CommandOutput
from ovra.experimental.resolution_search.html_report import embedded_json, metric_line, text
from ovra.experimental.resolution_search.journal import Journal
from ovra.experimental.resolution_search.outputs import OutputStore
from ovra.experimental.resolution_search.values import shown

pytestmark = [pytest.mark.python_layer, pytest.mark.end_to_end]

PACKAGE = "ovra.experimental.resolution_search"
TARGET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cli_target.py")


def cli(*args, cwd, env=None, timeout=60):
    return subprocess.run([sys.executable, "-m", PACKAGE, *args], cwd=str(cwd), env=env, capture_output=True,
                          text=True, timeout=timeout)


def show_json(journal, key=None):
    """What ``show --json`` prints of the journal, named as the page names it (from its folder)."""
    result = cli("show", "--journal", os.path.basename(str(journal)), "--json", *(["--key", key] if key else []),
                 cwd=os.path.dirname(str(journal)))
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def file_url(path):
    return "file://" + os.path.abspath(str(path))


@pytest.fixture(scope="module")
def searched(tmp_path_factory):
    """A real run with two workers and a failing resolution (counted as the worst), its page
    written by ``run --html``."""
    folder = tmp_path_factory.mktemp("run")
    env = dict(os.environ, FAIL_AT="186", CALLS=str(folder / "calls"))
    result = cli("run", "1", "300", "--tol", "3", "--workers", "2", "--on-failure", "worst", "--html", "run.html",
                 "--", sys.executable, TARGET, "size={}", cwd=folder, env=env)
    assert result.returncode == 0, result.stderr
    assert "report written to run.html" in result.stderr
    return folder


def test_the_report_holds_show_json_draws_every_evaluation_and_asks_for_nothing(browser, searched):  # noqa: F811
    document = show_json(searched / "resolution-search.sqlite")
    statuses = {evaluation["status"] for evaluation in document["evaluations"]}
    assert statuses == {"ok", "failed"}
    with visit(browser, file_url(searched / "run.html")) as seen:
        page = seen.page
        assert json.loads(page.text_content("#search-data")) == document
        marks = page.eval_on_selector_all(".mark", "nodes => nodes.map(n => [+n.dataset.order,"
                                                   " +n.dataset.resolution, n.dataset.status, 'seed' in n.dataset])")
        assert sorted(marks) == sorted([evaluation["order"], evaluation["resolution"], evaluation["status"], False]
                                       for evaluation in document["evaluations"])
        assert page.locator("tr.evaluation").count() == len(document["evaluations"])
        assert page.text_content(".why").startswith("%d was chosen" % document["best_resolution"])
        failed = next(e for e in document["evaluations"] if e["status"] == "failed")
        page.dispatch_event(".mark[data-order='%d']" % failed["order"], "click")
        detail = page.inner_text(".detail")
        assert "size=186" in detail and "exit status\n3" in detail
        assert page.locator("tr.selected[data-order='%d']" % failed["order"]).count() == 1
        assert seen.requests == [file_url(searched / "run.html")] and seen.errors == []
    # Readable without the script: the charts and tables are in the file itself.
    html = (searched / "run.html").read_text()
    assert html.count('<tr class="evaluation"') == len(document["evaluations"]) and "<svg" in html
    assert "http://" not in html.replace('xmlns="http://www.w3.org/2000/svg"', "") and "https://" not in html


def test_show_html_without_a_key_lists_every_key_first(tmp_path):
    path = tmp_path / "j.sqlite"
    with Journal(str(path)) as journal:
        for key in ("b key", "a key"):
            journal.add_evaluation(key, 10, 0.5, status="ok", error=None, started=1.0, finished=2.0, seconds=1.0,
                                   worker="w", speculative=False)
    result = cli("show", "--journal", "j.sqlite", "--html", "all.html", cwd=tmp_path)
    assert result.returncode == 0 and result.stdout == "", result.stderr
    html = (tmp_path / "all.html").read_text()
    assert html.index("<nav>") < html.index('<section class="key"')
    assert html.count('<section class="key"') == 2
    data = json.loads(html.split('<script type="application/json" id="search-data">')[1].split("</script>")[0])
    assert [document["key"] for document in data] == ["a key", "b key"] == [
        show_json(path, key)["key"] for key in ("a key", "b key")]


HOSTILE = '</script><script>window.pwned=1</script><img src=x onerror="window.pwned=2"><!-- \udcff\udce9'


def test_hostile_journal_texts_reach_the_page_as_text(browser, tmp_path):  # noqa: F811
    path = tmp_path / "j.sqlite"
    with Journal(str(path)) as journal:
        number = journal.start_search(HOSTILE, 1, 100, 5, 1.0)
        journal.add_evaluation(HOSTILE, 40, 0.5, status="ok", error=None, started=1.0, finished=2.0, seconds=1.0,
                               worker='<a href="javascript:window.pwned=3">w</a>', speculative=False)
        journal.add_evaluation(HOSTILE, 60, None, status="failed", error="<script>window.pwned=4</script>",
                               started=2.0, finished=3.0, seconds=1.0, worker="w", speculative=False)
        journal.update_search(number, status="done", proposals=[40, 60], finished=4.0, best_resolution=40,
                              best_metric=0.5, interval=(38.0, 42.0))
    with OutputStore(str(path)) as store:
        store.add(HOSTILE, CommandOutput(resolution=40, arguments=["<img src=x onerror=window.pwned=5>"],
                                         started=1.0, finished=2.0, returncode=0, timed_out=False,
                                         stdout="</script><b>bold</b>\nmetric 0.5\n", stderr="\udcfe</pre>"))
    result = cli("show", "--journal", str(path), "--html", "h.html", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    html = (tmp_path / "h.html").read_text()
    assert "<script>window" not in html and "<img" not in html and "<b>bold" not in html
    with visit(browser, file_url(tmp_path / "h.html")) as seen:
        page = seen.page
        assert page.inner_text("h2") == shown(HOSTILE)
        assert json.loads(page.text_content("#search-data"))["key"] == shown(HOSTILE)
        assert page.locator("a[href^='javascript']").count() == 0 and page.locator("img").count() == 0
        page.dispatch_event(".mark[data-order='1']", "click")
        detail = page.inner_text(".detail")
        assert "</script><b>bold</b>" in detail and "\\xfe</pre>" in detail
        assert "<img src=x onerror=window.pwned=5>" in detail
        assert page.evaluate("window.pwned") is None
        assert seen.dialogs == [] and seen.requests == [file_url(tmp_path / "h.html")]


@pytest.mark.parametrize("value, shown_as", [
    ("</script>", "\\u003c/script\\u003e"), ("a & b", "a \\u0026 b"), ("<!--", "\\u003c!--")])
def test_embedded_json_cannot_close_its_element(value, shown_as):
    assert embedded_json({"k": value}) == '{"k":"%s"}' % shown_as
    assert json.loads(embedded_json({"k": value})) == {"k": value}


def test_text_escapes_markup_and_shows_bytes_that_are_not_utf8():
    assert text('<a href="x">\udcff') == "&lt;a href=&quot;x&quot;&gt;\\xff"


@pytest.mark.parametrize("stdout, pattern, line", [
    ("epoch 1\nacc 0.5\n\n", None, "acc 0.5"),
    ("score=0.7 here\nlast 3\n", r"score=(\S+)", "score=0.7 here"),
    ("", None, None),
])
def test_the_line_the_metric_came_from(stdout, pattern, line):
    import re

    assert metric_line(stdout, None if pattern is None else re.compile(pattern, re.MULTILINE)) == line


SCALE_EVALUATIONS, SCALE_SEARCHES = 10000, 1000


def large_journal(path):
    """10,000 evaluations over 1,000 searches of one key, written in one transaction."""
    key = "python train.py --size {}"
    with Journal(str(path)) as journal:
        journal.add_evaluation(key, 1, 0.0, status="ok", error=None, started=0.0, finished=0.0, seconds=0.0,
                               worker="w", speculative=False)
    connection = sqlite3.connect(str(path))
    with connection:
        connection.execute("DELETE FROM evaluations")
        connection.executemany(
            "INSERT INTO searches (key, min_resolution, min_resolution_type, max_resolution, max_resolution_type,"
            " tol, tol_type, started, finished, status, best_resolution, best_metric, best_metric_type, interval_a,"
            " interval_b, proposals) VALUES (?, 1, 'int', 5000, 'int', 5, 'int', ?, ?, 'done', 2500, 0.99, 'float',"
            " 2490.0, 2510.0, '[1910, 3090, 2500]')", [(key, float(number), number + 0.5)
                                                      for number in range(SCALE_SEARCHES)])
        connection.executemany(
            "INSERT INTO evaluations (key, resolution, metric, metric_type, status, error, started, finished,"
            " seconds, worker, speculative, search) VALUES (?, ?, ?, 'float', 'ok', NULL, ?, ?, 0.5, 'w', ?, ?)",
            [(key, 1 + number % 5000, 1.0 - abs(2500 - number % 5000) / 5000.0, number / 10.0, number / 10.0 + 0.5,
              number % 3 == 0, 1 + number // 10) for number in range(SCALE_EVALUATIONS)])
    connection.close()


def test_ten_thousand_evaluations_write_and_open_in_seconds(browser, tmp_path):  # noqa: F811
    path = tmp_path / "j.sqlite"
    large_journal(path)
    began = time.monotonic()
    result = cli("show", "--journal", str(path), "--html", "large.html", cwd=tmp_path)
    written = time.monotonic() - began
    assert result.returncode == 0, result.stderr
    assert written < 5.0  # the bound the report promises, the interpreter's start included
    assert os.path.getsize(str(tmp_path / "large.html")) < 10 * 1024 * 1024
    openings = []
    # Each opening in a fresh context; the best of up to three, so that another test's work on
    # a shared machine does not count as the page's.
    while len(openings) < 3 and not (openings and min(openings) < 3.0):
        with visit(browser, file_url(tmp_path / "large.html")) as seen:
            # The page's own clock, from its navigation's start to its first answer to a click:
            # what the browser took, not the test driver's round trips.
            openings.append(seen.page.evaluate("""() => {
                document.querySelector(".mark[data-order='5000']").dispatchEvent(new MouseEvent("click", {bubbles: true}));
                return performance.now() / 1000;
            }"""))
            assert "evaluation 5000" in seen.page.inner_text(".detail")
            assert seen.page.locator(".mark").count() == SCALE_EVALUATIONS
        assert seen.errors == []
    assert min(openings) < 3.0, openings


def document_of(tmp_path, make, repeats=None, within=None):
    """The show --json document of a journal made by ``make(journal)`` and one search over it."""
    path = str(tmp_path / "d.sqlite")
    key = "k"
    with Journal(path) as journal:
        number = journal.start_search(key, 1, 100, 5, 1.0, within=within, repeats=repeats)
        proposals, best = make(journal, key)
        journal.update_search(number, status="done", proposals=proposals, finished=1e9, best_resolution=best,
                              best_metric=0.9, interval=(best - 1.0, best + 1.0))
    return show_json(path, key)


def peaked(metric):
    """A search over ``metric`` as the iterator asks, and 10 evaluated beside it: the proposals and the best."""
    from ovra.experimental.resolution_search import run_search

    def make(journal, key):
        result = run_search(metric, 1, 100, 5)
        for evaluation in result.evaluations:
            journal.add_evaluation(key, evaluation.resolution, evaluation.metric, status="ok", error=None,
                                   started=2.0, finished=3.0, seconds=1.0, worker="w", speculative=False)
        # One evaluation ahead of the search, far from where it went.
        journal.add_evaluation(key, 10, metric(10), status="ok", error=None, started=2.0, finished=3.0,
                               seconds=1.0, worker="w", speculative=True)
        return list(result.proposals), result.best_resolution

    return make


@pytest.mark.parametrize("metric, warned", [
    (lambda r: -abs(r - 40) / 100.0, False),
    # A second, lower peak near 10 beside the higher one near 70.
    (lambda r: max(0.6 - abs(r - 10) / 50.0, 0.9 - abs(r - 70) / 50.0), True),
])
def test_the_page_says_why_and_warns_of_a_second_peak(tmp_path, metric, warned):
    from ovra.experimental.resolution_search.html_report import analyse

    document = document_of(tmp_path, peaked(metric))
    analysis = analyse(document)
    assert analysis.sentence.startswith("%d was chosen: its metric" % document["best_resolution"])
    assert any("not unimodal" in warning for warning in analysis.warnings) == warned
    # The bracket at each step the search took, narrowing to its end.
    assert [step["resolution"] for step in analysis.steps] == document["proposals"]
    widths = [step["b"] - step["a"] for step in analysis.steps]
    assert widths == sorted(widths, reverse=True) and widths[0] == 99


def test_with_repeats_a_comparison_that_noise_decided_is_warned_of(tmp_path):
    from ovra.experimental.resolution_search.html_report import analyse

    def make(journal, key):
        # 39 and 62, the first two probes: means 0.5 and 0.501, deviations about 0.01.
        for resolution, metrics in ((39, (0.49, 0.51)), (62, (0.491, 0.511))):
            for seed, value in enumerate(metrics):
                journal.add_evaluation(key, resolution, value, status="ok", error=None, started=2.0, finished=3.0,
                                       seconds=1.0, worker="w", speculative=False, seed=seed)
        return [39, 62], 62

    analysis = analyse(document_of(tmp_path, make, repeats=2))
    assert analysis.comparisons[:1] in ([(39, 62)], [(62, 39)])
    assert any(warning.startswith("noise decided the comparison of") for warning in analysis.warnings)
