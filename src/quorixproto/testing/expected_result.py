"""The dictionary that ``QuorixProtoClient.query`` should return for encoded dataframes.

Computed from the described columns only, following the client's conversion rules:

* the dataframes of one query are accumulated: vector rows are appended in delivery order, a
  constant keeps the value of the first dataframe;
* each dataframe has the rows of its vector columns, which must all have one length, or one row
  when it has only constants, or none when it has no columns; the result has the rows of its
  dataframes together, and every constant is expanded to that many rows (none when no
  dataframe has a row);
* an empty column name becomes "$" followed by the column's position; a repeated name replaces
  the earlier value but keeps the earlier key position (ordinary dict behaviour);
* values by column class:

  Vector UInt64, Int64, Double       NumPy uint64 / int64 / float64
  Vector Bool                        NumPy uint8 of the sent bytes
  Vector of id kinds 1-6, commit     NumPy uint64
  Vector String                      list of str
  Vector ValueType                   list of the type names
  Vector Embedding                   list of NumPy float32 arrays
  Vector EntityList                  list of lists of {"type": "node" | "edge", "id": int}
  Vector ListElement                 list of the elements' Python values
  Optional Vector                    list of int / float / True-False / str / float32 array,
                                     None for null rows
  Constant UInt64, Int64, Double     NumPy array of row-count copies
  Constant Bool                      NumPy uint8 of row-count copies of the byte
  Constant String, Embedding, List   list holding one and the same object row-count times
  Constant Null                      list of row-count None
  list values                        Python lists; Int64/UInt64 -> int, Double -> float,
                                     Bool -> bool, String -> str, Embedding -> list of float

A node-ID-list column or any optional constant makes the query fail (the conversion has no
entry for them), and so does a string or a column name that is not valid UTF-8; for these
``expected_result`` raises ``ExpectedQueryError`` describing the failure. Input whose decoding
is not defined at all (raw columns, forced list value-byte counts, embeddings that are not
whole floats, raw list elements) raises ``ValueError``: such tests check for refusal instead.

Details the conversion rules leave open, decided here:
* columns are converted in order and each column's name is made before its values, so the
  first failing column decides the error, and a bad name comes before that column's refusal;
* for text that is not UTF-8 only the error type is fixed (the message is the interpreter's);
* a constant counts one row even next to empty vectors, so it then becomes a one-row value;
* the Bool vector keeps the byte as sent (2 stays 2), while optional Bools and Bool list
  elements become True for any non-zero byte;
* a list value is expected at any nesting depth; a client that caps the depth refuses deep
  lists instead, which a test states on its own.
"""

from __future__ import annotations

import struct
from collections.abc import Sequence

import numpy as np

from quorixproto.testing import list_encoding as lists
from quorixproto.testing.column_encoding import (
    Column, ColumnKind, Constant, RawColumn, ValueTypeCode,
)
from quorixproto.testing.list_encoding import EncoderInputError

__all__ = ["ExpectedQueryError", "ExpectedResult", "assert_result_equal", "expected_result",
           "expected_time", "schema_of"]

V = ValueTypeCode
_NUMPY_DTYPES = {
    V.UINT64: np.uint64, V.INT64: np.int64, V.DOUBLE: np.float64, V.BOOL: np.uint8,
    V.ID_KIND_1: np.uint64, V.ID_KIND_2: np.uint64, V.ID_KIND_3: np.uint64,
    V.ID_KIND_4: np.uint64, V.ID_KIND_5: np.uint64, V.ID_KIND_6: np.uint64,
    V.COMMIT_HASH: np.uint64,
}
# Constants whose rows are one shared Python object.
_SHARED_CONSTANTS = {V.STRING, V.EMBEDDING, V.LIST}


class ExpectedQueryError(Exception):
    """The query is expected to fail: with ``error_type`` (RuntimeError, or UnicodeDecodeError
    for text that is not UTF-8) and, when it is fixed, the exact ``message``."""

    def __init__(self, error_type: type[BaseException], message: str | None) -> None:
        super().__init__(f"{error_type.__name__}: {message}")
        self.error_type = error_type
        self.message = message


