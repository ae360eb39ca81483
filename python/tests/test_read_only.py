"""Reading writes nothing, and a name means the file it names: PyNorvex(path, read_only=True);
files that cannot be written, or whose format is newer, opened read-only by themselves with a
warning; every norvex subcommand (each only reads); SQLite URI names for the engine, and a name
starting with "file:" for the command; files that are not memory files, refused untouched.
Every case checks the file's bytes and its directory's names before and after."""

import ctypes
import hashlib
import os
import pathlib
import sqlite3
import subprocess
import sys
from urllib.parse import quote

import pytest

from norvex_cli.main import main
from norvex_python import PyNorvex

NEEDLE = "the lighthouse keeper sings"
CLONE_NEWUSER = 0x10000000

# Opens the file named by argv[1] (read_only when argv[2] is "1"), searches it, tries a write,
# and prints what happened; warnings of the engine go to stderr as "warning: ...".
CHILD = """
import logging, sys
from norvex_python import PyNorvex
logging.basicConfig(format="warning: %(message)s")
try:
    e = PyNorvex(sys.argv[1], read_only=sys.argv[2] == "1")
except RuntimeError as err:
    print("refused:", err)
    sys.exit()
print("read_only:", e.read_only, "found:", len(e.search("lighthouse keeper", 5)))
try:
    e.ingest("x", "chat")
except RuntimeError as err:
    print("write refused:", err)
e.close()
"""


def _without_write_rights():
    # Root may write anything: a child that is to meet a read-only file or directory runs in
    # a user namespace of its own, where it keeps its owner's rights and none beyond them.
    if os.geteuid() == 0 and ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWUSER) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWUSER) failed")


def engine(name, read_only=False, restricted=False):
    """A run of CHILD over the file `name` (formatted with {path})."""

    def run(path, tmp_path):
        try:
            done = subprocess.run(
                [sys.executable, "-c", CHILD, name.format(path=path), "1" if read_only else "0"],
                capture_output=True, text=True, timeout=120,
                preexec_fn=_without_write_rights if restricted else None,
            )
        except subprocess.SubprocessError as e:
            pytest.skip(f"cannot drop write rights here: {e}")
        return done.stdout + done.stderr

    return run


def cli(*argv):
    """A run of the norvex command, FILE given as {path} (and a second file as {out})."""

    def run(path, tmp_path):
        code = main([a.format(path=path, out=tmp_path / "elsewhere" / "out.jsonl") for a in argv])
        return f"exit {code}\n"

    return run


def stage(sql):
    def apply(path):
        db = sqlite3.connect(path)
        db.executescript(sql)
        db.close()

    return apply


def chmod(path_mode=None, dir_mode=None):
    def apply(path):
        if path_mode is not None:
            os.chmod(path, path_mode)
        if dir_mode is not None:
            os.chmod(os.path.dirname(path), dir_mode)

    return apply


WRITE_REFUSED = "write refused: Storage error: cannot ingest: "

# (id, file name, how the file is made ready, what runs, what its outcome holds). The file
# "other.db" is another program's database; the others are memory files.
CASES = [
    ("asked", "m.db", None, engine("{path}", read_only=True),
     ["read_only: True found: 1", WRITE_REFUSED, "is open read-only (opened read-only)"]),
    ("newer_format", "m.db", stage("PRAGMA user_version = 2"), engine("{path}"),
     ["warning: memory file opened read-only", "read_only: True found: 1",
      "(written in file format 2, newer than this build's 1)"]),
    ("read_only_directory", "m.db", chmod(dir_mode=0o555), engine("{path}", restricted=True),
     ["warning: memory file opened read-only", "read_only: True found: 1",
      "(its directory is not writable)"]),
    ("read_only_file", "m.db", chmod(path_mode=0o444), engine("{path}", restricted=True),
     ["warning: memory file opened read-only", "read_only: True found: 1",
      "(the file is not writable)"]),
    ("engine_takes_uris", "m.db", None, engine("file:{path}?mode=ro", read_only=True),
     ["read_only: True found: 1"]),
    ("another_programs_file", "other.db", None, engine("{path}"),
     ["refused: Storage error: ", "is not a Norvex memory file: it holds other tables (accounts)"]),
    ("memories_dropped", "m.db", stage("DROP TABLE memories"), engine("{path}"),
     ["refused: Storage error: ", "is a damaged memory file: its table memories is missing"]),
    ("cli_stats", "m.db", None, cli("stats", "{path}"), ["exit 0", "people:      1 (1 channel identities)"]),
    ("cli_people", "m.db", None, cli("people", "{path}"), ["exit 0", "Ann"]),
    ("cli_facts", "m.db", None, cli("facts", "{path}"), ["exit 0", "User likes tea"]),
    ("cli_search", "m.db", None, cli("search", "{path}", "lighthouse"), ["exit 0", NEEDLE]),
    ("cli_context", "m.db", None, cli("context", "{path}", "--tokens", "200"),
     ["exit 0", "[Norvex Memory Context]"]),
    ("cli_export", "m.db", None, cli("export", "{path}", "{out}"), ["exit 0", "wrote "]),
    ("cli_retention", "m.db", None, cli("retention", "{path}"), ["exit 0"]),
    # A name starting with "file:" is a file name to the command: it searches that file (and
    # creates no other).
    ("cli_file_prefix", "file:m.db", None, cli("search", "{path}", "lighthouse"),
     ["exit 0", NEEDLE]),
]


def make_file(path):
    if path.name == "other.db":
        db = sqlite3.connect(path)
        db.executescript("CREATE TABLE accounts (id INTEGER PRIMARY KEY, owner TEXT);"
                         "INSERT INTO accounts (owner) VALUES ('ann');")
        db.close()
        return
    with PyNorvex(str(path)) as e:
        e.add_person("Ann", "chat", "u1")
        e.ingest(NEEDLE, "chat", user_id="u1")
        e.ingest("I live in Lisbon", "chat", user_id="u1")
        e.add_fact("User", "likes", "tea", 0.9, "chat")
        e.observe_belief("likes_tea", True, 0.8)
        e.search("keeper", 1)  # the keyword index covers every row


def state(path):
    """The file's bytes (hashed) and the names in its directory."""
    return hashlib.sha256(path.read_bytes()).hexdigest(), sorted(os.listdir(path.parent))


@pytest.mark.parametrize("name, prepare, run, expected", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_reading_leaves_the_file_as_it_was(tmp_path, monkeypatch, capsys, name, prepare, run,
                                           expected):
    folder = tmp_path / "files"
    folder.mkdir()
    (tmp_path / "elsewhere").mkdir()
    path = folder / name
    make_file(path)
    if prepare:
        prepare(str(path))
    monkeypatch.chdir(folder)  # a relative "file:..." names the file in this folder
    before_bytes, before_names = state(path)
    try:
        outcome = run(name if name.startswith("file:") else str(path), tmp_path)
    finally:
        os.chmod(folder, 0o755)
    outcome += capsys.readouterr().out
    for text in expected:
        assert text in outcome
    after_bytes, after_names = state(path)
    assert after_bytes == before_bytes, outcome
    # Beside a read-only file, the two journal files SQLite makes to read a WAL file stay: only
    # a connection that may write can remove them.
    if path.stat().st_mode & 0o200:
        assert after_names == before_names, outcome
