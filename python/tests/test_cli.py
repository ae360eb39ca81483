"""The norvex command on a file made by the demo: each subcommand's output, errors and exit
codes, and the console script itself."""

import json
import pathlib
import shutil
import sqlite3
import subprocess
import sys

import pytest

from norvex_cli.main import main
from norvex_python import PyNorvex

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def demo_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("cli") / "demo.db"
    subprocess.run(
        [sys.executable, str(ROOT / "examples" / "demo.py"), str(path)],
        check=True, capture_output=True,
    )
    return str(path)


def run(capsys, *argv):
    code = main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


def test_stats_counts_every_table(demo_file, capsys):
    code, out, err = run(capsys, "stats", demo_file)
    assert code == 0 and err == ""
    assert "format 1" in out  # the file format version (PRAGMA user_version)
    assert "episodic:   26" in out  # one memory per message of the sample conversation
    assert "people:      3 (3 channel identities)" in out


def test_people_lists_identities(demo_file, capsys):
    code, out, _ = run(capsys, "people", demo_file)
    assert code == 0
    assert "identities: telegram:tg-1001" in out
    assert out.count("interactions=") == 3


@pytest.mark.parametrize(
    "argv, expected, code",
    [
        (["--rename", "{maya}", "Maya C."], "renamed", 0),
        (["--link", "{maya}", "discord", "maya#1"], "linked discord:maya#1", 0),
        (["--link", "{maya}", "discord", "dc-77"], "belongs to another person", 1),
        (["--link", "{maya}", "discord", "dc-77", "--merge-owner"], "linked discord:dc-77", 0),
        (["--merge", "{maya}", "{maya}"], "itself", 1),
        (["--merge-owner"], "needs --link", 1),
    ],
)
def test_people_link_merge_rename(demo_file, tmp_path, capsys, argv, expected, code):
    path = str(tmp_path / "copy.db")
    shutil.copy(demo_file, path)
    maya = next(p["id"] for p in PyNorvex(path).list_people() if p["name"] == "Maya")
    got, out, err = run(capsys, "people", path, *[a.format(maya=maya) for a in argv])
    assert got == code and expected in out + err


def test_facts_mark_superseded_ones(demo_file, capsys):
    code, out, _ = run(capsys, "facts", demo_file)
    assert code == 0
    lines = out.splitlines()
    # Facts a person stated about themselves are shown under their name.
    assert any(line.startswith("  Maya lives_in Berlin") for line in lines)
    assert any(line.startswith("x Maya lives_in Lisbon") for line in lines)


def test_search_leaves_out_superseded_facts_unless_asked(demo_file, capsys):
    code, out, _ = run(capsys, "search", demo_file, "Maya lives_in", "--limit", "5")
    assert code == 0 and "Lisbon" not in out and "Berlin" in out
    code, out, _ = run(capsys, "search", demo_file, "Maya lives_in", "--limit", "10",
                       "--include-superseded")
    marks = {line.split()[-1]: line[0] for line in out.splitlines() if "Maya lives_in" in line}
    assert code == 0 and marks["Berlin"] == " " and marks["Lisbon"] == "x"


def test_history_shows_when_each_value_was_true(demo_file, capsys):
    code, out, _ = run(capsys, "history", demo_file, "--person", "maya", "--predicate", "lives_in")
    lines = out.splitlines()
    assert code == 0 and lines[-1].split("  ", 1)[1].strip() == "Maya lives_in Berlin"
    assert " .. now" in lines[-1] and all(" .. now" not in line for line in lines[:-1])
    assert any(line.endswith("Maya lives_in Lisbon") for line in lines[:-1])
    code, _, err = run(capsys, "history", demo_file, "--person", "nobody")
    assert code == 1 and "no person is named 'nobody'" in err


def test_search_finds_what_was_said(demo_file, capsys):
    code, out, _ = run(capsys, "search", demo_file, "Berlin", "--limit", "3")
    assert code == 0
    assert 0 < len(out.splitlines()) <= 3 and "Berlin" in out
    assert run(capsys, "search", demo_file, "zzzqqq")[1] == "no matches\n"


def json_of(capsys, *argv):
    code, out, err = run(capsys, *argv, "--json")
    assert code == 0, err
    return json.loads(out)


