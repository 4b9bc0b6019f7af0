"""Framing of QuorixDB protocol messages and the chunked HTTP response that carries them.

Written in Python from the documented wire format, independently of the client, so that the
client's reader is tested against a second implementation. Payload contents are not built
here (``quorixproto.testing.encoder`` makes them); these functions take payload bytes.

The wire format:

* A message is a 5-byte header - the type (1 byte) and the payload length (uint32,
  little-endian) - followed by exactly that many payload bytes.
* The response is ``HTTP/1.1 200`` with a chunked body in which every chunk carries exactly one
  message: a size line of exactly 8 hex digits and CR LF, the message, CR LF. The body ends
  with the size line ``00000000``, CR LF, and a final CR LF (no trailer fields).

    from quorixproto.testing import wire

    body = wire.chunked_response([(wire.MessageType.CHUNK_END, b""),
                                  (wire.MessageType.END, struct.pack("<f", 1.5))])
    server.add_reply(Reply(body, piece_size=1))

Faults are built from the same parts: ``proto_header`` takes any type byte and any length (so a
header may disagree with its chunk), ``raw_head``/``padded_head`` give any status line and head
size, ``raw_chunk`` any size-line text, declared size and terminator, ``last_chunk`` a trailer.
Cutting a response short or delivering it in small pieces is ``Reply(close_after=...,
piece_size=...)`` of ``quorixproto.testing.server``.
"""

from __future__ import annotations

from collections.abc import Iterable
from enum import IntEnum

__all__ = [
    "MessageType", "HEADER_SIZE", "MAX_WIRE_SIZE", "SIZE_LINE_DIGITS", "MAX_HEAD_SIZE", "CRLF",
    "LAST_CHUNK", "DEFAULT_HEADERS",
    "proto_header", "message", "messages",
    "response_head", "raw_head", "padded_head",
    "size_line", "chunk", "raw_chunk", "last_chunk", "chunked_body", "chunked_response",
]


class MessageType(IntEnum):
    """Message type codes (byte 0 of a message header); 6-255 are not message types."""

    CHUNK_HEADER = 0
    CHUNK_DATA = 1
    CHUNK_END = 2
    END = 3
    ERROR = 4
    PROTOCOL_ERROR = 5


HEADER_SIZE = 5
MAX_WIRE_SIZE = 0xFFFFFFFF     # the largest payload length a header can carry
SIZE_LINE_DIGITS = 8
MAX_HEAD_SIZE = 1024           # the longest response head the client accepts, blank line included
CRLF = b"\r\n"
LAST_CHUNK = b"00000000\r\n\r\n"

# Header fields of a well-formed response head. The client ignores every field; these are what
# a real server would send.
DEFAULT_HEADERS: tuple[tuple[str, str], ...] = (
    ("Content-Type", "application/quorix-proto"),
    ("Transfer-Encoding", "chunked"),
)


# -- messages ---------------------------------------------------------------------------------

def proto_header(message_type: int, data_len: int) -> bytes:
    """The 5 header bytes: ``message_type`` (any byte, 0-255) and ``data_len`` (any uint32) as
    given, whether or not they describe a valid message."""
    if not 0 <= message_type <= 0xFF:
        raise ValueError(f"message type {message_type} does not fit in one byte")
    if not 0 <= data_len <= MAX_WIRE_SIZE:
        raise ValueError(f"data length {data_len} does not fit in a uint32")
    return bytes([message_type]) + data_len.to_bytes(4, "little")


def message(message_type: int, payload: bytes = b"") -> bytes:
    """One whole message: the header describing ``payload``, then the payload."""
    payload = bytes(payload)
    if len(payload) > MAX_WIRE_SIZE:
        raise ValueError(f"payload of {len(payload)} bytes exceeds the maximum wire size")
    return proto_header(message_type, len(payload)) + payload


def messages(pairs: Iterable[tuple[int, bytes]]) -> list[bytes]:
    """Frames (type, payload) pairs, such as ``encoder.response_messages`` returns, in order."""
    return [message(message_type, payload) for message_type, payload in pairs]


# -- response head ----------------------------------------------------------------------------

