"""The ``norvex`` command: stats, people, facts, search, context, export, import, retention,
delete, forget-person, recover and the MCP server for one memory file.

Each subcommand is a function registered with ``@command``; its ``configure`` callback adds
its own arguments. A subcommand that only reads (all but ``import``, ``mcp``, ``delete``,
``forget-person``, ``retention`` with a setting, and ``people`` with --link, --merge or
--rename) opens FILE read-only and leaves it (and its directory) as it was. Exit codes: 0
success, 1 the engine or the file failed (also a line of an ``import`` file that the engine
refuses, named by its line), 2 bad usage (also a malformed value on the command line: a
negative count or one of 2**64 or more, an id that is no UUID, a date that does not parse, a
number outside its range, text that is not UTF-8). Every
failure is one line on stderr, never a traceback. Listing commands take ``--json`` and then
print one JSON document for scripts.
"""
from __future__ import annotations

import argparse
import datetime
import importlib
import json
import math
import os
import re
import sqlite3
import sys
import time
import uuid
from typing import (
    Any,
    Callable,
    Dict,
    Iterator,
    List,
    Optional,
    Sequence,
    TextIO,
    Tuple,
    cast,
)

from norvex_python import PyNorvex, recover

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2


class CliError(Exception):
    """A failure reported as one line on stderr with exit code 1."""


class UsageError(CliError):
    """A malformed value found once the command runs (a value of several in one option),
    reported as one line on stderr with exit code 2, as argparse reports the others."""


Handler = Callable[[argparse.Namespace, TextIO], None]
Configure = Callable[[argparse.ArgumentParser], None]
_COMMANDS: List[Tuple[str, str, Configure, Handler]] = []


def command(
    name: str, help_text: str, configure: Optional[Configure] = None
) -> Callable[[Handler], Handler]:
    """Registers a subcommand: ``norvex NAME FILE ...`` runs the decorated function."""

    def register(handler: Handler) -> Handler:
        _COMMANDS.append((name, help_text, configure or (lambda parser: None), handler))
        return handler

    return register


def _existing_memory_file(path: str) -> None:
    """Refuses a path that is not an existing memory file before the engine opens it (the
    engine would create a missing file, or add its tables to another SQLite database)."""
    if not os.path.exists(path):
        raise CliError(f"{path}: no such file")
    try:
        with _read_only(path) as db:
            row = db.execute(
                "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'memories'"
            ).fetchone()
    except sqlite3.DatabaseError as e:
        raise CliError(f"{path}: not a Norvex memory file ({e})") from None
    if row is None:
        raise CliError(f"{path}: not a Norvex memory file (no memories table)")


class _read_only:
    """A read-only sqlite3 connection to exactly the file at ``path``, closed on exit (sqlite3's
    own context manager only ends a transaction), that leaves the file and its directory as it
    found them.

    Reading a WAL file needs the journal's two files beside it: a read-only connection makes
    them when they are missing and cannot remove them, so when this one made them they are
    removed after it closes (``_remove_journal``). Where they cannot be made (a read-only
    directory) and are missing, no writer has the file open, and it is read as an unchanging
    file.
    """

    def __init__(self, path: str) -> None:
        self.path = os.path.abspath(path)
        made = not os.path.exists(self.path + "-wal")
        self.db = sqlite3.connect(_uri(self.path, "mode=ro"), uri=True)
        try:
            self.db.execute("PRAGMA schema_version")
        except sqlite3.OperationalError:
            self.db.close()
            if not made:
                raise
            self.db = sqlite3.connect(_uri(self.path, "mode=ro&immutable=1"), uri=True)
            made = False
        self.remove_journal = made and os.path.exists(self.path + "-wal")

    def __enter__(self) -> sqlite3.Connection:
        return self.db

    def __exit__(self, *exc: object) -> None:
        self.db.close()
        if self.remove_journal:
            _remove_journal(self.path)


def _remove_journal(path: str) -> None:
    """Removes the journal files a read-only connection made beside ``path``: a connection
    that may write, and writes nothing, removes them when it closes as the file's last user
    (while others use the file they stay theirs)."""
    try:
        db = sqlite3.connect(_uri(path, "mode=rw"), uri=True)
        try:
            db.execute("PRAGMA query_only=ON")
            db.execute("PRAGMA schema_version")
        finally:
            db.close()
    except sqlite3.Error:
        pass  # the files stay, as after any read-only reader


def _uri(path: str, query: str) -> str:
    """An SQLite URI naming exactly the file ``path`` (absolute): every character that could
    end or escape the name ('?', '#', '%') is escaped."""
    from urllib.parse import quote

    return "file:" + quote(path) + "?" + query


