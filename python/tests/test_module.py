"""The norvex_python module through its public API: the module and class frame, the
constructor, argument matching and conversion, errors, and result shapes."""

import inspect
import re

import pytest

import norvex_python
from norvex_python import PyNorvex

# The engine reports operations that have not landed yet with this text, and the storage
# placeholder fails every statement with "not implemented"; tests that need either skip.
PENDING_OPERATION = "operation not available yet"
PENDING_STORAGE = "not implemented"

UUID_RE = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
VALID_ID = "67e55044-10b1-426f-9247-bb680e5fe0c8"


def open_engine(path):
    """PyNorvex(path), skipping the test while the storage cannot open an engine."""
    try:
        return PyNorvex(str(path))
    except RuntimeError as e:
        if PENDING_STORAGE in str(e):
            pytest.skip("storage not available yet")
        raise


def run(call):
    """The result of an engine call, skipping the test while the operation is pending."""
    try:
        return call()
    except RuntimeError as e:
        if PENDING_OPERATION in str(e) or PENDING_STORAGE in str(e):
            pytest.skip(f"engine operation not available yet: {e}")
        raise


def reaches_engine(call, check):
    """Runs a call whose arguments the binding must accept and asserts what the engine did
    with them: check(result) holds. Any RuntimeError (an engine failure, or an identifier the
    binding refused) fails the test, so a call whose work never happened cannot pass."""
    result = run(call)
    assert check(result), f"unexpected result: {result!r}"
    return result


def is_id(value):
    return isinstance(value, str) and UUID_RE.fullmatch(value) is not None


def is_ranked_list(value):
    """retrieve's result: a list of (memory_id, score, content_summary)."""
    return isinstance(value, list) and all(
        isinstance(r, tuple) and len(r) == 3 and is_id(r[0]) and isinstance(r[1], float)
        and isinstance(r[2], str) for r in value)


@pytest.fixture
def engine(tmp_path):
    return open_engine(tmp_path / "memory.db")


@pytest.fixture
def db_path(tmp_path):
    """A path for a fresh database file; skips unless the storage really writes files."""
    probe = tmp_path / "probe.db"
    open_engine(probe)
    if not probe.exists():
        pytest.skip("storage placeholder writes no file")
    return tmp_path / "memory.db"


# ---- module and class frame -------------------------------------------------------------

METHODS = {
    "ingest": (
        "($self, text, channel, user_id=None, salience=None, embedding=None, timestamp=None, "
        "expires_at=None, facts=None)",
        "Ingest a new memory from any channel.",
    ),
    "retrieve": (
        "($self, query, limit, channel=None, person_id=None, embedding=None)",
        "Multi-signal retrieval. Returns list of (memory_id, score, content_summary).",
    ),
    "get_context": (
        "($self, max_tokens, channel=None, person_id=None, channels=None, query=None, "
        "embedding=None, as_of=None)",
        "Generate LLM-ready context from memory state.",
    ),
    "add_person": (
        "($self, name, channel, channel_user_id)",
        "Add or resolve a person by channel identity.",
    ),
    "run_consolidation": (
        "($self)",
        "Run a consolidation cycle. Returns (episodes_scanned, promoted, swept, patterns).",
    ),
    "get_beliefs": ("($self, threshold)", "Get beliefs above a confidence threshold."),
    "observe_belief": ("($self, key, supports, strength)", "Observe evidence for a belief key."),
    "add_fact": (
        "($self, subject, predicate, object, confidence, channel, person_id=None)",
        "Add a semantic fact.",
    ),
    "add_preference": ("($self, key, value, confidence, person_id=None)", "Add a user preference."),
    "search": (
        "($self, query, limit, embedding=None, channel=None, person_id=None, tiers=None, "
        "since=None, until=None, channels=None, include_superseded=None, as_of=None)",
        "Keyword and vector search with exact filters. Returns list of (memory_id, score, "
        "content_summary).",
    ),
}


