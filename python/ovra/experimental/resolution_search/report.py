"""The command line's results: evaluations as a table and as JSON.

A search's evaluations come either from the result of a run or from the
journal (for ``show``); both become a :class:`Summary`, from which the table,
the JSON object and the plot are made.
"""

from __future__ import annotations

import html
import math
import operator
import dataclasses
from dataclasses import dataclass, field
from decimal import Decimal
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Set, Tuple, Union

from .cluster import host_of, ran_on_cluster
from .results import RepeatStats, json_metric, summarize
from .ties import highest
from .values import shown

if TYPE_CHECKING:
    from .journal import JournalRecord, PlainEvaluations, SearchRecord
    from .results import SearchResult


@dataclass(frozen=True)
class Row:
    """One evaluation: ``order`` counts from 1 in completion order."""

    order: int
    resolution: int
    metric: Any
    seconds: float
    speculative: bool = False
    reused: bool = False
    failed: bool = False
    # Stopped before it finished: no metric, and evaluated again by a later run.
    interrupted: bool = False
    error: Optional[str] = None
    needed: bool = True  # the search asked for it (a speculative one may not have been)
    seed: Optional[int] = None  # of a repeat
    # The worker that made it, as the journal names it.
    worker: Optional[str] = None


@dataclass(frozen=True)
class Summary:
    key: Optional[str]
    rows: List[Row]
    best_resolution: Optional[int]
    best_metric: Any
    interval: Optional[Tuple[float, float]]
    proposals: List[int] = field(default_factory=list)
    counts: Optional[str] = None
    # The search's bounds, where known.
    bounds: Optional[Tuple[Any, Any]] = None
    within: Any = None
    repeats: Optional[int] = None
    # Each resolution's repeats (with repeats only).
    stats: List[RepeatStats] = field(default_factory=list)
    highest_resolution: Optional[int] = None
    highest_metric: Any = None
    metric_name: str = "metric"
    # "minimize" for a search of the lowest metric (highest_* is then the lowest).
    direction: str = "maximize"
    step: Optional[int] = None
    # The budget that ended the search before it converged, if any.
    stopped: Optional[str] = None
    # The line the first metric was read from, for the footer.
    metric_line: Optional[str] = None
    # The search's budgets (max_evaluations, time_limit), None where it had none.
    budget: Optional[Tuple[Optional[int], Optional[float]]] = None


def summary_from_result(result: "SearchResult", bounds: Optional[Tuple[Any, Any]] = None,
                        metric_name: str = "metric") -> Summary:
    needed = set(result.proposals)
    rows = [
        Row(order=number, resolution=evaluation.resolution, metric=evaluation.metric,
            seconds=evaluation.seconds, speculative=evaluation.speculative,
            reused=evaluation.from_journal, failed=evaluation.failed, error=evaluation.error,
            interrupted=evaluation.interrupted,
            needed=evaluation.resolution in needed, seed=evaluation.seed, worker=evaluation.worker)
        for number, evaluation in enumerate(result.evaluations, 1)
    ]
    counts = "%d evaluated, %d from the journal, %d speculative ones not needed" % (
        result.evaluated, result.reused, result.wasted)
    return Summary(key=result.key, rows=rows, best_resolution=result.best_resolution,
                   best_metric=result.best_metric, interval=tuple_interval(result.interval),
                   proposals=list(result.proposals), counts=counts, bounds=bounds,
                   within=result.within, repeats=result.repeats, stats=list(result.repeat_stats),
                   highest_resolution=result.highest_resolution,
                   highest_metric=result.highest_metric, metric_name=metric_name,
                   direction=result.direction, step=result.step, stopped=result.stopped,
                   metric_line=next((evaluation.metric_line for evaluation in result.evaluations
                                     if evaluation.metric_line is not None), None))


def budget_of(max_evaluations: Optional[int], time_limit: Optional[float]
              ) -> Optional[Tuple[Optional[int], Optional[float]]]:
    return None if max_evaluations is None and time_limit is None else (max_evaluations, time_limit)


