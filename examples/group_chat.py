"""A bot serving three people in two shared channels and their direct messages.

Usage: python examples/group_chat.py [DB_PATH]

Each person is introduced once with an identity per channel they write in; every message is
ingested with its sender. The engine reads what each person states in any sentence (a job said
in passing, an allergy, a diet, relatives and pets by name) and files it as theirs, so one person's
new city never replaces another's, and each person's context (scoped to the shared channel
plus their own direct messages) shows their own knowledge first, under their name.
"""
import sys
import tempfile

from norvex_python import PyNorvex

PEOPLE = {  # user id -> (name, channels they write in)
    "maya": ("Maya", ["team", "family", "dm-maya"]),
    "omar": ("Omar", ["team", "dm-omar"]),
    "li": ("Li", ["team", "family"]),
}

CHAT = [  # (channel, sender, text)
    ("team", "maya", "I live in Berlin"),
    ("team", "omar", "I live in Ottawa."),
    ("team", "li", "我住在深圳"),
    ("team", "li", "我叫李明"),
    ("dm-maya", "maya", "I am allergic to peanuts, please remember that"),
    ("dm-maya", "maya", "My favorite color is green"),
    ("dm-omar", "omar", "I love shawarma"),
    ("team", "omar", "I work for Acme Corp."),
    ("family", "li", "我最喜欢的颜色是蓝色"),
    ("team", "omar", "I moved to Toronto"),
    ("family", "maya", "my birthday is on June 3"),
    ("team", "omar", "long shift today, I'm a nurse at St Mary's now"),
    ("dm-maya", "maya", "my sister Amira is visiting next week"),
    ("dm-omar", "omar", "Karim is my brother, he says hi"),
    ("family", "maya", "lol my cat Mochi knocked the plant over again"),
    ("dm-omar", "omar", "oh and I'm vegetarian btw"),
    ("team", "omar", "Do you live in Berlin too?"),  # a question: nothing filed
    ("team", "maya", "I don't work at Acme anymore"),  # a negation: nothing filed
]


def main():
    db_path = sys.argv[1] if len(sys.argv) > 1 else tempfile.mktemp(suffix=".db")
    with PyNorvex(db_path) as engine:
        ids = {}
        for user, (name, channels) in PEOPLE.items():
            ids[user] = engine.add_person(name, channels[0], user)
            for channel in channels[1:]:
                engine.link_identity(ids[user], channel, user)
        for channel, sender, text in CHAT:
            engine.ingest(text, channel, user_id=sender)

        for user, (name, channels) in PEOPLE.items():
            own_dm = [c for c in channels if c.startswith("dm-")]
            scope = ["team", *own_dm]
            print(f"===== {name}, answered in #team (scope {scope})")
            print(engine.get_context(400, person_id=ids[user], channels=scope))
            question = "where do I live"
            print(f"\n  search({question!r}, person_id={name}):")
            for _, score, summary in engine.search(
                "live lives_in", 3, person_id=ids[user], channels=scope
            ):
                print(f"    {score:.2f}  {summary}")
            print()

        print("===== what is Li allergic to? (search scoped to Li: nothing, as it should be)")
        print(engine.search("allergic", 3, person_id=ids["li"]) or "  no matches")

        print("\n===== where did Omar live before Toronto? (his history of lives_in)")
        for m in engine.history(person_id=ids["omar"], predicate="lives_in"):
            until = m["valid_until"].strftime("%H:%M:%S.%f") if m["valid_until"] else "now"
            print(f"  {m['content']['object']:<10} from {m['valid_from']:%H:%M:%S.%f} until {until}")


if __name__ == "__main__":
    main()
