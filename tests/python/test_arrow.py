"""query_arrow: the same values as query(), as Arrow record batches that pyarrow, pandas, polars
and DuckDB read through the PyCapsule interface, with numeric buffers handed over uncopied."""

import math

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")

from quorixproto import InvalidTextError, ProtocolError, ServerError  # noqa: E402
from quorixproto.testing import Reply, wire  # noqa: E402
from quorixproto.testing.column_encoding import ColumnKind  # noqa: E402
from quorixproto.testing.encoder import (  # noqa: E402
    BOOL, DOUBLE, EMBEDDING, INT64, LIST, LIST_ELEMENT, NODE_ID_LIST, STRING, Column, Constant,
    ListEmbedding, ListUInt64, MessageType, NestedList, error_messages, example_columns, header_payload,
    response_messages,
)

FRAME = example_columns(convertible_only=True)  # every class query() converts
VECTORS = [c for c in FRAME if not isinstance(c, Constant)]


def plain(value):
    """A value in a form both results share: lists for arrays, floats by their exact text (so
    -0.0 differs from 0.0), bools as ints."""
    if isinstance(value, np.ndarray):
        return [plain(v) for v in value.tolist()]
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, float):
        return repr(value) if not math.isnan(value) else "nan"
    return value


MIXED_CHILDREN = {"int64", "uint64", "double", "bool", "string", "embedding", "list"}


def unmixed(value):
    """A list value read with mixed_lists="struct" as the plain value it stands for: each
    element of a depth of several types is a struct with exactly one child set. Arrays and
    tuples (as DataFrame libraries hand lists back) are walked as lists."""
    if isinstance(value, np.ndarray):
        value = value.tolist()
    if isinstance(value, (list, tuple)):
        return [unmixed(v) for v in value]
    if isinstance(value, dict) and value and set(value) <= MIXED_CHILDREN:
        present = [v for v in value.values() if v is not None]
        assert len(present) == 1, value
        return unmixed(present[0])
    if isinstance(value, dict):
        return {k: unmixed(v) for k, v in value.items()}
    return value


def columns_of(result: dict) -> list:
    return [(name, plain(values)) for name, values in result["data"].items()]


def columns_of_table(table) -> list:
    return [(field.name, plain(unmixed(table.column(i).to_pylist())))
            for i, field in enumerate(table.schema)]


@pytest.mark.parametrize("mixed_lists", ["struct", "union"])
@pytest.mark.parametrize("frames, split", [
    ([FRAME], None),
    ([FRAME], "all"),
    ([FRAME, FRAME, FRAME], 5),
    ([[Column(c.name, c.value_type, [], optional=c.kind == ColumnKind.OPTIONAL_VECTOR)
       for c in VECTORS]], None),
    ([], None),
], ids=["one dataframe", "cut at every legal point", "three dataframes", "no rows",
        "no dataframe"])
def test_query_arrow_gives_the_values_of_query(quorix_server, client, frames, split, mixed_lists):
    messages = wire.chunked_response(response_messages(*frames, time=0.25, split=split))
    quorix_server.add_reply(Reply(messages), Reply(messages))
    expected = client.query("q")
    result = client.query_arrow("q", mixed_lists=mixed_lists)
    table = pa.table(result)
    assert columns_of_table(table) == columns_of(expected)
    assert result.dtypes == expected["dtypes"]
    assert result.time == expected["time"] == 0.25
    assert result.column_names == list(expected["data"])
    assert result.num_rows == table.num_rows
    assert table.schema.metadata == {b"quorix:time": b"0.25"}
    assert [f.metadata for f in table.schema] == \
        [{b"quorix:dtype": dtype.encode()} for dtype in expected["dtypes"].values()]
    # One batch per dataframe; a response without one still gives one batch, empty.
    assert len(list(pa.RecordBatchReader.from_stream(result))) == max(len(frames), 1)


LARGER_THAN_A_MESSAGE = (1 << 20) + 4321  # the client's largest message payload is 1 MiB


