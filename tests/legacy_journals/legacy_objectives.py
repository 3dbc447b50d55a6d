"""The objectives of the searches in the journals of the landed release (see make.py)."""

from fractions import Fraction

import numpy

LOW, HIGH = 32, 224

# The keys of the searches that ran to their end, each the name of its objective.
COMPLETE = ("floats", "big_ints", "fractions", "tuples", "numpy_floats")


def floats(resolution):
    return 1.0 - ((resolution - 150) / 200.0) ** 2


def big_ints(resolution):
    # Beyond 64 bits, so that the landed journal kept them as text.
    return 10 ** 30 - (resolution - 150) ** 2


def fractions(resolution):
    return Fraction(-((resolution - 150) ** 2), 7)


def tuples(resolution):
    # Plain data: pickled by the landed release, read back by today's.
    return (-abs(resolution - 150), "r%d" % resolution)


def numpy_floats(resolution):
    # A numpy scalar: pickled by the landed release, which today's reads as unreadable.
    return numpy.float64(floats(resolution))


class Interrupting:
    """``floats`` until ``count`` evaluations are made; the next one is a Ctrl-C."""

    __module__ = __name__
    __qualname__ = "Interrupting"

    def __init__(self, count):
        self.count = count

    def __call__(self, resolution):
        if self.count == 0:
            raise KeyboardInterrupt
        self.count -= 1
        return floats(resolution)
