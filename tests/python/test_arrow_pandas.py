"""ArrowResult.to_pandas(): int64, uint64 and bool columns holding nulls become pandas' nullable
Int64 / UInt64 / boolean, built from their Arrow buffers; every other column is pyarrow's own
conversion, the frame the same as converting the whole table and then those columns again."""

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")

from quorixproto.arrow import table_to_pandas  # noqa: E402
from quorixproto.testing.encoder import BOOL, DOUBLE, INT64, STRING, UINT64, Column  # noqa: E402

NULLABLE = {pa.int64(): pd.Int64Dtype(), pa.uint64(): pd.UInt64Dtype(),
            pa.bool_(): pd.BooleanDtype()}
BIG = (1 << 64) - 1


def converted_twice(table):
    """The frame to_pandas() gives: the whole table converted, then each int64 / uint64 / bool
    column that holds nulls converted again into its nullable dtype."""
    frame = table.to_pandas()
    for index, column in enumerate(table.columns):
        if column.null_count and column.type in NULLABLE:
            frame.isetitem(index, column.to_pandas(types_mapper=NULLABLE.get))
    return frame


def chunked(type_, *chunks):
    return pa.chunked_array([pa.array(chunk, type_) for chunk in chunks], type_)


def sliced(type_, values, offset, length):
    """An array that starts ``offset`` values into its buffers (an offset of no whole byte of
    the validity bitmap)."""
    return pa.array(values, type_).slice(offset, length)


INTS = [5, None, -7, 1 << 62, None, 0, 3, None, 9, -(1 << 63), 11]
UINTS = [BIG, None, 0, 1 << 63, None, 4, 5, None, 7, 8, 9]
BOOLS = [True, None, False, True, None, False, False, None, True, True, False]

CASES = {
    "int64 with nulls": {"n": pa.array(INTS, pa.int64())},
    "uint64 with nulls, beyond int64": {"n": pa.array(UINTS, pa.uint64())},
    "bool with nulls": {"n": pa.array(BOOLS, pa.bool_())},
    "without nulls, unchanged": {"i": pa.array([1, 2, 3], pa.int64()),
                                 "u": pa.array([BIG, 0, 1], pa.uint64()),
                                 "b": pa.array([True, False, True])},
    "all null": {"i": pa.array([None] * 9, pa.int64()), "u": pa.array([None] * 9, pa.uint64()),
                 "b": pa.array([None] * 9, pa.bool_())},
    "no rows": {"i": pa.array([], pa.int64()), "b": pa.array([], pa.bool_()),
                "s": pa.array([], pa.string())},
    "several chunks, some without nulls, one empty": {
        "i": chunked(pa.int64(), [1, 2, 3], [], [None, 5], [6] * 9, [7, None, None]),
        "u": chunked(pa.uint64(), [BIG], [None, 3], [], list(range(4, 18))),
        "b": chunked(pa.bool_(), [True, False, True], [], [None, True],
                     [False] * 9, [True, None, False])},
    "slices at offsets inside a byte": {
        "i": sliced(pa.int64(), INTS, 3, 7), "u": sliced(pa.uint64(), UINTS, 3, 7),
        "b": sliced(pa.bool_(), BOOLS, 3, 7)},
    "chunks of slices": {
        "i": pa.chunked_array([sliced(pa.int64(), INTS, 1, 5), sliced(pa.int64(), INTS, 6, 5)]),
        "b": pa.chunked_array([sliced(pa.bool_(), BOOLS, 9, 2), sliced(pa.bool_(), BOOLS, 0, 8)])},
    "beside strings, floats, lists and plain int64": {
        "s": pa.array(["a", None, "c", "d"]), "n": pa.array([1, None, 3, 4], pa.int64()),
        "f": pa.array([0.5, None, 2.5, -0.0]), "p": pa.array([1, 2, 3, 4], pa.int64()),
        "l": pa.array([[1, None], None, [], [4]], pa.list_(pa.int64())),
        "b": pa.array([None, True, False, True]), "q": pa.array([5, 6, 7, 8], pa.int64())},
}


def table_of(columns: dict, names=None):
    return pa.Table.from_arrays([pa.chunked_array(c) if isinstance(c, pa.Array) else c
                                 for c in columns.values()], names or list(columns))