@pytest.mark.parametrize("optional", [False, True], ids=["strings", "optional strings"])
@pytest.mark.parametrize("split", [None, 60], ids=["capped messages", "and random cuts"])
def test_strings_of_every_size_arrive_whole(quorix_server, client, optional, split):
    # Strings are decoded straight into Arrow's offsets and characters: a value larger than a
    # message waits for all its bytes, one cut by a message's end is completed by the next.
    values = ["a", "x" * LARGER_THAN_A_MESSAGE, "\u00e9" * 3000, "", "b" * 70_000] * 3
    if optional:
        values[2::4] = [None] * len(values[2::4])
    frame = [Column("s", STRING, values, optional=optional), Column("n", INT64, list(range(15)))]
    messages = wire.chunked_response(response_messages(frame, frame, split=split))
    quorix_server.add_reply(Reply(messages))
    table = client.query_arrow("q").to_arrow()
    assert table.column("s").to_pylist() == values * 2
    assert table.column("n").to_pylist() == list(range(15)) * 2
    assert table.column("s").null_count == 2 * values.count(None)


@pytest.mark.parametrize("column, arrow_type, rows", [
    (Column("ids", NODE_ID_LIST, [[1, 2**64 - 1], [], [3]]), pa.list_(pa.uint64()),
     [[1, 2**64 - 1], [], [3]]),
    (Column("e", EMBEDDING, [[0.5, 1.0], [2.0, 3.0]]), pa.list_(pa.float32(), 2),
     [[0.5, 1.0], [2.0, 3.0]]),
    (Column("e", EMBEDDING, [[0.5, 1.0], [2.0]]), pa.list_(pa.float32()), [[0.5, 1.0], [2.0]]),
    (Column("e", EMBEDDING, [[0.5], None], optional=True), pa.list_(pa.float32()), [[0.5], None]),
    (Column("x", DOUBLE, [1.5, None], optional=True), pa.float64(), [1.5, None]),
    (Column("l", LIST_ELEMENT, [[1, 2], [], [3]]), pa.list_(pa.int64()), [[1, 2], [], [3]]),
    (Column("l", LIST_ELEMENT, [[], []]), pa.list_(pa.null()), [[], []]),
    (Column("l", LIST_ELEMENT, [1, "a", 2]),
     pa.dense_union([pa.field("int64", pa.int64()), pa.field("string", pa.string())], [0, 4]),
     [1, "a", 2]),
    (Column("l", LIST_ELEMENT, [1, "a", 2]),
     pa.struct([pa.field("int64", pa.int64()), pa.field("string", pa.string())]),
     [{"int64": 1, "string": None}, {"int64": None, "string": "a"},
      {"int64": 2, "string": None}]),
    (Column("l", LIST_ELEMENT, [[1, [2.5, True]], []]),
     pa.list_(pa.struct([pa.field("int64", pa.int64()), pa.field("list", pa.list_(
         pa.struct([pa.field("double", pa.float64()), pa.field("bool", pa.bool_())])))])),
     [[{"int64": 1, "list": None},
       {"int64": None, "list": [{"double": 2.5, "bool": None}, {"double": None, "bool": True}]}],
      []]),
    (Constant("k", LIST, [["a"], ["b", "c"]]), pa.list_(pa.list_(pa.string())),
     [[["a"], ["b", "c"]]]),
], ids=["node-id lists", "embeddings of one length", "embeddings of several lengths",
        "optional embeddings", "optional doubles", "lists of one type", "only empty lists",
        "elements of two types as a union", "elements of two types as a struct",
        "nested mixed depths as structs", "a constant list of lists"])
def test_arrow_types(quorix_server, client, column, arrow_type, rows):
    quorix_server.add_result([column])
    mixed_lists = "union" if pa.types.is_union(arrow_type) else "struct"
    table = client.query_arrow("q", mixed_lists=mixed_lists).to_arrow()
    assert table.schema.field(0).type == arrow_type
    assert table.column(0).to_pylist() == rows


