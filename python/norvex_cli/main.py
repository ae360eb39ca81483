"""The ``norvex`` command: stats, people, facts, search, context, export, import and retention for
one memory file.

Each subcommand is a function registered with ``@command``; its ``configure`` callback adds
its own arguments. A subcommand that only reads (all but ``import``, ``retention`` with a
setting, and ``people`` with --link, --merge or --rename) opens FILE read-only and leaves it (and
its directory) as it was. Exit codes: 0 success, 1 the engine or the file failed, 2 bad usage.
"""
from __future__ import annotations

import argparse
import importlib
import json
import os
import re
import sqlite3
import sys
import time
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

from norvex_python import PyNorvex

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2


class CliError(Exception):
    """A failure reported as one line on stderr with exit code 1."""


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
    parser.add_argument("file", metavar="FILE", help="the memory database file")


@command("stats", "count memories per tier, people, beliefs, patterns and links")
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


def _people_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--link", nargs=3, metavar=("PERSON_ID", "CHANNEL", "USER_ID"),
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
        "--rename", nargs=2, metavar=("PERSON_ID", "NAME"), help="set a person's display name"
    )


@command(
    "people",
    "list people with their channel identities, most recently seen first; link, merge or "
    "rename them",
    _people_args,
)
def _people(args: argparse.Namespace, out: TextIO) -> None:
    if args.merge_owner and not args.link:
        raise CliError("--merge-owner needs --link")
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
    with _read_only(args.file) as db:
        people = db.execute(
            "SELECT id, display_name, interaction_count, last_seen FROM people "
            "ORDER BY last_seen DESC"
        ).fetchall()
        for pid, name, count, last_seen in people:
            identities = ", ".join(
                f"{channel}:{user}"
                for channel, user in db.execute(
                    "SELECT channel, channel_user_id FROM channel_identities WHERE person_id = ? "
                    "ORDER BY channel, channel_user_id",
                    (pid,),
                )
            )
            out.write(f"{pid}  {name}  interactions={count}  last_seen={last_seen}\n")
            out.write(f"    identities: {identities or '-'}\n")
    if not people:
        out.write("no people\n")


def _facts_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--limit", type=int, default=1000, metavar="N", help="newest N semantic memories (1000)"
    )


@command("facts", "list facts, newest first; 'x' marks one superseded by a later fact", _facts_args)
def _facts(args: argparse.Namespace, out: TextIO) -> None:
    if args.limit < 0:
        raise CliError("--limit must not be negative")
    with _open(args.file) as engine:
        memories = engine.list_memories(tier="semantic", limit=args.limit)
        names = {p["id"]: p["name"] for p in engine.list_people()}
    shown = 0
    for m in memories:
        content = m["content"]
        if content["type"] != "fact":
            continue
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
        shown += 1
    if shown == 0:
        out.write("no facts\n")


def _first_person(word: str) -> bool:
    """The words a stored fact uses for its speaker (as the engine's own summaries read them)."""
    return word.lower() in ("user", "i", "me") or word == "我"


def _search_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("query", metavar="QUERY", help="words to look for")
    parser.add_argument("--limit", type=int, default=10, metavar="N", help="at most N results (10)")


@command("search", "find memories by keyword, best first", _search_args)
def _search(args: argparse.Namespace, out: TextIO) -> None:
    if args.limit < 0:
        raise CliError("--limit must not be negative")
    with _open(args.file) as engine:
        results = engine.search(args.query, args.limit)
    for memory_id, score, summary in results:
        out.write(f"{score:.3f}  {memory_id}  {summary}\n")
    if not results:
        out.write("no matches\n")


def _context_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--tokens", type=int, required=True, metavar="N", help="token budget of the document"
    )
    parser.add_argument("--channel", help="the conversation's channel")
    parser.add_argument("--person", metavar="PERSON_ID", help="the conversation partner's id")
    parser.add_argument(
        "--channels", metavar="C1,C2", help="scope: only knowledge and messages from these channels"
    )
    parser.add_argument(
        "--query", metavar="TEXT", help="the question being answered: adds the relevant memories"
    )


@command("context", "print the context document an agent would get", _context_args)
def _context(args: argparse.Namespace, out: TextIO) -> None:
    if args.tokens < 0:
        raise CliError("--tokens must not be negative")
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
    parser.add_argument("out", metavar="OUT", help="the JSON Lines file to write")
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


def _import_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "messages",
        metavar="MESSAGES",
        help="JSON Lines, one message per line: an object with ingest's arguments as keys "
        "(text and channel required; user_id, salience, embedding, timestamp, expires_at)",
    )
    parser.add_argument(
        "--batch",
        type=int,
        default=1000,
        metavar="N",
        help="messages stored per transaction (1000); a failure undoes its batch only",
    )


_MESSAGE_AT = re.compile(r"messages\[(\d+)\]|message (\d+):")


def _read_messages(path: str) -> Iterator[Tuple[int, Dict[str, Any]]]:
    """(line number, message) for every non-blank line; a line that is no JSON object fails."""
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            try:
                message = json.loads(line)
            except ValueError as e:
                raise CliError(f"{path}:{number}: not JSON ({e})") from None
            if not isinstance(message, dict):
                raise CliError(f"{path}:{number}: not a JSON object")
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
    if args.batch < 1:
        raise CliError("--batch must be at least 1")
    if os.path.exists(args.file):
        _existing_memory_file(args.file)  # an existing file must be a memory file
    total = sum(1 for _ in _read_messages(args.messages))  # checks every line first
    bar = _progress_bar(total)
    started = time.perf_counter()
    imported = 0
    try:
        with PyNorvex(os.path.abspath(args.file)) as engine:  # the file checked, not a URI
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
                except (TypeError, RuntimeError) as e:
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


def _on_off(text: str) -> bool:
    if text in ("on", "off"):
        return text == "on"
    raise argparse.ArgumentTypeError("expected 'on' or 'off'")


def _number_or_none(text: str) -> Optional[float]:
    if text == "none":
        return None
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a number or 'none'") from None


# An option not given: the setting keeps its recorded value.
_KEEP: Any = object()


def _retention_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--sweep", type=_on_off, default=_KEEP, metavar="on|off",
                        help="off keeps every episodic memory (decay still ranks them)")
    parser.add_argument("--threshold", type=_number_or_none, default=_KEEP, metavar="X|none",
                        help="effective score below which the sweep deletes (none: 0.05)")
    parser.add_argument("--max-age-days", type=_number_or_none, default=_KEEP, metavar="N|none",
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


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="norvex",
        description="Look into a Norvex memory file, import messages into it, choose what it "
        "forgets.",
        epilog="Exit codes: 0 success, 1 failure (message on stderr), 2 bad usage.",
    )
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for name, help_text, configure, handler in _COMMANDS:
        p = sub.add_parser(name, help=help_text, description=help_text)
        _file_arg(p)
        configure(p)
        p.set_defaults(handler=handler)
    return parser


def main(argv: Optional[Sequence[str]] = None, out: Optional[TextIO] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)  # exits with 2 on bad usage, 0 for --help
    try:
        args.handler(args, out or sys.stdout)
    except BrokenPipeError:  # output piped into a pager or head that stopped reading
        return EXIT_OK
    except (CliError, RuntimeError, OSError, sqlite3.Error) as e:
        print(f"norvex: error: {e}", file=sys.stderr)
        return EXIT_FAILED
    return EXIT_OK

