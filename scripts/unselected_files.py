"""Prints an --ignore option for each test file none of whose tests pytest selects.

The arguments are pytest's: the -m expression and whatever else narrows the
run. The memory gates pass the options on to the run under their tool, which
then does not even import the files whose tests are all deselected (the
plots, scikit-learn, dask): importing them there costs minutes and tests
nothing of the extension.
"""

import contextlib
import io
import os
import sys
from typing import List, Set

import pytest


class Files:
    def __init__(self) -> None:
        self.collected: Set[str] = set()
        self.selected: Set[str] = set()

    @pytest.hookimpl(tryfirst=True)
    def pytest_collection_modifyitems(self, items: List[pytest.Item]) -> None:
        # Before the -m expression deselects any.
        self.collected = {str(item.path) for item in items}

    def pytest_collection_finish(self, session: pytest.Session) -> None:
        self.selected = {str(item.path) for item in session.items}


files = Files()
with contextlib.redirect_stdout(io.StringIO()) as output:
    status = pytest.main(["--collect-only", "-p", "no:cacheprovider", *sys.argv[1:]], plugins=[files])
if status not in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED):
    sys.stderr.write(output.getvalue())
    sys.exit("collecting the tests failed")
for path in sorted(files.collected - files.selected):
    print("--ignore=" + os.path.relpath(path))
