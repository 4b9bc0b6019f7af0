"""Result values as JSON and as the short texts of a table.

The values come from a stream's dataframes as ``query()`` makes them (NumPy arrays, lists,
dicts, None for nulls) or from Arrow arrays' ``to_pylist()``; the protocol type of the column
(``dtypes``) says what a number means where the Python value cannot (Bool columns arrive as
uint8).

JSON has no NaN, no infinities and no bytes. The choices:

* 64-bit integers are written whole (a consumer that reads numbers as doubles loses digits
  beyond 2**53);
* NaN and the infinities of Double values are the strings ``"NaN"``, ``"Infinity"`` and
  ``"-Infinity"`` (as in Protocol Buffers' JSON mapping);
* embeddings are arrays of numbers, each the shortest decimal that reads back as the same 32-bit
  float (``0.1``, not ``0.10000000149011612``);
* entity lists are arrays of ``{"type": "node" | "edge", "id": n}``; list values are arrays, their
  elements as above;
* bytes (which no query result holds today) are base64 text.
"""

from __future__ import annotations

import base64
import json
import math
import re
from collections.abc import Sequence
from typing import Any

import numpy as np

from quorixproto.display import MIXED_LIST_CHILDREN

__all__ = ["json_value", "column_values", "display_text", "json_text", "printable",
           "NUMERIC_DTYPES"]

# Protocol types whose values are numbers (right-aligned in a table).
NUMERIC_DTYPES = frozenset({"Int64", "UInt64", "Double"})

_SPECIAL_FLOATS = {"nan": "NaN", "inf": "Infinity", "-inf": "-Infinity"}


def _float(value: float) -> float | str:
    if math.isfinite(value):
        return value
    return _SPECIAL_FLOATS[repr(float(value))]


def _float32_values(values: np.ndarray) -> list[float | str]:
    # NumPy prints a float32 as the shortest decimal that reads back as the same float32;
    # read as a double, that decimal's repr is the same short text.
    return [_float(float(text)) for text in values.astype(np.float32).astype(str)]


def json_value(value: Any) -> Any:
    """``value`` as something ``json.dumps`` writes without NaN (see the module's choices)."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, (int, np.integer)) and not isinstance(value, np.bool_):
        return int(value)
    if isinstance(value, np.bool_):
        return bool(value)
    if isinstance(value, np.float32):
        return _float32_values(np.array([value]))[0]
    if isinstance(value, (float, np.floating)):
        return _float(float(value))
    if isinstance(value, np.ndarray):
        if value.dtype == np.float32:
            return _float32_values(value)
        return [json_value(item) for item in value.tolist()]
    if isinstance(value, dict):
        return {str(key): json_value(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_value(item) for item in value]
    if isinstance(value, (bytes, bytearray, memoryview)):
        return base64.b64encode(bytes(value)).decode("ascii")
    return str(value)


def unmixed(value: Any) -> Any:
    """A list value read from Arrow as the plain value it stands for: an element of a depth of
    several types is a struct with exactly one child set (mixed_lists="struct")."""
    if isinstance(value, list):
        return [unmixed(item) for item in value]
    if isinstance(value, dict) and value and value.keys() <= MIXED_LIST_CHILDREN:
        present = [item for item in value.values() if item is not None]
        if len(present) == 1:
            return unmixed(present[0])
    return value


def column_values(values: Sequence[Any] | np.ndarray, dtype: str) -> list[Any]:
    """One column of a dataframe as a list of JSON-ready values (see ``json_value``)."""
    if dtype == "Bool":
        return [None if value is None else bool(value) for value in values]
    if dtype == "Embedding":
        return [None if value is None else _float32_values(np.asarray(value))
                for value in values]
    if isinstance(values, np.ndarray):
        if values.dtype.kind in "iu":
            return list(values.tolist())
        if values.dtype.kind == "f":
            if bool(np.isfinite(values).all()):
                return list(values.tolist())
            return [_float(value) for value in values.tolist()]
        if values.dtype.kind == "b":
            return list(values.tolist())
    return [json_value(value) for value in values]


def json_text(value: Any) -> str:
    """A JSON-ready value as compact JSON text (non-ASCII characters kept)."""
    return json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(", ", ": "))


# Characters that would drive a terminal or break a table row: C0 and C1 controls, DEL, the
# line and paragraph separators, and the bidirectional embeddings, overrides and isolates (which
# reorder the text after them as it is shown).
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\u202a-\u202e\u2066-\u2069]")
_CONTROL_BUT_TAB = re.compile("[\x00-\x08\x0a-\x1f\x7f-\x9f\u2028\u2029\u202a-\u202e"
                              "\u2066-\u2069]")
_NAMED_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escape(found: re.Match[str]) -> str:
    character = found.group()
    named = _NAMED_ESCAPES.get(character)
    if named is not None:
        return named
    code = ord(character)
    return f"\\x{code:02x}" if code < 0x20 else f"\\u{code:04x}"


def printable(text: str, *, keep_tabs: bool = False) -> str:
    """``text`` with every character that could drive a terminal or break a line escaped, so
    that server text can be shown to a person: ``\\n``, ``\\r``, ``\\t`` and ``\\x1b`` for
    C0 controls, ``\\u007f``, ``\\u009b`` and ``\\u202e`` for DEL, C1 controls, the line and
    paragraph separators and the bidirectional controls. The ``\\u`` form is JSON's own escape
    too, so that JSON text (whose strings hold no C0 control) stays valid JSON of the same
    values once escaped. ``keep_tabs`` leaves tabs as they are (in CSV, where they do no harm;
    a table cell must stay one aligned line)."""
    if text.isascii() and text.isprintable():
        return text
    return (_CONTROL_BUT_TAB if keep_tabs else _CONTROL).sub(_escape, text)


def shortened(text: str, width: int) -> str:
    """``text`` cut to ``width`` characters, the last one an ellipsis when it was longer."""
    return text if len(text) <= width else text[:max(width - 1, 0)] + "…"


def _entity_text(entry: Any) -> str:
    if isinstance(entry, dict) and set(entry) == {"type", "id"}:
        return f"{entry['type']} {entry['id']}"
    return json_text(json_value(entry))


def display_text(value: Any, dtype: str, width: int) -> str:
    """A JSON-ready value (as ``column_values`` makes them) as a table cell: NULL for a null,
    strings as they are, entity lists as ``[node 1, edge 10]``, other values as compact JSON;
    control characters escaped, cut to ``width`` characters."""
    if value is None:
        text = "NULL"
    elif isinstance(value, bool):
        text = "true" if value else "false"
    elif isinstance(value, str):
        text = value
    elif dtype == "EntityList" and isinstance(value, list):
        text = "[" + ", ".join(_entity_text(entry) for entry in value) + "]"
    else:
        text = json_text(value)
    return shortened(printable(text), width)
