"""Whose a memory is: a bot serving three people in two shared channels and direct messages.
Every fact and preference filed from a message belongs to its sender, one person's statement
never supersedes another's, and each person's context holds their own knowledge as theirs.
Also the people methods (link_identity, merge_people, rename_person) and forgetting."""

import json

import pytest

# (channel, sender, text, what it files: (kind, key, value))
CHAT = [
    ("team", "omar", "I live in Ottawa.", ("fact", "lives_in", "Ottawa")),
    ("team", "li", "我住在深圳", ("fact", "lives_in", "深圳")),
    ("team", "maya", "I live in Berlin", ("fact", "lives_in", "Berlin")),
    ("team", "li", "我叫李明", ("fact", "name", "李明")),
    ("team", "maya", "My name is Maya Stein", ("fact", "name", "Maya Stein")),
    ("dm-omar", "omar", "I love shawarma", ("preference", "likes", "shawarma")),
    ("family", "maya", "My favorite color is blue", ("preference", "color", "blue")),
    ("team", "omar", "I work for Acme Corp.", ("fact", "works_at", "Acme Corp")),
    ("family", "li", "我最喜欢的颜色是蓝色", ("preference", "颜色", "蓝色")),
    ("family", "maya", "hello everyone", None),
]
NAMES = {"omar": "Omar", "li": "Li", "maya": "Maya"}


@pytest.fixture(params=["one by one", "in one batch"])
def chat(store, request):
    engine = store.open()
    # The bot knows its users: one person each, with an identity per channel they write in.
    people = {}
    for sender, name in NAMES.items():
        people[sender] = engine.add_person(name, "team", sender)
        for channel in {c for c, s, _, _ in CHAT if s == sender} - {"team"}:
            engine.link_identity(people[sender], channel, sender)
    if request.param == "in one batch":
        engine.ingest_many([{"text": text, "channel": channel, "user_id": sender}
                            for channel, sender, text, _ in CHAT])
    else:
        for channel, sender, text, _ in CHAT:
            engine.ingest(text, channel, user_id=sender)
    assert len(engine.list_people()) == 3
    yield engine, people
    engine.close()


def knowledge(engine):
    """(kind, key, value) -> the memory dict, for every fact and preference."""
    out = {}
    for m in engine.list_memories(tier="semantic", limit=1000):
        c = m["content"]
        key = (c["type"], c["predicate"], c["object"]) if c["type"] == "fact" else (
            c["type"], c["key"], c["value"])
        out[key] = m
    return out


def test_every_fact_and_preference_belongs_to_its_sender(chat):
    engine, people = chat
    filed = knowledge(engine)
    expected = [(channel, sender, what) for channel, sender, _, what in CHAT if what]
    assert len(filed) == len(expected)
    for channel, sender, what in expected:
        m = filed[what]
        assert (m["person_id"], m["channel"]) == (people[sender], channel), what
        assert m["superseded_by"] is None, what  # nobody's statement replaced another's


def test_each_persons_context_holds_their_own_knowledge_as_theirs(chat):
    engine, people = chat
    for sender, pid in people.items():
        doc = engine.get_context(2000, person_id=pid)
        assert "- User " not in doc and "- lives_in" not in doc
        # Every city is shown under its owner's name, the partner's first.
        lines = [line for line in doc.splitlines() if " lives_in " in line]
        assert sorted(lines) == sorted([
            "- Omar lives_in Ottawa (confidence: 85%)",
            "- Li lives_in 深圳 (confidence: 85%)",
            "- Maya lives_in Berlin (confidence: 85%)",
        ])
        facts = doc[doc.index("## Known Facts"):].split("\n## ")[0].splitlines()[1:]
        own = [i for i, line in enumerate(facts) if line.startswith(f"- {NAMES[sender]} ")]
        others = [i for i, line in enumerate(facts) if not line.startswith(f"- {NAMES[sender]} ")]
        assert own and max(own) < min(others), (sender, facts)
    # Without a partner, everyone's knowledge under their names.
    doc = engine.get_context(2000)
    assert "- Omar: likes = shawarma (confidence: 75%)" in doc
    assert "- Li: 颜色 = 蓝色 (confidence: 90%)" in doc
    # Recent lines name their speaker.
    assert "] Maya: hello everyone" in doc


