"""A stand-in for a training script: trains "at" a resolution and prints its score.

    python examples/toy_training.py RESOLUTION [--seconds S]

It prints a few progress lines as a training script does, then a last line
whose last number is the validation accuracy, from a smooth curve that peaks
at resolution 176. Without an argument it reads RESOLUTION from the
environment. The command line searches it with

    resolution-search run 32 512 --tol 8 -- python examples/toy_training.py {}
"""

import argparse
import math
import os
import sys
import time
from typing import List, Optional


def accuracy(resolution: int) -> float:
    """The validation accuracy "reached" at ``resolution``: largest at 176."""
    return 0.9 * math.exp(-(((resolution - 176) / 90.0) ** 2)) + 0.05


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="A toy training run at one input resolution.")
    parser.add_argument("resolution", type=int, nargs="?", default=None,
                        help="input resolution (default: $RESOLUTION)")
    parser.add_argument("--seconds", type=float, default=0.3, help="how long the training takes")
    parser.add_argument("--epochs", type=int, default=3)
    arguments = parser.parse_args(argv)
    resolution = arguments.resolution
    if resolution is None:
        if "RESOLUTION" not in os.environ:
            parser.error("give a resolution or set RESOLUTION")
        resolution = int(os.environ["RESOLUTION"])
    if resolution <= 0:
        print("resolution must be positive, not %d" % resolution, file=sys.stderr)
        return 1
    final = accuracy(resolution)
    print("training at %dx%d for %d epochs" % (resolution, resolution, arguments.epochs), flush=True)
    for epoch in range(1, arguments.epochs + 1):
        time.sleep(arguments.seconds / arguments.epochs)
        loss = (1.0 - final) * (1.0 + 1.0 / epoch)
        print("epoch %d/%d: loss %.4f" % (epoch, arguments.epochs, loss), flush=True)
    print("validation accuracy: %.6f" % final)
    return 0


if __name__ == "__main__":
    sys.exit(main())
