"""A typed tour of the library: remember, recall, manage and export memories.

Usage: python examples/typed_example.py [WORK_DIR]

Checked with `mypy --strict` against the type stubs that ship in the wheel. The embeddings are
a tiny stand-in (letter counts), NOT a language model: a real host passes its model's vectors.
"""
from __future__ import annotations

import json
import logging
import pathlib
import sys
import tempfile
from datetime import datetime, timedelta, timezone
from typing import List, Optional

from norvex_python import PyNorvex


def stand_in_embedding(text: str) -> List[float]:
    """Counts of the letters a to h: enough to make similar texts meet."""
    lowered = text.lower()
    return [float(lowered.count(c)) for c in "abcdefgh"]


def main(work_dir: Optional[str] = None) -> int:
    logging.basicConfig(level=logging.WARNING)  # engine warnings go to logger "norvex_core"
    folder = pathlib.Path(work_dir or tempfile.mkdtemp(prefix="norvex-example-"))
    db_path = folder / "assistant.db"

    with PyNorvex(str(db_path)) as engine:
        maya: str = engine.add_person("Maya", "telegram", "42")
        first = engine.ingest(
            "I moved to Lisbon last spring", "telegram", user_id="42",
            embedding=stand_in_embedding("I moved to Lisbon last spring"),
        )
        engine.ingest("Call me in the evenings", "telegram", user_id="42")
        engine.ingest("Weekly report is due Friday", "slack", user_id="u7")
        engine.add_fact("Maya", "lives_in", "Lisbon", 0.9, "telegram")

        # History with its own times, all stored or none; what is kept is the host's choice.
        imported: List[str] = engine.ingest_many(
            [{"text": "Happy new year!", "channel": "slack", "user_id": "u7",
              "timestamp": "2024-01-01T00:05:00Z"},
             {"text": "The launch slipped a week", "channel": "slack", "user_id": "u7",
              "timestamp": datetime(2024, 1, 3, 9, 30, tzinfo=timezone.utc)}],
            progress=lambda done, total: print(f"imported {done}/{total}"),
        )
        engine.set_retention(sweep=True, max_age_days=3650)
        print("retention:", engine.get_retention()["max_age_days"], "days")
        engine.pin(imported[1])
        engine.set_expiry(imported[0], datetime.now(timezone.utc) + timedelta(days=30))

        hits = engine.retrieve("where does Maya live?", 3,
                               embedding=stand_in_embedding("where does Maya live?"))
        for memory_id, score, summary in hits:
            print(f"{score:.3f} {memory_id[:8]} {summary}")

        memory = engine.get_memory(first)
        assert memory is not None
        print(memory["tier"], memory["created_at"].isoformat(), memory["content"]["type"])

        for m in engine.list_memories(person_id=maya, limit=10):
            print("from Maya:", m["summary"], m["salience"])
        facts = [m for m in engine.list_memories(tier="semantic") if m["content"]["type"] == "fact"]
        print("facts:", len(facts))

        exported = engine.export(folder / "export.jsonl", overwrite=True)  # a rerun replaces it
        kinds = [json.loads(line)["kind"] for line in (folder / "export.jsonl").open(encoding="utf-8")]
        assert len(kinds) == exported
        print("exported", exported, "records:", sorted(set(kinds)))

        deleted: bool = engine.delete_memory(first)
        forgotten: int = engine.forget_person(maya)
        print("deleted", deleted, "forgot", forgotten, "memories of Maya")
        print(engine.get_context(200, channel="slack"))
        answer_doc: str = engine.get_context(300, query="where does the team meet?")
        print(answer_doc)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else None))