def test_facts_limit_counts_facts_not_other_semantic_memories(demo_file, capsys):
    every = json_of(capsys, "facts", demo_file)
    assert len(every) > 5
    # The newest semantic memories include preferences and relationships: the limit still
    # gives five facts, the newest five.
    assert json_of(capsys, "facts", demo_file, "--limit", "5") == every[:5]
    assert json_of(capsys, "facts", demo_file, "--limit", "0") == []


def test_listings_as_json(demo_file, capsys):
    stats = json_of(capsys, "stats", demo_file)
    assert stats["tiers"]["episodic"] == 26 and stats["people"] == 3
    people = json_of(capsys, "people", demo_file)
    assert len(people) == 3
    assert any({"channel": "telegram", "user_id": "tg-1001"} in p["identities"] for p in people)
    hits = json_of(capsys, "search", demo_file, "Berlin", "--limit", "3")
    assert 0 < len(hits) <= 3 and all(set(h) == {"id", "score", "summary", "superseded_by"} for h in hits)


def test_search_filters(demo_file, capsys):
    maya = next(p["id"] for p in json_of(capsys, "people", demo_file)
                if {"channel": "telegram", "user_id": "tg-1001"} in p["identities"])
    # "moved": two of Maya's messages and a reminder from nobody.
    everyone = {h["id"] for h in json_of(capsys, "search", demo_file, "moved", "--limit", "100")}
    assert len(everyone) == 3
    cases = [  # (extra arguments, expected: "all", "none" or "some")
        (["--channel", "no-such-channel"], "none"),
        (["--since", "2200-01-01"], "none"),
        (["--until", "2000-01-01T00:00:00Z"], "none"),
        (["--since", "2000-01-01", "--until", "2200-01-01T00:00:00+02:00"], "all"),
        (["--person", maya], "some"),
    ]
    for extra, expected in cases:
        got = {h["id"] for h in json_of(capsys, "search", demo_file, "moved", "--limit", "100",
                                        *extra)}
        assert got <= everyone, extra
        assert {"none": not got, "all": got == everyone,
                "some": got and got < everyone}[expected], extra


def test_delete_and_forget_person(demo_file, capsys, tmp_path):
    path = str(tmp_path / "copy.db")
    shutil.copy(demo_file, path)
    memory_id = json_of(capsys, "search", path, "Berlin", "--limit", "1")[0]["id"]
    assert run(capsys, "delete", path, memory_id) == (0, f"deleted {memory_id}\n", "")
    assert run(capsys, "delete", path, memory_id)[0] == 1
    person = json_of(capsys, "people", path)[0]
    code, out, _ = run(capsys, "forget-person", path, person["id"])
    assert code == 0 and out.startswith(f"forgot {person['id']}: ")
    assert person["id"] not in {p["id"] for p in json_of(capsys, "people", path)}


def test_context_and_export(demo_file, capsys, tmp_path):
    code, out, _ = run(capsys, "context", demo_file, "--tokens", "200", "--channel", "telegram")
    assert code == 0 and out.startswith("[Norvex Memory Context]")
    code, out, _ = run(capsys, "context", demo_file, "--tokens", "300", "--query", "Lisbon")
    relevant = out[out.index("\n## Relevant Memories\n"):]
    assert code == 0 and "I live in Lisbon" in relevant and len(out.encode()) <= 300 * 4 + 1
    target = tmp_path / "all.jsonl"
    code, out, _ = run(capsys, "export", demo_file, str(target))
    n = int(out.split()[1])
    assert code == 0 and out == f"wrote {n} records to {target}\n"
    assert len([json.loads(line) for line in target.open(encoding="utf-8")]) == n
    # An existing file is replaced only when asked to.
    code, _, err = run(capsys, "export", demo_file, str(target))
    assert code == 1 and err.endswith("exists: replacing it needs overwrite\n")
    assert run(capsys, "export", demo_file, str(target), "--overwrite")[0] == 0


