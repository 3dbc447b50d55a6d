"""``python -m ovra.experimental.resolution_search``: the ``resolution-search`` command."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
