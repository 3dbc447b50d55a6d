"""Metric against resolution, drawn with matplotlib to a file or on Axes of the caller's.

matplotlib is an optional extra: this module imports it only inside its
functions, and the command line imports this module only when a plot is
asked for.

The figure has two panels sharing the resolution axis: above, every
evaluation's metric (failures as crosses along the bottom edge, the means of
repeats with their standard deviations, the final interval, the margin's band
below the highest metric and the choice); below, the seconds each evaluation
took. The axis spans the search's bounds, so that what was never evaluated
shows as such. :func:`draw_axes` draws on given Axes (the upper panel, and the
lower one where given), for the file and for :meth:`.SearchResult.plot`.
"""

# matplotlib before 3.8 (the last that runs on CPython 3.8) has no type
# information; from 3.8 on it has.
# mypy: disable-error-code="import-untyped,unused-ignore"

from __future__ import annotations

import math
import os
from typing import Any, Callable, Dict, List, Optional, Tuple

from .report import Row, Summary, best_order, finite_number
from .values import shown

EXTRA = "ovra-resolution-search[plot]"
MISSING_MESSAGE = "plotting needs matplotlib, which is not installed: pip install '%s'" % EXTRA
FORMATS = (".png", ".svg", ".pdf")
FIGURE_INCHES = (8.0, 5.0)
DPI = 100  # a PNG is therefore 800 x 500 pixels

ORDER_LEGEND = "n: order in which the evaluation finished"
# Failures and interruptions have no metric: drawn this far up the axes, in axes coordinates.
_BOTTOM = 0.03
# The order labels: font size, and the gap between a label and its point's marker, in points.
_LABEL_SIZE = 7
_LABEL_GAP = 2.0
# The radius of each kind of marker, in points: a label keeps clear of them all.
_MARKER_RADIUS = 4.0
_STAR_RADIUS = 9.0
# A title longer than this keeps its start (the program and its script) and its end.
TITLE_CHARACTERS = 70
# The share of the figure's width left to the data; the legend stands to its right.
_DATA_WIDTH = 0.7
NOISE_NOTE = "one run per resolution: differences may be noise (--repeats K measures it)"


class PlotUnavailable(RuntimeError):
    """matplotlib is not installed."""


def require_matplotlib() -> None:
    """Raises :class:`PlotUnavailable` unless matplotlib can be imported."""
    try:
        import matplotlib  # noqa: F401
    except ImportError as error:
        raise PlotUnavailable(MISSING_MESSAGE) from error


_number = finite_number


def plot_summary(summary: Summary, path: str) -> None:
    """Draws every evaluation of ``summary`` into ``path`` (.png, .svg or .pdf)."""
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in FORMATS:
        raise ValueError("a plot is a .png, .svg or .pdf file, not %r" % path)
    draw(summary).savefig(path, dpi=DPI)


def draw(summary: Summary) -> Any:
    """The figure of ``summary``: its first axes the metrics, its second the seconds. A figure
    of its own on the Agg canvas, outside pyplot: the caller's backend and figures are left as
    they are, and nothing needs closing."""
    require_matplotlib()
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=FIGURE_INCHES, dpi=DPI)
    FigureCanvasAgg(figure)
    axes, timing = figure.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [3, 1]})
    # The legend goes beside the panels, never over the data.
    draw_axes(summary, axes, timing, settle=lambda: figure.tight_layout(rect=(0.0, 0.0, _DATA_WIDTH, 1.0)))
    return figure


def current_axes() -> Any:
    """The current Axes of pyplot (made, with its figure, when there is none): where a result
    of a notebook draws by default, with the backend the notebook chose."""
    require_matplotlib()
    from matplotlib import pyplot

    return pyplot.gca()


def draw_axes(summary: Summary, axes: Any, timing: Any = None,
              settle: Optional[Callable[[], None]] = None) -> Any:
    """Draws the metrics of ``summary`` on the matplotlib Axes ``axes`` and, given the Axes
    ``timing``, the seconds of each evaluation on that one; returns ``axes``. ``settle`` lays
    the figure out (``figure.tight_layout``) before the order labels are placed, which are
    moved apart by where they land on the figure."""
    drawing = _Drawing(summary, axes, timing)
    drawing.draw()
    if settle is not None:
        settle()
    drawing.finish()
    return axes


