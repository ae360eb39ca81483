"""``norvex mcp FILE``: the memory file served over stdio to a Model Context Protocol client.

One engine stays open for the session. Each tool is a small function over it whose type hints
and descriptions become the tool's JSON schema; an engine error or a malformed argument comes
back to the client as a tool error (the server keeps serving).
"""
from __future__ import annotations

import datetime
import functools
import json
import logging
import os
import sys
from typing import Annotated, Any, Callable, Dict, List, Mapping, Optional, TypeVar

import anyio
import mcp_types
import pydantic
import pydantic_core
from mcp.server.mcpserver import MCPServer
from mcp.server.mcpserver.exceptions import ToolError
from mcp.server.stdio import stdio_server
from mcp.shared.message import SessionMessage
from mcp_types import ToolAnnotations
from pydantic import Field, StrictInt

from norvex_cli.main import (CliError, embedder_for, history_records, newest_facts,
                             search_hits)
from norvex_python import PyNorvex, __version__

INSTRUCTIONS = (
    "Long-term memory of the conversations with the user and the people they talk with. "
    "Call `context` at the start of a conversation for what is known; `remember` for each "
    "message worth keeping (facts, preferences and relationships in it are learned); `search` "
    "to look something up; `facts` for what was learned and `history` for how a person's facts "
    "changed over time; `people` to see who is known and their ids; `person` to name someone, "
    "rename them, or tie their user id on another channel to them (so both are one person). "
    "`forget_person` and `delete_memory` erase for good: only when the user asks. People have "
    "ids; pass one as person_id to scope a call. Unknown argument names are refused."
)

_READ = ToolAnnotations(read_only_hint=True, destructive_hint=False, idempotent_hint=True,
                        open_world_hint=False)
_WRITE = ToolAnnotations(read_only_hint=False, destructive_hint=False, idempotent_hint=False,
                         open_world_hint=False)
_ERASE = ToolAnnotations(read_only_hint=False, destructive_hint=True, idempotent_hint=True,
                         open_world_hint=False)


class Hit(pydantic.BaseModel):
    """One search result."""
    id: str = Field(description="the memory's id")
    score: float = Field(description="relevance, best first")
    text: str = Field(description="the memory's text")
    speaker: Optional[str] = Field(description="the name of the person it is about or who said "
                                               "it, or null")
    person_id: Optional[str] = Field(description="that person's id, or null")
    channel: str = Field(description="where it was said")
    time: str = Field(description="when it was said or became true (RFC 3339)")
    current: bool = Field(description="false for a fact a later one replaced")
    superseded_by: Optional[str] = Field(description="the fact that replaced it, or null")


class Identity(pydantic.BaseModel):
    channel: str
    user_id: str


class PersonInfo(pydantic.BaseModel):
    """A person as the memory knows them."""
    id: str
    name: str
    interactions: int
    first_seen: str = Field(description="RFC 3339")
    last_seen: str = Field(description="RFC 3339")
    identities: List[Identity]


class FactInfo(pydantic.BaseModel):
    """A fact learned."""
    id: str
    subject: str
    predicate: str
    object: str
    person: Optional[str] = Field(description="whose fact it is (the speaker's name), or null")
    person_id: Optional[str]
    created_at: str = Field(description="RFC 3339")
    current: bool = Field(description="false when a later fact replaced it")
    superseded_by: Optional[str]


def _rfc3339(value: datetime.datetime) -> str:
    return value.isoformat().replace("+00:00", "Z")


def _person_info(p: Mapping[str, Any]) -> PersonInfo:
    return PersonInfo(id=p["id"], name=p["name"], interactions=p["interactions"],
                      first_seen=_rfc3339(p["first_seen"]), last_seen=_rfc3339(p["last_seen"]),
                      identities=[Identity(channel=i["channel"], user_id=i["user_id"])
                                  for i in p["identities"]])


