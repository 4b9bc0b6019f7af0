"""The test encoder against hand-written bytes, cut points and expected results."""

import random

import numpy as np
import pytest

from quorixproto.testing.encoder import (
    BOOL, COLUMN_CLASSES, DOUBLE, EMBEDDING, ENTITY_LIST, ID_KIND_4, ID_KIND_6, INT64, LIST,
    LIST_ELEMENT, NODE_ID_LIST, NULL, STRING, UINT64, VALUE_TYPE, Blob, Column, ColumnKind,
    Constant, EncoderInputError, ExpectedQueryError, ListEmbedding, ListUInt64, MessageType,
    NestedList, RawColumn, RawElement, assert_result_equal, chunk_end_payload, data_stream, edge,
    end_payload, error_payload, example_columns, expected_error_message, expected_result,
    header_payload, nested_list, node, protocol_error_payload, response_messages,
)


def h(text: str) -> bytes:
    """Bytes from hex written in groups, e.g. h("03000000 ff")."""
    return bytes.fromhex(text.replace(" ", "").replace("|", ""))


ZERO7 = "00000000000000"

# (column, its data stream in hex); "|" separates the row count and the values for reading.
STREAM_CASES = [
    (Column("i", INT64, [1, -2]), "02000000 | 0100000000000000 feffffffffffffff"),
    (Column("u", UINT64, [2**64 - 1]), "01000000 | ffffffffffffffff"),
    (Column("d", DOUBLE, [1.5]), "01000000 | 000000000000f83f"),
    (Column("b", BOOL, [True, False, 7]), "03000000 | 01 00 07"),
    (Column("v", VALUE_TYPE, ["Int64", 6]), "02000000 | 01 06"),
    (Column("id4", ID_KIND_4, [1, 0xFFFF]), "02000000 | 0100 ffff"),
    (Column("id6", ID_KIND_6, [2]), "01000000 | 02000000"),
    (Column("empty", INT64, []), "00000000"),
    (Column("o", INT64, [5, None, 6], optional=True),
     "03000000 | 05" + ZERO7 + " | 0500000000000000 0000000000000000 0600000000000000"),
    (Column("o", INT64, [None, 6], optional=True, null_fill=0xEE),
     "02000000 | 02" + ZERO7 + " | eeeeeeeeeeeeeeee 0600000000000000"),
    # 65 rows: row 64 is bit 0 of the second bitmap word
    (Column("ob", BOOL, [None] * 64 + [True], optional=True),
     "41000000 | 0000000000000000 0100000000000000 | " + "00" * 64 + "01"),
    (Column("s", STRING, ["ab", ""]), "02000000 | 02000000 6162 | 00000000"),
    (Column("os", STRING, ["x", None], optional=True),
     "02000000 | 01" + ZERO7 + " | 01000000 78 | 00000000"),
    (Column("e", EMBEDDING, [[1.0, -2.0]]), "01000000 | 08000000 0000803f 000000c0"),
    (Column("oe", EMBEDDING, [None, []], optional=True),
     "02000000 | 02" + ZERO7 + " | 00000000 | 00000000"),
    (Column("n", NODE_ID_LIST, [[1, 2], []]),
     "02000000 | 10000000 0100000000000000 0200000000000000 | 00000000"),
    (Column("el", ENTITY_LIST, [[node(5), edge(7)], [], [(9, 1)]]),
     "03000000 | 02000000 00 0500000000000000 01 0700000000000000 | 00000000"
     " | 01000000 09 0100000000000000"),
    (Constant("k", INT64, -1), "ffffffffffffffff"),
    (Constant("k", BOOL, True), "01"),
    (Constant("k", STRING, "hi"), "02000000 6869"),
    (Constant("k", EMBEDDING, [0.5]), "04000000 0000003f"),
    (Constant("k", NULL), ""),
    (Constant("k", DOUBLE, None, optional=True), "00"),
    (Constant("k", DOUBLE, 1.5, optional=True), "01 000000000000f83f"),
    (Constant("k", STRING, "hi", optional=True), "01 02000000 6869"),
    # Int64 7, a nested list (Bool true, String "ab"), Double 2.5: N 3, V 32 = 8 + 16 + 8
    (Constant("l", LIST, [7, [True, "ab"], 2.5]),
     "03000000 20000000 | 00 0700000000000000 | 06 02000000 11000000 | 03 01 | 04 02000000 6162"
     " | 02 0000000000000440"),
    (Constant("l", LIST, []), "00000000 00000000"),
    # rows: UInt64 3, a nested list (Bool false, Embedding [0.5], empty list); V 24 = 8 + 16
    (Column("le", LIST_ELEMENT, [ListUInt64(3), [False, ListEmbedding([0.5]), []]]),
     "02000000 18000000 | 01 0300000000000000 | 06 03000000 21000000 | 03 00"
     " | 05 04000000 0000003f | 06 00000000 00000000"),
    (Column("le", LIST_ELEMENT, []), "00000000 00000000"),
]