def test_extension_holds_only_the_class_and_recover_and_the_package_re_exports_them():
    native = norvex_python._native
    assert native.__doc__ == ""
    assert [n for n in dir(native) if not n.startswith("__")] == ["PyNorvex", "recover"]
    assert norvex_python.PyNorvex is native.PyNorvex
    assert norvex_python.recover is native.recover
    assert norvex_python.__all__ == ["PyNorvex", "AsyncNorvex", "recover", "NorvexError",
                                     "InvalidInput", "NotFound", "StorageError", "ReadOnly",
                                     "Closed", "__version__"]
    assert PyNorvex.__module__ == "norvex_python"
    assert PyNorvex.__name__ == "PyNorvex"


def test_class_signature_docstring_and_base():
    signature = ("(db_path, read_only=False, embedder=None, schema=None, durability=None, "
                 "statement_timeout=None, extraction=None, extractor=None)")
    assert PyNorvex.__text_signature__ == signature
    assert PyNorvex.__doc__ == "Main Norvex Python binding."
    assert str(inspect.signature(PyNorvex)) == signature
    assert PyNorvex.__bases__ == (object,)


def test_class_is_final():
    with pytest.raises(TypeError):
        type("Sub", (PyNorvex,), {})


@pytest.mark.parametrize("name", sorted(METHODS))
def test_method_signature_and_docstring(name):
    text_signature, doc = METHODS[name]
    method = getattr(PyNorvex, name)
    assert method.__text_signature__ == text_signature
    assert method.__doc__ == doc
    # inspect shows $self as a positional-only self; every other parameter is either way.
    params = list(inspect.signature(method).parameters.values())
    assert params[0].name == "self"
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params[1:])
    assert all(p.default in (p.empty, None) for p in params[1:])


# Methods that manage memories and the engine's lifetime (their tests are in test_manage.py),
# people as users see them (test_people.py), and whether the file is open read-only
# (test_read_only.py).
ADDED_METHODS = {"get_memory", "list_memories", "delete_memory", "forget_person", "export", "close",
                 "get_person", "list_people", "link_identity", "merge_people", "rename_person",
                 "read_only"}
# Methods for importing history and choosing retention (their tests are in test_history.py).
ADDED_METHODS |= {"ingest_many", "get_retention", "set_retention", "pin", "unpin", "set_expiry"}
# Copying a store between backends (its tests are in test_postgres.py).
ADDED_METHODS |= {"restore", "export_state"}
# What was true when (test_validity.py).
ADDED_METHODS |= {"history"}
# Who owns an identity (test_people.py).
ADDED_METHODS |= {"find_person"}


def test_methods_are_the_ten_and_the_added_ones():
    public = {n for n in dir(PyNorvex) if not n.startswith("_")}
    assert public == set(METHODS) | ADDED_METHODS


# ---- constructor ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        (("a.db", "b.db"), {}),
        (("a.db",), {"db_path": "b.db"}),
        ((), {"path": "a.db"}),
        (("a.db",), {"mode": "rw"}),
        ((5,), {}),
        ((), {"db_path": None}),
    ],
    ids=["missing", "surplus", "repeated", "unknown", "extra-keyword", "int-path", "none-path"],
)
def test_constructor_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        PyNorvex(*args, **kwargs)


def test_constructor_error_names_the_parameter():
    with pytest.raises(TypeError, match=r"^argument 'db_path': "):
        PyNorvex(b"memory.db")


def test_constructor_positional_and_keyword(tmp_path):
    assert isinstance(open_engine(tmp_path / "a.db"), PyNorvex)
    try:
        engine = PyNorvex(db_path=str(tmp_path / "b.db"))
    except RuntimeError as e:
        assert PENDING_STORAGE in str(e)
        pytest.skip("storage not available yet")
    assert isinstance(engine, PyNorvex)


def test_method_on_a_non_instance_is_a_type_error():
    with pytest.raises(TypeError):
        PyNorvex.get_beliefs(object(), 0.5)
    with pytest.raises(TypeError):
        PyNorvex.run_consolidation("not an engine")
    with pytest.raises(TypeError):
        PyNorvex.retrieve(None, "query", 3)


