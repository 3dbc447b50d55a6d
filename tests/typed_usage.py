"""A caller's script as a type checker sees it (checked with mypy --strict)."""

from typing import Any, Callable, List, Optional, Tuple

from ovra.experimental.resolution_search.aurisect import AurisectIterator


def search(low: int, high: int, tol: Optional[int] = None) -> Tuple[int, List[int]]:
    iterator = AurisectIterator(low, high, tol)
    proposed: List[int] = []
    for resolution, report in iterator:
        proposed.append(resolution)
        report(-((resolution - 150) ** 2))
    best: int = iterator.best_resolution
    return best, proposed


def first_pair() -> Tuple[int, Callable[[Any], None]]:
    iterator = AurisectIterator(min_resolution=32, max_resolution=224)
    settled: int = iterator.tol + iterator.min_resolution + iterator.max_resolution
    assert settled > 0
    return next(iterator)


if __name__ == "__main__":
    print(search(32, 224), first_pair()[0])