@pytest.mark.parametrize("column, wire", STREAM_CASES, ids=[
    f"{index}-{column.value_type.name}-{column.kind.name}"
    for index, (column, _) in enumerate(STREAM_CASES)])
def test_column_streams(column, wire):
    assert data_stream([column]).data == h(wire)


def test_header_payload():
    frame = [Column("age", INT64, [1], optional=True), Constant("", NULL),
             RawColumn(b"\xff", 10, 7)]
    assert header_payload(frame) == h(
        "03000000"
        "03000000 01000000 01 616765"
        "00000000 14000000 02"
        "01000000 0a000000 07 ff")
    assert header_payload([]) == h("00000000")
    assert header_payload(frame[:1], column_count=2)[:4] == h("02000000")


def test_end_error_and_other_payloads():
    assert end_payload(1.5) == h("0000c03f")
    assert error_payload(2, "bad") == h("02 626164")
    assert error_payload(5) == h("05")
    assert protocol_error_payload("x") == b"x"
    assert chunk_end_payload() == b""
    assert expected_error_message(2, "bad") == "PARSE_ERROR: bad"
    assert expected_error_message(5, "") == "EXEC_ERROR: "


# (columns, legal cut points, doubtful cut points), worked out by hand from the rules.
CUT_CASES = [
    # row count | 2 Int64 | column boundary 20 | length 24 | string bytes inside at 25, 26
    ([Column("a", INT64, [1, 2]), Constant("s", STRING, "abc")],
     (4, 12, 20, 24, 25, 26), {}),
    # row count | bitmap bytes after each byte 5..12 | Bool bytes 13, 14 | presence+length 19 |
    # one inner content cut 20
    ([Column("b", BOOL, [True, None], optional=True), Constant("s", STRING, "hi", optional=True)],
     (4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 19, 20), {}),
    # row count | count 2 (doubtful 8) | entries 17, 26 | empty list 30 | empty ListElement:
    # between its zero row count and V (doubtful 34), V ends the stream
    ([Column("e", ENTITY_LIST, [[node(1), edge(2)], []]), Column("le", LIST_ELEMENT, [])],
     (4, 17, 26, 30), {"entity-list count": (8,), "empty list-element row count": (34,)}),
    # N and V | Int64 | nested counts | Bool | string length, inner byte, after it (Double ends)
    ([Constant("l", LIST, [7, [True, "ab"], 2.5])], (8, 17, 26, 28, 33, 34, 35), {}),
    # ListElement with rows: after the row count 4, after V 8 | Int64 17 | nested counts 26 |
    # embedding length 31, inside it 32..34, after it 35 | the empty nested list ends the stream
    ([Column("le", LIST_ELEMENT, [1, [ListEmbedding([1.0]), []]]), Constant("k", NULL)],
     (4, 8, 17, 26, 31, 32, 33, 34, 35), {}),
]


@pytest.mark.parametrize("columns, cuts, doubtful", CUT_CASES)
def test_cut_points(columns, cuts, doubtful):
    stream = data_stream(columns)
    assert stream.cuts == cuts
    assert stream.doubtful_cuts == doubtful