def _open(path: str, write: bool = False) -> PyNorvex:
    """The engine over exactly the file checked (an absolute name is never read as an SQLite
    URI, so a name starting with "file:" stays a file name), read-only unless the command is
    to change the file."""
    _existing_memory_file(path)
    return PyNorvex(os.path.abspath(path), read_only=not write)


def _file_arg(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE", help="the memory database file (migrate: the "
                        "SOURCE, a file or a PostgreSQL URL)")


# ---- argument values: a malformed one is bad usage (exit code 2), found before the file opens


_COUNT_LIMIT = 2**64  # counts are unsigned 64-bit integers in the engine


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {value}")
    if value >= _COUNT_LIMIT:
        raise argparse.ArgumentTypeError(f"must be below 2**64, got {text}")
    return value


def _uuid(text: str) -> str:
    try:
        return str(uuid.UUID(text))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an id (a UUID): {text!r}") from None


def _person_id(name: str, text: str) -> str:
    """An id given among other values of one option (--link, --merge, --rename)."""
    try:
        return _uuid(text)
    except argparse.ArgumentTypeError as e:
        raise UsageError(f"argument {name}: {e}") from None


def _instant(text: str) -> datetime.datetime:
    """An RFC 3339 date-time, or a date meaning its midnight; without an offset, UTC."""
    given = text.strip()
    if given.endswith(("Z", "z")):
        given = given[:-1] + "+00:00"
    try:
        value = datetime.datetime.fromisoformat(given)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected a date or an RFC 3339 date-time, got {text!r}"
        ) from None
    if value.tzinfo is None:
        value = value.replace(tzinfo=datetime.timezone.utc)
    return value


