"""ResolutionSearchCV's step and budgets, its verbose lines and search_result_."""

import re

import pytest

pytest.importorskip("sklearn")

from sklearn.datasets import load_digits  # noqa: E402
from sklearn.model_selection import cross_val_score  # noqa: E402
from sklearn.neighbors import KNeighborsClassifier  # noqa: E402

from ovra.experimental.resolution_search.aurisect import AurisectIterator  # noqa: E402
from ovra.experimental.resolution_search.sklearn import ResolutionSearchCV  # noqa: E402

pytestmark = [pytest.mark.python_layer]

LOW, HIGH = 1, 25


@pytest.fixture(scope="module")
def digits():
    X, y = load_digits(return_X_y=True)
    return X[:150], y[:150]


def index_search(X, y, step):
    """The stepped search as its rule says: the index search over 1..K+1, each index standing
    for LOW + (i-1)*step, cross-validated as cross_val_score does."""
    iterator = AurisectIterator(1, (HIGH - LOW) // step + 1)
    order = []
    for index, report in iterator:
        resolution = LOW + (index - 1) * step
        order.append(resolution)
        report(cross_val_score(KNeighborsClassifier(n_neighbors=resolution), X, y, cv=3).mean())
    return order, LOW + (iterator.best_resolution - 1) * step


def search(**options):
    return ResolutionSearchCV(KNeighborsClassifier(), "n_neighbors", LOW, HIGH, cv=3, **options)


@pytest.mark.parametrize("workers", [1, 3])
def test_a_stepped_search_is_the_index_search(digits, workers):
    X, y = digits
    fitted = search(step=4, workers=workers).fit(X, y)
    order, best = index_search(X, y, 4)
    assert [int(r) for r in fitted.cv_results_["param_n_neighbors"]] == order
    assert fitted.best_params_ == {"n_neighbors": best}
    result = fitted.search_result_
    assert (result.proposals, result.best_resolution, result.step) == (order, best, 4)
    assert result.best_metric == pytest.approx(fitted.best_score_)


MEASURED = re.compile(r"ResolutionSearchCV: n_neighbors=(\d+): mean score (\S+), 3 folds in \d+\.\d\d s\Z")


def test_verbose_names_each_resolution_its_score_and_what_the_journal_gave(digits, tmp_path, capsys):
    X, y = digits
    path = tmp_path / "j.sqlite"
    first = search(verbose=1, journal=path).fit(X, y)
    lines = [MEASURED.match(line) for line in capsys.readouterr().out.splitlines()
             if line.startswith("ResolutionSearchCV: ")]
    assert all(lines)
    scores = dict(zip(first.cv_results_["param_n_neighbors"], first.cv_results_["mean_test_score"]))
    assert [int(match.group(1)) for match in lines] == [int(r) for r in first.cv_results_["param_n_neighbors"]]
    for match in lines:
        assert float(match.group(2)) == pytest.approx(scores[int(match.group(1))], abs=1e-6)
    search(verbose=1, journal=path).fit(X, y)
    said = [line for line in capsys.readouterr().out.splitlines() if line.startswith("ResolutionSearchCV: ")]
    assert len(said) == 1
    assert re.fullmatch(r"ResolutionSearchCV: taking %d cross-validated resolutions of key .+ from the journal"
                        r" .+, measured \d{4}-\d\d-\d\d \d\d:\d\d:\d\d to \d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
                        % len(scores), said[0])


@pytest.mark.parametrize("workers", [1, 3])
def test_a_budget_stops_the_fit_and_a_larger_one_ends_where_one_fit_ends(digits, tmp_path, workers):
    X, y = digits
    path = tmp_path / "j.sqlite"
    whole = search().fit(X, y)
    stopped = search(max_evaluations=2, workers=workers, journal=path, key="knn").fit(X, y)
    assert stopped.search_result_.stopped == "max_evaluations"
    assert stopped.search_result_.evaluated <= 2
    assert stopped.best_score_ == max(stopped.cv_results_["mean_test_score"])
    resumed = stopped
    for _ in range(20):
        resumed = search(max_evaluations=2, workers=workers, journal=path, key="knn").fit(X, y)
        if resumed.search_result_.stopped is None:
            break
    assert resumed.search_result_.proposals == whole.search_result_.proposals
    assert resumed.best_params_ == whole.best_params_


def named_scorer(estimator, X, y):
    return estimator.score(X, y)


def test_a_lambda_scorer_with_a_journal_is_refused(digits, tmp_path):
    X, y = digits
    with pytest.raises(ValueError, match="^ResolutionSearchCV with a journal cannot tell what a lambda scorer"
                       " computes: give scoring a function defined with def, or give key=$"):
        search(scoring=lambda estimator, X, y: estimator.score(X, y), journal=tmp_path / "j.sqlite").fit(X, y)
    assert search(scoring=named_scorer, journal=tmp_path / "j.sqlite").fit(X, y).best_params_
