"""PyNorvex.search through the public API: keyword hits in English and Chinese, the exact
filters, supersession order, the keyword index on files made without it or written by other
connections, and argument errors."""

import datetime as dt
import json
import sqlite3

import pytest

from norvex_python import PyNorvex


@pytest.fixture
def db_path(store):
    return store.target


@pytest.fixture
def engine(store):
    return store.open()


def ids(results):
    return [memory_id for memory_id, _, _ in results]


def test_empty_file_and_no_match_give_empty_lists(engine):
    assert engine.search("anything at all", 10) == []
    assert engine.search("anything", 10, embedding=[1.0, 0.0]) == []
    engine.ingest("we planted tomatoes in the garden", "chat")
    assert engine.search("submarine", 10) == []
    assert engine.search("", 10) == []
    assert engine.search("the of and", 10) == []  # only common words: nothing to look up
    assert engine.search("garden", 0) == []


def test_english_hits_are_stemmed_and_ranked_by_rare_words(engine):
    garden = engine.ingest("We planted tomatoes in the garden yesterday", "chat")
    other = engine.ingest("The garden party was loud", "chat")
    engine.ingest("Nothing to see here", "chat")
    results = engine.search("planting tomato", 5)
    assert ids(results) == [garden]
    assert [type(v) for v in results[0]] == [str, float, str]
    assert results[0][2] == "We planted tomatoes in the garden yesterday"
    assert set(ids(engine.search("GARDENS", 5))) == {garden, other}


def test_latin_letters_match_with_or_without_their_diacritics(engine):
    cafe = engine.ingest("Meet me at the Café on the corner", "chat")
    nandu = engine.ingest("we saw a ñandú at the zoo", "chat")
    assert ids(engine.search("cafe", 5)) == [cafe]
    assert ids(engine.search("CAFÉ", 5)) == [cafe]
    assert ids(engine.search("nandu", 5)) == [nandu]


def test_chinese_and_japanese_words_are_found_inside_sentences(engine):
    duck = engine.ingest("我昨天去北京吃了烤鸭", "chat")
    tea = engine.ingest("上海的茶馆很安静", "chat")
    tokyo = engine.ingest("東京で寿司を食べました", "chat")
    assert ids(engine.search("北京", 5)) == [duck]
    assert ids(engine.search("烤鸭好吃吗", 5)) == [duck]
    assert ids(engine.search("茶馆", 5)) == [tea]
    assert ids(engine.search("寿司", 5)) == [tokyo]
    assert engine.search("广州", 5) == []


def test_query_syntax_in_user_text_is_matched_literally(engine):
    hit = engine.ingest('she said "NEAR(apple pie)" OR maybe not', "chat")
    for query in ['"', 'NEAR(apple', "apple*", "pie)", "col:apple", "AND OR NOT", "^apple"]:
        engine.search(query, 5)  # never an FTS5 syntax error
    assert ids(engine.search('"apple" AND -pie)', 5)) == [hit]


def test_embedding_brings_in_memories_without_the_words(engine):
    kw = engine.ingest("the blue lantern festival", "chat", embedding=[0.0, 1.0])
    near = engine.ingest("an evening of paper lights", "chat", embedding=[1.0, 0.05])
    assert ids(engine.search("lantern", 5)) == [kw]
    with_vec = ids(engine.search("lantern", 5, embedding=[1.0, 0.0]))
    assert set(with_vec) == {kw, near}


def test_vectors_of_another_length_compare_over_the_common_prefix(engine):
    # Two embedding models in one store: a vector is compared with the query over the values
    # both have, against both full norms ("gamma" agrees with the query on its prefix but its
    # extra value dilutes it).
    for text, vector in (("alpha", [1.0, 0.0, 0.0]), ("beta", [0.0, 1.0]),
                         ("gamma", [0.0, 1.0, 0.0, 5.0]), ("delta", [0.0, 0.0, 1.0])):
        engine.ingest(text, "chat", embedding=vector)
    for query, ranked in (([0.0, 1.0, 0.0], ["beta", "gamma"]), ([0.0, 1.0], ["beta", "gamma"]),
                          ([1.0, 0.0, 0.0, 0.0], ["alpha"])):
        hits = engine.search("zzz", 4, embedding=query)
        assert [h[2] for h in hits if h[1] > 0] == ranked, query