def test_splitting():
    stream = data_stream([Column("a", INT64, [1, 2]), Constant("s", STRING, "abc")])
    assert stream.split([12, 25]) == [stream.data[:12], stream.data[12:25], stream.data[25:]]
    assert b"".join(stream.split_everywhere()) == stream.data
    assert len(stream.split_everywhere()) == len(stream.cuts) + 1
    chosen = stream.split_random(3, seed=4)
    assert len(chosen) == 4 and b"".join(chosen) == stream.data
    assert chosen == stream.split_random(3, seed=4)
    assert stream.split_random(3, seed=random.Random(4)) == chosen
    with pytest.raises(ValueError, match="offset 2 is not a legal cut point"):
        stream.split([2])
    assert stream.split([2, 2], check=False) == [stream.data[:2], b"", stream.data[2:]]
    with pytest.raises(ValueError, match="cannot choose 7 cut points"):
        stream.split_random(7, seed=0)


def test_pieces_locate_entity_entries():
    stream = data_stream([Column("x", INT64, [1]), Column("e", ENTITY_LIST, [[node(1)]])])
    entries = [p for p in stream.pieces if p.what == "entity entry"]
    assert [(p.column, p.start, p.end) for p in entries] == [(1, 20, 29)]


def test_response_messages():
    frame = [Column("a", INT64, [1, 2]), Constant("s", STRING, "abc")]
    messages = response_messages(frame, frame, time=2.0, split=1, seed=3)
    types = [t for t, _ in messages]
    C = MessageType
    assert types == [C.CHUNK_HEADER, C.CHUNK_DATA, C.CHUNK_DATA, C.CHUNK_END,
                     C.CHUNK_DATA, C.CHUNK_DATA, C.CHUNK_END, C.END]
    assert messages[0][1] == header_payload(frame)
    assert messages[1][1] + messages[2][1] == data_stream(frame).data
    assert messages[-1][1] == h("00000040")
    assert [t for t, _ in response_messages([Constant("n", NULL)], time=None)] == \
        [C.CHUNK_HEADER, C.CHUNK_END]
    with pytest.raises(EncoderInputError, match="dataframe 1 does not have the schema"):
        response_messages(frame, [Column("a", INT64, [])])


def test_deep_nesting_and_malformed_lists():
    deep = data_stream([Constant("d", LIST, nested_list(3000))]).data
    # 3000 lists: the column's N and V, then 2999 nested-list heads, each one element of V 16
    assert len(deep) == 8 + 2999 * 9
    assert deep[:8] == h("01000000 10000000") and deep[-9:] == h("06 00000000 00000000")
    assert data_stream([Constant("l", LIST, NestedList([1, 2], value_bytes=9))]).data[:8] == \
        h("02000000 09000000")
    assert data_stream([Column("l", LIST_ELEMENT, NestedList([1], value_bytes=0))]).data[:8] == \
        h("01000000 00000000")
    assert data_stream([Constant("l", LIST, [RawElement(b"\x07\x01", 1)])]).data == \
        h("01000000 01000000 07 01")
    assert data_stream([Column("e", EMBEDDING, [Blob(b"abcdef")])]).data == \
        h("01000000 06000000 616263646566")
    assert data_stream([RawColumn("r", 9, 0, b"\x01\x00\x00\x00\x07")]).data == h("01000000 07")


@pytest.mark.parametrize("make, message", [
    (lambda: Column("a", INT64, [1, None]),
     "column 'a' row 1: None in a column that is not optional"),
    (lambda: Column("a", UINT64, [-1]), "row 0: -1 does not fit an unsigned 64-bit value"),
    (lambda: Column("a", INT64, [2**63]), "does not fit Int64"),
    (lambda: Column("a", ID_KIND_4, [65536]), "does not fit an unsigned 16-bit value"),
    (lambda: Column("a", INT64, [True]), "expected an int"),
    (lambda: Column("a", BOOL, [256]), "expected a bool or a byte 0-255"),
    (lambda: Column("a", VALUE_TYPE, [7]), "is not a value type code 0-6"),
    (lambda: Column("a", STRING, "abc"), "values must be a sequence"),
    (lambda: Column("a", EMBEDDING, [[1e39]]), "too large for a 32-bit float"),
    (lambda: Column("a", ENTITY_LIST, [[{"type": "nod", "id": 1}]]), "an entry dict is"),
    (lambda: Column("a", ENTITY_LIST, [[5]], optional=True), "comes only as VECTOR"),
    (lambda: Column("a", 10, []), "value type 10 is not one the client accepts"),
    (lambda: Column("a", LIST, []), "comes only as CONSTANT"),
    (lambda: Constant("a", INT64), "a constant needs a value"),
    (lambda: Constant("a", INT64, None), "None as the value of a constant"),
    (lambda: Constant("a", LIST, [1, [None]]),
     r"column 'a'\[1\]\[0\]: a list element cannot be None"),
    (lambda: Constant("a", LIST, [2**63]), "use ListUInt64"),
    (lambda: Constant("a", LIST, {1}), "a list value must be a list or tuple"),
])
def test_invalid_descriptions(make, message):
    with pytest.raises(EncoderInputError, match=message):
        make()