# ---- argument matching --------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, pattern",
    [
        (lambda e: e.get_beliefs(), r"missing 1 required positional argument: 'threshold'"),
        (lambda e: e.add_fact("user", "likes", "tea", 0.9), r"missing .*'channel'"),
        (lambda e: e.add_person("Ann"), r"missing 2 .*'channel' and 'channel_user_id'"),
        (lambda e: e.ingest(channel="cli"), r"missing .*'text'"),
        (lambda e: e.get_beliefs(0.5, 0.6), r"takes 1 positional argument but 2 were given"),
        (lambda e: e.retrieve("q", 1, None, None, None, None), r"takes from 2 to 5"),
        (lambda e: e.get_beliefs(0.5, threshold=0.6), r"multiple values for argument 'threshold'"),
        (lambda e: e.get_beliefs(threshold=0.5, limit=3), r"unexpected keyword argument 'limit'"),
        (lambda e: e.ingest("hi", "cli", userid="u1"), r"unexpected keyword argument 'userid'"),
        (lambda e: e.run_consolidation(1), r"takes no arguments"),
    ],
    ids=[
        "missing", "missing-channel", "missing-two", "missing-first", "surplus",
        "surplus-optional", "repeated", "unknown", "misspelt", "noargs",
    ],
)
def test_argument_matching_errors(engine, call, pattern):
    with pytest.raises(TypeError, match=pattern):
        call(engine)


def test_required_arguments_by_keyword_in_any_order(engine):
    fact = reaches_engine(lambda: engine.add_fact(channel="cli", confidence=0.9, object="tea",
                                                  predicate="likes", subject="user"), is_id)
    reaches_engine(lambda: engine.retrieve(limit=3, query="tea", person_id=None),
                   lambda results: is_ranked_list(results)
                   and [(r[0], r[2]) for r in results] == [(fact, "user likes tea")])


# ---- argument conversion ------------------------------------------------------------------


class FloatLike:
    def __float__(self):
        return 0.25


class IndexLike:
    def __index__(self):
        return 7


@pytest.mark.parametrize(
    "call, name",
    [
        # text
        (lambda e: e.add_person(1, "cli", "u1"), "name"),
        (lambda e: e.add_person("Ann", "cli", b"u1"), "channel_user_id"),
        (lambda e: e.ingest("hi", "cli", user_id=42), "user_id"),
        (lambda e: e.retrieve("q", 3, channel=["cli"]), "channel"),
        (lambda e: e.retrieve("q", 3, person_id=7), "person_id"),
        # real
        (lambda e: e.get_beliefs("0.5"), "threshold"),
        (lambda e: e.add_preference("drink", "tea", None), "confidence"),
        (lambda e: e.ingest("hi", "cli", salience="high"), "salience"),
        # count
        (lambda e: e.retrieve("q", 1.0), "limit"),
        (lambda e: e.get_context(100.5), "max_tokens"),
        (lambda e: e.retrieve("q", "3"), "limit"),
        # flag
        (lambda e: e.observe_belief("k", 1, 0.5), "supports"),
        (lambda e: e.observe_belief("k", "yes", 0.5), "supports"),
        (lambda e: e.observe_belief("k", None, 0.5), "supports"),
        # embedding
        (lambda e: e.ingest("hi", "cli", embedding=5), "embedding"),
        (lambda e: e.ingest("hi", "cli", embedding={"a": 1.0}), "embedding"),
        (lambda e: e.retrieve("q", 3, embedding=[0.1, "x", 0.3]), "embedding"),
        (lambda e: e.retrieve("q", 3, embedding=[0.1, None]), "embedding"),
    ],
)
def test_wrong_argument_type_names_the_parameter(engine, call, name):
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        call(engine)


def test_str_embedding_is_refused(engine):
    for call in (
        lambda: engine.ingest("hi", "cli", embedding="0.1 0.2"),
        lambda: engine.retrieve("q", 3, embedding=""),
    ):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == "argument 'embedding': Can't extract `str` to `Vec`"


@pytest.mark.parametrize("limit", [-1, -(2**70), 2**64])
def test_count_out_of_range_is_the_interpreters_overflow_error(engine, limit):
    with pytest.raises(OverflowError) as info:
        engine.retrieve("q", limit)
    assert "argument" not in str(info.value)


