"""ResolutionSearchCV: the plain search as a scikit-learn estimator, its attributes, the journal
and resume, scikit-learn's estimator checks, and the message without scikit-learn."""

import importlib
import os
import pickle
import re
import sqlite3
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest

sklearn = pytest.importorskip("sklearn", reason="scikit-learn is part of the test extras")

from sklearn.base import BaseEstimator, ClassifierMixin, clone  # noqa: E402
from sklearn.datasets import load_diabetes, load_digits  # noqa: E402
from sklearn.decomposition import PCA  # noqa: E402
from sklearn.exceptions import ConvergenceWarning, FitFailedWarning  # noqa: E402
from sklearn.linear_model import LogisticRegression, Ridge  # noqa: E402
from sklearn.model_selection import KFold, cross_val_score  # noqa: E402
from sklearn.neighbors import KNeighborsClassifier  # noqa: E402
from sklearn.pipeline import Pipeline, make_pipeline  # noqa: E402
from sklearn.preprocessing import FunctionTransformer  # noqa: E402
from sklearn.tree import DecisionTreeRegressor  # noqa: E402
from sklearn.utils._testing import ignore_warnings  # noqa: E402

from ovra.experimental.resolution_search.aurisect import AurisectIterator  # noqa: E402
from ovra.experimental.resolution_search.journal import Journal  # noqa: E402
from ovra.experimental.resolution_search.sklearn import ResolutionSearchCV  # noqa: E402
from ovra.experimental.resolution_search.ties import Tied, choose  # noqa: E402

pytestmark = [pytest.mark.python_layer]

SKLEARN = tuple(int(part) for part in sklearn.__version__.split(".")[:2])


@pytest.fixture(scope="module")
def digits():
    X, y = load_digits(return_X_y=True)
    return X[:500], y[:500]


@pytest.fixture(scope="module")
def diabetes():
    return load_diabetes(return_X_y=True)


def plain_search(estimator, param, low, high, X, y, tol=None, cv=3, scoring=None, within=None):
    """The loop over the iterator that the search must be: its order, best and metrics."""
    iterator = AurisectIterator(low, high, tol)
    order, metrics = [], {}
    for resolution, report in iterator:
        candidate = clone(estimator).set_params(**{param: resolution})
        metric = cross_val_score(candidate, X, y, cv=cv, scoring=scoring).mean()
        order.append(resolution)
        metrics[resolution] = metric
        report(metric if within is None else Tied(metric, resolution, within))
    if within is None:
        return order, iterator.best_resolution, metrics
    return order, choose([(r, metrics[r]) for r in order], within)[0], metrics


def resolutions(search):
    return [int(value) for value in search.cv_results_["param_" + search.param_name]]


# Estimators that count their fits in this process (n_jobs=None runs them here), fail or stop.

FITS = []
STOP_AFTER = []


class CountingKNN(KNeighborsClassifier):
    def fit(self, X, y):
        FITS.append(self.n_neighbors)
        if STOP_AFTER and len(FITS) > STOP_AFTER[0]:
            raise KeyboardInterrupt
        return super().fit(X, y)


class Picky(ClassifierMixin, BaseEstimator):
    """A classifier whose fit fails at the resolutions in ``fails`` (with ``odd``, only on a
    training set of an odd size); its score peaks at 20."""

    def __init__(self, size=1, fails=(), odd=False):
        self.size = size
        self.fails = fails
        self.odd = odd

    def fit(self, X, y):
        if self.size in self.fails and (len(X) % 2 or not self.odd):
            raise ValueError("no fit at size %d" % self.size)
        self.classes_ = np.unique(y)
        return self

    def predict(self, X):
        return np.full(len(X), self.classes_[0])

    def score(self, X, y, sample_weight=None):
        return -abs(self.size - 20) / 100.0


@pytest.fixture
def fits():
    FITS.clear()
    STOP_AFTER.clear()
    yield FITS
    FITS.clear()
    STOP_AFTER.clear()


# The plain search, whatever workers and n_jobs.

CASES = {
    "knn": (KNeighborsClassifier(), "n_neighbors", 1, 40, "digits", None),
    "tree-regressor": (DecisionTreeRegressor(random_state=0), "max_depth", 1, 30, "diabetes", "r2"),
    "pipeline": (make_pipeline(PCA(random_state=0), KNeighborsClassifier(n_neighbors=3)),
                 "pca__n_components", 2, 40, "digits", "accuracy"),
}


