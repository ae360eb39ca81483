"""What ingest files from conversations nobody here wrote: facts, preferences and
relationships read from dialogue, measured against human labels.

DialogRE dev (per language): each dialogue goes into a fresh store (a temporary file), one
person per speaker (user_id "Speaker N" on one channel, never named by the host, so a speaker
who states a name is renamed to it), every turn ingested in order as that speaker's message.
Filed records are mapped back to argument pairs:

  - a fact (subject "User") links its owner, the source person, to its object;
  - a relationship links person_a to person_b (and the inverse of the relation back);
  - a preference `likes`/`dislikes` links its owner to its value;
  - "I", "me" or "我" as an argument stands for the speaker whose message filed the record;
  - a person's display name links the person to that name (an `alternate_names` label).

An argument stands for a speaker when it is "Speaker N" or equals that speaker's display name
in the store at the end of the dialogue (what the engine learned, never the labels); any other
argument is compared as a string, case-insensitively, without a leading article. A labelled
relation of a covered type (TYPE_PREDICATES) is found when some filed record links the same
two arguments with a compatible predicate, in the direction the type names. Uncovered types
(per:visited_place, per:client, per:works, per:acquaintance, gpe:/org: inverses, ...) are
left out of the recall.

LoCoMo dev: every turn ingested in order, the speaker's name as user_id; records filed per turn.

A seeded random sample of filed records is printed with the turn that filed each, for judging
by hand (right / right but badly filed / wrong).

    python bench/bench_extract.py [--lang en|zh|both] [--dialogre DIR] [--locomo DIR]
                                  [--extraction specified|full|both] [--sample 50] [--seed 7]
                                  [--limit N]

--extraction is passed to PyNorvex when given (builds without the option: leave it out);
"both" measures the phrase rules alone and then with the statement reader, in one run.
"""

import argparse
import collections
import glob
import json
import os
import random
import re
import sys
import tempfile
import time

from norvex_python import PyNorvex

HERE = os.path.dirname(os.path.abspath(__file__))


def eval_dir(name):
    """../shared/eval/NAME beside the repository (a worktree one level deeper looks further)."""
    repo = os.path.dirname(HERE)
    for up in (os.path.dirname(repo), os.path.dirname(os.path.dirname(repo))):
        path = os.path.join(up, "shared", "eval", name)
        if os.path.isdir(path):
            return path
    return os.path.join(os.path.dirname(repo), "shared", "eval", name)


DEFAULT_DIALOGRE = eval_dir("dialogre-dev")
DEFAULT_LOCOMO = eval_dir("locomo-dev")
CHANNEL = "dialogue"

# A labelled type -> the (predicate, direction) pairs that find it. Direction "xy": the record
# links x to y; "yx": y to x; "sym": either way. Facts and preferences always link their owner
# first, so fact types are "xy" (x is the person).
TYPE_PREDICATES = {
    "per:alternate_names": [("name", "sym")],
    "per:place_of_residence": [("lives_in", "xy"), ("based_in", "xy")],
    "per:origin": [("from", "xy")],
    "per:place_of_birth": [("from", "xy")],
    "per:employee_or_member_of": [("works_at", "xy")],
    "per:place_of_work": [("works_at", "xy")],
    "per:title": [("is_a", "xy")],
    "per:age": [("age", "xy")],
    "per:date_of_birth": [("birthday", "xy")],
    "per:schools_attended": [("studies_at", "xy")],
    "per:major": [("studies", "xy")],
    "per:pet": [("has_pet", "xy")],
    "per:positive_impression": [("likes", "xy")],
    "per:negative_impression": [("dislikes", "xy")],
    "per:friends": [("friend_of", "sym")],
    "per:girl/boyfriend": [("dating", "sym"), ("partner_of", "sym")],
    # In DialogRE "dates" is the romantic relation, not a calendar date.
    "per:dates": [("dating", "sym"), ("partner_of", "sym")],
    "per:spouse": [("spouse_of", "sym")],
    "per:siblings": [("sibling_of", "sym")],
    # per:parents: y is a parent of x; per:children: y is a child of x.
    "per:parents": [("child_of", "xy"), ("parent_of", "yx")],
    "per:children": [("parent_of", "xy"), ("child_of", "yx")],
    "per:other_family": [("relative_of", "sym")],
    # per:boss: y is x's boss; per:subordinate: y reports to x.
    "per:boss": [("reports_to", "xy"), ("manages", "yx")],
    "per:subordinate": [("manages", "xy"), ("reports_to", "yx")],
    "per:roommate": [("roommate_of", "sym")],
    "per:neighbor": [("neighbor_of", "sym")],
    "per:alumni": [("classmate_of", "sym")],
}

# The relations' inverses, so a record found either way round counts.
INVERSE = {
    "parent_of": "child_of", "child_of": "parent_of", "manages": "reports_to",
    "reports_to": "manages", "mentors": "mentored_by", "mentored_by": "mentors",
}