SURROGATE = "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"
SHORT_ID = "invalid length: expected length 32 for simple format, found 4"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda e: e.get_memory("1234"), RuntimeError,
         f"Invalid UUID: argument 'memory_id': {SHORT_ID}"),
        (lambda e: e.delete_memory("1234"), RuntimeError,
         f"Invalid UUID: argument 'memory_id': {SHORT_ID}"),
        (lambda e: e.forget_person("1234"), RuntimeError,
         f"Invalid UUID: argument 'person_id': {SHORT_ID}"),
        (lambda e: e.list_memories(person_id="1234"), RuntimeError,
         f"Invalid UUID: argument 'person_id': {SHORT_ID}"),
        (lambda e: e.search("q", 5, person_id="1234"), RuntimeError,
         f"Invalid UUID: argument 'person_id': {SHORT_ID}"),
        # A parameter added to an original method names itself too.
        (lambda e: e.add_fact("User", "likes", "tea", 0.9, "cli", person_id="1234"),
         RuntimeError, f"Invalid UUID: argument 'person_id': {SHORT_ID}"),
        (lambda e: e.search("q", -1), OverflowError,
         "argument 'limit': can't convert negative int to unsigned"),
        (lambda e: e.search("q", 2**64), OverflowError, "argument 'limit': int too big to convert"),
        (lambda e: e.list_memories(limit=-1), OverflowError,
         "argument 'limit': can't convert negative int to unsigned"),
        (lambda e: e.search("\ud800", 5), ValueError, f"argument 'query': {SURROGATE}"),
        (lambda e: e.search("q", 5, channel="\ud800"), ValueError,
         f"argument 'channel': {SURROGATE}"),
        (lambda e: e.search("q", 5, tiers=["\ud800"]), ValueError,
         f"argument 'tiers': {SURROGATE}"),
        (lambda e: e.search("q", 5, until="\ud800"), ValueError,
         f"argument 'until': {SURROGATE}"),
        (lambda e: e.list_memories(tier="\ud800"), ValueError, f"argument 'tier': {SURROGATE}"),
        (lambda e: e.get_context(5, channels=["\ud800"]), ValueError,
         f"argument 'channels': {SURROGATE}"),
        (lambda e: e.export("\ud800"), ValueError, "argument 'path': 'utf-8' codec can't encode"),
    ],
)
def test_added_methods_and_parameters_name_the_argument_in_every_error(engine, call, error,
                                                                      message):
    with pytest.raises(error) as info:
        call(engine)
    # An engine error is of its RuntimeError subclass; the interpreter's errors are exact.
    expected = norvex_python.InvalidInput if error is RuntimeError else error
    assert type(info.value) is expected
    assert str(info.value).startswith(message)


def test_original_parameters_keep_the_interpreters_errors(engine):
    # The counterpart of the test above: the errors fixed for the original methods.
    with pytest.raises(RuntimeError) as info:
        engine.retrieve("q", 5, person_id="1234")
    assert str(info.value) == f"Invalid UUID: {SHORT_ID}"
    with pytest.raises(UnicodeEncodeError):
        engine.retrieve("\ud800", 5)


def test_count_accepts_the_full_unsigned_range_and_index_objects(engine):
    # An empty database: 7 tokens are 28 bytes and the header fits; 1 token (True) is 4 bytes
    # and the header is cut.
    reaches_engine(lambda: engine.get_context(IndexLike()),
                   lambda doc: doc == "[Norvex Memory Context]")
    reaches_engine(lambda: engine.get_context(True), lambda doc: doc == "[Nor...[truncated]\n")
    memory = run(lambda: engine.ingest("q", "cli"))
    reaches_engine(lambda: engine.retrieve("q", 2**64 - 1),
                   lambda results: [r[0] for r in results] == [memory])
    reaches_engine(lambda: engine.retrieve("q", 0), lambda results: results == [])


def test_arguments_are_converted_in_parameter_order(engine):
    # The first failing parameter decides, whatever kind of error the later ones would give.
    with pytest.raises(TypeError, match=r"^argument 'query': "):
        engine.retrieve(1, -1, person_id="bad")
    with pytest.raises(OverflowError):
        engine.retrieve("q", -1, person_id="bad")
    with pytest.raises(RuntimeError, match=r"^Invalid UUID: "):
        engine.retrieve("q", 1, person_id="bad", embedding="str")