@pytest.mark.parametrize("case, workers, n_jobs", [
    ("knn", 1, None), ("knn", 3, None), ("tree-regressor", 1, None), ("tree-regressor", 3, None),
    ("pipeline", 1, None), ("pipeline", 3, 2)])
def test_the_search_is_the_plain_loop(case, workers, n_jobs, request):
    estimator, param, low, high, data, scoring = CASES[case]
    X, y = request.getfixturevalue(data)
    order, best, metrics = plain_search(estimator, param, low, high, X, y, scoring=scoring)
    search = ResolutionSearchCV(estimator, param, low, high, cv=3, scoring=scoring, workers=workers,
                                n_jobs=n_jobs).fit(X, y)
    assert resolutions(search) == order
    assert search.best_params_ == {param: best}
    assert search.best_index_ == order.index(best)
    assert search.best_score_ == pytest.approx(metrics[best], rel=1e-12)
    assert list(search.cv_results_["mean_test_score"]) == pytest.approx([metrics[r] for r in order], rel=1e-12)
    assert search.best_estimator_.get_params()[param] == best


def test_speculation_evaluates_ahead_but_adds_no_rows(digits, fits):
    X, y = digits
    plain = ResolutionSearchCV(CountingKNN(), "n_neighbors", 1, 40, cv=2).fit(X, y)
    one = len(fits)
    fits.clear()
    ahead = ResolutionSearchCV(CountingKNN(), "n_neighbors", 1, 40, cv=2, workers=3).fit(X, y)
    assert len(fits) > one  # cross-validations of resolutions the search did not need
    assert resolutions(ahead) == resolutions(plain)
    assert ahead.best_index_ == plain.best_index_


def test_within_chooses_the_smallest_resolution_as_good_as_the_best(digits):
    X, y = digits
    estimator = KNeighborsClassifier()
    order, chosen, metrics = plain_search(estimator, "n_neighbors", 1, 40, X, y, within=0.02)
    _, best, _ = plain_search(estimator, "n_neighbors", 1, 40, X, y)
    assert chosen != best  # the case shows the tie rule
    search = ResolutionSearchCV(estimator, "n_neighbors", 1, 40, cv=3, within=0.02, workers=2).fit(X, y)
    assert resolutions(search) == order
    assert search.best_params_ == {"n_neighbors": chosen}
    assert search.best_index_ == order.index(chosen)
    assert search.best_score_ == pytest.approx(metrics[chosen], rel=1e-12)


def test_multi_metric_scoring_searches_the_refit_scorer(digits):
    X, y = digits
    estimator = KNeighborsClassifier()
    order, best, metrics = plain_search(estimator, "n_neighbors", 1, 40, X, y, scoring="f1_macro")
    search = ResolutionSearchCV(estimator, "n_neighbors", 1, 40, cv=3, scoring=["accuracy", "f1_macro"],
                                refit="f1_macro").fit(X, y)
    assert resolutions(search) == order
    assert search.best_params_ == {"n_neighbors": best}
    assert search.best_score_ == pytest.approx(metrics[best], rel=1e-12)
    assert {"mean_test_accuracy", "rank_test_f1_macro", "split2_test_f1_macro"} <= set(search.cv_results_)
    assert set(search.scorer_) == {"accuracy", "f1_macro"}
    assert search.multimetric_


def test_multi_metric_scoring_without_a_refit_name_is_refused(digits):
    X, y = digits
    search = ResolutionSearchCV(KNeighborsClassifier(), "n_neighbors", 1, 40, cv=3,
                                scoring=["accuracy", "f1_macro"], refit=False)
    with pytest.raises(ValueError) as raised:
        search.fit(X, y)
    assert str(raised.value) == (
        "ResolutionSearchCV with multi-metric scoring needs refit to name the scorer whose mean"
        " test score the search maximizes (one of accuracy, f1_macro), not False")


# What a GridSearchCV user expects.

