"""What the engine does to files: new files readable by their owner only, open failures that
name the file and the cause, and an export that never destroys a file it was not asked to
replace."""

import os
import subprocess
import sys

import pytest

from norvex_python import PyNorvex


@pytest.fixture
def umask():
    """Sets the process umask for one test and restores it afterwards."""
    saved = os.umask(0o022)
    yield os.umask
    os.umask(saved)


def mode(path):
    return os.stat(path).st_mode & 0o777


# ---- new files are private ------------------------------------------------------------------


@pytest.mark.parametrize("mask", [0o022, 0o002, 0o000], ids=["022", "002", "000"])
@pytest.mark.parametrize("uri", [False, True], ids=["path", "uri"])
def test_new_files_are_readable_by_their_owner_only(tmp_path, umask, mask, uri):
    umask(mask)
    path = tmp_path / "memory.db"
    name = f"file:{path}?cache=private" if uri else str(path)
    with PyNorvex(name) as engine:
        engine.ingest("I live in Lisbon", "cli", embedding=[1.0, 0.0])
        files = [path, tmp_path / "memory.db-wal", tmp_path / "memory.db-shm"]
        assert [mode(f) for f in files] == [0o600] * 3


def test_an_existing_file_keeps_its_permissions(tmp_path):
    path = tmp_path / "memory.db"
    PyNorvex(str(path)).close()
    os.chmod(path, 0o640)
    PyNorvex(str(path)).close()
    assert mode(path) == 0o640


# ---- open failures name the file and the cause ----------------------------------------------


def _open_under_file_size_limit(path):
    # A file-size limit fails writes as a full disk does (Python ignores SIGXFSZ).
    script = (
        "import resource, sys\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))\n"
        "from norvex_python import PyNorvex\n"
        "try:\n"
        "    PyNorvex(sys.argv[1])\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    done = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True)
    return done.stdout.strip()


def _error_of(path):
    with pytest.raises(RuntimeError) as info:
        PyNorvex(path)
    return str(info.value)


OPEN_FAILURES = [
    ("missing-folder", lambda d: str(d / "no" / "such" / "m.db"),
     "Storage error: unable to open database file: {path} (No such file or directory)"),
    ("folder", lambda d: str(d),
     "Storage error: unable to open database file: {path} (Is a directory)"),
    ("not-a-database", lambda d: _junk(d / "junk.db"),
     "Storage error: file is not a database: {path}"),
]


def _junk(path):
    path.write_bytes(b"plainly not a database " * 200)
    return str(path)


@pytest.mark.parametrize("make, expected", [c[1:] for c in OPEN_FAILURES],
                         ids=[c[0] for c in OPEN_FAILURES])
def test_open_failures_name_the_file_and_the_cause(tmp_path, make, expected):
    path = make(tmp_path)
    assert _error_of(path) == expected.format(path=path)


def test_a_write_refused_at_open_names_the_file_and_the_cause(tmp_path):
    path = str(tmp_path / "m.db")
    assert _open_under_file_size_limit(path) == (
        f"Storage error: disk I/O error: {path} (File too large)"
    )


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind root")
def test_a_folder_without_write_permission_is_named(tmp_path):
    folder = tmp_path / "locked"
    folder.mkdir(mode=0o500)
    path = str(folder / "m.db")
    assert _error_of(path) == (
        f"Storage error: unable to open database file: {path} (Permission denied)"
    )
