"""The resolution search as a scikit-learn estimator: :class:`ResolutionSearchCV`.

It is a ``BaseSearchCV`` whose ``_run_search`` drives an :class:`AurisectIterator` over one
integer parameter of the estimator (or of a step of a ``Pipeline``): every resolution the
search proposes is cross-validated through scikit-learn's ``evaluate_candidates``, so that
``cv_results_``, the refit, the scorers, ``n_jobs`` and the delegated methods are
scikit-learn's own. The iterator is told the mean test score of each resolution, which is
what ``cross_val_score(...).mean()`` gives, so that the search is the plain loop over the
iterator whatever ``workers`` and ``n_jobs``.

``cv_results_`` holds one row per resolution the search proposed, in the order it proposed
them: the same rows for any ``workers``. Speculative evaluations (``workers > 1``) that the
search never came to need are no rows; with a journal they are kept there for a later fit.

With a ``journal``, every cross-validated resolution is committed with its per-split scores,
times and sizes, as data (never a pickle), so that a fit interrupted at any moment and started
again cross-validates only what was not yet committed, and its ``cv_results_`` rows of the
journaled resolutions are those measured then.
"""

from __future__ import annotations

import math
import os
import socket
import time
from dataclasses import dataclass, field
from numbers import Integral, Real
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

try:
    import joblib  # type: ignore[import-untyped, unused-ignore]
    import numpy as np
    import sklearn  # type: ignore[import-untyped, unused-ignore]
    from sklearn.base import clone, is_classifier  # type: ignore[import-untyped, unused-ignore]
    from sklearn.metrics import check_scoring  # type: ignore[import-untyped, unused-ignore]
    from sklearn.metrics._scorer import (  # type: ignore[import-untyped, unused-ignore]
        _check_multimetric_scoring, _MultimetricScorer)
    from sklearn.model_selection import check_cv  # type: ignore[import-untyped, unused-ignore]
    from sklearn.model_selection._search import BaseSearchCV  # type: ignore[import-untyped, unused-ignore]
    from sklearn.model_selection._validation import (  # type: ignore[import-untyped, unused-ignore]
        _warn_or_raise_about_fit_failures)
    from sklearn.utils._param_validation import Interval  # type: ignore[import-untyped, unused-ignore]
except ImportError as error:
    missing = error.name or ""
    if missing not in ("sklearn", "numpy", "joblib", "scipy") and not missing.startswith("sklearn."):
        raise
    raise ImportError("ResolutionSearchCV needs scikit-learn, an optional dependency:"
                      " pip install 'ovra-resolution-search[sklearn]'") from error

from .aurisect import AurisectIterator
from .fingerprints import KeyChoice, choose_key, class_fingerprints
from .journal import Journal, JournalLocked, JournalRecord, check_journal_path
from .lookahead import lookahead
from .results import Evaluation, SearchResult
from .session import Session
from .values import local_time, shown

__all__ = ["ResolutionSearchCV"]

PathLike = Union[str, "os.PathLike[str]"]

# A failed fit's traceback kept in the journal: its end, where the exception is.
_MAX_ERROR_TEXT = 2000


class _AnsweredByJournal(Exception):
    """Raised out of ``_run_search`` when the journal answered every resolution: scikit-learn's
    fit cannot end without a cross-validation of its own, so the search's fit ends it."""


@dataclass
class _Row:
    """One resolution cross-validated: per split, what ``_fit_and_score`` returned, as data."""

    splits: List[Dict[str, Any]]

    def shape(self) -> Tuple[Optional[Tuple[str, ...]], bool]:
        """The scorer names (None for a single score) and whether train scores are there."""
        first = self.splits[0]
        scores = first["test_scores"]
        return (tuple(sorted(scores)) if isinstance(scores, dict) else None), "train_scores" in first

    def failed(self) -> bool:
        """Whether every split's fit failed: ``cross_val_score`` raises then, and so does the
        search when it comes to need this resolution."""
        return all(split["fit_error"] is not None for split in self.splits)