class ExpectedResult(dict):
    """The expected {"data", "dtypes", "time"} dictionary; ``shared_rows`` names the columns
    whose rows must all be one and the same object."""

    shared_rows: frozenset[str] = frozenset()


def expected_time(time: float | None) -> float:
    """The "time" entry: the END packet's 32-bit float widened, 0.0 without END."""
    if time is None:
        return 0.0
    return struct.unpack("<f", struct.pack("<f", time))[0]


def schema_of(dataframe: Sequence) -> list[tuple[bytes, int, int]]:
    return [column.header_fields for column in dataframe]


def expected_result(*dataframes: Sequence[Column], time: float | None = None) -> ExpectedResult:
    """The dictionary ``query`` returns when the given dataframes are delivered in this order
    (each with its CHUNK_END, or the last one through END) and END carries ``time`` (None: no
    END message). All dataframes must have the first one's schema."""
    result = ExpectedResult(data={}, dtypes={})
    shared = set()
    if dataframes:
        first = dataframes[0]
        for index, dataframe in enumerate(dataframes[1:], start=1):
            if schema_of(dataframe) != schema_of(first):
                raise EncoderInputError(f"dataframe {index} does not have the schema of the first")
        accumulated = [_accumulate(position, dataframes) for position in range(len(first))]
        row_count = sum(_rows_of(index, dataframe) for index, dataframe in enumerate(dataframes))
        for position, (column, rows) in enumerate(zip(first, accumulated)):
            name = _key(column, position)
            result["data"][name] = _convert(column, rows, row_count)
            result["dtypes"][name] = column.column_class.dtype
            if column.kind == ColumnKind.CONSTANT and column.value_type in _SHARED_CONSTANTS:
                shared.add(name)
            else:
                shared.discard(name)
    result["time"] = expected_time(time)
    result.shared_rows = frozenset(shared)
    return result


def _rows_of(index: int, dataframe: Sequence[Column]) -> int:
    """The rows of one dataframe: its vector columns' length, one for constants alone."""
    lengths = {len(column.expected_rows()) for column in dataframe
               if not isinstance(column, Constant)}
    if len(lengths) > 1:
        raise EncoderInputError(f"dataframe {index} has columns of several lengths: "
                                f"{sorted(lengths)}")
    if lengths:
        return lengths.pop()
    return 1 if dataframe else 0


def _accumulate(position: int, dataframes) -> list:
    column = dataframes[0][position]
    try:
        if isinstance(column, RawColumn):
            column.expected_rows()
        if isinstance(column, Constant):
            return column.expected_rows()
        return [row for dataframe in dataframes for row in dataframe[position].expected_rows()]
    except lists.Unexpectable as error:
        raise ValueError(f"no expected result: {error}") from None


def _key(column: Column, position: int) -> str:
    if not column.name_bytes:
        return f"${position}"
    try:
        return column.name_bytes.decode("utf-8")
    except UnicodeDecodeError:
        raise ExpectedQueryError(UnicodeDecodeError, None) from None


def _convert(column: Column, rows: list, row_count: int):
    column_class = column.column_class
    if column_class.dtype is None:
        raise ExpectedQueryError(
            RuntimeError, f"dataframeToNumpy: unhandled column kind: {column_class.type_name}")
    try:
        if column.kind == ColumnKind.CONSTANT:
            return _constant(column.value_type, rows[0], row_count)
        optional = column.kind == ColumnKind.OPTIONAL_VECTOR
        if column.value_type in _NUMPY_DTYPES and not optional:
            return np.array(rows, dtype=_NUMPY_DTYPES[column.value_type])
        return [None if row is None else _python_value(column.value_type, row, optional)
                for row in rows]
    except UnicodeDecodeError:
        raise ExpectedQueryError(UnicodeDecodeError, None) from None
    except lists.Unexpectable as error:
        raise ValueError(f"no expected result for column {column.name!r}: {error}") from None


