"""List values: the elements of List constants and ListElement columns.

A list value is written in Python as a list (or tuple) whose items are list elements:

    bool               -> Bool element (tag 3)
    int                -> Int64 element (tag 0); must fit a signed 64-bit integer
    ListUInt64(n)      -> UInt64 element (tag 1)
    float              -> Double element (tag 2)
    str or bytes       -> String element (tag 4); str is written as UTF-8
    ListEmbedding(fs)  -> Embedding element (tag 5) of 32-bit floats
    list or tuple      -> nested list (tag 6)
    NestedList(items, value_bytes=V)
                       -> nested list whose value-byte count is forced to V (malformed when V
                          differs from the true count)
    RawElement(data, value_bytes)
                       -> ``data`` written as it is, counted as ``value_bytes`` in its list's
                          value-byte count (for unknown tags and other malformed elements)

Lists nest to any depth; nothing here recurses, so very deep lists are fine.
"""

from __future__ import annotations

import struct
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from quorixproto.testing.data_stream import StreamBuilder

__all__ = [
    "Blob", "EncoderInputError", "ListEmbedding", "ListUInt64", "NestedList", "RawElement",
    "nested_list",
]

TAG_INT64, TAG_UINT64, TAG_DOUBLE, TAG_BOOL, TAG_STRING, TAG_EMBEDDING, TAG_LIST = range(7)
# Bytes each element's value takes in the client's list storage (the tag byte not counted).
VALUE_BYTES = {TAG_INT64: 8, TAG_UINT64: 8, TAG_DOUBLE: 8, TAG_BOOL: 1,
               TAG_STRING: 16, TAG_EMBEDDING: 16, TAG_LIST: 16}

INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1
UINT64_MAX = (1 << 64) - 1
UINT32_MAX = (1 << 32) - 1


class EncoderInputError(ValueError):
    """A described column or value cannot be encoded as asked; the message says where."""


@dataclass(frozen=True)
class Blob:
    """Content bytes written exactly as given, with their byte length in front.

    Usable as a String, Embedding or node-ID-list value (and inside ListEmbedding) to send
    bytes that the typed form cannot express, such as an embedding of 6 bytes."""

    data: bytes


@dataclass(frozen=True)
class ListUInt64:
    """A UInt64 list element."""

    value: int


@dataclass(frozen=True)
class ListEmbedding:
    """An Embedding list element: a sequence of floats, or a Blob of raw content bytes."""

    values: Sequence[float] | Blob


@dataclass(frozen=True)
class NestedList:
    """A list value whose value-byte count V is forced (None keeps the true count)."""

    items: Sequence
    value_bytes: int | None = None


@dataclass(frozen=True)
class RawElement:
    """Raw bytes standing for one list element, counted as ``value_bytes`` in V."""

    data: bytes
    value_bytes: int = 0


def nested_list(depth: int, innermost: Sequence = ()) -> list:
    """A list value nested ``depth`` levels deep: depth 1 is ``list(innermost)``, depth 2 is
    ``[list(innermost)]``, and so on. As a List constant's value its decoding opens ``depth``
    lists at once; as a ListElement row one more (the column's own list)."""
    if depth < 1:
        raise EncoderInputError(f"nesting depth must be at least 1, not {depth}")
    value = list(innermost)
    for _ in range(depth - 1):
        value = [value]
    return value


# --- normalized form ------------------------------------------------------------------------
#
# A list is a ListNode; a scalar element is a Leaf holding its tag, the bytes that follow the
# tag on the wire and, for strings and embeddings, the content bytes that follow the length.


@dataclass(frozen=True)
class Leaf:
    tag: int
    fixed: bytes            # the bytes after the tag up to the content: value or length
    content: bytes | None   # strings and embeddings: the content bytes
    value_bytes: int        # what the element counts for in its list's V
    raw: bool = False       # a RawElement: fixed holds all its bytes, tag included


class ListNode:
    """A normalized list: its elements (Leaf or ListNode) and the V written for it."""

    __slots__ = ("items", "true_value_bytes", "value_bytes")

    def __init__(self) -> None:
        self.items: list = []
        self.true_value_bytes = 0
        self.value_bytes: int | None = None

    @property
    def written_value_bytes(self) -> int:
        return self.true_value_bytes if self.value_bytes is None else self.value_bytes

    @property
    def is_forced(self) -> bool:
        return self.value_bytes is not None and self.value_bytes != self.true_value_bytes


