"""The ``resolution-search`` command: a search over any command that prints a metric.

    resolution-search run MIN MAX [options] -- COMMAND [ARG ...]
    resolution-search show --journal FILE [--key NAME] [--plot FILE] [--html FILE] [--json]
    resolution-search watch [--journal FILE] [--key NAME] [--host 127.0.0.1] [--port 8000]

Results go to stdout, progress and diagnostics to stderr. Exit status 0 on
success, 1 when an evaluation failed, 2 on a usage error (before anything
runs), 75 when another process holds the journal locked (try again later),
130 after Ctrl-C.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import re
import shlex
import shutil
import signal
import sqlite3
import statistics
import sys
import time
import traceback
from types import FrameType
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, NoReturn, Optional, Pattern, Sequence, Tuple, Union

from .command import CommandFailed, CommandInterrupted, CommandObjective, CommandOutput, available_cores
from .database import JournalError, JournalLocked, check_journal_path, journal_error
from .fingerprints import KeyChoice, choose_key, file_fingerprints
from .outputs import TABLE, OutputStore
from .values import local_time, shown
from .report import format_metric, format_table, jsonable, result_json, summary_from_result, Summary
from .session import make_iterator
from .ties import choose

if TYPE_CHECKING:
    from .journal import Journal

PROG = "resolution-search"
DEFAULT_JOURNAL = "resolution-search.sqlite"
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_LOCKED = 75  # sysexits' EX_TEMPFAIL: the journal is fine, and busy
EXIT_INTERRUPTED = 130

RUN_USAGE = ("%(prog)s MIN MAX [--tol T] [--workers W] [--journal FILE] [--key NAME] [--fresh]\n"
             "       [--metric-regex RE] [--timeout SECONDS] [--on-failure raise|worst]\n"
             "       [--within EPS] [--repeats K] [--minimize] [--step S]\n"
             "       [--max-evaluations N] [--time-limit SECONDS] [--metric-name NAME]\n"
             "       [--threads-per-worker N] [--dask ADDRESS [--dask-timeout SECONDS]]\n"
             "       [--plot FILE] [--html FILE] [--watch PORT] [--json] -- COMMAND [ARG ...]")

RUN_EPILOG = """\
COMMAND runs once per resolution, without a shell: every {} in its arguments
becomes the resolution, and RESOLUTION is set in its environment. Its metric
(larger is better) is the last number on the last non-empty line of its
standard output, or the first group of the last match of --metric-regex.
Each run's stdout and stderr are kept in the journal file (table
command_outputs). Running the same command again with the same journal
resumes: no resolution is evaluated twice. With --repeats K the command runs
K times per resolution, every {seed} in its arguments becoming the seed (0 to
K-1) and SEED set in its environment; the metric is the mean. Every {worker}
becomes the slot (0 to W-1) the run has among those running at once, and
WORKER is set. With W > 1, or --threads-per-worker, the thread counts of
OpenMP, OpenBLAS, MKL, Accelerate and numexpr are set for each command.

example:
  %(prog)s 32 512 --workers 3 -- python train.py --size {}