@pytest.fixture
def stocked(store, engine):
    """Memories that differ in one filtered property each; returns (engine, ids by name)."""
    anna = engine.add_person("Anna", "chat", "anna-1")
    got = {
        "anna_chat": engine.ingest("kayak trip on the lake", "chat", user_id="anna-1"),
        "bob_chat": engine.ingest("kayak repair shop", "chat", user_id="bob-1"),
        "anna_mail": engine.ingest("kayak rental receipt", "mail", user_id="anna-1"),
        "fact": engine.add_fact("Anna", "owns", "kayak", 0.9, "chat"),
    }
    if store.kind != "file":
        got["old"] = engine.ingest("kayak bought in 2019", "chat", timestamp="2019-06-01T12:00:00Z")
        return engine, anna, got
    got["old"] = engine.ingest("kayak bought in 2019", "chat")
    # The last one has an event time in the past: it is filtered on that, not on ingestion.
    with sqlite3.connect(store.target) as raw:
        (temporal,) = raw.execute(
            "SELECT temporal_json FROM memories WHERE id = ?", (got["old"],)
        ).fetchone()
        t = json.loads(temporal)
        t["event_time"] = "2019-06-01T12:00:00Z"
        raw.execute(
            "UPDATE memories SET temporal_json = ?, updated_at = ? WHERE id = ?",
            (json.dumps(t, separators=(",", ":")), "2099-01-01T00:00:00+00:00", got["old"]),
        )
    return engine, anna, got


NOW = dt.datetime.now(dt.timezone.utc)
FILTER_CASES = [
    ({}, {"anna_chat", "bob_chat", "anna_mail", "fact", "old"}),
    ({"channel": "mail"}, {"anna_mail"}),
    ({"channel": "Chat"}, set()),  # exact, case-sensitive
    ({"person_id": "ANNA"}, {"anna_chat"}),  # anna-1 on mail is another identity
    ({"tiers": ["semantic"]}, {"fact"}),
    ({"tiers": ("episodic", "procedural")}, {"anna_chat", "bob_chat", "anna_mail", "old"}),
    ({"tiers": []}, {"anna_chat", "bob_chat", "anna_mail", "fact", "old"}),
    ({"since": "2020-01-01T00:00:00Z"}, {"anna_chat", "bob_chat", "anna_mail", "fact"}),
    ({"until": dt.datetime(2020, 1, 1)}, {"old"}),  # naive: UTC
    ({"since": "2019-06-01T12:00:00Z", "until": "2019-06-01T12:00:00Z"}, {"old"}),
    ({"since": "2019-06-01T14:00:01+02:00"}, {"anna_chat", "bob_chat", "anna_mail", "fact"}),
    ({"until": dt.datetime(2019, 6, 1, 13, 59, 59, tzinfo=dt.timezone(dt.timedelta(hours=2)))},
     set()),
    ({"since": NOW + dt.timedelta(days=1)}, set()),
    ({"channel": "chat", "person_id": "ANNA", "tiers": ["episodic"]}, {"anna_chat"}),
    ({"channel": "chat", "since": "2020-01-01T00:00:00Z"}, {"anna_chat", "bob_chat", "fact"}),
    # Any year from 1 to 9999, as datetime or text, with or without an offset: never wrapped.
    ({"since": dt.datetime.min}, {"anna_chat", "bob_chat", "anna_mail", "fact", "old"}),
    ({"until": dt.datetime.min}, set()),
    ({"since": dt.datetime.max}, set()),
    ({"until": dt.datetime.max.replace(tzinfo=dt.timezone(-dt.timedelta(hours=23)))},
     {"anna_chat", "bob_chat", "anna_mail", "fact", "old"}),
    ({"since": dt.datetime(1500, 1, 1), "until": dt.datetime(2300, 1, 1)},
     {"anna_chat", "bob_chat", "anna_mail", "fact", "old"}),
    ({"since": "9999-12-31T23:59:59Z"}, set()),
    ({"until": "0001-01-01T00:00:00+01:00"}, set()),
    ({"since": "0001-01-01T00:00:00Z", "until": "9999-12-31T23:59:59.999999Z"},
     {"anna_chat", "bob_chat", "anna_mail", "fact", "old"}),
]


@pytest.mark.parametrize("filters, expected", FILTER_CASES)
def test_filters_are_exact(stocked, filters, expected):
    engine, anna, got = stocked
    kwargs = {k: (anna if v == "ANNA" else v) for k, v in filters.items()}
    found = ids(engine.search("kayak", 10, **kwargs))
    assert set(found) == {got[name] for name in expected}
    assert len(found) == len(set(found))
    # The same filters hold for memories that only the embedding finds.
    assert set(ids(engine.search("zzz", 10, embedding=[1.0], **kwargs))) <= set(got.values())