def test_attributes_and_delegated_methods(digits):
    X, y = digits
    search = ResolutionSearchCV(KNeighborsClassifier(), "n_neighbors", 1, 20, cv=KFold(4),
                                return_train_score=True).fit(X, y)
    results = search.cv_results_
    rows = len(results["params"])
    assert results["params"] == [{"n_neighbors": r} for r in resolutions(search)]
    for name in ("mean_fit_time", "std_score_time", "split3_test_score", "split0_train_score",
                 "mean_train_score", "rank_test_score"):
        assert len(results[name]) == rows, name
    assert results["rank_test_score"][search.best_index_] == 1
    assert search.n_splits_ == 4
    assert search.refit_time_ >= 0
    assert search.classes_.tolist() == list(range(10))
    assert search.n_features_in_ == 64
    best = search.best_estimator_
    np.testing.assert_array_equal(search.predict(X), best.predict(X))
    np.testing.assert_array_equal(search.predict_proba(X), best.predict_proba(X))
    assert search.score(X, y) == search.scorer_(best, X, y)
    copy = pickle.loads(pickle.dumps(search))
    np.testing.assert_array_equal(copy.predict(X), search.predict(X))
    assert not hasattr(copy, "_running")


def test_cloning_and_parameters():
    search = ResolutionSearchCV(Pipeline([("pca", PCA()), ("knn", KNeighborsClassifier())]),
                                "pca__n_components", 2, 30, 4, workers=2, within=0.01, journal="x.sqlite",
                                key="k")
    params = search.get_params(deep=False)
    assert {name: params[name] for name in ("param_name", "min_resolution", "max_resolution", "tol",
                                            "workers", "within", "journal", "key")} == {
        "param_name": "pca__n_components", "min_resolution": 2, "max_resolution": 30, "tol": 4,
        "workers": 2, "within": 0.01, "journal": "x.sqlite", "key": "k"}
    assert search.get_params()["estimator__knn__n_neighbors"] == 5
    twin = clone(search).set_params(workers=3, estimator__knn__n_neighbors=7)
    assert twin.workers == 3 and search.workers == 2
    assert twin.estimator.named_steps["knn"].n_neighbors == 7


def test_a_resolution_with_failed_fits_scores_the_error_score(digits):
    X, y = digits
    # cv=3 on 500 samples: two training sets of 333, one of 334.
    fails = plain_search(Picky(), "size", 1, 40, X, y)[0][2]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        search = ResolutionSearchCV(Picky(fails=(fails,), odd=True), "size", 1, 40, cv=3).fit(X, y)
        order, best, _ = plain_search(Picky(fails=(fails,), odd=True), "size", 1, 40, X, y)
    assert FitFailedWarning in {warning.category for warning in caught}
    assert resolutions(search) == order
    assert search.best_params_ == {"size": best}
    assert np.isnan(search.cv_results_["mean_test_score"][2])
    assert search.cv_results_["split2_test_score"][2] == -abs(fails - 20) / 100.0


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("error_score", [np.nan, "raise"])
def test_a_needed_resolution_whose_fits_all_fail_ends_the_fit_as_the_plain_loop(digits, workers, error_score):
    X, y = digits
    fails = plain_search(Picky(), "size", 1, 40, X, y)[0][3]
    search = ResolutionSearchCV(Picky(fails=(fails,)), "size", 1, 40, cv=3, workers=workers,
                                error_score=error_score)
    expected = ValueError if error_score == "raise" else (ValueError, FitFailedWarning)
    with pytest.raises(ValueError) as raised, warnings.catch_warnings():
        warnings.simplefilter("ignore", FitFailedWarning)
        search.fit(X, y)
    with pytest.raises(expected) as plain:
        plain_search(Picky(fails=(fails,)), "size", 1, 40, X, y, cv=3)
    if error_score == "raise":
        assert str(raised.value) == "no fit at size %d" % fails
    else:
        assert "All the 3 fits failed." in str(raised.value)
        assert "no fit at size %d" % fails in str(raised.value)
    assert "no fit at size %d" % fails in str(plain.value)


