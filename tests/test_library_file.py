"""The installed shared library: its exported symbols and the libraries it needs."""

import os
import re
import shutil
import subprocess

import pytest

from ovra.experimental.resolution_search import aurisect

pytestmark = [pytest.mark.release_build]

# nm letters of defined global symbols that another object can bind to:
# text, data, bss, read-only data, weak, weak object, small data/bss,
# indirect function and unique global. Lower-case t/d/b/r are local symbols,
# and 'A' marks version definitions, neither of which is an export.
EXPORTED_TYPES = set("TDBRWVGS") | {"i", "u"}

ALLOWED_NEEDED = {"libc.so.6", "libpthread.so.0"}
LOADER = re.compile(r"ld-linux[-\w.]*\.so(\.\d+)*")


def tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip("%s is not installed" % name)
    return path


def run(*argv):
    env = dict(os.environ, LC_ALL="C")
    return subprocess.run(
        argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=env, universal_newlines=True,
    ).stdout


@pytest.fixture(scope="module")
def library():
    path = aurisect.__file__
    assert path is not None and os.path.isfile(path)
    with open(path, "rb") as f:
        assert f.read(4) == b"\x7fELF"
    return path


def test_only_export_is_the_init_function(library):
    out = run(tool("nm"), "-D", "--defined-only", library)
    exported = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        kind, name = fields[-2], fields[-1]
        if kind in EXPORTED_TYPES:
            exported.add(name.split("@", 1)[0])
    assert exported == {"PyInit_aurisect"}


def test_init_function_is_a_global_function(library):
    out = run(tool("nm"), "-D", "--defined-only", library)
    kinds = [
        line.split()[-2]
        for line in out.splitlines()
        if line.split() and line.split()[-1].split("@", 1)[0] == "PyInit_aurisect"
    ]
    assert kinds == ["T"]


def test_needs_only_libc_and_libpthread(library):
    out = run(tool("readelf"), "-d", library)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
    assert not [n for n in needed if re.match(r"libstdc\+\+|libgcc_s|libm\.", n)]
    extra = [n for n in needed if n not in ALLOWED_NEEDED and not LOADER.fullmatch(n)]
    assert extra == []
