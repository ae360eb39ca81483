"""Contact details a sender gives (phone numbers, e-mail addresses): filed as written and
tagged "sensitive" with the message that gave them, and shown by search and the context
document only to a caller scoped to their owner or their channel. Reading the records
themselves (get_memory, list_memories) shows them as it shows everything."""

from types import SimpleNamespace

import pytest

NUMBER = "+351 912 345 678"
EMAIL = "maya@example.com"


@pytest.fixture
def chat(store):
    engine = store.open()
    maya = engine.add_person("Maya", "dm", "m")
    engine.add_person("Omar", "group", "o")
    engine.add_person("Li", "dm", "l")
    engine.ingest(f"ok my number is {NUMBER}, and my email is {EMAIL}", "dm", "m")
    engine.ingest("I live in Porto", "dm", "m")
    engine.ingest("我的手机号是13800138000", "dm", "l")
    engine.ingest("Call me at 555 0100 7788 tomorrow", "group", "o")
    yield SimpleNamespace(engine=engine, maya=maya)
    engine.close()


def semantic(engine):
    return {(m["content"]["predicate"], m["content"]["object"]): m
            for m in engine.list_memories(tier="semantic", limit=100)
            if m["content"]["type"] == "fact"}


def test_contacts_are_filed_as_written_and_tagged_sensitive(chat):
    engine = chat.engine
    facts = semantic(engine)
    for key in [("phone", NUMBER), ("email", EMAIL), ("phone", "13800138000"),
                ("phone", "555 0100 7788")]:
        assert key in facts, key
        assert facts[key]["tags"] == ["sensitive"]
        assert engine.get_memory(facts[key]["id"])["tags"] == ["sensitive"]
    assert facts[("phone", NUMBER)]["person_id"] == chat.maya
    # Other knowledge, and messages that give no contact, are not private.
    assert facts[("lives_in", "Porto")]["tags"] == []
    messages = {m["content"]["text"]: m["tags"]
                for m in engine.list_memories(tier="episodic", limit=100)}
    assert messages["I live in Porto"] == []
    assert messages[f"ok my number is {NUMBER}, and my email is {EMAIL}"] == ["sensitive"]


# (scope, then for each contact whether it is shown: Maya's and Li's given in "dm", Omar's
# in "group")
SCOPES = [
    ({}, False, False, False),
    ({"person_id": "maya"}, True, False, False),
    ({"channel": "dm"}, True, True, False),
    ({"channels": ["group", "dm"]}, True, True, True),
    ({"channel": "group"}, False, False, True),
    ({"channels": ["group"]}, False, False, True),
]
SHOWN = [(["912 345 678", EMAIL], 1), (["13800138000"], 2), (["0100 7788"], 3)]


def resolve(chat, scope):
    return {k: (chat.maya if v == "maya" else v) for k, v in scope.items()}


@pytest.mark.parametrize("row", SCOPES)
def test_search_shows_contacts_only_to_their_owner_or_channel(chat, row):
    scope = resolve(chat, row[0])
    for values, column in SHOWN:
        for value in values:
            found = " | ".join(s for _, _, s in chat.engine.search(value, 10, **scope))
            assert (value in found) == row[column], (value, found)


@pytest.mark.parametrize("row", [r for r in SCOPES if "channels" not in r[0]])
def test_retrieve_shows_contacts_only_to_their_owner_or_channel(chat, row):
    scope = resolve(chat, row[0])
    for values, column in SHOWN:
        for value in values:
            found = " | ".join(s for _, _, s in chat.engine.retrieve(value, 10, **scope))
            assert (value in found) == row[column], (value, found)


def test_search_keeps_what_is_not_private(chat):
    assert [s for _, _, s in chat.engine.search("Porto", 10)]


@pytest.mark.parametrize("row", SCOPES)
def test_context_shows_contacts_only_to_their_owner_or_channel(chat, row):
    scope = resolve(chat, row[0])
    for query in [None, "what is the phone number 912 345 678 13800138000 or 0100 7788"]:
        doc = chat.engine.get_context(4000, query=query, **scope)
        for values, column in SHOWN:
            for value in values:
                assert (value in doc) == row[column], (value, doc)


def test_the_specified_rules_alone_file_no_contact(store):
    engine = store.open(extraction="specified")
    engine.ingest(f"my number is {NUMBER}", "dm", "m")
    assert not [m for m in engine.list_memories(tier="semantic")
                if m["content"].get("predicate") == "phone"]
    engine.close()
