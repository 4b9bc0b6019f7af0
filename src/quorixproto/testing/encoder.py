"""Encoder of QuorixDB result messages, written in Python independently of the client.

It produces message PAYLOADS (framing them and wrapping them in HTTP is the job of
``quorixproto.testing.wire``) and, for the same description, the result the client's ``query``
must return, so that tests compare the client against values computed from their own inputs.

A dataframe is a list of columns (see ``column_encoding`` for every value type):

    from quorixproto.testing.encoder import *

    frame = [Column("age", INT64, [31, None, 7], optional=True),
             Constant("city", STRING, "Oslo")]
    header = header_payload(frame)            # CHUNK_HEADER payload
    stream = data_stream(frame)               # CHUNK_DATA stream and its legal cut points
    payloads = stream.split_random(3, seed=1) # ... as four CHUNK_DATA payloads
    messages = response_messages(frame, time=1.5, split="all")
    expected = expected_result(frame, time=1.5)
    # after framing `messages` and serving them: assert_result_equal(client.query(q), expected)

Malformed input comes from the same pieces: ``RawColumn`` (any header codes and data bytes),
``Blob`` (embedding or node-ID-list content of any length), ``NestedList(..., value_bytes=V)``
and ``RawElement`` (wrong list value-byte counts, unknown tags), ``nested_list(depth)``,
``DataStream.split(..., check=False)`` (cuts anywhere), ``DataStream.doubtful_cuts`` (for
example right after an entity-list entry count) and ``DataStream.pieces`` (to aim inside a
particular piece), and slicing for truncated streams.
"""

from __future__ import annotations

import random
import struct
from collections.abc import Sequence
from enum import IntEnum

from quorixproto.testing.column_encoding import (
    COLUMN_CLASSES, VALUE_TYPE_NAMES, Column, ColumnClass, ColumnKind, Constant, RawColumn,
    ValueTypeCode, edge, node,
)
from quorixproto.testing.data_stream import DataStream, Piece, StreamBuilder, split_payload
from quorixproto.testing.expected_result import (
    ExpectedQueryError, ExpectedResult, assert_result_equal, expected_result, expected_time,
    schema_of,
)
from quorixproto.testing.wire import MessageType
from quorixproto.testing.list_encoding import (
    Blob, EncoderInputError, ListEmbedding, ListUInt64, NestedList, RawElement, nested_list,
)

UINT64, INT64, DOUBLE = ValueTypeCode.UINT64, ValueTypeCode.INT64, ValueTypeCode.DOUBLE
STRING, BOOL, EMBEDDING = ValueTypeCode.STRING, ValueTypeCode.BOOL, ValueTypeCode.EMBEDDING
NODE_ID_LIST, ENTITY_LIST = ValueTypeCode.NODE_ID_LIST, ValueTypeCode.ENTITY_LIST
LIST, LIST_ELEMENT = ValueTypeCode.LIST, ValueTypeCode.LIST_ELEMENT
VALUE_TYPE = ValueTypeCode.VALUE_TYPE
ID_KIND_1, ID_KIND_2 = ValueTypeCode.ID_KIND_1, ValueTypeCode.ID_KIND_2
ID_KIND_3, ID_KIND_4 = ValueTypeCode.ID_KIND_3, ValueTypeCode.ID_KIND_4
ID_KIND_5, ID_KIND_6 = ValueTypeCode.ID_KIND_5, ValueTypeCode.ID_KIND_6
COMMIT_HASH, NULL = ValueTypeCode.COMMIT_HASH, ValueTypeCode.NULL

__all__ = [
    # codes and column classes
    "ValueTypeCode", "ColumnKind", "ColumnClass", "COLUMN_CLASSES", "VALUE_TYPE_NAMES",
    "MessageType", "QueryStatus",
    "UINT64", "INT64", "DOUBLE", "STRING", "BOOL", "EMBEDDING", "NODE_ID_LIST", "ENTITY_LIST",
    "LIST", "LIST_ELEMENT", "VALUE_TYPE", "ID_KIND_1", "ID_KIND_2", "ID_KIND_3", "ID_KIND_4",
    "ID_KIND_5", "ID_KIND_6", "COMMIT_HASH", "NULL",
    # describing columns and values
    "Column", "Constant", "RawColumn", "node", "edge", "Blob", "ListUInt64", "ListEmbedding",
    "NestedList", "RawElement", "nested_list", "EncoderInputError",
    # payloads
    "header_payload", "data_stream", "DataStream", "Piece", "split_payload",
    "chunk_end_payload", "end_payload", "error_payload", "protocol_error_payload",
    "response_messages", "error_messages", "example_columns", "DEFAULT_MAX_MESSAGE_BYTES",
    # expected results
    "expected_result", "expected_time", "expected_error_message", "ExpectedResult",
    "ExpectedQueryError", "assert_result_equal",
]


