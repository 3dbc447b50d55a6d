"""The table of ``show`` written as the journal gives the rows: for plain evaluations it is the
very table that the evaluations read one by one give, and everything else takes that way."""

import sqlite3

import pytest

from ovra.experimental.resolution_search.journal import Journal
from ovra.experimental.resolution_search.report import format_spread, format_table, plain_table_lines, summary_from_journal

pytestmark = [pytest.mark.python_layer]

KEY = "python train.py --size {}"


def add(journal, resolution, metric, status="ok", seconds=0.5, speculative=False, key=KEY, seed=None):
    journal.add_evaluation(key, resolution, metric if status == "ok" else None, status=status, error=None,
                           started=0.0, finished=1.0, seconds=seconds, worker="w", speculative=speculative,
                           seed=seed)


def search(journal, best, metric, proposals, status="done", within=None, repeats=None, key=KEY):
    number = journal.start_search(key, 1, 1000, 10, 0.0, within=within, repeats=repeats)
    if status != "running":
        journal.update_search(number, status=status, proposals=proposals, finished=2.0, best_resolution=best,
                              best_metric=metric, interval=(140.5, 160.25))


def plain_search(journal):
    """Measured, failed, interrupted, speculative (needed or not) and repeated evaluations, over two
    searches, the durations and metrics of every width."""
    add(journal, 105, 0.9)
    add(journal, 151, 0.9946, seconds=12.345)
    add(journal, 179, -0.25, speculative=True)
    add(journal, 133, 0.1 + 0.2, speculative=True)
    add(journal, 90, None, status="failed", speculative=True)
    add(journal, 161, None, status="interrupted")
    add(journal, 161, 1e-7, seconds=0.125)
    add(journal, 151, 0.9946)
    add(journal, 1000, 1234567.0, seconds=123456.785, speculative=True)
    search(journal, 179, -0.25, [105, 151])
    search(journal, 151, 0.9946, [105, 151, 179, 133, 161])


def both_tables(path):
    with Journal(path, read_only=True) as journal:
        searches = journal.searches(KEY)
        plain = journal.plain_evaluations(KEY)
        fast = None if plain is None else plain_table_lines(searches, KEY, plain)
        fast_text = None if fast is None else "".join(fast)
        slow_text = format_table(summary_from_journal(journal.records(KEY), searches, KEY))
    return fast_text, slow_text


def test_plain_evaluations_make_the_table_the_records_make(tmp_path):
    path = str(tmp_path / "j.sqlite")
    with Journal(path) as journal:
        plain_search(journal)
    fast, slow = both_tables(path)
    assert fast == slow
    assert "  best" in fast and "failed speculative wasted" in fast and "interrupted" in fast


def test_the_best_row_is_the_first_measurement_of_the_best(tmp_path):
    path = str(tmp_path / "j.sqlite")
    with Journal(path) as journal:
        add(journal, 151, None, status="failed")
        add(journal, 151, 0.5)
        add(journal, 151, 0.5)
        add(journal, 105, 0.25)
        search(journal, 151, 0.5, [151, 105])
    fast, slow = both_tables(path)
    assert fast == slow
    rows = [line.split() for line in fast.splitlines()[1:5]]
    assert [(row[0], row[3], row[4:]) for row in rows] == [
        ("105", "4", []), ("151", "1", ["failed"]), ("151", "2", ["best"]), ("151", "3", [])]


def whole_float_as_integer(path):
    # REAL affinity may keep a whole float as an INTEGER: it still reads as a float.
    connection = sqlite3.connect(path)
    connection.execute("UPDATE evaluations SET metric = 2 WHERE resolution = 105")
    connection.execute("UPDATE evaluations SET seconds = 3 WHERE resolution = 151")
    connection.commit()
    connection.close()


@pytest.mark.parametrize("change", [whole_float_as_integer])
def test_numbers_that_sqlite_keeps_as_integers_read_alike(tmp_path, change):
    path = str(tmp_path / "j.sqlite")
    with Journal(path) as journal:
        plain_search(journal)
    change(path)
    fast, slow = both_tables(path)
    assert fast == slow and "2.0" in fast


def int_metric(journal):
    plain_search(journal)
    add(journal, 500, 7)


def another_key_between(journal):
    add(journal, 105, 0.9)
    add(journal, 105, 0.9, key="another")
    add(journal, 151, 0.95)
    search(journal, 151, 0.95, [105, 151])