@pytest.mark.parametrize("error_score", [np.nan, "raise"])
def test_a_failure_of_a_speculative_resolution_only_is_no_failure(tmp_path, digits, error_score):
    X, y = digits
    plain = ResolutionSearchCV(Picky(), "size", 1, 40, cv=2, workers=3).fit(X, y)
    # A resolution cross-validated ahead that the search never needed.
    never = _speculated_only(X, y)
    search = ResolutionSearchCV(Picky(fails=(never,)), "size", 1, 40, cv=2, workers=3,
                                error_score=error_score, journal=str(tmp_path / "j.sqlite"), key="k")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FitFailedWarning)
        search.fit(X, y)
    assert resolutions(search) == resolutions(plain)
    assert search.best_params_ == plain.best_params_
    with Journal(tmp_path / "j.sqlite", read_only=True) as journal:
        failed = [record.resolution for record in journal.records() if record.status == "failed"]
    assert failed == ([] if error_score == "raise" else [never])


def _speculated_only(X, y):
    FITS.clear()

    class Recording(Picky):
        def fit(self, X, y):
            FITS.append(self.size)
            return super().fit(X, y)

    search = ResolutionSearchCV(Recording(), "size", 1, 40, cv=2, workers=3).fit(X, y)
    extra = sorted(set(FITS) - set(resolutions(search)))
    FITS.clear()
    assert extra
    return extra[0]


@pytest.mark.parametrize("kwargs, message", [
    ({"min_resolution": 10, "max_resolution": 11},
     "nothing to search: the range 10..11 is within the tolerance 1"),
    ({"within": -1.0}, "within must be a finite number >= 0, not -1.0"),
])
def test_arguments_refused_at_fit(digits, kwargs, message):
    X, y = digits
    arguments = dict(min_resolution=1, max_resolution=20)
    arguments.update(kwargs)
    with pytest.raises(ValueError) as raised:
        ResolutionSearchCV(KNeighborsClassifier(), "n_neighbors", cv=2, **arguments).fit(X, y)
    assert str(raised.value) == message


def test_parameter_types_are_validated_as_scikit_learn_does(digits):
    X, y = digits
    with pytest.raises(ValueError, match="The 'workers' parameter of ResolutionSearchCV must be"):
        ResolutionSearchCV(KNeighborsClassifier(), "n_neighbors", 1, 20, workers=0).fit(X, y)


# The journal.

def journal_search(path, **kwargs):
    arguments = dict(estimator=CountingKNN(), cv=3, journal=str(path))
    arguments.update(kwargs)
    return ResolutionSearchCV(param_name="n_neighbors", min_resolution=1, max_resolution=40, **arguments)


def same_results(left, right):
    assert left.keys() == right.keys()
    for name in left:
        if name.startswith("param_"):
            assert list(left[name]) == list(right[name])
        elif name == "params":
            assert left[name] == right[name]
        else:
            np.testing.assert_array_equal(left[name], right[name], err_msg=name)


@pytest.mark.parametrize("workers", [1, 3])
def test_a_fit_again_takes_everything_from_the_journal(tmp_path, digits, fits, workers):
    X, y = digits
    first = journal_search(tmp_path / "j.sqlite", workers=workers, return_train_score=True).fit(X, y)
    fits.clear()
    again = journal_search(tmp_path / "j.sqlite", return_train_score=True).fit(X, y)
    assert fits == [first.best_params_["n_neighbors"]]  # the refit alone
    same_results(again.cv_results_, first.cv_results_)
    for name in ("best_index_", "best_params_", "best_score_", "n_splits_", "multimetric_"):
        assert getattr(again, name) == getattr(first, name), name
    assert again.refit_time_ >= 0
    assert type(again.scorer_) is type(first.scorer_)
    np.testing.assert_array_equal(again.predict(X), first.predict(X))
    with Journal(tmp_path / "j.sqlite", read_only=True) as journal:
        searches = journal.searches()
    assert [search.status for search in searches] == ["done", "done"]
    assert searches[-1].best_resolution == first.best_params_["n_neighbors"]
    assert searches[-1].proposals == resolutions(first)


