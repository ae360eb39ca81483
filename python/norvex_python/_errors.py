"""The exceptions the engine raises. Every one is a RuntimeError carrying the same text it
always has ("Not found: ...", "Invalid input: ...", "Storage error: ..."), so code that
catches RuntimeError or reads the text keeps working; a program that wants to tell the
failures apart catches a class instead."""


class NorvexError(RuntimeError):
    """An operation of the engine failed. The base of the classes below."""


class InvalidInput(NorvexError):
    """An argument the engine refused: "Invalid input: ...", "Invalid UUID: ...", an unknown
    tier, a malformed date-time text. (Arguments of the wrong type or out of range for their
    kind stay TypeError, ValueError and OverflowError.)"""


class NotFound(NorvexError):
    """What the call names does not exist: "Not found: ..."."""


class StorageError(NorvexError):
    """The store failed or refused the operation: "Storage error: ..."."""


class ReadOnly(StorageError):
    """A write refused because the store is open read-only: "Storage error: cannot
    {operation}: {store} is open read-only ({reason})"."""


class Closed(NorvexError):
    """A call on an engine that is closed (or closing): "the engine is closed"."""


# Shown and pickled as the package's own names (norvex_python.NotFound), where callers find them.
for _cls in (NorvexError, InvalidInput, NotFound, StorageError, ReadOnly, Closed):
    _cls.__module__ = "norvex_python"
del _cls

__all__ = ["NorvexError", "InvalidInput", "NotFound", "StorageError", "ReadOnly", "Closed"]
