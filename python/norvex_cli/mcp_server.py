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
from pydantic import Field

from norvex_cli.main import (CliError, embedder_for, history_records, newest_facts, people_of,
                             search_hits)
from norvex_python import PyNorvex

INSTRUCTIONS = (
    "Long-term memory of the conversations with the user and the people they talk with. "
    "Call `remember` for each message worth keeping (facts, preferences and relationships in it "
    "are learned), `context` at the start of a conversation for what is known, and `search` "
    "to look something up. People have ids; pass one as person_id to scope a call."
)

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
    server = MCPServer(name="norvex", instructions=INSTRUCTIONS)

    @server.tool()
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
        return {"id": engine.ingest(text, channel, user_id=speaker, timestamp=time, facts=facts)}

    @server.tool()
    @_reported
    def search(
        query: Annotated[str, Field(description="words to look for")],
        limit: Annotated[int, Field(ge=1, le=100, description="at most this many results")] = 10,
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
    ) -> List[Dict[str, Any]]:
        """Search the memories by keyword (and meaning, when the server embeds), best first.
        Each result has the memory's id, a relevance score, its text and whether it is current
        (a fact replaced by a later one is not, and is left out unless asked for)."""
        hits = search_hits(engine, query, limit, include_superseded, channel=channel,
                           person_id=person_id, since=since, until=until, channels=channels)
        return [{"id": h["id"], "score": round(h["score"], 4), "text": h["summary"],
                 "current": h["superseded_by"] is None, "superseded_by": h["superseded_by"]}
                for h in hits]

    @server.tool()
    @_reported
    def context(
        tokens: Annotated[int, Field(ge=1, le=100_000,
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

    @server.tool()
    @_reported
    def people() -> List[Dict[str, Any]]:
        """The people known, most recently seen first, each with their id, name, number of
        interactions and channel identities."""
        return people_of(path)

    @server.tool()
    @_reported
    def facts(
        limit: Annotated[int, Field(ge=1, le=1000, description="at most this many")] = 50,
    ) -> List[Dict[str, Any]]:
        """The facts learned, newest first, as subject, predicate and object. A fact with
        `current` false (and `superseded_by` set) was replaced by a later one."""
        return [
            {
                "id": m["id"], "subject": m["content"]["subject"],
                "predicate": m["content"]["predicate"], "object": m["content"]["object"],
                "created_at": m["created_at"].isoformat(), "current": m["superseded_by"] is None,
                "superseded_by": m["superseded_by"],
            }
            for m in newest_facts(engine, limit)
        ]

    @server.tool()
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

    @server.tool()
    @_reported
    def forget_person(
        person_id: Annotated[str, Field(description="the person's id, as `people` lists it")],
    ) -> Dict[str, int]:
        """Forget a person for good: the person, their channel identities and every memory
        they are the source of. Returns how many memories were deleted."""
        return {"memories_deleted": engine.forget_person(person_id)}

    @server.tool()
    @_reported
    def delete_memory(
        memory_id: Annotated[str, Field(description="the memory's id, as `search` gives it")],
    ) -> Dict[str, bool]:
        """Delete one memory for good. `deleted` is false when no memory had that id."""
        return {"deleted": engine.delete_memory(memory_id)}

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
