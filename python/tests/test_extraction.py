"""What ingest files from what people tell it, checked record for record: a labelled table of
messages (at least a third of them stating nothing: questions, negations, hypotheticals,
reported speech, look-alikes), the `extraction` open option, the English rules' values as
written, and a sender taking the name they state."""

import pytest

from norvex_python import PyNorvex

# (message, the records it files), each message from a sender of its own whose display name
# is "S". Records: "predicate=object" for a fact about the sender, "key:value" for a
# preference, "a relation b" for a relationship (each filed with its inverse, listed here
# once, from the sender's side).
ENGLISH_ROWS = [
    # States something.
    ("Hi, I'm Maya Chen, nice to meet you", {"name=Maya Chen"}),
    ("I live in Porto last month", {"lives_in=Porto"}),
    ("honestly I work at Maple Health now", {"works_at=Maple Health"}),
    ("oh and I'm a registered nurse at St Mary's", {"is_a=registered nurse", "works_at=St Mary's"}),
    ("I grew up in Lagos.", {"from=Lagos"}),
    ("I'm allergic to peanuts, cats and penicillin",
     {"allergic_to=peanuts", "allergic_to=cats", "allergic_to=penicillin"}),
    ("Oh and I'm vegan", {"diet=vegan"}),
    ("my cat Mochi hates the vacuum", {"has_pet=Mochi"}),
    ("my birthday is March 3rd", {"birthday=March 3rd"}),
    ("ok so I'm 29 years old", {"age=29"}),
    ("I love Miles Davis and John Coltrane", {"likes:Miles Davis", "likes:John Coltrane"}),
    ("I speak French and Spanish", {"language:French", "language:Spanish"}),
    ("my sister Amira is visiting", {"S sibling_of Amira"}),
    ("Karim is my brother.", {"S sibling_of Karim"}),
    ("my boss is Mike Jones", {"S reports_to Mike Jones"}),
    ("yesterday I met Ross's sister Monica", {"Monica sibling_of Ross"}),
    ("I was in Paris. Mike is John's boss.", {"Mike manages John"}),
    # States nothing.
    ("Do you live in Berlin?", set()),
    ("where does your sister Amira work?", set()),
    ("I don't live in London anymore", set()),
    ("I'm not allergic to anything", set()),
    ("I never said my brother Karim was here", set()),
    ("If I lived in Rome I'd be happy", set()),
    ("I wish I was a nurse", set()),
    ("She said she works at Google", set()),
    ("he told me my cousin Nathan left", set()),
    ("I love you", set()),
    ("I like it when it rains", set()),
    ("I'm so tired", set()),
    ("This is John's sister", set()),
    ("I'm an idiot lol", {"is_a=idiot"}),  # the "I'm a" phrase rule takes what follows as it stands
    ("Joey and I are roommates.", {"S roommate_of Joey"}),
    # Contacts, activities and family named by no name.
    ("my number is +351 912 345 678", {"phone=+351 912 345 678"}),
    ("you can reach me at maya@example.com.", {"email=maya@example.com"}),
    ("Last weekend I joined a mentorship program for young artists",
     {"member_of=mentorship program"}),
    ("I've been taking a poetry class lately", {"takes=poetry class"}),
    ("I started playing acoustic guitar about five years ago", {"plays=acoustic guitar"}),
    ("I just started volunteering at a local dog shelter", {"volunteers_at=local dog shelter"}),
    ("BTW, I started my own dance studio last year", {"runs=dance studio"}),
    ("I'm lucky to have my husband and kids", {"has_family=husband", "has_family=kids"}),
    ("I've been into dancing since I was a kid", {"likes:dancing"}),
    ("call me at 5 tomorrow", set()),
    ("is my number 555 123 4567?", set()),
    ("If I joined a gym I'd go daily", set()),
    ("she told me my husband called", set()),
]

CHINESE_ROWS: list[tuple[str, set[str]]] = [
    # States something.
    ("我叫李明", {"name=李明"}),
    ("我对花生过敏，而且我吃素", {"allergic_to=花生", "diet=素食"}),
    ("我的手机号是13800138000", {"phone=13800138000"}),
    ("我的邮箱是li.ming@example.com", {"email=li.ming@example.com"}),
    ("我很喜欢猫和狗", {"likes:猫", "likes:狗"}),
    ("我在北京大学读书，我的专业是化学", {"studies_at=北京大学", "studies=化学"}),
    # States nothing: marker look-alikes, a question, a hypothetical, a negation, reported
    # speech.
    ("我说了我不去", set()),
    ("我是说你错了", set()),
    ("我觉得他是医生", set()),
    ("我爱上他了", set()),
    ("你住在北京吗？", set()),
    ("如果我住在上海就好了", set()),
    ("他们不是我的朋友", set()),
    ("他说他在谷歌工作", set()),
]

