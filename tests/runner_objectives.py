"""Objectives that other processes import by name: process pools, dask workers and the
child process of the resume test."""

import os
import time


def peak_150(resolution):
    return -((resolution - 150) ** 2)


def peak_12345(resolution):
    return -abs(resolution - 12345)


def slow_peak_150(resolution):
    """peak_150 after a pause of OBJECTIVE_SLEEP_MS milliseconds (default 40)."""
    time.sleep(float(os.environ.get("OBJECTIVE_SLEEP_MS", "40")) / 1000.0)
    return peak_150(resolution)