def _text(value: str | bytes) -> bytes:
    return value.encode("latin-1") if isinstance(value, str) else bytes(value)


def raw_head(status_line: str | bytes,
             headers: Iterable[tuple[str | bytes, str | bytes]] = ()) -> bytes:
    """A head made of exactly ``status_line``, the header fields, and the blank line. Nothing is
    checked, so any status line (no space, empty, a non-numeric code) can be sent."""
    lines = [_text(status_line)] + [_text(name) + b": " + _text(value) for name, value in headers]
    return b"".join(line + CRLF for line in lines) + CRLF


def response_head(status: int | str = 200, reason: str | bytes | None = "OK",
                  headers: Iterable[tuple[str | bytes, str | bytes]] = DEFAULT_HEADERS) -> bytes:
    """``HTTP/1.1 <status> <reason>``, the header fields and the blank line. ``reason=None``
    leaves the reason phrase (and the space before it) out; ``status`` may be a text such as
    "0200"."""
    status_line = b"HTTP/1.1 " + _text(str(status))
    if reason is not None:
        status_line += b" " + _text(reason)
    return raw_head(status_line, headers)


def padded_head(total_size: int, status_line: str | bytes = "HTTP/1.1 200 OK") -> bytes:
    """A head of exactly ``total_size`` bytes, blank line included, padded with one header
    field; for probing the head size limit (``MAX_HEAD_SIZE``)."""
    start = _text(status_line) + CRLF + b"X-Padding: "
    padding = total_size - len(start) - 2 * len(CRLF)
    if padding < 0:
        raise ValueError(f"a padded head with this status line needs at least "
                         f"{len(start) + 2 * len(CRLF)} bytes, not {total_size}")
    return start + b"p" * padding + CRLF + CRLF


# -- chunks -----------------------------------------------------------------------------------

def size_line(size: int, *, lowercase: bool = False) -> bytes:
    """The fixed-width size line: 8 hex digits (upper case unless ``lowercase``), CR LF."""
    if not 0 <= size <= 0xFFFFFFFF:
        raise ValueError(f"chunk size {size} does not fit in {SIZE_LINE_DIGITS} hex digits")
    digits = f"{size:08x}" if lowercase else f"{size:08X}"
    return digits.encode("ascii") + CRLF


def chunk(message_bytes: bytes, *, lowercase: bool = False) -> bytes:
    """One chunk carrying ``message_bytes`` (normally one framed message)."""
    return size_line(len(message_bytes), lowercase=lowercase) + bytes(message_bytes) + CRLF


def raw_chunk(data: bytes, *, size_text: str | bytes | None = None,
              declared_size: int | None = None, terminator: bytes = CRLF) -> bytes:
    """A chunk that may be malformed: the size line is ``size_text`` exactly as given (any
    width, any characters), else the 8-digit line of ``declared_size`` (which may differ from
    ``len(data)``), else the true size; ``terminator`` replaces the CR LF after the data."""
    if size_text is not None:
        line = _text(size_text) + CRLF
    else:
        line = size_line(len(data) if declared_size is None else declared_size)
    return line + bytes(data) + bytes(terminator)


def last_chunk(trailer: bytes = b"") -> bytes:
    """The last chunk; a ``trailer`` (for example ``b"X-Trailer: 1\\r\\n"``) makes it one the
    client refuses, since the body must end with the bare CR LF."""
    return SIZE_LINE_DIGITS * b"0" + CRLF + bytes(trailer) + CRLF


def chunked_body(message_list: Iterable[bytes], *, last: bool = True) -> bytes:
    """One chunk per message, then the last chunk (left out with ``last=False``)."""
    body = b"".join(chunk(m) for m in message_list)
    return body + LAST_CHUNK if last else body


def chunked_response(pairs: Iterable[tuple[int, bytes]], *, head: bytes | None = None,
                     last: bool = True) -> bytes:
    """A whole response: ``head`` (default: ``response_head()``), one chunk per framed
    (type, payload) pair, and the last chunk (left out with ``last=False``)."""
    return (response_head() if head is None else bytes(head)) + \
        chunked_body(messages(pairs), last=last)
