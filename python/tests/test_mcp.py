"""The MCP server end to end: `norvex mcp FILE` started as a subprocess and driven by the SDK's
own stdio client, as a desktop client would. Tools listed with schemas, a remembered message
found by search and in the context, and bad arguments answered as tool errors by a server
that keeps serving."""

import asyncio
import os
import sys
from json import dumps

import pytest

mcp = pytest.importorskip("mcp")
from mcp import ClientSession, StdioServerParameters  # noqa: E402
from mcp.client.stdio import stdio_client  # noqa: E402
from mcp.shared.message import SessionMessage  # noqa: E402

TOOLS = {"remember", "search", "context", "people", "facts", "history", "forget_person",
         "delete_memory", "person"}


def result_of(result):
    """A tool's result as the server returned it (MCP's structured content)."""
    assert not result.is_error, result.content
    return result.structured_content["result"]


async def session_run(path, body):
    # The server gets this process's environment (the SDK's default keeps only a few
    # variables), so that it runs the modules under test wherever PYTHONPATH finds them.
    params = StdioServerParameters(command=sys.executable,
                                   args=["-m", "norvex_cli", "mcp", str(path)],
                                   env=dict(os.environ))
    async with stdio_client(params) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            return await body(session)


def test_a_session_remembers_searches_and_reports_errors_as_tool_errors(tmp_path):
    async def body(session):
        tools = {t.name: t for t in (await session.list_tools()).tools}
        assert set(tools) == TOOLS
        for tool in tools.values():
            assert len(tool.description) > 20, tool.name
            assert tool.input_schema["type"] == "object"
            for name, prop in tool.input_schema.get("properties", {}).items():
                assert prop.get("description"), (tool.name, name)

        said = await session.call_tool("remember", {
            "text": "I live in Lisbon and I love green tea", "speaker": "u-1",
            "channel": "telegram"})
        memory_id = result_of(said)["id"]
        hits = result_of(await session.call_tool("search", {"query": "Lisbon", "limit": 3}))
        assert memory_id in [h["id"] for h in hits] and all("Lisbon" in h["text"] for h in hits)
        assert result_of(await session.call_tool(
            "search", {"query": "Lisbon", "channel": "discord"})) == []
        assert result_of(await session.call_tool(
            "search", {"query": "Lisbon", "since": "2200-01-01T00:00:00Z"})) == []
        context = await session.call_tool("context", {"tokens": 500, "query": "where?"})
        assert not context.is_error and "Lisbon" in context.content[0].text
        [person] = result_of(await session.call_tool("people", {}))
        assert person["identities"] == [{"channel": "telegram", "user_id": "u-1"}]
        facts = result_of(await session.call_tool("facts", {"limit": 10}))
        assert any(f["object"] == "Lisbon" for f in facts)
        # The model files what it understood with the message, as the speaker's.
        await session.call_tool("remember", {
            "text": "my sister is visiting", "speaker": "u-1", "channel": "telegram",
            "facts": [{"subject": "User", "predicate": "sibling", "object": "Amira"}]})
        facts = result_of(await session.call_tool("facts", {"limit": 10}))
        assert [f["object"] for f in facts if f["predicate"] == "sibling"] == ["Amira"]
        # A move: the old city is no longer current, in facts and in search alike.
        await session.call_tool("remember", {"text": "I moved to Porto", "speaker": "u-1",
                                             "channel": "telegram"})
        facts = result_of(await session.call_tool("facts", {"limit": 10}))
        assert {f["object"]: f["current"] for f in facts if f["predicate"] == "lives_in"} == {
            "Lisbon": False, "Porto": True}
        query = {"query": "lives_in", "limit": 5}
        hits = result_of(await session.call_tool("search", query))
        assert [h["text"] for h in hits if "lives_in" in h["text"]] == ["u-1 lives_in Porto"]
        assert all(h["current"] for h in hits)
        moves = result_of(await session.call_tool("history", {"person": "u-1",
                                                              "predicate": "lives_in"}))
        assert [(m["object"], m["valid_until"] is None) for m in moves] == [
            ("Lisbon", False), ("Porto", True)]
        every = result_of(await session.call_tool("search", {**query, "include_superseded": True}))
        assert [(h["text"], h["current"]) for h in every if "lives_in" in h["text"]] == [
            ("u-1 lives_in Porto", True), ("u-1 lives_in Lisbon", False)]

        bad = [
            ("search", {"query": "x", "limit": -1}, "limit"),
            ("search", {"query": "x", "since": "yesterday"}, "since"),
            ("delete_memory", {"memory_id": "not-an-id"}, "Invalid UUID"),
            ("remember", {}, "text"),
            ("remember", {"text": "x", "facts": [{"subject": "User"}]}, "facts"),
            # A misspelt argument, empty text and a number sent as text are refused, named.
            ("remember", {"text": "x", "speaker_id": "u-1"}, "speaker_id"),
            ("remember", {"text": ""}, "text"),
            ("remember", {"text": "  \n"}, "argument 'text'"),
            ("search", {"query": "x", "limit": "5"}, "limit"),
            ("facts", {"limit": "5"}, "limit"),
            ("context", {"tokens": "500"}, "tokens"),
            ("people", {"all": True}, "all"),
            ("person", {"name": "Ann"}, "argument 'person_id'"),
            ("person", {"channel": "tg"}, "argument 'channel'"),
            ("person", {"channel": "tg", "user_id": "7", "name": " "}, "argument 'name'"),
            ("person", {"person_id": "00000000-0000-4000-8000-000000000000", "name": "A"},
             "Not found"),
        ]
        for name, arguments, word in bad:
            failed = await session.call_tool(name, arguments)
            assert failed.is_error, (name, arguments)
            assert word in failed.content[0].text, failed.content[0].text

        # Still serving after the errors.
        assert result_of(await session.call_tool(
            "delete_memory", {"memory_id": memory_id})) == {"deleted": True}
        gone = await session.call_tool("forget_person", {"person_id": person["id"]})
        assert "memories_deleted" in result_of(gone)
        assert result_of(await session.call_tool("people", {})) == []

    asyncio.run(session_run(tmp_path / "memory.db", body))