def _stopped_by(search: "SearchRecord") -> Optional[str]:
    """The budget that ended a stopped search, as far as its row tells: the one it had, or
    either of its two."""
    if search.status != "stopped":
        return None
    names = [name for name, value in (("max_evaluations", search.max_evaluations),
                                      ("time_limit", search.time_limit)) if value is not None]
    return " or ".join(names) or "its budget"


def summary_from_journal(records: Sequence["JournalRecord"], searches: Sequence["SearchRecord"],
                         key: str, metric_name: str = "metric", evaluations: Optional[int] = None) -> Summary:
    """The evaluations of ``key`` in the journal, and its latest search that ended.
    ``evaluations``: how many the journal holds, where ``records`` are not all of them."""
    ended = [search for search in searches if search.best_resolution is not None]
    # The latest search that ran to its end, where there is one.
    finished = [search for search in ended if search.status in ("done", "stopped")] or ended
    needed = set(finished[-1].proposals) if finished else None
    rows = [
        Row(order=number, resolution=record.resolution, metric=record.metric,
            seconds=record.seconds, speculative=record.speculative,
            failed=record.status not in ("ok", "interrupted"), error=record.error,
            interrupted=record.status == "interrupted",
            needed=needed is None or record.resolution in needed, seed=record.seed, worker=record.worker)
        for number, record in enumerate(records, 1)
    ]
    # The margin, repeats, bounds, direction, step and budgets of the latest search (one that
    # ended, where there is one).
    last = finished[-1] if finished else (searches[-1] if searches else None)
    within = None if last is None else last.within
    repeats = None if last is None else last.repeats
    bounds = None if last is None else _bounds(last.min_resolution, last.max_resolution)
    lower = last is not None and last.direction == "minimize"
    # Each row of a search with repeats is one of them; otherwise, those without a seed.
    mine = [row for row in rows if (row.seed is None) == (repeats is None)
            and (repeats is None or row.seed is not None and row.seed < repeats)]
    stats = [] if repeats is None else summarize(
        (row.resolution, row.metric, row.failed) for row in mine if not row.interrupted)
    if finished:
        latest = finished[-1]
        best_resolution: Optional[int] = latest.best_resolution
        best_metric = latest.best_metric
        interval = tuple_interval(latest.interval) if latest.interval is not None else None
        proposals = list(latest.proposals)
    else:
        # No search has ended yet (the one running was killed, say): the best
        # measured so far, the first of equals as the iterator picks it.
        best_resolution, best_metric, interval, proposals = None, None, None, []
        for row in rows:
            if not row.failed and not row.interrupted and (
                    best_resolution is None or (_greater(best_metric, row.metric) if lower
                                                else _greater(row.metric, best_metric))):
                best_resolution, best_metric = row.resolution, row.metric
    status = ", ".join("%d %s" % (count, name) for name, count in _search_counts(searches))
    counts = "%d evaluations in the journal; searches: %s" % (
        len(rows) if evaluations is None else evaluations, status or "none")
    top = _highest(proposals, mine, stats, lower)
    return Summary(key=key, rows=rows, best_resolution=best_resolution, best_metric=best_metric,
                   interval=interval, proposals=proposals, counts=counts, bounds=bounds,
                   within=within, repeats=repeats, stats=stats,
                   highest_resolution=None if top is None else top[0],
                   highest_metric=None if top is None else top[1], metric_name=metric_name,
                   direction="maximize" if last is None else last.direction,
                   step=None if last is None else last.step,
                   stopped=None if last is None else _stopped_by(last),
                   metric_line=next((record.metric_line for record in records
                                     if record.metric_line is not None), None),
                   budget=None if last is None else budget_of(last.max_evaluations, last.time_limit))


def _bounds(low: Any, high: Any) -> Optional[Tuple[Any, Any]]:
    if type(low) is int and type(high) is int:
        return low, high
    return None