def _constant(value_type: ValueTypeCode, value, row_count: int):
    if value_type in _NUMPY_DTYPES:
        return np.full(row_count, value, dtype=_NUMPY_DTYPES[value_type])
    if value_type == V.NULL:
        return [None] * row_count
    return [_python_value(value_type, value, False)] * row_count


def _python_value(value_type: ValueTypeCode, row, optional: bool):
    if isinstance(row, lists.NoExpectation):
        raise lists.Unexpectable(row.reason)
    if value_type == V.BOOL:
        return row != 0 if optional else row
    if value_type in (V.UINT64, V.INT64, V.DOUBLE, V.VALUE_TYPE):
        return row
    if value_type == V.STRING:
        return row.decode("utf-8")
    if value_type == V.EMBEDDING:
        return row.copy()
    if value_type == V.ENTITY_LIST:
        return [{"type": "edge" if flag else "node", "id": entity_id} for flag, entity_id in row]
    if value_type == V.LIST:
        return lists.expected_list(row)
    return lists.expected_element(row)


# --- comparison -------------------------------------------------------------------------------

def assert_result_equal(actual, expected) -> None:
    """Assert that a query result equals an expected result exactly: same keys in the same
    order, same value types (NumPy dtype, list, int, bool, float, str, None), floats bit for
    bit, and the shared constant rows the same object. Raises AssertionError naming the first
    difference."""
    _require(isinstance(actual, dict), ("result",), f"a dict, got {type(actual).__name__}")
    _require(list(actual) == list(expected), ("result",),
             f"keys {list(expected)}, got {list(actual)}")
    for key in expected:
        _compare(actual[key], expected[key], (("result",), repr(key)))
    for name in getattr(expected, "shared_rows", ()):
        rows = actual["data"][name]
        _require(all(row is rows[0] for row in rows), ((("result",), "'data'"), repr(name)),
                 "one object repeated in every row")


def _compare(actual, expected, path: tuple) -> None:
    """Compare without recursion; a path is (parent path, key text), rendered only on failure,
    so that deeply nested lists cost no more than their size."""
    pending = [(actual, expected, path)]
    while pending:
        got, want, where = pending.pop()
        if isinstance(want, np.ndarray):
            _require(isinstance(got, np.ndarray), where, f"a NumPy array, got {type(got).__name__}")
            _require(got.dtype == want.dtype, where, f"dtype {want.dtype}, got {got.dtype}")
            _require(got.shape == want.shape, where, f"shape {want.shape}, got {got.shape}")
            _require(got.tobytes() == want.tobytes(), where, f"{want!r}, got {got!r}")
        elif isinstance(want, dict):
            _require(type(got) is dict, where, f"a dict, got {type(got).__name__}")
            _require(list(got) == list(want), where, f"keys {list(want)}, got {list(got)}")
            pending.extend((got[key], want[key], (where, repr(key))) for key in want)
        elif isinstance(want, list):
            _require(type(got) is list, where, f"a list, got {type(got).__name__}")
            _require(len(got) == len(want), where, f"{len(want)} items, got {len(got)}")
            pending.extend((g, w, (where, str(i))) for i, (g, w) in enumerate(zip(got, want)))
        elif isinstance(want, float):
            _require(type(got) is float and struct.pack("<d", got) == struct.pack("<d", want),
                     where, f"{want!r}, got {got!r}")
        else:
            _require(type(got) is type(want) and got == want, where, f"{want!r}, got {got!r}")


def _require(condition: bool, where: tuple, wanted: str) -> None:
    if not condition:
        raise AssertionError(f"{_render(where)}: expected {wanted}")


def _render(path: tuple) -> str:
    keys = []
    while len(path) == 2:
        path, key = path
        keys.append(f"[{key}]")
    return path[0] + "".join(reversed(keys))