def _refuse_unknown_arguments(server: MCPServer) -> None:
    """Makes every tool refuse argument names it does not take (a model that writes
    `speaker_id` for `speaker` is told so instead of storing the message under nobody), and
    says so in the input schema."""
    manager = getattr(server, "_tool_manager", None)  # the SDK's registry of the tools
    for tool in manager.list_tools() if manager is not None else []:
        base = tool.fn_metadata.arg_model
        strict = type(base.__name__, (base,), {
            "__module__": base.__module__,
            "model_config": {**base.model_config, "extra": "forbid"},
        })
        tool.fn_metadata.arg_model = strict
        tool.parameters["additionalProperties"] = False

PersonId = Annotated[
    Optional[str],
    Field(description="a person's id (a UUID, as `people` lists them); only what concerns them"),
]
Channel = Annotated[
    Optional[str], Field(description="a channel name, e.g. 'telegram'; only that channel")
]
Channels = Annotated[
    Optional[List[str]],
    Field(description="channel names; only what was said in any of them (a bot in a shared "
                      "channel passes the channels whose content it may repeat there)"),
]


_Tool = TypeVar("_Tool", bound=Callable[..., Any])


def _unreadable_text(name: str, value: Any) -> Optional[str]:
    """Why the argument `name` cannot be handed on as text, or None: a string (or a string in a
    list) that holds a lone surrogate, which no UTF-8 text can carry."""
    for text in value if isinstance(value, list) else [value]:
        if not isinstance(text, str):
            continue
        try:
            text.encode("utf-8")
        except UnicodeEncodeError as e:
            return (f"argument '{name}': not valid Unicode text (a lone surrogate, "
                    f"U+{ord(text[e.start]):04X}, at position {e.start})")
    return None


def _reported(tool: _Tool, renamed: Optional[Mapping[str, str]] = None) -> _Tool:
    """The tool as a coroutine whose engine errors (an unknown id, a malformed value) become
    tool errors with a text the model reads; the SDK would otherwise hide them behind a
    generic message. A string argument that is not valid Unicode is refused before the engine
    sees it, naming the argument. `renamed` maps the engine's names of arguments to the tool's
    own, so that its errors name what the client sent.

    The engine is called on the event loop itself: a call takes about a millisecond, less than
    handing it to a worker thread and back costs on a busy machine, and a stdio session
    answers one client."""

    @functools.wraps(tool)
    async def call(*args: Any, **kwargs: Any) -> Any:
        for name, value in kwargs.items():
            reason = _unreadable_text(name, value)
            if reason:
                raise ToolError(reason)
        try:
            return tool(*args, **kwargs)
        except (RuntimeError, ValueError, TypeError, CliError) as e:
            text = str(e)
            for engine_name, tool_name in (renamed or {}).items():
                text = text.replace(f"argument '{engine_name}'", f"argument '{tool_name}'")
            raise ToolError(text) from e

    return call  # type: ignore[return-value]


def _renamed(names: Mapping[str, str]) -> Callable[[_Tool], _Tool]:
    return lambda tool: _reported(tool, names)


