"""Query parameters: ``$name`` placeholders in a query's text, replaced by Cypher literals.

The protocol carries only the text of a query, so the client writes each parameter's value into
the text itself, as a literal that no lexer can read as anything else:

- A placeholder is ``$`` followed by a name (a letter or ``_``, then letters, digits or ``_``),
  outside string literals (single or double quoted, with backslash escapes), backtick-quoted
  names and comments (``//`` to the end of the line, ``/* ... */``). A ``$`` that starts no name
  is left as it is. Every placeholder needs a value; parameters the query does not use are
  allowed.
- Values are written by a closed table; any other type raises ``TypeError``:

        ==============================================  ===========================================
        value                                           written as
        ==============================================  ===========================================
        ``None``                                        ``null``
        ``bool``, ``numpy.bool_``                       ``true`` / ``false``
        ``int``, NumPy integers (within int64)          ``42``; a negative one in parentheses,
                                                        ``(-42)``, so that no operator next to the
                                                        placeholder binds tighter than its sign
        ``float``, NumPy floats (finite)                the shortest text that reads back as the
                                                        same double, always with ``.`` or an
                                                        exponent (``1.0``, ``1e+300``); negative
                                                        ones in parentheses, as integers
        ``str``                                         a single-quoted literal (below)
        ``list``, ``tuple``, 1-D NumPy arrays           ``[v1, v2, ...]``, nested as deep as wanted
        ``dict`` with ``str`` keys                      ``{key: v, ...}``; each key a plain name
                                                        (ASCII letter or ``_``, then ASCII letters,
                                                        digits or ``_``)
        ==============================================  ===========================================

- A string literal never holds a raw quote or backslash: ``'`` is written ``\\u0027``, ``\\`` is
  written ``\\u005C``, and control characters (C0, DEL, C1) and the separators U+2028 and U+2029
  as ``\\uXXXX``. A hex digit right after such an escape is escaped too (and so on), so that a
  lexer that reads ``\\u`` with eight digits still ends each escape after four. A lexer that
  honours Cypher's escapes reads back the exact value; one that does not reads other characters,
  but can never leave the literal. Lone surrogates raise ``ValueError``.

Labels, relationship types and property keys cannot be parameters in Cypher; see
``quote_identifier`` for names the application chooses from a known set.
"""

from __future__ import annotations

import math
import re
from collections.abc import Mapping, Sequence
from typing import TypeAlias, Union

import numpy as np

__all__ = ["ParameterValue", "Parameters", "render_query", "quote_identifier"]

# What a parameter may hold (checked again when it is written: a Sequence of the typing's
# sense that is not a list, tuple or 1-D array, such as bytes, is refused there).
ParameterValue: TypeAlias = Union[
    None, bool, int, float, str, np.bool_, np.integer, np.floating, np.ndarray,
    Sequence["ParameterValue"], Mapping[str, "ParameterValue"],
]
Parameters: TypeAlias = Mapping[str, ParameterValue]

# The query text, as the places where a placeholder cannot be (string literals, quoted names,
# comments, each possibly unterminated at the end of the text) and the placeholders themselves.
# Only a match of the last alternative is a placeholder; the others are skipped whole.
_QUERY_TOKENS = re.compile(
    r"'[^'\\]*(?:\\.[^'\\]*)*'?"
    r'|"[^"\\]*(?:\\.[^"\\]*)*"?'
    r"|`[^`]*`?"
    r"|//[^\n]*"
    r"|/\*.*?(?:\*/|\Z)"
    r"|\$([^\W\d]\w*)",
    re.DOTALL,
)
# A character that a string literal writes as an escape, and the hex digits that follow it
# (escaped too, so that no escape is followed by a raw hex digit).
_ESCAPED_RUN = re.compile("[\x00-\x1f\x7f-\x9f'\\\\\u2028\u2029][0-9A-Fa-f]*")
_SURROGATE = re.compile("[\ud800-\udfff]")
_PLAIN_KEY = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1
_WRITTEN_TYPES = ("None, bool, int, float, str, list, tuple, 1-D NumPy arrays and dicts with "
                  "str keys")


class _Unwritable(Exception):
    """A value (or a part of it, at `path`) that no literal writes; raised as `error_class`
    once the parameter's name is known."""

    def __init__(self, error_class: type[Exception], text: str) -> None:
        super().__init__(text)
        self.error_class = error_class
        self.text = text
        self.path: list[str] = []


def render_query(query: str, parameters: Parameters | None) -> str:
    """``query`` with each ``$name`` placeholder replaced by the literal of
    ``parameters[name]``; ``query`` itself when ``parameters`` is None. Raises ``ValueError``
    for a placeholder without a value or a value no literal holds (an integer outside int64, a
    NaN, a lone surrogate, a dict key that is not a plain name), ``TypeError`` for a value of a
    type that is not written (see the module)."""
    if parameters is None:
        return query
    if not isinstance(query, str):
        raise TypeError(f"the query must be a str, not {type(query).__name__}")
    if not isinstance(parameters, Mapping):
        raise TypeError("parameters must be a mapping from names to values, not "
                        f"{type(parameters).__name__}")
    pieces: list[str] = []
    written: dict[str, str] = {}
    start = 0
    for match in _QUERY_TOKENS.finditer(query):
        name = match.group(1)
        if name is None:
            continue
        literal = written.get(name)
        if literal is None:
            literal = written[name] = _parameter_literal(name, parameters)
        pieces.append(query[start:match.start()])
        pieces.append(literal)
        start = match.end()
    if not pieces:
        return query
    pieces.append(query[start:])
    return "".join(pieces)


