"""What a search returns: its evaluations and its result, and the JSON form of a metric.

The command line's JSON and :meth:`SearchResult.to_dict` give metrics through
the one function :func:`json_metric`. In a notebook a result shows as the
command line's table (:meth:`SearchResult._repr_html_`), draws as its plot
(:meth:`SearchResult.plot`, with matplotlib) and becomes a pandas DataFrame
(:meth:`SearchResult.to_frame`); matplotlib and pandas are imported only there.
"""

from __future__ import annotations

import importlib
import math
import numbers
import statistics
from dataclasses import asdict, dataclass, field, fields
from decimal import Decimal
from fractions import Fraction
from typing import Any, Dict, Iterable, List, Optional, Tuple

__all__ = ["Evaluation", "SearchResult", "RepeatStats", "Interrupted", "json_metric"]


TO_FRAME_NEEDS_PANDAS = "SearchResult.to_frame() needs pandas: pip install pandas"


class Interrupted(Exception):
    """Raised by an objective whose evaluation was stopped before it finished (the command it
    ran was killed by a Ctrl-C, say): it is journaled as interrupted, not as failed, and a later
    search evaluates the resolution again."""


@dataclass(frozen=True)
class Evaluation:
    """One evaluation of the objective, or one answer taken from the journal."""

    resolution: int
    metric: Any
    seconds: float
    speculative: bool
    from_journal: bool
    failed: bool
    error: Optional[str]
    worker: Optional[str]
    # Stopped before it finished (journaled as interrupted, evaluated again by a later search).
    interrupted: bool = False
    # The seed of a repeat; None in a search without repeats.
    seed: Optional[int] = None


@dataclass(frozen=True)
class RepeatStats:
    """The repeats of one resolution: the mean, the sample standard deviation (None for fewer
    than two) and the count of those measured, and how many failed."""

    resolution: int
    mean: Any
    stdev: Any
    count: int
    failed: int = 0

    @staticmethod
    def of(evaluations: Iterable[Evaluation]) -> List[RepeatStats]:
        """The statistics of each resolution among ``evaluations``, by resolution; an interrupted
        evaluation counts in neither."""
        return summarize((evaluation.resolution, evaluation.metric, evaluation.failed)
                         for evaluation in evaluations if not evaluation.interrupted)


def summarize(outcomes: Iterable[Tuple[int, Any, bool]]) -> List[RepeatStats]:
    """:class:`RepeatStats` of (resolution, metric, failed) outcomes, by resolution."""
    metrics: Dict[int, List[Any]] = {}
    failures: Dict[int, int] = {}
    for resolution, metric, failed in outcomes:
        metrics.setdefault(resolution, [])
        if failed:
            failures[resolution] = failures.get(resolution, 0) + 1
        else:
            metrics[resolution].append(metric)
    return [RepeatStats(resolution, _statistic(statistics.mean, values),
                        _statistic(statistics.stdev, values) if len(values) > 1 else None,
                        len(values), failures.get(resolution, 0))
            for resolution, values in sorted(metrics.items())]


def _statistic(function: Any, values: List[Any]) -> Any:
    if not values:
        return None
    try:
        return function(values)
    except (TypeError, ValueError, ArithmeticError):
        # Metrics that are no numbers: the search has refused them already.
        return None