class _Written:
    """A message already written as JSON text, as the transport's writer takes it."""

    def __init__(self, text):
        self.text = text

    def model_dump_json(self, **_):
        return self.text


class _PlainJsonWriter:
    """The client's write stream, writing each message with Python's JSON writer, which sends
    a lone surrogate as its escape ("\\ud800"), as clients written in other languages may;
    the SDK's own writer refuses to write one."""

    def __init__(self, inner):
        self.inner = inner

    async def send(self, item):
        data = item.message.model_dump(by_alias=True, exclude_unset=True, mode="json")
        await self.inner.send(SessionMessage(_Written(dumps(data)), item.metadata))

    async def aclose(self):
        await self.inner.aclose()

    async def __aenter__(self):
        await self.inner.__aenter__()
        return self

    async def __aexit__(self, *exc):
        return await self.inner.__aexit__(*exc)


async def plain_json_session_run(path, body):
    """session_run with a client that writes its messages as _PlainJsonWriter does."""
    params = StdioServerParameters(command=sys.executable,
                                   args=["-m", "norvex_cli", "mcp", str(path)],
                                   env=dict(os.environ))
    async with stdio_client(params) as (read, write):
        async with ClientSession(read, _PlainJsonWriter(write)) as session:
            await session.initialize()
            return await body(session)


# (tool, arguments, the argument the error must name). Every call is answered, within the
# client's wait, by a tool error naming what was wrong.
BAD_CALLS = [
    ("remember", {"text": "a\ud800b"}, "argument 'text'"),
    ("remember", {"text": "hi", "speaker": "\udc00"}, "argument 'speaker'"),
    ("remember", {"text": "hi", "time": "0001-01-01T00:00:00Z"}, "argument 'time'"),
    ("search", {"query": "\ud83d"}, "argument 'query'"),
    ("search", {"query": "x", "channels": ["ok", "\udfff"]}, "argument 'channels'"),
    ("context", {"query": "where \ud800?"}, "argument 'query'"),
    ("context", {"channel": "\ud800"}, "argument 'channel'"),
    ("forget_person", {"person_id": "\ud800"}, "argument 'person_id'"),
    ("\ud800", {}, "\\ud800"),  # an unknown tool's name, repeated in its answer escaped
]