@pytest.mark.parametrize("constant, rows", [
    (Constant("c", INT64, 5, optional=True), [5, 5]),
    (Constant("c", STRING, None, optional=True), [None, None]),
])
def test_optional_constants_repeat_their_value_or_null(quorix_server, client, constant, rows):
    quorix_server.add_result([Column("n", INT64, [1, 2]), constant])
    assert client.query_arrow("q").to_arrow().column(1).to_pylist() == rows


@pytest.mark.parametrize("first, second, arrow_type", [
    (Column("e", EMBEDDING, [[1.0, 2.0]]), Column("e", EMBEDDING, [[1.0, 2.0, 3.0]]),
     pa.list_(pa.float32())),
    (Column("l", LIST_ELEMENT, [[1]]), Column("l", LIST_ELEMENT, [["a"]]),
     pa.list_(pa.dense_union([pa.field("int64", pa.int64()), pa.field("string", pa.string())],
                             [0, 4]))),
    (Column("l", LIST_ELEMENT, [[1]]), Column("l", LIST_ELEMENT, [["a"]]),
     pa.list_(pa.struct([pa.field("int64", pa.int64()), pa.field("string", pa.string())]))),
], ids=["embeddings", "list values as a union", "list values as a struct"])
def test_one_schema_fits_every_dataframe(quorix_server, client, first, second, arrow_type):
    """A type that the first dataframe alone would give cannot hold the second's rows: the
    schema comes from all of them."""
    quorix_server.add_result([first], [second])
    mixed_lists = "union" if "union" in str(arrow_type) else "struct"
    table = client.query_arrow("q", mixed_lists=mixed_lists).to_arrow()
    assert table.schema.field(0).type == arrow_type
    assert unmixed(table.column(0).to_pylist()) == list(first.values) + list(second.values)


def test_duplicate_column_names_stay_separate_fields(quorix_server, client):
    quorix_server.add_result([Column("x", INT64, [1]), Column("x", STRING, ["a"])])
    table = client.query_arrow("q").to_arrow()
    assert table.column_names == ["x", "x"]
    assert [table.column(i).to_pylist() for i in range(2)] == [[1], ["a"]]


def test_numeric_columns_are_handed_over_without_a_copy(quorix_server, client):
    rows = 1_000_000
    quorix_server.add_result([Column("n", INT64, np.arange(rows))])
    result = client.query_arrow("q")
    allocated = pa.total_allocated_bytes()
    first, second = pa.table(result), pa.table(result)
    assert pa.total_allocated_bytes() - allocated < rows  # pyarrow made no copy of 8 MB
    address = first.column(0).chunks[0].buffers()[1].address
    assert second.column(0).chunks[0].buffers()[1].address == address
    assert first.column(0).to_numpy()[-1] == rows - 1


def test_each_library_reads_the_result(quorix_server, client):
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    frame = [Column("id", INT64, [1, 2, 3]), Column("name", STRING, ["a", None, "c"],
                                                   optional=True),
             Column("score", INT64, [10, None, 30], optional=True)]
    quorix_server.add_result(frame, frame)
    result = client.query_arrow("q")

    pandas_frame = result.to_pandas()
    assert [str(t) for t in pandas_frame.dtypes] == ["int64", "str", "Int64"]
    assert pandas_frame["score"].tolist()[:3] == [10, pd.NA, 30]
    assert pd.DataFrame.from_arrow(result)["id"].tolist() == [1, 2, 3, 1, 2, 3]

    polars_frame = pl.DataFrame(result)
    assert polars_frame.schema == {"id": pl.Int64, "name": pl.String, "score": pl.Int64}
    assert result.to_polars()["score"].to_list() == [10, None, 30, 10, None, 30]

    assert duckdb.sql("SELECT name, sum(score) AS s FROM result WHERE score IS NOT NULL "
                      "GROUP BY name ORDER BY name").fetchall() == [("a", 20), ("c", 60)]


