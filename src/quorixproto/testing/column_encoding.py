"""Column codes, the 37 column classes a dataframe header can announce, and column descriptions.

A column is described once, in Python, and checked at once: a value that cannot be encoded
raises ``EncoderInputError`` naming the column and the row. The description then yields its
header entry, its part of the data stream (with the legal cut points) and the values the
client's Python conversion is expected to produce.

    Column("age", INT64, [1, 2, 3])                       # Vector
    Column("age", INT64, [1, None, 3], optional=True)     # Optional Vector
    Constant("k", STRING, "x")                            # Constant
    Constant("k", DOUBLE, None, optional=True)            # Optional Constant, absent
    Constant("n", NULL)                                   # the Null constant
    Constant("l", LIST, [1, [True, "ab"], 2.5])           # List constant
    Column("e", LIST_ELEMENT, [1, "x", [2, 3]])           # one list element per row
    RawColumn("bad", 10, 0, data=b"...")                  # any header codes, raw data bytes

Values by value type (None marks a null row of an optional column):
    UInt64, id kinds 1-6, commit hash   int within the type's unsigned range
    Int64                               int within the signed 64-bit range
    Double                              float (or int)
    Bool                                bool, or an int 0-255 sent as that raw byte
    String                              str (UTF-8) or bytes (sent as they are)
    Embedding                           sequence of floats (32-bit), or Blob(raw bytes)
    node-ID list                        sequence of uint64 ints, or Blob(raw bytes)
    EntityList                          sequence of entries: node(id), edge(id), (kind byte, id)
                                        or {"type": "node" | "edge", "id": id}
    ValueType                           a name ("Int64", ...) or its code 0-6
    List (constant), ListElement rows   list values, see list_encoding
"""

from __future__ import annotations

import struct
from collections.abc import Sequence
from dataclasses import dataclass
from enum import IntEnum

import numpy as np

from quorixproto.testing import list_encoding as lists
from quorixproto.testing.data_stream import (
    EMPTY_LIST_ELEMENT_ROWS_CUT, ENTITY_COUNT_CUT, StreamBuilder,
)
from quorixproto.testing.list_encoding import Blob, EncoderInputError

__all__ = [
    "COLUMN_CLASSES", "Column", "ColumnClass", "ColumnKind", "Constant", "RawColumn",
    "VALUE_TYPE_NAMES", "ValueTypeCode", "edge", "node",
]


class ValueTypeCode(IntEnum):
    """The ``valueType`` code of a column header."""

    UINT64 = 0
    INT64 = 1
    DOUBLE = 2
    STRING = 3
    BOOL = 4
    NODE_ID_LIST = 5
    EMBEDDING = 6
    ENTITY_LIST = 7
    LIST = 8
    VALUE_TYPE = 9
    LIST_ELEMENT = 11
    ID_KIND_1 = 12
    ID_KIND_2 = 13
    ID_KIND_3 = 14
    ID_KIND_4 = 15
    ID_KIND_5 = 16
    ID_KIND_6 = 17
    COMMIT_HASH = 19
    NULL = 20


class ColumnKind(IntEnum):
    """The ``colKind`` code of a column header."""

    VECTOR = 0
    OPTIONAL_VECTOR = 1
    CONSTANT = 2
    OPTIONAL_CONSTANT = 3


# Names of db::ValueType bytes, as the conversion writes them.
VALUE_TYPE_NAMES = ("Invalid", "Int64", "UInt64", "Double", "String", "Bool", "Embedding")


@dataclass(frozen=True)
class ColumnClass:
    """One column class a header can announce.

    kind_id:   container kind * 256 + internal kind, as the client's columns report it.
    type_name: the class's type name, as it appears in the client's messages.
    dtype:     the "dtypes" entry of the converted result; None when the conversion refuses
               the class with "dataframeToNumpy: unhandled column kind: " + type_name.
    """

    value_type: ValueTypeCode
    kind: ColumnKind
    kind_id: int
    type_name: str
    dtype: str | None