@dataclass
class _Fit:
    """What one fit of the search holds while it runs."""

    X: Any
    y: Any
    params: Dict[str, Any]
    rows: Dict[int, _Row] = field(default_factory=dict)
    # The resolutions the search proposed, in its order: the rows of cv_results_.
    order: List[int] = field(default_factory=list)
    # The mean test score of each resolution, raw (the session feeds it to the iterator).
    fed: Dict[int, Any] = field(default_factory=dict)
    # The resolutions taken from the journal, and those cross-validated by this fit, in order.
    journaled: List[int] = field(default_factory=list)
    measured: List[int] = field(default_factory=list)
    session: Optional[Session] = None
    ingested: int = 0
    chosen: Optional[int] = None
    results: Optional[Dict[str, Any]] = None
    multimetric: bool = False
    n_splits: int = 0
    journal: Optional[Journal] = None
    key: str = ""


class ResolutionSearchCV(BaseSearchCV):  # type: ignore[misc]
    """Golden-section search of an integer parameter (an image size, ``n_components``,
    ``max_depth``) for its best cross-validated score.

    ``param_name`` is a parameter of ``estimator`` (``"max_depth"``) or of a step of a
    ``Pipeline`` (``"resize__size"``); the search proposes whole numbers from
    ``min_resolution`` to ``max_resolution`` and narrows the range until it is no wider than
    ``tol`` (as :class:`AurisectIterator`). Each proposal is cross-validated as ``GridSearchCV``
    cross-validates a candidate; the search maximizes the mean test score (of the scorer that
    ``refit`` names with multi-metric ``scoring``). ``workers > 1`` cross-validates the
    resolutions the search may need next in the same parallel call (on ``n_jobs``).
    ``within`` is the tie margin: scores that differ by at most it are equally good, and the
    smaller resolution wins. ``journal`` is an SQLite file that keeps every cross-validated
    resolution under ``key`` (by default one derived from the parameter name, the estimator's
    parameters, the code of its classes, the splitter, the scoring, the scikit-learn version
    and the data; required when that setup cannot be described exactly), so that a fit started
    again takes what was measured from it.
    """

    # As for GridSearchCV: the checks that build an instance from defaults alone skip it.
    _required_parameters = ["estimator", "param_name", "min_resolution", "max_resolution"]

    _parameter_constraints: Dict[str, List[Any]] = {
        **BaseSearchCV._parameter_constraints,
        "param_name": [str],
        "min_resolution": [Integral],
        "max_resolution": [Integral],
        "tol": [Integral, None],
        "workers": [Interval(Integral, 1, None, closed="left")],
        "within": [Real, None],
        "journal": [str, os.PathLike, None],
        "key": [str, None],
        "step": [Interval(Integral, 1, None, closed="left"), None],
        "max_evaluations": [Interval(Integral, 1, None, closed="left"), None],
        "time_limit": [Interval(Real, 0, None, closed="neither"), None],
    }

    def __init__(self, estimator: Any, param_name: str, min_resolution: int, max_resolution: int,
                 tol: Optional[int] = None, *, scoring: Any = None, cv: Any = None,
                 n_jobs: Optional[int] = None, refit: Any = True, verbose: int = 0,
                 pre_dispatch: Union[int, str] = "2*n_jobs", error_score: Any = np.nan,
                 return_train_score: bool = False, workers: int = 1, within: Any = None,
                 journal: Optional[PathLike] = None, key: Optional[str] = None,
                 step: Optional[int] = None, max_evaluations: Optional[int] = None,
                 time_limit: Optional[float] = None) -> None:
        super().__init__(estimator=estimator, scoring=scoring, n_jobs=n_jobs, refit=refit, cv=cv,
                         verbose=verbose, pre_dispatch=pre_dispatch, error_score=error_score,
                         return_train_score=return_train_score)
        self.param_name = param_name
        self.min_resolution = min_resolution
        self.max_resolution = max_resolution
        self.tol = tol
        self.workers = workers
        self.within = within
        self.journal = journal
        self.key = key
        self.step = step
        self.max_evaluations = max_evaluations
        self.time_limit = time_limit

    # Fitting.

    def fit(self, X: Any, y: Any = None, **params: Any) -> ResolutionSearchCV:
        """Runs the search with ``X`` and ``y``; ``params`` go to the estimator's fit (and
        ``groups`` to the splitter), as for ``GridSearchCV``."""
        self._running = _Fit(X, y, dict(params))
        try:
            super().fit(X, y, **params)
        except _AnsweredByJournal:
            self._end_answered_fit(X, y, params)
        finally:
            del self._running
        return self

    def _run_search(self, evaluate_candidates: Callable[..., Dict[str, Any]]) -> None:
        state = self._running
        session = Session(self.min_resolution, self.max_resolution, self.tol, step=self.step,
                          within=self.within, max_evaluations=self.max_evaluations,
                          time_limit=self.time_limit)
        state.session = session
        state.n_splits = self._count_splits(state)
        if self.journal is not None:
            self._open_journal(state, session, self.journal)
        try:
            session.begin()
            session.run(lambda iterator, resolution: self._answer(evaluate_candidates, state,
                                                                  iterator, resolution))
            state.chosen = session.choice()[0]
        except KeyboardInterrupt:
            session.status = "interrupted"
            raise
        finally:
            self._close_journal(state, session)
        self.search_result_ = self._search_result(state, session)
        final = self._results(state)
        if state.results is None:
            state.results = final
            raise _AnsweredByJournal()
        # The dict scikit-learn's fit goes on with: its rows as the search ended.
        state.results.clear()
        state.results.update(final)

    def _answer(self, evaluate_candidates: Callable[..., Dict[str, Any]], state: _Fit,
                iterator: AurisectIterator, resolution: int) -> Any:
        """The mean test score of a resolution the search proposed: cross-validated (with what
        it may need next) when neither the journal nor an earlier batch has it."""
        state.order.append(resolution)
        session = state.session
        assert session is not None
        if resolution not in state.rows:
            room = session.room()
            if room == 0:
                session.stop_for_budget()
            batch = self._batch(iterator, state, resolution)
            if room is not None:
                batch = batch[:room]
            started = time.perf_counter()
            batch = self._evaluate(evaluate_candidates, batch)
            session.count_start(len(batch))
            state.measured.extend(batch)
            self._journal_rows(state, batch)
            if self.verbose > 0:
                self._say_measured(state, batch, time.perf_counter() - started)
        return self._mean_score(state, resolution)

    def _evaluate(self, evaluate_candidates: Callable[..., Dict[str, Any]],
                  batch: List[int]) -> List[int]:
        """Cross-validates the batch in one parallel call; returns the resolutions measured."""
        try:
            self._running.results = evaluate_candidates([{self.param_name: r} for r in batch])
        except Exception:
            if len(batch) == 1:
                raise
            # A failure (error_score="raise") may be one of a speculative resolution that the
            # search would never cross-validate: the needed one alone decides.
            self._running.results = evaluate_candidates([{self.param_name: batch[0]}])
            return batch[:1]
        return batch

    def _batch(self, iterator: AurisectIterator, state: _Fit, needed: int) -> List[int]:
        """The resolution needed now, then those the search may need next (up to ``workers``)."""
        if self.workers <= 1:
            return [needed]

        session = state.session
        assert session is not None

        def metric_of(resolution: int) -> Tuple[bool, Any]:
            if resolution in state.rows:
                return True, session.fed(resolution, self._mean_score(state, resolution))
            return False, None

        try:
            ahead = lookahead(iterator, metric_of, self.workers)
        except Exception:
            # A metric that cannot be copied or compared with a stand-in: no speculation.
            ahead = []
        return [needed] + [r for r in ahead if r != needed and r not in state.rows][:self.workers - 1]

    def _mean_score(self, state: _Fit, resolution: int) -> Any:
        """What the search is told for a resolution: the mean test score over the splits, as
        ``cross_val_score(...).mean()`` gives it (the session wraps it for the tie rule)."""
        if resolution in state.fed:
            return state.fed[resolution]
        row = state.rows[resolution]
        if row.failed():
            # What scikit-learn raises when all fits of one call fail.
            _warn_or_raise_about_fit_failures(row.splits, self.error_score)
        scores = [split["test_scores"] for split in row.splits]
        if isinstance(scores[0], dict):
            if not isinstance(self.refit, str) or self.refit not in scores[0]:
                raise ValueError(
                    "ResolutionSearchCV with multi-metric scoring needs refit to name the scorer"
                    " whose mean test score the search maximizes (one of %s), not %r"
                    % (", ".join(sorted(scores[0])), self.refit))
            scores = [score[self.refit] for score in scores]
        metric = float(np.asarray(scores, dtype=np.float64).mean())
        state.fed[resolution] = metric
        return metric

    def _format_results(self, candidate_params: Sequence[Dict[str, Any]], n_splits: int,
                        out: Sequence[Dict[str, Any]], more_results: Any = None) -> Dict[str, Any]:
        state: Optional[_Fit] = getattr(self, "_running", None)
        if state is None:
            formatted: Dict[str, Any] = super()._format_results(candidate_params, n_splits, out,
                                                                 more_results)
            return formatted
        for index in range(state.ingested, len(candidate_params)):
            splits = out[index * n_splits:(index + 1) * n_splits]
            state.rows[candidate_params[index][self.param_name]] = _Row(
                [_split_data(split, self.return_train_score) for split in splits])
        state.ingested = len(candidate_params)
        return self._results(state)

    def _results(self, state: _Fit) -> Dict[str, Any]:
        """``cv_results_`` of the resolutions proposed so far, in the search's order."""
        rows = [state.rows[resolution] for resolution in state.order if resolution in state.rows]
        shapes = {row.shape() for row in rows}
        if len(shapes) > 1:
            raise ValueError("the journal's evaluations under key %r were measured with other"
                             " scorers: give this setup another key" % (state.key,))
        state.multimetric = bool(rows) and rows[0].shape()[0] is not None
        params = [{self.param_name: resolution} for resolution in state.order if resolution in state.rows]
        splits = [split for row in rows for split in row.splits]
        results: Dict[str, Any] = super()._format_results(params, state.n_splits, splits, {})
        return results

    def _select_best_index(self, refit: Any, refit_metric: str, results: Dict[str, Any]) -> int:
        """The row of the resolution the search chose (with a callable ``refit``, its pick)."""
        state: Optional[_Fit] = getattr(self, "_running", None)
        if callable(refit) or state is None or state.chosen is None:
            index: int = BaseSearchCV._select_best_index(refit, refit_metric, results)
            return index
        return state.order.index(state.chosen)

    def _end_answered_fit(self, X: Any, y: Any, params: Dict[str, Any]) -> None:
        """The end of scikit-learn's fit, for a search that the journal answered entirely."""
        state = self._running
        results = state.results
        assert results is not None
        self.multimetric_ = state.multimetric
        refit_metric = self.refit if state.multimetric else "score"
        if self.refit or not state.multimetric:
            self.best_index_ = self._select_best_index(self.refit, refit_metric, results)
            if not callable(self.refit):
                self.best_score_ = results["mean_test_%s" % refit_metric][self.best_index_]
            self.best_params_ = results["params"][self.best_index_]
        if self.refit:
            self._refit_best(X, y, params)
        self.scorer_ = self._fitted_scorers()
        self.cv_results_ = results
        self.n_splits_ = state.n_splits

    def _refit_best(self, X: Any, y: Any, params: Dict[str, Any]) -> None:
        self.best_estimator_ = clone(self.estimator).set_params(**clone(self.best_params_, safe=False))
        route = getattr(self, "_get_routed_params_for_fit", None)
        if route is not None:
            fit_params = route(params).estimator.fit
        else:
            fit_params = {name: value for name, value in params.items() if name != "groups"}
        started = time.time()
        if y is not None:
            self.best_estimator_.fit(X, y, **fit_params)
        else:
            self.best_estimator_.fit(X, **fit_params)
        self.refit_time_ = time.time() - started
        if hasattr(self.best_estimator_, "feature_names_in_"):
            self.feature_names_in_ = self.best_estimator_.feature_names_in_

    def _fitted_scorers(self) -> Any:
        """``scorer_`` as scikit-learn's fit sets it."""
        get_scorers = getattr(self, "_get_scorers", None)
        if get_scorers is not None:
            scorers, _ = get_scorers()
            return scorers._scorers if isinstance(scorers, _MultimetricScorer) else scorers
        if callable(self.scoring):
            return self.scoring
        if self.scoring is None or isinstance(self.scoring, str):
            return check_scoring(self.estimator, self.scoring)
        return _check_multimetric_scoring(self.estimator, self.scoring)

    def _count_splits(self, state: _Fit) -> int:
        """The number of cross-validation splits; 0 when the splitter cannot be asked again
        (an iterator that scikit-learn has consumed), so that nothing is taken from a journal."""
        cv = self.cv
        if cv is not None and not isinstance(cv, Integral) and not hasattr(cv, "split"):
            return len(cv) if isinstance(cv, (list, tuple)) else 0
        splitter = check_cv(cv, state.y, classifier=is_classifier(self.estimator))
        count: int = splitter.get_n_splits(state.X, state.y, state.params.get("groups"))
        return count

    # The journal.

    def _open_journal(self, state: _Fit, session: Session, journal: PathLike) -> None:
        path = check_journal_path(journal)
        # Described before the journal is opened: a setup that cannot be is refused first.
        named: Optional[str] = self.key
        setup = "" if named is not None else self._described_setup(state)
        state.journal = Journal(path)
        try:
            choice = KeyChoice(named) if named is not None else self._derived_key(state.journal, setup)
            state.key = choice.key
            measured: List[float] = []
            for record in state.journal.measured(state.key).values():
                row = self._journaled_row(state, record)
                if row is not None:
                    state.rows[record.resolution] = row
                    state.journaled.append(record.resolution)
                    measured.append(record.finished)
            if self.verbose > 0:
                self._say_reused(path, state, choice.reason, measured)
            session.journal = state.journal
            session.key = state.key
        except BaseException:
            state.journal.close()
            state.journal = None
            raise

    def _derived_key(self, journal: Journal, setup: str) -> KeyChoice:
        """A key naming everything a cross-validated score depends on: ``setup`` (see
        :meth:`_described_setup`) and the code of every estimator class in the estimator
        (see :mod:`.fingerprints`), with the key of the earlier release (``setup`` alone)
        kept where its measurements are not older than any of those classes' source files."""
        return choose_key(journal, setup, class_fingerprints(_estimator_classes(self.estimator)))

    def _described_setup(self, state: _Fit) -> str:
        """The parameter, the estimator's other parameters, the splitter, the scoring, the
        error score, the scikit-learn version, and the data with the fit parameters (as
        digests)."""
        if callable(self.scoring) and getattr(self.scoring, "__name__", None) == "<lambda>":
            raise ValueError("ResolutionSearchCV with a journal cannot tell what a lambda scorer"
                             " computes: give scoring a function defined with def, or give key=")
        template = clone(self.estimator).set_params(**{self.param_name: None})
        setup = (sklearn.__version__, self.param_name, template, self.cv, self.scoring,
                 self.error_score)
        try:
            setup_digest = joblib.hash(setup, hash_name="sha1")
            data_digest = joblib.hash((state.X, state.y, sorted(state.params.items())),
                                      hash_name="sha1")
        except Exception as error:
            # A lambda, a nested function, a generator: nothing names what it computes.
            raise ValueError(
                "ResolutionSearchCV with a journal needs key= for this setup: its estimator,"
                " cv, scoring or data cannot be described exactly (%s: %s)"
                % (type(error).__name__, error)) from None
        return "ResolutionSearchCV %s %s setup=%s data=%s" % (
            type(self.estimator).__name__, self.param_name, setup_digest, data_digest)

    def _say_reused(self, journal: str, state: _Fit, reason: Optional[str],
                    measured: Sequence[float] = ()) -> None:
        """With ``verbose``, says what the fit takes from the journal and when it was measured,
        or why it takes nothing measured under a similar key."""
        if state.rows:
            count = len(state.rows)
            times = [when for when in measured if math.isfinite(when)]
            when = "" if not times else ", measured %s to %s" % (local_time(min(times)), local_time(max(times)))
            print("ResolutionSearchCV: taking %s of key %s from the journal %s%s" % (
                "1 cross-validated resolution" if count == 1 else "%d cross-validated resolutions" % count,
                shown(state.key), journal, when))
        elif reason is not None:
            print("ResolutionSearchCV: taking nothing from the journal %s: %s" % (journal, shown(reason)))

    def _say_measured(self, state: _Fit, batch: Sequence[int], seconds: float) -> None:
        """With ``verbose``, one line for each resolution cross-validated: the parameter's value,
        its mean score and the time its folds took."""
        for resolution in batch:
            row = state.rows[resolution]
            folds = sum(split["fit_time"] + split["score_time"] for split in row.splits)
            score = "all fits failed" if row.failed() else "mean score %.6g" % self._mean_score(state, resolution)
            print("ResolutionSearchCV: %s=%d: %s, %d folds in %.2f s" % (
                self.param_name, resolution, score, len(row.splits), folds))

    def _search_result(self, state: _Fit, session: Session) -> SearchResult:
        """``search_result_``: the search as :func:`.runner.run_search` gives it."""
        evaluations = []
        for resolution in state.journaled + state.measured:
            row = state.rows[resolution]
            failed = row.failed()
            evaluations.append(Evaluation(
                resolution=resolution, metric=None if failed else self._mean_score(state, resolution),
                seconds=sum(split["fit_time"] + split["score_time"] for split in row.splits),
                speculative=resolution not in session.proposals,
                from_journal=resolution in state.journaled and resolution not in state.measured,
                failed=failed, error=row.splits[0]["fit_error"] if failed else None, worker=None))
        best, metric = session.choice()
        top, top_metric = session.top()
        needed = set(session.proposals)
        return SearchResult(
            best_resolution=best, best_metric=metric, proposals=list(session.proposals),
            evaluations=evaluations, interval=session.interval(), evaluated=len(state.measured),
            reused=sum(1 for resolution in state.journaled if resolution in needed),
            wasted=sum(1 for resolution in state.measured if resolution not in needed),
            key=state.key or None, highest_resolution=top, highest_metric=top_metric,
            within=session.within, step=session.step, stopped=session.stopped)

    def _journaled_row(self, state: _Fit, record: JournalRecord) -> Optional[_Row]:
        """The row of a journaled resolution, when it was measured as this fit measures it:
        as many splits, the same kind of scores, train scores when they are asked for."""
        metric = record.metric
        splits = metric.get("splits") if isinstance(metric, dict) else None
        if state.n_splits <= 0 or not isinstance(splits, list) or len(splits) != state.n_splits:
            return None
        if not all(_is_split(split, self.return_train_score) for split in splits):
            return None
        row = _Row([dict(split) for split in splits])
        if len({_Row([split]).shape()[0] for split in splits}) != 1:
            return None
        return row

    def _journal_rows(self, state: _Fit, batch: Sequence[int]) -> None:
        if state.journal is None:
            return
        finished = time.time()
        worker = "%s pid %d" % (socket.gethostname(), os.getpid())
        for position, resolution in enumerate(batch):
            row = state.rows[resolution]
            seconds = sum(split["fit_time"] + split["score_time"] for split in row.splits)
            times = dict(started=finished - seconds, finished=finished, seconds=seconds,
                         worker=worker, speculative=position > 0,
                         search=None if state.session is None else state.session.search_id)
            if row.failed():
                # Journaled as failed, so that a later fit cross-validates it again.
                state.journal.add_evaluation(state.key, resolution, None, status="failed",
                                             error=row.splits[0]["fit_error"], **times)
                continue
            metric = {"score": self._mean_score(state, resolution), "splits": row.splits}
            state.journal.add_evaluation(state.key, resolution, metric, status="ok", error=None,
                                         **times)

    def _close_journal(self, state: _Fit, session: Session) -> None:
        journal = state.journal
        if journal is None:
            return
        state.journal = None
        try:
            if session.status == "interrupted":
                # After a Ctrl-C a journal that another process holds locked is not waited for.
                journal.stop_waiting()
            session.record_end(release=False)
        except JournalLocked:
            pass  # interrupted: the search reads as interrupted once this process is gone
        finally:
            session.stop_heartbeat()
            journal.close()

    # Pickling: a fit in progress (its data, its journal) is never part of the estimator.

    def __getstate__(self) -> Dict[str, Any]:
        # A copy: from 3.11 the interpreter's own __getstate__ gives the instance's dict itself.
        state: Dict[str, Any] = dict(super().__getstate__())
        state.pop("_running", None)
        return state