@pytest.mark.parametrize(
    "argv, code, message",
    [
        (["stats", "missing.db"], 1, "missing.db: no such file"),
        (["facts", str(ROOT / "README.md")], 1, "not a Norvex memory file"),
        (["export", "{demo}", "/nonexistent-dir/x.jsonl"], 1, "Storage error: cannot write"),
        (["export", "{demo}", "{demo}"], 1, "is the open database"),
        (["export", "{demo}", "{demo}", "--overwrite"], 1, "is the open database"),
        (["delete", "{demo}", "00000000-0000-4000-8000-000000000000"], 1, "no memory with id"),
        (["forget-person", "{demo}", "00000000-0000-4000-8000-000000000000"], 1,
         "Not found: Person 00000000-0000-4000-8000-000000000000"),
        (["search", "{demo}", "x", "--limit", str(10**30)], 2, "--limit"),
        (["context", "{demo}", "--tokens", str(10**30)], 2, "--tokens"),
        # Every malformed value is bad usage, refused before the file is opened.
        (["context", "{demo}", "--tokens", "10", "--person", "nope"], 2, "not an id"),
        (["context", "{demo}", "--tokens", "-1"], 2, "must not be negative"),
        (["facts", "{demo}", "--limit", "-5"], 2, "must not be negative"),
        (["search", "{demo}", "x", "--limit", "-1"], 2, "must not be negative"),
        (["search", "{demo}", "x", "--limit", "ten"], 2, "expected a whole number"),
        (["search", "{demo}", "x", "--since", "last tuesday"], 2, "expected a date"),
        (["search", "{demo}", "x", "--person", "42"], 2, "not an id"),
        (["delete", "{demo}", "42"], 2, "not an id"),
        (["forget-person", "{demo}", "x"], 2, "not an id"),
        (["context", "{demo}"], 2, "--tokens"),
        (["frobnicate", "{demo}"], 2, "invalid choice"),
        ([], 2, "required"),
    ],
)
def test_errors_and_exit_codes(demo_file, capsys, tmp_path, monkeypatch, argv, code, message):
    monkeypatch.chdir(tmp_path)
    argv = [a.replace("{demo}", demo_file) for a in argv]
    try:
        got = main(argv)
    except SystemExit as e:  # argparse's usage errors
        got = e.code
    _, err = capsys.readouterr()
    assert got == code
    assert message in err
    assert not (tmp_path / "missing.db").exists()  # a missing file is never created


