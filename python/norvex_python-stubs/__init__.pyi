# Type information for the package norvex_python (a PEP 561 stub-only package): the engine
# class of its extension module, and the asyncio wrapper. The underscored names exist for type
# checkers only. Each docstring is the module's own text (a test compares them).
from __future__ import annotations

import os
from datetime import datetime
from types import TracebackType
from typing import (
    Callable,
    Literal,
    Optional,
    Sequence,
    SupportsFloat,
    SupportsIndex,
    TypedDict,
    Union,
    final,
)

_Real = Union[SupportsFloat, SupportsIndex]
_Count = SupportsIndex
_Tier = Literal["working", "episodic", "semantic", "procedural"]
# An embedder: the texts whose vectors a call was not given, to one vector per text.
_Embedder = Callable[[list[str]], Sequence[Sequence[_Real]]]

class _TextContent(TypedDict):
    type: Literal["text"]
    text: str

class _FactContent(TypedDict):
    type: Literal["fact"]
    subject: str
    predicate: str
    object: str

class _PreferenceContent(TypedDict):
    type: Literal["preference"]
    key: str
    value: str
    confidence: float

class _RelationshipContent(TypedDict):
    type: Literal["relationship"]
    person_a: str
    person_b: str
    relation: str

class _PatternContent(TypedDict):
    type: Literal["pattern"]
    trigger: str
    actions: list[str]
    frequency: int

class _EventContent(TypedDict):
    type: Literal["event"]
    title: str
    start: datetime
    end: Optional[datetime]

_Content = Union[
    _TextContent, _FactContent, _PreferenceContent, _RelationshipContent, _PatternContent, _EventContent
]

class _Memory(TypedDict):
    id: str
    tier: _Tier
    summary: str
    content: _Content
    channel: str
    person_id: Optional[str]
    created_at: datetime
    salience: float
    superseded_by: Optional[str]
    tags: list[str]

class _MessageRequired(TypedDict):
    text: str
    channel: str

class _Message(_MessageRequired, total=False):
    user_id: Optional[str]
    salience: Optional[_Real]
    embedding: Optional[Sequence[_Real]]
    timestamp: Union[datetime, str, None]
    expires_at: Union[datetime, str, None]

class _Retention(TypedDict):
    sweep: bool
    threshold: Optional[float]
    max_age_days: Optional[float]

class _Identity(TypedDict):
    channel: str
    user_id: str
    username: Optional[str]
    display_name: Optional[str]

class _Person(TypedDict):
    id: str
    name: str
    relationship: str
    interactions: int
    first_seen: datetime
    last_seen: datetime
    tags: list[str]
    identities: list[_Identity]