def normalize_list(value, where: str) -> ListNode:
    """Check a list value and turn it into ListNodes, without recursion."""
    root = ListNode()
    pending = [(root, value, where)]
    while pending:
        node, source, place = pending.pop()
        items = _list_items(node, source, place)
        if len(items) > UINT32_MAX:
            raise EncoderInputError(f"{place}: {len(items)} elements do not fit a 4-byte count")
        for index, item in enumerate(items):
            item_place = f"{place}[{index}]"
            if is_list_value(item):
                child = ListNode()
                node.items.append(child)
                node.true_value_bytes += VALUE_BYTES[TAG_LIST]
                pending.append((child, item, item_place))
            else:
                leaf = list_leaf(item, item_place)
                node.items.append(leaf)
                node.true_value_bytes += leaf.value_bytes
    return root


def is_list_value(item) -> bool:
    return isinstance(item, (list, tuple, NestedList))


def _list_items(node: ListNode, source, place: str) -> Sequence:
    if isinstance(source, NestedList):
        if source.value_bytes is not None:
            if not isinstance(source.value_bytes, int) or not 0 <= source.value_bytes <= UINT32_MAX:
                raise EncoderInputError(
                    f"{place}: forced value-byte count {source.value_bytes!r} is not a uint32")
            node.value_bytes = source.value_bytes
        source = source.items
    if not isinstance(source, (list, tuple)):
        raise EncoderInputError(f"{place}: a list value must be a list or tuple, "
                                f"not {type(source).__name__}")
    return source


def list_leaf(item, place: str) -> Leaf:
    if isinstance(item, (bool, np.bool_)):
        return Leaf(TAG_BOOL, bytes([int(bool(item))]), None, VALUE_BYTES[TAG_BOOL])
    if isinstance(item, (int, np.integer)):
        number = int(item)
        if not INT64_MIN <= number <= INT64_MAX:
            raise EncoderInputError(
                f"{place}: {number} does not fit an Int64 element (use ListUInt64 for UInt64)")
        return Leaf(TAG_INT64, number.to_bytes(8, "little", signed=True), None,
                    VALUE_BYTES[TAG_INT64])
    if isinstance(item, ListUInt64):
        number = item.value
        if isinstance(number, bool) or not isinstance(number, (int, np.integer)) \
                or not 0 <= int(number) <= UINT64_MAX:
            raise EncoderInputError(f"{place}: {number!r} is not a UInt64")
        return Leaf(TAG_UINT64, int(number).to_bytes(8, "little"), None, VALUE_BYTES[TAG_UINT64])
    if isinstance(item, (float, np.floating)):
        return Leaf(TAG_DOUBLE, struct.pack("<d", float(item)), None, VALUE_BYTES[TAG_DOUBLE])
    if isinstance(item, (str, bytes, bytearray)):
        text = encode_text(item, place)
        return Leaf(TAG_STRING, length_prefix(text, place), text, VALUE_BYTES[TAG_STRING])
    if isinstance(item, ListEmbedding):
        content = embedding_bytes(item.values, place)
        return Leaf(TAG_EMBEDDING, length_prefix(content, place), content,
                    VALUE_BYTES[TAG_EMBEDDING])
    if isinstance(item, RawElement):
        if not isinstance(item.value_bytes, int) or item.value_bytes < 0:
            raise EncoderInputError(f"{place}: value_bytes {item.value_bytes!r} is not a count")
        return Leaf(-1, bytes(item.data), None, item.value_bytes, raw=True)
    if item is None:
        raise EncoderInputError(f"{place}: a list element cannot be None")
    raise EncoderInputError(f"{place}: {type(item).__name__} is not a list element type")


# --- shared value helpers -------------------------------------------------------------------

def encode_text(value, place: str) -> bytes:
    """A str as UTF-8, bytes as they are."""
    if isinstance(value, Blob):
        return bytes(value.data)
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    if isinstance(value, str):
        try:
            return value.encode("utf-8")
        except UnicodeEncodeError as error:
            raise EncoderInputError(f"{place}: text cannot be written as UTF-8 ({error}); "
                                    "pass bytes to send arbitrary bytes") from None
    raise EncoderInputError(f"{place}: expected str or bytes, not {type(value).__name__}")


def length_prefix(content: bytes, place: str) -> bytes:
    if len(content) > UINT32_MAX:
        raise EncoderInputError(f"{place}: {len(content)} bytes do not fit a 4-byte length")
    return len(content).to_bytes(4, "little")