def _build_classes() -> dict[tuple[ValueTypeCode, ColumnKind], ColumnClass]:
    V = ValueTypeCode
    # value type: (internal kind, element text, dtype) of the plain element type
    plain = {
        V.UINT64: (8, "long unsigned int", "UInt64"),
        V.INT64: (7, "long int", "Int64"),
        V.DOUBLE: (30, "double", "Double"),
        V.STRING: (21, "std::__cxx11::basic_string<char>", "String"),
        V.BOOL: (31, "db::CustomBool", "Bool"),
        V.NODE_ID_LIST: (14, "std::vector<db::ID<long unsigned int, 0> >", None),
        V.EMBEDDING: (33, "std::span<const float>", "Embedding"),
        V.ENTITY_LIST: (15, "db::EntityList", "EntityList"),
        V.LIST: (56, "db::ListView", "List"),
        V.VALUE_TYPE: (22, "db::ValueType", "String"),
        V.LIST_ELEMENT: (57, "db::ListElementView", "ListElement"),
        V.ID_KIND_1: (12, "db::ID<long unsigned int, 1>", "UInt64"),
        V.ID_KIND_2: (13, "db::ID<long unsigned int, 2>", "UInt64"),
        V.ID_KIND_3: (18, "db::ID<long unsigned int, 3>", "UInt64"),
        V.ID_KIND_4: (20, "db::ID<short unsigned int, 4>", "UInt64"),
        V.ID_KIND_5: (19, "db::ID<long unsigned int, 5>", "UInt64"),
        V.ID_KIND_6: (16, "db::ID<unsigned int, 6>", "UInt64"),
        V.COMMIT_HASH: (24, "db::TemplateCommitHash<1>", "UInt64"),
        V.NULL: (28, "db::PropertyNull", "Null"),
    }
    optional = {
        V.UINT64: (42, "std::optional<long unsigned int>"),
        V.INT64: (43, "std::optional<long int>"),
        V.DOUBLE: (44, "std::optional<double>"),
        V.BOOL: (45, "std::optional<db::CustomBool>"),
        V.EMBEDDING: (47, "std::optional<std::span<const float> >"),
        V.STRING: (48, "std::optional<std::__cxx11::basic_string<char> >"),
    }
    vector_only = {V.NODE_ID_LIST, V.ENTITY_LIST, V.VALUE_TYPE, V.LIST_ELEMENT, V.ID_KIND_1,
                   V.ID_KIND_2, V.ID_KIND_3, V.ID_KIND_4, V.ID_KIND_5, V.ID_KIND_6, V.COMMIT_HASH}
    constant_only = {V.LIST, V.NULL}

    def make(value_type, kind, internal, text, dtype):
        container = 1 if kind in (ColumnKind.VECTOR, ColumnKind.OPTIONAL_VECTOR) else 2
        template = "db::ColumnVector" if container == 1 else "db::ColumnConst"
        closing = " >" if text.endswith(">") else ">"
        return ColumnClass(value_type, kind, container * 256 + internal,
                           f"{template}<{text}{closing}", dtype)

    classes = {}
    for value_type, (internal, text, dtype) in plain.items():
        if value_type not in constant_only:
            classes[value_type, ColumnKind.VECTOR] = make(
                value_type, ColumnKind.VECTOR, internal, text, dtype)
        if value_type not in vector_only:
            classes[value_type, ColumnKind.CONSTANT] = make(
                value_type, ColumnKind.CONSTANT, internal, text, dtype)
    for value_type, (internal, text) in optional.items():
        dtype = plain[value_type][2]
        classes[value_type, ColumnKind.OPTIONAL_VECTOR] = make(
            value_type, ColumnKind.OPTIONAL_VECTOR, internal, text, dtype)
        # The conversion has no entry for any optional constant.
        classes[value_type, ColumnKind.OPTIONAL_CONSTANT] = make(
            value_type, ColumnKind.OPTIONAL_CONSTANT, internal, text, None)
    return classes


COLUMN_CLASSES: dict[tuple[ValueTypeCode, ColumnKind], ColumnClass] = _build_classes()


def node(entity_id: int) -> tuple[int, int]:
    """An entity-list entry naming a node."""
    return (0, entity_id)


def edge(entity_id: int) -> tuple[int, int]:
    """An entity-list entry naming an edge."""
    return (1, entity_id)


# --- value checking ---------------------------------------------------------------------------
#
# Each value type has a checker that returns the value's wire form together with the plain
# Python value the conversion is expected to make of it:
#   fixed-width types:   (the value bytes, the number / name / byte)
#   length-prefixed:     (the content bytes, the content bytes)  - decoded when expected
#   entity lists:        (list of 9-byte entries, list of (kind byte, id))
#   lists:               (ListNode, ListNode)


