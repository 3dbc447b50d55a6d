"""The page of a journal's searches: one self-contained HTML file (``show --html``) and the live
page of ``watch`` alike.

The page is made from the documents that ``show --json`` prints, one for each key, and holds
them as they are in ``<script type="application/json" id="search-data">`` (the document of the
one key shown, or the list of them for several). It asks for nothing beyond itself: its style,
charts (inline SVG) and script are in it, and a Content-Security-Policy lets the browser run
only that script. It reads without the script (the charts and tables are HTML); the script adds
the drill-down into an evaluation and, live, the updates.

Every text from a journal (keys, arguments, outputs, errors) is untrusted: it reaches the page
through :func:`text` (non-UTF-8 bytes as ``show`` shows them, then escaped), never as markup, and
the embedded JSON escapes ``<``, ``>`` and ``&`` so that nothing in it can close its tag.
"""

from __future__ import annotations

import base64
import contextlib
import os
import tempfile
import hashlib
import html
import json
import math
import re
import shlex
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterable, List, Mapping, Optional, Pattern, Protocol, \
    Sequence, Tuple, TypeVar

from .aurisect import AurisectIterator
from .command import CommandOutput
from .report import finite_number, format_metric, journal_json, jsonable, other_peaks, summary_from_journal
from .values import shown

if TYPE_CHECKING:
    from .journal import Journal, JournalRecord, SearchRecord
    from .outputs import OutputStore

# Of each output the page holds this much, its end.
TAIL_BYTES = 4096
# The outputs of a key beyond this many bytes are left out of the page, the oldest first: a
# page of thousands of evaluations stays small.
OUTPUTS_BUDGET_BYTES = 2 * 1024 * 1024
# How often the live page asks for what is new, in milliseconds.
POLL_MILLISECONDS = 700

STATUSES = ("running", "done", "stopped", "interrupted", "failed")


def text(value: Any) -> str:
    """``value`` as page text: its bytes that were not UTF-8 as ``\\xe9`` escapes, then escaped."""
    return html.escape(shown(value if isinstance(value, str) else str(value)), quote=True)


def embedded_json(value: Any) -> str:
    """``value`` as JSON for a ``<script>`` element: no ``<``, ``>`` or ``&`` in it, so that no
    text inside can end the element or start a comment."""
    return (json.dumps(jsonable(value), allow_nan=False, separators=(",", ":"))
            .replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026"))


def tail(value: str) -> str:
    """The last :data:`TAIL_BYTES` of ``value``'s UTF-8, non-UTF-8 bytes shown escaped."""
    data = shown(value).encode("utf-8")[-TAIL_BYTES:]
    return data.decode("utf-8", "ignore")


def metric_pattern(key: str) -> Optional[Pattern[str]]:
    """The ``--metric-regex`` that a default key ends with, if any and if it compiles."""
    found = re.search(r" \[--metric-regex (.+)\]\Z", key)
    if found is None:
        return None
    try:
        words = shlex.split(found.group(1))
        return re.compile(words[0], re.MULTILINE) if len(words) == 1 else None
    except (ValueError, re.error):
        return None


def metric_line(stdout: str, pattern: Optional[Pattern[str]]) -> Optional[str]:
    """The line of ``stdout`` the metric is read from: the last non-empty line, or the line of
    the last match of ``pattern``."""
    if pattern is None:
        lines = [line for line in stdout.splitlines() if line.strip()]
        return lines[-1] if lines else None
    last = None
    for last in pattern.finditer(stdout):
        pass
    if last is None:
        return None
    start = stdout.rfind("\n", 0, last.start()) + 1
    end = stdout.find("\n", last.end())
    return stdout[start:] if end < 0 else stdout[start:end]


class _Ran(Protocol):
    """A run of the command as an evaluation is matched to it."""

    @property
    def arguments(self) -> List[str]: ...

    @property
    def finished(self) -> float: ...


R = TypeVar("R", bound=_Ran)


@dataclass(frozen=True)
class OutputDetail:
    """One run of the command as the page holds it: what an evaluation is matched to it by, its
    entry (see :func:`output_details`), and its size as the page's budget counts it."""

    resolution: int
    arguments: List[str]
    finished: float
    size: int
    entry: Dict[str, Any]


def output_detail(output: CommandOutput, pattern: Optional[Pattern[str]]) -> OutputDetail:
    """The page's entry of ``output``, whose metric line ``pattern`` finds (see metric_pattern)."""
    line = metric_line(output.stdout, pattern)
    entry = {"command": [shown(argument) for argument in output.arguments], "returncode": output.returncode,
             "timed_out": output.timed_out, "seconds": output.finished - output.started,
             "metric_line": None if line is None else shown(line),
             "stdout": tail(output.stdout), "stderr": tail(output.stderr)}
    return OutputDetail(resolution=output.resolution, arguments=output.arguments, finished=output.finished,
                        size=len(output.stdout) + len(output.stderr) + 200, entry=entry)


def output_details(evaluations: Sequence[Dict[str, Any]], outputs: Sequence[CommandOutput], key: str) -> Dict[str, Any]:
    """For each evaluation (by its order, as text) the run of the command that made it: the one of
    its resolution whose end is nearest its own, each output's tail, and the metric's line. The
    newest first, until :data:`OUTPUTS_BUDGET_BYTES`."""
    by_resolution: Dict[int, List[CommandOutput]] = {}
    for output in outputs:
        by_resolution.setdefault(output.resolution, []).append(output)
    pattern = metric_pattern(key)
    return matched_details(evaluations, by_resolution, lambda output: output_detail(output, pattern))


def matched_details(evaluations: Sequence[Dict[str, Any]], by_resolution: Mapping[int, Sequence[R]],
                    detail: Callable[[R], OutputDetail]) -> Dict[str, Any]:
    """:func:`output_details` of the runs of each resolution, each run's entry made by ``detail``
    (of the matched runs only)."""
    details: Dict[str, Any] = {}
    spent = 0
    for evaluation in reversed(evaluations):
        candidates = by_resolution.get(evaluation["resolution"])
        if not candidates:
            continue
        finished = evaluation.get("finished")
        seed = evaluation.get("seed")
        # A repeat names its seed in its arguments or environment: those with it come first.
        near = detail(min(candidates, key=lambda output: (
            seed is not None and str(seed) not in output.arguments,
            abs(output.finished - finished) if isinstance(finished, float) and math.isfinite(output.finished)
            else math.inf)))
        spent += near.size
        if spent > OUTPUTS_BUDGET_BYTES:
            break
        details[str(evaluation["order"])] = near.entry
    return details


@dataclass
class Page:
    """What one page shows: the document of each key as ``show --json`` prints it, the
    command outputs of its evaluations (by order), and, live, its claims."""

    journal: str
    documents: List[Dict[str, Any]]
    metric_names: List[str] = field(default_factory=list)
    outputs: List[Dict[str, Any]] = field(default_factory=list)
    claims: Optional[List[List[Dict[str, Any]]]] = None
    # Of a live page: when the journal was read, and the single key asked for, if one was.
    now: Optional[float] = None
    single: bool = False
    waiting: Optional[str] = None


def key_document(records: Sequence["JournalRecord"], searches: Sequence["SearchRecord"], key: str,
                 journal: str, metric: str) -> Dict[str, Any]:
    """The document of ``key`` as ``show --json`` prints it."""
    summary = summary_from_journal(records, searches, key, metric_name=metric)
    document: Dict[str, Any] = jsonable(journal_json(summary, records, journal, searches))
    return document


def key_metric_name(key: str) -> str:
    """The metric's name from the ``--metric-regex`` that a default key ends with, else metric."""
    from .cli import metric_name

    return metric_name(metric_pattern(key))


def read_page(opened: "Journal", store: Optional["OutputStore"], journal: str, keys: Sequence[str],
              metric: Optional[str] = None, single: bool = False) -> Page:
    """The page of ``keys`` as the journal holds them now."""
    page = Page(journal=journal, documents=[], single=single)
    for key in keys:
        name = metric or key_metric_name(key)
        records = opened.records(key)
        document = key_document(records, opened.searches(key), key, journal, name)
        page.documents.append(document)
        page.metric_names.append(name)
        stored = [] if store is None else [each.output for each in store.outputs(key)]
        page.outputs.append(output_details(document["evaluations"], stored, key))
    return page


def write_page(page: Page, path: str) -> None:
    """Writes the page to ``path``, whole or not at all."""
    content = render(page).encode("utf-8")
    directory = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=".report-", suffix=".html", dir=directory)
    try:
        with os.fdopen(handle, "wb") as file:
            file.write(content)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


