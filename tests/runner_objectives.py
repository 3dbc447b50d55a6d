"""Objectives that other processes import by name: process pools, dask workers and the
child process of the resume test."""

import itertools
import os
import time

_calls = itertools.count(1)


def peak_150(resolution):
    return -((resolution - 150) ** 2)


def peak_12345(resolution):
    return -abs(resolution - 12345)


def slow_peak_150(resolution):
    """peak_150 after a pause of OBJECTIVE_SLEEP_MS milliseconds (default 40). From call number
    OBJECTIVE_STALL_AT of this process on, the pause is a minute: the process stalls there,
    in the middle of a search, until it is killed."""
    pause = float(os.environ.get("OBJECTIVE_SLEEP_MS", "40")) / 1000.0
    stall = os.environ.get("OBJECTIVE_STALL_AT")
    if stall is not None and next(_calls) >= int(stall):
        pause = 60.0
    time.sleep(pause)
    return peak_150(resolution)


def logged_peak_150(resolution):
    """slow_peak_150 that first appends the resolution, one line, to the file OBJECTIVE_LOG
    names: the evaluations of every process sharing that file, in one place."""
    log = os.environ.get("OBJECTIVE_LOG")
    if log:
        with open(log, "a") as file:
            file.write("%d\n" % resolution)
    return slow_peak_150(resolution)