def build_server(engine: PyNorvex, path: str) -> MCPServer:
    """The server with its tools over `engine`, which it does not close."""
    server = MCPServer(name="norvex", instructions=INSTRUCTIONS, version=__version__)

    @server.tool(annotations=_WRITE)
    @_renamed({"timestamp": "time", "user_id": "speaker"})
    def remember(
        text: Annotated[str, Field(description="the message, as said")],
        speaker: Annotated[
            Optional[str],
            Field(description="who said it: their user id on the channel (a person is made "
                              "for a new one); omit for the user of this assistant"),
        ] = None,
        channel: Annotated[str, Field(description="where it was said")] = "mcp",
        time: Annotated[
            Optional[datetime.datetime],
            Field(description="when it was said (RFC 3339); omit for now"),
        ] = None,
        facts: Annotated[
            Optional[List[Dict[str, Any]]],
            Field(description="what the message states, as you understood it, filed as the "
                              "speaker's: facts {subject, predicate, object, confidence?} "
                              "(subject 'User' for the speaker themself; a newer value of the "
                              "same subject and predicate replaces the older) and preferences "
                              "{key, value, confidence?}; confidence from 0 to 1"),
        ] = None,
    ) -> Dict[str, str]:
        """Store a message in long-term memory. Facts, preferences and relationships stated
        in it are learned too; pass `facts` with what you understood. Returns the new memory's
        id."""
        if not text.strip():
            raise ValueError("argument 'text': must not be empty")
        return {"id": engine.ingest(text, channel, user_id=speaker, timestamp=time, facts=facts)}

    names: Dict[str, str] = {}

    def name_of(person_id: Optional[str]) -> Optional[str]:
        if not person_id:
            return None
        if person_id not in names:
            p = engine.get_person(person_id)
            if p is None:
                return None
            names[person_id] = p["name"]
        return names[person_id]

    @server.tool(annotations=_READ)
    @_reported
    def search(
        query: Annotated[str, Field(description="words to look for")],
        limit: Annotated[StrictInt, Field(ge=1, le=100,
                                          description="at most this many results")] = 10,
        person_id: PersonId = None,
        channel: Channel = None,
        since: Annotated[
            Optional[datetime.datetime],
            Field(description="only memories from this time on (RFC 3339)"),
        ] = None,
        until: Annotated[
            Optional[datetime.datetime],
            Field(description="only memories from before this time (RFC 3339)"),
        ] = None,
        channels: Channels = None,
        include_superseded: Annotated[
            bool,
            Field(description="also facts that a later fact replaced (current: false), each "
                              "below the fact that replaced it"),
        ] = False,
    ) -> List[Hit]:
        """Search the memories by keyword (and meaning, when the server embeds), best first.
        Each result has the memory's id, a relevance score, its text, the speaker's name, the
        channel, the time and whether it is current (a fact replaced by a later one is not,
        and is left out unless asked for)."""
        names.clear()
        hits = search_hits(engine, query, limit, include_superseded, channel=channel,
                           person_id=person_id, since=since, until=until, channels=channels)
        out = []
        for h in hits:
            m: Dict[str, Any] = dict(engine.get_memory(h["id"]) or {})
            owner = m.get("person_id")
            out.append(Hit(id=h["id"], score=round(h["score"], 4), text=h["summary"],
                           speaker=name_of(owner), person_id=owner,
                           channel=m.get("channel", ""),
                           time=_rfc3339(m["valid_from"]) if m else "",
                           current=m.get("superseded_by") is None,
                           superseded_by=m.get("superseded_by")))
        return out

    @server.tool(annotations=_READ)
    @_reported
    def context(
        tokens: Annotated[StrictInt, Field(ge=1, le=100_000,
                                     description="size of the document, in tokens")] = 1000,
        person_id: PersonId = None,
        channel: Channel = None,
        channels: Channels = None,
        query: Annotated[
            Optional[str],
            Field(description="the question being answered: the memories relevant to it are "
                              "added, best first"),
        ] = None,
    ) -> str:
        """A Markdown summary of what is known (people, facts, preferences, recent events,
        patterns) that fits in about `tokens` tokens: read it before answering. With
        person_id, what that person said comes first, under their name; with query, the
        memories that answer it."""
        return engine.get_context(tokens, channel=channel, person_id=person_id,
                                  channels=channels, query=query)

    @server.tool(annotations=_READ)
    @_reported
    def people() -> List[PersonInfo]:
        """The people known, most recently seen first, each with their id, name, number of
        interactions, first and last time seen and channel identities."""
        return [_person_info(p) for p in engine.list_people()]

    @server.tool(annotations=_WRITE)
    @_reported
    def person(
        person_id: Annotated[
            Optional[str],
            Field(description="the person's id, to rename them or tie an identity to them"),
        ] = None,
        name: Annotated[
            Optional[str], Field(description="the name to give the person")
        ] = None,
        channel: Annotated[
            Optional[str], Field(description="a channel the person uses")] = None,
        user_id: Annotated[
            Optional[str],
            Field(description="the person's user id on that channel"),
        ] = None,
        merge: Annotated[
            bool,
            Field(description="when the identity already belongs to another person: join "
                              "that person into this one"),
        ] = False,
    ) -> PersonInfo:
        """Name, rename or link a person. With channel and user_id but no person_id: the
        person of that identity (made if new), named `name` if given. With person_id: rename
        them to `name`, and/or tie the identity (channel, user_id) to them. Returns the
        person."""
        for argument, value in (("name", name), ("channel", channel), ("user_id", user_id)):
            if value is not None and not value.strip():
                raise ValueError(f"argument '{argument}': must not be empty")
        if (channel is None) != (user_id is None):
            raise ValueError("argument 'channel': channel and user_id go together")
        if person_id is None:
            if channel is None or user_id is None:
                raise ValueError("argument 'person_id': give a person_id, or a channel and "
                                 "user_id")
            found = engine.find_person(channel, user_id)
            if found is None:
                person_id = engine.add_person(name or user_id, channel, user_id)
            else:
                person_id = found["id"]
            if name is not None and (found is None or found["name"] != name):
                engine.rename_person(person_id, name)
        else:
            if engine.get_person(person_id) is None:
                raise ValueError(f"Not found: argument 'person_id': Person {person_id}")
            if channel is not None and user_id is not None:
                engine.link_identity(person_id, channel, user_id, merge=merge)
            if name is not None:
                engine.rename_person(person_id, name)
        made = engine.get_person(person_id)
        if made is None:  # forgotten by another writer meanwhile
            raise ValueError(f"Not found: argument 'person_id': Person {person_id}")
        return _person_info(made)

    @server.tool(annotations=_READ)
    @_reported
    def facts(
        limit: Annotated[StrictInt, Field(ge=1, le=1000, description="at most this many")] = 50,
    ) -> List[FactInfo]:
        """The facts learned, newest first, as subject, predicate and object, with the person
        whose fact it is. A fact with `current` false (and `superseded_by` set) was replaced by
        a later one."""
        names.clear()
        return [
            FactInfo(id=m["id"], subject=m["content"]["subject"],
                     predicate=m["content"]["predicate"], object=m["content"]["object"],
                     person=name_of(m["person_id"]), person_id=m["person_id"],
                     created_at=_rfc3339(m["created_at"]), current=m["superseded_by"] is None,
                     superseded_by=m["superseded_by"])
            for m in newest_facts(engine, limit)
        ]

    @server.tool(annotations=_READ)
    @_reported
    def history(
        person: Annotated[
            Optional[str], Field(description="whose: a person's id or display name")] = None,
        predicate: Annotated[
            Optional[str],
            Field(description="only this predicate (e.g. 'lives_in') or preference key"),
        ] = None,
        since: Annotated[
            Optional[datetime.datetime],
            Field(description="only what was still true at or after this time (RFC 3339)"),
        ] = None,
        until: Annotated[
            Optional[datetime.datetime],
            Field(description="only what was already true at or before this time (RFC 3339)"),
        ] = None,
    ) -> List[Dict[str, Any]]:
        """How a person's facts and preferences changed, oldest first: each with valid_from
        (when it was said) and valid_until (when a newer value replaced it; null while true).
        Use it for 'where did they live before' or 'what was true in March'."""
        return history_records(engine, person, predicate=predicate, since=since, until=until)

    @server.tool(annotations=_ERASE)
    @_reported
    def forget_person(
        person_id: Annotated[str, Field(description="the person's id, as `people` lists it")],
    ) -> Dict[str, int]:
        """Forget a person for good: the person, their channel identities and every memory
        they are the source of. Returns how many memories were deleted."""
        return {"memories_deleted": engine.forget_person(person_id)}

    @server.tool(annotations=_ERASE)
    @_reported
    def delete_memory(
        memory_id: Annotated[str, Field(description="the memory's id, as `search` gives it")],
    ) -> Dict[str, bool]:
        """Delete one memory for good. `deleted` is false when no memory had that id."""
        return {"deleted": engine.delete_memory(memory_id)}

    _refuse_unknown_arguments(server)
    return server


