"""Reads valgrind logs (one a process) and fails when an error has a frame in the extension."""

import re
import sys

errors = []
summaries = []
for path in sys.argv[1:]:
    # valgrind prefixes every line with ==PID==; a blank such line ends an error.
    text = open(path).read()
    blocks = re.split(r"\n==\d+== *\n", text)
    errors += [b for b in blocks if re.search(r"==\d+== (Invalid|Conditional|Use of uninit|Syscall param|Mismatched|Source and destination)", b)]
    # A process forked to run another program leaves a log without a summary.
    summaries += re.findall(r"ERROR SUMMARY: .*", text)[-1:]
ours = [b for b in errors if "aurisect" in b]
print(f"valgrind: {len(errors)} error blocks in all, {len(ours)} in the extension, over {len(sys.argv) - 1} logs;"
      f" {'; '.join(summaries) if summaries else 'no summary'}")
for block in ours[:5]:
    print(block)
sys.exit(1 if ours else 0)
