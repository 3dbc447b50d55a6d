"""A command for the command-line tests: prints a metric for the resolution it is given.

    python cli_target.py size=RESOLUTION

Its behaviour is set through the environment, which the command line passes on:
CALLS     a file to which each run appends its resolution (counts evaluations)
SLEEP     seconds to sleep before answering (default 0.005)
FAIL_AT   comma-separated resolutions at which it fails: a message on stderr, exit status 3
HANG_PIDS a directory: the run starts a grandchild, writes both pids there and sleeps a minute
HANG_AFTER  with HANG_PIDS: the first this many runs (as counted in CALLS) answer, the later ones hang
SCORE_LINE  print the metric as "score=M" in the middle, and a last line with another number
RAW_BYTES   also print a line of bytes that are not UTF-8: RAW_STDOUT on stdout, before the
            metric, and RAW_STDERR on stderr
METRIC_OFFSET  a number added to the metric printed, so that a measurement made again can be
            told from the first one
"""

import os
import subprocess
import sys
import time

RAW_STDOUT = b"\xff\xfe caf\xe9\n"
RAW_STDERR = b"\xe9\xc3(\n"


def metric(resolution: int) -> float:
    """The accuracy the command prints: largest at 150."""
    return 1.0 - ((resolution - 150) / 200.0) ** 2


def main() -> int:
    resolution = int(sys.argv[1].split("=")[-1])
    if os.environ.get("RESOLUTION") != str(resolution):
        print("RESOLUTION is %r, the argument %d" % (os.environ.get("RESOLUTION"), resolution), file=sys.stderr)
        return 5
    calls = os.environ.get("CALLS")
    runs = 0
    if calls:
        with open(calls, "a") as log:
            log.write("%d\n" % resolution)
        with open(calls) as log:
            runs = sum(1 for _ in log)
    hang = os.environ.get("HANG_PIDS")
    hang_after = int(os.environ.get("HANG_AFTER", "0"))
    if hang and (hang_after == 0 or runs > hang_after):
        child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
        with open(os.path.join(hang, "%d.pids" % resolution), "w") as pids:
            pids.write("%d %d\n" % (os.getpid(), child.pid))
        time.sleep(60)
    time.sleep(float(os.environ.get("SLEEP", "0.005")))
    if str(resolution) in os.environ.get("FAIL_AT", "").split(","):
        print("training at %d diverged" % resolution, file=sys.stderr)
        print("the loss is nan", file=sys.stderr)
        return 3
    print("training at size %d" % resolution)
    print("warning on stderr", file=sys.stderr)
    if os.environ.get("RAW_BYTES"):
        for stream, data in ((sys.stdout, RAW_STDOUT), (sys.stderr, RAW_STDERR)):
            stream.flush()
            stream.buffer.write(data)
            stream.buffer.flush()
    value = metric(resolution)
    if os.environ.get("METRIC_OFFSET"):
        value += float(os.environ["METRIC_OFFSET"])
    if os.environ.get("SCORE_LINE"):
        print("score=%r" % value)
        print("finished in 1.5 s")
    else:
        print("epoch 2: accuracy %r" % value)
    print("")
    return 0


if __name__ == "__main__":
    sys.exit(main())