def test_a_move_supersedes_only_the_movers_city_and_the_old_city_leaves_the_context(chat):
    engine, people = chat
    engine.ingest("I moved to Toronto", "team", user_id="omar")
    filed = knowledge(engine)
    assert filed[("fact", "lives_in", "Ottawa")]["superseded_by"] is not None
    assert filed[("fact", "lives_in", "Berlin")]["superseded_by"] is None
    assert filed[("fact", "lives_in", "深圳")]["superseded_by"] is None
    doc = engine.get_context(2000, person_id=people["omar"])
    # Ottawa is no longer known, only as what Toronto replaced.
    assert "Omar lives_in Toronto" in doc and doc.count("Ottawa") == 1
    assert "- Omar lives_in Toronto (since " in doc and "; before: Ottawa)" in doc


def test_a_superseded_fact_never_reaches_a_caller_as_current(chat):
    engine, people = chat
    engine.ingest("I moved to Toronto", "team", user_id="omar")
    hits = engine.search("Omar lives_in", 10, tiers=["semantic"])
    assert [s for _, _, s in hits if "lives_in" in s and "Omar" in s] == ["Omar lives_in Toronto"]
    # Asked for, the old city comes back below the new one.
    every = [s for _, _, s in engine.search("Omar lives_in", 10, tiers=["semantic"],
                                             include_superseded=True) if "Omar" in s]
    assert every.index("Omar lives_in Toronto") < every.index("Omar lives_in Ottawa")
    # Neither the relevant memories of a question nor the partner section show it.
    for doc in (engine.get_context(2000, person_id=people["omar"], query="where does Omar live"),
                engine.get_context(2000, query="Ottawa lives_in")):
        assert "Ottawa (" not in doc and "lives_in Ottawa" not in doc, doc


def test_merging_two_people_leaves_one_current_value_of_each_fact(store):
    engine = store.open()
    first = engine.add_person("Sam", "chat", "sam")
    second = engine.add_person("Sam W", "mail", "sam@x")
    engine.ingest("I live in Lisbon", "chat", user_id="sam", timestamp="2024-01-01T00:00:00Z")
    engine.ingest("I live in Porto", "mail", user_id="sam@x", timestamp="2024-06-01T00:00:00Z")
    engine.ingest("I work at Acme", "mail", user_id="sam@x", timestamp="2024-02-01T00:00:00Z")
    engine.merge_people(first, second)
    filed = knowledge(engine)
    # The later statement holds; the older is superseded by it; other keys stay as they were.
    assert filed[("fact", "lives_in", "Porto")]["superseded_by"] is None
    assert filed[("fact", "lives_in", "Lisbon")]["superseded_by"] == filed[
        ("fact", "lives_in", "Porto")]["id"]
    assert filed[("fact", "works_at", "Acme")]["superseded_by"] is None
    assert [s for _, _, s in engine.search("Sam lives_in", 5, tiers=["semantic"])] == [
        "Sam lives_in Porto"]


def test_a_batch_supersedes_within_itself_and_counts_each_sender(store):
    engine = store.open()
    maya = engine.add_person("Maya", "chat", "maya")
    engine.ingest_many([{"text": "I live in Lisbon", "channel": "chat", "user_id": "maya"},
                        {"text": "I live in Lisbon", "channel": "chat", "user_id": "omar"},
                        {"text": "I live in Oslo", "channel": "chat", "user_id": "maya"}])
    lisbon = [m for m in engine.list_memories(tier="semantic")
              if m["content"].get("object") == "Lisbon"]
    # Maya's Lisbon gave way to her Oslo, stored a moment before in the same batch; Omar's stays.
    assert sorted(m["superseded_by"] is None for m in lisbon) == [False, True]
    assert {p["id"]: p["interactions"] for p in engine.list_people()}[maya] == 2