def expected_dtypes(table) -> list[str]:
    plain = {"int64": "int64", "uint64": "uint64", "bool": "bool"}
    nullable = {"int64": "Int64", "uint64": "UInt64", "bool": "boolean"}
    return [(nullable if column.null_count else plain)[str(column.type)]
            if str(column.type) in plain else None for column in table.columns]


def shares_arrow_memory(frame, table) -> list[bool]:
    """Per column without nulls, whether the frame's values are the Arrow buffer's memory."""
    return [np.shares_memory(np.asarray(frame.iloc[:, i].to_numpy()),
                             np.frombuffer(chunk.buffers()[1], np.uint8))
            for i, column in enumerate(table.columns)
            if not column.null_count and column.num_chunks and column.type in NULLABLE
            for chunk in column.chunks[:1] if len(chunk)]


@pytest.mark.parametrize("columns", CASES.values(), ids=CASES.keys())
def test_to_pandas_builds_nullable_columns_once(columns):
    table = table_of(columns)
    frame = table_to_pandas(table, pd, pa)
    reference = converted_twice(table)
    pd.testing.assert_frame_equal(frame, reference, check_exact=True, check_index_type=True,
                                  check_column_type=True)
    assert frame.columns.dtype == reference.columns.dtype
    assert [str(t) if e else None for t, e in zip(frame.dtypes, expected_dtypes(table))] \
        == expected_dtypes(table)
    for i, column in enumerate(table.columns):
        if column.type in NULLABLE:
            assert frame.iloc[:, i].tolist() == [pd.NA if v is None else v
                                                 for v in column.to_pylist()]
    assert shares_arrow_memory(frame, table) == shares_arrow_memory(reference, table)


def test_nullable_columns_keep_their_places_among_repeated_names():
    table = table_of({"a": pa.array([1, None]), "b": pa.array(["x", "y"]),
                      "c": pa.array([None, False]), "d": pa.array([0.5, 1.5])},
                     names=["x", "x", "x", "y"])
    frame = table_to_pandas(table, pd, pa)
    assert list(frame.columns) == ["x", "x", "x", "y"]
    assert [str(t) for t in frame.dtypes] == ["Int64", "str", "boolean", "float64"]
    pd.testing.assert_frame_equal(frame, converted_twice(table), check_exact=True)


def test_nullable_columns_are_the_frames_own_memory():
    """Writing into the frame changes neither the Arrow table nor the frame of another call."""
    table = table_of({"i": pa.array([1, None, 3]), "b": pa.array([True, None, False])})
    first, second = table_to_pandas(table, pd, pa), table_to_pandas(table, pd, pa)
    first.iloc[0, 0], first.iloc[1, 0], first.iloc[0, 1] = 10, 20, False
    assert first["i"].tolist() == [10, 20, 3] and first["b"].tolist() == [False, pd.NA, False]
    assert table.column(0).to_pylist() == [1, None, 3]
    assert second["i"].tolist() == [1, pd.NA, 3] and second["b"].tolist() == [True, pd.NA, False]


def test_to_pandas_of_several_dataframes(quorix_server, client):
    """A result of several dataframes (a column of several chunks) with optional int64, uint64
    and bool columns beside others: the same frame as converting twice."""
    frames = [[Column("i", INT64, [1, None, 3], optional=True),
               Column("u", UINT64, [BIG, 2, None], optional=True),
               Column("b", BOOL, [None, True, False], optional=True),
               Column("p", INT64, [7, 8, 9]), Column("s", STRING, ["a", None, "c"], optional=True),
               Column("f", DOUBLE, [0.5, None, 1.5], optional=True)],
              [Column("i", INT64, [4, 5], optional=True),
               Column("u", UINT64, [None, None], optional=True),
               Column("b", BOOL, [True, None], optional=True),
               Column("p", INT64, [10, 11]), Column("s", STRING, ["d", "e"], optional=True),
               Column("f", DOUBLE, [2.5, 3.5], optional=True)]]
    quorix_server.add_result(*frames)
    result = client.query_arrow("q")
    frame = result.to_pandas()
    table = result.to_arrow()
    assert table.column(0).num_chunks == 2
    pd.testing.assert_frame_equal(frame, converted_twice(table), check_exact=True)
    assert [str(t) for t in frame.dtypes] == ["Int64", "UInt64", "boolean", "int64", "str",
                                              "float64"]
    assert frame["u"].tolist() == [BIG, 2, pd.NA, pd.NA, pd.NA]
