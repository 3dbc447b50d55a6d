"""Search the image size for scikit-learn's digits with ResolutionSearchCV.

A resizing step (bilinear interpolation of the 8x8 images to size x size)
sits in a Pipeline before an SVC; the search cross-validates the sizes it
proposes and refits the best. The same range is then searched exhaustively
with GridSearchCV for the time it takes. Needs the extra `sklearn`:
pip install 'ovra-resolution-search[sklearn]'.

    python examples/digits_resize.py                 # sizes 2..12, a few seconds
    python examples/digits_resize.py --max-size 64   # the range the README shows
"""

import argparse
import time

import numpy as np
from scipy.ndimage import zoom
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.datasets import load_digits
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import Pipeline
from sklearn.svm import SVC

from ovra.experimental.resolution_search.sklearn import ResolutionSearchCV


class Resize(TransformerMixin, BaseEstimator):
    """Resizes flattened square images to ``size`` x ``size`` pixels."""

    def __init__(self, size=8):
        self.size = size

    def fit(self, X, y=None):
        self.side_ = int(round(np.sqrt(X.shape[1])))
        return self

    def transform(self, X):
        images = np.asarray(X, dtype=float).reshape(len(X), self.side_, self.side_)
        factor = self.size / self.side_
        return np.stack([zoom(image, factor, order=1) for image in images]).reshape(len(X), -1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--min-size", type=int, default=2)
    parser.add_argument("--max-size", type=int, default=12)
    parser.add_argument("--cv", type=int, default=3)
    parser.add_argument("--n-jobs", type=int, default=None)
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--journal", default=None, help="an SQLite journal to resume from")
    arguments = parser.parse_args()

    X, y = load_digits(return_X_y=True)
    pipeline = Pipeline([("resize", Resize()), ("svc", SVC())])
    started = time.perf_counter()
    search = ResolutionSearchCV(pipeline, "resize__size", arguments.min_size, arguments.max_size,
                                cv=arguments.cv, n_jobs=arguments.n_jobs, workers=arguments.workers,
                                journal=arguments.journal).fit(X, y)
    searched = time.perf_counter() - started

    results = search.cv_results_
    print("order  size  mean accuracy  std     rank  fit s")
    for order, params in enumerate(results["params"], 1):
        row = order - 1
        print("%5d  %4d  %13.4f  %.4f  %4d  %5.2f" % (
            order, params["resize__size"], results["mean_test_score"][row],
            results["std_test_score"][row], results["rank_test_score"][row], results["mean_fit_time"][row]))
    print("best size: %d (accuracy %.4f), %d cross-validations in %.1f s"
          % (search.best_params_["resize__size"], search.best_score_, len(results["params"]), searched))

    sizes = list(range(arguments.min_size, arguments.max_size + 1))
    started = time.perf_counter()
    grid = GridSearchCV(pipeline, {"resize__size": sizes}, cv=arguments.cv, n_jobs=arguments.n_jobs).fit(X, y)
    gridded = time.perf_counter() - started
    print("GridSearchCV: best size %d (accuracy %.4f), %d cross-validations in %.1f s (%.1f times as long)"
          % (grid.best_params_["resize__size"], grid.best_score_, len(sizes), gridded, gridded / searched))


if __name__ == "__main__":
    main()