def test_search_names_the_owner_and_filters_by_person_and_channels(chat):
    engine, people = chat
    hits = engine.search("lives_in", 10, person_id=people["li"], tiers=["semantic"])
    assert [summary for _, _, summary in hits] == ["Li lives_in 深圳"]
    # This channel and this person's direct messages: the DM preference shows only there.
    assert not engine.search("shawarma", 5, channels=["team"])
    assert [s for _, _, s in engine.search("shawarma", 5, channels=["team", "dm-omar"])
            if "likes" in s] == ["Omar: likes = shawarma"]
    team_only = engine.get_context(2000, person_id=people["omar"], channels=["team"])
    assert "shawarma" not in team_only and "Omar lives_in Ottawa" in team_only
    assert "blue" not in team_only  # said in the family channel
    with_dm = engine.get_context(2000, person_id=people["omar"], channels=["team", "dm-omar"])
    assert "Omar: likes = shawarma" in with_dm
    with pytest.raises(TypeError, match="channels"):
        engine.search("x", 5, channels="team")


def test_forgetting_a_person_forgets_what_they_said(chat, tmp_path):
    engine, people = chat
    deleted = engine.forget_person(people["maya"])
    assert deleted == 7  # 4 messages, 2 facts, 1 preference
    for probe in ("Berlin", "blue", "hello everyone", "Maya"):
        assert not engine.search(probe, 10), probe
        assert probe not in engine.get_context(4000), probe
    out = tmp_path / "after.jsonl"
    engine.export(str(out))
    text = out.read_text(encoding="utf-8")
    assert people["maya"] not in text and "Berlin" not in text
    assert "Ottawa" in text


def test_link_merge_and_rename(chat):
    engine, people = chat
    omar, li = people["omar"], people["li"]
    # Another identity of Omar's: his messages from it are his.
    assert engine.link_identity(omar, "family", "omar-f") == omar
    engine.ingest("I moved to Toronto", "family", user_id="omar-f")
    assert knowledge(engine)[("fact", "lives_in", "Ottawa")]["superseded_by"] is not None
    assert {(i["channel"], i["user_id"]) for i in engine.get_person(omar)["identities"]} == {
        ("team", "omar"), ("dm-omar", "omar"), ("family", "omar-f")}
    # Linking an identity again is no change; someone else's is refused unless merged.
    assert engine.link_identity(omar, "family", "omar-f") == omar
    with pytest.raises(RuntimeError, match="belongs to another person"):
        engine.link_identity(omar, "team", "li")
    assert engine.get_person(li) is not None
    before = engine.get_person(omar)["interactions"] + engine.get_person(li)["interactions"]
    assert engine.link_identity(omar, "team", "li", merge=True) == omar
    assert engine.get_person(li) is None
    merged = engine.get_person(omar)
    assert merged["interactions"] == before
    assert ("team", "li") in {(i["channel"], i["user_id"]) for i in merged["identities"]}
    assert knowledge(engine)[("fact", "lives_in", "深圳")]["person_id"] == omar
    # merge_people: counts what moved, refuses itself and unknown people.
    maya = people["maya"]
    assert engine.merge_people(omar, maya) == 7  # 4 messages, 2 facts, 1 preference
    with pytest.raises(RuntimeError, match="itself"):
        engine.merge_people(omar, omar)
    with pytest.raises(RuntimeError, match="Not found"):
        engine.merge_people(omar, maya)
    with pytest.raises(RuntimeError, match="Not found"):
        engine.rename_person(maya, "Maya")
    engine.rename_person(omar, "Omar H.")
    assert engine.get_person(omar)["name"] == "Omar H."
    assert "Omar H. lives_in Toronto" in engine.get_context(2000, person_id=omar)