@pytest.mark.parametrize("finished", [0, 2, 5])
def test_an_interrupted_fit_resumes_with_what_was_finished(tmp_path, digits, fits, finished):
    X, y = digits
    whole = journal_search(tmp_path / "whole.sqlite").fit(X, y)
    order = resolutions(whole)
    fits.clear()
    # Interrupted in the middle of a resolution's cross-validation, after `finished` of them.
    STOP_AFTER.append(3 * finished + 1)
    with pytest.raises(KeyboardInterrupt):
        journal_search(tmp_path / "j.sqlite").fit(X, y)
    STOP_AFTER.clear()
    fits.clear()
    resumed = journal_search(tmp_path / "j.sqlite").fit(X, y)
    measured = sorted(set(fits[:-1]))
    assert measured == sorted(order[finished:])
    assert len(fits) == 3 * (len(order) - finished) + 1
    assert resolutions(resumed) == order
    assert resumed.best_params_ == whole.best_params_
    np.testing.assert_array_equal(resumed.cv_results_["mean_test_score"], whole.cv_results_["mean_test_score"])
    with Journal(tmp_path / "j.sqlite", read_only=True) as journal:
        assert [search.status for search in journal.searches()] == ["interrupted", "done"]


def test_the_derived_key_changes_with_what_a_score_depends_on(tmp_path, digits, fits):
    X, y = digits
    path = tmp_path / "j.sqlite"
    journal_search(path).fit(X, y)
    base = len(fits)
    for changed in (dict(cv=4), dict(scoring="f1_macro"), dict(estimator=CountingKNN(weights="distance")),
                    dict(error_score=0.0)):
        fits.clear()
        journal_search(path, **changed).fit(X, y)
        assert len(fits) > 1, changed  # measured anew, not taken from the journal
    fits.clear()
    journal_search(path).fit(X[:400], y[:400])
    assert len(fits) > 1  # other data
    fits.clear()
    # The parameter's own value in the estimator, the bounds and n_jobs are no part of it.
    journal_search(path, estimator=CountingKNN(n_neighbors=9), n_jobs=1).fit(X, y)
    assert len(fits) == 1
    assert base > 1
    with Journal(path, read_only=True) as journal:
        keys = journal.keys()
    assert len(keys) == 6
    assert all(key.startswith("ResolutionSearchCV CountingKNN n_neighbors setup=") for key in keys)


def test_a_setup_that_cannot_be_described_needs_a_key(tmp_path, digits):
    X, y = digits
    estimator = make_pipeline(FunctionTransformer(lambda values: values / 16.0), KNeighborsClassifier())
    search = ResolutionSearchCV(estimator, "kneighborsclassifier__n_neighbors", 1, 20, cv=2,
                                journal=str(tmp_path / "j.sqlite"))
    with pytest.raises(ValueError, match=r"^ResolutionSearchCV with a journal needs key= for this setup: its"
                                         r" estimator, cv, scoring or data cannot be described exactly"):
        search.fit(X, y)
    search.set_params(key="scaled knn").fit(X, y)
    with Journal(tmp_path / "j.sqlite", read_only=True) as journal:
        assert journal.keys() == ["scaled knn"]


# The code of the estimator's classes: a transformer of a module file that is rewritten and
# reloaded between fits.

STEPS = "custom_steps"
SCALE = """\
from sklearn.base import BaseEstimator, TransformerMixin


class Scale(TransformerMixin, BaseEstimator):
    def __init__(self, factor=1.0):
        self.factor = factor

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return %s
"""


@pytest.fixture
def steps(tmp_path, monkeypatch):
    """Writes the module of ``Scale`` with the given transform, (re)loads it and returns it."""
    folder = tmp_path / "steps"
    folder.mkdir()
    monkeypatch.syspath_prepend(str(folder))
    monkeypatch.setattr(sys, "dont_write_bytecode", True)

    def load(transform):
        (folder / (STEPS + ".py")).write_text(SCALE % transform)
        importlib.invalidate_caches()
        if STEPS in sys.modules:
            return importlib.reload(sys.modules[STEPS])
        return importlib.import_module(STEPS)

    yield load
    sys.modules.pop(STEPS, None)


def scaled_search(path, module, **kwargs):
    return ResolutionSearchCV(make_pipeline(module.Scale(), CountingKNN()), "countingknn__n_neighbors", 1, 40,
                              cv=3, journal=str(path), **kwargs)


# The line verbose prints for each cross-validated resolution.
MEASURED_LINE = re.compile(r"ResolutionSearchCV: \S+=\d+: (mean score \S+|all fits failed), \d+ folds in \d+\.\d\d s\Z")


WHEN_MEASURED = re.compile(r", measured \d{4}-\d\d-\d\d \d\d:\d\d:\d\d to \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\Z")


