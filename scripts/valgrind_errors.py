"""Reads a valgrind log and fails when an error has a frame in the extension."""

import re
import sys

# valgrind prefixes every line with ==PID==; a blank such line ends an error.
text = open(sys.argv[1]).read()
blocks = re.split(r"\n==\d+== *\n", text)
errors = [b for b in blocks if re.search(r"==\d+== (Invalid|Conditional|Use of uninit|Syscall param|Mismatched|Source and destination)", b)]
ours = [b for b in errors if "aurisect" in b]
summary = re.findall(r"ERROR SUMMARY: .*", text)
print(f"valgrind: {len(errors)} error blocks in all, {len(ours)} in the extension; {summary[-1] if summary else 'no summary'}")
for block in ours[:5]:
    print(block)
sys.exit(1 if ours else 0)