"""


# Argument types: each raises ArgumentTypeError, which argparse turns into a
# usage error naming the option.

def _resolution(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("a resolution is a whole number, not %r" % text) from None


def _tolerance(text: str) -> Union[int, float]:
    try:
        value: Union[int, float] = int(text)
    except ValueError:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError("not a number: %r" % text) from None
    # An int stays exact, however large: the search takes any (a float of it would overflow).
    if isinstance(value, float) and math.isnan(value):
        raise argparse.ArgumentTypeError("the tolerance must be a number, not NaN")
    if value < 0:
        raise argparse.ArgumentTypeError("the tolerance must not be negative: %s" % text)
    if isinstance(value, float) and math.isinf(value):
        raise argparse.ArgumentTypeError("the tolerance must be finite")
    return value


def _count_of(noun: str) -> Callable[[str], int]:
    """The argument type of a count of ``noun``, at least 1."""
    def count(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError("not a whole number: %r" % text) from None
        if value < 1:
            raise argparse.ArgumentTypeError("at least 1 %s is needed, not %d" % (noun, value))
        return value

    return count


_workers = _count_of("worker")
_step = _count_of("resolution of step")
_evaluations = _count_of("evaluation")


def _repeats(text: str) -> int:
    from .runner import MAX_REPEATS

    value = _count_of("repeat")(text)
    if value > MAX_REPEATS:
        raise argparse.ArgumentTypeError("at most %d repeats (a seed is stored as a 64-bit integer), not %d"
                                         % (MAX_REPEATS, value))
    return value


def _seconds_of(what: str) -> Callable[[str], float]:
    """The argument type of a positive, finite number of seconds: ``what`` names it."""
    def seconds(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError("not a number of seconds: %r" % text) from None
        if not value > 0 or math.isinf(value):
            raise argparse.ArgumentTypeError("%s must be a positive number of seconds, not %s" % (what, text))
        return value

    return seconds


_timeout = _seconds_of("the timeout")
_time_limit = _seconds_of("the time limit")


def _metric_regex(text: str) -> Pattern[str]:
    try:
        pattern = re.compile(text, re.MULTILINE)
    except re.error as error:
        raise argparse.ArgumentTypeError("not a regular expression: %r (%s)" % (text, error)) from None
    if pattern.groups < 1:
        raise argparse.ArgumentTypeError(
            "the regular expression %r has no group: put the metric in parentheses, e.g. 'accuracy=(\\S+)'"
            % text)
    return pattern


def _within(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text) from None
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError("the margin must be a finite number >= 0, not %s" % text)
    return value


def _plot_file(text: str) -> str:
    from .plot import FORMATS  # a plain module: matplotlib itself is imported when drawing

    if os.path.splitext(text)[1].lower() not in FORMATS:
        raise argparse.ArgumentTypeError("a plot is a .png, .svg or .pdf file, not %r" % text)
    return text


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("a port is a whole number, not %r" % text) from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("a port is from 0 (any free one) to 65535, not %d" % value)
    return value


def _html_file(text: str) -> str:
    if os.path.splitext(text)[1].lower() not in (".html", ".htm"):
        raise argparse.ArgumentTypeError("a report is a .html file, not %r" % text)
    return text


def build_parser() -> Tuple[argparse.ArgumentParser, argparse.ArgumentParser, argparse.ArgumentParser]:
    """The parser and its subcommand parsers ``run`` and ``show`` (``watch`` is the third of
    the parser's own)."""
    parser = argparse.ArgumentParser(
        prog=PROG, description="Golden-section search for the input resolution at which "
        "a command (a training script, say) prints its best metric.")
    commands = parser.add_subparsers(dest="subcommand", metavar="{run,show,watch}")
    commands.required = True

    run = commands.add_parser(
        "run", help="run a search on a command", usage=RUN_USAGE, epilog=RUN_EPILOG,
        description="Search MIN..MAX for the resolution at which COMMAND prints the largest metric.",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    run.add_argument("min_resolution", type=_resolution, metavar="MIN", help="smallest resolution (> 0)")
    run.add_argument("max_resolution", type=_resolution, metavar="MAX", help="largest resolution (> MIN)")
    run.add_argument("--tol", type=_tolerance, metavar="T",
                     help="stop once the interval is no wider than T (default: a tenth of the range, at least 1)")
    run.add_argument("--workers", type=_workers, default=1, metavar="W",
                     help="run up to W evaluations at once, looking ahead (default 1)")
    run.add_argument("--journal", default=DEFAULT_JOURNAL, metavar="FILE",
                     help="SQLite file of finished evaluations, for resuming (default %(default)s)")
    run.add_argument("--key", metavar="NAME",
                     help="the search's name in the journal (default: the command line, a fingerprint of each"
                     " file it names, and --metric-regex if given)")
    run.add_argument("--fresh", action="store_true",
                     help="measure every resolution again, taking nothing from the journal; later runs take the new measurements")
    run.add_argument("--metric-regex", type=_metric_regex, metavar="RE",
                     help="read the metric from the first group of RE's last match in stdout")
    run.add_argument("--timeout", type=_timeout, metavar="SECONDS",
                     help="an evaluation running longer fails; its process group is killed")
    run.add_argument("--on-failure", choices=("raise", "worst"), default="raise",
                     help="raise: stop at the first failed evaluation (exit 1); "
                     "worst: count it as -inf and go on (default %(default)s)")
    run.add_argument("--within", type=_within, metavar="EPS",
                     help="count metrics at most EPS apart as equally good, the smaller resolution winning;"
                     " the choice is the smallest resolution within EPS of the highest metric")
    run.add_argument("--repeats", type=_repeats, metavar="K",
                     help="evaluate each resolution K times, with {seed} and SEED from 0 to K-1; its metric is the mean")
    run.add_argument("--minimize", action="store_true",
                     help="search for the lowest metric (a loss) instead of the highest")
    run.add_argument("--step", type=_step, metavar="S",
                     help="search only MIN, MIN+S, MIN+2S, ... up to MAX (sizes in multiples of S)")
    run.add_argument("--max-evaluations", type=_evaluations, metavar="N",
                     help="start at most N evaluations in this run, then stop with the best so far (exit 0);"
                     " the same command with a larger N goes on")
    run.add_argument("--time-limit", type=_time_limit, metavar="SECONDS",
                     help="start no evaluation later than SECONDS after the search began (running ones finish)")
    run.add_argument("--metric-name", metavar="NAME",
                     help="the metric's name in the plot (default: the name of a named group of --metric-regex, else metric)")
    run.add_argument("--threads-per-worker", type=_count_of("thread"), metavar="N",
                     help="set OMP_NUM_THREADS and the other thread variables of each command to N (default with"
                     " W > 1: the cores shared out among the workers, unless the environment sets them)")
    run.add_argument("--plot", type=_plot_file, metavar="FILE", help="draw metric against resolution (.png, .svg, .pdf)")
    run.add_argument("--html", type=_html_file, metavar="FILE",
                     help="write the search's page, one self-contained HTML file, when the run ends")
    run.add_argument("--watch", type=_port, metavar="PORT",
                     help="serve the live page of the search on 127.0.0.1:PORT while it runs (0: a free port)")
    run.add_argument("--json", action="store_true", help="print one JSON object instead of the table")
    run.add_argument("--dask", metavar="ADDRESS",
                     help="run the commands on the workers of the dask.distributed scheduler at ADDRESS"
                     " (tcp://HOST:8786), up to --workers at a time, in this directory's path")
    run.add_argument("--dask-timeout", type=_timeout, default=30.0, metavar="SECONDS",
                     help="how long the scheduler may take to answer (default %(default)g)")

    show = commands.add_parser(
        "show", help="show the evaluations in a journal",
        description="Print the table (or JSON) and draw the plot of a search from its journal, running nothing.")
    show.add_argument("--journal", default=DEFAULT_JOURNAL, metavar="FILE",
                      help="the SQLite file of a run (default %(default)s)")
    show.add_argument("--key", metavar="NAME", help="which search (needed when the journal holds several)")
    show.add_argument("--metric-name", metavar="NAME",
                      help="the metric's name in the plot (default: that of the key's --metric-regex, else metric)")
    show.add_argument("--plot", type=_plot_file, metavar="FILE", help="draw metric against resolution (.png, .svg, .pdf)")
    show.add_argument("--html", type=_html_file, metavar="FILE",
                      help="write the page of the searches (of every key without --key) to FILE, one"
                      " self-contained HTML file")
    show.add_argument("--json", action="store_true", help="print one JSON object instead of the table")

    watch = commands.add_parser(
        "watch", help="serve a live page of the journal",
        description="Serve the page of a journal's searches, live, while runs write it; the first line"
        " on stdout is its URL. The journal is read only, and waited for if it does not exist yet.")
    watch.add_argument("--journal", default=DEFAULT_JOURNAL, metavar="FILE",
                       help="the SQLite file of the runs (default %(default)s)")
    watch.add_argument("--key", metavar="NAME", help="show this search only (default: every key)")
    watch.add_argument("--metric-name", metavar="NAME", help="the metric's name in the charts")
    watch.add_argument("--host", default="127.0.0.1", help="the address to serve on (default %(default)s)")
    watch.add_argument("--port", type=_port, default=8000, help="the port (default %(default)s; 0: a free one)")
    return parser, run, show


def parse(argv: Sequence[str]) -> argparse.Namespace:
    """Parses ``argv``; a usage error exits with status 2 before anything runs."""
    parser, run, show = build_parser()
    arguments = list(argv)
    # COMMAND is everything after the first "--", split off here: argparse
    # would mistake the command's own options for ours.
    if "--" in arguments:
        cut = arguments.index("--")
        arguments, command = arguments[:cut], arguments[cut + 1:]
    else:
        command = None
    namespace = parser.parse_args(arguments)
    if namespace.subcommand in ("show", "watch"):
        reader = show if namespace.subcommand == "show" else parser
        if command is not None:
            reader.error("%s runs nothing: it takes no COMMAND" % namespace.subcommand)
        try:
            check_journal_path(namespace.journal)
        except ValueError as error:
            reader.error(str(error))
        if namespace.subcommand == "watch":
            return namespace  # a journal not made yet is waited for
        if not os.path.isfile(namespace.journal):
            show.error("no journal at %s" % namespace.journal)
    else:
        _check_run(run, namespace, command)
    if namespace.plot is not None:
        from .plot import PlotUnavailable, require_matplotlib

        try:
            require_matplotlib()
        except PlotUnavailable as error:
            (show if namespace.subcommand == "show" else run).error(str(error))
    return namespace


def _check_run(run: argparse.ArgumentParser, namespace: argparse.Namespace, command: Optional[List[str]]) -> None:
    if namespace.min_resolution <= 0:
        run.error("MIN must be > 0, not %d" % namespace.min_resolution)
    if namespace.min_resolution >= namespace.max_resolution:
        run.error("MIN must be < MAX, not %d and %d" % (namespace.min_resolution, namespace.max_resolution))
    if not command:
        run.error("no COMMAND: give it after --, e.g. -- python train.py --size {}")
    if namespace.repeats is None and any("{seed}" in argument for argument in command):
        run.error("COMMAND has {seed} but there are no repeats: give --repeats K")
    if namespace.step is not None and (namespace.max_resolution - namespace.min_resolution) // namespace.step < 1:
        run.error("nothing to search: the range %d..%d holds fewer than two resolutions of step %d" % (
            namespace.min_resolution, namespace.max_resolution, namespace.step))
    try:
        iterator = make_iterator(namespace.min_resolution, namespace.max_resolution, namespace.tol,
                                 namespace.step)
        next(iterator)
    except StopIteration:
        run.error("nothing to search: the range %d..%d is within the tolerance %s" % (
            namespace.min_resolution, namespace.max_resolution, iterator.tol))
    except ValueError as error:
        if str(error).startswith("nothing to search"):
            run.error(str(error))
        run.error("cannot search %d..%d: %s" % (namespace.min_resolution, namespace.max_resolution, error))
    except ArithmeticError as error:
        # Bounds beyond what the search's float arithmetic holds (MAX=10**400).
        run.error("cannot search %d..%d: %s" % (namespace.min_resolution, namespace.max_resolution, error))
    program = command[0]
    if "{}" not in program:
        found = (os.path.isfile(program) and os.access(program, os.X_OK)) if os.sep in program \
            else shutil.which(program) is not None
        if not found:
            run.error("COMMAND not found or not executable: %s" % program)
    if namespace.dask is not None:
        from .cluster import DaskUnavailable, require_distributed

        try:
            require_distributed()
        except DaskUnavailable as error:
            run.error(str(error))
    directory = os.path.dirname(os.path.abspath(namespace.journal))
    if not os.path.isdir(directory):
        run.error("the journal's directory does not exist: %s" % directory)
    namespace.command = command


class _Progress:
    """Counts the runs of the command; prints a plain line for each when asked to, with the
    search's current choice among what is measured (under repeats by their mean, under a margin
    by its rule, when minimising the lowest)."""

    def __init__(self, total: int, lines: bool, speculating: bool, lower: bool = False,
                 repeats: Optional[int] = None, within: Any = None) -> None:
        # The expected number of resolutions; runs are that times the repeats.
        self.total = total
        self.lines = lines
        self.speculating = speculating
        self.lower = lower
        self.repeats = repeats
        self.within = within
        self.done = 0
        self.finished = 0
        # The metrics measured of each resolution (its repeats'), and those all of whose
        # evaluations are in, with their metric (the mean under repeats), in order.
        self.metrics: Dict[int, List[Any]] = {}
        self.complete: Dict[int, Any] = {}
        self.best: Optional[Tuple[int, Any]] = None
        self.quoted = False

    def __call__(self, evaluation: Any) -> None:
        self.done += 1
        if not evaluation.failed and not evaluation.interrupted:
            self.finished += 1
            self.measured(evaluation.resolution, evaluation.metric)
        if not self.lines:
            return
        if evaluation.interrupted:
            what = "interrupted, to be evaluated again"
        elif evaluation.failed:
            # The first line of the error text, without the exception's name
            # and the resolution, which the line names already.
            reason = (evaluation.error or "no reason given").strip().splitlines()[0]
            what = "failed: %s" % re.sub(r"^[\w.]+: (resolution \d+: )?", "", reason)
        else:
            what = "metric %s in %.2f s" % (format_metric(evaluation.metric), evaluation.seconds)
        notes = [word for word, flag in (("speculative", evaluation.speculative),
                                         ("from the journal", evaluation.from_journal)) if flag]
        best = "" if self.best is None else "; best %d (%s%s)" % (
            self.best[0], "mean " if self.repeats is not None else "", format_metric(self.best[1]))
        # Runs, with resolutions in brackets. The expected total is exact but near the end of
        # some searches, where one evaluation more may be needed; evaluations made ahead may
        # be more than the search needs.
        runs = self.total * (self.repeats or 1)
        resolutions = len(self.metrics)
        count = "[%s (%s) done, about %s needed]" % (
            _counted(self.done, "run"), _counted(resolutions, "resolution"), _counted(runs, "run")) \
            if self.speculating else "[%d/%d runs (%d/%d resolutions)]" % (
                self.done, max(runs, self.done), resolutions, max(self.total, resolutions))
        seed = "" if evaluation.seed is None else " seed %d" % evaluation.seed
        quoted = ""
        if evaluation.metric_line is not None and not self.quoted:
            # The first metric read says from which line, so that a wrong one is seen at once.
            self.quoted = True
            quoted = "; read from the line %s" % shown(repr(evaluation.metric_line))
        # One write: the journal's notice of a lock comes from other threads.
        sys.stderr.write("%s: %s resolution %d%s: %s%s%s%s\n" % (
            PROG, count, evaluation.resolution, seed, what,
            " (%s)" % ", ".join(notes) if notes else "", best, quoted))
        sys.stderr.flush()

    def measured(self, resolution: int, metric: Any) -> None:
        """Keeps a metric; the choice changes once all of a resolution's repeats are in."""
        metrics = self.metrics.setdefault(resolution, [])
        metrics.append(metric)
        if self.repeats is not None:
            if len(metrics) != self.repeats:
                return
            try:
                metric = statistics.mean(metrics)
            except (TypeError, ValueError, ArithmeticError):
                return
        self.complete[resolution] = metric
        try:
            self.best = choose(list(self.complete.items()), self.within, lower=self.lower)
        except (TypeError, ArithmeticError, ValueError):
            pass  # metrics without an order: the last choice stands


def _run(namespace: argparse.Namespace) -> int:
    from .journal import Journal

    command: List[str] = namespace.command
    journal: str = namespace.journal
    opened: Optional[Journal] = None
    try:
        # Before anything runs: a file that is no journal is refused, unchanged. The run's one
        # journal serves the key, the reuse notice, the search and the commands' outputs.
        opened = Journal(journal)
        outputs = OutputStore(opened.database)
        choice = KeyChoice(namespace.key) if namespace.key is not None else default_key_choice(
            command, namespace.metric_regex, opened)
        key = choice.key
        if not namespace.fresh:
            _say_reused(opened, key, namespace.repeats, choice.reason)
    except (JournalError, ValueError, OSError, sqlite3.Error) as error:
        if opened is not None:
            opened.close()
        _open_error("run", error, journal)
    try:
        return _search(namespace, command, key, opened, outputs)
    finally:
        outputs.close()
        opened.close()


def _search(namespace: argparse.Namespace, command: List[str], key: str, opened: "Journal",
            outputs: OutputStore) -> int:
    def record(output: CommandOutput) -> None:
        outputs.add(key, output)

    objective = CommandObjective(
        command, metric_regex=namespace.metric_regex, timeout=namespace.timeout,
        record=record, workers=namespace.workers, threads_per_worker=namespace.threads_per_worker) \
        if namespace.dask is None else _dask_objective(namespace, command, record)
    if objective is None:
        return EXIT_FAILED
    try:
        return _search_with(namespace, objective, key, opened, outputs)
    finally:
        objective.close()


def _dask_objective(namespace: argparse.Namespace, command: List[str],
                    record: Callable[[CommandOutput], None]) -> Optional[CommandObjective]:
    """The objective of a run on a cluster, or None (said on stderr) where its scheduler does not
    answer."""
    from .cluster import DaskCommandObjective, SchedulerUnreachable, connect

    try:
        client = connect(namespace.dask, namespace.dask_timeout)
    except SchedulerUnreachable as error:
        print("%s: error: %s" % (PROG, shown(str(error))), file=sys.stderr)
        return None
    return DaskCommandObjective(command, client, metric_regex=namespace.metric_regex,
                                timeout=namespace.timeout, record=record,
                                threads_per_worker=namespace.threads_per_worker)


def _search_with(namespace: argparse.Namespace, objective: CommandObjective, key: str, opened: "Journal",
                 outputs: OutputStore) -> int:
    from .runner import expected_proposals, run_search

    journal = opened.path

    _say_threads(objective.thread_variables, namespace.workers, namespace.threads_per_worker)
    terminal = sys.stderr.isatty()
    progress = _Progress(
        expected_proposals(make_iterator(namespace.min_resolution, namespace.max_resolution,
                                         namespace.tol, namespace.step)),
        lines=not terminal, speculating=namespace.workers > 1, lower=namespace.minimize,
        repeats=namespace.repeats, within=namespace.within)

    received: List[int] = []

    def interrupt(signum: int, frame: Optional[FrameType]) -> None:
        # Before the runner sees the interruption: it waits for the
        # evaluations in flight, which end only once their commands do.
        received.append(signum)
        objective.stop()
        outputs.stop_waiting()
        raise KeyboardInterrupt

    # A signal ignored when the command started (SIGINT of a job started in
    # the background by a script) stays ignored.
    previous = [(number, signal.signal(number, interrupt)) for number in (signal.SIGINT, signal.SIGTERM)
                if signal.getsignal(number) is not signal.SIG_IGN]
    watching = _start_watch(journal, key, namespace.watch, namespace.metric_name)
    try:
        result = run_search(
            objective, namespace.min_resolution, namespace.max_resolution, namespace.tol,
            workers=namespace.workers, journal=opened, key=key, progress=terminal,
            on_failure=namespace.on_failure, on_evaluation=progress, failures=(CommandFailed,),
            fresh=namespace.fresh, stop=objective.stop, within=namespace.within,
            repeats=namespace.repeats, direction="minimize" if namespace.minimize else "maximize",
            step=namespace.step, max_evaluations=namespace.max_evaluations,
            time_limit=namespace.time_limit)
    except CommandFailed as error:
        _report_failure(error, journal, _kept(opened, key))
        return EXIT_FAILED
    except (KeyboardInterrupt, CommandInterrupted):
        objective.stop()
        print("%s: interrupted; the journal %s keeps %s: "
              "run the same command again to resume" % (PROG, journal, _kept(opened, key)),
              file=sys.stderr)
        # 130 after Ctrl-C; after a SIGTERM, as the shell reports it, 143.
        return 128 + received[0] if received else EXIT_INTERRUPTED
    except Exception as error:
        # A failure of this program (the journal, the output store, the
        # runner), never counted as the command's.
        _report_error(error, journal, _kept(opened, key))
        return EXIT_FAILED
    finally:
        for number, handler in previous:
            signal.signal(number, handler)
        if watching is not None:
            watching.shutdown()
            watching.server_close()
    if result.stopped is not None:
        print("%s: stopped by --%s before the search converged: the best so far is %d; the"
              " interval %s..%s is still open (the same command with a larger budget goes on)" % (
                  PROG, result.stopped.replace("_", "-"), result.best_resolution,
                  format_metric(result.interval[0]), format_metric(result.interval[1])),
              file=sys.stderr)

    summary = summary_from_result(
        result, bounds=(namespace.min_resolution, namespace.max_resolution),
        metric_name=namespace.metric_name or metric_name(namespace.metric_regex))
    with unlimited_digits():
        if namespace.json:
            _print_json(result_json(result, journal))
        else:
            print("key: %s" % shown(key))
            sys.stdout.write(format_table(summary))
    return _plot(summary, namespace.plot) or _run_html(journal, key, namespace.html, summary.metric_name)


def _start_watch(journal: str, key: str, port: Optional[int], metric: Optional[str]) -> Any:
    """``run --watch PORT``: the live page of the run's key, served beside the run until it ends."""
    if port is None:
        return None
    import threading

    from .watch import serve

    try:
        server = serve(journal, key, "127.0.0.1", port, metric)
    except OSError as error:
        print("%s: the live page cannot be served on port %d: %s" % (PROG, port, error.strerror or error),
              file=sys.stderr)
        return None
    threading.Thread(target=server.serve_forever, name="resolution-search watch server", daemon=True).start()
    print("%s: live page at %s" % (PROG, server.url), file=sys.stderr, flush=True)
    return server


def command_text(command: Sequence[str]) -> str:
    """The command as typed: each argument as it is, but for the quotes that keep an argument
    with spaces or quotes in it whole (``{}`` and the shell's other signs need none)."""
    return " ".join(argument if argument and not _NEEDS_QUOTES.search(argument) else shlex.quote(argument)
                    for argument in command)


_NEEDS_QUOTES = re.compile(r"[\s'\"\\]")


def default_key(command: Sequence[str], metric_regex: Optional[Pattern[str]], journal: str) -> str:
    """The journal key of a run (see :func:`default_key_choice`)."""
    return default_key_choice(command, metric_regex, journal).key


def default_key_choice(command: Sequence[str], metric_regex: Optional[Pattern[str]],
                       journal: Union[str, "Journal"]) -> KeyChoice:
    """The journal key of a run: the command, a fingerprint of each file named in it (see
    :mod:`.fingerprints`), and every option that changes what its metric means.

    The key of an earlier release is kept where the journal holds measurements under it that
    no named file is newer than, so that its search resumes: without fingerprints, and for a
    journal of the landed release, shell-quoted (then with no such option given).
    """
    from .journal import Journal

    stem = command_text(command)
    suffix = "" if metric_regex is None else " [--metric-regex %s]" % command_text([metric_regex.pattern])
    landed = [shlex.join(command)] if metric_regex is None else []
    if isinstance(journal, Journal):
        return choose_key(journal, stem, file_fingerprints(command), suffix, landed)
    with Journal(journal) as opened:
        return choose_key(opened, stem, file_fingerprints(command), suffix, landed)


def metric_name(metric_regex: Optional[Pattern[str]]) -> str:
    """The metric's name as the regular expression tells it: that of its first group, when that
    is named, else of its first named group; "metric" otherwise."""
    if metric_regex is None or not metric_regex.groupindex:
        return "metric"
    names = sorted(metric_regex.groupindex.items(), key=lambda item: (item[1] != 1, item[1]))
    return names[0][0]


def _say_reused(opened: "Journal", key: str, repeats: Optional[int] = None, reason: Optional[str] = None) -> None:
    """Says on stderr, before anything runs, what the run will take from the journal; when it
    takes nothing, the ``reason`` why measurements of a similar key are not taken, if any."""
    journal = opened.path
    count, first, last = opened.reusable(key, repeats)
    if not count:
        if reason is not None:
            print("%s: taking nothing from the journal %s: %s" % (PROG, journal, shown(reason)), file=sys.stderr)
        return
    when = ""
    if first is not None and last is not None:
        when = ", measured %s to %s" % (local_time(first), local_time(last))
    print("%s: taking %s of key %s from the journal %s%s (--fresh measures again)" % (
        PROG, "1 evaluation" if count == 1 else "%d evaluations" % count, shown(key),
        journal, when), file=sys.stderr)


def _say_threads(variables: Dict[str, str], workers: int, threads_per_worker: Optional[int]) -> None:
    """One line on stderr naming the thread variables each command gets, and their value."""
    if not variables:
        return
    why = ("--threads-per-worker" if threads_per_worker is not None
           else "%d workers on %d cores; --threads-per-worker N to change" % (workers, available_cores()))
    print("%s: each command runs with %s set to %s (%s)" % (
        PROG, ", ".join(variables), next(iter(variables.values())), why), file=sys.stderr)


def _kept(opened: "Journal", key: str) -> str:
    """What the journal keeps of the key, as read from it (not what this run counted: a commit
    may have failed)."""
    try:
        count = opened.finished_count(key)
    except (JournalError, ValueError, OSError, sqlite3.Error) as error:
        return "what it could commit (it cannot be read now: %s)" % shown(str(error))
    return "the 1 finished evaluation" if count == 1 else "the %d finished evaluations" % count


def _report_error(error: Exception, journal: str, kept: str) -> None:
    print("%s: error: %s\n  the journal %s keeps %s" % (
        PROG, shown("".join(traceback.format_exception_only(type(error), error)).strip()),
        journal, kept), file=sys.stderr)


def _report_failure(error: CommandFailed, journal: str, kept: str) -> None:
    where = "a resolution" if error.resolution is None else "resolution %d" % error.resolution
    if error.seed is not None:
        where += " (seed %d)" % error.seed
    lines = ["%s: the command failed at %s: %s" % (PROG, where, shown(error.reason))]
    if error.stderr_tail:
        lines.append("  last lines of its stderr:")
        lines.extend("    " + shown(line) for line in error.stderr_tail)
    else:
        lines.append("  it printed nothing on stderr")
    lines.append("  its whole output is kept in %s (table %s); the journal keeps %s: "
                 "fix the command and run it again to resume" % (journal, TABLE, kept))
    print("\n".join(lines), file=sys.stderr)


def _show(namespace: argparse.Namespace) -> int:
    from .journal import Journal
    from .report import journal_json, plain_table_lines, summary_from_journal

    journal: str = namespace.journal
    metric = namespace.metric_name
    try:
        # Read-only: show never makes, changes or converts a file.
        with Journal(journal, read_only=True) as opened:
            keys = opened.keys()
            if namespace.html is not None and (namespace.key is None and len(keys) != 1):
                # The page of every key, the list first; there is no one key's table to print.
                return _write_html(opened, journal, keys, namespace.html, metric, single=False)
            key = _chosen_key(keys, namespace.key, journal)
            if namespace.html is not None:
                status = _write_html(opened, journal, [key], namespace.html, metric, single=True)
                if status:
                    return status
            searches = opened.searches(key)
            metric = metric or _key_metric_name(key)
            plain = opened.plain_evaluations(key) if not namespace.json and namespace.plot is None \
                and namespace.html is None else None
            lines = None if plain is None else plain_table_lines(searches, key, plain, metric_name=metric)
            if lines is not None:
                # A table of plain evaluations is written as the journal gives them, however many.
                print("key: %s" % shown(key))
                sys.stdout.writelines(lines)
                return 0
            records = opened.records(key)
    except BrokenPipeError:
        raise  # the reader of the table went away, not the journal
    except (JournalError, ValueError, OSError, sqlite3.Error) as error:
        _open_error("show", error, journal)
    summary = summary_from_journal(records, searches, key, metric_name=metric)
    with unlimited_digits():
        if namespace.json:
            _print_json(journal_json(summary, records, journal, searches))
        else:
            print("key: %s" % shown(key))
            sys.stdout.write(format_table(summary))
    return _plot(summary, namespace.plot)


def _key_metric_name(key: str) -> str:
    """The metric's name from the --metric-regex that a default key ends with, if any."""
    from .html_report import key_metric_name

    return key_metric_name(key)


def _write_html(opened: Any, journal: str, keys: List[str], path: str, metric: Optional[str],
                single: bool) -> int:
    """Writes the page of ``keys`` to ``path``."""
    from .html_report import read_page, write_page

    with OutputStore(journal, read_only=True) as store, unlimited_digits():
        # The journal's own errors are the caller's to report; the page's, the file's.
        page = read_page(opened, store, journal, keys, metric, single=single)
    return _write_file("report", path, lambda: write_page(page, path))


def _run_html(journal: str, key: str, path: Optional[str], metric: str) -> int:
    """``run --html``: the page of the run's key, from the journal as the run left it."""
    if path is None:
        return 0
    from .journal import Journal

    try:
        with Journal(journal, read_only=True) as opened:
            return _write_html(opened, journal, [key], path, metric, single=True)
    except (JournalError, ValueError, OSError, sqlite3.Error) as error:
        print("%s: error: the report could not be written to %s: %s" % (PROG, path, shown(str(error))),
              file=sys.stderr)
        return EXIT_FAILED


def _watch(namespace: argparse.Namespace) -> int:
    from .watch import serve

    try:
        server = serve(namespace.journal, namespace.key, namespace.host, namespace.port, namespace.metric_name)
    except OSError as error:
        print("%s watch: error: cannot serve on %s port %d: %s" % (PROG, namespace.host, namespace.port,
                                                                   error.strerror or error), file=sys.stderr)
        return EXIT_USAGE
    print(server.url, flush=True)
    received: List[int] = []

    def stop(signum: int, frame: Optional[FrameType]) -> None:
        received.append(signum)
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGTERM, stop)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        return 128 + received[0] if received else EXIT_INTERRUPTED
    finally:
        signal.signal(signal.SIGTERM, previous)
        server.server_close()
    return 0


def _chosen_key(keys: List[str], key: Optional[str], journal: str) -> str:
    listed = "".join("\n  " + shown(shlex.quote(name)) for name in keys)
    if key is None:
        if len(keys) != 1:
            _usage_error("show", "the journal %s holds %s: choose one with --key%s" % (
                journal, "no search" if not keys else "%d searches" % len(keys), listed))
        return keys[0]
    if key not in keys:
        _usage_error("show", "no search with key %s in %s; its keys:%s" % (
            shown(repr(key)), journal, listed or " none"))
    return key


def _open_error(subcommand: str, error: Exception, journal: str) -> NoReturn:
    """Exits for a journal that cannot be opened or read: a usage error, but for one that another
    process holds locked (EXIT_LOCKED), which is a journal and good."""
    if isinstance(error, sqlite3.DatabaseError):
        error = journal_error(journal, error)
    if isinstance(error, JournalLocked):
        print("%s %s: error: %s" % (PROG, subcommand, error), file=sys.stderr)
        sys.exit(EXIT_LOCKED)
    _usage_error(subcommand, str(error))


def _usage_error(subcommand: str, message: str) -> NoReturn:
    _, run, show = build_parser()
    (show if subcommand == "show" else run).error(message)


def _plot(summary: Summary, path: Optional[str]) -> int:
    if path is None:
        return 0
    from .plot import plot_summary

    return _write_file("plot", path, lambda: plot_summary(summary, path))


def _write_file(what: str, path: str, write: Callable[[], None]) -> int:
    """Writes the plot or report ``what`` to ``path`` with ``write``, and says so."""
    try:
        write()
    except Exception as error:
        print("%s: error: the %s could not be written to %s: %s" % (
            PROG, what, path, shown("".join(traceback.format_exception_only(type(error), error)).strip())),
            file=sys.stderr)
        return EXIT_FAILED
    print("%s: %s written to %s" % (PROG, what, path), file=sys.stderr)
    return 0


def _print_json(document: Any) -> None:
    json.dump(jsonable(document), sys.stdout, allow_nan=False, indent=2)
    sys.stdout.write("\n")


@contextlib.contextmanager
def unlimited_digits() -> Iterator[None]:
    """Every int printed in full: the interpreter's limit on the digits of an int's text
    (3.11 and later) guards the reading of texts, and a metric may have more."""
    limit = getattr(sys, "get_int_max_str_digits", None)
    if limit is None:
        yield
        return
    previous = limit()
    sys.set_int_max_str_digits(0)
    try:
        yield
    finally:
        sys.set_int_max_str_digits(previous)


def main(argv: Optional[Sequence[str]] = None) -> int:
    namespace = parse(sys.argv[1:] if argv is None else argv)
    handlers: Callable[[argparse.Namespace], int] = {"show": _show, "watch": _watch}.get(namespace.subcommand, _run)
    try:
        status = handlers(namespace)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader of the output went away (`| head`). Every evaluation is
        # journaled already; end quietly, without the interpreter's complaint
        # when it flushes stdout on exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILED
    return status


def _counted(count: int, noun: str) -> str:
    return "%d %s%s" % (count, noun, "" if count == 1 else "s")
