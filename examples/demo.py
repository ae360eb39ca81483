"""Feeds a sample conversation through the engine and shows what it learned.

Usage: python examples/demo.py [--embed MODEL] [DB_PATH]

The embeddings here come from a small deterministic stand-in (hashed bag of words), clearly
NOT a language model: a real host computes embeddings with its own model and passes them in.
With --embed MODEL (a sentence-transformers model name or folder; needs norvex[embed]) the
engine computes them itself through the ready-made embedder.
"""
import argparse
import json
import math
import pathlib
import zlib

from norvex_python import PyNorvex

DIM = 64


def stand_in_embedding(text):
    """Deterministic stand-in embedding: hashed bag of lower-cased words, L2-normalised."""
    vec = [0.0] * DIM
    for word in text.lower().split():
        word = word.strip(".,!?;:'\"")
        if word:
            h = zlib.crc32(word.encode("utf-8"))
            vec[h % DIM] += 1.0 if (h >> 8) & 1 else -1.0
    norm = math.sqrt(sum(v * v for v in vec)) or 1.0
    return [v / norm for v in vec]


def main():
    parser = argparse.ArgumentParser(description="Feed a sample conversation to the engine.")
    parser.add_argument("db_path", nargs="?", default="norvex_demo.db")
    parser.add_argument("--embed", metavar="MODEL", help="embed with this model instead")
    args = parser.parse_args()
    db_path = args.db_path
    here = pathlib.Path(__file__).parent
    messages = json.loads((here / "sample_conversation.json").read_text(encoding="utf-8"))

    embedder = None
    if args.embed:
        from norvex_python.embedders import SentenceTransformers

        embedder = SentenceTransformers(args.embed)

    def vector(text):
        """The stand-in's vector, or none for the engine's embedder to compute."""
        return None if embedder else stand_in_embedding(text)

    engine = PyNorvex(db_path, embedder=embedder)
    # The host knows its users' names: introduced before their first message, each person's
    # knowledge is shown under that name (a sender first seen by id alone is named by the id
    # until rename_person).
    people = {
        "tg-1001": engine.add_person("Maya", "telegram", "tg-1001"),
        "dc-77": engine.add_person("Dev", "discord", "dc-77"),
        "wx-88": engine.add_person("Li", "wechat", "wx-88"),
    }
    print(f"== Ingesting {len(messages)} messages into {db_path}")
    for msg in messages:
        memory_id = engine.ingest(
            msg["text"],
            msg["channel"],
            user_id=msg.get("user_id"),
            embedding=vector(msg["text"]),
        )
        sender = msg.get("user_id", "-")
        print(f"  [{msg['channel']:>8} {sender:>7}] {msg['text']}  -> {memory_id[:8]}")

    print("\n== People")
    for p in sorted(engine.list_people(), key=lambda p: p["name"]):
        chans = [f"{i['channel']}:{i['user_id']}" for i in p["identities"]]
        print(f"  {p['name']:<10} interactions={p['interactions']:<3} identities={', '.join(chans)}")
    names = {p["id"]: p["name"] for p in engine.list_people()}

    # Oldest first, as they were learned.
    semantic = list(reversed(engine.list_memories(tier="semantic", limit=10_000)))
    print("\n== Facts (x = superseded by a later fact of the same person)")
    for m in semantic:
        f = m["content"]
        if f["type"] == "fact":
            mark = "x" if m["superseded_by"] else " "
            owner = names.get(m["person_id"] or "")
            subject = owner if owner and f["subject"] == "User" else f["subject"]
            print(f"  {mark} {subject} {f['predicate']} {f['object']}  (salience {m['salience']:.2f})")

    print("\n== Preferences")
    for m in semantic:
        p = m["content"]
        if p["type"] == "preference":
            owner = names.get(m["person_id"] or "", "host")
            print(f"  {owner}: {p['key']} = {p['value']}  (confidence {p['confidence']:.2f})")

    engine.observe_belief("user_prefers_short_answers", True, 0.7)
    engine.observe_belief("user_prefers_short_answers", True, 0.6)
    engine.observe_belief("user_is_night_owl", False, 0.8)
    print("\n== Beliefs held with confidence 0.8 either way")
    for key, p in engine.get_beliefs(0.8):
        print(f"  {key}: {p:.3f}")

    scanned, promoted, swept, patterns = engine.run_consolidation()
    print("\n== Consolidation")
    print(f"  episodes={scanned} promoted={promoted} swept={swept} patterns={patterns}")

    query = "Where does the user live now?"
    print(f"\n== retrieve({query!r}, 5)")
    for memory_id, score, summary in engine.retrieve(
        query, 5, embedding=vector(query)
    ):
        print(f"  {score:.3f}  {summary}")

    query = "where does Maya live"
    print(f"\n== search({query!r}, 3, person_id=Maya)")
    for memory_id, score, summary in engine.search(
        query, 3, embedding=stand_in_embedding(query), person_id=people["tg-1001"]
    ):
        print(f"  {score:.3f}  {summary}")

    print("\n== get_context(300, channel='telegram', person_id=Maya)")
    print(engine.get_context(300, channel="telegram", person_id=people["tg-1001"]))


if __name__ == "__main__":
    main()