class _Drawing:
    def __init__(self, summary: Summary, axes: Any, timing: Any) -> None:
        self.summary = summary
        self.axes = axes
        self.timing = timing
        self.measured: List[Tuple[Row, float]] = []
        self.failed: List[Row] = []
        self.interrupted: List[Row] = []
        for row in summary.rows:
            value = None if row.failed or row.interrupted else _number(row.metric)
            if row.interrupted:
                self.interrupted.append(row)
            elif value is None:
                self.failed.append(row)
            else:
                self.measured.append((row, value))
        # Where each resolution's metric is drawn: its value, or the mean of its repeats.
        self.where: Dict[int, float] = {row.resolution: value for row, value in self.measured}
        for each in summary.stats:
            mean = _number(each.mean)
            if mean is not None and not each.failed:
                self.where[each.resolution] = mean
            elif each.failed:
                self.where.pop(each.resolution, None)
        # Order labels to place: (text, x, y, in axes coordinates for y).
        self.labels: List[Tuple[str, float, float, bool]] = []

    def draw(self) -> None:
        axes = self.axes
        self.bounds()
        if self.summary.interval is not None:
            axes.axvspan(self.summary.interval[0], self.summary.interval[1], color="tab:green",
                         alpha=0.15, label="final interval")
        self.band()
        self.points()
        self.repeats()
        self.failures()
        self.choice()
        self.seconds()
        from matplotlib.ticker import MaxNLocator

        axes.xaxis.set_major_locator(MaxNLocator(integer=True))
        lower = self.summary.direction == "minimize"
        axes.set_ylabel(shown(self.summary.metric_name) + (" (minimized)" if lower else ""))
        (axes if self.timing is None else self.timing).set_xlabel("resolution")
        if self.summary.key:
            axes.set_title(short_title(shown(self.summary.key)), fontsize=10)
        axes.grid(True, alpha=0.3)

    def finish(self) -> None:
        self.place_labels()
        if self.summary.rows or self.summary.interval is not None:
            self.axes.legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0, fontsize=7)
        if self.summary.repeats is None and len(self.measured) >= 3 and self.timing is not None:
            # Without repeats nothing tells a peak from the seed's noise: said beside the seconds
            # panel of the file's figure (an Axes of a notebook's holds the metrics alone).
            self.timing.text(1.02, 0.0, NOISE_NOTE, transform=self.timing.transAxes, fontsize=7,
                             va="bottom", ha="left", wrap=True, color="dimgray")

    def resolutions(self) -> List[int]:
        return [row.resolution for row in self.summary.rows]

    def bounds(self) -> None:
        """The resolution axis spans the bounds of the search (or, unknown, every evaluation);
        the parts of it never evaluated are hatched."""
        evaluated = self.resolutions()
        bounds = self.summary.bounds
        if bounds is None:
            if not evaluated:
                return
            low, high = min(evaluated), max(evaluated)
        else:
            low, high = bounds
        pad = max(0.5, (high - low) * 0.02)
        self.axes.set_xlim(low - pad, high + pad)
        if bounds is None:
            return
        for edge in (low, high):
            self.axes.axvline(edge, color="dimgray", linestyle="--", linewidth=1.0, zorder=1,
                              label="search bounds %d..%d" % (low, high) if edge == low else None)
        # Every stretch with no evaluated resolution in it: before the first, between two, after
        # the last.
        edges = sorted(set(evaluated) | {low, high})
        spans = [(start, end) for start, end in zip(edges, edges[1:])
                 if end - start > 1 or start == low and start not in evaluated
                 or end == high and end not in evaluated]
        labelled = False
        for start, end in spans:
            if end > start:
                self.axes.axvspan(start, end, facecolor="none", edgecolor="lightgray", hatch="//",
                                  linewidth=0, zorder=0, label=None if labelled else "never evaluated")
                labelled = True

    def band(self) -> None:
        """The margin: every metric in this band counts as good as the highest."""
        within = _number(self.summary.within)
        top = _number(self.summary.highest_metric)
        if within is None or top is None:
            return
        if self.summary.direction == "minimize":
            self.axes.axhspan(top, top + within, color="tab:purple", alpha=0.12, zorder=0,
                              label="within %s of the lowest" % _short(within))
            return
        self.axes.axhspan(top - within, top, color="tab:purple", alpha=0.12, zorder=0,
                          label="within %s of the highest" % _short(within))

    def points(self) -> None:
        # Filled: evaluations the search used; ringed: those among them that
        # ran ahead of time; hollow: speculative ones it never came to need.
        axes = self.axes
        faint = {"alpha": 0.5, "s": 16} if self.summary.repeats is not None else {}
        plain = [(row, value) for row, value in self.measured if row.needed and not row.speculative]
        ahead = [(row, value) for row, value in self.measured if row.needed and row.speculative]
        wasted = [(row, value) for row, value in self.measured if not row.needed]
        if plain:
            axes.scatter([row.resolution for row, _ in plain], [value for _, value in plain],
                         color="tab:blue", zorder=3, label="evaluation", **faint)
        if ahead:
            axes.scatter([row.resolution for row, _ in ahead], [value for _, value in ahead],
                         color="tab:blue", edgecolors="tab:orange", linewidths=1.8, zorder=3,
                         label="speculative", **faint)
        if wasted:
            axes.scatter([row.resolution for row, _ in wasted], [value for _, value in wasted],
                         facecolors="none", edgecolors="tab:orange", linewidths=1.5, zorder=3,
                         label="wasted", **faint)
        if self.summary.repeats is None:
            for row, value in self.measured:
                self.labels.append((str(row.order), row.resolution, value, False))

    def repeats(self) -> None:
        """The mean of each resolution's repeats with its standard deviation; the count beside
        those with fewer repeats than the search asks for."""
        stats = [each for each in self.summary.stats if _number(each.mean) is not None and not each.failed]
        if self.summary.repeats is None or not stats:
            return
        deviations = [_number(each.stdev) or 0.0 for each in stats]
        self.axes.errorbar([each.resolution for each in stats], [float(each.mean) for each in stats],
                           yerr=deviations, fmt="D", markersize=5, color="tab:blue", ecolor="tab:blue",
                           capsize=3, zorder=4,
                           label="mean ± standard deviation of %d repeats" % self.summary.repeats)
        orders: Dict[int, List[int]] = {}
        for row, _ in self.measured:
            orders.setdefault(row.resolution, []).append(row.order)
        for each in stats:
            text = ",".join(str(order) for order in sorted(orders.get(each.resolution, [])))
            if each.count != self.summary.repeats:
                text += " (n=%d)" % each.count
            self.labels.append((text, each.resolution, float(each.mean), False))

    def failures(self) -> None:
        from matplotlib.transforms import blended_transform_factory

        bottom = blended_transform_factory(self.axes.transData, self.axes.transAxes)
        if self.failed:
            # A failure has no metric: marked along the bottom edge of the axes.
            self.axes.scatter([row.resolution for row in self.failed], [_BOTTOM] * len(self.failed),
                              marker="x", color="tab:red", transform=bottom, zorder=3,
                              label="failed evaluation")
            for row in self.failed:
                self.labels.append((str(row.order), row.resolution, _BOTTOM, True))
        if self.interrupted:
            # Stopped before it finished: no metric, and no failure either.
            self.axes.scatter([row.resolution for row in self.interrupted], [_BOTTOM] * len(self.interrupted),
                              marker="|", s=120, color="tab:gray", transform=bottom, zorder=3,
                              label="interrupted evaluation")

    def choice(self) -> None:
        summary = self.summary
        best = summary.best_resolution
        if summary.repeats is None:
            # The row that holds the best resolution, as the table marks it.
            order = best_order(summary)
            found = [value for row, value in self.measured if row.order == order]
            value = found[0] if found else None
        else:
            value = self.where.get(best) if best is not None else None
        if best is None or value is None:
            return
        word = "best" if summary.within is None else "chosen"
        self.axes.scatter([best], [value], marker="*", s=260, color="gold", edgecolors="black",
                          zorder=5, label="%s: %d" % (word, best))
        top = summary.highest_resolution
        if summary.within is not None and top is not None and top != best and top in self.where:
            self.axes.scatter([top], [self.where[top]], marker="^", s=110, facecolors="none",
                              edgecolors="black", linewidths=1.4, zorder=5, label="highest: %d" % top)

    def seconds(self) -> None:
        """The seconds each evaluation took (those taken from the journal as they were measured),
        where there are Axes for them."""
        timing = self.timing
        if timing is None:
            return
        done = [row for row in self.summary.rows if math.isfinite(row.seconds) and not row.failed]
        failed = [row for row in self.summary.rows if math.isfinite(row.seconds) and row.failed]
        if done:
            timing.scatter([row.resolution for row in done], [row.seconds for row in done], s=12,
                           color="tab:blue", zorder=3)
        if failed:
            timing.scatter([row.resolution for row in failed], [row.seconds for row in failed], s=16,
                           marker="x", color="tab:red", zorder=3)
        # Scaled to every point it holds, the highest clear of the top edge.
        highest = max((row.seconds for row in done + failed), default=0.0)
        timing.set_ylim(0, highest * 1.15 if highest > 0 else 1.0)
        timing.set_ylabel("seconds")
        timing.grid(True, alpha=0.3)

    def place_labels(self) -> None:
        """Writes the order labels, each moved up or down from its point until it overlaps none
        written before it and stays inside the axes, so that the labels of clustered points stay
        readable."""
        if not self.labels:
            return
        axes = self.axes
        # The limits as they stand now are those of the figure: fixed before measuring.
        axes.set_xlim(axes.get_xlim())
        axes.set_ylim(axes.get_ylim())
        from matplotlib.lines import Line2D
        from matplotlib.transforms import blended_transform_factory

        bottom = blended_transform_factory(axes.transData, axes.transAxes)
        scale = axes.figure.dpi / 72.0
        frame = axes.get_window_extent()
        height = (_LABEL_SIZE + 2) * scale
        # The markers are obstacles as much as the labels placed before.
        placed = [_square(axes.transData.transform((x, y)), _MARKER_RADIUS * scale)
                  for _, x, y, on_bottom in self.labels if not on_bottom]
        best = self.summary.best_resolution
        for _, x, y, on_bottom in self.labels:
            if x == best and not on_bottom:
                placed.append(_square(axes.transData.transform((x, y)), _STAR_RADIUS * scale))
        for text, x, y, on_bottom in sorted(self.labels, key=lambda label: (label[1], label[2])):
            anchor = (bottom if on_bottom else axes.transData).transform((x, y))
            radius = (_STAR_RADIUS if x == best and not on_bottom else _MARKER_RADIUS) + _LABEL_GAP
            width = (0.62 * _LABEL_SIZE * len(text) + 2) * scale
            candidates = _beside(anchor, radius * scale, width, height)
            inside = [box for box in candidates if frame.x0 <= box[0] and box[0] + box[2] <= frame.x1
                      and frame.y0 <= box[1] and box[1] + box[3] <= frame.y1] or candidates
            box = next((box for box in inside if not any(_overlap(box, other) for other in placed)), inside[0])
            placed.append(box)
            axes.annotate(text, (x, y), xycoords=bottom if on_bottom else "data", textcoords="offset points",
                          xytext=((box[0] - anchor[0]) / scale, (box[1] - anchor[1]) / scale),
                          fontsize=_LABEL_SIZE)
        # The legend explains the numbers.
        axes.add_line(Line2D([], [], linestyle="none", marker="$n$", color="black", label=ORDER_LEGEND))


