"""An independent reader of Cypher literals, for the tests of query parameters: it reads one
literal (null, booleans, numbers, strings with every Cypher escape, lists, maps) from a text and
says where it ends, and two stricter lexers check what a literal may hold."""

import re

_ESCAPES = {"\\": "\\", "'": "'", '"': '"', "b": "\b", "f": "\f", "n": "\n", "r": "\r",
            "t": "\t"}
_NUMBER = re.compile(r"-?(?:\d+\.\d*(?:[eE][+-]?\d+)?|\d+[eE][+-]?\d+|\d+)")
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_HEX = "0123456789abcdefABCDEF"


class LiteralError(ValueError):
    pass


def read_literal(text: str, at: int = 0, *, greedy_escapes: bool = False) -> tuple[object, int]:
    """The value of the literal that starts at `at`, and where it ends. With `greedy_escapes`
    a \\u escape takes eight hex digits when eight follow (as a lexer that reads \\U-style
    escapes after \\u would)."""
    if text.startswith("null", at):
        return None, at + 4
    if text.startswith("true", at):
        return True, at + 4
    if text.startswith("false", at):
        return False, at + 5
    if text.startswith("(-", at):  # a negative number, parenthesised
        value, end = read_literal(text, at + 1, greedy_escapes=greedy_escapes)
        if not isinstance(value, (int, float)) or isinstance(value, bool) or \
                not text.startswith(")", end):
            raise LiteralError(f"bad parenthesised number at {at}")
        return value, end + 1
    if text.startswith("'", at):
        return _read_string(text, at + 1, greedy_escapes)
    if text.startswith("[", at):
        items: list[object] = []
        at += 1
        while not text.startswith("]", at):
            if items:
                at = _expect(text, at, ", ")
            item, at = read_literal(text, at, greedy_escapes=greedy_escapes)
            items.append(item)
        return items, at + 1
    if text.startswith("{", at):
        entries: dict[str, object] = {}
        at += 1
        while not text.startswith("}", at):
            if entries:
                at = _expect(text, at, ", ")
            name = _NAME.match(text, at)
            if name is None:
                raise LiteralError(f"no key at {at}")
            at = _expect(text, name.end(), ": ")
            entries[name.group()], at = read_literal(text, at, greedy_escapes=greedy_escapes)
        return entries, at + 1
    number = _NUMBER.match(text, at)
    if number is None:
        raise LiteralError(f"no literal at {at}: {text[at:at + 20]!r}")
    digits = number.group()
    if digits.startswith("-") and not text.startswith("(", at - 1):
        raise LiteralError(f"a bare negative number at {at}")
    is_float = any(c in digits for c in ".eE")
    return (float(digits) if is_float else int(digits)), number.end()


def _expect(text: str, at: int, separator: str) -> int:
    if not text.startswith(separator, at):
        raise LiteralError(f"expected {separator!r} at {at}")
    return at + len(separator)


def _read_string(text: str, at: int, greedy: bool) -> tuple[str, int]:
    out = []
    while True:
        if at >= len(text):
            raise LiteralError("unterminated string")
        c = text[at]
        if c == "'":
            return "".join(out), at + 1
        if c != "\\":
            out.append(c)
            at += 1
            continue
        kind = text[at + 1:at + 2]
        if kind in _ESCAPES:
            out.append(_ESCAPES[kind])
            at += 2
        elif kind in ("u", "U"):
            width = 4 if kind == "u" else 8
            if greedy and kind == "u" and all(h in _HEX for h in text[at + 2:at + 10]) and \
                    len(text[at + 2:at + 10]) == 8:
                width = 8
            digits = text[at + 2:at + 2 + width]
            if len(digits) != width or not all(h in _HEX for h in digits):
                raise LiteralError(f"bad escape at {at}")
            out.append(chr(int(digits, 16)))
            at += 2 + width
        else:
            raise LiteralError(f"unknown escape \\{kind} at {at}")


def string_end_ignoring_escapes(text: str, at: int) -> int:
    """Where a lexer that knows no backslash escapes ends the string literal opened at `at`
    (just past its closing quote)."""
    end = text.index("'", at + 1)
    return end + 1


def unsafe_characters(literal: str) -> list[str]:
    """What in a rendered string literal (delimiters included) could end it early or start an
    escape that is not a four-digit \\u: quotes but the delimiters, a backslash not starting
    \\u and four hex digits, a raw hex digit right after such an escape, a raw control."""
    found = []
    body = literal[1:-1]
    if not (literal.startswith("'") and literal.endswith("'")):
        found.append("delimiters")
    index = 0
    after_escape = False
    while index < len(body):
        c = body[index]
        if c == "\\":
            digits = body[index + 2:index + 6]
            if body[index + 1:index + 2] != "u" or len(digits) != 4 or \
                    not all(h in _HEX for h in digits):
                found.append(f"backslash at {index}")
                index += 1
                continue
            index += 6
            after_escape = True
            continue
        if c == "'":
            found.append(f"quote at {index}")
        elif after_escape and c in _HEX:
            found.append(f"hex digit after an escape at {index}")
        elif ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F or c in "\u2028\u2029":
            found.append(f"control U+{ord(c):04X} at {index}")
        after_escape = False
        index += 1
    return found