@final
class PyNorvex:
    """Main Norvex Python binding."""

    def __init__(
        self,
        db_path: str,
        read_only: bool = False,
        embedder: Optional[_Embedder] = None,
        schema: Optional[str] = None,
    ) -> None: ...
    @property
    def read_only(self) -> bool:
        """True when the file is open read-only: asked for with read_only=True, or because the file
        or its directory cannot be written or its format is newer than this build's (a warning
        on the 'norvex_core' logger says why). Every method that writes then raises RuntimeError."""
    def ingest(
        self,
        text: str,
        channel: str,
        user_id: Optional[str] = None,
        salience: Optional[_Real] = None,
        embedding: Optional[Sequence[_Real]] = None,
        timestamp: Union[datetime, str, None] = None,
        expires_at: Union[datetime, str, None] = None,
    ) -> str:
        """Ingest a new memory from any channel."""
    def ingest_many(
        self,
        messages: Sequence[_Message],
        *,
        progress: Optional[Callable[[int, int], object]] = None,
    ) -> list[str]:
        """Ingest many messages in one transaction: all of them or, when one fails, none. Each
        message is a dict with ingest's arguments as keys (text, channel, user_id, salience,
        embedding, timestamp, expires_at). `progress`, if given, is called with (done, total)
        as messages are stored, and once with (total, total) when they are committed; it runs
        while the batch holds the database, so it must not wait for another thread that uses
        this engine, and an exception it raises undoes the batch. Returns the ids of the stored
        messages, in order."""
    def retrieve(
        self,
        query: str,
        limit: _Count,
        channel: Optional[str] = None,
        person_id: Optional[str] = None,
        embedding: Optional[Sequence[_Real]] = None,
    ) -> list[tuple[str, float, str]]:
        """Multi-signal retrieval. Returns list of (memory_id, score, content_summary)."""
    def search(
        self,
        query: str,
        limit: _Count,
        embedding: Optional[Sequence[_Real]] = None,
        channel: Optional[str] = None,
        person_id: Optional[str] = None,
        tiers: Optional[Sequence[str]] = None,
        since: Union[datetime, str, None] = None,
        until: Union[datetime, str, None] = None,
        channels: Optional[Sequence[str]] = None,
    ) -> list[tuple[str, float, str]]:
        """Keyword and vector search with exact filters. Returns list of (memory_id, score, content_summary)."""
    def get_context(
        self,
        max_tokens: _Count,
        channel: Optional[str] = None,
        person_id: Optional[str] = None,
        channels: Optional[Sequence[str]] = None,
        query: Optional[str] = None,
        embedding: Optional[Sequence[_Real]] = None,
    ) -> str:
        """Generate LLM-ready context from memory state."""
    def add_person(self, name: str, channel: str, channel_user_id: str) -> str:
        """Add or resolve a person by channel identity."""
    def run_consolidation(self) -> tuple[int, int, int, int]:
        """Run a consolidation cycle. Returns (episodes_scanned, promoted, swept, patterns)."""
    def get_beliefs(self, threshold: _Real) -> list[tuple[str, float]]:
        """Get beliefs above a confidence threshold."""
    def observe_belief(self, key: str, supports: bool, strength: _Real) -> float:
        """Observe evidence for a belief key."""
    def add_fact(
        self,
        subject: str,
        predicate: str,
        object: str,
        confidence: _Real,
        channel: str,
        person_id: Optional[str] = None,
    ) -> str:
        """Add a semantic fact."""
    def add_preference(
        self, key: str, value: str, confidence: _Real, person_id: Optional[str] = None
    ) -> str:
        """Add a user preference."""
    def get_person(self, person_id: str) -> Optional[_Person]:
        """Get one person as a dict (id, name, relationship, interactions, first_seen, last_seen,
        tags, identities), or None when no person has that id."""
    def list_people(self) -> list[_Person]:
        """List every person as a dict like get_person's, most recently seen first."""
    def link_identity(
        self, person_id: str, channel: str, channel_user_id: str, merge: bool = False
    ) -> str:
        """Attach another channel identity to a person, so messages from it count as theirs.
        An identity that belongs to someone else is refused (RuntimeError) unless merge=True,
        which merges that person into this one. Returns the person's id."""
    def merge_people(self, keep: str, other: str) -> int:
        """Merge person `other` into person `keep` in one transaction: its identities, memories
        and knowledge move to `keep` and `other` is deleted. Returns the number of memories
        moved."""
    def rename_person(self, person_id: str, name: str) -> None:
        """Set a person's display name."""
    def get_memory(self, memory_id: str) -> Optional[_Memory]:
        """Get one memory as a dict (id, tier, summary, content, channel, person_id, created_at,
        salience, superseded_by, tags), or None when no memory has that id."""
    def list_memories(
        self,
        tier: Optional[_Tier] = None,
        channel: Optional[str] = None,
        person_id: Optional[str] = None,
        limit: _Count = 100,
    ) -> list[_Memory]:
        """List memories as dicts like get_memory's, newest first, at most `limit`. Each given
        filter must match: tier ("episodic", "semantic", "procedural" or "working"),
        the source channel, the source person."""
    def delete_memory(self, memory_id: str) -> bool:
        """Delete a memory with its links and its index entries. Returns True if it existed."""
    def forget_person(self, person_id: str) -> int:
        """Forget a person: delete the person, their channel identities and every memory whose
        source is that person (their messages and the facts, preferences and relationships
        filed from them), with their links and index entries. Returns the number of memories
        deleted."""
    def get_retention(self) -> _Retention:
        """The retention settings recorded in the file, as a dict with the arguments of
        set_retention: sweep, threshold, max_age_days."""
    def set_retention(
        self,
        sweep: bool = True,
        threshold: Optional[_Real] = None,
        max_age_days: Optional[_Real] = None,
    ) -> None:
        """Record what consolidation forgets, in the file (every process on it applies it at its
        next cycle). sweep=False keeps every episodic memory (decay still ranks them);
        threshold replaces the sweep threshold 0.05; max_age_days deletes episodic memories
        said longer ago than that. The defaults restore the standard forgetting."""
    def pin(self, memory_id: str) -> bool:
        """Pin a memory: it is never decayed below its score now and never swept. Returns True if
        the memory exists."""
    def unpin(self, memory_id: str) -> bool:
        """Unpin a memory: its decay applies again. Returns True if the memory exists."""
    def set_expiry(self, memory_id: str, when: Union[datetime, str, None]) -> bool:
        """From `when` (datetime, naive meaning UTC, or RFC 3339 text) the memory is left out of
        every result, and the next consolidation deletes it with its links and index entries.
        None clears the expiry. Returns True if the memory exists."""
    def export(
        self,
        path: Union[str, bytes, os.PathLike[str], os.PathLike[bytes]],
        overwrite: bool = False,
    ) -> int:
        """Write every memory, person, belief, pattern and link to the file at `path` as JSON
        Lines (one object per line with a "kind" field). Returns the number of records
        written. The file is written beside the target and takes its place only when complete,
        so a crash leaves an older file whole; it is readable by its owner only. Refused: the
        open database or its journal files, a symbolic link, and an existing file unless
        `overwrite` is true."""
    def restore(self, lines: Sequence[str]) -> int:
        """Write records in the layout of export's lines (a list of str, one JSON object each) into
        this store in one transaction, ids, times and texts kept; a record whose id is stored
        already is replaced. Returns the number of records written. `norvex migrate` copies a
        store between a file and a PostgreSQL server with it."""
    def close(self) -> None:
        """Close the engine and its database file, after calls in progress on other threads end.
        Closing again does nothing; any other method then raises RuntimeError."""
    def __enter__(self) -> PyNorvex:
        """Return the engine, for a with block."""
    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> Literal[False]:
        """Close the engine."""


