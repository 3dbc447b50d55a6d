"""A caller's script as a type checker sees it (checked with mypy --strict)."""

import json
import os
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Dict, List, Optional, Tuple

from ovra.experimental.resolution_search import Evaluation, SearchResult, run_search
from ovra.experimental.resolution_search.aurisect import AurisectIterator
from ovra.experimental.resolution_search.journal import Journal, JournalRecord
from ovra.experimental.resolution_search.runner import expected_evaluations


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


def accuracy(resolution: int) -> float:
    return 1.0 - abs(resolution - 150) / 1000.0


def parallel_search(journal: str) -> Tuple[int, Dict[str, Any]]:
    seen: List[Evaluation] = []
    with ThreadPoolExecutor(max_workers=3) as pool:
        result: SearchResult = run_search(accuracy, 32, 224, workers=3, executor=pool,
                                          journal=journal, key="accuracy", progress=False,
                                          on_failure="worst", on_evaluation=seen.append)
    total: int = expected_evaluations(32, 224) + result.evaluated + result.reused + result.wasted
    seconds: float = sum(evaluation.seconds for evaluation in seen)
    low, high = result.interval
    assert total > 0 and seconds >= 0 and low < high
    with Journal(journal) as opened:
        records: List[JournalRecord] = opened.records("accuracy")
        assert all(record.status in ("ok", "failed") for record in records)
    return result.best_resolution, result.to_dict()


if __name__ == "__main__":
    print(json.dumps(parallel_search(os.path.join(os.getcwd(), "typed_usage.db"))))
    print(search(32, 224), first_pair()[0])