@pytest.mark.file_only
def test_superseded_fact_never_ranks_above_its_successor(db_path, engine):
    old = engine.add_fact("Alice", "lives_in", "Paris Paris Paris", 0.9, "chat")
    new = engine.add_fact("Alice", "lives_in", "Berlin", 0.9, "chat")
    assert ids(engine.search("Alice Paris", 5)) == [old, new]  # the words favour the old fact
    with sqlite3.connect(db_path) as raw:
        raw.execute(
            "INSERT INTO links (source_id, target_id, relation, strength) "
            "VALUES (?, ?, 'supersedes', 1.0)",
            (new, old),
        )
    # A superseded fact is no longer current: left out, unless asked for, and then below
    # the fact that replaced it.
    assert ids(engine.search("Alice Paris", 5)) == [new]
    results = engine.search("Alice Paris", 5, include_superseded=True)
    assert ids(results) == [new, old]
    assert results[0][1] >= results[1][1]
    assert ids(engine.search("Alice Paris", 1, include_superseded=True)) == [new]


@pytest.mark.file_only
def test_file_without_the_index_is_indexed_on_first_search(db_path):
    first = PyNorvex(db_path)
    a = first.ingest("a picnic by the river", "chat")
    b = first.ingest("我们在河边野餐", "chat")
    del first
    with sqlite3.connect(db_path) as raw:
        assert raw.execute("PRAGMA user_version").fetchone() == (1,)
        raw.execute("DROP TABLE memories_fts")
        raw.execute("PRAGMA user_version = 0")
    engine = PyNorvex(db_path)
    assert ids(engine.search("picnic", 5)) == [a]
    assert ids(engine.search("野餐", 5)) == [b]
    with sqlite3.connect(db_path) as raw:
        assert raw.execute("PRAGMA user_version").fetchone() == (1,)
        assert raw.execute("SELECT COUNT(*) FROM memories_fts").fetchone() == (2,)


@pytest.mark.file_only
def test_rows_written_by_another_connection_are_caught_up(db_path, engine):
    kept = engine.ingest("the violin lesson moved to Friday", "chat")
    gone = engine.ingest("the cello lesson was cancelled", "chat")
    assert ids(engine.search("lesson", 5)) != []
    with sqlite3.connect(db_path) as raw:
        row = raw.execute("SELECT * FROM memories WHERE id = ?", (kept,)).fetchone()
        cols = [d[0] for d in raw.execute("SELECT * FROM memories").description]
        new = dict(zip(cols, row))
        new["id"] = "0b4f6f38-7c5e-4d2a-9c8e-1f2a3b4c5d6e"
        new["content_json"] = json.dumps({"Text": "a trumpet lesson on Monday"})
        raw.execute(
            f"INSERT INTO memories ({', '.join(cols)}) VALUES ({', '.join('?' * len(cols))})",
            [new[c] for c in cols],
        )
        raw.execute("DELETE FROM memories WHERE id = ?", (gone,))
        raw.execute(
            "UPDATE memories SET content_json = ?, updated_at = ? WHERE id = ?",
            (json.dumps({"Text": "the viola lesson moved"}), "2099-01-01T00:00:00+00:00", kept),
        )
    assert ids(engine.search("trumpet", 5)) == [new["id"]]
    assert engine.search("cello", 5) == []
    assert engine.search("violin", 5) == []
    assert ids(engine.search("viola", 5)) == [kept]
    # A row reusing the deleted row's rowid is never matched through the stale entry.
    assert set(ids(engine.search("lesson", 5))) == {kept, new["id"]}


@pytest.mark.parametrize(
    "kwargs, error, name",
    [
        ({"tiers": "episodic"}, TypeError, "tiers"),
        ({"tiers": ["episodic", 3]}, TypeError, "tiers"),
        ({"tiers": ["working"]}, RuntimeError, "tiers"),
        ({"tiers": ["Episodic"]}, RuntimeError, "tiers"),
        ({"since": 1700000000}, TypeError, "since"),
        ({"since": dt.date(2024, 1, 1)}, TypeError, "since"),
        ({"until": "yesterday"}, RuntimeError, "until"),
        ({"until": "2024-13-01T00:00:00Z"}, RuntimeError, "until"),
        ({"channel": 5}, TypeError, "channel"),
        ({"embedding": "abc"}, TypeError, "embedding"),
        ({"limit": -1}, OverflowError, None),
    ],
)
def test_bad_arguments_name_the_argument(engine, kwargs, error, name):
    args = {"query": "kayak", "limit": 5, **kwargs}
    with pytest.raises(error) as info:
        engine.search(**args)
    if name:
        assert f"argument '{name}'" in str(info.value)


def test_bad_person_id_is_refused(engine):
    with pytest.raises(RuntimeError, match="Invalid UUID"):
        engine.search("kayak", 5, person_id="not-a-uuid")


def test_search_leaves_retrieve_unchanged(engine):
    for text in ["coffee with Maria", "tea with John", "the first meeting with Maria"]:
        engine.ingest(text, "chat")
    before = [r[0] for r in engine.retrieve("Maria coffee", 10)]
    engine.search("Maria coffee", 10)
    assert [r[0] for r in engine.retrieve("Maria coffee", 10)] == before