def test_example_columns_cover_every_class():
    every = example_columns()
    assert sorted((c.value_type, c.kind) for c in every) == sorted(COLUMN_CLASSES)
    convertible = example_columns(convertible_only=True)
    assert len(convertible) == 37 - 7
    assert len(expected_result(convertible)["data"]) == 30
    with pytest.raises(ExpectedQueryError):
        expected_result(every)


def test_column_class_table():
    assert len(COLUMN_CLASSES) == 37
    # (value type, kind): (kind id, type name, dtype), from the client's column tables
    samples = {
        (INT64, ColumnKind.VECTOR): (0x107, "db::ColumnVector<long int>", "Int64"),
        (EMBEDDING, ColumnKind.OPTIONAL_VECTOR):
            (0x12F, "db::ColumnVector<std::optional<std::span<const float> > >", "Embedding"),
        (STRING, ColumnKind.CONSTANT):
            (0x215, "db::ColumnConst<std::__cxx11::basic_string<char> >", "String"),
        (ID_KIND_4, ColumnKind.VECTOR):
            (0x114, "db::ColumnVector<db::ID<short unsigned int, 4> >", "UInt64"),
        (VALUE_TYPE, ColumnKind.VECTOR): (0x116, "db::ColumnVector<db::ValueType>", "String"),
        (NULL, ColumnKind.CONSTANT): (0x21C, "db::ColumnConst<db::PropertyNull>", "Null"),
        (BOOL, ColumnKind.OPTIONAL_CONSTANT):
            (0x22D, "db::ColumnConst<std::optional<db::CustomBool> >", None),
    }
    for key, (kind_id, type_name, dtype) in samples.items():
        column_class = COLUMN_CLASSES[key]
        assert (column_class.kind_id, column_class.type_name, column_class.dtype) == \
            (kind_id, type_name, dtype)


def test_expected_accumulates_and_expands_constants():
    first = [Column("n", INT64, [1, 2, 3]), Constant("c", STRING, "k"),
             Column("", BOOL, [True, False, 2]), Constant("l", LIST, [1, ListEmbedding([0.5])])]
    second = [Column("n", INT64, [4, 5]), Constant("c", STRING, "other"),
              Column("", BOOL, [False, True]), Constant("l", LIST, [])]
    expected = expected_result(first, second, time=0.1)
    assert list(expected) == ["data", "dtypes", "time"]
    data = expected["data"]
    assert data["n"].dtype == np.int64 and data["n"].tolist() == [1, 2, 3, 4, 5]
    assert data["c"] == ["k"] * 5
    assert data["$2"].dtype == np.uint8 and data["$2"].tolist() == [1, 0, 2, 0, 1]
    assert data["l"] == [[1, [0.5]]] * 5
    assert expected["dtypes"] == {"n": "Int64", "c": "String", "$2": "Bool", "l": "List"}
    assert expected["time"] == 0.10000000149011612
    assert expected.shared_rows == {"c", "l"}