def _text(text: str) -> str:
    """Text the engine takes: UTF-8 only (bytes that are not arrive as lone surrogates)."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise argparse.ArgumentTypeError(
            f"not valid UTF-8 text: {text.encode('utf-8', 'surrogateescape')!r}"
        ) from None
    return text


def _path(text: str) -> str:
    """A file to write: a name, never empty."""
    if not text or "\0" in text:
        raise argparse.ArgumentTypeError("expected a file name")
    return text


def _positive(text: str) -> int:
    value = _count(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def embedder_for(model: Optional[str]) -> Any:
    """The ready-made embedder for `model`, or None without one."""
    if not model:
        return None
    try:
        from norvex_python.embedders import SentenceTransformers

        return SentenceTransformers(model)
    except ImportError as e:
        raise CliError(str(e)) from None


def _json_arg(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--json", action="store_true", help="print one JSON document instead")


def _write_json(out: TextIO, value: Any) -> None:
    json.dump(value, out, ensure_ascii=False, indent=2)
    out.write("\n")


@command("stats", "count memories per tier, people, beliefs, patterns and links", _json_arg)
def _stats(args: argparse.Namespace, out: TextIO) -> None:
    _existing_memory_file(args.file)
    with _read_only(args.file) as db:
        version = db.execute("PRAGMA user_version").fetchone()[0]
        tiers = dict(db.execute("SELECT tier, COUNT(*) FROM memories GROUP BY tier").fetchall())
        counts = {
            table: db.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]
            for table in ("people", "channel_identities", "beliefs", "patterns", "links")
        }
    total = sum(tiers.values())
    if args.json:
        _write_json(out, {
            "file": args.file, "bytes": os.path.getsize(args.file), "format": version,
            "memories": total,
            "tiers": {t: tiers.get(t, 0) for t in ("working", "episodic", "semantic",
                                                    "procedural")} | tiers,
            **counts,
        })
        return
    out.write(f"file:        {args.file} ({os.path.getsize(args.file)} bytes, format {version})\n")
    out.write(f"memories:    {total}\n")
    for tier in ("working", "episodic", "semantic", "procedural"):
        out.write(f"  {tier + ':':<12}{tiers.pop(tier, 0)}\n")
    for tier, n in sorted(tiers.items()):  # tiers this build does not know, if any
        out.write(f"  {str(tier) + ':':<12}{n}\n")
    out.write(f"people:      {counts['people']} ({counts['channel_identities']} channel identities)\n")
    out.write(f"beliefs:     {counts['beliefs']}\n")
    out.write(f"patterns:    {counts['patterns']}\n")
    out.write(f"links:       {counts['links']}\n")


def people_of(path: str) -> List[Any]:
    """Every person in the file, most recently seen first, with their channel identities."""
    with _read_only(path) as db:
        rows = db.execute(
            "SELECT id, display_name, interaction_count, last_seen FROM people "
            "ORDER BY last_seen DESC"
        ).fetchall()
        return [
            {
                "id": pid, "name": name, "interactions": count, "last_seen": last_seen,
                "identities": [
                    {"channel": c, "user_id": u}
                    for c, u in db.execute(
                        "SELECT channel, channel_user_id FROM channel_identities "
                        "WHERE person_id = ? ORDER BY channel, channel_user_id",
                        (pid,),
                    )
                ],
            }
            for pid, name, count, last_seen in rows
        ]


def _people_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--link", nargs=3, type=_text, metavar=("PERSON_ID", "CHANNEL", "USER_ID"),
        help="attach another channel identity to a person (refused if it is someone else's)",
    )
    parser.add_argument(
        "--merge-owner", action="store_true",
        help="with --link: merge the identity's current owner into the person",
    )
    parser.add_argument(
        "--merge", nargs=2, metavar=("KEEP_ID", "OTHER_ID"),
        help="merge person OTHER into person KEEP (identities, memories, knowledge)",
    )
    parser.add_argument(
        "--rename", nargs=2, type=_text, metavar=("PERSON_ID", "NAME"),
        help="set a person's display name"
    )
    _json_arg(parser)


@command(
    "people",
    "list people with their channel identities, most recently seen first; link, merge or "
    "rename them",
    _people_args,
)
def _people(args: argparse.Namespace, out: TextIO) -> None:
    if args.merge_owner and not args.link:
        raise CliError("--merge-owner needs --link")
    if args.link:
        _person_id("--link PERSON_ID", args.link[0])
    for i, name in enumerate(("KEEP_ID", "OTHER_ID")):
        if args.merge:
            _person_id(f"--merge {name}", args.merge[i])
    if args.rename:
        _person_id("--rename PERSON_ID", args.rename[0])
    if args.link or args.merge or args.rename:
        with _open(args.file, write=True) as engine:
            if args.link:
                pid, channel, user = args.link
                engine.link_identity(pid, channel, user, merge=args.merge_owner)
                out.write(f"linked {channel}:{user} to {pid}\n")
            if args.merge:
                moved = engine.merge_people(*args.merge)
                out.write(f"merged {args.merge[1]} into {args.merge[0]} ({moved} memories)\n")
            if args.rename:
                engine.rename_person(*args.rename)
                out.write(f"renamed {args.rename[0]} to {args.rename[1]}\n")
    _existing_memory_file(args.file)
    people = people_of(args.file)
    if args.json:
        _write_json(out, people)
        return
    for p in people:
        identities = ", ".join(f"{i['channel']}:{i['user_id']}" for i in p["identities"])
        out.write(f"{p['id']}  {p['name']}  interactions={p['interactions']}  "
                  f"last_seen={p['last_seen']}\n")
        out.write(f"    identities: {identities or '-'}\n")
    if not people:
        out.write("no people\n")


def _facts_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--limit", type=_count, default=1000, metavar="N",
                        help="the newest N facts (1000)")
    _json_arg(parser)


def newest_facts(engine: PyNorvex, limit: int) -> List[Any]:
    """The newest `limit` facts: semantic memories are read in growing batches until enough of
    them are facts (preferences and relationships share the tier) or the tier is exhausted."""
    batch = max(limit, 16)
    while True:
        memories = engine.list_memories(tier="semantic", limit=batch)
        facts = [m for m in memories if m["content"]["type"] == "fact"]
        if len(facts) >= limit or len(memories) < batch:
            return facts[:limit]
        batch *= 4


@command("facts", "list facts, newest first; 'x' marks one superseded by a later fact", _facts_args)
def _facts(args: argparse.Namespace, out: TextIO) -> None:
    with _open(args.file) as engine:
        facts = newest_facts(engine, args.limit)
        names = {p["id"]: p["name"] for p in engine.list_people()}
    if args.json:
        _write_json(out, [
            {
                "id": m["id"], "subject": m["content"]["subject"],
                "predicate": m["content"]["predicate"], "object": m["content"]["object"],
                "person_id": m["person_id"], "person": names.get(m["person_id"] or ""),
                "created_at": m["created_at"].isoformat(), "salience": m["salience"],
                "superseded_by": m["superseded_by"],
            }
            for m in facts
        ])
        return
    for m in facts:
        content = m["content"]
        mark = "x" if m["superseded_by"] else " "
        when = m["created_at"].strftime("%Y-%m-%d %H:%M")
        # A fact a person stated about themselves is shown under their name.
        owner = names.get(m["person_id"] or "")
        subject, obj = content["subject"], content["object"]
        if owner is not None:
            subject = owner if _first_person(subject) else subject
            obj = owner if _first_person(obj) else obj
        out.write(
            f"{mark} {subject} {content['predicate']} {obj}"
            f"  ({when}, salience {m['salience']:.2f})\n"
        )
    if not facts:
        out.write("no facts\n")


def _first_person(word: str) -> bool:
    """The words a stored fact uses for its speaker (as the engine's own summaries read them)."""
    return word.lower() in ("user", "i", "me") or word == "我"


def _history_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--person", metavar="NAME_OR_ID",
                        help="whose knowledge: a person's id or display name")
    parser.add_argument("--subject", help="only facts with this subject")
    parser.add_argument("--predicate", metavar="PREDICATE_OR_KEY",
                        help="only facts with this predicate (or preferences with this key)")
    parser.add_argument("--since", type=_instant, metavar="TIME",
                        help="only what was still true at or after TIME")
    parser.add_argument("--until", type=_instant, metavar="TIME",
                        help="only what was already true at or before TIME")
    _json_arg(parser)


