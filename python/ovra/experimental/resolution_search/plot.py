"""Metric against resolution, drawn to a file with matplotlib.

matplotlib is an optional extra: this module imports it only inside its
functions, and the command line imports this module only when a plot is
asked for.
"""

# matplotlib before 3.8 (the last that runs on CPython 3.8) has no type
# information; from 3.8 on it has.
# mypy: disable-error-code="import-untyped,unused-ignore"

from __future__ import annotations

import math
import os
from typing import Any, List, Optional, Tuple

from .report import Row, Summary, best_order
from .values import shown

EXTRA = "ovra-resolution-search[plot]"
MISSING_MESSAGE = "plotting needs matplotlib, which is not installed: pip install '%s'" % EXTRA
FORMATS = (".png", ".svg", ".pdf")
FIGURE_INCHES = (8.0, 5.0)
DPI = 100  # a PNG is therefore 800 x 500 pixels


class PlotUnavailable(RuntimeError):
    """matplotlib is not installed."""


def require_matplotlib() -> None:
    """Raises :class:`PlotUnavailable` unless matplotlib can be imported."""
    try:
        import matplotlib  # noqa: F401
    except ImportError as error:
        raise PlotUnavailable(MISSING_MESSAGE) from error


def _number(metric: Any) -> Optional[float]:
    try:
        value = float(metric)
    except (TypeError, ValueError, OverflowError):
        return None
    return value if math.isfinite(value) else None


def plot_summary(summary: Summary, path: str) -> None:
    """Draws every evaluation of ``summary`` into ``path`` (.png, .svg or .pdf)."""
    require_matplotlib()
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot
    from matplotlib.transforms import blended_transform_factory

    suffix = os.path.splitext(path)[1].lower()
    if suffix not in FORMATS:
        raise ValueError("a plot is a .png, .svg or .pdf file, not %r" % path)

    figure, axes = pyplot.subplots(figsize=FIGURE_INCHES, dpi=DPI)
    try:
        measured: List[Tuple[Row, float]] = []
        failed: List[Row] = []
        interrupted: List[Row] = []
        for row in summary.rows:
            value = None if row.failed or row.interrupted else _number(row.metric)
            if row.interrupted:
                interrupted.append(row)
            elif value is None:
                failed.append(row)
            else:
                measured.append((row, value))

        if summary.interval is not None:
            axes.axvspan(summary.interval[0], summary.interval[1], color="tab:green", alpha=0.15,
                         label="final interval")
        # Filled: evaluations the search used; ringed: those among them that
        # ran ahead of time; hollow: speculative ones it never came to need.
        plain = [(row, value) for row, value in measured if row.needed and not row.speculative]
        ahead = [(row, value) for row, value in measured if row.needed and row.speculative]
        wasted = [(row, value) for row, value in measured if not row.needed]
        if plain:
            axes.scatter([row.resolution for row, _ in plain], [value for _, value in plain],
                         color="tab:blue", zorder=3, label="evaluation")
        if ahead:
            axes.scatter([row.resolution for row, _ in ahead], [value for _, value in ahead],
                         color="tab:blue", edgecolors="tab:orange", linewidths=1.8, zorder=3,
                         label="speculative, used")
        if wasted:
            axes.scatter([row.resolution for row, _ in wasted], [value for _, value in wasted],
                         facecolors="none", edgecolors="tab:orange", linewidths=1.5, zorder=3,
                         label="speculative, not needed")
        for row, value in measured:
            axes.annotate(str(row.order), (row.resolution, value), textcoords="offset points",
                          xytext=(4, 5), fontsize=8)
        if failed:
            # A failure has no metric: marked along the bottom edge of the axes.
            bottom = blended_transform_factory(axes.transData, axes.transAxes)
            axes.scatter([row.resolution for row in failed], [0.03] * len(failed), marker="x",
                         color="tab:red", transform=bottom, zorder=3, label="failed evaluation")
            for row in failed:
                axes.annotate(str(row.order), (row.resolution, 0.03), xycoords=bottom,
                              textcoords="offset points", xytext=(4, 5), fontsize=8)
        if interrupted:
            # Stopped before it finished: no metric, and no failure either.
            bottom = blended_transform_factory(axes.transData, axes.transAxes)
            axes.scatter([row.resolution for row in interrupted], [0.03] * len(interrupted), marker="|",
                         s=120, color="tab:gray", transform=bottom, zorder=3, label="interrupted evaluation")
        best = best_order(summary)
        for row, value in measured:
            if row.order == best:
                axes.scatter([row.resolution], [value], marker="*", s=260, color="gold",
                             edgecolors="black", zorder=4,
                             label="best: %d" % row.resolution)
        axes.set_xlabel("resolution")
        axes.set_ylabel("metric")
        if summary.key:
            # A long command line keeps its end, where the script and its arguments are.
            key = shown(summary.key)
            title = key if len(key) <= 70 else "..." + key[-67:]
            axes.set_title(title, fontsize=10)
        axes.grid(True, alpha=0.3)
        if summary.rows or summary.interval is not None:
            axes.legend(loc="best", fontsize=8)
        figure.savefig(path, dpi=DPI)
    finally:
        pyplot.close(figure)