INVERSE = {"parent_of": "child_of", "child_of": "parent_of", "manages": "reports_to",
           "reports_to": "manages"}
FLIPPED = {"child_of", "reports_to"}  # shown as their inverses between others


def filed_by_sender(engine):
    """person id -> the records filed from that person's messages, as the table writes them,
    with each relationship's inverse folded into its sender-side form."""
    names = {p["id"]: p["name"] for p in engine.list_people()}
    out = {}
    for m in engine.list_memories(tier="semantic", limit=1000):
        c = m["content"]
        name = names.get(m["person_id"])
        got = out.setdefault(m["person_id"], set())
        if c["type"] == "fact" and c["subject"] == "User":
            got.add(f"{c['predicate']}={c['object']}")
        elif c["type"] == "preference":
            got.add(f"{c['key']}:{c['value']}")
        else:  # a relationship: one side of each pair, the sender's first
            a, rel, b = c["subject"], c["predicate"], c["object"]
            if b == name or (a != name and (rel in FLIPPED or (rel not in INVERSE and b < a))):
                a, rel, b = b, INVERSE.get(rel, rel), a
            got.add(f"{'S' if a == name else a} {rel} {'S' if b == name else b}")
    return out


def relationship_pairs(engine):
    return {(m["content"]["subject"], m["content"]["predicate"], m["content"]["object"])
            for m in engine.list_memories(tier="semantic", limit=1000)
            if m["content"]["type"] == "fact" and m["content"]["subject"] != "User"}


@pytest.mark.parametrize("rows", [ENGLISH_ROWS, CHINESE_ROWS], ids=["en", "zh"])
def test_labelled_messages_file_exactly_their_records(store, rows):
    if not rows:
        pytest.skip("no rows for this language yet")
    engine = store.open()
    senders = {}
    for i, (text, _) in enumerate(rows):
        pid = engine.add_person("S", "chat", f"user{i}")
        senders[pid] = i
        engine.ingest(text, "chat", f"user{i}")
    got = filed_by_sender(engine)
    for pid, i in senders.items():
        text, want = rows[i]
        assert got.get(pid, set()) == want, text


def test_relationships_are_filed_with_their_inverses(store):
    engine = store.open()
    engine.add_person("Maya", "chat", "m")
    engine.ingest("my mom, Jane, called and my sister Amira too", "chat", "m")
    assert relationship_pairs(engine) == {
        ("Maya", "child_of", "Jane"), ("Jane", "parent_of", "Maya"),
        ("Maya", "sibling_of", "Amira"), ("Amira", "sibling_of", "Maya")}


def test_extraction_option_selects_the_readers(store):
    specified = store.open(extraction="specified")
    specified.add_person("Maya", "chat", "m")
    specified.ingest("ok so my sister Amira is visiting. I'm allergic to cats", "chat", "m")
    # The phrase rules read the start of a message only; their mended values apply.
    specified.ingest("My name is Maya Chen", "chat", "m")
    specified.ingest("I live in Porto last month", "chat", "m")
    facts = {(m["content"]["predicate"], m["content"]["object"])
             for m in specified.list_memories(tier="semantic")}
    assert facts == {("name", "Maya Chen"), ("lives_in", "Porto")}
    specified.close()

    full = store.other("full").open(extraction="full")
    full.add_person("Maya", "chat", "m")
    full.ingest("ok so my sister Amira is visiting. I'm allergic to cats", "chat", "m")
    facts = {(m["content"]["predicate"], m["content"]["object"])
             for m in full.list_memories(tier="semantic")}
    assert facts == {("sibling_of", "Amira"), ("sibling_of", "Maya"), ("allergic_to", "cats")}


@pytest.mark.parametrize("value, error", [
    ("everything", ValueError), ("Full", ValueError), ("", ValueError), (3, TypeError)])
def test_extraction_option_refuses_other_values(tmp_path, value, error):
    with pytest.raises(error, match="extraction"):
        PyNorvex(str(tmp_path / "x.db"), extraction=value)


