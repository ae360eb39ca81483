"""get_context through the public API: exact documents for small budgets, sections built
from what the other methods store, the person identifier rules, and the document asked with
a question."""

import re

import pytest

HEADER = "[Norvex Memory Context]"


@pytest.fixture
def engine(store):
    return store.open()


@pytest.mark.parametrize(
    "tokens, expected",
    [
        (0, "...[truncated]\n"),
        (5, HEADER[:20] + "...[truncated]\n"),
        (6, HEADER),
        (10**6, HEADER),
        (2**64 - 1, HEADER),  # the byte budget saturates
    ],
)
def test_empty_database_documents(engine, tokens, expected):
    assert engine.get_context(tokens) == expected


def test_max_tokens_must_be_a_non_negative_integer(engine):
    with pytest.raises(OverflowError):
        engine.get_context(-1)
    with pytest.raises(TypeError, match="^argument 'max_tokens': "):
        engine.get_context("100")
    with pytest.raises(TypeError):
        engine.get_context()


def test_knowledge_and_belief_sections(engine):
    engine.add_preference("drink", "tea", 0.9)
    engine.add_fact("User", "lives_in", "Paris", 0.85, "tg")
    # Case only: no contradiction, so both are stored, but the lines are duplicates.
    engine.add_fact("User", "lives_in", "paris", 0.85, "tg")
    engine.observe_belief("rain", False, 0.8)
    assert engine.get_context(1000) == (
        HEADER + "\n## User Profile\n- drink = tea (confidence: 90%)\n"
        "\n## Known Facts\n- User lives_in paris (confidence: 85%)\n"  # the newer one
        "\n## Beliefs\n- rain (unlikely, 10%)\n"
    )


def test_partner_section_and_recent_channel(engine):
    pid = engine.add_person("Anna", "tg", "7")
    engine.ingest("good morning", "tg", "7")
    engine.ingest("somewhere else", "discord")
    doc = engine.get_context(1000, "tg", pid)
    start = doc.index("\n## Current Conversation Partner\n")
    partner = doc[start : doc.index("\n## Recent Context\n")]
    # The message's default score 0.5 ties with the interactions line, which came first.
    assert partner == (
        "\n## Current Conversation Partner\n- Name: Anna\n- Interactions: 1\n  - good morning\n"
    )
    recent = doc[doc.index("\n## Recent Context\n") :]
    # A line whose memory has a speaker names them; one without a sender reads as before.
    assert "] Anna: good morning\n" in recent and "somewhere else" not in recent
    assert "] somewhere else\n" in engine.get_context(1000, "discord")
    assert "somewhere else" in engine.get_context(1000)  # no channel: every episode


def test_person_identifiers(engine):
    engine.ingest("hello", "tg")
    plain = engine.get_context(500)
    unknown = "67e55044-10b1-426f-9247-bb680e5fe0c8"
    assert engine.get_context(500, person_id=unknown) == plain
    assert engine.get_context(500, None, unknown.upper().replace("-", "")) == plain
    with pytest.raises(RuntimeError, match=r"^Invalid UUID: invalid length"):
        engine.get_context(500, person_id="1234")
    with pytest.raises(RuntimeError, match=r"^Invalid UUID: invalid character"):
        engine.get_context(500, person_id="zz" * 16)


def chat(engine, lines, fillers=10):
    """Messages from their senders, then enough others that none of them is recent."""
    for text, sender in lines:
        engine.ingest(text, "chat", sender)
    for i in range(fillers):
        engine.ingest(f"filler message number {i}", "chat", "bot")


def relevant(doc):
    return doc[doc.index("\n## Relevant Memories\n") :]


def test_a_question_brings_its_memories_with_date_and_speaker(engine):
    engine.add_person("Caroline", "chat", "c")
    chat(engine, [("I went to the support group yesterday", "c"), ("we baked bread", "c")])
    plain = engine.get_context(2000)
    assert "Relevant" not in plain
    assert engine.get_context(2000, query=None, embedding=None) == plain
    section = relevant(engine.get_context(2000, query="support group"))
    # The hit first, dated with the time (its day holds more lines: the turns after it join).
    assert re.match(
        r"\n## Relevant Memories\n- \[\d{4}-\d\d-\d\d \d\d:\d\d\] "
        r"Caroline: I went to the support group yesterday\n- \[[^]]+\] Caroline: we baked bread\n",
        section,
    ), section
    # A question nothing answers leaves the section out.
    assert "Relevant" not in engine.get_context(2000, query="zzzqqq")


def test_a_chinese_question_over_chinese_memories(engine):
    engine.add_person("小丽", "chat", "li")
    chat(engine, [("我每天早上都喝咖啡", "li"), ("周末我们去爬山了", "li")])
    section = relevant(engine.get_context(500, query="谁喝咖啡？"))
    assert section.startswith("\n## Relevant Memories\n- [")
    assert section.splitlines()[2].endswith("] 小丽: 我每天早上都喝咖啡")


@pytest.mark.parametrize("tokens", [0, 1, 3])
def test_a_budget_too_small_for_the_mark_is_cut_as_without_a_question(engine, tokens):
    engine.add_fact("User", "likes", "the garden", 0.9, "chat")
    engine.ingest("we talked about the garden", "chat", "c", embedding=[1.0, 0.0])
    plain = engine.get_context(tokens)
    assert plain.endswith("...[truncated]\n")
    assert engine.get_context(tokens, query="garden") == plain
    assert engine.get_context(tokens, query="garden", embedding=[1.0, 0.0]) == plain
    assert engine.get_context(tokens, embedding=[1.0, 0.0]) == plain


@pytest.mark.parametrize("tokens", [4, 6, 50, 2000])
def test_budgets_with_a_question_are_never_exceeded(engine, tokens):
    for i in range(40):
        engine.add_fact("User", f"k{i}", f"value number {i}", 0.5, "chat")
    for i in range(40):
        text = f"turn {i} about the garden " + "w" * (i * 7 % 90)
        engine.ingest(text, "chat", "c", embedding=[1.0, float(i % 5), 0.5])
    vec = [1.0, 2.0, 0.5]
    for doc in (
        engine.get_context(tokens, query="garden", embedding=vec),
        engine.get_context(tokens, embedding=vec),  # asked by the vector alone
    ):
        assert len(doc.encode()) <= tokens * 4
        if tokens == 2000:
            assert relevant(doc).count("\n- [") > 20
