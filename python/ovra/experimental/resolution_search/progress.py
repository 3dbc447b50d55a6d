"""The runner's progress display on stderr: a bar of evaluations and a line of the search's state."""

from __future__ import annotations

import importlib
import os
import sys
from typing import Any, Callable, Dict, Optional, Set, Tuple

from .aurisect import AurisectIterator

__all__ = ["Progress", "interval"]


def interval(iterator: AurisectIterator) -> Tuple[float, float]:
    """The current ends of the search interval, in resolutions (a stepped search's iterator runs
    over the index of its resolutions)."""
    low, high = float(getattr(iterator, "_a")), float(getattr(iterator, "_b"))
    to_resolution = getattr(iterator, "resolution_at", None)
    if to_resolution is not None:
        return float(to_resolution(low)), float(to_resolution(high))
    return low, high


def best_of(iterator: AurisectIterator) -> Tuple[int, Any]:
    """The iterator's best resolution and the metric it was fed for it (a stepped search's
    iterator keeps its metrics by index)."""
    best = iterator.best_resolution
    to_index = getattr(iterator, "index_of", None)
    return best, iterator._get_metric(best if to_index is None else to_index(best))


# The bar's counts: runs (each evaluation, every repeat), with the resolutions measured in
# brackets, as the command line's plain progress lines count them; no rate, so that the line
# fits 80 columns.
_COUNTS = "{n_fmt}/{total_fmt} runs (%d/%d resolutions)"
_BAR_FORMAT = "{l_bar}{bar}| %s [{elapsed}<{remaining}]"


class Progress:
    """The progress bar of runs on stderr, and below it a line with the interval and the search's
    current choice (beside the counts an 80-column terminal would cut them off); when off it
    draws nothing, and only passes on the lines it is asked to say.

    ``resolutions`` is the expected number of resolutions the search measures, each ``repeats``
    times (None: once); ``choice`` gives the search's current choice, the resolution and its raw
    metric (the mean under repeats; by default the iterator's best)."""

    def __init__(self, enabled: bool, resolutions: int, repeats: Optional[int] = None,
                 choice: Optional[Callable[[], Tuple[int, Any]]] = None) -> None:
        self._bar: Any = None
        self._status: Any = None
        self._resolutions = resolutions
        self._repeats = repeats
        self._choice = choice
        self._measured: Set[int] = set()
        total = resolutions * (repeats or 1)
        if enabled:
            tqdm: Any = importlib.import_module("tqdm").tqdm
            # tqdm draws nothing at all on a terminal that reports no size (a
            # pseudo-terminal nobody sized): such a one is taken as 80 x 24.
            columns, lines = _terminal_size(sys.stderr)
            width: Dict[str, Any] = {"dynamic_ncols": True} if columns > 0 and lines > 0 \
                else {"ncols": columns or 80, "nrows": lines or 24}
            # Redrawn at every step (a search makes few), so that the two lines agree.
            self._bar = tqdm(total=total, file=sys.stderr, unit="run", desc="resolution search",
                             position=0, mininterval=0, bar_format=self._format(), **width)
            self._status = tqdm(total=0, file=sys.stderr, position=1, bar_format="{desc}", **width)

    def _format(self) -> str:
        counts = _COUNTS % (len(self._measured), max(self._resolutions, len(self._measured)))
        return _BAR_FORMAT % counts

    def evaluated(self, resolution: int, measured: bool = True) -> None:
        """Counts one run of ``resolution`` (``measured``: it gave a metric), needed or
        speculative, or one answer from the journal; the total grows where speculation adds
        work beyond the expected count."""
        bar = self._bar
        if bar is None:
            return
        if measured:
            self._measured.add(resolution)
        if bar.n + 1 > bar.total:
            bar.total = bar.n + 1
        bar.bar_format = self._format()
        bar.update(1)

    def say(self, line: str) -> None:
        """Writes a line of its own on stderr, above the bar when it is on, whether or not it is."""
        if self._bar is not None:
            self._bar.write(line, file=sys.stderr)
        elif sys.stderr is not None:
            # One write, so that a line from another thread cannot split it.
            sys.stderr.write(line + "\n")
            sys.stderr.flush()

    def step(self, iterator: AurisectIterator) -> None:
        """Shows the search's state after one of its steps."""
        if self._bar is None:
            return
        self._status.set_description_str(self._state(iterator), refresh=False)
        self._bar.refresh()
        self._status.refresh()

    def close(self, iterator: AurisectIterator, finished: bool) -> None:
        bar = self._bar
        if bar is not None:
            if finished:
                # The expected total was an estimate; a search that stopped
                # early keeps it, and so shows how far it came.
                bar.total = bar.n
                self._resolutions = len(self._measured)
                bar.bar_format = self._format()
                # The interval as the last comparison left it.
                self._status.set_description_str(self._state(iterator), refresh=False)
            bar.refresh()
            self._status.refresh()
            # In this order both lines stay, the bar above the status.
            bar.close()
            self._status.close()


    def _state(self, iterator: AurisectIterator) -> str:
        """The search's interval and current choice, for the progress display."""
        try:
            best, fed = best_of(iterator) if self._choice is None else self._choice()
            # Under a margin (or minimising) the iterator holds wrappers: the raw metric is the one
            # to show.
            metric = getattr(fed, "metric", fed)
            return "interval %.6g..%.6g, best %d (%s%r)" % (
                *interval(iterator), best, "" if self._repeats is None else "mean ", metric)
        except Exception:
            return ""


def _terminal_size(stream: Any) -> Tuple[int, int]:
    """The columns and lines of the terminal ``stream`` writes to; 0 for what it does not tell."""
    try:
        size = os.get_terminal_size(stream.fileno())
    except (AttributeError, ValueError, OSError):
        return 0, 0
    return size.columns, size.lines