class QueryStatus(IntEnum):
    """Status codes an ERROR message carries; the names are those the client reports."""

    OK = 0
    GRAPH_NOT_FOUND = 1
    PARSE_ERROR = 2
    ANALYZE_ERROR = 3
    PLAN_ERROR = 4
    EXEC_ERROR = 5
    COMMIT_NOT_FOUND = 6
    COMMIT_NOT_LOADED = 7
    CHANGE_NOT_FOUND = 8


_UINT32_MAX = (1 << 32) - 1

# The largest CHUNK_DATA payload response_messages makes unless told otherwise: well within the
# client's 1 MiB input buffer, which refuses any larger message.
DEFAULT_MAX_MESSAGE_BYTES = 256 * 1024


def header_payload(columns: Sequence, *, column_count: int | None = None) -> bytes:
    """The CHUNK_HEADER payload announcing ``columns``: a uint32 column count, then per column
    name length (uint32), value type (uint32), column kind (uint8) and the name bytes.
    ``column_count`` replaces the true count (to announce more or fewer columns than given)."""
    count = len(columns) if column_count is None else column_count
    if not 0 <= count <= _UINT32_MAX:
        raise EncoderInputError(f"column count {count} is not a uint32")
    parts = [count.to_bytes(4, "little")]
    for column in columns:
        name, value_type, kind = column.header_fields
        parts.append(struct.pack("<IIB", len(name), value_type, kind) + name)
    return b"".join(parts)


def data_stream(columns: Sequence) -> DataStream:
    """The CHUNK_DATA stream of one dataframe, with its legal cut points."""
    builder = StreamBuilder()
    for index, column in enumerate(columns):
        builder.column = index
        column.write(builder)
    return builder.finish()


def chunk_end_payload(extra: bytes = b"") -> bytes:
    """The CHUNK_END payload: empty (the client ignores whatever ``extra`` holds)."""
    return bytes(extra)


def end_payload(time: float) -> bytes:
    """The END payload: the query time as a little-endian 32-bit float."""
    try:
        return struct.pack("<f", time)
    except (OverflowError, struct.error) as error:
        raise EncoderInputError(f"query time {time!r} is not a 32-bit float: {error}") from None


def error_payload(status: int, text: str | bytes = b"") -> bytes:
    """The ERROR payload: the status byte, then the error text (str as UTF-8)."""
    if isinstance(status, bool) or not isinstance(status, int) or not 0 <= status <= 255:
        raise EncoderInputError(f"status {status!r} is not a byte")
    return bytes([status]) + _text_bytes(text)


def protocol_error_payload(text: str | bytes = b"") -> bytes:
    """The PROTOCOL_ERROR payload: the text alone."""
    return _text_bytes(text)


def expected_error_message(status: int, text: str) -> str:
    """The message of the RuntimeError that ``query`` raises for an ERROR message."""
    if not 1 <= status <= 8:
        raise ValueError(f"status {status} has no fixed report (0 is success, above 8 unnamed)")
    return f"{QueryStatus(status).name}: {text}"


def response_messages(*dataframes: Sequence, time: float | None = 0.0,
                      split: None | str | int = None, seed: int | random.Random = 0,
                      max_message_bytes: int | None = DEFAULT_MAX_MESSAGE_BYTES,
                      ) -> list[tuple[MessageType, bytes]]:
    """The (type, payload) messages of a successful response: CHUNK_HEADER with the first
    dataframe's schema; per dataframe its CHUNK_DATA messages and a CHUNK_END; then END with
    ``time`` (None leaves END out).

    ``split`` chooses the CHUNK_DATA messages of each dataframe: None sends the stream as one
    message, "all" cuts it at every legal cut point, an int n at up to n legal cut points drawn
    from ``seed``. ``max_message_bytes`` then adds the legal cut points needed so that no
    CHUNK_DATA payload is longer (``DataStream.capped_cuts``: greedy, and a stretch between two
    consecutive legal cut points that is longer than the limit goes alone into one message);
    None sets no limit. An empty stream is sent as no CHUNK_DATA message at all.
    """
    messages: list[tuple[MessageType, bytes]] = []
    if dataframes:
        first = dataframes[0]
        for index, dataframe in enumerate(dataframes[1:], start=1):
            if schema_of(dataframe) != schema_of(first):
                raise EncoderInputError(f"dataframe {index} does not have the schema of the first")
        messages.append((MessageType.CHUNK_HEADER, header_payload(first)))
    rng = seed if isinstance(seed, random.Random) else random.Random(seed)
    for dataframe in dataframes:
        stream = data_stream(dataframe)
        messages.extend((MessageType.CHUNK_DATA, payload)
                        for payload in _split(stream, split, rng, max_message_bytes) if payload)
        messages.append((MessageType.CHUNK_END, chunk_end_payload()))
    if time is not None:
        messages.append((MessageType.END, end_payload(time)))
    return messages


