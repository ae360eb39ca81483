"""What the engine does to files: new files readable by their owner only, open failures that
name the file and the cause, and an export that never destroys a file it was not asked to
replace."""

import fcntl
import os
import sqlite3
import subprocess
import sys
import time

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


# ---- export never destroys --------------------------------------------------------------------


@pytest.fixture
def folder(tmp_path):
    """An open engine on m.db beside files an export might be pointed at: another memory file,
    an older export, links of each kind, a folder. Returns (engine, folder)."""
    engine = PyNorvex(str(tmp_path / "m.db"))
    for i in range(20):
        engine.ingest(f"message {i}", "cli", user_id="u1", embedding=[1.0, float(i)])
    PyNorvex(str(tmp_path / "other.db")).close()
    (tmp_path / "old.jsonl").write_text('{"kind":"belief"}\n')
    (tmp_path / "link.jsonl").symlink_to(tmp_path / "old.jsonl")
    (tmp_path / "dangling.jsonl").symlink_to(tmp_path / "nowhere.jsonl")
    (tmp_path / "db-link").symlink_to(tmp_path / "m.db")
    os.link(tmp_path / "m.db", tmp_path / "hard.db")
    (tmp_path / "dir-link").symlink_to(tmp_path)
    (tmp_path / "sub").mkdir()
    yield engine, tmp_path
    engine.close()


def snapshot(folder):
    """Every regular file of the folder with its bytes (the journals change as the engine
    works, and are checked through the engine instead)."""
    return {
        p.name: p.read_bytes()
        for p in folder.iterdir()
        if p.is_file() and not p.is_symlink() and not p.name.endswith(("-wal", "-shm"))
    }


REFUSED = "is the open database or one of its journal files"
LINK = "is a symbolic link: export writes a plain file only"
EXPORT_CASES = [
    # target, overwrite, refusal (None: written)
    ("m.db", False, REFUSED),
    ("m.db", True, REFUSED),
    ("sub/../m.db", True, REFUSED),
    ("dir-link/m.db", True, REFUSED),
    ("hard.db", True, REFUSED),
    ("m.db-wal", True, REFUSED),
    ("m.db-shm", True, REFUSED),
    ("m.db-journal", True, REFUSED),
    ("db-link", True, LINK),
    ("link.jsonl", True, LINK),
    ("dangling.jsonl", False, LINK),
    ("sub", True, "exists and is not a regular file"),
    ("other.db", False, "exists: replacing it needs overwrite"),
    ("old.jsonl", False, "exists: replacing it needs overwrite"),
    ("other.db", True, None),
    ("old.jsonl", True, None),
    ("new.jsonl", False, None),
    ("file:new.jsonl", False, None),  # a plain file name, never a URI
]


@pytest.mark.parametrize("target, overwrite, refusal", EXPORT_CASES)
def test_export_never_destroys_what_it_was_not_asked_to_replace(folder, target, overwrite,
                                                                refusal):
    engine, tmp = folder
    before = snapshot(tmp)
    path = str(tmp / target)
    if refusal:
        with pytest.raises(RuntimeError) as info:
            engine.export(path, overwrite=overwrite)
        assert str(info.value) == f"Invalid input: path {path} {refusal}"
        assert snapshot(tmp) == before
    else:
        count = engine.export(path, overwrite=overwrite)
        lines = (tmp / target).read_text().splitlines()
        assert len(lines) == count and count > 20
        assert mode(tmp / target) == 0o600
        after = snapshot(tmp)
        del after[target]
        before.pop(target, None)
        assert after == before
    assert [p.name for p in tmp.iterdir() if p.name.endswith(".tmp")] == []
    # The database is whole and still in use.
    assert len(engine.list_memories(limit=1000)) == 20
    assert engine.ingest("still here", "cli")