def _highest(proposals: Sequence[int], rows: Sequence[Row], stats: Sequence[RepeatStats],
             lower: bool = False) -> Optional[Tuple[int, Any]]:
    """The highest metric (the lowest when ``lower``) among the search's proposals, as the
    search saw them (the newest measurement of each, or the mean of its repeats)."""
    worst = float("inf") if lower else float("-inf")
    metrics: Dict[int, Any] = {}
    for row in rows:
        if not row.interrupted:
            metrics[row.resolution] = worst if row.failed else row.metric
    for each in stats:
        metrics[each.resolution] = worst if each.failed else each.mean
    pairs = [(resolution, metrics[resolution]) for resolution in proposals if resolution in metrics]
    try:
        return highest(pairs, lower) if pairs else None
    except (TypeError, ArithmeticError):
        return None


def _search_counts(searches: Sequence["SearchRecord"]) -> List[Tuple[str, int]]:
    counts: Dict[str, int] = {}
    for search in searches:
        counts[search.status] = counts.get(search.status, 0) + 1
    return sorted(counts.items())


def _greater(left: Any, right: Any) -> bool:
    try:
        return bool(left > right)
    except (TypeError, ArithmeticError):
        # No order (a Decimal NaN signals): not greater.
        return False


def tuple_interval(interval: Sequence[Any]) -> Tuple[float, float]:
    low, high = interval
    return float(low), float(high)


def format_metric(metric: Any) -> str:
    if isinstance(metric, float):
        return repr(metric)  # the shortest text that reads back as the same float
    if metric is None:
        return "-"
    if type(metric) is int and metric.bit_length() > 4000:
        # Every digit, beyond the interpreter's limit on the text of an int.
        return str(Decimal(metric))
    return shown(str(metric))


def marks(row: Row, best: Union[Optional[int], Set[int]]) -> str:
    """The table's marks of ``row``; ``best``: the order (or orders) of the rows marked best."""
    words = []
    if row.order == best or isinstance(best, set) and row.order in best:
        words.append("best")
    if row.failed:
        words.append("failed")
    if row.interrupted:
        words.append("interrupted")
    if row.speculative:
        words.append("speculative")
        if not row.needed:
            words.append("wasted")  # the search never came to need it
    if row.reused:
        words.append("reused")
    return " ".join(words)


def best_orders(summary: Summary) -> Set[int]:
    """The orders of the rows marked ``best``: with repeats, every repeat of the chosen resolution
    that counts in its mean; otherwise the row of :func:`best_order`."""
    if summary.repeats is None:
        order = best_order(summary)
        return set() if order is None else {order}
    return {row.order for row in summary.rows
            if row.resolution == summary.best_resolution and not row.failed and not row.interrupted
            and row.seed is not None and row.seed < summary.repeats}


def format_spread(value: Any, spread: Any) -> str:
    """A mean or a deviation with the digits its spread warrants: to the second significant digit
    of the standard deviation ``spread`` (``0.946`` rather than ``0.9460999999999999`` for a
    deviation of 0.004); in full where the spread is no positive finite float."""
    if not isinstance(value, float) or not isinstance(spread, float) or not math.isfinite(value) \
            or not math.isfinite(spread) or spread <= 0:
        return format_metric(value)
    places = max(0, 1 - math.floor(math.log10(spread)))
    return "%.*f" % (places, value)


def best_order(summary: Summary) -> Optional[int]:
    """The order of the row that holds the best resolution (its first, if measured twice)."""
    for row in summary.rows:
        if row.resolution == summary.best_resolution and not row.failed and not row.interrupted:
            return row.order
    return None


_Cells = Tuple[Tuple[str, ...], List[Tuple[str, ...]]]