def error_messages(status: int, text: str | bytes = b"") -> list[tuple[MessageType, bytes]]:
    """The messages of a failed query: one ERROR message."""
    return [(MessageType.ERROR, error_payload(status, text))]


def example_columns(*, convertible_only: bool = False) -> list:
    """One column of every class a header can announce (37), with a few rows of telling values:
    nulls, empty strings and lists, extreme integers, a nested list, entity lists of several
    entries. Handy as one frame for sweeping every cut point of every class. With
    ``convertible_only`` the classes whose conversion fails (node-ID lists, optional
    constants) are left out, so that ``expected_result`` of the frame exists."""
    K = ColumnKind
    vector_rows = {
        UINT64: [0, 2**64 - 1, 7], INT64: [-(2**63), -1, 2**63 - 1], DOUBLE: [-0.0, 1.5, 1e300],
        STRING: ["", "abc", "\u00e9t\u00e9"], BOOL: [True, False, True],
        NODE_ID_LIST: [[1, 2**64 - 1], [], [3]], EMBEDDING: [[0.5, -1.0], [], [3.25]],
        ENTITY_LIST: [[node(1), edge(2)], [], [edge(3), node(4), node(5)]],
        VALUE_TYPE: ["Invalid", "Int64", "Embedding"],
        LIST_ELEMENT: [ListUInt64(2**64 - 1), "x", [1, [True, ListEmbedding([2.0])], []]],
        ID_KIND_1: [1, 2, 3], ID_KIND_2: [4, 5, 6], ID_KIND_3: [7, 8, 9],
        ID_KIND_4: [0, 65535, 10], ID_KIND_5: [11, 12, 13], ID_KIND_6: [0, 2**32 - 1, 14],
        COMMIT_HASH: [2**64 - 1, 0, 255],
    }
    constants = {UINT64: 2**64 - 1, INT64: -5, DOUBLE: 0.25, STRING: "const", BOOL: False,
                 EMBEDDING: [1.0, 2.0], LIST: [7, [True, "ab"], 2.5]}
    columns = []
    for (value_type, kind), column_class in COLUMN_CLASSES.items():
        if convertible_only and column_class.dtype is None:
            continue
        name = f"{value_type.name.lower()}_{kind.name.lower()}"
        if kind == K.VECTOR:
            columns.append(Column(name, value_type, vector_rows[value_type]))
        elif kind == K.OPTIONAL_VECTOR:
            rows = vector_rows[value_type]
            columns.append(Column(name, value_type, [rows[0], None, rows[2]], optional=True))
        elif value_type == NULL:
            columns.append(Constant(name, NULL))
        else:
            value = None if value_type == DOUBLE and kind == K.OPTIONAL_CONSTANT \
                else constants[value_type]
            columns.append(Constant(name, value_type, value, optional=kind == K.OPTIONAL_CONSTANT))
    return columns


def _split(stream: DataStream, split, rng: random.Random,
           max_message_bytes: int | None) -> list[bytes]:
    cuts = _chosen_cuts(stream, split, rng)
    if max_message_bytes is not None:
        if isinstance(max_message_bytes, bool) or not isinstance(max_message_bytes, int) \
                or max_message_bytes < 1:
            raise EncoderInputError(
                f"max_message_bytes must be a positive count or None, not {max_message_bytes!r}")
        cuts = stream.capped_cuts(max_message_bytes, cuts)
    return split_payload(stream.data, cuts)


def _chosen_cuts(stream: DataStream, split, rng: random.Random) -> Sequence[int]:
    if split is None:
        return ()
    if split == "all":
        return stream.cuts
    if isinstance(split, int) and not isinstance(split, bool) and split >= 0:
        return stream.random_cuts(min(split, len(stream.cuts)), rng)
    raise EncoderInputError(f"split must be None, 'all' or a count, not {split!r}")


def _text_bytes(text) -> bytes:
    if isinstance(text, str):
        return text.encode("utf-8")
    if isinstance(text, (bytes, bytearray)):
        return bytes(text)
    raise EncoderInputError(f"text must be str or bytes, not {type(text).__name__}")