def person_named(engine: PyNorvex, name_or_id: str) -> str:
    """The id of the person with this id or display name (ignoring case); CliError when none or
    several are."""
    people = engine.list_people()
    if any(p["id"] == name_or_id for p in people):
        return name_or_id
    named = [p["id"] for p in people if p["name"].casefold() == name_or_id.casefold()]
    if len(named) != 1:
        raise CliError(f"no person is named {name_or_id!r}" if not named else
                       f"{len(named)} people are named {name_or_id!r}: give an id")
    return named[0]


def history_records(engine: PyNorvex, person: Optional[str] = None, **filters: Any) -> List[Dict[str, Any]]:
    """`engine.history` as plain dicts: what each fact or preference said, whose, and when it
    was true."""
    names = {p["id"]: p["name"] for p in engine.list_people()}
    out: List[Dict[str, Any]] = []
    for m in engine.history(person_id=person_named(engine, person) if person else None, **filters):
        c = m["content"]
        said: Dict[str, Any]
        if c["type"] == "fact":
            said = {"subject": c["subject"], "predicate": c["predicate"], "object": c["object"]}
        elif c["type"] == "preference":
            said = {"key": c["key"], "value": c["value"]}
        else:  # history lists facts and preferences only
            continue
        until = m["valid_until"]
        out.append({
            "id": m["id"], "person": names.get(m["person_id"] or ""), "person_id": m["person_id"],
            **said,
            "valid_from": m["valid_from"].isoformat(),
            "valid_until": until.isoformat() if until else None,
            "superseded_by": m["superseded_by"],
        })
    return out


@command("history", "what a person's facts and preferences were, and when each was true, "
         "oldest first", _history_args)
def _history(args: argparse.Namespace, out: TextIO) -> None:
    with _open(args.file) as engine:
        records = history_records(engine, args.person, subject=args.subject,
                                  predicate=args.predicate, since=args.since, until=args.until)
    if args.json:
        _write_json(out, records)
        return
    for r in records:
        until = r["valid_until"][:10] if r["valid_until"] else "now"
        owner = r["person"]
        if "predicate" in r:
            subject = owner if owner and _first_person(r["subject"]) else r["subject"]
            what = f"{subject} {r['predicate']} {r['object']}"
        else:
            what = f"{owner + ': ' if owner else ''}{r['key']} = {r['value']}"
        out.write(f"{r['valid_from'][:10]} .. {until:10}  {what}\n")
    if not records:
        out.write("no history\n")


def _search_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("query", type=_text, metavar="QUERY", help="words to look for")
    parser.add_argument("--limit", type=_count, default=10, metavar="N",
                        help="at most N results (10)")
    parser.add_argument("--person", type=_uuid, metavar="PERSON_ID",
                        help="only memories whose source is this person")
    parser.add_argument("--channel", type=_text, help="only memories from this channel")
    parser.add_argument("--channels", type=_text, metavar="C1,C2",
                        help="only memories from any of these channels")
    parser.add_argument("--since", type=_instant, metavar="TIME",
                        help="only memories created at or after TIME (date or RFC 3339)")
    parser.add_argument("--until", type=_instant, metavar="TIME",
                        help="only memories created before TIME (date or RFC 3339)")
    parser.add_argument("--include-superseded", action="store_true",
                        help="also facts a later fact replaced, marked 'x', each below its successor")
    _json_arg(parser)


def search_hits(engine: PyNorvex, query: str, limit: int, include_superseded: bool = False,
                **filters: Any) -> List[Dict[str, Any]]:
    """`engine.search` as dicts (id, score, summary, superseded_by). A superseded fact is left
    out unless `include_superseded`; then each hit says which fact replaced it, if any."""
    found = engine.search(query, limit, include_superseded=include_superseded, **filters)
    hits: List[Dict[str, Any]] = [
        {"id": i, "score": score, "summary": summary, "superseded_by": None}
        for i, score, summary in found]
    if include_superseded:
        for hit in hits:
            memory = engine.get_memory(hit["id"])
            hit["superseded_by"] = memory["superseded_by"] if memory else None
    return hits