@pytest.mark.parametrize("messages, error, text", [
    (error_messages(2, "bad syntax"), ServerError, "^PARSE_ERROR: bad syntax$"),
    ([(MessageType.CHUNK_HEADER, header_payload([Column("a", INT64, []), Column("b", INT64, [])])),
      (MessageType.CHUNK_DATA, b"\x01\x00\x00\x00" + bytes(8) + b"\x02\x00\x00\x00" + bytes(16)),
      (MessageType.END, b"\x00\x00\x00\x00")],
     ProtocolError, "^Column 'b' of a result dataframe has 2 rows where the columns before it "
                    "have 1: a record batch needs columns of one length$"),
    # Decoded straight into Arrow buffers, an embedding length that is no whole number of
    # floats is refused as query() refuses it, whether its row comes whole or cut.
    ([(MessageType.CHUNK_HEADER, header_payload([Column("e", EMBEDDING, [])])),
      (MessageType.CHUNK_DATA, b"\x02\x00\x00\x00" + b"\x04\x00\x00\x00" + bytes(4)
       + b"\x06\x00\x00\x00" + bytes(6)),
      (MessageType.END, b"\x00\x00\x00\x00")],
     ProtocolError, "^Invalid embedding byte length 6: not a multiple of 4 "),
    ([(MessageType.CHUNK_HEADER, header_payload([Column("e", EMBEDDING, [])])),
      (MessageType.CHUNK_DATA, b"\x01\x00\x00\x00" + b"\x06\x00\x00\x00" + bytes(2)),
      (MessageType.END, b"\x00\x00\x00\x00")],
     ProtocolError, "^Invalid embedding byte length 6: not a multiple of 4 "),
], ids=["server error", "columns of different lengths", "bad embedding length",
        "bad embedding length, cut"])
def test_failures_raise_the_classes_of_query(quorix_server, client, messages, error, text):
    quorix_server.add_reply(Reply(wire.chunked_response(messages)))
    with pytest.raises(error, match=text):
        client.query_arrow("q")


def assert_read_by_every_library(result, columns: dict):
    """Full validation, then polars and DuckDB read the same values (both trust utf8 arrays to be
    valid UTF-8: polars panics and DuckDB fails inside otherwise)."""
    pl = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    table = pa.table(result)
    table.validate(full=True)
    assert table.to_pydict() == columns
    assert pl.DataFrame(result).to_dict(as_series=False) == columns
    relation = duckdb.sql("SELECT * FROM result")
    assert relation.columns == list(columns)
    assert [list(row) for row in zip(*relation.fetchall())] == list(columns.values())


TEXTS = ["", "a", "\u00e9t\u00e9", "\u20ac", "\U0001f600", "x" * 40 + "\u00e9", "\ud7ff\ue000"]


def test_text_of_every_sequence_length_validates(quorix_server, client):
    frame = [Column("na\u00efve \u20ac", STRING, TEXTS),
             Column("o", STRING, TEXTS[:-1] + [None], optional=True),
             Column("l", LIST_ELEMENT, [[[t], [t, t]] for t in TEXTS]),
             Constant("c\U0001f600", STRING, "\u00e9\U0001f600")]
    quorix_server.add_result(frame, frame)
    assert_read_by_every_library(client.query_arrow("q"), {
        "na\u00efve \u20ac": TEXTS * 2, "o": (TEXTS[:-1] + [None]) * 2,
        "l": [[[t], [t, t]] for t in TEXTS] * 2, "c\U0001f600": ["\u00e9\U0001f600"] * 14})


N = [Column("n", INT64, [1, 2])]