def test_expected_values_by_class():
    frame = [
        Column("ob", BOOL, [2, None, False], optional=True),
        Column("oi", INT64, [-5, None, 0], optional=True),
        Column("od", DOUBLE, [None, 2, 0.5], optional=True),
        Column("os", STRING, [None, "é", None], optional=True),
        Column("e", ENTITY_LIST, [[node(5), edge(7)], [(3, 1)], []]),
        Column("v", VALUE_TYPE, [0, "Bool", 6]),
        Column("le", LIST_ELEMENT, [ListUInt64(2**64 - 1), [True, "x"], 2.5]),
        Column("emb", EMBEDDING, [[1.5], [], [0.25, 2.0]]),
        Constant("k", UINT64, 2**64 - 1),
        Constant("null", NULL),
    ]
    data = expected_result(frame)["data"]
    assert data["ob"] == [True, None, False]
    assert data["oi"] == [-5, None, 0] and type(data["oi"][2]) is int
    assert data["od"] == [None, 2.0, 0.5] and type(data["od"][1]) is float
    assert data["os"] == [None, "é", None]
    assert data["e"] == [[{"type": "node", "id": 5}, {"type": "edge", "id": 7}],
                         [{"type": "edge", "id": 1}], []]
    assert data["v"] == ["Invalid", "Bool", "Embedding"]
    assert data["le"] == [2**64 - 1, [True, "x"], 2.5]
    assert [a.dtype for a in data["emb"]] == [np.float32] * 3
    assert [a.tolist() for a in data["emb"]] == [[1.5], [], [0.25, 2.0]]
    assert data["k"].dtype == np.uint64 and data["k"].tolist() == [2**64 - 1] * 3
    assert data["null"] == [None] * 3


def test_expected_row_counts_and_names():
    only_constants = expected_result([Constant("a", INT64, 4), Constant("b", NULL)])
    assert only_constants["data"]["a"].tolist() == [4] and only_constants["data"]["b"] == [None]
    duplicate = expected_result([Column("x", INT64, [1]), Column("y", INT64, [2]),
                                 Column("x", STRING, ["s"])])
    assert list(duplicate["data"]) == ["x", "y"] and duplicate["data"]["x"] == ["s"]
    assert expected_result() == {"data": {}, "dtypes": {}, "time": 0.0}


@pytest.mark.parametrize("frame, error_type, message", [
    ([Column("a", INT64, [1]), Column("n", NODE_ID_LIST, [[1]])], RuntimeError,
     "dataframeToNumpy: unhandled column kind: "
     "db::ColumnVector<std::vector<db::ID<long unsigned int, 0> > >"),
    ([Constant("o", STRING, "x", optional=True)], RuntimeError,
     "dataframeToNumpy: unhandled column kind: "
     "db::ColumnConst<std::optional<std::__cxx11::basic_string<char> > >"),
    ([Column("s", STRING, [b"\xff"])], UnicodeDecodeError, None),
    ([Column(b"\xc3", INT64, [])], UnicodeDecodeError, None),
])
def test_expected_failures(frame, error_type, message):
    with pytest.raises(ExpectedQueryError) as caught:
        expected_result(frame)
    assert (caught.value.error_type, caught.value.message) == (error_type, message)


@pytest.mark.parametrize("frame", [
    [Column("e", EMBEDDING, [Blob(b"abcdef")])],
    [Constant("l", LIST, NestedList([1], value_bytes=4))],
    [Constant("l", LIST, [[1, NestedList([], value_bytes=8)]])],
    [Column("l", LIST_ELEMENT, NestedList([1], value_bytes=0))],
    [Constant("l", LIST, [RawElement(b"\x07", 0)])],
    [RawColumn("r", 10, 0)],
])
def test_no_expected_result_for_malformed_input(frame):
    with pytest.raises(ValueError, match="no expected result"):
        expected_result(frame)


def test_assert_result_equal():
    expected = expected_result([Column("d", DOUBLE, [0.0]),
                                Column("b", BOOL, [True], optional=True),
                                Constant("s", STRING, "xy")])
    good = {"data": {"d": np.array([0.0]), "b": [True], "s": ["xy"]},
            "dtypes": {"d": "Double", "b": "Bool", "s": "String"}, "time": 0.0}
    assert_result_equal(good, expected)
    for change, message in [
        ({"d": np.array([-0.0])}, r"result\['data'\]\['d'\]: expected"),
        ({"d": np.array([0.0], dtype=np.float32)}, "dtype float64"),
        ({"b": [1]}, r"\['b'\]\[0\]: expected True"),
    ]:
        with pytest.raises(AssertionError, match=message):
            assert_result_equal({**good, "data": {**good["data"], **change}}, expected)
    two_rows = expected_result([Column("n", INT64, [1, 2]), Constant("s", STRING, "xy")])
    separate = {"data": {"n": np.array([1, 2]), "s": ["xy", "".join(["x", "y"])]},
                "dtypes": two_rows["dtypes"], "time": 0.0}
    with pytest.raises(AssertionError, match="one object repeated in every row"):
        assert_result_equal(separate, two_rows)