@command("search", "find memories by keyword, best first", _search_args)
def _search(args: argparse.Namespace, out: TextIO) -> None:
    with _open(args.file) as engine:
        channels = [c for c in args.channels.split(",") if c] if args.channels else None
        hits = search_hits(engine, args.query, args.limit, args.include_superseded,
                           channel=args.channel, person_id=args.person, since=args.since,
                           until=args.until, channels=channels)
    if args.json:
        _write_json(out, hits)
        return
    for hit in hits:
        # Marked as `facts` marks them, only when superseded facts were asked for.
        mark = ("x " if hit["superseded_by"] else "  ") if args.include_superseded else ""
        out.write(f"{mark}{hit['score']:.3f}  {hit['id']}  {hit['summary']}\n")
    if not hits:
        out.write("no matches\n")


def _context_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--tokens", type=_count, required=True, metavar="N", help="token budget of the document"
    )
    parser.add_argument("--channel", type=_text, help="the conversation's channel")
    parser.add_argument("--person", type=_uuid, metavar="PERSON_ID",
                        help="the conversation partner's id")
    parser.add_argument(
        "--channels", type=_text, metavar="C1,C2",
        help="scope: only knowledge and messages from these channels"
    )
    parser.add_argument(
        "--query", type=_text, metavar="TEXT",
        help="the question being answered: adds the relevant memories"
    )


@command("context", "print the context document an agent would get", _context_args)
def _context(args: argparse.Namespace, out: TextIO) -> None:
    with _open(args.file) as engine:
        channels = [c for c in args.channels.split(",") if c] if args.channels else None
        out.write(
            engine.get_context(
                args.tokens,
                channel=args.channel,
                person_id=args.person,
                channels=channels,
                query=args.query,
            )
        )
        out.write("\n")


def _export_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("out", type=_path, metavar="OUT", help="the JSON Lines file to write")
    parser.add_argument(
        "--overwrite",
        action="store_true",
        help="replace OUT if it exists (in one step, once the new file is complete); never "
        "the memory file itself or a symbolic link",
    )


@command("export", "write every record to OUT as JSON Lines", _export_args)
def _export(args: argparse.Namespace, out: TextIO) -> None:
    with _open(args.file) as engine:
        n = engine.export(args.out, overwrite=args.overwrite)
    out.write(f"wrote {n} records to {args.out}\n")


def _recover_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("out", metavar="OUT", help="the new memory file to write")
    parser.add_argument(
        "--overwrite",
        action="store_true",
        help="replace OUT if it exists (never FILE itself)",
    )
    _json_arg(parser)


@command(
    "recover",
    "copy every row of a damaged FILE that still reads into a new memory file OUT",
    _recover_args,
)
def _recover(args: argparse.Namespace, out: TextIO) -> None:
    tables = recover(args.file, args.out, overwrite=args.overwrite)
    if args.json:
        _write_json(out, tables)
        return
    copied = sum(t["copied"] for t in tables.values())
    out.write(f"copied {copied} rows to {args.out}\n")
    for name, t in tables.items():
        if t["unreadable"] is not None:
            out.write(f"{name}: not read ({t['unreadable']})\n")
        elif t["unreadable_ranges"]:
            ranges = ", ".join(str(a) if a == b else f"{a}-{b}" for a, b in t["unreadable_ranges"])
            out.write(f"{name}: copied {t['copied']}, unreadable rowids {ranges} "
                      f"({t['unreadable_rowids']} rowids)\n")
        elif t["stopped_early"]:
            out.write(f"{name}: copied {t['copied']}, the rest did not read\n")


def _delete_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("memory_id", type=_uuid, metavar="MEMORY_ID", help="the memory's id")


@command("delete", "delete one memory with its links and index entries", _delete_args)
def _delete(args: argparse.Namespace, out: TextIO) -> None:
    with _open(args.file, write=True) as engine:
        if not engine.delete_memory(args.memory_id):
            raise CliError(f"no memory with id {args.memory_id}")
    out.write(f"deleted {args.memory_id}\n")


def _forget_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("person_id", type=_uuid, metavar="PERSON_ID", help="the person's id")


@command("forget-person",
         "forget a person: the person, their identities and every memory they are the source of",
         _forget_args)
def _forget_person(args: argparse.Namespace, out: TextIO) -> None:
    with _open(args.file, write=True) as engine:
        # Forgetting someone who is not there deletes nothing: a mistyped id is a failure,
        # as delete's is, not a success that did nothing.
        if engine.get_person(args.person_id) is None:
            raise CliError(f"Not found: Person {args.person_id}")
        n = engine.forget_person(args.person_id)
    out.write(f"forgot {args.person_id}: {n} memories deleted\n")