def _table_cells(summary: Summary) -> List[_Cells]:
    """The header and rows of the evaluations sorted by resolution (and seed), and with repeats
    those of each resolution's repeats: the cells of the text table and of the HTML one."""
    best = best_orders(summary)
    repeated = summary.repeats is not None
    # The host of each evaluation, where some ran on a cluster's workers.
    hosts = any(ran_on_cluster(row.worker) for row in summary.rows)
    header = ("resolution",) + (("seed",) if repeated else ()) + ("metric", "seconds", "order") \
        + (("host",) if hosts else ()) + ("marks",)
    body = [
        (str(row.resolution),) + ((format_metric(row.seed),) if repeated else ())
        + (format_metric(row.metric), "%.2f" % row.seconds, str(row.order))
        + ((shown(host_of(row.worker) or "-"),) if hosts else ()) + (marks(row, best),)
        # A resolution's repeats in the order of their seeds, then as they finished.
        for row in sorted(summary.rows, key=lambda row: (row.resolution, -1 if row.seed is None else row.seed,
                                                          row.order))
    ]
    tables = [(header, body)]
    if repeated:
        tables.append((("resolution", "mean", "stdev", "count", "failed"), [
            (str(each.resolution), format_spread(each.mean, each.stdev), format_spread(each.stdev, each.stdev),
             str(each.count), str(each.failed)) for each in summary.stats]))
    return tables


def format_table(summary: Summary) -> str:
    """The evaluations sorted by resolution (and seed), then each resolution's repeats, then the
    best resolution."""
    lines: List[str] = []
    for header, body in _table_cells(summary):
        lines.extend(([""] if lines else []) + _columns(header, body))
    return "\n".join(lines + _closing_lines(summary)) + "\n"


def html_table(summary: Summary) -> str:
    """The table of :func:`format_table` as HTML (a notebook's view of a result): the key, the
    evaluations sorted by resolution (and seed), each resolution's repeats, then the lines below
    the table. Every text is escaped."""
    parts = ["<div>"]
    if summary.key is not None:
        parts.append("<p>key: <code>%s</code></p>" % html.escape(shown(summary.key)))
    parts.extend(_html_cells(header, body) for header, body in _table_cells(summary))
    parts.extend("<p>%s</p>" % html.escape(line) for line in _closing_lines(summary) if line)
    parts.append("</div>")
    return "\n".join(parts)


def _html_cells(header: Tuple[str, ...], body: List[Tuple[str, ...]]) -> str:
    def row(cells: Tuple[str, ...], tag: str) -> str:
        return "<tr>%s</tr>" % "".join("<%s>%s</%s>" % (tag, html.escape(cell), tag) for cell in cells)

    return "<table>\n<thead>%s</thead>\n<tbody>\n%s\n</tbody>\n</table>" % (
        row(header, "th"), "\n".join(row(cells, "td") for cells in body))


def plain_table_lines(searches: Sequence["SearchRecord"], key: str, plain: "PlainEvaluations",
                      metric_name: str = "metric") -> Optional[Iterator[str]]:
    """The lines of :func:`format_table` for the plain evaluations of a key and its searches,
    made as they are written: the column widths come from the journal's own aggregates, and
    no row is held. None where the table needs more than the rows give one at a time (no
    search has ended, or the last one had a margin or repeats): :func:`format_table` then."""
    summary = summary_from_journal([], searches, key, metric_name=metric_name, evaluations=plain.count)
    if summary.best_resolution is None or summary.within is not None or summary.repeats is not None:
        return None
    return _plain_lines(dataclasses.replace(summary, metric_line=plain.first_metric_line()), plain)


