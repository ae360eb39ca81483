"""A host's own reader of messages: the records that ``PyNorvex(extractor=fn)`` gets from `fn`
for every message it stores, and that ``ingest(..., facts=[...])`` takes directly, checked
and put in the one form the engine files.

What a reader returns is an iterable (a list, a tuple, a generator; None for nothing) of
records, each one of:

- a fact: ``(subject, predicate, object)`` or ``(subject, predicate, object, confidence)``, or a
  dict with the keys ``subject``, ``predicate``, ``object`` and optionally ``confidence``;
- a preference: ``(key, value)`` or ``(key, value, confidence)`` (the third item a number), or
  a dict with the keys ``key``, ``value`` and optionally ``confidence``.

Texts are non-empty str; a confidence is a number from 0 to 1 (0.8 when not given). The
sender owns what is filed, as they own what the engine reads itself: write the subject as
"User" for what the sender says about themselves. A fact contradicting the sender's stored
fact of the same subject and predicate supersedes it.
"""
from __future__ import annotations

import math
from numbers import Real
from typing import Any, Callable, Iterable, List, Optional, Tuple

from ._errors import InvalidInput

DEFAULT_CONFIDENCE = 0.8
FACT_KEYS = ("subject", "predicate", "object")
PREFERENCE_KEYS = ("key", "value")

# ("fact", subject, predicate, object, confidence) or ("preference", key, value, confidence)
Record = Tuple[Any, ...]


def _name_of(fn: Callable[..., Any]) -> str:
    return getattr(fn, "__qualname__", None) or getattr(fn, "__name__", None) or repr(fn)


def _confidence(value: Any, where: str) -> float:
    if isinstance(value, bool) or not isinstance(value, Real):
        raise ValueError(f"{where}: confidence must be a number, got {type(value).__name__}")
    value = float(value)
    if not (math.isfinite(value) and 0.0 <= value <= 1.0):
        raise ValueError(f"{where}: confidence must be from 0 to 1, got {value!r}")
    return value


def _text(value: Any, where: str, field: str) -> str:
    if not isinstance(value, str) or not value.strip():
        raise ValueError(f"{where}: {field} must be a non-empty str, got {value!r}")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError as e:
        raise ValueError(f"{where}: {field} is not valid text ({e.reason})") from None
    return value


def _record(item: Any, where: str) -> Record:
    if isinstance(item, dict):
        unknown = set(item) - set(FACT_KEYS) - set(PREFERENCE_KEYS) - {"confidence"}
        if unknown:
            raise ValueError(f"{where}: unknown key(s) {sorted(unknown)}")
        confidence = _confidence(item.get("confidence", DEFAULT_CONFIDENCE), where)
        if all(k in item for k in FACT_KEYS) and not any(k in item for k in PREFERENCE_KEYS):
            return ("fact",) + tuple(_text(item[k], where, k) for k in FACT_KEYS) + (confidence,)
        if all(k in item for k in PREFERENCE_KEYS) and not any(k in item for k in FACT_KEYS):
            return ("preference",) + tuple(
                _text(item[k], where, k) for k in PREFERENCE_KEYS) + (confidence,)
        raise ValueError(f"{where}: a dict needs the keys subject, predicate and object (a "
                         f"fact) or key and value (a preference), got {sorted(item)}")
    if isinstance(item, (tuple, list)):
        n = len(item)
        if n == 2 or (n == 3 and isinstance(item[2], Real) and not isinstance(item[2], bool)):
            confidence = _confidence(item[2], where) if n == 3 else DEFAULT_CONFIDENCE
            return ("preference", _text(item[0], where, "key"), _text(item[1], where, "value"),
                    confidence)
        if n in (3, 4):
            confidence = _confidence(item[3], where) if n == 4 else DEFAULT_CONFIDENCE
            return ("fact",) + tuple(
                _text(v, where, k) for v, k in zip(item, FACT_KEYS)) + (confidence,)
        raise ValueError(f"{where}: a tuple holds 2 or 3 items (a preference) or 3 or 4 "
                         f"(a fact), got {n}")
    raise ValueError(f"{where}: expected a tuple or a dict, got {type(item).__name__}")


def records(found: Any, source: str) -> List[Record]:
    """`found` as records, or ValueError naming `source` and the first bad item."""
    if found is None:
        return []
    if isinstance(found, (str, bytes, dict)) or not isinstance(found, Iterable):
        raise ValueError(f"{source} must be a list of facts and preferences, got "
                         f"{type(found).__name__}")
    return [_record(item, f"{source}[{i}]") for i, item in enumerate(found)]


def extract(fn: Optional[Callable[..., Any]], given: Any, text: str, speaker: Optional[str],
            channel: str) -> List[Record]:
    """The records of one message: those given with it (``facts``), then what the host's
    reader `fn` (if any) returns for it. A reader that raises or returns something malformed
    fails the message: RuntimeError naming the reader, the original exception chained."""
    out = records(given, "argument 'facts'")
    if fn is None:
        return out
    name = _name_of(fn)
    try:
        found = fn(text, speaker, channel)
    except Exception as e:
        raise InvalidInput(f"Invalid input: extractor {name} raised {type(e).__name__}: {e}") from e
    try:
        out.extend(records(found, f"extractor {name}"))
    except ValueError as e:
        raise InvalidInput(f"Invalid input: {e}") from None
    return out