@pytest.mark.parametrize("frames, text", [
    ([[Column("s", STRING, ["ok", b"bad\xff"])]], "Column 's' holds a string that is not valid UTF-8 (row 1)"),
    ([[Column("s", STRING, [None, "\u00e9", b"\xc3"], optional=True)]], "Column 's' holds a string that is not valid UTF-8 (row 2)"),
    # Each half of a valid sequence: the characters of the column are valid as a whole.
    ([[Column("s", STRING, [b"\xc3", b"\xa9"])]], "Column 's' holds a string that is not valid UTF-8 (row 0)"),
    ([[Column("s", STRING, ["a", b"\xa9"])]], "Column 's' holds a string that is not valid UTF-8 (row 1)"),
    ([[Column("s", STRING, ["\u00e9", b"\xed\xa0\x80"])]], "Column 's' holds a string that is not valid UTF-8 (row 1)"),
    ([[Column("s", STRING, [b"\xc0\xaf"])]], "Column 's' holds a string that is not valid UTF-8 (row 0)"),
    # Rows count across the dataframes of the result.
    ([[Column("s", STRING, ["a", "b"])], [Column("s", STRING, ["c", b"\xf4\x90\x80\x80"])]],
     "Column 's' holds a string that is not valid UTF-8 (row 3)"),
    ([N + [Constant("c", STRING, b"\xfe")]],
     "Column 'c' holds a string that is not valid UTF-8 (row 0)"),
    ([N + [Column("l", LIST_ELEMENT, [["a"], ["b", [b"\x80"]]])]],
     "Column 'l' holds a list value with a string that is not valid UTF-8 (row 1)"),
    ([N + [Column("l", LIST_ELEMENT, [1, b"\xff"])]],
     "Column 'l' holds a string that is not valid UTF-8 (row 1)"),
    ([N + [Constant("k", LIST, [["a", b"\x80"]])]],
     "Column 'k' holds a list value with a string that is not valid UTF-8 (row 0)"),
    ([[Column(b"na\xffme\n", INT64, [1])]], "Column name 'na\\xffme\\n' is not valid UTF-8"),
    ([[Column("t\tab", STRING, [b"\xff"])]], "Column 't\\tab' holds a string that is not valid UTF-8 (row 0)"),
], ids=["string", "optional string", "halves of a sequence", "continuation byte first",
        "surrogate", "overlong", "second dataframe", "string constant", "string in a list",
        "string element", "list constant", "column name", "name escaped"])
def test_text_that_is_not_utf8_fails_naming_the_column(quorix_server, client, frames, text):
    """query() refuses such text when it makes str objects; Arrow consumers would read it
    unchecked, so query_arrow() refuses it too, as InvalidTextError, and disconnects."""
    quorix_server.add_result(*frames)
    with pytest.raises(InvalidTextError) as raised:
        client.query_arrow("q")
    assert str(raised.value) == text
    assert not client.is_connected()
    client.connect()
    quorix_server.add_result(*frames)
    with pytest.raises(InvalidTextError):
        client.query("q")


def test_a_column_name_with_a_nul_byte_is_refused(quorix_server, client):
    """An Arrow field name is a C string: the name would lose its end there, and differ from
    column_names."""
    quorix_server.add_result([Column(b"a\x00b", INT64, [1])])
    with pytest.raises(ProtocolError, match="^Column name 'a\\\\x00b' holds a NUL byte, which "
                                            "an Arrow field name cannot hold$"):
        client.query_arrow("q")


@pytest.mark.parametrize("constant, other", [
    (Constant("c", INT64, 7), Constant("c", INT64, 8)),
    (Constant("c", STRING, "first"), Constant("c", STRING, "second")),
    (Constant("c", EMBEDDING, [0.5, 1.5]), Constant("c", EMBEDDING, [2.5])),
    (Constant("c", LIST, [1, ["a"]]), Constant("c", LIST, ["b"])),
    (Constant("c", INT64, 7, optional=True), Constant("c", INT64, None, optional=True)),
], ids=["number", "string", "embedding", "list", "optional number"])
def test_constants_keep_the_first_dataframes_value(quorix_server, client, constant, other):
    """As in query(): a constant column takes its value from the first dataframe of the result,
    whatever later dataframes send."""
    frames = [[Column("n", INT64, [1, 2]), constant], [Column("n", INT64, [3]), other],
              [Column("n", INT64, []), other], [Column("n", INT64, [4]), other]]
    quorix_server.add_result(*frames)
    table = client.query_arrow("q").to_arrow()
    table.validate(full=True)
    assert plain(unmixed(table.column("c").to_pylist())) == plain([constant.value] * 4)
    if not constant.kind.name.startswith("OPTIONAL"):
        quorix_server.add_result(*frames)
        assert plain(client.query("q")["data"]["c"]) == plain([constant.value] * 4)