def test_accepted_argument_forms_reach_the_engine(engine):
    # Contradicting evidence of strength 0.5 moves a new belief from 0.5 to 0.25.
    reaches_engine(lambda: engine.observe_belief("k", False, 0.5), lambda p: p == 0.25)
    # Threshold 1 holds nothing; at 0.25 (from __float__) the belief is held.
    reaches_engine(lambda: engine.get_beliefs(1), lambda beliefs: beliefs == [])
    reaches_engine(lambda: engine.get_beliefs(FloatLike()),
                   lambda beliefs: beliefs == [("k", 0.25)])
    anonymous = reaches_engine(lambda: engine.ingest("hi", "cli", None, None, None), is_id)
    assert engine.get_memory(anonymous)["person_id"] is None
    known = reaches_engine(lambda: engine.ingest("hi", "cli", "u1", 1, (1, 2.5, 3)), is_id)
    assert is_id(engine.get_memory(known)["person_id"])
    reaches_engine(lambda: engine.retrieve("q", 3, embedding=range(4)), is_ranked_list)
    reaches_engine(lambda: engine.retrieve("q", 3, embedding=[]), is_ranked_list)


def test_numpy_bool_is_a_flag(engine):
    numpy = pytest.importorskip("numpy")
    # Supporting evidence of strength 0.5 moves a new belief to 0.75; contradicting evidence
    # of the same strength brings it back to 0.5.
    reaches_engine(lambda: engine.observe_belief("k", numpy.True_, 0.5), lambda p: p == 0.75)
    reaches_engine(lambda: engine.observe_belief("k", numpy.bool_(False), 0.5),
                   lambda p: p == 0.5)
    with pytest.raises(TypeError, match=r"^argument 'supports': "):
        engine.observe_belief("k", numpy.int64(1), 0.5)


def test_rewritten_type_error_keeps_the_original_cause(engine):
    root = ValueError("root cause")

    class BadFloat:
        def __float__(self):
            raise TypeError("no float here") from root

    class BadIndex:
        def __index__(self):
            raise TypeError("no index here")

    with pytest.raises(TypeError) as info:
        engine.get_beliefs(BadFloat())
    assert str(info.value) == "argument 'threshold': no float here"
    assert info.value.__cause__ is root

    with pytest.raises(TypeError) as info:
        engine.retrieve("q", BadIndex())
    assert str(info.value) == "argument 'limit': no index here"
    assert info.value.__cause__ is None


def test_other_conversion_errors_pass_unchanged(engine):
    error = ValueError("kept as is")

    class Raising:
        def __float__(self):
            raise error

    with pytest.raises(ValueError) as info:
        engine.add_preference("drink", "tea", Raising())
    assert info.value is error
    with pytest.raises(ValueError) as info:
        engine.retrieve("q", 3, embedding=[0.5, Raising()])
    assert info.value is error


# ---- person identifiers -------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, reason",
    [
        ("abc", "invalid length: expected length 32 for simple format, found 3"),
        ("67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"),
        ("", "invalid length: expected length 32 for simple format, found 0"),
        ("67e55044-10b1-426f-9247-bb680e5fe0cz", None),
        ("zz", None),
    ],
)
def test_bad_person_id_is_a_runtime_error(engine, text, reason):
    for call in (
        lambda: engine.retrieve("q", 3, person_id=text),
        lambda: engine.get_context(100, person_id=text),
    ):
        with pytest.raises(RuntimeError) as info:
            call()
        message = str(info.value)
        assert message.startswith("Invalid UUID: ")
        if reason is not None:
            assert message == "Invalid UUID: " + reason


@pytest.mark.parametrize(
    "text",
    [
        VALID_ID,
        VALID_ID.upper(),
        VALID_ID.replace("-", ""),
        "{" + VALID_ID + "}",
        "urn:uuid:" + VALID_ID,
    ],
    ids=["hyphenated", "upper", "simple", "braced", "urn"],
)
def test_person_id_text_forms_are_accepted(engine, text):
    # No person has the id: retrieval ranks without a person, and the document is the one
    # without a partner section.
    memory = run(lambda: engine.ingest("q", "cli"))
    reaches_engine(lambda: engine.retrieve("q", 3, person_id=text),
                   lambda results: [r[0] for r in results] == [memory])
    without = engine.get_context(100, channel="cli")
    reaches_engine(lambda: engine.get_context(100, channel="cli", person_id=text),
                   lambda doc: doc == without and "\n- [" in doc)


