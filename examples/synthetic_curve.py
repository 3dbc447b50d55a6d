"""Search the best input resolution of a synthetic model.

The "model" here is an accuracy-versus-resolution curve that rises with
resolution, peaks at 176 and falls off beyond it (as a model trained at one
size tends to). The loop below is what a training script does: take each
proposed resolution, evaluate, report the metric, read the best resolution.
"""

import math

from ovra.experimental.resolution_search.aurisect import AurisectIterator


def accuracy(resolution: int) -> float:
    """A smooth curve with its maximum at resolution 176."""
    return 0.9 * math.exp(-(((resolution - 176) / 90.0) ** 2)) + 0.05


def main() -> None:
    search = AurisectIterator(32, 512, tol=8)
    print(f"searching {search.min_resolution}..{search.max_resolution} with tolerance {search.tol}")
    for resolution, report in search:
        metric = accuracy(resolution)
        print(f"  resolution {resolution:4d}: accuracy {metric:.4f}")
        report(metric)
    best = search.best_resolution
    print(f"best resolution: {best} (accuracy {accuracy(best):.4f})")


if __name__ == "__main__":
    main()