def _mcp_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--embed", metavar="MODEL",
                        help="compute vectors with this sentence-transformers model "
                             "(a name or a folder; needs norvex[embed])")


@command("mcp", "serve the memory file to an MCP client over stdio (created if missing)",
         _mcp_args)
def _mcp(args: argparse.Namespace, out: TextIO) -> None:
    if os.path.exists(args.file):
        _existing_memory_file(args.file)
    try:
        from norvex_cli import mcp_server
    except ImportError as e:
        raise CliError(f"the MCP server needs the mcp package: pip install 'norvex[mcp]' ({e})")
    mcp_server.serve(args.file, embed_model=args.embed)


def _import_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "messages",
        metavar="MESSAGES",
        help="JSON Lines, one message per line: an object with ingest's arguments as keys "
        "(text and channel required; user_id, salience, embedding, timestamp, expires_at), "
        "and name: the sender's display name, given to a person the import makes (a known "
        "person keeps theirs). A numeric user_id is read as its decimal text. People made by "
        "the import are first and last seen at their messages' timestamps",
    )
    parser.add_argument(
        "--batch",
        type=_positive,
        default=1000,
        metavar="N",
        help="messages stored per transaction (1000); a failure undoes its batch only",
    )
    parser.add_argument("--embed", metavar="MODEL",
                        help="compute the vectors the messages lack with this "
                             "sentence-transformers model (a name or a folder; norvex[embed])")


_MESSAGE_AT = re.compile(r"messages\[(\d+)\]|message (\d+):")


def _read_messages(path: str) -> Iterator[Tuple[int, Dict[str, Any]]]:
    """(line number, message) for every non-blank line; a line that is not UTF-8 text or no
    JSON object fails."""
    with open(path, "rb") as f:
        for number, raw in enumerate(f, 1):
            try:
                line = raw.decode("utf-8")
            except UnicodeDecodeError as e:
                raise CliError(f"{path}:{number}: not UTF-8 text ({e.reason} at byte "
                               f"{e.start + 1})") from None
            if not line.strip():
                continue
            try:
                message = json.loads(line)
            except ValueError as e:
                raise CliError(f"{path}:{number}: not JSON ({e})") from None
            if not isinstance(message, dict):
                raise CliError(f"{path}:{number}: not a JSON object")
            user_id = message.get("user_id")
            # Chat exports give numeric user ids: the same id as text (a bool is no id).
            if isinstance(user_id, int) and not isinstance(user_id, bool):
                message["user_id"] = str(user_id)
            yield number, message


def _progress_bar(total: int) -> Any:
    """A progress bar on a terminal (stderr), or None when tqdm is not installed."""
    try:
        tqdm = importlib.import_module("tqdm").tqdm  # an optional dependency (norvex[cli])
    except ImportError:
        return None
    # disable=None: shown only when stderr is a terminal.
    return tqdm(total=total, unit="msg", disable=None, file=sys.stderr, dynamic_ncols=True)


@command("import", "store the messages of a JSON Lines file, in order, with their times",
         _import_args)
def _import(args: argparse.Namespace, out: TextIO) -> None:
    if os.path.exists(args.file):
        _existing_memory_file(args.file)  # an existing file must be a memory file
    total = sum(1 for _ in _read_messages(args.messages))  # checks every line first
    bar = _progress_bar(total)
    started = time.perf_counter()
    imported = 0
    try:
        # The file checked, not a URI.
        with PyNorvex(os.path.abspath(args.file), embedder=embedder_for(args.embed)) as engine:
            batch: List[Dict[str, Any]] = []
            lines: List[int] = []

            def flush() -> None:
                nonlocal imported
                base = imported

                def progress(done: int, _total: int) -> None:
                    if bar is not None:
                        bar.n = base + done
                        bar.refresh()

                try:
                    # JSON objects: the engine checks each key and value itself.
                    engine.ingest_many(cast(Any, batch), progress=progress)
                except (TypeError, ValueError, OverflowError, RuntimeError) as e:
                    # A value the engine refuses (named with its message's position), a text
                    # with a lone surrogate, a number too large, a time it cannot store.
                    text = str(e)
                    found = _MESSAGE_AT.search(text)
                    where = f"{args.messages}:{lines[int(found.group(1) or found.group(2))]}" \
                        if found else args.messages
                    raise CliError(f"{where}: {text} (the {imported} messages before its batch "
                                   "were imported; nothing of its batch was)") from None
                imported += len(batch)
                batch.clear()
                lines.clear()

            for number, message in _read_messages(args.messages):
                batch.append(message)
                lines.append(number)
                if len(batch) >= args.batch:
                    flush()
            if batch:
                flush()
    finally:
        if bar is not None:
            bar.close()
    seconds = time.perf_counter() - started
    rate = f" ({imported / seconds:,.0f} messages/s)" if seconds > 0 and imported else ""
    out.write(f"imported {imported} messages into {args.file} in {seconds:.2f} s{rate}\n")
    with _read_only(args.file) as db:
        tiers = dict(db.execute("SELECT tier, COUNT(*) FROM memories GROUP BY tier").fetchall())
        people = db.execute("SELECT COUNT(*) FROM people").fetchone()[0]
    out.write(f"the file holds {tiers.get('episodic', 0)} episodic and "
              f"{tiers.get('semantic', 0)} semantic memories, {people} people\n")