def said(capsys):
    """What a fit said of the journal (the lines of the resolutions it measured left out, and
    when what it takes was measured, which WHEN_MEASURED checks)."""
    return [WHEN_MEASURED.sub("", line) for line in capsys.readouterr().out.splitlines()
            if line.startswith("ResolutionSearchCV: ") and not MEASURED_LINE.match(line)]


def test_a_transformer_whose_code_changed_is_measured_again(tmp_path, digits, fits, steps, capsys):
    X, y = digits
    path = tmp_path / "j.sqlite"
    module = steps("X * self.factor")
    first = scaled_search(path, module, verbose=1).fit(X, y)
    assert said(capsys) == []
    with Journal(path, read_only=True) as journal:
        (old_key,) = journal.keys()
    assert re.fullmatch(r"ResolutionSearchCV Pipeline countingknn__n_neighbors setup=\w+ data=\w+"
                        r" \[Pipeline sha256:[0-9a-f]{12}\] \[Scale sha256:[0-9a-f]{12}\]"
                        r" \[CountingKNN sha256:[0-9a-f]{12}\]", old_key)

    # Unchanged: everything is taken from the journal, and verbose says so.
    fits.clear()
    again = scaled_search(path, module, verbose=1).fit(X, y)
    assert fits == [first.best_params_["countingknn__n_neighbors"]]  # the refit alone
    same_results(again.cv_results_, first.cv_results_)
    assert said(capsys) == ["ResolutionSearchCV: taking %d cross-validated resolutions of key %s from the"
                            " journal %s" % (len(resolutions(first)), old_key, path)]

    # Its transform rewritten: cross-validated anew, under a key of its own.
    fits.clear()
    edited = scaled_search(path, steps("X[:, ::4] * self.factor"), verbose=1).fit(X, y)
    assert len(fits) == 3 * len(resolutions(edited)) + 1
    assert list(edited.cv_results_["mean_test_score"]) != list(first.cv_results_["mean_test_score"])
    with Journal(path, read_only=True) as journal:
        keys = journal.keys()
        kept = journal.records(old_key)
    assert len(keys) == 2 and old_key in keys
    assert len(kept) == len(resolutions(first))  # the older measurements stay
    assert said(capsys) == ["ResolutionSearchCV: taking nothing from the journal %s: Scale is not the one that"
                            " the %d evaluations of key %s were made with" % (path, len(kept), old_key)]


@pytest.mark.parametrize("touched", [False, True])
def test_a_key_without_fingerprints_resumes_while_the_classes_are_older(tmp_path, digits, fits, steps, capsys,
                                                                        touched):
    X, y = digits
    path = tmp_path / "j.sqlite"
    module = steps("X * self.factor")
    first = scaled_search(path, module).fit(X, y)
    # Keyed as the previous release keyed it: the setup alone.
    with Journal(path, read_only=True) as journal:
        (key,) = journal.keys()
    plain = key.split(" [")[0]
    connection = sqlite3.connect(str(path))
    with connection:
        for table in ("evaluations", "searches"):
            connection.execute("UPDATE %s SET key = ?" % table, (plain,))
    connection.close()
    if touched:
        # Its module written after those measurements: the class may have changed.
        later = time.time() + 5.0
        os.utime(str(tmp_path / "steps" / (STEPS + ".py")), (later, later))
    fits.clear()
    resumed = scaled_search(path, module, verbose=1).fit(X, y)
    with Journal(path, read_only=True) as journal:
        keys = journal.keys()
    if not touched:
        assert fits == [first.best_params_["countingknn__n_neighbors"]]
        same_results(resumed.cv_results_, first.cv_results_)
        assert keys == [plain]
        assert said(capsys) == ["ResolutionSearchCV: taking %d cross-validated resolutions of key %s from the"
                                " journal %s" % (len(resolutions(first)), plain, path)]
        return
    assert len(fits) == 3 * len(resolutions(first)) + 1
    assert keys == sorted([plain, key])
    assert said(capsys) == ["ResolutionSearchCV: taking nothing from the journal %s: Scale was modified after"
                            " the %d evaluations of key %s were made" % (path, len(resolutions(first)), plain)]