def embedding_bytes(values, place: str) -> bytes:
    """The little-endian binary32 bytes of a float sequence, or a Blob's bytes as they are."""
    if isinstance(values, Blob):
        return bytes(values.data)
    if isinstance(values, (str, bytes, bytearray)) or not hasattr(values, "__len__"):
        raise EncoderInputError(f"{place}: an embedding is a sequence of floats, "
                                f"not {type(values).__name__}")
    if isinstance(values, np.ndarray) and values.dtype == np.float32:
        if values.ndim != 1:
            raise EncoderInputError(f"{place}: an embedding array must be one-dimensional")
        return values.astype("<f4").tobytes()
    packed = bytearray()
    for index, number in enumerate(values):
        if isinstance(number, (bool, np.bool_)) \
                or not isinstance(number, (int, float, np.integer, np.floating)):
            raise EncoderInputError(f"{place}[{index}]: {number!r} is not a float")
        try:
            packed += struct.pack("<f", float(number))
        except OverflowError:
            raise EncoderInputError(
                f"{place}[{index}]: {number!r} is too large for a 32-bit float") from None
    return bytes(packed)


def floats_of(content: bytes) -> list[float]:
    """The Python floats of embedding content bytes (length a multiple of 4)."""
    return [value for (value,) in struct.iter_unpack("<f", content)]


# --- writing --------------------------------------------------------------------------------

def write_list_body(builder: StreamBuilder, node: ListNode) -> None:
    """Write a list's elements, nested lists depth first, without recursion."""
    stack = [iter(node.items)]
    while stack:
        item = next(stack[-1], None)
        if item is None:
            stack.pop()
        elif isinstance(item, ListNode):
            builder.unit(bytes([TAG_LIST]) + list_counts(item), "nested list counts")
            stack.append(iter(item.items))
        else:
            write_leaf(builder, item)


def list_counts(node: ListNode) -> bytes:
    """Element count N and value-byte count V of a list."""
    return len(node.items).to_bytes(4, "little") + node.written_value_bytes.to_bytes(4, "little")


def write_leaf(builder: StreamBuilder, leaf: Leaf) -> None:
    if leaf.raw:
        builder.unit(leaf.fixed, "raw element")
        return
    builder.unit(bytes([leaf.tag]) + leaf.fixed, "element")
    if leaf.content is not None:
        builder.content(leaf.content, "element content")


# --- expected Python values -----------------------------------------------------------------

class Unexpectable(Exception):
    """Raised while building an expected value for input whose decoding is not defined."""


class NoExpectation:
    """Stands, among expected values, for a value whose decoding is not defined."""

    def __init__(self, reason: str) -> None:
        self.reason = reason


def expected_list(node: ListNode) -> list:
    """The Python list the client's conversion makes of a list value, without recursion."""
    _refuse_forced(node)
    result: list = []
    stack = [(iter(node.items), result)]
    while stack:
        items, target = stack[-1]
        item = next(items, None)
        if item is None:
            stack.pop()
        elif isinstance(item, ListNode):
            _refuse_forced(item)
            child: list = []
            target.append(child)
            stack.append((iter(item.items), child))
        else:
            target.append(expected_leaf(item))
    return result


def expected_element(item) -> object:
    """The Python value of one element (a ListElement row)."""
    return expected_list(item) if isinstance(item, ListNode) else expected_leaf(item)


def expected_leaf(leaf: Leaf) -> object:
    if leaf.raw:
        raise Unexpectable("a RawElement has no defined decoding")
    if leaf.tag == TAG_INT64:
        return int.from_bytes(leaf.fixed, "little", signed=True)
    if leaf.tag == TAG_UINT64:
        return int.from_bytes(leaf.fixed, "little")
    if leaf.tag == TAG_DOUBLE:
        return struct.unpack("<d", leaf.fixed)[0]
    if leaf.tag == TAG_BOOL:
        return leaf.fixed[0] != 0
    if leaf.tag == TAG_STRING:
        return leaf.content.decode("utf-8")
    if len(leaf.content) % 4:
        raise Unexpectable(f"an embedding element of {len(leaf.content)} bytes is not whole floats")
    return floats_of(leaf.content)


def _refuse_forced(node: ListNode) -> None:
    if node.is_forced:
        raise Unexpectable(f"a list whose value-byte count is forced to {node.value_bytes} "
                           f"(true count {node.true_value_bytes}) has no defined decoding")