def _migrate_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "target",
        metavar="TARGET",
        help="where the copy goes: a new memory file, or a PostgreSQL URL "
        "(postgresql://user@host:5432/db) whose schema holds no memories yet",
    )
    for side in ("source", "target"):
        parser.add_argument(
            f"--{side}-schema",
            default="norvex",
            metavar="NAME",
            help=f"the PostgreSQL schema of the {side.upper()} when it is a URL (norvex)",
        )
    parser.add_argument(
        "--batch", type=_positive, default=1000, metavar="N",
        help="records written per transaction (1000)",
    )


_POSTGRES = ("postgresql://", "postgres://")
_KINDS = ("person", "memory", "link", "belief", "pattern")
_PLURALS = {"person": "people", "memory": "memories", "link": "links", "belief": "beliefs",
            "pattern": "patterns"}


def _is_url(target: str) -> bool:
    return target.startswith(_POSTGRES)


def _store(target: str, schema: str, write: bool) -> PyNorvex:
    """The engine over a PostgreSQL schema, or over exactly the file named."""
    if _is_url(target):
        return PyNorvex(target, read_only=not write, schema=schema)
    if not write:
        return _open(target)
    if os.path.exists(target):
        _existing_memory_file(target)
    return PyNorvex(os.path.abspath(target))


def _where(target: str, schema: str) -> str:
    """How messages name a store: a URL by its host and database only (never a password)."""
    if not _is_url(target):
        return target
    rest = target.split("://", 1)[1]
    host_db = rest.rsplit("@", 1)[-1].split("?", 1)[0]
    return f"PostgreSQL {host_db or 'localhost'}, schema {schema}"


def _export_counts(engine: PyNorvex, folder: str, name: str) -> Tuple[str, Dict[str, int]]:
    path = os.path.join(folder, name)
    engine.export(path)
    counts = dict.fromkeys(_KINDS, 0)
    with open(path, encoding="utf-8") as f:
        for line in f:
            kind = json.loads(line)["kind"]
            counts[kind] = counts.get(kind, 0) + 1
    return path, counts


@command("migrate", "copy a memory store between a file and PostgreSQL, either way, ids and "
         "times kept", _migrate_args)
def _migrate(args: argparse.Namespace, out: TextIO) -> None:
    import tempfile

    source_name = _where(args.file, args.source_schema)
    target_name = _where(args.target, args.target_schema)
    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="norvex-migrate-") as folder:
        with _store(args.file, args.source_schema, write=False) as source:
            dump, counts = _export_counts(source, folder, "source.jsonl")
            state = source.export_state()
        total = sum(counts.values())
        with _store(args.target, args.target_schema, write=True) as target:
            if target.list_memories(limit=1) or target.list_people() or target.get_beliefs(0.0):
                raise CliError(f"{target_name} holds memories already: migrate copies into an "
                               "empty store only")
            bar = _progress_bar(total)
            if bar is not None:
                bar.unit = "rec"
            try:
                with open(dump, encoding="utf-8") as f:
                    batch: List[str] = []
                    for line in f:
                        batch.append(line)
                        if len(batch) >= args.batch:
                            target.restore(batch)
                            if bar is not None:
                                bar.update(len(batch))
                            batch = []
                    if batch:
                        target.restore(batch)
                        if bar is not None:
                            bar.update(len(batch))
            finally:
                if bar is not None:
                    bar.close()
            # Settings, pins and expiries: what the export leaves out.
            target.restore(state)
            _, copied = _export_counts(target, folder, "target.jsonl")
            copied_state = target.export_state()
    if sorted(copied_state) != sorted(state):
        raise CliError(f"the settings, pins or expiries copied to {target_name} do not match "
                       f"{source_name}")
    if copied != counts:
        differ = ", ".join(f"{k} {counts.get(k, 0)} -> {copied.get(k, 0)}"
                           for k in _KINDS if counts.get(k, 0) != copied.get(k, 0))
        raise CliError(f"the copy in {target_name} does not match {source_name}: {differ}")
    seconds = time.perf_counter() - started
    summary = ", ".join(f"{counts[k]} {_PLURALS[k]}" for k in _KINDS)
    out.write(f"copied {summary} from {source_name} to {target_name} in {seconds:.2f} s; "
              "every count checked\n")