def _parameter_literal(name: str, parameters: Parameters) -> str:
    try:
        value = parameters[name]
    except KeyError:
        raise ValueError(f"Query parameter ${name} has no value: parameters holds no "
                         f"{name!r}") from None
    try:
        return _literal(value)
    except _Unwritable as unwritable:
        where = "".join(reversed(unwritable.path))
        at = f" (at {where})" if where else ""
        raise unwritable.error_class(
            f"Query parameter ${name}{at}: {unwritable.text}") from None
    except RecursionError:
        raise ValueError(f"Query parameter ${name}: its value is nested too deeply to be "
                         "written") from None


def _literal(value: object) -> str:
    # The common types first, by exact type; subclasses and NumPy types below.
    kind = type(value)
    if kind is str:
        return _string_literal(value)  # type: ignore[arg-type]
    if kind is int:
        return _int_literal(value)  # type: ignore[arg-type]
    if kind is float:
        return _float_literal(value)  # type: ignore[arg-type]
    if value is None:
        return "null"
    if isinstance(value, (bool, np.bool_)):
        return "true" if value else "false"
    if isinstance(value, (int, np.integer)):
        return _int_literal(int(value))
    if isinstance(value, (float, np.floating)):
        number = float(value)
        if isinstance(value, np.floating) and value.dtype.itemsize > 8 and number != value:
            raise _Unwritable(ValueError, f"a {value.dtype} that no double holds exactly has "
                                          "no Cypher literal")
        return _float_literal(number)
    if isinstance(value, str):
        return _string_literal(str(value))
    if isinstance(value, np.ndarray):
        if value.ndim != 1:
            raise _Unwritable(TypeError, f"a NumPy array of {value.ndim} dimensions is not "
                                         "written (only 1-D arrays are lists)")
        return _list_literal(value.tolist() if value.dtype != object else list(value))
    if isinstance(value, (list, tuple)):
        return _list_literal(value)
    if isinstance(value, Mapping):
        return _map_literal(value)
    type_name = (kind.__qualname__ if kind.__module__ == "builtins"
                 else f"{kind.__module__}.{kind.__qualname__}")
    raise _Unwritable(TypeError, f"a value of type {type_name} is not written as a Cypher "
                                 f"literal (the types written: {_WRITTEN_TYPES})")


def _int_literal(value: int) -> str:
    if not _INT64_MIN <= value <= _INT64_MAX:
        raise _Unwritable(ValueError, "an integer outside int64 (-2**63 to 2**63-1) has no "
                                      "Cypher literal")
    return str(value) if value >= 0 else f"({value})"


def _float_literal(value: float) -> str:
    if not math.isfinite(value):
        raise _Unwritable(ValueError, "NaN and the infinities have no Cypher literal")
    text = repr(value)  # the shortest text that reads back as the same double
    return text if not text.startswith("-") else f"({text})"


def _escape_run(match: re.Match[str]) -> str:
    return "".join([f"\\u{ord(character):04X}" for character in match.group()])


def _string_literal(value: str) -> str:
    if value.isascii() and value.isprintable():
        # No control character; only a quote or a backslash needs an escape.
        if "'" not in value and "\\" not in value:
            return f"'{value}'"
    else:
        surrogate = _SURROGATE.search(value)
        if surrogate is not None:
            raise _Unwritable(ValueError, f"a string holding a lone surrogate "
                                          f"(U+{ord(surrogate.group()):04X}) is not text")
    return f"'{_ESCAPED_RUN.sub(_escape_run, value)}'"


def _list_literal(values: Sequence[object]) -> str:
    parts = []
    for index, item in enumerate(values):
        try:
            parts.append(_literal(item))
        except _Unwritable as unwritable:
            unwritable.path.append(f"[{index}]")
            raise
    return f"[{', '.join(parts)}]"


def _map_literal(values: Mapping[object, object]) -> str:
    parts = []
    for key, item in values.items():
        if not isinstance(key, str):
            raise _Unwritable(ValueError, f"a dict key of type {type(key).__name__} is not "
                                          "written (keys are str)")
        if not _PLAIN_KEY.fullmatch(key):
            raise _Unwritable(ValueError, f"the dict key {_shown(key)} is not a plain name "
                                          "(an ASCII letter or _, then ASCII letters, digits "
                                          "or _)")
        try:
            parts.append(f"{key}: {_literal(item)}")
        except _Unwritable as unwritable:
            unwritable.path.append(f"[{key!r}]")
            raise
    return f"{{{', '.join(parts)}}}"


def _shown(text: str) -> str:
    """A caller's text in a message: its repr, cut to 40 characters."""
    shown = repr(text)
    return shown if len(shown) <= 40 else shown[:37] + "..."


# Characters no quoted name may hold: NUL and the other controls, the line separators, and the
# backslash, with which some lexers start an escape (\u0060 is a backtick) inside quoted names.
_UNQUOTABLE = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\\\\\ud800-\udfff]")


def quote_identifier(name: str) -> str:
    """``name`` as a backtick-quoted Cypher name (a label, relationship type or property key),
    backticks doubled. Raises ``ValueError`` for an empty name and one holding a control
    character (NUL included), U+2028/U+2029, a lone surrogate or a backslash (some lexers read
    escapes such as ``\\u0060`` inside quoted names).

    For names the application chooses from a set it knows, not for arbitrary user input: a
    quoted name cannot change the structure of the query, but it still names whatever label or
    key the caller passed."""
    if not isinstance(name, str):
        raise TypeError(f"the name must be a str, not {type(name).__name__}")
    if not name:
        raise ValueError("An empty name cannot be quoted")
    bad = _UNQUOTABLE.search(name)
    if bad is not None:
        raise ValueError(f"The name {_shown(name)} holds U+{ord(bad.group()):04X}, which no "
                         "quoted name may hold (control characters, line separators, "
                         "surrogates, backslashes)")
    return "`" + name.replace("`", "``") + "`"