def _plain_lines(summary: Summary, plain: "PlainEvaluations") -> Iterator[str]:
    assert summary.best_resolution is not None
    best = plain.first_measured(summary.best_resolution)
    needed = set(summary.proposals)
    header = ("resolution", "metric", "seconds", "order", "marks")
    shortest, longest = plain.seconds_range
    widths = (max(len(header[0]), plain.resolution_digits),
              max(len(header[1]), plain.metric_digits, 1 if plain.unmeasured else 0),
              max(len(header[2]), len("%.2f" % shortest), len("%.2f" % longest)),
              max(len(header[3]), len(str(plain.count))))
    yield "  ".join(cell.rjust(width) for cell, width in zip(header, widths)) + "  " + header[4] + "\n"
    w0, w1, w2, w3 = widths
    statuses = plain.STATUSES
    # A row without marks, the most of them, in one formatting; the lines go out some
    # thousands at a time: one write each would cost as much as making them.
    unmarked = "%*d  %*s  %*.2f  %*d\n"

    def marked(resolution: int, metric: Optional[float], seconds: float, order: int, marks: int) -> str:
        outcome, speculative = divmod(marks - 1, 2)
        words = ["best"] if order == best else []
        if outcome:
            words.append(statuses[outcome])  # failed or interrupted
        if speculative:
            words.append("speculative")
            if resolution not in needed:
                words.append("wasted")
        return "%*d  %*s  %*.2f  %*d  %s\n" % (w0, resolution, w1, "-" if metric is None else repr(metric), w2,
                                               seconds, w3, order, " ".join(words))

    # Each resolution's newest outcome, for the closing lines: the rows come by resolution,
    # each resolution's in the order they were committed.
    peaks = OtherPeaks(peak_home(summary))
    sign = _sign(summary)
    group: Optional[int] = None
    newest: Optional[float] = None
    for rows in plain.rows(best):
        for resolution, metric, _, order, marks in rows:
            if resolution != group:
                if group is not None and newest is not None:
                    peaks.add(group, newest)
                group, newest = resolution, None
            outcome = (marks - 1) // 2 if marks else 0
            if outcome < 2:
                newest = -math.inf if outcome or metric is None else sign(metric)
        yield "".join([unmarked % (w0, resolution, w1, repr(metric), w2, seconds, w3, order) if not marks
                       else marked(resolution, metric, seconds, order, marks)
                       for resolution, metric, seconds, order, marks in rows])
    if group is not None and newest is not None:
        peaks.add(group, newest)
    yield "\n".join(_closing_lines(summary, peaks.peaks())) + "\n"


def _closing_lines(summary: Summary, peaks: Optional[List[Tuple[int, float]]] = None) -> List[str]:
    """The lines below the table: the best resolution, the margin's choice, the final interval
    and the counts."""
    lines = [""]
    if summary.best_resolution is None:
        lines.append("best resolution: none (no evaluation succeeded)")
    else:
        lines.append("best resolution: %d (metric %s)" % (
            summary.best_resolution, format_metric(summary.best_metric)))
    if summary.within is not None and summary.highest_resolution is not None:
        lines.append("the smallest within %s of the %s metric, %s at %d" % (
            format_metric(summary.within), "lowest" if summary.direction == "minimize" else "highest",
            format_metric(summary.highest_metric), summary.highest_resolution))
    if summary.direction == "minimize":
        lines.append("direction: minimize (the lowest metric is the best)")
    if summary.step is not None:
        lines.append("step: %d" % summary.step)
    if summary.stopped is not None:
        lines.append("stopped by %s before the search converged: the interval below is still open"
                     % summary.stopped)
    if summary.interval is not None:
        lines.append("final interval: %s .. %s" % (format_number(summary.interval[0]),
                                                    format_number(summary.interval[1])))
    if summary.counts:
        lines.append(summary.counts)
    if summary.metric_line is not None:
        lines.append("the metric was read from lines such as: %s" % shown(repr(summary.metric_line)))
    warning = peak_warning(summary, peaks)
    if warning is not None:
        lines.append(warning)
    return lines