def _on_off(text: str) -> bool:
    if text in ("on", "off"):
        return text == "on"
    raise argparse.ArgumentTypeError("expected 'on' or 'off'")


def _number_or_none(text: str) -> Optional[float]:
    if text == "none":
        return None
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a number or 'none'") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"expected a finite number, got {text}")
    return value


def _unit_or_none(text: str) -> Optional[float]:
    """A sweep threshold: an effective score, between 0 and 1."""
    value = _number_or_none(text)
    if value is not None and not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"must be between 0 and 1, got {text}")
    return value


def _days_or_none(text: str) -> Optional[float]:
    value = _number_or_none(text)
    if value is not None and value <= 0:
        raise argparse.ArgumentTypeError(f"must be more than 0, got {text}")
    return value


# An option not given: the setting keeps its recorded value.
_KEEP: Any = object()


def _retention_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--sweep", type=_on_off, default=_KEEP, metavar="on|off",
                        help="off keeps every episodic memory (decay still ranks them)")
    parser.add_argument("--threshold", type=_unit_or_none, default=_KEEP, metavar="X|none",
                        help="effective score (0 to 1) below which the sweep deletes "
                             "(none: 0.05)")
    parser.add_argument("--max-age-days", type=_days_or_none, default=_KEEP, metavar="N|none",
                        help="delete episodic memories said more than N days ago (none: never)")


@command("retention", "show what consolidation forgets, or set it (recorded in the file)",
         _retention_args)
def _retention(args: argparse.Namespace, out: TextIO) -> None:
    changes = {
        name: value
        for name, value in (("sweep", args.sweep), ("threshold", args.threshold),
                            ("max_age_days", args.max_age_days))
        if value is not _KEEP
    }
    with _open(args.file, write=bool(changes)) as engine:
        settings: Dict[str, Any] = dict(engine.get_retention())
        if changes:
            settings.update(changes)
            engine.set_retention(**settings)
            settings = dict(engine.get_retention())
    with _read_only(args.file) as db:
        # A file made before pins and expiries, only read, has no table of them.
        kept = db.execute(
            "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'memory_retention'"
        ).fetchone()
        pinned, expiring = db.execute(
            "SELECT COUNT(pinned_score), COUNT(expires_at) FROM memory_retention"
        ).fetchone() if kept else (0, 0)
    threshold = settings["threshold"]
    max_age = settings["max_age_days"]
    out.write(f"sweep:      {'on' if settings['sweep'] else 'off'}\n")
    out.write(f"threshold:  {'0.05 (default)' if threshold is None else f'{threshold:g}'}\n")
    out.write(f"max age:    {'none' if max_age is None else f'{max_age:g} days'}\n")
    out.write(f"pinned:     {pinned} memories\n")
    out.write(f"expiring:   {expiring} memories\n")


def _version() -> str:
    from norvex_python._version import version

    return version


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="norvex",
        description="Look into a Norvex memory file, import messages into it, choose what it "
        "forgets.",
        epilog="Exit codes: 0 success, 1 failure (message on stderr), 2 bad usage.",
    )
    parser.add_argument("--version", action="version", version=f"norvex {_version()}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for name, help_text, configure, handler in _COMMANDS:
        p = sub.add_parser(name, help=help_text, description=help_text)
        _file_arg(p)
        configure(p)
        p.set_defaults(handler=handler)
    return parser


def _fail(error: BaseException, code: int) -> int:
    """Reports `error` as one line on stderr and returns the exit code."""
    text = str(error).replace("\r", " ").replace("\n", " ") or type(error).__name__
    print(f"norvex: error: {text}", file=sys.stderr)
    return code


def main(argv: Optional[Sequence[str]] = None, out: Optional[TextIO] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)  # exits with 2 on bad usage, 0 for --help
    try:
        args.handler(args, out or sys.stdout)
    except BrokenPipeError:  # output piped into a pager or head that stopped reading
        return EXIT_OK
    except UsageError as e:
        return _fail(e, EXIT_USAGE)
    except (TypeError, ValueError, OverflowError) as e:
        # The engine refused a value the options passed it: named "argument '...': ...".
        if str(e).startswith("argument '"):
            return _fail(e, EXIT_USAGE)
        return _fail(e, EXIT_FAILED)
    except (CliError, RuntimeError, OSError, sqlite3.Error) as e:
        return _fail(e, EXIT_FAILED)
    except Exception as e:  # never a traceback: whatever else failed, in one line
        return _fail(e, EXIT_FAILED)
    return EXIT_OK