def test_journaled_rows_that_do_not_fit_this_setup_are_measured_again(tmp_path, digits, fits):
    X, y = digits
    path = tmp_path / "j.sqlite"
    journal_search(path, key="k").fit(X, y)
    fits.clear()
    # Under the same key: train scores asked for now, another number of splits.
    with_train = journal_search(path, key="k", return_train_score=True).fit(X, y)
    assert len(fits) > 1
    assert "mean_train_score" in with_train.cv_results_
    fits.clear()
    four = journal_search(path, key="k", cv=4).fit(X, y)
    assert len(fits) > 1 and four.n_splits_ == 4


def test_the_journal_keeps_splits_as_data(tmp_path, digits):
    X, y = digits
    search = journal_search(tmp_path / "j.sqlite").fit(X, y)
    with Journal(tmp_path / "j.sqlite", read_only=True) as journal:
        records = journal.records()
    first = records[0]
    assert first.resolution == resolutions(search)[0]
    assert first.metric["score"] == search.cv_results_["mean_test_score"][0]
    assert [split["test_scores"] for split in first.metric["splits"]] == [
        search.cv_results_["split%d_test_score" % index][0] for index in range(3)]
    assert {type(split["n_test_samples"]) for split in first.metric["splits"]} == {int}


# Without scikit-learn.

def test_without_scikit_learn_the_package_imports_and_the_class_names_the_extra():
    script = textwrap.dedent("""
        import sys
        sys.modules["sklearn"] = None
        import ovra.experimental.resolution_search as package
        from ovra.experimental.resolution_search import run_search
        assert "sklearn" not in [name.split(".")[0] for name in sys.modules if sys.modules[name]]
        try:
            from ovra.experimental.resolution_search.sklearn import ResolutionSearchCV
        except ImportError as error:
            print(error)
        else:
            raise SystemExit("imported")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("ResolutionSearchCV needs scikit-learn, an optional dependency:"
                             " pip install 'ovra-resolution-search[sklearn]'\n")


def test_importing_the_package_loads_no_scikit_learn():
    script = "import sys, ovra.experimental.resolution_search.runner; print('sklearn' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.stdout == "False\n", result.stderr


# scikit-learn's estimator checks, on the instances scikit-learn checks its own searches with.

def _check_instances():
    return [
        ResolutionSearchCV(Ridge(solver="lsqr"), "max_iter", 1, 20, cv=2),
        ResolutionSearchCV(LogisticRegression(), "max_iter", 5, 100, cv=2),
        ResolutionSearchCV(make_pipeline(PCA(), Ridge(solver="lsqr")), "ridge__max_iter", 1, 20, cv=2,
                           error_score="raise"),
        ResolutionSearchCV(make_pipeline(PCA(), LogisticRegression()), "logisticregression__max_iter",
                           5, 100, cv=2, error_score="raise"),
    ]


# What scikit-learn expects its GridSearchCV to fail; check_requires_y_none, which it also
# lists, passes here.
EXPECTED_FAILURES = {"check_supervised_y_2d": "DataConversionWarning not caught"}


def _checks():
    if SKLEARN >= (1, 6):
        from sklearn.utils.estimator_checks import estimator_checks_generator

        for number, instance in enumerate(_check_instances()):
            for estimator, check in estimator_checks_generator(
                    instance, legacy=True, expected_failed_checks=EXPECTED_FAILURES, mark="skip"):
                yield pytest.param(estimator, check, id="%d-%s" % (number, _name(check)))
        return
    from sklearn.utils.estimator_checks import check_estimator

    # The checks in the list BaseSearchCV's tags give (check_supervised_y_2d) raise SkipTest.
    for number, instance in enumerate(_check_instances()):
        for estimator, check in check_estimator(instance, generate_only=True):
            yield pytest.param(estimator, check, id="%d-%s" % (number, _name(check)))


def _name(check):
    return getattr(check, "func", check).__name__


@pytest.mark.end_to_end
# numpy's warning on casting y with an inf, which this suite would raise before the check
# sees the ValueError it asks for (as for GridSearchCV).
@pytest.mark.filterwarnings("ignore:invalid value encountered in cast:RuntimeWarning")
@pytest.mark.parametrize("estimator, check", list(_checks()))
def test_scikit_learn_estimator_checks(estimator, check):
    # As scikit-learn's tests run them on its search estimators.
    with ignore_warnings(category=(FutureWarning, ConvergenceWarning, UserWarning, FitFailedWarning)):
        check(estimator)