class OtherPeaks:
    """The local bests apart from the peak at ``home`` among metrics given one resolution at a
    time, in increasing resolution (larger is better): on each side of ``home``, the highest
    metric that is higher, by more than ``margin``, than a metric between it and ``home``.
    Golden-section search assumes a single peak; one of these says that the metric has another
    one, which the search may have missed. It holds a few numbers, however many it is given."""

    def __init__(self, home: Optional[int], margin: float = 0.0) -> None:
        self.home = home
        self.margin = margin
        self.seen_home = False
        # Left of home: the highest so far, and the highest that a later, lower one set apart.
        self._highest: Optional[Tuple[int, float]] = None
        self._left: Optional[Tuple[int, float]] = None
        # Right of home: the lowest so far, and the highest set apart from home by one.
        self._lowest: Optional[float] = None
        self._right: Optional[Tuple[int, float]] = None

    def add(self, resolution: int, value: float) -> None:
        if math.isnan(value):
            return
        if resolution == self.home:
            self.seen_home = True
        elif not self.seen_home:
            if self._highest is not None and self._highest[1] - self.margin > value \
                    and (self._left is None or self._highest[1] > self._left[1]):
                self._left = self._highest
            if self._highest is None or value > self._highest[1]:
                self._highest = (resolution, value)
        else:
            if self._lowest is not None and value - self.margin > self._lowest and math.isfinite(value) \
                    and (self._right is None or value > self._right[1]):
                self._right = (resolution, value)
            if self._lowest is None or value < self._lowest:
                self._lowest = value

    def peaks(self) -> List[Tuple[int, float]]:
        if not self.seen_home:
            return []
        return [peak for peak in (self._left, self._right) if peak is not None and math.isfinite(peak[1])]


def other_peaks(points: Iterable[Tuple[int, float]], home: Optional[int], margin: float = 0.0
                ) -> List[Tuple[int, float]]:
    """The peaks of :class:`OtherPeaks` among ``points`` (resolution, metric; sorted by resolution)."""
    found = OtherPeaks(home, margin)
    for resolution, value in points:
        found.add(resolution, value)
    return found.peaks()


def peak_home(summary: Summary) -> Optional[int]:
    """The peak the search climbed: the highest metric, with a margin; else the best."""
    if summary.within is not None and summary.highest_resolution is not None:
        return summary.highest_resolution
    return summary.best_resolution


def peak_warning(summary: Summary, peaks: Optional[List[Tuple[int, float]]] = None) -> Optional[str]:
    """The table's warning where the metrics the search saw have a local best apart from the
    chosen one (see :class:`OtherPeaks`); ``peaks``: those found where the summary holds no
    rows."""
    if peaks is None:
        peaks = other_peaks(sorted(_seen_metrics(summary).items()), peak_home(summary),
                            finite_number(summary.within) or 0.0)
    if not peaks:
        return None
    return ("warning: the metric is not unimodal in resolution: a local best at %s apart from %s;"
            " golden-section search assumes one peak and may have missed another" % (
                ", ".join("%d (%s)" % (resolution, format_metric(_sign(summary)(value)))
                          for resolution, value in peaks),
                summary.best_resolution))


def _sign(summary: Summary) -> Callable[[float], float]:
    """A metric turned so that larger is better in the search's direction (and back)."""
    return operator.neg if summary.direction == "minimize" else _same


def _same(value: float) -> float:
    return value


def _seen_metrics(summary: Summary) -> Dict[int, float]:
    """Each resolution's metric as the search saw it, larger the better in its direction: its
    newest measurement (a failure as -inf), or the mean of its repeats."""
    sign = _sign(summary)
    values: Dict[int, float] = {}
    if summary.repeats is None:
        for row in summary.rows:
            if row.seed is None and not row.interrupted:
                number = -math.inf if row.failed else finite_number(row.metric)
                if number is not None:
                    values[row.resolution] = number if row.failed else sign(number)
    for each in summary.stats:
        mean = finite_number(each.mean)
        if mean is not None:
            values[each.resolution] = -math.inf if each.failed else sign(mean)
    return values


def finite_number(value: Any) -> Optional[float]:
    """``value`` as a finite float, or None (a metric of no number, inf or NaN; a complex one)."""
    if type(value) is not float:
        if isinstance(value, complex) or getattr(value, "imag", 0) != 0 or "complex" in type(value).__name__:
            return None
        try:
            value = float(value)
        except (TypeError, ValueError, OverflowError, ArithmeticError):
            return None
    return value if math.isfinite(value) else None


def _columns(header: Tuple[str, ...], body: List[Tuple[str, ...]]) -> List[str]:
    """Rows of cells, right-aligned in columns but for the last, which is left as it is."""
    widths = [max(len(line[column]) for line in [header] + body) for column in range(len(header))]
    last = len(header) - 1
    lines = []
    for line in [header] + body:
        cells = [line[column].rjust(widths[column]) for column in range(last)] + [line[last]]
        lines.append("  ".join(cells).rstrip())
    return lines