def test_host_knowledge_for_a_person_and_files_without_people(store):
    engine = store.open()
    # Knowledge that belongs to nobody (a file from before people, or the host's own) reads
    # as it always has and is not replaced by a person's statement.
    engine.add_fact("User", "lives_in", "Paris", 0.9, "cli")
    engine.add_preference("drink", "tea", 0.8)
    assert engine.get_context(1000) == (
        "[Norvex Memory Context]\n## User Profile\n- drink = tea (confidence: 80%)\n"
        "\n## Known Facts\n- User lives_in Paris (confidence: 90%)\n"
    )
    pid = engine.add_person("Ana", "cli", "7")
    engine.ingest("I live in Lisbon", "cli", user_id="7")
    engine.add_fact("User", "works_at", "Harbor Labs", 0.9, "cli", person_id=pid)
    pref = engine.add_preference("food", "rice", 0.7, person_id=pid)
    assert engine.get_memory(pref)["channel"] == "system"
    assert engine.get_memory(pref)["person_id"] == pid
    doc = engine.get_context(1000, person_id=pid)
    assert "User lives_in Paris" in doc and "Ana lives_in Lisbon" in doc
    assert "Ana works_at Harbor Labs" in doc and "Ana: food = rice" in doc
    with pytest.raises(RuntimeError, match="^Not found: argument 'person_id': Person 00000000-"):
        engine.add_fact("User", "likes", "x", 0.5, "cli", person_id="0" * 8 + "-0000-4000-8000-" + "0" * 12)
    engine.close()


def test_find_person_looks_an_identity_up_without_making_anyone(store):
    engine = store.open()
    omar = engine.add_person("Omar", "team", "1001")
    engine.link_identity(omar, "dm", "omar")
    for channel, user_id, expected in [("team", "1001", omar), ("dm", "omar", omar),
                                       ("dm", "1001", None), ("team", "omar", None),
                                       ("TEAM", "1001", None)]:
        found = engine.find_person(channel, user_id)
        assert (found and found["id"]) == expected, (channel, user_id)
        if found:
            assert found == engine.get_person(omar)
    assert len(engine.list_people()) == 1


# (messages of one import, as (channel, user, name, timestamp); the people it leaves:
# (name, first_seen, last_seen, interactions))
DATED = [
    ("out of order, named on the first line",
     [("team", "1", "Ana", "2024-03-05T10:00:00Z"), ("team", "1", None, "2024-03-01T09:00:00Z"),
      ("team", "1", "Other", "2024-03-09T08:00:00Z")],
     [("Ana", "2024-03-01T09:00:00", "2024-03-09T08:00:00", 3)]),
    ("two senders, one unnamed",
     [("team", "1", "Ana", "2023-01-01T00:00:00Z"), ("dm", "2", None, "2023-02-01T00:00:00Z")],
     [("Ana", "2023-01-01T00:00:00", "2023-01-01T00:00:00", 1),
      ("2", "2023-02-01T00:00:00", "2023-02-01T00:00:00", 1)]),
]


@pytest.mark.parametrize("how", ["in one batch", "one by one"])
@pytest.mark.parametrize("case, lines, people", DATED, ids=[c[0] for c in DATED])
def test_people_made_by_dated_messages_are_seen_at_those_times(store, how, case, lines, people):
    engine = store.open()
    messages = [{"text": f"message {i}", "channel": c, "user_id": u, "name": n, "timestamp": t}
                for i, (c, u, n, t) in enumerate(lines)]
    if how == "in one batch":
        engine.ingest_many(messages)
    else:
        for m in messages:
            engine.ingest_many([m])
    got = sorted((p["name"], p["first_seen"].isoformat()[:19], p["last_seen"].isoformat()[:19],
                  p["interactions"]) for p in engine.list_people())
    assert got == sorted(people)


def test_an_older_message_never_moves_last_seen_back(store):
    engine = store.open()
    engine.ingest("new", "team", user_id="1", timestamp="2024-06-01T00:00:00Z")
    engine.ingest_many([{"text": "old", "channel": "team", "user_id": "1",
                         "timestamp": "2020-01-01T00:00:00Z"}])
    [p] = engine.list_people()
    assert p["first_seen"].isoformat()[:10] == "2020-01-01"
    assert p["last_seen"].isoformat()[:10] == "2024-06-01"
    assert p["interactions"] == 2
    # A known person keeps their name whatever a later line calls them.
    engine.ingest_many([{"text": "hi", "channel": "team", "user_id": "1", "name": "Zed"}])
    assert engine.find_person("team", "1")["name"] == "1"