def _check_unsigned(bits: int):
    top = (1 << bits) - 1

    def check(value, place):
        number = _integer(value, place)
        if not 0 <= number <= top:
            raise EncoderInputError(f"{place}: {number} does not fit an unsigned {bits}-bit value")
        return number.to_bytes(bits // 8, "little"), number
    return check


def _check_int64(value, place):
    number = _integer(value, place)
    if not lists.INT64_MIN <= number <= lists.INT64_MAX:
        raise EncoderInputError(f"{place}: {number} does not fit Int64")
    return number.to_bytes(8, "little", signed=True), number


def _integer(value, place) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise EncoderInputError(f"{place}: expected an int, not {value!r}")
    return int(value)


def _check_double(value, place):
    if isinstance(value, (bool, np.bool_)) or not isinstance(
            value, (int, float, np.integer, np.floating)):
        raise EncoderInputError(f"{place}: expected a float, not {value!r}")
    number = float(value)
    return struct.pack("<d", number), number


def _check_bool(value, place):
    if isinstance(value, (bool, np.bool_)):
        byte = int(bool(value))
    elif isinstance(value, (int, np.integer)) and 0 <= int(value) <= 255:
        byte = int(value)
    else:
        raise EncoderInputError(f"{place}: expected a bool or a byte 0-255, not {value!r}")
    return bytes([byte]), byte


def _check_value_type(value, place):
    if isinstance(value, str):
        if value not in VALUE_TYPE_NAMES:
            raise EncoderInputError(f"{place}: {value!r} is not a value type name "
                                    f"({', '.join(VALUE_TYPE_NAMES)})")
        code = VALUE_TYPE_NAMES.index(value)
    elif isinstance(value, (int, np.integer)) and not isinstance(value, bool) \
            and 0 <= int(value) < len(VALUE_TYPE_NAMES):
        code = int(value)
    else:
        raise EncoderInputError(f"{place}: {value!r} is not a value type code 0-6 or name; "
                                "send other bytes with RawColumn")
    return bytes([code]), VALUE_TYPE_NAMES[code]


def _check_string(value, place):
    text = lists.encode_text(value, place)
    lists.length_prefix(text, place)
    return text, text


def _check_embedding(value, place):
    content = lists.embedding_bytes(value, place)
    lists.length_prefix(content, place)
    if len(content) % 4:
        return content, lists.NoExpectation(
            f"{place}: an embedding of {len(content)} bytes is not whole floats")
    return content, np.frombuffer(content, dtype="<f4").astype(np.float32)


def _check_node_ids(value, place):
    if isinstance(value, Blob):
        content = bytes(value.data)
    elif isinstance(value, (str, bytes, bytearray)) \
            or not isinstance(value, (Sequence, np.ndarray)):
        raise EncoderInputError(f"{place}: a node-ID list is a sequence of ints or a Blob, "
                                f"not {type(value).__name__}")
    else:
        check = _check_unsigned(64)
        content = b"".join(check(item, f"{place}[{i}]")[0] for i, item in enumerate(value))
    lists.length_prefix(content, place)
    return content, content


def _check_entity_list(value, place):
    if isinstance(value, (str, bytes, bytearray, dict)) or not isinstance(value, Sequence):
        raise EncoderInputError(f"{place}: an entity list is a sequence of entries, "
                                f"not {type(value).__name__}")
    if len(value) > lists.UINT32_MAX:
        raise EncoderInputError(f"{place}: {len(value)} entries do not fit a 4-byte count")
    wire, entries = [], []
    for index, entry in enumerate(value):
        flag, entity_id = _entity_entry(entry, f"{place}[{index}]")
        wire.append(bytes([flag]) + entity_id.to_bytes(8, "little"))
        entries.append((flag, entity_id))
    return wire, entries


def _entity_entry(entry, place) -> tuple[int, int]:
    if isinstance(entry, dict):
        if set(entry) != {"type", "id"} or entry["type"] not in ("node", "edge"):
            raise EncoderInputError(
                f"{place}: an entry dict is {{'type': 'node' | 'edge', 'id': int}}, not {entry!r}")
        flag, entity_id = (0 if entry["type"] == "node" else 1), entry["id"]
    elif isinstance(entry, tuple) and len(entry) == 2:
        flag, entity_id = entry
    else:
        raise EncoderInputError(f"{place}: an entry is node(id), edge(id), (kind, id) or a dict, "
                                f"not {entry!r}")
    if isinstance(flag, bool) or not isinstance(flag, (int, np.integer)) or not 0 <= flag <= 255:
        raise EncoderInputError(f"{place}: entity kind {flag!r} is not a byte")
    return int(flag), _check_unsigned(64)(entity_id, place)[1]


def _check_list(value, place):
    tree = lists.normalize_list(value, place)
    return tree, tree


def _check_list_element(value, place):
    if lists.is_list_value(value):
        return _check_list(value, place)
    leaf = lists.list_leaf(value, place)
    return leaf, leaf


V = ValueTypeCode
_CHECKERS = {
    V.UINT64: _check_unsigned(64), V.INT64: _check_int64, V.DOUBLE: _check_double,
    V.STRING: _check_string, V.BOOL: _check_bool, V.NODE_ID_LIST: _check_node_ids,
    V.EMBEDDING: _check_embedding, V.ENTITY_LIST: _check_entity_list, V.LIST: _check_list,
    V.VALUE_TYPE: _check_value_type, V.LIST_ELEMENT: _check_list_element,
    V.ID_KIND_1: _check_unsigned(64), V.ID_KIND_2: _check_unsigned(64),
    V.ID_KIND_3: _check_unsigned(64), V.ID_KIND_4: _check_unsigned(16),
    V.ID_KIND_5: _check_unsigned(64), V.ID_KIND_6: _check_unsigned(32),
    V.COMMIT_HASH: _check_unsigned(64),
}
# Element width of the fixed-width value types; the others are length-prefixed or structured.
_WIDTH = {V.UINT64: 8, V.INT64: 8, V.DOUBLE: 8, V.BOOL: 1, V.VALUE_TYPE: 1, V.ID_KIND_1: 8,
          V.ID_KIND_2: 8, V.ID_KIND_3: 8, V.ID_KIND_4: 2, V.ID_KIND_5: 8, V.ID_KIND_6: 4,
          V.COMMIT_HASH: 8}
_LENGTH_PREFIXED = {V.STRING, V.EMBEDDING, V.NODE_ID_LIST}


# --- column descriptions ----------------------------------------------------------------------

def _name_bytes(name) -> bytes:
    if isinstance(name, (bytes, bytearray)):
        return bytes(name)
    if isinstance(name, str):
        return lists.encode_text(name, f"column name {name!r}")
    raise EncoderInputError(f"a column name is str or bytes, not {type(name).__name__}")


def _value_type(value_type) -> ValueTypeCode:
    try:
        return ValueTypeCode(value_type)
    except ValueError:
        raise EncoderInputError(f"value type {value_type!r} is not one the client accepts; "
                                "announce it with RawColumn") from None


class Column:
    """A dataframe column: a Vector, or with ``optional=True`` an Optional Vector.

    ``values`` holds one value per row (None for a null row of an optional column). For a
    ListElement column ``values`` may also be a ``NestedList`` to force the column's value-byte
    count. ``null_fill`` is the byte repeated in the skipped slot of every null row (the client
    must ignore it). Use ``Constant`` for constant columns.
    """

    def __init__(self, name, value_type, values, *, optional: bool = False,
                 null_fill: int = 0) -> None:
        kind = ColumnKind.OPTIONAL_VECTOR if optional else ColumnKind.VECTOR
        self._setup(name, value_type, kind)
        if not isinstance(null_fill, int) or not 0 <= null_fill <= 255:
            raise EncoderInputError(f"{self._where()}: null_fill {null_fill!r} is not a byte")
        self.null_fill = null_fill
        forced_value_bytes = None
        if isinstance(values, lists.NestedList) and self.value_type == V.LIST_ELEMENT:
            forced_value_bytes = values.value_bytes
            values = values.items
        if isinstance(values, (str, bytes, bytearray, dict)) or not isinstance(
                values, (Sequence, np.ndarray)):
            raise EncoderInputError(f"{self._where()}: values must be a sequence with one value "
                                    f"per row, not {type(values).__name__}")
        if len(values) > lists.UINT32_MAX:
            raise EncoderInputError(f"{self._where()}: {len(values)} rows do not fit a row count")
        self.values = tuple(values)
        self._wire, self._expected = [], []
        for row, value in enumerate(self.values):
            place = f"{self._where()} row {row}"
            if value is None:
                if not optional:
                    raise EncoderInputError(f"{place}: None in a column that is not optional")
                self._wire.append(None)
                self._expected.append(None)
            else:
                wire, expected = _CHECKERS[self.value_type](value, place)
                self._wire.append(wire)
                self._expected.append(expected)
        if self.value_type == V.LIST_ELEMENT:
            self._rows_list = self._outer_list(forced_value_bytes)

    def _outer_list(self, forced_value_bytes) -> lists.ListNode:
        """The list whose elements are the rows, as the client reserves it."""
        if forced_value_bytes is not None and (
                not isinstance(forced_value_bytes, int)
                or not 0 <= forced_value_bytes <= lists.UINT32_MAX):
            raise EncoderInputError(f"{self._where()}: forced value-byte count "
                                    f"{forced_value_bytes!r} is not a uint32")
        outer = lists.ListNode()
        for element in self._wire:
            outer.items.append(element)
            outer.true_value_bytes += (lists.VALUE_BYTES[lists.TAG_LIST]
                                       if isinstance(element, lists.ListNode)
                                       else element.value_bytes)
        outer.value_bytes = forced_value_bytes
        return outer

    def _setup(self, name, value_type, kind: ColumnKind) -> None:
        self.name = name
        self.name_bytes = _name_bytes(name)
        if len(self.name_bytes) > lists.UINT32_MAX:
            raise EncoderInputError("a column name longer than 4294967295 bytes")
        self.value_type = _value_type(value_type)
        self.kind = kind
        self.column_class = COLUMN_CLASSES.get((self.value_type, kind))
        if self.column_class is None:
            accepted = [k.name for (t, k) in COLUMN_CLASSES if t == self.value_type]
            raise EncoderInputError(
                f"{self._where()}: value type {self.value_type.name} comes only as "
                f"{' or '.join(accepted)}, not {kind.name}; announce other pairs with RawColumn")

    def _where(self) -> str:
        return f"column {self.name!r}"

    @property
    def row_count(self) -> int:
        return len(self.values)

    def __repr__(self) -> str:
        optional = ", optional=True" if self.kind == ColumnKind.OPTIONAL_VECTOR else ""
        return f"Column({self.name!r}, {self.value_type.name}, {list(self.values)!r}{optional})"

    # The header's view of the column.
    @property
    def header_fields(self) -> tuple[bytes, int, int]:
        return self.name_bytes, int(self.value_type), int(self.kind)

    def write(self, builder: StreamBuilder) -> None:
        """Write the column's part of the data stream."""
        optional = self.kind == ColumnKind.OPTIONAL_VECTOR
        rows = len(self._wire)
        # A zero row count reads as "not read yet" to a decoder that resumes, so a ListElement
        # column (which needs its value-byte count after it) must not be cut right there.
        empty_list_elements = rows == 0 and self.value_type == V.LIST_ELEMENT
        builder.unit(rows.to_bytes(4, "little"), "row count",
                     cut_after=EMPTY_LIST_ELEMENT_ROWS_CUT if empty_list_elements else True)
        if optional:
            builder.content(_validity_bitmap(self._wire), "validity bitmap")
        if self.value_type in _WIDTH:
            self._write_fixed(builder)
        elif self.value_type in _LENGTH_PREFIXED:
            self._write_length_prefixed(builder)
        elif self.value_type == V.ENTITY_LIST:
            self._write_entity_lists(builder)
        else:
            self._write_list_elements(builder)

    def _write_fixed(self, builder: StreamBuilder) -> None:
        width = _WIDTH[self.value_type]
        filler = bytes([self.null_fill]) * width
        builder.units(b"".join(filler if wire is None else wire for wire in self._wire),
                      width, "values")

    def _write_length_prefixed(self, builder: StreamBuilder) -> None:
        for wire in self._wire:
            if wire is None:
                builder.unit(bytes([self.null_fill]) * 4, "null row")
            else:
                builder.unit(len(wire).to_bytes(4, "little"), "length")
                builder.content(wire, "content")

    def _write_entity_lists(self, builder: StreamBuilder) -> None:
        for entries in self._wire:
            # After a non-zero count the list is still empty; whether a decoder remembers the
            # count across messages is its own choice, so that boundary is only doubtful.
            builder.unit(len(entries).to_bytes(4, "little"), "entity count",
                         cut_after=True if not entries else ENTITY_COUNT_CUT)
            for entry in entries:
                builder.unit(entry, "entity entry")

    def _write_list_elements(self, builder: StreamBuilder) -> None:
        outer = self._rows_list
        builder.unit(outer.written_value_bytes.to_bytes(4, "little"), "value bytes")
        lists.write_list_body(builder, outer)

    def expected_rows(self) -> list:
        """Per row, the plain Python value the conversion starts from (see expected_result)."""
        if self.value_type == V.LIST_ELEMENT and self._rows_list.is_forced:
            outer = self._rows_list
            raise lists.Unexpectable(
                f"{self._where()}: the value-byte count is forced to {outer.value_bytes} "
                f"(true count {outer.true_value_bytes})")
        return list(self._expected)


def _validity_bitmap(wire_values: list) -> bytes:
    words = [0] * ((len(wire_values) + 63) // 64)
    for row, wire in enumerate(wire_values):
        if wire is not None:
            words[row // 64] |= 1 << (row % 64)
    return b"".join(word.to_bytes(8, "little") for word in words)


_MISSING = object()


class Constant(Column):
    """A constant column, or with ``optional=True`` an optional constant (value None = absent).

    The Null constant takes no value: ``Constant("n", NULL)``. A List constant's value is a list
    value (or a ``NestedList`` to force its value-byte count).
    """

    def __init__(self, name, value_type, value=_MISSING, *, optional: bool = False) -> None:
        kind = ColumnKind.OPTIONAL_CONSTANT if optional else ColumnKind.CONSTANT
        self._setup(name, value_type, kind)
        self.null_fill = 0
        if self.value_type == V.NULL:
            if value not in (_MISSING, None):
                raise EncoderInputError(f"{self._where()}: the Null constant has no value")
            value = None
        elif value is _MISSING:
            raise EncoderInputError(f"{self._where()}: a constant needs a value")
        elif value is None and not optional:
            raise EncoderInputError(f"{self._where()}: None as the value of a constant that is "
                                    "not optional")
        self.value = value
        self.values = (value,)
        if value is None:
            self._wire, self._expected = [None], [None]
        else:
            wire, expected = _CHECKERS[self.value_type](value, self._where())
            self._wire, self._expected = [wire], [expected]

    def __repr__(self) -> str:
        optional = ", optional=True" if self.kind == ColumnKind.OPTIONAL_CONSTANT else ""
        return f"Constant({self.name!r}, {self.value_type.name}, {self.value!r}{optional})"

    @property
    def row_count(self) -> int:
        return 1

    def write(self, builder: StreamBuilder) -> None:
        wire = self._wire[0]
        if self.value_type == V.NULL:
            return
        if self.kind == ColumnKind.OPTIONAL_CONSTANT:
            if wire is None:
                builder.unit(b"\x00", "presence")
                return
            presence = b"\x01"
        else:
            presence = b""
        if self.value_type in _WIDTH:
            builder.unit(presence + wire, "value")
        elif self.value_type in _LENGTH_PREFIXED:
            builder.unit(presence + len(wire).to_bytes(4, "little"), "length")
            builder.content(wire, "content")
        else:
            builder.unit(presence + lists.list_counts(wire), "list counts")
            lists.write_list_body(builder, wire)

    def expected_rows(self) -> list:
        return list(self._expected)


class RawColumn:
    """A header entry with any codes, and data bytes written as they are.

    For malformed or refused schemas (value type 10, kind 4, a Null vector, a ValueType byte
    of 7 ...). ``cuts`` lists offsets within ``data`` that count as legal cut points; the
    boundary after ``data`` is always one. There is no expected result for a raw column.
    """

    def __init__(self, name, value_type: int, kind: int, data: bytes = b"",
                 cuts: Sequence[int] = ()) -> None:
        if not isinstance(value_type, int) or not 0 <= value_type <= lists.UINT32_MAX:
            raise EncoderInputError(f"value type {value_type!r} is not a uint32")
        if not isinstance(kind, int) or not 0 <= kind <= 255:
            raise EncoderInputError(f"column kind {kind!r} is not a byte")
        if any(not 0 < c < len(data) for c in cuts):
            raise EncoderInputError(f"raw column cuts {list(cuts)} must lie inside the data")
        self.name = name
        self.name_bytes = _name_bytes(name)
        self.value_type = value_type
        self.kind = kind
        self.data = bytes(data)
        self.cuts = tuple(sorted(cuts))
        self.column_class = COLUMN_CLASSES.get((value_type, kind))

    def __repr__(self) -> str:
        return f"RawColumn({self.name!r}, {self.value_type}, {self.kind}, {self.data!r})"

    @property
    def header_fields(self) -> tuple[bytes, int, int]:
        return self.name_bytes, self.value_type, self.kind

    def write(self, builder: StreamBuilder) -> None:
        previous = 0
        for position in (*self.cuts, len(self.data)):
            builder.unit(self.data[previous:position], "raw data")
            previous = position

    def expected_rows(self) -> list:
        raise lists.Unexpectable(f"raw column {self.name!r} has no expected result")