def format_number(value: float) -> str:
    return "%d" % value if float(value).is_integer() else "%.3f" % value


def jsonable(value: Any) -> Any:
    """``value`` with every float that JSON cannot hold (inf, NaN) as null.

    Metrics of failed evaluations are -inf under ``--on-failure worst``;
    strict JSON readers refuse the ``-Infinity`` that ``json`` writes for it.
    """
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {str(name): jsonable(item) for name, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [jsonable(item) for item in value]
    return value


def result_json(result: "SearchResult", journal: str) -> Dict[str, Any]:
    """``run --json``: the runner's result, its metrics as ``show --json`` gives them (a metric
    that JSON cannot hold, inf, becomes null through :func:`jsonable`, not its text)."""
    document = dict(result.to_dict())
    document["best_metric"] = plain_metric(result.best_metric)
    document["evaluations"] = [dict(entry, metric=plain_metric(evaluation.metric))
                               for entry, evaluation in zip(document["evaluations"], result.evaluations)]
    document["journal"] = journal
    if result.key is not None:
        document["key"] = shown(result.key)
    return document


def journal_json(summary: Summary, records: Sequence["JournalRecord"], journal: str,
                 searches: Sequence["SearchRecord"] = ()) -> Dict[str, Any]:
    """``show --json``: the journal's evaluations of a key, its latest search, and every search."""
    return {
        "key": None if summary.key is None else shown(summary.key),
        "journal": journal,
        "best_resolution": summary.best_resolution,
        "best_metric": plain_metric(summary.best_metric),
        "interval": list(summary.interval) if summary.interval is not None else None,
        "proposals": summary.proposals,
        "highest_resolution": summary.highest_resolution,
        "highest_metric": plain_metric(summary.highest_metric),
        "within": plain_metric(summary.within),
        "repeats": summary.repeats,
        "repeat_stats": stats_json(summary.stats),
        "direction": summary.direction,
        "step": summary.step,
        "budget": budget_json(summary.budget),
        "stopped": summary.stopped,
        # The line the first metric was read from, as the table's footer quotes it.
        "metric_line": None if summary.metric_line is None else shown(summary.metric_line),
        "evaluations": [
            {"order": number, "resolution": record.resolution, "metric": plain_metric(record.metric),
             "status": record.status, "error": record.error, "seconds": record.seconds,
             "started": record.started, "finished": record.finished, "worker": record.worker,
             "speculative": record.speculative, "seed": record.seed,
             "metric_line": None if record.metric_line is None else shown(record.metric_line)}
            for number, record in enumerate(records, 1)
        ],
        "searches": [
            {"status": search.status, "started": search.started, "finished": search.finished,
             "min_resolution": plain_metric(search.min_resolution),
             "max_resolution": plain_metric(search.max_resolution), "tol": plain_metric(search.tol),
             "best_resolution": search.best_resolution, "best_metric": plain_metric(search.best_metric),
             "within": plain_metric(search.within), "repeats": search.repeats,
             "direction": search.direction, "step": search.step,
             "budget": budget_json(budget_of(search.max_evaluations, search.time_limit))}
            for search in searches
        ],
    }


def budget_json(budget: Optional[Tuple[Optional[int], Optional[float]]]) -> Optional[Dict[str, Any]]:
    return None if budget is None else {"max_evaluations": budget[0], "time_limit": budget[1]}


def stats_json(stats: Sequence[RepeatStats]) -> List[Dict[str, Any]]:
    """Each resolution's repeats as JSON: mean, standard deviation, count and failures."""
    return [{"resolution": each.resolution, "mean": plain_metric(each.mean),
             "stdev": plain_metric(each.stdev), "count": each.count, "failed": each.failed}
            for each in stats]


def plain_metric(metric: Any) -> Any:
    """A metric as JSON holds it (see :func:`.results.json_metric`)."""
    return json_metric(metric)