def test_console_script_and_help():
    script = shutil.which("norvex", path=str(pathlib.Path(sys.executable).parent))
    assert script, "the norvex console script is installed beside the interpreter"
    done = subprocess.run([script, "--help"], capture_output=True, text=True)
    assert done.returncode == 0
    for name in ("stats", "people", "facts", "search", "context", "export", "delete",
                 "forget-person", "mcp"):
        assert name in done.stdout
    done = subprocess.run([sys.executable, "-m", "norvex_cli", "context", "--help"],
                          capture_output=True, text=True)
    assert done.returncode == 0 and "--tokens" in done.stdout
    import norvex_python

    done = subprocess.run([script, "--version"], capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout == f"norvex {norvex_python.__version__}\n"
    assert norvex_python.__version__[0].isdigit()


def write_jsonl(path, messages):
    path.write_text("".join(json.dumps(m) + "\n" for m in messages), encoding="utf-8")
    return str(path)


def test_import_names_people_from_their_lines_and_reads_numeric_ids(tmp_path, capsys):
    from norvex_python import PyNorvex

    # Two people over two channels, with numeric ids as chat exports give them; one line of
    # each channel names its sender, the other lines do not.
    lines = [{"text": f"message {i}", "channel": ch, "user_id": uid,
              "timestamp": f"2023-0{i + 1}-01T00:00:00Z", **({"name": name} if name else {})}
             for i, (ch, uid, name) in enumerate([
                 ("team", 1001, None), ("team", 1001, "Ana"), ("dm", 1002, "Bo"),
                 ("dm", "1002", None), ("team", 1002, "Bo")])]
    db = str(tmp_path / "new.db")
    code, _, err = run(capsys, "import", db, write_jsonl(tmp_path / "log.jsonl", lines),
                       "--batch", "2")
    assert code == 0 and err == ""
    with PyNorvex(db) as engine:
        got = {(p["name"], tuple(sorted((i["channel"], i["user_id"])
                                        for i in p["identities"])),
                p["first_seen"].isoformat()[:10], p["last_seen"].isoformat()[:10])
               for p in engine.list_people()}
    # Ana's first line had no name: she keeps the id she was made with.
    assert got == {("1001", (("team", "1001"),), "2023-01-01", "2023-02-01"),
                   ("Bo", (("dm", "1002"),), "2023-03-01", "2023-04-01"),
                   ("Bo", (("team", "1002"),), "2023-05-01", "2023-05-01")}


def test_import_stores_messages_with_their_times(tmp_path, capsys):
    from norvex_python import PyNorvex

    log = write_jsonl(tmp_path / "log.jsonl", [
        {"text": "I moved to Lisbon", "channel": "chat", "user_id": "u1",
         "timestamp": "2023-05-08T13:56:00Z"},
        {"text": "welcome!", "channel": "chat", "user_id": "u2",
         "timestamp": "2023-05-08T13:57:00+00:00", "embedding": [1.0, 0.0]},
        {"text": "thanks", "channel": "chat", "user_id": "u1", "salience": 0.9,
         "timestamp": "2023-05-09T08:00:00Z"},
    ])
    db = str(tmp_path / "new.db")  # import creates a new memory file
    code, out, err = run(capsys, "import", db, log, "--batch", "2")
    assert code == 0 and err == ""
    assert out.startswith("imported 3 messages into ")
    assert "3 episodic and 1 semantic memories, 2 people" in out
    with PyNorvex(db) as engine:
        texts = [(m["summary"], m["created_at"].isoformat())
                 for m in engine.list_memories(tier="episodic")]
    assert texts == [("thanks", "2023-05-09T08:00:00+00:00"),
                     ("welcome!", "2023-05-08T13:57:00+00:00"),
                     ("I moved to Lisbon", "2023-05-08T13:56:00+00:00")]


def test_import_names_the_bad_line_and_keeps_earlier_batches(tmp_path, capsys):
    good = {"text": "hello", "channel": "chat"}
    log = write_jsonl(tmp_path / "log.jsonl", [good, good, good, dict(good, salience="high")])
    db = str(tmp_path / "m.db")
    code, _, err = run(capsys, "import", db, log, "--batch", "2")
    assert code == 1
    assert "log.jsonl:4:" in err and "salience" in err and "the 2 messages before" in err
    with sqlite3.connect(db) as con:
        assert con.execute("SELECT COUNT(*) FROM memories").fetchone() == (2,)
    (tmp_path / "broken.jsonl").write_text('{"text": "a", "channel": "b"}\nnot json\n')
    code, _, err = run(capsys, "import", db, str(tmp_path / "broken.jsonl"))
    assert code == 1 and "broken.jsonl:2: not JSON" in err
    with sqlite3.connect(db) as con:  # every line is read before anything is stored
        assert con.execute("SELECT COUNT(*) FROM memories").fetchone() == (2,)


def test_retention_shows_and_sets_the_policy(demo_file, tmp_path, capsys):
    db = str(tmp_path / "copy.db")
    shutil.copyfile(demo_file, db)
    code, out, _ = run(capsys, "retention", db)
    assert code == 0
    assert out.splitlines()[:3] == ["sweep:      on", "threshold:  0.05 (default)",
                                    "max age:    none"]
    code, out, _ = run(capsys, "retention", db, "--sweep", "off", "--max-age-days", "365")
    assert code == 0 and "sweep:      off" in out and "max age:    365 days" in out
    code, out, _ = run(capsys, "retention", db, "--threshold", "0.1")
    assert "sweep:      off" in out and "threshold:  0.1" in out  # the rest kept
    code, out, _ = run(capsys, "retention", db, "--sweep", "on", "--threshold", "none",
                       "--max-age-days", "none")
    assert out.splitlines()[:3] == ["sweep:      on", "threshold:  0.05 (default)",
                                    "max age:    none"]
    with pytest.raises(SystemExit) as exit_info:
        main(["retention", db, "--sweep", "maybe"])
    assert exit_info.value.code == 2


GHOST = "00000000-0000-4000-8000-000000000000"

# (arguments after the subcommand's FILE, exit code, what the one error line must name). Bytes
# that are not UTF-8 reach Python's argv as lone surrogates ("\udcff").
BAD_VALUES = [
    (["search", "x", "--limit", str(2**64)], 2, "--limit"),
    (["facts", "--limit", str(2**70)], 2, "--limit"),
    (["context", "--tokens", str(2**64)], 2, "--tokens"),
    (["search", "\udcff\udcfe"], 2, "QUERY"),
    (["context", "--tokens", "10", "--query", "\udcff"], 2, "--query"),
    (["search", "x", "--channels", "a,\udcff"], 2, "--channels"),
    (["people", "--link", "nope", "tg", "x"], 2, "--link PERSON_ID"),
    (["people", "--merge", "bad", "{maya}"], 2, "--merge KEEP_ID"),
    (["people", "--merge", "{maya}", "bad"], 2, "--merge OTHER_ID"),
    (["people", "--rename", "bad", "Ann"], 2, "--rename PERSON_ID"),
    (["people", "--rename", "{maya}", "\udcff"], 2, "--rename"),
    (["people", "--rename", GHOST, "Ann"], 1, "argument 'person_id': Person " + GHOST),
    (["retention", "--threshold", "5"], 2, "--threshold"),
    (["retention", "--threshold", "-0.1"], 2, "--threshold"),
    (["retention", "--threshold", "nan"], 2, "--threshold"),
    (["retention", "--max-age-days", "-1"], 2, "--max-age-days"),
    (["retention", "--max-age-days", "inf"], 2, "--max-age-days"),
    (["export", ""], 2, "OUT"),
]


def dump(path):
    with sqlite3.connect(path) as db:
        return list(db.iterdump())


@pytest.mark.parametrize("argv, code, named", BAD_VALUES,
                         ids=[" ".join(a[:3]).encode("ascii", "replace").decode()
                              for a, _, _ in BAD_VALUES])
def test_malformed_values_exit_with_one_named_line_and_change_nothing(demo_file, tmp_path, capsys,
                                                                      argv, code, named):
    path = str(tmp_path / "copy.db")
    shutil.copy(demo_file, path)
    maya = next(p["id"] for p in PyNorvex(path).list_people() if p["name"] == "Maya")
    before = dump(path)
    args = [argv[0], path] + [a.format(maya=maya) for a in argv[1:]]
    try:
        got, _, err = run(capsys, *args)
    except SystemExit as e:  # argparse's own refusal
        got, err = e.code, capsys.readouterr().err
    assert got == code, err
    last = err.strip().splitlines()[-1]
    assert last.startswith("norvex") and named in last, err
    assert "Traceback" not in err
    assert dump(path) == before


# A line of an import file the engine cannot take: the import fails (exit 1) naming the line
# and the value, and nothing of the batch is stored.
BAD_LINES = [
    ('{"text": "a\\ud800", "channel": "c"}', "argument 'messages[1].text'"),
    ('{"text": "a", "channel": "c", "salience": 1' + "0" * 400 + "}",
     "argument 'messages[1].salience'"),
    ('{"text": "a", "channel": "c", "embedding": [1' + "0" * 400 + "]}",
     "argument 'messages[1].embedding'"),
    ('{"text": "a", "channel": "c", "timestamp": "0001-01-01T00:00:00Z"}',
     "argument 'messages[1].timestamp'"),
    ('{"text": "a", "channel": "c", "salience": 5}', "salience must be between 0 and 1"),
    (b"\xff\xfe", "not UTF-8 text"),
]


@pytest.mark.parametrize("line, named", BAD_LINES)
def test_import_names_a_line_it_cannot_take_without_a_traceback(tmp_path, capsys, line, named):
    log = tmp_path / "log.jsonl"
    raw = line if isinstance(line, bytes) else line.encode()
    log.write_bytes(b'{"text": "fine", "channel": "c"}\n' + raw + b"\n")
    db = tmp_path / "m.db"
    code, _, err = run(capsys, "import", str(db), str(log))
    assert code == 1
    assert err.count("\n") == 1 and err.startswith("norvex: error: "), err
    assert f"{log}:2: " in err and named in err, err
    if db.exists():
        with sqlite3.connect(db) as con:
            assert con.execute("SELECT COUNT(*) FROM memories").fetchone() == (0,)


def test_a_query_of_bytes_that_are_not_utf8_is_bad_usage(demo_file):
    done = subprocess.run([sys.executable, "-m", "norvex_cli", "search", demo_file, b"\xff\xfe"],
                          capture_output=True)
    assert done.returncode == 2
    assert b"argument QUERY: not valid UTF-8 text" in done.stderr
    assert b"Traceback" not in done.stderr