# In a record filed from a speaker's message, these stand for that speaker.
SELF_WORDS = {"i", "me", "myself", "我", "我自己"}
ARTICLE = re.compile(r"^(a|an|the)\s+", re.I)
SPEAKER_PREFIX = re.compile(r"^\s*(Speaker \d+)(?:\s*,\s*Speaker \d+)*\s*:\s?(.*)$", re.S)


def norm(value):
    v = (value or "").strip().strip(".,!?\"'").strip()
    return ARTICLE.sub("", v).lower()


def scratch_dir():
    return "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


def open_engine(path, extraction):
    if extraction is None:
        return PyNorvex(path)
    return PyNorvex(path, extraction=extraction)


def semantic_ids(engine):
    return {m["id"] for m in engine.list_memories(tier="semantic", limit=100000)}


def ingest_turns(engine, turns):
    """turns: [(user_id, text)]. Returns [(memory dict, turn index)] of every record filed,
    in filing order."""
    seen = set()
    filed = []
    for i, (user, text) in enumerate(turns):
        engine.ingest(text, CHANNEL, user)
        now = engine.list_memories(tier="semantic", limit=100000)
        fresh = [m for m in now if m["id"] not in seen]
        for m in reversed(fresh):  # list_memories is newest first
            seen.add(m["id"])
            filed.append((m, i))
    return filed


def record_text(m, names):
    c = m["content"]
    owner = names.get(m.get("person_id"), m.get("person_id") or "?")
    t = c["type"]
    if t == "fact":
        subj = owner if c["subject"] == "User" else c["subject"]
        return f"fact  {subj} {c['predicate']} {c['object']}"
    if t == "preference":
        return f"pref  {owner} {c['key']} = {c['value']}"
    if t == "relationship":
        return f"rel   {c['person_a']} {c['relation']} {c['person_b']}"
    return f"{t}  {m['summary']}"


class Dialogue:
    def __init__(self, engine, turns, filed):
        self.people = {p["id"]: p for p in engine.list_people()}
        self.speaker_of_person = {}
        self.canon_names = {}
        for pid, p in self.people.items():
            uid = next((i["user_id"] for i in p["identities"] if i["channel"] == CHANNEL), None)
            if uid is None:
                continue
            self.speaker_of_person[pid] = uid
            self.canon_names[uid.lower()] = uid
            self.canon_names[p["name"].lower()] = uid
        self.names = {pid: p["name"] for pid, p in self.people.items()}
        self.turns = turns
        self.filed = filed
        self.edges = set()  # (a, predicate, b), canonical
        for pid, p in self.people.items():
            sp = self.speaker_of_person.get(pid)
            if sp and p["name"].lower() != sp.lower():
                self.edges.add((sp, "name", self.canon(p["name"])))
        for m, _ in filed:
            if m.get("superseded_by"):
                pass  # a superseded record was still read from the dialogue: it counts
            c = m["content"]
            owner = self.speaker_of_person.get(m.get("person_id"))
            if c["type"] == "fact":
                a = owner if c["subject"] == "User" else self.canon(c["subject"], owner)
                if a:
                    self.edges.add((a, c["predicate"], self.canon(c["object"])))
            elif c["type"] == "preference" and owner:
                self.edges.add((owner, c["key"], self.canon(c["value"])))
            elif c["type"] == "relationship":
                a, b = self.canon(c["person_a"], owner), self.canon(c["person_b"], owner)
                rel = c["relation"]
                self.edges.add((a, rel, b))
                self.edges.add((b, INVERSE.get(rel, rel), a))

    def canon(self, arg, owner=None):
        key = (arg or "").strip().lower()
        if owner and key in SELF_WORDS:
            return owner
        if key in self.canon_names:
            return self.canon_names[key]
        return norm(arg)

    def found(self, rtype, x, y):
        cx, cy = self.canon(x), self.canon(y)
        for pred, direction in TYPE_PREDICATES[rtype]:
            if direction in ("xy", "sym") and (cx, pred, cy) in self.edges:
                return True
            if direction in ("yx", "sym") and (cy, pred, cx) in self.edges:
                return True
        if rtype == "per:alternate_names" and cx == cy and cx.startswith("Speaker"):
            return True
        return False


def split_turn(line):
    m = SPEAKER_PREFIX.match(line)
    if not m:
        return None, line
    return m.group(1), m.group(2)