class AsyncNorvex:
    """The methods of `PyNorvex` as coroutines, run on a thread pool of its own.

    The engine releases the interpreter lock while it works, so calls awaited together run side
    by side on the pool's threads. Arguments, results and errors are those of `PyNorvex`. The
    engine is opened when the object is made (``AsyncNorvex(path, embedder=...)`` takes
    `PyNorvex`'s arguments) and closed by ``await engine.close()`` or at the end of an
    ``async with`` block; `max_workers` bounds the calls running at once.
    """

    def __init__(
        self, db_path: str, *, max_workers: int = 4, embedder: Optional[_Embedder] = None
    ) -> None: ...
    @property
    def engine(self) -> PyNorvex:
        """The `PyNorvex` this object runs its calls on."""
    async def ingest(
        self,
        text: str,
        channel: str,
        user_id: Optional[str] = None,
        salience: Optional[_Real] = None,
        embedding: Optional[Sequence[_Real]] = None,
        timestamp: Union[datetime, str, None] = None,
        expires_at: Union[datetime, str, None] = None,
    ) -> str:
        """Ingest a new memory from any channel."""
    async def ingest_many(
        self,
        messages: Sequence[_Message],
        *,
        progress: Optional[Callable[[int, int], object]] = None,
    ) -> list[str]:
        """Ingest many messages in one transaction: all of them or, when one fails, none. Each
        message is a dict with ingest's arguments as keys (text, channel, user_id, salience,
        embedding, timestamp, expires_at). `progress`, if given, is called with (done, total)
        as messages are stored, and once with (total, total) when they are committed; it runs
        while the batch holds the database, so it must not wait for another thread that uses
        this engine, and an exception it raises undoes the batch. Returns the ids of the stored
        messages, in order."""
    async def retrieve(
        self,
        query: str,
        limit: _Count,
        channel: Optional[str] = None,
        person_id: Optional[str] = None,
        embedding: Optional[Sequence[_Real]] = None,
    ) -> list[tuple[str, float, str]]:
        """Multi-signal retrieval. Returns list of (memory_id, score, content_summary)."""
    async def search(
        self,
        query: str,
        limit: _Count,
        embedding: Optional[Sequence[_Real]] = None,
        channel: Optional[str] = None,
        person_id: Optional[str] = None,
        tiers: Optional[Sequence[str]] = None,
        since: Union[datetime, str, None] = None,
        until: Union[datetime, str, None] = None,
        channels: Optional[Sequence[str]] = None,
    ) -> list[tuple[str, float, str]]:
        """Keyword and vector search with exact filters. Returns list of (memory_id, score, content_summary)."""
    async def get_context(
        self,
        max_tokens: _Count,
        channel: Optional[str] = None,
        person_id: Optional[str] = None,
        channels: Optional[Sequence[str]] = None,
        query: Optional[str] = None,
        embedding: Optional[Sequence[_Real]] = None,
    ) -> str:
        """Generate LLM-ready context from memory state."""
    async def add_person(self, name: str, channel: str, channel_user_id: str) -> str:
        """Add or resolve a person by channel identity."""
    async def run_consolidation(self) -> tuple[int, int, int, int]:
        """Run a consolidation cycle. Returns (episodes_scanned, promoted, swept, patterns)."""
    async def get_beliefs(self, threshold: _Real) -> list[tuple[str, float]]:
        """Get beliefs above a confidence threshold."""
    async def observe_belief(self, key: str, supports: bool, strength: _Real) -> float:
        """Observe evidence for a belief key."""
    async def add_fact(
        self,
        subject: str,
        predicate: str,
        object: str,
        confidence: _Real,
        channel: str,
        person_id: Optional[str] = None,
    ) -> str:
        """Add a semantic fact."""
    async def add_preference(
        self, key: str, value: str, confidence: _Real, person_id: Optional[str] = None
    ) -> str:
        """Add a user preference."""
    async def get_person(self, person_id: str) -> Optional[_Person]:
        """Get one person as a dict (id, name, relationship, interactions, first_seen, last_seen,
        tags, identities), or None when no person has that id."""
    async def list_people(self) -> list[_Person]:
        """List every person as a dict like get_person's, most recently seen first."""
    async def link_identity(
        self, person_id: str, channel: str, channel_user_id: str, merge: bool = False
    ) -> str:
        """Attach another channel identity to a person, so messages from it count as theirs.
        An identity that belongs to someone else is refused (RuntimeError) unless merge=True,
        which merges that person into this one. Returns the person's id."""
    async def merge_people(self, keep: str, other: str) -> int:
        """Merge person `other` into person `keep` in one transaction: its identities, memories
        and knowledge move to `keep` and `other` is deleted. Returns the number of memories
        moved."""
    async def rename_person(self, person_id: str, name: str) -> None:
        """Set a person's display name."""
    async def get_memory(self, memory_id: str) -> Optional[_Memory]:
        """Get one memory as a dict (id, tier, summary, content, channel, person_id, created_at,
        salience, superseded_by, tags), or None when no memory has that id."""
    async def list_memories(
        self,
        tier: Optional[_Tier] = None,
        channel: Optional[str] = None,
        person_id: Optional[str] = None,
        limit: _Count = 100,
    ) -> list[_Memory]:
        """List memories as dicts like get_memory's, newest first, at most `limit`. Each given
        filter must match: tier ("episodic", "semantic", "procedural" or "working"),
        the source channel, the source person."""
    async def delete_memory(self, memory_id: str) -> bool:
        """Delete a memory with its links and its index entries. Returns True if it existed."""
    async def forget_person(self, person_id: str) -> int:
        """Forget a person: delete the person, their channel identities and every memory whose
        source is that person (their messages and the facts, preferences and relationships
        filed from them), with their links and index entries. Returns the number of memories
        deleted."""
    async def get_retention(self) -> _Retention:
        """The retention settings recorded in the file, as a dict with the arguments of
        set_retention: sweep, threshold, max_age_days."""
    async def set_retention(
        self,
        sweep: bool = True,
        threshold: Optional[_Real] = None,
        max_age_days: Optional[_Real] = None,
    ) -> None:
        """Record what consolidation forgets, in the file (every process on it applies it at its
        next cycle). sweep=False keeps every episodic memory (decay still ranks them);
        threshold replaces the sweep threshold 0.05; max_age_days deletes episodic memories
        said longer ago than that. The defaults restore the standard forgetting."""
    async def pin(self, memory_id: str) -> bool:
        """Pin a memory: it is never decayed below its score now and never swept. Returns True if
        the memory exists."""
    async def unpin(self, memory_id: str) -> bool:
        """Unpin a memory: its decay applies again. Returns True if the memory exists."""
    async def set_expiry(self, memory_id: str, when: Union[datetime, str, None]) -> bool:
        """From `when` (datetime, naive meaning UTC, or RFC 3339 text) the memory is left out of
        every result, and the next consolidation deletes it with its links and index entries.
        None clears the expiry. Returns True if the memory exists."""
    async def export(
        self,
        path: Union[str, bytes, os.PathLike[str], os.PathLike[bytes]],
        overwrite: bool = False,
    ) -> int:
        """Write every memory, person, belief, pattern and link to the file at `path` as JSON
        Lines (one object per line with a "kind" field). Returns the number of records
        written. The file is written beside the target and takes its place only when complete,
        so a crash leaves an older file whole; it is readable by its owner only. Refused: the
        open database or its journal files, a symbolic link, and an existing file unless
        `overwrite` is true."""
    async def restore(self, lines: Sequence[str]) -> int:
        """Write records in the layout of export's lines (a list of str, one JSON object each) into
        this store in one transaction, ids, times and texts kept; a record whose id is stored
        already is replaced. Returns the number of records written. `norvex migrate` copies a
        store between a file and a PostgreSQL server with it."""
    async def close(self) -> None:
        """Close the engine once the calls in progress end, then stop the pool's threads.
        Closing again does nothing; any other method then raises RuntimeError."""
    @property
    def read_only(self) -> bool:
        """Whether the engine's file is open read-only (a value, not a call)."""
    async def __aenter__(self) -> AsyncNorvex: ...
    async def __aexit__(self, *exc: object) -> bool: ...