# Drawing.

WIDTH, HEIGHT = 640, 300
LEFT, RIGHT, TOP, BOTTOM = 56, 12, 12, 34


_float = finite_number


class _Scale:
    def __init__(self, low: float, high: float, start: float, end: float) -> None:
        if not high > low:
            low, high = low - 0.5, high + 0.5
        self.low, self.high, self.start, self.end = low, high, start, end

    def __call__(self, value: float) -> float:
        return round(self.start + (value - self.low) * (self.end - self.start) / (self.high - self.low), 1)


def _ticks(low: float, high: float, count: int = 5) -> List[float]:
    if not high > low:
        return [low]
    raw = (high - low) / count
    power = 10 ** math.floor(math.log10(raw))
    step = min((m * power for m in (1, 2, 5, 10) if m * power >= raw), default=power * 10)
    first = math.ceil(low / step) * step
    return [first + index * step for index in range(int((high - first) / step) + 1)]


def _tick_text(value: float) -> str:
    return "%d" % value if float(value).is_integer() else "%g" % value


def _axes(x: _Scale, y: _Scale, x_label: str, y_label: str, integer_x: bool = False) -> List[str]:
    parts = ['<g class="axes"><rect x="%d" y="%d" width="%d" height="%d" class="frame"/>'
             % (LEFT, TOP, WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM)]
    for value in _ticks(x.low, x.high):
        if integer_x and not float(value).is_integer():
            continue
        parts.append('<text x="%s" y="%d" class="tick" text-anchor="middle">%s</text>'
                     % (x(value), HEIGHT - BOTTOM + 14, _tick_text(value)))
    for value in _ticks(y.low, y.high):
        parts.append('<line x1="%d" x2="%d" y1="%s" y2="%s" class="grid"/><text x="%d" y="%s" class="tick"'
                     ' text-anchor="end">%s</text>' % (LEFT, WIDTH - RIGHT, y(value), y(value), LEFT - 4,
                                                       y(value) + 3, _tick_text(round(value, 12))))
    parts.append('<text x="%d" y="%d" class="label" text-anchor="middle">%s</text>'
                 % ((LEFT + WIDTH - RIGHT) // 2, HEIGHT - 4, text(x_label)))
    parts.append('<text x="12" y="%d" class="label" text-anchor="middle" transform="rotate(-90 12 %d)">%s</text>'
                 % ((TOP + HEIGHT - BOTTOM) // 2, (TOP + HEIGHT - BOTTOM) // 2, text(y_label)))
    parts.append("</g>")
    return parts


def _svg(title: str, parts: Iterable[str]) -> str:
    return ('<svg class="chart" viewBox="0 0 %d %d" role="img" aria-label="%s" xmlns="http://www.w3.org/2000/svg">'
            '<title>%s</title>%s</svg>' % (WIDTH, HEIGHT, text(title), text(title), "".join(parts)))


@dataclass(frozen=True)
class Analysis:
    """What the page says of one key beyond its document."""

    marks: Dict[int, List[str]]  # by order: the table's words
    sentence: str
    warnings: List[str]
    steps: List[Dict[str, Any]]
    comparisons: List[Tuple[int, int]]
    superseded: List[int]  # orders of measurements a later one replaced (older --fresh ones)
    reused: List[int]  # orders measured before the latest search, which took them


class _Recorded:
    """A metric fed to the iterator in a replay: each comparison it takes part in is noted."""

    __slots__ = ("resolution", "value", "notes")

    def __init__(self, resolution: int, value: float, notes: List[Tuple[int, int]]) -> None:
        self.resolution, self.value, self.notes = resolution, value, notes

    def __gt__(self, other: "_Recorded") -> bool:
        self.notes.append((self.resolution, other.resolution))
        return self.value > other.value

    def __lt__(self, other: "_Recorded") -> bool:
        self.notes.append((self.resolution, other.resolution))
        return self.value < other.value


def _replay(search: Dict[str, Any], values: Dict[int, float], finished: Dict[int, float]
            ) -> Tuple[List[Dict[str, Any]], List[Tuple[int, int]]]:
    """The bracket at each step of ``search``, replayed from its metrics through the iterator:
    the interval [a, b], its probes c and d, the resolution proposed and when its answer came;
    and the comparisons the search made."""
    low, high = search.get("min_resolution"), search.get("max_resolution")
    tol = search.get("tol")
    steps: List[Dict[str, Any]] = []
    notes: List[Tuple[int, int]] = []
    if type(low) is not int or type(high) is not int or not isinstance(tol, (int, float)):
        return steps, notes
    try:
        iterator = AurisectIterator(low, high, search.get("tol"))
        for resolution, answer in iterator:
            if resolution not in values or len(steps) > 10000:
                break
            # The bracket as the iterator holds it: a..b, and its probes c and d inside.
            a, b, c, d = (float(getattr(iterator, name)) for name in ("_a", "_b", "_c", "_d"))
            steps.append({"step": len(steps) + 1, "a": a, "b": b, "c": c, "d": d, "resolution": resolution,
                          "finished": finished.get(resolution)})
            answer(_Recorded(resolution, values[resolution], notes))
    except (ArithmeticError, ValueError, TypeError, AttributeError):
        pass
    return steps, notes


def analyse(document: Dict[str, Any]) -> Analysis:
    evaluations: List[Dict[str, Any]] = document.get("evaluations") or []
    searches: List[Dict[str, Any]] = document.get("searches") or []
    repeats = document.get("repeats")
    best = document.get("best_resolution")
    proposals = set(document.get("proposals") or [])
    minimize = document.get("direction") == "minimize"
    sign = -1.0 if minimize else 1.0
    # Each resolution's metric as the search saw it: the newest measurement, or the mean of its repeats.
    values: Dict[int, float] = {}
    finished: Dict[int, float] = {}
    newest: Dict[Tuple[int, Any], int] = {}
    for evaluation in evaluations:
        resolution = evaluation["resolution"]
        if evaluation.get("status") == "ok":
            newest[(resolution, evaluation.get("seed"))] = evaluation["order"]
            number = _float(evaluation.get("metric"))
            if repeats is None and evaluation.get("seed") is None:
                values[resolution] = -math.inf if number is None else number * sign
            if isinstance(evaluation.get("finished"), (int, float)):
                finished[resolution] = float(evaluation["finished"])
        elif evaluation.get("status") == "failed" and repeats is None:
            values[resolution] = -math.inf
    stats = {each["resolution"]: each for each in document.get("repeat_stats") or []}
    for resolution, each in stats.items():
        mean = _float(each.get("mean"))
        values[resolution] = -math.inf if each.get("failed") or mean is None else mean * sign
    superseded = sorted(set(evaluation["order"] for evaluation in evaluations if evaluation.get("status") == "ok")
                        - set(newest.values()))
    # Sets to look orders up in: a page of thousands of evaluations is made in one pass.
    superseded_orders = set(superseded)
    latest = searches[-1] if searches else None
    reused = []
    if latest is not None and isinstance(latest.get("started"), (int, float)):
        reused = [evaluation["order"] for evaluation in evaluations if evaluation.get("status") == "ok"
                  and evaluation["order"] not in superseded_orders
                  and isinstance(evaluation.get("finished"), (int, float))
                  and evaluation["finished"] < latest["started"]]
    reused_orders = set(reused)
    first_chosen = min((e["order"] for e in evaluations if e["resolution"] == best
                        and e.get("status") == "ok" and e.get("seed") is None), default=None)
    chosen_orders = {evaluation["order"] for evaluation in evaluations
                     if evaluation["resolution"] == best and evaluation.get("status") == "ok"
                     and (repeats is None and evaluation.get("seed") is None and evaluation["order"] == first_chosen
                          or repeats is not None and isinstance(evaluation.get("seed"), int)
                          and evaluation["seed"] < repeats)}
    marks: Dict[int, List[str]] = {}
    for evaluation in evaluations:
        words = ["best"] if evaluation["order"] in chosen_orders else []
        if evaluation.get("status") != "ok":
            words.append(str(evaluation.get("status")))
        if evaluation.get("speculative"):
            words.append("speculative")
            if proposals and evaluation["resolution"] not in proposals:
                words.append("wasted")
        if evaluation["order"] in reused_orders:
            words.append("reused")
        marks[evaluation["order"]] = words
    search = None
    for candidate in reversed(searches):
        if candidate.get("best_resolution") is not None:
            search = candidate
            break
    steps, comparisons = _replay(search, values, finished) if search is not None else ([], [])
    warnings = []
    for left, right in comparisons:
        one, other = stats.get(left), stats.get(right)
        if one is None or other is None:
            continue
        means = _float(one.get("mean")), _float(other.get("mean"))
        spreads = _float(one.get("stdev")), _float(other.get("stdev"))
        if None in means or None in spreads:
            continue
        if abs(means[0] - means[1]) < max(spreads[0], spreads[1]):  # type: ignore[operator,type-var]
            warnings.append("noise decided the comparison of %d (%s ± %s) with %d (%s ± %s): the means are closer"
                            " than a standard deviation" % (left, format_metric(one.get("mean")),
                                                            format_metric(one.get("stdev")), right,
                                                            format_metric(other.get("mean")),
                                                            format_metric(other.get("stdev"))))
    margin = _float(document.get("within")) or 0.0
    # The peak the search climbed: the highest, with a margin; else the choice.
    top = document.get("highest_resolution") if document.get("within") is not None else None
    for peak, value in other_peaks(sorted(values.items()), best if top is None else top, margin):
        warnings.append("the metric is not unimodal in resolution: a local best at %d (%s) apart from %s;"
                        " golden-section search assumes one peak and may have missed another"
                        % (peak, format_metric(value * sign), best))
    return Analysis(marks=marks, sentence=why(document), warnings=warnings, steps=steps,
                    comparisons=comparisons, superseded=superseded, reused=reused)


def why(document: Dict[str, Any]) -> str:
    """The sentence that says why the choice was made."""
    best = document.get("best_resolution")
    if best is None:
        return "Nothing was chosen: no search has ended with an evaluation that succeeded."
    minimize = document.get("direction") == "minimize"
    most, better = ("lowest", "smaller") if minimize else ("highest", "larger")
    means = " (the mean of %d repeats)" % document["repeats"] if document.get("repeats") else ""
    within = document.get("within")
    if within is None:
        return "%d was chosen: its metric %s%s is the %s the search found (%s is better)." % (
            best, format_metric(document.get("best_metric")), means, most, better)
    return ("%d was chosen: the smallest resolution whose metric %s%s is within %s of the %s, %s at %s"
            " (%s is better)." % (best, format_metric(document.get("best_metric")), means, format_metric(within),
                                  most, format_metric(document.get("highest_metric")),
                                  document.get("highest_resolution"), better))


def _metric_chart(document: Dict[str, Any], analysis: Analysis, metric: str) -> str:
    evaluations = document.get("evaluations") or []
    searches = document.get("searches") or []
    latest = searches[-1] if searches else {}
    resolutions = [evaluation["resolution"] for evaluation in evaluations]
    low, high = latest.get("min_resolution"), latest.get("max_resolution")
    if type(low) is not int or type(high) is not int:
        low, high = (min(resolutions), max(resolutions)) if resolutions else (0, 1)
    numbers = [value for value in (_float(evaluation.get("metric")) for evaluation in evaluations
                                   if evaluation.get("status") == "ok") if value is not None]
    for each in document.get("repeat_stats") or []:
        mean, spread = _float(each.get("mean")), _float(each.get("stdev")) or 0.0
        if mean is not None:
            numbers.extend([mean - spread, mean + spread])
    bottom, top = (min(numbers), max(numbers)) if numbers else (0.0, 1.0)
    pad = (top - bottom) * 0.08 or 0.5
    x = _Scale(float(low), float(high), LEFT + 6, WIDTH - RIGHT - 6)
    y = _Scale(bottom - pad, top + pad, HEIGHT - BOTTOM - 14, TOP + 6)
    parts = ['<defs><pattern id="hatch" width="6" height="6" patternUnits="userSpaceOnUse"'
             ' patternTransform="rotate(45)"><line x1="0" y1="0" x2="0" y2="6" class="hatch"/></pattern></defs>']
    parts.extend(_axes(x, y, "resolution", metric, integer_x=True))
    # Every stretch of the bounds with no evaluation in it.
    edges = sorted(set(resolutions) | {low, high})
    for start, end in zip(edges, edges[1:]):
        if end - start > 1 or start == low and start not in resolutions or end == high and end not in resolutions:
            parts.append('<rect class="never" x="%s" y="%d" width="%s" height="%d"><title>never evaluated: %d..%d'
                         '</title></rect>' % (x(start), TOP, max(x(end) - x(start), 0.5), HEIGHT - TOP - BOTTOM,
                                              start, end))
    interval = document.get("interval")
    if interval and all(_float(edge) is not None for edge in interval):
        parts.append('<rect class="interval" x="%s" y="%d" width="%s" height="%d"><title>final interval %s .. %s'
                     '</title></rect>' % (x(interval[0]), TOP, max(x(interval[1]) - x(interval[0]), 1.0),
                                          HEIGHT - TOP - BOTTOM, _tick_text(interval[0]), _tick_text(interval[1])))
    within, highest = _float(document.get("within")), _float(document.get("highest_metric"))
    if within is not None and highest is not None:
        parts.append('<rect class="band" x="%d" y="%s" width="%d" height="%s"><title>within %s of the highest'
                     '</title></rect>' % (LEFT, y(highest), WIDTH - LEFT - RIGHT,
                                          max(y(highest - within) - y(highest), 1.0), format_metric(within)))
    for edge in (low, high):
        parts.append('<line class="bound" x1="%s" x2="%s" y1="%d" y2="%d"/>' % (x(edge), x(edge), TOP,
                                                                               HEIGHT - BOTTOM))
    repeats = document.get("repeats")
    for each in document.get("repeat_stats") or []:
        mean, spread = _float(each.get("mean")), _float(each.get("stdev")) or 0.0
        if mean is None or each.get("failed"):
            continue
        cx = x(each["resolution"])
        parts.append('<g class="mean"><line x1="%s" x2="%s" y1="%s" y2="%s"/><rect x="%s" y="%s" width="8" height="8"'
                     ' transform="rotate(45 %s %s)"/><title>%d: mean %s ± %s of %d repeats</title></g>' % (
                         cx, cx, y(mean - spread), y(mean + spread), cx - 4, y(mean) - 4, cx, y(mean),
                         each["resolution"], format_metric(each.get("mean")), format_metric(each.get("stdev")),
                         each.get("count") or 0))
    labelled = len(evaluations) <= 60
    superseded = set(analysis.superseded)
    for evaluation in evaluations:
        order, status = evaluation["order"], str(evaluation.get("status"))
        words = analysis.marks.get(order, [])
        value = _float(evaluation.get("metric")) if status == "ok" else None
        seed = evaluation.get("seed")
        # The repeats of a resolution side by side, in the order of their seeds.
        cx = x(evaluation["resolution"]) + (0.0 if not repeats or seed is None else round((seed - (repeats - 1) / 2) * 2.5, 1))
        cy = y(value) if value is not None else HEIGHT - BOTTOM - 6
        kind = " ".join(["mark", status] + [word for word in words if word != status]
                        + (["superseded"] if order in superseded else []))
        attributes = 'data-order="%d" data-resolution="%d" data-status="%s"%s' % (
            order, evaluation["resolution"], text(status), "" if seed is None else ' data-seed="%d"' % seed)
        title = "#%d: resolution %d%s, %s%s" % (order, evaluation["resolution"],
                                                "" if seed is None else " seed %d" % seed,
                                                format_metric(evaluation.get("metric")) if status == "ok" else status,
                                                " (%s)" % ", ".join(words) if words else "")
        if status == "failed":
            shape = '<path d="M%s %sl8 8m0 -8l-8 8"/>' % (cx - 4, cy - 4)
        elif status == "interrupted":
            shape = '<line x1="%s" x2="%s" y1="%s" y2="%s"/>' % (cx, cx, cy - 6, cy + 6)
        else:
            shape = '<circle cx="%s" cy="%s" r="%s"/>' % (cx, cy, 3 if repeats else 4)
        label = '<text x="%s" y="%s" class="order">%d</text>' % (cx + 6, cy - 6, order) if labelled else ""
        parts.append('<g class="%s" %s tabindex="0">%s%s<title>%s</title></g>' % (kind, attributes, shape, label,
                                                                                  text(title)))
    best = document.get("best_resolution")
    if best is not None:
        chosen = _float(document.get("best_metric"))
        if chosen is not None:
            parts.append('<path class="best" d="%s"><title>chosen: %d</title></path>' % (_star(x(best), y(chosen)),
                                                                                      best))
        peak = document.get("highest_resolution")
        if document.get("within") is not None and peak is not None and peak != best and highest is not None:
            parts.append('<path class="highest" d="M%s %sl6 10h-12z"><title>highest: %d</title></path>'
                         % (x(peak), y(highest) - 6, peak))
    return _svg("%s against resolution" % metric, parts)


def _star(cx: float, cy: float) -> str:
    points = []
    for index in range(10):
        radius = 9 if index % 2 == 0 else 4
        angle = math.pi / 2 + index * math.pi / 5
        points.append("%.1f %.1f" % (cx + radius * math.cos(angle), cy - radius * math.sin(angle)))
    return "M" + "L".join(points) + "Z"


def _bracket_charts(steps: List[Dict[str, Any]], tol: Any) -> str:
    if not steps:
        return '<p class="none">No bracket to show: no search has ended whose steps can be replayed.</p>'
    low = min(step["a"] for step in steps)
    high = max(step["b"] for step in steps)
    charts = []
    times = [step["finished"] for step in steps if isinstance(step.get("finished"), float)]
    for against in ("step", "time"):
        if against == "time" and len(times) != len(steps):
            continue
        if against == "step":
            values = [float(step["step"]) for step in steps]
            label = "step"
        else:
            start = min(times)
            values = [step["finished"] - start for step in steps]
            label = "seconds since the first answer"
        x = _Scale(low, high, LEFT + 6, WIDTH - RIGHT - 6)
        y = _Scale(min(values), max(values), TOP + 8, HEIGHT - BOTTOM - 8)
        parts = _axes(x, y, "resolution", label)
        for step, at in zip(steps, values):
            parts.append('<g class="step"><line x1="%s" x2="%s" y1="%s" y2="%s"/><circle cx="%s" cy="%s" r="3"/>'
                         '<circle cx="%s" cy="%s" r="3"/><title>step %d: interval %.2f .. %.2f, probes %.2f and'
                         ' %.2f, asked %d</title></g>' % (x(step["a"]), x(step["b"]), y(at), y(at), x(step["c"]),
                                                          y(at), x(step["d"]), y(at), step["step"], step["a"],
                                                          step["b"], step["c"], step["d"], step["resolution"]))
        charts.append(_svg("the bracket against %s (tolerance %s)" % (against, format_metric(tol)), parts))
    return "".join(charts)


def _cost_charts(document: Dict[str, Any]) -> str:
    evaluations = [evaluation for evaluation in document.get("evaluations") or []
                   if _float(evaluation.get("seconds")) is not None]
    if not evaluations:
        return ""
    resolutions = [evaluation["resolution"] for evaluation in evaluations]
    seconds = [float(evaluation["seconds"]) for evaluation in evaluations]
    x = _Scale(float(min(resolutions)), float(max(resolutions)), LEFT + 6, WIDTH - RIGHT - 6)
    y = _Scale(0.0, max(seconds) * 1.1 or 1.0, HEIGHT - BOTTOM, TOP + 4)
    parts = _axes(x, y, "resolution", "seconds", integer_x=True)
    parts.extend('<circle class="cost %s" cx="%s" cy="%s" r="2.5" data-order="%d"/>' % (
        text(evaluation.get("status")), x(evaluation["resolution"]), y(float(evaluation["seconds"])),
        evaluation["order"]) for evaluation in evaluations)
    charts = [_svg("seconds per evaluation against resolution", parts)]
    spent, best, line = 0.0, None, []  # type: Tuple[float, Optional[float], List[Tuple[float, float]]]
    minimize = document.get("direction") == "minimize"
    for evaluation in evaluations:
        spent += float(evaluation["seconds"])
        value = _float(evaluation.get("metric")) if evaluation.get("status") == "ok" else None
        if value is not None and (best is None or (value < best if minimize else value > best)):
            best = value
        if best is not None:
            line.append((spent, best))
    if line:
        x = _Scale(0.0, line[-1][0], LEFT + 6, WIDTH - RIGHT - 6)
        y = _Scale(min(value for _, value in line), max(value for _, value in line), HEIGHT - BOTTOM - 8, TOP + 8)
        parts = _axes(x, y, "seconds of compute spent", "best so far")
        parts.append('<polyline class="so-far" points="%s"/>' % " ".join("%s,%s" % (x(a), y(b)) for a, b in line))
        charts.append(_svg("compute spent against the best so far", parts))
    return "".join(charts)


def _when(seconds: Any) -> str:
    if not isinstance(seconds, (int, float)) or not math.isfinite(seconds):
        return "-"
    try:
        return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(seconds))
    except (OverflowError, ValueError, OSError):
        return "-"


def _table(header: Sequence[str], rows: Iterable[str], kind: str) -> str:
    return '<table class="%s"><thead><tr>%s</tr></thead><tbody>%s</tbody></table>' % (
        kind, "".join("<th>%s</th>" % text(name) for name in header), "".join(rows))


def _cells(*values: Any) -> str:
    return "".join("<td>%s</td>" % text(value) for value in values)


def search_status(search: Dict[str, Any], now: Optional[float]) -> str:
    status = str(search.get("status"))
    return status if status in STATUSES else text(status)


def _key_section(index: int, document: Dict[str, Any], metric: str, details: Dict[str, Any],
                 claims: Optional[List[Dict[str, Any]]], now: Optional[float]) -> str:
    analysis = analyse(document)
    evaluations = document.get("evaluations") or []
    searches = document.get("searches") or []
    key = document.get("key") or ""
    out = ['<section class="key" id="key-%d" data-key-index="%d"><h2>%s</h2>' % (index, index, text(key))]
    out.append('<p class="why">%s</p>' % text(analysis.sentence))
    facts = []
    for name, label in (("direction", "direction"), ("step", "step"), ("budget", "budget"),
                        ("metric_line", "metric line"), ("stopped", "stopped")):
        if document.get(name) is not None:
            facts.append("<dt>%s</dt><dd>%s</dd>" % (text(label), text(json.dumps(jsonable(document[name]))
                                                                       if not isinstance(document[name], str)
                                                                       else document[name])))
    if facts:
        out.append('<dl class="facts">%s</dl>' % "".join(facts))
    if analysis.warnings:
        out.append('<ul class="warnings">%s</ul>' % "".join('<li class="warning">warning: %s</li>' % text(warning)
                                                            for warning in analysis.warnings))
    out.append("<h3>Searches</h3>")
    out.append(_table(("status", "started", "finished", "bounds", "tolerance", "best", "metric"), (
        '<tr class="search %s">%s</tr>' % (search_status(search, now), _cells(
            search.get("status"), _when(search.get("started")), _when(search.get("finished")),
            "%s .. %s" % (format_metric(search.get("min_resolution")), format_metric(search.get("max_resolution"))),
            format_metric(search.get("tol")), "-" if search.get("best_resolution") is None
            else search.get("best_resolution"), format_metric(search.get("best_metric"))))
        for search in searches[-200:]), "searches"))
    if len(searches) > 200:
        out.append('<p class="none">The %d older searches are in the data of this page.</p>' % (len(searches) - 200))
    if claims is not None:
        out.append("<h3>In progress</h3>")
        if not claims:
            out.append('<p class="none">No evaluation is in progress.</p>')
        else:
            from .owners import DEAD_AFTER_SECONDS

            rows = []
            for claim in claims:
                beat = claim.get("heartbeat")
                stale = now is not None and (beat is None or now - beat > DEAD_AFTER_SECONDS)
                rows.append('<tr class="claim%s">%s</tr>' % (" stale" if stale else "", _cells(
                    claim["resolution"], "-" if claim.get("seed") is None else claim["seed"],
                    "%.0f s" % (now - claim["started"]) if now is not None else "-",
                    claim.get("host") or "?", claim.get("pid") or "?", "stale" if stale else "running")))
            out.append(_table(("resolution", "seed", "elapsed", "host", "process", "state"), rows, "claims"))
    out.append("<h3>%s against resolution</h3>" % text(metric))
    out.append(_metric_chart(document, analysis, metric))
    out.append('<p class="legend">Filled: an evaluation the search used; ringed: <b>speculative</b> (ran ahead, used);'
               ' hollow: <b>wasted</b> (ran ahead, not needed); cross: failed; bar: interrupted; hatched: never'
               ' evaluated; green: the final interval; purple: the margin band; star: the choice; triangle: the'
               ' highest; diamonds: means ± standard deviation of repeats.</p>')
    out.append("<h3>The bracket narrowing</h3>")
    latest = searches[-1] if searches else {}
    out.append(_bracket_charts(analysis.steps, latest.get("tol")))
    out.append("<h3>Cost</h3>")
    out.append(_cost_charts(document))
    stats = document.get("repeat_stats") or []
    if stats:
        out.append("<h3>Repeats</h3>")
        out.append(_table(("resolution", "mean", "stdev", "count", "failed"), (
            '<tr data-resolution="%d">%s</tr>' % (each["resolution"], _cells(
                each["resolution"], format_metric(each.get("mean")), format_metric(each.get("stdev")),
                each.get("count"), each.get("failed"))) for each in stats), "repeats"))
    superseded = set(analysis.superseded)
    reused = set(analysis.reused)
    out.append("<h3>Evaluations</h3>")
    if reused:
        out.append('<p class="provenance">%d answers reused from the journal, measured before the latest search'
                   ' (marked reused, with when they were measured).</p>' % len(reused))
    header = ("order", "resolution", "seed", "metric", "status", "marks", "seconds", "finished", "worker")

    def row(evaluation: Dict[str, Any]) -> str:
        seed = evaluation.get("seed")
        return '<tr class="evaluation" data-order="%d" data-resolution="%d" data-status="%s"%s>%s</tr>' % (
            evaluation["order"], evaluation["resolution"], text(evaluation.get("status")),
            "" if seed is None else ' data-seed="%d"' % seed, _cells(
                evaluation["order"], evaluation["resolution"], "-" if seed is None else seed,
                format_metric(evaluation.get("metric")), evaluation.get("status"),
                " ".join(analysis.marks.get(evaluation["order"], [])), "%.2f" % (_float(evaluation.get("seconds"))
                                                                                  or 0.0),
                _when(evaluation.get("finished")), evaluation.get("worker") or ""))

    current = [evaluation for evaluation in evaluations if evaluation["order"] not in superseded]
    current.sort(key=lambda evaluation: (evaluation["resolution"], -1 if evaluation.get("seed") is None
                                         else evaluation["seed"], evaluation["order"]))
    out.append(_table(header, map(row, current), "evaluations"))
    older = [evaluation for evaluation in evaluations if evaluation["order"] in superseded]
    if older:
        out.append("<h3>Older measurements</h3><p class=\"provenance\">Measured again later (with --fresh):"
                   " the search took the newer ones.</p>")
        out.append(_table(header, map(row, older), "evaluations older"))
    out.append('<aside class="detail" aria-live="polite"><p class="none">%s</p></aside>' % (
        "Click an evaluation to see its command and output." if details else
        "Click an evaluation to see it (no command output is kept for this key)."))
    out.append("</section>")
    return "".join(out)


def body(page: Page) -> str:
    """The page's content: the list of keys, then a section for each."""
    out = []
    if page.waiting is not None:
        out.append('<p class="waiting">%s</p>' % text(page.waiting))
    if len(page.documents) != 1 or not page.single:
        out.append('<nav><h2>Searches in %s</h2><ul>%s</ul></nav>' % (text(page.journal), "".join(
            '<li><a href="#key-%d">%s</a> <span class="status">%s</span></li>' % (
                index, text(document.get("key") or ""),
                text(((document.get("searches") or [{}])[-1]).get("status", "no search")))
            for index, document in enumerate(page.documents))))
    for index, document in enumerate(page.documents):
        details = page.outputs[index] if index < len(page.outputs) else {}
        claims = page.claims[index] if page.claims is not None and index < len(page.claims) else None
        metric = page.metric_names[index] if index < len(page.metric_names) else "metric"
        out.append(_key_section(index, document, metric, details, claims, page.now))
    return "".join(out)


def data(page: Page) -> Any:
    """What ``search-data`` holds: the key's document as ``show --json`` prints it, or the list
    of them."""
    return page.documents[0] if page.single and len(page.documents) == 1 else page.documents


def _hash(script: str) -> str:
    return "'sha256-%s'" % base64.b64encode(hashlib.sha256(script.encode("utf-8")).digest()).decode("ascii")


def render(page: Page, live: bool = False, content: Optional[str] = None) -> str:
    """The whole page as HTML; ``content``: its :func:`body`, where the caller has made it."""
    policy = ("default-src 'none'; style-src 'unsafe-inline'; script-src %s; connect-src %s; img-src 'none';"
              " base-uri 'none'; form-action 'none'" % (_hash(SCRIPT), "'self'" if live else "'none'"))
    return ('<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
            '<meta http-equiv="Content-Security-Policy" content="%s">'
            '<meta name="viewport" content="width=device-width, initial-scale=1">'
            '<meta name="referrer" content="no-referrer">'
            '<title>resolution-search: %s</title><style>%s</style></head>'
            '<body data-live="%s" data-poll="%d"><header><h1>resolution-search</h1><p>%s</p></header>'
            '<main id="report">%s</main>'
            '<script type="application/json" id="search-data">%s</script>'
            '<script type="application/json" id="search-outputs">%s</script>'
            '<script>%s</script></body></html>\n' % (
                policy, text(page.journal), STYLE, "1" if live else "", POLL_MILLISECONDS,
                "live from %s" % text(page.journal) if live else "journal %s" % text(page.journal),
                body(page) if content is None else content, embedded_json(data(page)),
                embedded_json(page.outputs), SCRIPT))


STYLE = """
body{font:14px/1.4 system-ui,sans-serif;margin:1em 2em;color:#222;max-width:70em}
h1{font-size:1.4em;margin:0}h2{font-size:1.1em;word-break:break-all}h3{font-size:1em;margin:1.2em 0 .3em}
table{border-collapse:collapse;margin:.3em 0;font-variant-numeric:tabular-nums}
td,th{border-bottom:1px solid #ddd;padding:1px 8px;text-align:right;white-space:nowrap}
th{background:#f4f4f4}tr.evaluation{cursor:pointer}tr.selected td{background:#fff3b0}
.chart{width:100%;max-width:46em;height:auto;display:block;border:1px solid #eee;margin:.3em 0}
.frame{fill:none;stroke:#999}.grid{stroke:#eee}.tick{font-size:10px;fill:#555}.label{font-size:11px;fill:#333}
.never{fill:url(#hatch)}.hatch{stroke:#ccc;stroke-width:1}.interval{fill:#2ca02c;fill-opacity:.15}
.band{fill:#9467bd;fill-opacity:.14}.bound{stroke:#777;stroke-dasharray:4 3}
.order,.best,.highest,.never,.interval,.band,.bound{pointer-events:none}.mark{cursor:pointer}.mark circle{fill:#1f77b4}.mark.speculative circle{stroke:#ff7f0e;stroke-width:2}
.mark.wasted circle{fill:#fff;stroke:#ff7f0e;stroke-width:1.5}.mark.failed path{stroke:#d62728;stroke-width:2}
.mark.interrupted line{stroke:#777;stroke-width:2}.mark.superseded circle{fill:#bbb}
.mark.selected circle,.mark.selected path{stroke:#000;stroke-width:2.5}.order{font-size:9px;fill:#333}
.mean line{stroke:#1f77b4}.mean rect{fill:#1f77b4}.best{fill:gold;stroke:#000}.highest{fill:none;stroke:#000}
.step line{stroke:#2ca02c;stroke-width:2}.step circle{fill:#1f77b4}.cost{fill:#1f77b4}.cost.failed{fill:#d62728}
.so-far{fill:none;stroke:#1f77b4;stroke-width:1.5}.warning{color:#a33}.why{font-weight:600}
.detail{border:1px solid #ccc;padding:.5em;margin:.5em 0;background:#fafafa;position:sticky;bottom:0;max-height:45vh;overflow:auto}
.detail pre{white-space:pre-wrap;word-break:break-all;max-height:20em;overflow:auto;background:#fff;padding:.3em}
.stale td{color:#a33}.none,.legend,.provenance{color:#555}.waiting{color:#a60}
dl.facts{display:grid;grid-template-columns:max-content auto;gap:0 1em}dd{margin:0}
@media print{.detail{display:none}.chart{page-break-inside:avoid;border:none}body{margin:0}
section.key{page-break-before:auto}tr{page-break-inside:avoid}}
"""

# The page's only script: a click on an evaluation shows it, and a live page asks for what is
# new, keeping the selection and the scroll. Every text it writes goes through textContent.
SCRIPT = r"""
(function(){
"use strict";
var selected=null;
function read(id){try{return JSON.parse(document.getElementById(id).textContent);}catch(e){return null;}}
var outputs=read("search-outputs")||[];
function docs(){var d=read("search-data");return Array.isArray(d)?d:[d];}
function el(tag,text){var e=document.createElement(tag);if(text!==undefined)e.textContent=text;return e;}
function show(section,order){
  var index=+section.getAttribute("data-key-index");
  var doc=docs()[index]||{};var ev=null;
  (doc.evaluations||[]).forEach(function(e){if(e.order===order)ev=e;});
  var aside=section.querySelector(".detail");if(!aside||!ev)return;
  while(aside.firstChild)aside.removeChild(aside.firstChild);
  aside.appendChild(el("h4","evaluation "+order+": resolution "+ev.resolution+(ev.seed===null||ev.seed===undefined?"":" seed "+ev.seed)));
  var out=(outputs[index]||{})[String(order)];
  var dl=el("dl");dl.className="facts";
  function fact(n,v){dl.appendChild(el("dt",n));dl.appendChild(el("dd",v));}
  fact("status",String(ev.status));fact("metric",String(ev.metric));
  fact("seconds",typeof ev.seconds==="number"?ev.seconds.toFixed(2):String(ev.seconds));
  if(ev.error)fact("error",String(ev.error));
  if(out){fact("command",out.command.join(" "));
    fact("exit status",out.timed_out?"timed out":String(out.returncode));
    fact("metric line",out.metric_line===null?"-":out.metric_line);}
  aside.appendChild(dl);
  if(out){aside.appendChild(el("h5","stdout (its last 4 KiB)"));aside.appendChild(el("pre",out.stdout));
    aside.appendChild(el("h5","stderr (its last 4 KiB)"));aside.appendChild(el("pre",out.stderr));}
  else aside.appendChild(el("p","No command output is kept for this evaluation."));
  section.querySelectorAll(".selected").forEach(function(n){n.classList.remove("selected");});
  section.querySelectorAll('[data-order="'+order+'"]').forEach(function(n){n.classList.add("selected");});
}
function reselect(){if(!selected)return;var s=document.getElementById(selected.section);if(s)show(s,selected.order);}
document.addEventListener("click",function(event){
  var node=event.target.closest?event.target.closest("[data-order]"):null;
  var section=node&&node.closest("section.key");if(!node||!section)return;
  selected={section:section.id,order:+node.getAttribute("data-order")};reselect();
});
document.addEventListener("keydown",function(event){
  if(event.key==="Enter"&&event.target.getAttribute&&event.target.getAttribute("data-order")!==null)event.target.dispatchEvent(new MouseEvent("click",{bubbles:true}));
});
if(document.body.getAttribute("data-live")!=="1")return;
var version=null,wait=+document.body.getAttribute("data-poll")||1000;
function poll(){
  var request=new XMLHttpRequest();
  request.open("GET","/data"+(version===null?"":"?after="+encodeURIComponent(version)));
  request.onload=function(){
    if(request.status===200){var update;try{update=JSON.parse(request.responseText);}catch(e){update=null;}
      if(update&&update.version!==version){
        var x=window.scrollX,y=window.scrollY;version=update.version;
        document.getElementById("report").innerHTML=update.html;
        document.getElementById("search-data").textContent=JSON.stringify(update.data);
        document.getElementById("search-outputs").textContent=JSON.stringify(update.outputs);
        outputs=update.outputs||[];reselect();window.scrollTo(x,y);
        document.body.setAttribute("data-version",String(version));}}
    setTimeout(poll,wait);};
  request.onerror=function(){setTimeout(poll,wait*3);};
  request.send();
}
poll();
})();
"""