def repeats(journal):
    add(journal, 105, 0.9, seed=0)
    add(journal, 105, 0.8, seed=1)
    search(journal, 105, 0.85, [105], repeats=2)


def huge_resolution(journal):
    plain_search(journal)
    add(journal, 2 ** 70, 0.5)


def unknown_status(journal):
    plain_search(journal)
    connection = sqlite3.connect(journal.path)
    connection.execute("UPDATE evaluations SET status = 'lost' WHERE resolution = 179")
    connection.commit()
    connection.close()


@pytest.mark.parametrize("made", [int_metric, another_key_between, repeats, huge_resolution, unknown_status])
def test_evaluations_that_need_reading_one_by_one_are_not_plain(tmp_path, made):
    path = str(tmp_path / "j.sqlite")
    with Journal(path) as journal:
        made(journal)
    fast, slow = both_tables(path)
    assert fast is None and slow.split()[0] == "resolution"


def no_search_ended(journal):
    add(journal, 105, 0.9)
    search(journal, None, None, [105], status="running")


def with_margin(journal):
    add(journal, 105, 0.9)
    add(journal, 151, 0.95)
    search(journal, 105, 0.9, [105, 151], within=0.1)


@pytest.mark.parametrize("made", [no_search_ended, with_margin])
def test_tables_that_need_every_metric_take_the_records(tmp_path, made):
    path = str(tmp_path / "j.sqlite")
    with Journal(path) as journal:
        made(journal)
    with Journal(path, read_only=True) as journal:
        plain = journal.plain_evaluations(KEY)
        assert plain is not None
        assert plain_table_lines(journal.searches(KEY), KEY, plain) is None


@pytest.mark.parametrize("value, spread, text", [
    (0.9460999999999999, 0.004, "0.9461"),
    (0.9460999999999999, 0.04, "0.946"),
    (123.456, 12.0, "123"),
    (0.5, 0.0, "0.5"),
    (0.5, None, "0.5"),
])
def test_means_and_deviations_have_the_digits_their_spread_warrants(value, spread, text):
    assert format_spread(value, spread) == text


def test_best_marks_every_repeat_of_the_choice_and_seeds_come_in_order(tmp_path):
    path = str(tmp_path / "j.sqlite")
    with Journal(path) as journal:
        for seed, metric in ((1, 0.95), (0, 0.9421), (2, 0.9502)):
            add(journal, 151, metric, seed=seed)
        for seed, metric in ((2, 0.91), (0, 0.9), (1, 0.92)):
            add(journal, 105, metric, seed=seed)
        search(journal, 151, 0.9474333, [105, 151], repeats=3)
        lines = format_table(summary_from_journal(journal.records(KEY), journal.searches(KEY), KEY)).splitlines()
    rows = [line.split() for line in lines[1:7]]
    assert [(row[0], row[1], row[5:]) for row in rows] == [
        ("105", "0", []), ("105", "1", []), ("105", "2", []),
        ("151", "0", ["best"]), ("151", "1", ["best"]), ("151", "2", ["best"])]
    means = {line.split()[0]: line.split()[1:3] for line in lines[9:11]}
    assert means == {"105": ["0.910", "0.010"], "151": ["0.9474", "0.0046"]}


def two_peaks(journal):
    for resolution, metric in ((20, 0.8), (40, 0.6), (60, 0.9), (80, 0.7)):
        add(journal, resolution, metric)
    search(journal, 60, 0.9, [60, 40, 80, 20])


def one_peak(journal):
    for resolution, metric in ((20, 0.5), (40, 0.6), (60, 0.9), (80, 0.7)):
        add(journal, resolution, metric)
    search(journal, 60, 0.9, [60, 40, 80, 20])


@pytest.mark.parametrize("make, warned", [(two_peaks, True), (one_peak, False)])
def test_the_footer_warns_of_a_second_peak(tmp_path, make, warned):
    path = str(tmp_path / "j.sqlite")
    with Journal(path) as journal:
        make(journal)
    fast, slow = both_tables(path)
    assert fast == slow
    warning = ("warning: the metric is not unimodal in resolution: a local best at 20 (0.8) apart from 60;"
               " golden-section search assumes one peak and may have missed another")
    assert (warning in slow.splitlines()) == warned