@pytest.mark.parametrize("optional", [False, True], ids=["bool", "optional bool"])
def test_bool_columns_without_rows(quorix_server, client, optional):
    """An empty column may have no storage at all; its conversion copies nothing from it (a
    copy from a null pointer is undefined behaviour, which UBSan stops on)."""
    frame = [Column("b", BOOL, [], optional=optional), Column("n", INT64, [])]
    quorix_server.add_result(frame, frame)
    assert plain(client.query("q")["data"]["b"]) == []
    quorix_server.add_result(frame, frame)
    table = client.query_arrow("q").to_arrow()
    table.validate(full=True)
    assert table.schema.field("b").type == pa.bool_()
    assert table.num_rows == 0


@pytest.mark.parametrize("row_counts, batch_rows", [
    ([0, 0, 0], [0]),
    ([0, 2, 0, 0, 1, 0], [2, 1]),
    ([3, 0], [3]),
], ids=["all empty", "empty ones between", "empty last"])
def test_dataframes_without_rows_make_no_batch(quorix_server, client, row_counts, batch_rows):
    frames = [[Column("s", STRING, ["v"] * count), Column("e", EMBEDDING, [[1.0, 2.0]] * count),
               Constant("k", LIST, [1])] for count in row_counts]
    quorix_server.add_result(*frames)
    result = client.query_arrow("q")
    batches = list(pa.RecordBatchReader.from_stream(result))
    assert [batch.num_rows for batch in batches] == batch_rows
    table = pa.Table.from_batches(batches)
    table.validate(full=True)
    assert table.schema.field("s").type == pa.string()
    assert table.schema.field("k").type == pa.list_(pa.int64())
    assert table.column("s").to_pylist() == ["v"] * sum(row_counts)


def test_the_batches_of_a_stream_refuse_text_that_is_not_utf8(quorix_server, client):
    """Rows are numbered across the stream's dataframes."""
    quorix_server.add_result([Column("s", STRING, ["a", "b"])],
                             [Column("s", STRING, ["c", b"\xff"])])
    reader = pa.RecordBatchReader.from_stream(client.query_stream("q"))
    assert reader.read_next_batch().column(0).to_pylist() == ["a", "b"]
    with pytest.raises(OSError, match="Column 's' holds a string that is not valid UTF-8 "
                                      "\\(row 3\\)"):
        reader.read_next_batch()


CUT_TEXT = [
    ["ok", "caf\u00e9 \u20ac \U0001f600" * 3, b"bad\xff", "fine"],
    [b"\xc3", b"\xa9", "\u00e9" * 40],
    [None, "\u00e9", "x" * 70, b"\xed\xa0\x80"],
    ["\u00e9" * 60, "a", b"\xa9" + "z".encode() * 50],
]


@pytest.mark.parametrize("split", ["all", 3, 9])
@pytest.mark.parametrize("values", CUT_TEXT, ids=["after valid text", "halves of a sequence",
                                                  "surrogate after nulls", "continuation first"])
def test_the_first_invalid_string_is_found_wherever_messages_cut_the_column(
        quorix_server, client, values, split):
    """The text is checked as it is decoded, message by message: strings written whole from one
    message, strings completed by the next one and strings decoded alone must give the verdict
    that checking each string on its own gives."""
    optional = None in values
    valid = [value for value in values if not isinstance(value, bytes) or _is_utf8(value)]
    bad = next(row for row, value in enumerate(values)
               if isinstance(value, bytes) and not _is_utf8(value))
    good = [Column("s", STRING, valid, optional=optional)]
    for seed in range(4):
        # A valid dataframe first, so that the bad row is counted across dataframes.
        quorix_server.add_reply(Reply(wire.chunked_response(response_messages(
            good, [Column("s", STRING, values, optional=optional)], split=split, seed=seed))))
        with pytest.raises(InvalidTextError) as raised:
            client.query_arrow("q")
        assert str(raised.value) == ("Column 's' holds a string that is not valid UTF-8 "
                                     f"(row {len(valid) + bad})")
        client.connect()
        quorix_server.add_reply(Reply(wire.chunked_response(
            response_messages(good, good, split=split, seed=seed))))
        client.query_arrow("q").to_arrow().validate(full=True)


