# The shapes the module's values have, named in the generated stubs: argument aliases and
# the dicts it returns. The stub generator (make_stubs.py) puts this text in front of the
# classes it writes; each name here is one a caster in python/src names (records.h,
# checked.h).
import datetime
from typing import Callable, Literal, Optional, Sequence, SupportsFloat, SupportsIndex, TypedDict, Union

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
    start: datetime.datetime
    end: Optional[datetime.datetime]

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
    created_at: datetime.datetime
    salience: float
    superseded_by: Optional[str]
    tags: list[str]
    valid_from: datetime.datetime
    valid_until: Optional[datetime.datetime]

class _MessageRequired(TypedDict):
    text: str
    channel: str

class _Message(_MessageRequired, total=False):
    user_id: Optional[str]
    name: Optional[str]
    salience: Optional[_Real]
    embedding: Optional[Sequence[_Real]]
    timestamp: Union[datetime.datetime, str, None]
    expires_at: Union[datetime.datetime, str, None]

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
    first_seen: datetime.datetime
    last_seen: datetime.datetime
    tags: list[str]
    identities: list[_Identity]