def short_title(key: str) -> str:
    """``key`` as a title: a long one keeps its start, where the program and its script are, and
    its end, cut in the middle."""
    if len(key) <= TITLE_CHARACTERS:
        return key
    head = TITLE_CHARACTERS * 3 // 5
    return key[:head] + "..." + key[len(key) - (TITLE_CHARACTERS - head - 3):]


def _square(centre: Any, radius: float) -> Tuple[float, float, float, float]:
    return (float(centre[0]) - radius, float(centre[1]) - radius, 2 * radius, 2 * radius)


def _beside(anchor: Any, radius: float, width: float, height: float) -> List[Tuple[float, float, float, float]]:
    """Boxes for a label of ``width`` x ``height`` around a marker of ``radius`` at ``anchor``
    (display units): right of it, left of it, above, below, then farther up and down on the
    right and the left."""
    x, y = float(anchor[0]), float(anchor[1])
    right, left, middle = x + radius, x - radius - width, y - height / 2
    boxes = [(right, middle, width, height), (left, middle, width, height),
             (x - width / 2, y + radius, width, height), (x - width / 2, y - radius - height, width, height)]
    for distance in range(1, 8):
        for sign in (1, -1):
            shift = sign * distance * height
            boxes.extend([(right, middle + shift, width, height), (left, middle + shift, width, height)])
    return boxes


def _overlap(one: Tuple[float, float, float, float], other: Tuple[float, float, float, float]) -> bool:
    return one[0] < other[0] + other[2] and other[0] < one[0] + one[2] \
        and one[1] < other[1] + other[3] and other[1] < one[1] + one[3]


def _short(value: float) -> str:
    return "%g" % value
