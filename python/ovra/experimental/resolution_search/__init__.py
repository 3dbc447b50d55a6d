"""Golden-section search for the input resolution at which a model scores best.

``aurisect`` holds the iterator. ``run_search``, ``SearchResult`` and
``Evaluation`` come from ``runner`` and are loaded on first use, so that
importing the iterator loads nothing else.
"""

# Read as true by type checkers only; no import of typing needed.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List

    from .runner import Evaluation as Evaluation, SearchResult as SearchResult, run_search as run_search

__all__ = ["Evaluation", "SearchResult", "run_search"]


def __getattr__(name: str) -> object:
    if name in __all__:
        from . import runner

        value = getattr(runner, name)
        globals()[name] = value
        return value
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def __dir__() -> "List[str]":
    return sorted(set(globals()) | set(__all__))