def test_a_failed_export_leaves_the_old_file_whole_and_the_engine_usable(tmp_path):
    path = str(tmp_path / "m.db")
    with PyNorvex(path) as engine:  # more than the writer buffers at once
        for i in range(200):
            engine.ingest(f"message {i}", "cli", embedding=[0.25] * 64)
    old = tmp_path / "old.jsonl"
    old.write_text('{"kind":"belief"}\n')
    script = (
        "import resource, sys\n"
        "from norvex_python import PyNorvex\n"
        "engine = PyNorvex(sys.argv[1])\n"
        "soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (2048, hard))\n"
        "try:\n"
        "    engine.export(sys.argv[2], overwrite=True)\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))\n"
        "engine.ingest('the engine stays usable', 'cli')\n"
    )
    done = subprocess.run([sys.executable, "-c", script, path, str(old)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"Storage error: cannot write export file {old}: File too large"
    assert old.read_text() == '{"kind":"belief"}\n'
    assert [p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")] == []


def test_a_killed_export_leaves_the_old_file_whole(tmp_path):
    path = tmp_path / "big.db"
    with PyNorvex(str(path)) as engine:
        engine.ingest("a long message " * 20, "cli", embedding=[0.5] * 256)
    with sqlite3.connect(path) as db:  # copies of the row: a file of about 40 MB to export
        db.execute(
            "INSERT INTO memories SELECT lower(hex(randomblob(16))), tier, content_json, "
            "embedding_blob, temporal_json, source_json, salience_json, privacy_json, "
            "tags_json, metadata_json, links_json, created_at, updated_at FROM memories, "
            "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
            "SELECT i FROM n)"
        )
    old = tmp_path / "backup.jsonl"
    old.write_text('{"kind":"belief","id":"kept"}\n' * 1000)
    before = old.read_bytes()
    script = "import sys\nfrom norvex_python import PyNorvex\nPyNorvex(sys.argv[1]).export(sys.argv[2], overwrite=True)\n"
    proc = subprocess.Popen([sys.executable, "-c", script, str(path), str(old)])

    def part_written():
        for p in tmp_path.iterdir():
            try:
                if p.name.endswith(".tmp") and p.stat().st_size > 0:
                    return True
            except FileNotFoundError:  # renamed or removed meanwhile
                pass
        return False

    try:
        # Killed once the new export is part-way written beside the old one.
        while proc.poll() is None and not part_written():
            pass
        assert proc.poll() is None, "the export ended before it could be interrupted"
        proc.kill()
    finally:
        proc.wait()
    assert old.read_bytes() == before
    # The killed export left its temporary file; the next export of that target removes it
    # once it is old enough that no writer can be just starting on it.
    [left] = [p for p in tmp_path.iterdir() if p.name.endswith(".tmp")]
    assert left.name.startswith(".backup.jsonl.")
    aged = time.time() - 60
    os.utime(left, (aged, aged))
    with PyNorvex(str(path)) as engine:
        engine.export(str(old), overwrite=True)
    assert [p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")] == []


# Names beside an export to "out.jsonl": only the first is a leftover of that export.
LEFTOVERS = [
    (".out.jsonl.AbC123.tmp", "file", True),
    (".out.jsonl.AbC12.tmp", "file", False),     # not six characters
    (".out.jsonl.AbC-23.tmp", "file", False),    # not made by the export
    (".other.jsonl.AbC123.tmp", "file", False),  # another target's
    ("out.jsonl.AbC123.tmp", "file", False),     # not hidden
    (".out.jsonl.AbC123.tmpx", "file", False),
    (".out.jsonl.XyZ789.tmp", "symlink", False),
    (".out.jsonl.QrS456.tmp", "folder", False),
    (".out.jsonl.LmN000.tmp", "locked", False),  # a writer still holds it
    (".out.jsonl.NeW111.tmp", "fresh", False),   # written a moment ago
]


def test_export_removes_only_stale_leftovers_of_its_own_target(store, tmp_path):
    folder = tmp_path / "exports"
    folder.mkdir()
    aged = time.time() - 60
    locked = None
    for name, kind, _ in LEFTOVERS:
        entry = folder / name
        if kind == "symlink":
            entry.symlink_to(folder / ".out.jsonl.AbC12.tmp")
        elif kind == "folder":
            entry.mkdir()
        else:
            entry.write_text("part of an export\n")
        if kind == "locked":
            locked = open(entry, "rb")
            fcntl.flock(locked, fcntl.LOCK_EX)
        if kind != "fresh":
            os.utime(entry, (aged, aged), follow_symlinks=False)
    try:
        engine = store.open()
        engine.ingest("hello", "cli")
        engine.export(str(folder / "out.jsonl"))
    finally:
        if locked:
            locked.close()
    left = {p.name for p in folder.iterdir()}
    assert left == {name for name, _, removed in LEFTOVERS if not removed} | {"out.jsonl"}
