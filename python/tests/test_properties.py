"""Properties over arbitrary text: whatever a chat channel delivers, ingest stores it
unchanged and the read paths keep working."""
import json
import sqlite3

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from norvex_python import PyNorvex

# Text as chat delivers it: any Unicode (no lone surrogates, which Python's str encoding
# refuses before the engine sees them), biased towards the phrases the rules read.
PHRASES = ["I live in ", "I moved to ", "my name is ", "I prefer ", " over ", "我住在", "我搬到了",
           "我叫", "是", "的老板", " is ", "'s boss", " works with ", " and ", " are friends",
           "İ", "Σ", "\u212a", "，", "。", "\n", "\x00"]
chat_text = st.lists(
    st.one_of(st.sampled_from(PHRASES), st.text(alphabet=st.characters(blacklist_categories=["Cs"]), max_size=12)),
    max_size=8,
).map("".join)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(text=chat_text, channel=st.sampled_from(["tg", "wechat", ""]), user=st.one_of(st.none(), st.text(max_size=5)))
def test_ingest_stores_any_text_unchanged_and_reads_keep_working(tmp_path, text, channel, user):
    db = str(tmp_path / "p.db")
    engine = PyNorvex(db)
    memory_id = engine.ingest(text, channel, user_id=user)
    # Read the stored JSON in Python: SQLite's json_extract cuts text at an escaped NUL.
    (content,) = sqlite3.connect(db).execute(
        "SELECT content_json FROM memories WHERE id = ?", (memory_id,)
    ).fetchone()
    assert json.loads(content) == {"Text": text}
    for _, score, summary in engine.retrieve(text, 5, channel=channel):
        assert isinstance(score, float) and isinstance(summary, str)
    assert engine.get_context(200, channel=channel).startswith("[Norvex Memory Context]")