def _estimator_classes(estimator: Any) -> List[type]:
    """The class of ``estimator`` and of every estimator among its parameters, nested ones (the
    steps of a pipeline, their own estimators) included, in the order of ``get_params``."""
    values = [estimator, *estimator.get_params(deep=True).values()]
    return [type(value) for value in values if hasattr(value, "get_params") and not isinstance(value, type)]


def _split_data(out: Mapping[str, Any], train: bool) -> Dict[str, Any]:
    """One split of ``_fit_and_score`` as plain data: floats, ints, texts."""
    error = out.get("fit_error")
    data: Dict[str, Any] = {
        "test_scores": _scores(out["test_scores"]),
        "fit_time": float(out["fit_time"]),
        "score_time": float(out["score_time"]),
        "n_test_samples": int(out["n_test_samples"]),
        "fit_error": None if error is None else str(error)[-_MAX_ERROR_TEXT:],
    }
    if train:
        data["train_scores"] = _scores(out["train_scores"])
    return data


def _scores(scores: Any) -> Union[float, Dict[str, float]]:
    if isinstance(scores, dict):
        return {str(name): float(value) for name, value in scores.items()}
    return float(scores)


def _is_scores(value: Any) -> bool:
    if isinstance(value, dict):
        return bool(value) and all(isinstance(name, str) and type(score) is float
                                   for name, score in value.items())
    return type(value) is float


def _is_split(split: Any, train: bool) -> bool:
    """Whether a journaled split holds what a row of ``cv_results_`` needs, of the right types."""
    if not isinstance(split, dict) or not _is_scores(split.get("test_scores")):
        return False
    if train and not _is_scores(split.get("train_scores")):
        return False
    if not all(type(split.get(name)) is float and math.isfinite(split[name]) for name in ("fit_time", "score_time")):
        return False
    error = split.get("fit_error")
    return type(split.get("n_test_samples")) is int and (error is None or isinstance(error, str))