def _read_again(item: Any) -> Any:
    """A line the transport could not read as a message, read again by Python's own JSON
    reader when that is all that failed. The SDK's reader refuses a string escape holding a lone
    surrogate ("\\ud800") as malformed JSON and drops the line, so the client would wait
    for an answer forever; read this way the call reaches its tool, which answers it with a
    tool error naming the argument."""
    if not isinstance(item, pydantic.ValidationError):
        return item
    errors = item.errors()
    line = errors[0].get("input") if len(errors) == 1 else None
    if errors[0]["type"] != "json_invalid" or not isinstance(line, (str, bytes)):
        return item
    try:
        message = mcp_types.jsonrpc_message_adapter.validate_python(json.loads(line),
                                                                    by_name=False)
    except (ValueError, pydantic.ValidationError):
        return item
    return SessionMessage(message)


class _Rereading:
    """The transport's read stream, every item passed through _read_again."""

    def __init__(self, inner: Any) -> None:
        self._inner = inner

    @property
    def last_context(self) -> Any:
        return getattr(self._inner, "last_context", None)

    async def receive(self) -> Any:
        return _read_again(await self._inner.receive())

    async def aclose(self) -> None:
        await self._inner.aclose()

    def __aiter__(self) -> "_Rereading":
        return self

    async def __anext__(self) -> Any:
        return _read_again(await self._inner.__anext__())

    async def __aenter__(self) -> "_Rereading":
        await self._inner.__aenter__()
        return self

    async def __aexit__(self, *exc: Any) -> Any:
        return await self._inner.__aexit__(*exc)