def test_every_call_is_answered_even_with_text_no_utf8_can_carry(tmp_path):
    async def body(session):
        for name, arguments, named in BAD_CALLS:
            failed = await asyncio.wait_for(session.call_tool(name, arguments), 30)
            assert failed.is_error, (name, arguments)
            assert named in failed.content[0].text, failed.content[0].text
        # Nothing was stored, and the session still serves.
        assert result_of(await session.call_tool("search", {"query": "hi"})) == []
        assert result_of(await session.call_tool("people", {})) == []
        said = await session.call_tool("remember", {"text": "still here"})
        assert result_of(said)["id"]

    asyncio.run(plain_json_session_run(tmp_path / "memory.db", body))


# (tool, read-only, destructive, idempotent)
ANNOTATIONS = [
    ("remember", False, False, False), ("search", True, False, True),
    ("context", True, False, True), ("people", True, False, True), ("facts", True, False, True),
    ("history", True, False, True), ("person", False, False, False),
    ("forget_person", False, True, True), ("delete_memory", False, True, True),
]


def test_tools_say_what_they_do_and_name_the_people_a_model_links(tmp_path):
    import norvex_python

    async def run_session():
        params = StdioServerParameters(command=sys.executable,
                                       args=["-m", "norvex_cli", "mcp", str(tmp_path / "m.db")],
                                       env=dict(os.environ))
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                init = await session.initialize()
                assert init.server_info.version == norvex_python.__version__
                assert "`person`" in init.instructions
                await body(session)

    async def body(session):
        tools = {t.name: t for t in (await session.list_tools()).tools}
        assert len(tools) <= 10
        for name, read_only, destructive, idempotent in ANNOTATIONS:
            a = tools[name].annotations
            assert (a.read_only_hint, a.destructive_hint, a.idempotent_hint) == (
                read_only, destructive, idempotent), name
            assert tools[name].input_schema.get("additionalProperties") is False, name
        hit = tools["search"].output_schema["$defs"]["Hit"]
        assert {"id", "score", "text", "speaker", "channel", "time", "current"} <= set(
            hit["properties"])
        assert hit["properties"]["current"]["type"] == "boolean"

        # The same speaker on two channels, named once and linked: one person.
        ana = result_of_model(await session.call_tool(
            "person", {"channel": "telegram", "user_id": "1001", "name": "Ana"}))
        linked = result_of_model(await session.call_tool(
            "person", {"person_id": ana["id"], "channel": "discord", "user_id": "ana#1"}))
        assert linked["id"] == ana["id"] and linked["name"] == "Ana"
        assert sorted((i["channel"], i["user_id"]) for i in linked["identities"]) == [
            ("discord", "ana#1"), ("telegram", "1001")]
        for channel, speaker, text in [("telegram", "1001", "I live in Lisbon"),
                                       ("discord", "ana#1", "I moved to Porto")]:
            await session.call_tool("remember", {"text": text, "speaker": speaker,
                                                 "channel": channel,
                                                 "time": "2024-05-01T10:00:00Z"})
        [person] = result_of(await session.call_tool("people", {}))
        assert person["name"] == "Ana" and person["interactions"] == 2
        hits = result_of(await session.call_tool("search", {"query": "Porto"}))
        said = [h for h in hits if h["text"] == "I moved to Porto"]
        assert [(h["speaker"], h["channel"], h["time"][:10], h["current"]) for h in said] == [
            ("Ana", "discord", "2024-05-01", True)]
        facts = result_of(await session.call_tool("facts", {}))
        assert {(f["object"], f["person"], f["current"]) for f in facts
                if f["predicate"] == "lives_in"} == {("Lisbon", "Ana", False),
                                                     ("Porto", "Ana", True)}
        renamed = result_of_model(await session.call_tool(
            "person", {"person_id": ana["id"], "name": "Ana Lima"}))
        assert renamed["name"] == "Ana Lima"

    asyncio.run(run_session())


def result_of_model(result):
    """A tool's result that is one object (MCP's structured content as it is)."""
    assert not result.is_error, result.content
    return result.structured_content