def run_dialogre(path, extraction, limit):
    data = json.load(open(path, encoding="utf-8"))
    if limit:
        data = data[:limit]
    per_type = collections.defaultdict(lambda: [0, 0])
    filed_all = []  # (record text, turn text)
    kinds = collections.Counter()
    n_turns = 0
    t0 = time.perf_counter()
    with tempfile.TemporaryDirectory(dir=scratch_dir()) as tmp:
        for k, (raw_turns, relations) in enumerate(data):
            turns = []
            for line in raw_turns:
                sp, text = split_turn(line)
                turns.append((sp or "Speaker 0", text))
            n_turns += len(turns)
            db = os.path.join(tmp, f"d{k}.db")
            engine = open_engine(db, extraction)
            filed = ingest_turns(engine, turns)
            d = Dialogue(engine, turns, filed)
            engine.close()
            os.remove(db)
            for suffix in ("-wal", "-shm"):
                if os.path.exists(db + suffix):
                    os.remove(db + suffix)
            for m, i in filed:
                kinds[m["content"]["type"]] += 1
                filed_all.append((record_text(m, d.names), f"{turns[i][0]}: {turns[i][1]}"))
            for rel in relations:
                for rtype in rel["r"]:
                    if rtype not in TYPE_PREDICATES:
                        continue
                    per_type[rtype][1] += 1
                    if d.found(rtype, rel["x"], rel["y"]):
                        per_type[rtype][0] += 1
    return per_type, filed_all, kinds, n_turns, time.perf_counter() - t0


def run_locomo(folder, extraction):
    filed_all = []
    kinds = collections.Counter()
    n_turns = 0
    t0 = time.perf_counter()
    with tempfile.TemporaryDirectory(dir=scratch_dir()) as tmp:
        for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
            conv = json.load(open(path, encoding="utf-8"))
            turns = []
            n = 1
            while f"session_{n}" in conv:
                for t in conv[f"session_{n}"]:
                    turns.append((t["speaker"], t["text"]))
                n += 1
            n_turns += len(turns)
            db = os.path.join(tmp, os.path.basename(path) + ".db")
            engine = open_engine(db, extraction)
            filed = ingest_turns(engine, turns)
            names = {p["id"]: p["name"] for p in engine.list_people()}
            engine.close()
            for m, i in filed:
                kinds[m["content"]["type"]] += 1
                filed_all.append((record_text(m, names), f"{turns[i][0]}: {turns[i][1]}"))
    return filed_all, kinds, n_turns, time.perf_counter() - t0


def print_sample(filed, n, seed):
    if not filed or n <= 0:
        return
    rng = random.Random(seed)
    picks = rng.sample(range(len(filed)), min(n, len(filed)))
    print(f"  sample of {len(picks)} filed records (seed {seed}), with the turn that filed each:")
    for j, i in enumerate(sorted(picks), 1):
        rec, turn = filed[i]
        turn = turn if len(turn) <= 220 else turn[:217] + "..."
        print(f"  {j:3d}. {rec}\n       <- {turn}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lang", choices=["en", "zh", "both"], default="both")
    ap.add_argument("--dialogre", default=DEFAULT_DIALOGRE)
    ap.add_argument("--locomo", default=DEFAULT_LOCOMO, help="LoCoMo folder; '' to skip")
    ap.add_argument("--extraction", choices=["specified", "full", "both"], default=None,
                    help="both: the phrase rules alone, then with the reader, in one run")
    ap.add_argument("--sample", type=int, default=50)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--limit", type=int, default=0, help="first N dialogues only")
    args = ap.parse_args()

    modes = ["specified", "full"] if args.extraction == "both" else [args.extraction]
    for mode in modes:
        run_mode(args, mode)
    return 0


def run_mode(args, extraction):
    print(f"\n#### extraction: {extraction or '(build default)'}")
    langs = {"en": ["en"], "zh": ["zh"], "both": ["en", "zh"]}[args.lang]
    for lang in langs:
        path = os.path.join(args.dialogre, "en-dev.json" if lang == "en" else "cn-dev.json")
        per_type, filed, kinds, n_turns, secs = run_dialogre(path, extraction, args.limit)
        found = sum(v[0] for v in per_type.values())
        total = sum(v[1] for v in per_type.values())
        print(f"\nDialogRE dev [{lang}]: {n_turns} turns, {secs:.1f} s")
        print(f"  records filed: {len(filed)} ({', '.join(f'{k} {v}' for k, v in sorted(kinds.items()))})")
        print(f"  labels found: {found} of {total} = {found / max(total, 1):.3f}")
        for rtype in sorted(per_type, key=lambda t: -per_type[t][1]):
            f, t = per_type[rtype]
            print(f"    {rtype:28s} {f:4d} / {t:4d}  {f / max(t, 1):.3f}")
        print_sample(filed, args.sample, args.seed)

    if args.locomo and args.lang in ("en", "both") and os.path.isdir(args.locomo):
        filed, kinds, n_turns, secs = run_locomo(args.locomo, extraction)
        print(f"\nLoCoMo dev: {n_turns} turns, {secs:.1f} s")
        per20 = 20 * len(filed) / max(n_turns, 1)
        print(f"  records filed: {len(filed)} ({', '.join(f'{k} {v}' for k, v in sorted(kinds.items()))})"
              f", {per20:.2f} per 20 turns")
        print_sample(filed, args.sample, args.seed)


if __name__ == "__main__":
    sys.exit(main())