def _is_utf8(value: bytes) -> bool:
    try:
        value.decode()
    except UnicodeDecodeError:
        return False
    return True


LIST_SHAPES = [
    Column("l", LIST_ELEMENT, [[1, 2], [3]]),
    Column("l", LIST_ELEMENT, [1, "a", 2.5, True, ListUInt64(2**64 - 1)]),
    Column("l", LIST_ELEMENT, [[1, [2.5, "x"]], [], [[True]]]),
    Column("l", LIST_ELEMENT, [[], []]),
    Column("l", LIST_ELEMENT, [["a", "b"], ["c"]]),
    Column("l", LIST_ELEMENT, [[ListEmbedding([0.5, 1.5]), 7], [ListEmbedding([])]]),
    Column("l", LIST_ELEMENT, [[[1], ["a"]], [[[2.5]]]]),
]


@pytest.mark.parametrize("column", LIST_SHAPES, ids=[
    "one type", "scalars of every type across rows", "nested depths of several types",
    "only empty lists", "strings", "embeddings beside ints", "a type that changes by depth"])
def test_every_dataframe_library_reads_every_list_shape(quorix_server, client, column):
    """With the default mixed_lists="struct", list values of any shape reach pandas, polars and
    DuckDB (a dense union makes pandas and DuckDB refuse the column and polars panic)."""
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    frame = [Column("n", INT64, list(range(len(column.values)))), column,
             Constant("k", LIST, [1, ["a", [2.5]]])]
    quorix_server.add_result(frame)
    quorix_server.add_result(frame)
    by_query = client.query("q")["data"]
    expected, constant = plain(by_query["l"]), plain(by_query["k"])
    result = client.query_arrow("q")

    def same(values):
        return plain(unmixed(values))

    # pandas' own dtypes make an int64 child with nulls float64: the values are compared
    # through its Arrow dtypes, which keep them.
    assert len(result.to_pandas()) == len(column.values)
    pandas_frame = result.to_arrow().to_pandas(types_mapper=pd.ArrowDtype)
    assert same(pandas_frame["l"].tolist()) == expected
    assert same(pandas_frame["k"].tolist()) == constant
    polars_frame = pl.DataFrame(result)
    assert same(polars_frame["l"].to_list()) == expected
    assert same(polars_frame["k"].to_list()) == constant
    rows = duckdb.sql("SELECT l, k FROM result ORDER BY n").fetchall()
    assert same([row[0] for row in rows]) == expected
    assert same([row[1] for row in rows]) == constant


def test_list_values_are_held_to_the_value_bytes_their_lists_declare(quorix_server, client):
    """A nested list that declares fewer value bytes than its elements take is refused the same
    way whether its values are decoded into list storage (query) or columnar (query_arrow)."""
    frame = [Column("l", LIST_ELEMENT, [NestedList([1, 2], value_bytes=2)])]
    messages = wire.chunked_response(response_messages(frame))
    quorix_server.add_reply(Reply(messages), Reply(messages))
    texts = []
    for run in (client.query, client.query_arrow):
        with pytest.raises(ProtocolError, match="^List value overrun") as raised:
            run("q")
        texts.append(str(raised.value))
        client.connect()
    assert texts[0] == texts[1] == ("List value overrun: element 1 of 2 needs 9 bytes but only 4 "
                                    "of the list's reserved bytes are left")


def test_struct_children_of_a_batch_without_elements_have_buffers(quorix_server, client):
    """A depth of several types in one batch and none in another: the other batch's struct
    children are empty arrays whose buffers exist (some consumers refuse a missing one)."""
    quorix_server.add_result([Column("l", LIST_ELEMENT, [[1, "a"]])],
                             [Column("l", LIST_ELEMENT, [[]])])
    batches = list(pa.RecordBatchReader.from_stream(client.query_arrow("q")))
    assert len(batches) == 2
    items = batches[1].column(0).values
    assert len(items) == 0
    for child in (items.field("int64"), items.field("string")):
        assert all(buffer is not None for buffer in child.buffers()[1:])
    pa.Table.from_batches(batches).validate(full=True)