def test_a_later_value_supersedes_and_many_valued_facts_accumulate(store):
    engine = store.open()
    engine.ingest("btw I moved to Oslo", "chat", "u")
    engine.ingest("well, I moved to Bergen", "chat", "u")
    engine.ingest("I'm allergic to cats", "chat", "u")
    engine.ingest("oh and I'm allergic to penicillin", "chat", "u")
    current = {(m["content"]["predicate"], m["content"]["object"])
               for m in engine.list_memories(tier="semantic") if m["superseded_by"] is None}
    assert current == {("lives_in", "Bergen"), ("allergic_to", "cats"),
                       ("allergic_to", "penicillin")}


def test_a_many_valued_fact_said_again_is_filed_once(store):
    engine = store.open()
    for text in ["I'm allergic to cats", "ugh, I'm allergic to Cats", "my kids are home",
                 "took my kids to the park"]:
        engine.ingest(text, "chat", "u")
    engine.ingest("I'm allergic to cats", "chat", "someone-else")
    facts = [(m["person_id"], m["content"]["predicate"], m["content"]["object"].lower())
             for m in engine.list_memories(tier="semantic")]
    assert sorted(f[1:] for f in facts) == [("allergic_to", "cats"), ("allergic_to", "cats"),
                                            ("has_family", "kids")]
    assert len({f[0] for f in facts if f[1] == "allergic_to"}) == 2  # one each


class TestSenderTakesTheirName:
    def name_of(self, engine, channel, user):
        (p,) = [p for p in engine.list_people()
                if any(i["channel"] == channel and i["user_id"] == user for i in p["identities"])]
        return p["name"]

    def test_an_unnamed_sender_takes_the_stated_name(self, store):
        engine = store.open()
        engine.ingest("hey all", "chat", "u42")
        assert self.name_of(engine, "chat", "u42") == "u42"
        engine.ingest("Hi! I'm Maya, and my sister Amira is here too", "chat", "u42")
        assert self.name_of(engine, "chat", "u42") == "Maya"
        # The ties read from that very message already call the sender by it.
        assert ("Maya", "sibling_of", "Amira") in relationship_pairs(engine)
        # A name once taken stays: a later statement does not rename.
        engine.ingest("call me Mo", "chat", "u42")
        assert self.name_of(engine, "chat", "u42") == "Maya"

    def test_only_a_name_renames(self, store):
        engine = store.open()
        engine.ingest("call me when you're free", "chat", "u3")
        engine.ingest("I'm Sorry", "chat", "u3")
        assert self.name_of(engine, "chat", "u3") == "u3"

    def test_a_name_the_host_gave_is_kept(self, store):
        engine = store.open()
        engine.add_person("Margaret", "chat", "u1")
        pid = engine.add_person("u2", "chat", "u2-other")  # named like a raw id, another id
        engine.rename_person(pid, "Bob")
        engine.ingest("my name is Maya", "chat", "u1")
        engine.ingest("I'm Tom", "chat", "u2-other")
        assert self.name_of(engine, "chat", "u1") == "Margaret"
        assert self.name_of(engine, "chat", "u2-other") == "Bob"

    def test_in_a_batch_later_messages_use_the_name(self, store):
        engine = store.open()
        engine.ingest_many([
            {"text": "I'm Maya.", "channel": "chat", "user_id": "u7"},
            {"text": "Karim is my brother", "channel": "chat", "user_id": "u7"},
        ])
        assert self.name_of(engine, "chat", "u7") == "Maya"
        assert ("Maya", "sibling_of", "Karim") in relationship_pairs(engine)

    def test_the_specified_rules_alone_rename_nobody(self, store):
        engine = store.open(extraction="specified")
        engine.ingest("My name is Maya", "chat", "u9")
        assert self.name_of(engine, "chat", "u9") == "u9"


def test_async_engine_takes_the_extraction_option(tmp_path):
    import asyncio

    from norvex_python import AsyncNorvex

    async def run():
        async with AsyncNorvex(str(tmp_path / "a.db"), extraction="specified") as engine:
            await engine.ingest("ok so my sister Amira is visiting", "chat", "m")
            assert await engine.list_memories(tier="semantic") == []
        with pytest.raises(ValueError, match="extraction"):
            AsyncNorvex(str(tmp_path / "b.db"), extraction="most")

    asyncio.run(run())