@dataclass
class SearchResult:
    """What a search found and how it got there."""

    best_resolution: int
    best_metric: Any
    proposals: List[int]
    evaluations: List[Evaluation]
    interval: Tuple[float, float]
    evaluated: int
    reused: int
    wasted: int
    key: Optional[str] = None
    # Evaluations still running in an executor of the caller's when the search returned.
    running: List[int] = field(default_factory=list)
    # The highest metric evaluated; the best is the choice (the same without a margin).
    highest_resolution: Optional[int] = None
    highest_metric: Any = None
    within: Any = None
    repeats: Optional[int] = None
    repeat_stats: List[RepeatStats] = field(default_factory=list)
    # The search's bounds, (min_resolution, max_resolution).
    bounds: Optional[Tuple[int, int]] = None

    def __repr__(self) -> str:
        return ("SearchResult(best_resolution=%r, best_metric=%r, interval=(%r, %r), proposals=%r,"
                " evaluated=%d, reused=%d, wasted=%d, key=%r, evaluations=<%d>%s)"
                % (self.best_resolution, self.best_metric, self.interval[0], self.interval[1],
                   self.proposals, self.evaluated, self.reused, self.wasted, self.key,
                   len(self.evaluations), ", running=%r" % (self.running,) if self.running else ""))

    def to_dict(self) -> Dict[str, Any]:
        """The result as plain JSON data, metrics as :func:`json_metric` gives them."""
        evaluations = []
        stats = [dict(asdict(each), mean=json_metric(each.mean), stdev=json_metric(each.stdev))
                 for each in self.repeat_stats]
        for evaluation in self.evaluations:
            entry = asdict(evaluation)
            entry["metric"] = json_metric(evaluation.metric)
            evaluations.append(entry)
        return {
            "best_resolution": self.best_resolution,
            "best_metric": json_metric(self.best_metric),
            "proposals": list(self.proposals),
            "evaluations": evaluations,
            "interval": [json_metric(self.interval[0]), json_metric(self.interval[1])],
            "evaluated": self.evaluated,
            "reused": self.reused,
            "wasted": self.wasted,
            "key": self.key,
            "running": list(self.running),
            "highest_resolution": self.highest_resolution,
            "highest_metric": json_metric(self.highest_metric),
            "within": json_metric(self.within),
            "repeats": self.repeats,
            "repeat_stats": stats,
            "bounds": None if self.bounds is None else list(self.bounds),
        }

    def plot(self, ax: Any = None, metric_name: Optional[str] = None) -> Any:
        """Draws the search on the matplotlib Axes ``ax`` (by default the current Axes,
        ``pyplot.gca()``) as ``resolution-search run --plot`` draws its metrics, and returns
        ``ax``. ``metric_name`` names the y axis (default "metric"). Needs matplotlib."""
        from .plot import current_axes, draw_axes
        from .report import summary_from_result

        if ax is None:
            ax = current_axes()
        summary = summary_from_result(self, bounds=self.bounds, metric_name=metric_name or "metric")
        return draw_axes(summary, ax)

    def to_frame(self) -> Any:
        """The evaluations as a pandas DataFrame, one row per evaluation in the order they
        finished (the index, ``order``, counts from 1 as the table's column does), one column per
        field of :class:`Evaluation`. Needs pandas."""
        try:
            pandas = importlib.import_module("pandas")
        except ImportError as error:
            raise ImportError(TO_FRAME_NEEDS_PANDAS) from error
        columns = [each.name for each in fields(Evaluation)]
        rows = [[getattr(evaluation, name) for name in columns] for evaluation in self.evaluations]
        index = pandas.RangeIndex(1, len(rows) + 1, name="order")
        return pandas.DataFrame(rows, columns=columns, index=index)

    def _repr_html_(self) -> str:
        """The command line's table of the result, as HTML, every text escaped: how a notebook
        shows a result."""
        from .report import html_table, summary_from_result

        return html_table(summary_from_result(self, bounds=self.bounds))


def json_metric(metric: Any) -> Any:
    """A metric as JSON holds it: a number exactly as it is (an int of any size too), null for an
    infinity or a NaN (strict JSON has neither), and the repr of anything else."""
    if metric is None or isinstance(metric, (bool, str)):
        return metric
    if isinstance(metric, numbers.Integral):
        return int(metric)
    if isinstance(metric, (numbers.Real, Decimal)):
        try:
            value = float(metric)
        except (TypeError, ValueError, OverflowError):
            return _text(metric)
        if not math.isfinite(value):
            # JSON has no infinities and no NaN.
            return None if isinstance(metric, float) else _text(metric)
        exact = Decimal(value) == metric if isinstance(metric, Decimal) else Fraction(value) == metric
        return value if exact else _text(metric)
    return _text(metric)


def _text(metric: Any) -> str:
    try:
        return repr(metric)
    except ValueError:
        # A Fraction beyond the interpreter's limit on the digits of an int's text.
        return "<%s too large to show>" % type(metric).__name__
