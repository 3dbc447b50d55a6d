"""Fingerprints of the code a search measures: which arguments of a command line are files
that a default key fingerprints, and the classes whose source cannot be had."""

import hashlib
import os

import pytest

from ovra.experimental.resolution_search.fingerprints import class_fingerprints, file_fingerprints, marks

pytestmark = [pytest.mark.python_layer]


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """The working directory, with a file train.py, a file data.csv and a directory out."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "train.py").write_text("print(1)\n")
    (tmp_path / "data.csv").write_text("a,b\n1,2\n")
    (tmp_path / "out").mkdir()
    return tmp_path


@pytest.mark.parametrize("command, named", [
    (["python", "train.py", "--data", "data.csv"], ["train.py", "data.csv"]),
    # Only whole arguments: an option's value joined to it by "=" is none.
    (["python", "train.py", "--data=data.csv"], ["train.py"]),
    # Directories, missing paths and arguments with a placeholder are no files to fingerprint.
    (["python", "train.py", "out", "missing.py", "{}", "size={}"], ["train.py"]),
    # A program without a directory is looked up on the PATH, not here; with one, it is the file.
    (["train.py", "data.csv"], ["data.csv"]),
    (["./train.py", "data.csv"], ["./train.py", "data.csv"]),
])
def test_the_whole_arguments_that_are_files_are_fingerprinted(folder, command, named):
    found = file_fingerprints(command)
    assert [fingerprint.files for fingerprint in found] == [(path,) for path in named]
    expected = []
    for path in named:
        content = (folder / path).read_bytes()
        expected.append("[%s sha256:%s size %d]" % (
            os.path.basename(path), hashlib.sha256(content).hexdigest()[:12], len(content)))
    assert [fingerprint.mark() for fingerprint in found] == expected
    assert marks(found) == "".join(" " + mark for mark in expected)


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_a_file_that_cannot_be_read_is_not_fingerprinted(folder):
    (folder / "train.py").chmod(0)
    assert [fingerprint.name for fingerprint in file_fingerprints(["python", "train.py", "data.csv"])] == [
        "data.csv"]


def made(body):
    """A class made where no file holds its source, as the interactive interpreter makes one."""
    scope = {}
    exec(compile("class Made:\n    def score(self):\n        return %s\n" % body, "<input>", "exec"), scope)
    return scope["Made"]


def test_a_class_without_source_is_fingerprinted_by_its_code_and_cannot_be_dated():
    (first,) = class_fingerprints([made("1")])
    (same,) = class_fingerprints([made("1")])
    (other,) = class_fingerprints([made("2")])
    assert first.name == "Made" and first.size is None
    assert first.digest == same.digest != other.digest
    assert first.files is None
    assert first.mark() == "[Made sha256:%s]" % first.digest[:12]


def test_each_class_is_fingerprinted_once_with_the_files_of_its_bases(tmp_path):
    class Base:
        pass

    class Derived(Base):
        pass

    found = class_fingerprints([Derived, Base, Derived])
    assert [fingerprint.name for fingerprint in found] == [Derived.__qualname__, Base.__qualname__]
    assert found[0].files == (os.path.abspath(__file__),)
    assert found[0].digest != found[1].digest
