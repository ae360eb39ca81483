# Type information for the extension module norvex_python (a PEP 561 stub-only package).
# The underscored names exist for type checkers only: the module's one attribute is PyNorvex.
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

    def __init__(self, db_path: str, read_only: bool = False) -> None: ...
    @property
    def read_only(self) -> bool: ...
    def ingest(
        self,
        text: str,
        channel: str,
        user_id: Optional[str] = None,
        salience: Optional[_Real] = None,
        embedding: Optional[Sequence[_Real]] = None,
        timestamp: Union[datetime, str, None] = None,
        expires_at: Union[datetime, str, None] = None,
    ) -> str: ...
    def ingest_many(
        self,
        messages: Sequence[_Message],
        *,
        progress: Optional[Callable[[int, int], object]] = None,
    ) -> list[str]: ...
    def retrieve(
        self,
        query: str,
        limit: _Count,
        channel: Optional[str] = None,
        person_id: Optional[str] = None,
        embedding: Optional[Sequence[_Real]] = None,
    ) -> list[tuple[str, float, str]]: ...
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
    ) -> list[tuple[str, float, str]]: ...
    def get_context(
        self,
        max_tokens: _Count,
        channel: Optional[str] = None,
        person_id: Optional[str] = None,
        channels: Optional[Sequence[str]] = None,
        query: Optional[str] = None,
        embedding: Optional[Sequence[_Real]] = None,
    ) -> str: ...
    def add_person(self, name: str, channel: str, channel_user_id: str) -> str: ...
    def run_consolidation(self) -> tuple[int, int, int, int]: ...
    def get_beliefs(self, threshold: _Real) -> list[tuple[str, float]]: ...
    def observe_belief(self, key: str, supports: bool, strength: _Real) -> float: ...
    def add_fact(
        self,
        subject: str,
        predicate: str,
        object: str,
        confidence: _Real,
        channel: str,
        person_id: Optional[str] = None,
    ) -> str: ...
    def add_preference(
        self, key: str, value: str, confidence: _Real, person_id: Optional[str] = None
    ) -> str: ...
    def get_person(self, person_id: str) -> Optional[_Person]: ...
    def list_people(self) -> list[_Person]: ...
    def link_identity(
        self, person_id: str, channel: str, channel_user_id: str, merge: bool = False
    ) -> str: ...
    def merge_people(self, keep: str, other: str) -> int: ...
    def rename_person(self, person_id: str, name: str) -> None: ...
    def get_memory(self, memory_id: str) -> Optional[_Memory]: ...
    def list_memories(
        self,
        tier: Optional[_Tier] = None,
        channel: Optional[str] = None,
        person_id: Optional[str] = None,
        limit: _Count = 100,
    ) -> list[_Memory]: ...
    def delete_memory(self, memory_id: str) -> bool: ...
    def forget_person(self, person_id: str) -> int: ...
    def get_retention(self) -> _Retention: ...
    def set_retention(
        self,
        sweep: bool = True,
        threshold: Optional[_Real] = None,
        max_age_days: Optional[_Real] = None,
    ) -> None: ...
    def pin(self, memory_id: str) -> bool: ...
    def unpin(self, memory_id: str) -> bool: ...
    def set_expiry(self, memory_id: str, when: Union[datetime, str, None]) -> bool: ...
    def export(
        self,
        path: Union[str, bytes, os.PathLike[str], os.PathLike[bytes]],
        overwrite: bool = False,
    ) -> int: ...
    def close(self) -> None: ...
    def __enter__(self) -> PyNorvex: ...
    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> Literal[False]: ...