# ---- database and results (need the storage and the engine operations) ---------------------


def test_missing_directory_is_a_storage_error(tmp_path, db_path):
    with pytest.raises(RuntimeError) as info:
        PyNorvex(str(tmp_path / "no" / "such" / "dir" / "memory.db"))
    assert str(info.value).startswith("Storage error: ")


def test_file_that_is_not_a_database_is_a_storage_error(tmp_path, db_path):
    db_path.write_bytes(b"this is plainly not a database file, " * 200)
    with pytest.raises(RuntimeError) as info:
        PyNorvex(str(db_path))
    assert str(info.value).startswith("Storage error: ")


def test_reopen_keeps_rows(db_path):
    first = PyNorvex(str(db_path))
    person = run(lambda: first.add_person("Ann", "cli", "u1"))
    del first
    again = PyNorvex(db_path=str(db_path))
    assert run(lambda: again.add_person("Ann", "cli", "u1")) == person


@pytest.mark.parametrize(
    "call",
    [
        lambda e: e.ingest("hello there", "cli"),
        lambda e: e.ingest(text="hello again", channel="cli", user_id="u1", salience=1.0),
        lambda e: e.add_fact("user", "lives_in", "Paris", 0.9, "cli"),
        lambda e: e.add_preference("drink", "tea", 0.8),
        lambda e: e.add_person("Ann", "cli", "u2"),
    ],
    ids=["ingest", "ingest-keywords", "add_fact", "add_preference", "add_person"],
)
def test_identifiers_are_lowercase_hyphenated(db_path, call):
    engine = PyNorvex(str(db_path))
    first = run(lambda: call(engine))
    assert type(first) is str and UUID_RE.fullmatch(first), first


def check_results(results):
    assert type(results) is list
    for item in results:
        assert type(item) is tuple and len(item) == 3
        assert [type(v) for v in item] == [str, float, str]
    return {memory_id: summary for memory_id, _, summary in results}


def test_retrieve_results_and_summaries(db_path):
    engine = PyNorvex(str(db_path))
    assert run(lambda: engine.retrieve("anything", 5)) == []
    fact_id = run(lambda: engine.add_fact("user", "lives_in", "Paris", 0.9, "cli"))
    pref_id = run(lambda: engine.add_preference("drink", "tea", 0.8))
    summaries = check_results(run(lambda: engine.retrieve("Paris", 10)))
    assert summaries.get(fact_id) == "user lives_in Paris"
    assert summaries.get(pref_id) == "drink = tea"
    assert run(lambda: engine.retrieve("Paris", 0)) == []


def test_retrieve_summarises_a_message_as_its_whole_text(db_path):
    engine = PyNorvex(str(db_path))
    text = 'She said "hi"\nthen left \u2603'
    memory_id = run(lambda: engine.ingest(text, "cli"))
    summaries = check_results(run(lambda: engine.retrieve("hi", 5, channel="cli")))
    assert summaries.get(memory_id) == text


def test_beliefs_and_consolidation_results(db_path):
    engine = PyNorvex(str(db_path))
    probability = run(lambda: engine.observe_belief("likes_tea", True, 0.8))
    assert type(probability) is float and 0.0 <= probability <= 1.0
    lowered = run(lambda: engine.observe_belief(key="likes_tea", supports=False, strength=0.8))
    assert lowered < probability
    beliefs = run(lambda: engine.get_beliefs(0.0))
    assert all(type(b) is tuple and [type(v) for v in b] == [str, float] for b in beliefs)
    assert "likes_tea" in [key for key, _ in beliefs]

    report = run(engine.run_consolidation)
    assert type(report) is tuple and len(report) == 4
    assert all(type(n) is int and n >= 0 for n in report)


def test_context_is_text(db_path):
    engine = PyNorvex(str(db_path))
    context = run(lambda: engine.get_context(500, channel="cli", person_id=None))
    assert type(context) is str