def _escaped(value: Any) -> Any:
    """`value` (JSON-like) with every lone surrogate in its strings written as its escape
    text ("\\ud800"), which UTF-8 can carry."""
    if isinstance(value, str):
        return value.encode("utf-8", "backslashreplace").decode("utf-8")
    if isinstance(value, list):
        return [_escaped(v) for v in value]
    if isinstance(value, dict):
        return {_escaped(k): _escaped(v) for k, v in value.items()}
    return value


class _Writable:
    """The transport's write stream, for messages it can always write: an answer that repeats
    a lone surrogate the client sent (an unknown tool's name, an unexpected argument's) cannot
    be written as UTF-8 and would stop the transport's writer, and the whole session with it;
    such a message is sent with the surrogate escaped."""

    def __init__(self, inner: Any) -> None:
        self._inner = inner

    async def send(self, item: Any) -> None:
        try:
            item.message.model_dump_json(by_alias=True, exclude_unset=True)
        except (ValueError, pydantic_core.PydanticSerializationError):
            data = item.message.model_dump(by_alias=True, exclude_unset=True, mode="json")
            message = mcp_types.jsonrpc_message_adapter.validate_python(_escaped(data),
                                                                        by_name=False)
            item = SessionMessage(message, metadata=item.metadata)
        await self._inner.send(item)

    async def aclose(self) -> None:
        await self._inner.aclose()

    async def __aenter__(self) -> "_Writable":
        await self._inner.__aenter__()
        return self

    async def __aexit__(self, *exc: Any) -> Any:
        return await self._inner.__aexit__(*exc)


async def _serve_stdio(server: MCPServer) -> None:
    """What ``server.run("stdio")`` does, with the streams passed through _Rereading and
    _Writable: every call is read and every answer written."""
    lowlevel = server._lowlevel_server  # the SDK's own stdio runner reaches it the same way
    async with stdio_server() as (read_stream, write_stream):
        await lowlevel.run(_Rereading(read_stream), _Writable(write_stream),
                           lowlevel.create_initialization_options())


def serve(path: str, embed_model: Optional[str] = None) -> None:
    """Serves `path` over stdin/stdout until the client closes the stream."""
    # stdout carries the protocol: events go to stderr, which clients show in their logs.
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING,
                        format="norvex mcp: %(levelname)s %(name)s: %(message)s")
    # The file checked, not a URI (a name starting with "file:" stays a file name).
    with PyNorvex(os.path.abspath(path), embedder=embedder_for(embed_model)) as engine:
        server = build_server(engine, path)
        if hasattr(server, "_lowlevel_server"):
            anyio.run(_serve_stdio, server)
        else:  # an SDK laid out otherwise: served as it serves, without the second reading
            server.run("stdio")
