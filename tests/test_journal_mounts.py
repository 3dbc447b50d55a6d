"""The journal on mounts that refuse writes: a read-only mount, which ``show`` reads (WAL
included) and ``run`` names, and a full disk, after which the counts said are the journal's.

Tests run as root, where a directory's mode does not stop a write: each case runs its command
lines in a private mount namespace (``unshare -m``), with a read-only bind mount of its
directory or a small tmpfs on it; without such namespaces the tests are skipped.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys

import pytest

from test_cli import COMMAND, PACKAGE
from ovra.experimental.resolution_search.database import JournalReadOnly
from ovra.experimental.resolution_search.journal import Journal

pytestmark = [pytest.mark.python_layer, pytest.mark.end_to_end]


@pytest.fixture(scope="module")
def namespaces(tmp_path_factory):
    folder = tmp_path_factory.mktemp("probe")
    probe = "mount -o bind,ro %s %s" % (folder, folder)
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "-m", "sh", "-c", probe], capture_output=True).returncode != 0:
        pytest.skip("no private mount namespace here (unshare -m and mount need root)")


def in_namespace(mount, commands, timeout=60):
    """Runs the shell ``commands`` after ``mount`` in a mount namespace of their own; the mount
    goes with it."""
    script = "set -e; %s; %s" % (mount, commands)
    return subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True, text=True,
                          timeout=timeout)


def cli_line(args, command=COMMAND):
    words = [sys.executable, "-m", PACKAGE] + args + (["--"] + command if command else [])
    return " ".join(shlex.quote(word) for word in words)


def show(path):
    """What ``show`` prints of the journal at ``path``, read in a writable directory."""
    return cli_line(["show", "--journal", str(path)], command=None)


def a_journal(folder):
    path = folder / "j.sqlite"
    done = subprocess.run(cli_line(["run", "1", "300", "--journal", str(path)]), shell=True,
                          capture_output=True, text=True, cwd=str(folder))
    assert done.returncode == 0, done.stderr
    return path


def closed(path):
    """A journal its last run closed: no -wal file."""
    assert not os.path.exists(str(path) + "-wal")


def unfinished(path):
    """A journal whose writer died: a -wal file with an evaluation the file itself lacks."""
    code = ("import os, sqlite3, sys\n"
            "connection = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
            "connection.execute(\"INSERT INTO evaluations (key, resolution, metric, metric_type, status,"
            " started, finished, seconds, worker, speculative) SELECT key, 999, metric, metric_type, status,"
            " started, finished, seconds, worker, speculative FROM evaluations LIMIT 1\")\n"
            "os._exit(0)\n")
    subprocess.run([sys.executable, "-c", code, str(path)], check=True)
    assert os.path.getsize(str(path) + "-wal") > 0


def unfinished_without_shm(path):
    unfinished(path)
    os.remove(str(path) + "-shm")


def files(folder):
    return {name: (folder / name).read_bytes() for name in sorted(os.listdir(str(folder)))}


@pytest.mark.parametrize("state", [closed, unfinished, unfinished_without_shm])
def test_a_journal_on_a_read_only_mount_is_shown_and_run_says_the_mount_is_read_only(
        tmp_path, namespaces, state):
    folder = tmp_path / "journals"
    folder.mkdir()
    path = a_journal(folder)
    state(path)
    copy = tmp_path / "copy"
    shutil.copytree(str(folder), str(copy))
    expected = subprocess.run(show(copy / "j.sqlite"), shell=True, capture_output=True, text=True)
    assert expected.returncode == 0, expected.stderr
    if state is not closed:
        assert re.search(r"^\s*999 ", expected.stdout, re.MULTILINE)  # what the -wal holds is shown
    before = files(folder)
    ro = "mount -o bind,ro %s %s" % (folder, folder)

    shown = in_namespace(ro, show(path))
    assert (shown.returncode, shown.stderr) == (0, "")
    assert shown.stdout == expected.stdout.replace(str(copy), str(folder))

    ran = in_namespace(ro, cli_line(["run", "1", "300", "--journal", str(path)]))
    assert ran.returncode == 2
    assert ran.stderr.splitlines()[-1] == (
        "resolution-search run: error: %s cannot be written: its directory %s is on a read-only mount"
        " (it can be read, as show does)" % (path, folder))
    assert files(folder) == before


def test_a_journal_in_a_directory_without_write_permission_is_refused_for_writing(tmp_path, monkeypatch):
    path = tmp_path / "j.sqlite"
    Journal(str(path)).close()
    folder = str(tmp_path)
    access = os.access
    # As root a mode of 555 does not stop a write: the permission is taken away here.
    monkeypatch.setattr(os, "access", lambda name, mode: access(name, mode) and not (
        mode == os.W_OK and os.path.abspath(name) == folder))
    with pytest.raises(JournalReadOnly) as caught:
        Journal(str(path))
    assert str(caught.value) == ("%s cannot be written: its directory %s is read-only (it can be read,"
                                 " as show does)" % (path, folder))
    with Journal(str(path), read_only=True) as journal:
        assert journal.records() == []


# The successful evaluations in a journal, counted by SQLite itself.
COUNT = ("import sqlite3, sys\n"
         "connection = sqlite3.connect(sys.argv[1], uri=True)\n"
         "print(connection.execute(\"SELECT count(*) FROM evaluations WHERE status = 'ok'\").fetchone()[0])\n")


# Fills the disk of the file it is given but for 40 KB.
FILL = ("import os, sys\n"
        "disk = os.statvfs(os.path.dirname(sys.argv[1]))\n"
        "with open(sys.argv[1], 'wb') as filler:\n"
        "    filler.write(b'0' * max(0, disk.f_bavail * disk.f_frsize - 40 * 1024))\n")


def test_after_a_full_disk_the_counts_said_are_the_journals(tmp_path, namespaces):
    folder = tmp_path / "small"
    folder.mkdir()
    path = folder / "j.sqlite"
    run = cli_line(["run", "1", "100000", "--tol", "1", "--key", "k", "--journal", str(path)])
    count = " ".join(shlex.quote(word) for word in [sys.executable, "-c", COUNT, path.as_uri() + "?mode=ro"])
    # Each run's stderr outside the full disk. The first fills the disk as it goes; before the
    # second the disk is filled but for room to open the journal: it fails before it has come
    # to any evaluation it takes from the journal, which holds the first one's.
    logs = [tmp_path / "first", tmp_path / "second"]
    fill = " ".join(shlex.quote(word) for word in [sys.executable, "-c", FILL, str(folder / "filler")])
    script = "; ".join("{ %s 2>%s >/dev/null || echo failed; %s; }" % (run, log, count) for log in logs)
    script = script.replace("; {", "; %s; {" % fill, 1)
    done = in_namespace("mount -t tmpfs -o size=128k tmpfs %s" % folder, script)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split()
    assert lines[0] == lines[2] == "failed", done.stdout
    assert int(lines[1]) >= 1 and lines[3] == lines[1], done.stdout
    for log, kept in zip(logs, (int(lines[1]), int(lines[3]))):
        stderr = log.read_text()
        assert "database or disk is full" in stderr
        assert stderr.splitlines()[-1] == "  the journal %s keeps %s" % (
            path, "the 1 finished evaluation" if kept == 1 else "the %d finished evaluations" % kept)

