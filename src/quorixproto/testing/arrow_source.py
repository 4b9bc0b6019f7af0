"""Arrow data as a protocol result: a Parquet, Arrow IPC (file or stream) or CSV file, each of
its record batches (cut to at most ``rows_per_dataframe`` rows) sent as one dataframe, the whole
file read again for every request, so that files larger than memory can be served; or, with
``keep_encoded_bytes``, the response encoded once and sent from memory when it fits.

    result = ArrowFileResult("people.parquet")        # checks every column's type and nulls
    server.set_default_reply(Reply(parts=result))     # every query answers with the file

The file must stay as it was checked: a change to it (another size or modification time, or
another file at its path) is noticed when a request starts or between two of its dataframes,
whether they are read from the file or sent from memory, and that request is answered with an
EXEC_ERROR saying so instead of a result made of the new bytes (or cut short by them). A CSV
file must be UTF-8 text: one that is not is refused, naming its first bad byte and where it is.

Each Arrow type goes to the column class of the encoder that holds its values:

=======================================================  ======================================
Arrow type                                               column class
=======================================================  ======================================
int8 ... int64                                           Int64
uint8 ... uint64                                         UInt64
float16, float32, float64                                Double
bool                                                     Bool
string, large_string, string_view, dictionary of those   String
list / large_list / fixed_size_list of float16, float32  Embedding
list of struct<type: string ("node"/"edge"), id: int>    EntityList
other lists (of ints, floats, bools, strings, lists)     ListElement (one list value per row)
null                                                     the Null constant
=======================================================  ======================================

A column with nulls becomes an optional column; a type without optional classes (entity lists,
list values) cannot have null rows, nor can list values hold null elements. Any other type
(timestamps, decimals, binary, structs, maps, unions ...) has no column class:
``UnsupportedArrowData`` names the column and its type. Needs pyarrow.
"""

from __future__ import annotations

import codecs
import os
import threading
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import BinaryIO

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from quorixproto.testing import encoder, wire
from quorixproto.testing.encoder import (
    BOOL, DOUBLE, EMBEDDING, ENTITY_LIST, INT64, LIST_ELEMENT, NULL, STRING, UINT64, Column,
    Constant, ListEmbedding, ListUInt64, MessageType, QueryStatus,
)

__all__ = ["ArrowFileResult", "UnsupportedArrowData", "FORMATS", "file_format",
           "read_batches", "ROWS_PER_DATAFRAME"]

# The most rows one dataframe of a served file carries.
ROWS_PER_DATAFRAME = 65536

# The file formats read, by the name file_format() gives them.
FORMATS = ("parquet", "arrow-file", "arrow-stream", "csv")

_PARQUET_MAGIC = b"PAR1"
_ARROW_FILE_MAGIC = b"ARROW1"
_ARROW_STREAM_CONTINUATION = b"\xff\xff\xff\xff"
_EXTENSIONS = {".parquet": "parquet", ".pq": "parquet", ".arrow": "arrow-file",
               ".feather": "arrow-file", ".ipc": "arrow-file", ".arrows": "arrow-stream",
               ".csv": "csv"}


class UnsupportedArrowData(ValueError):
    """A file whose format cannot be told, a CSV file that is not UTF-8, or a column that no
    column class can carry; the message names the file or the column and its type."""


def file_format(path: str | os.PathLike[str]) -> str:
    """The format of the file at ``path`` (one of ``FORMATS``): from its first bytes for
    Parquet and Arrow IPC, else from its name's extension. Raises ``OSError`` when the file
    cannot be read, ``UnsupportedArrowData`` when neither tells."""
    with open(path, "rb") as file:
        return _format_of(file.read(8), path)


def _format_of(start: bytes, path: str | os.PathLike[str]) -> str:
    if start.startswith(_PARQUET_MAGIC):
        return "parquet"
    if start.startswith(_ARROW_FILE_MAGIC):
        return "arrow-file"
    if start.startswith(_ARROW_STREAM_CONTINUATION):
        return "arrow-stream"
    extension = os.path.splitext(os.fspath(path))[1].lower()
    if extension == ".csv":
        return "csv"
    if extension in _EXTENSIONS:
        raise UnsupportedArrowData(
            f"File {os.fspath(path)!r} is named {extension} but does not start like a "
            f"{_EXTENSIONS[extension]} file")
    raise UnsupportedArrowData(
        f"Cannot tell the format of {os.fspath(path)!r}: it is neither Parquet nor Arrow IPC, "
        "and its name does not end in .csv")


def read_batches(path: str | os.PathLike[str] | BinaryIO, file_format: str,
                 rows: int = ROWS_PER_DATAFRAME) -> Iterator[pa.RecordBatch]:
    """The record batches of the file (a path, or a file open for reading in binary, read
    from its start), in order, each of at most ``rows`` rows, read as they are consumed (a CSV
    file in blocks, a Parquet file by row group). An Arrow IPC file named by its path is memory
    mapped; an open file is read through its own descriptor, so that a file truncated while it
    is read fails with an error instead of a SIGBUS."""
    if file_format not in FORMATS:
        raise ValueError(f"file format {file_format!r} is not one of {FORMATS}")
    if not isinstance(path, (str, os.PathLike)):
        path.seek(0)
        yield from _cut(_batches(path, file_format, rows), rows)
    elif file_format in ("arrow-file", "arrow-stream"):
        with pa.memory_map(os.fspath(path)) as source:
            yield from _cut(_batches(source, file_format, rows), rows)
    else:
        yield from _cut(_batches(path, file_format, rows), rows)


def _batches(source, file_format: str, rows: int) -> Iterator[pa.RecordBatch]:
    if file_format == "parquet":
        import pyarrow.parquet as pq
        with pq.ParquetFile(source) as parquet:
            yield from parquet.iter_batches(batch_size=rows)
    elif file_format == "arrow-file":
        reader = pa.ipc.open_file(source)
        yield from (reader.get_batch(i) for i in range(reader.num_record_batches))
    elif file_format == "arrow-stream":
        yield from pa.ipc.open_stream(source)
    else:
        import pyarrow.csv as csv
        with csv.open_csv(source) as reader:
            yield from reader


def _cut(batches, rows: int) -> Iterator[pa.RecordBatch]:
    for batch in batches:
        for start in range(0, batch.num_rows, rows):
            yield batch.slice(start, rows)


def _schema_of(file: BinaryIO, file_format: str) -> pa.Schema:
    file.seek(0)
    if file_format == "parquet":
        import pyarrow.parquet as pq
        return pq.read_schema(file)
    if file_format in ("arrow-file", "arrow-stream"):
        opened = (pa.ipc.open_file(file) if file_format == "arrow-file"
                  else pa.ipc.open_stream(file))
        return opened.schema
    import pyarrow.csv as csv
    with csv.open_csv(file) as reader:
        return reader.schema


def _check_utf8(file: BinaryIO, path: str) -> None:
    """Raises ``UnsupportedArrowData`` naming the first byte of ``file`` that is not part of
    UTF-8 text, and its offset (Arrow would read the column holding it as binary)."""
    file.seek(0)
    decoder = codecs.getincrementaldecoder("utf-8")()
    offset = 0  # of the block being decoded
    while True:
        block = file.read(1 << 20)
        try:
            decoder.decode(block, final=not block)
        except UnicodeDecodeError as error:
            # The decoder decodes the end of the previous block that it held back (an
            # incomplete sequence) followed by this block: ``error.object`` is both.
            at = offset - (len(error.object) - len(block)) + error.start
            raise UnsupportedArrowData(
                f"File {path!r} is not UTF-8 text (byte 0x{error.object[error.start]:02x} at "
                f"offset {at})") from None
        if not block:
            return
        offset += len(block)


# -- column classes ---------------------------------------------------------------------------

@dataclass(frozen=True)
class _Plan:
    """How one Arrow column is sent: its name, column class and conversion."""

    name: str
    value_type: encoder.ValueTypeCode
    optional: bool
    arrow_type: pa.DataType

    def column(self, array: pa.Array) -> Column:
        if self.value_type == NULL:
            return Constant(self.name, NULL)
        return Column(self.name, self.value_type, _values(self, array), optional=self.optional)


def _is_list(arrow_type: pa.DataType) -> bool:
    return (pa.types.is_list(arrow_type) or pa.types.is_large_list(arrow_type)
            or pa.types.is_fixed_size_list(arrow_type) or pa.types.is_list_view(arrow_type)
            or pa.types.is_large_list_view(arrow_type))


def _is_text(arrow_type: pa.DataType) -> bool:
    if pa.types.is_dictionary(arrow_type):
        return _is_text(arrow_type.value_type)
    return (pa.types.is_string(arrow_type) or pa.types.is_large_string(arrow_type)
            or pa.types.is_string_view(arrow_type))


def _is_entity(arrow_type: pa.DataType) -> bool:
    if not pa.types.is_struct(arrow_type) or arrow_type.num_fields != 2:
        return False
    names = {arrow_type.field(i).name: arrow_type.field(i).type for i in range(2)}
    return (set(names) == {"type", "id"} and _is_text(names["type"])
            and pa.types.is_integer(names["id"]))


def _is_list_leaf(arrow_type: pa.DataType) -> bool:
    """Whether a list value can hold elements of this type."""
    if _is_list(arrow_type):
        return _is_list_leaf(arrow_type.value_type)
    return (pa.types.is_integer(arrow_type) or pa.types.is_floating(arrow_type)
            or pa.types.is_boolean(arrow_type) or _is_text(arrow_type))


def _value_type(arrow_type: pa.DataType) -> encoder.ValueTypeCode | None:
    if pa.types.is_signed_integer(arrow_type):
        return INT64
    if pa.types.is_unsigned_integer(arrow_type):
        return UINT64
    if pa.types.is_floating(arrow_type):
        return DOUBLE
    if pa.types.is_boolean(arrow_type):
        return BOOL
    if _is_text(arrow_type):
        return STRING
    if pa.types.is_null(arrow_type):
        return NULL
    if _is_list(arrow_type):
        inner = arrow_type.value_type
        if pa.types.is_float16(inner) or pa.types.is_float32(inner):
            return EMBEDDING
        if _is_entity(inner):
            return ENTITY_LIST
        if _is_list_leaf(inner):
            return LIST_ELEMENT
    return None


# Column classes without an optional form: their columns cannot have null rows.
_NEVER_NULL = {ENTITY_LIST: "an EntityList", LIST_ELEMENT: "a ListElement"}


def _plan(field: pa.Field, has_nulls: bool, nested_nulls: bool) -> _Plan:
    value_type = _value_type(field.type)
    if value_type is None:
        raise UnsupportedArrowData(
            f"Column {field.name!r} has the Arrow type {field.type}, which no column class of "
            "the protocol holds (integers, floats, bools, strings, embeddings, entity lists and "
            "lists of those are)")
    if has_nulls and value_type in _NEVER_NULL:
        raise UnsupportedArrowData(
            f"Column {field.name!r} ({field.type}) has null rows, which {_NEVER_NULL[value_type]} "
            "column cannot hold")
    if nested_nulls and value_type != NULL:
        raise UnsupportedArrowData(
            f"Column {field.name!r} ({field.type}) holds null values inside its lists or "
            "entries, which the protocol cannot carry")
    return _Plan(field.name, value_type, has_nulls, field.type)


def _nested_nulls(array: pa.Array) -> bool:
    """Whether the lists (or structs) of ``array`` hold a null at any depth below the rows."""
    arrow_type = array.type
    if _is_list(arrow_type):
        values = pc.list_flatten(array)
        return values.null_count > 0 or _nested_nulls(values)
    if pa.types.is_struct(arrow_type):
        return any(array.field(i).null_count > 0 or _nested_nulls(array.field(i))
                   for i in range(arrow_type.num_fields))
    return False


def _values(plan: _Plan, array: pa.Array):
    """The values of ``array`` as the encoder's Column takes them."""
    value_type = plan.value_type
    if pa.types.is_dictionary(array.type):
        array = array.cast(array.type.value_type)
    if value_type in (INT64, UINT64, DOUBLE, BOOL) and array.null_count == 0:
        target = {INT64: np.int64, UINT64: np.uint64, DOUBLE: np.float64, BOOL: np.bool_}
        return array.to_numpy(zero_copy_only=False).astype(target[value_type], copy=False)
    rows = array.to_pylist()
    if value_type == LIST_ELEMENT:
        inner = plan.arrow_type.value_type
        return [_list_value(row, inner) for row in rows]
    if value_type == ENTITY_LIST:
        return [[{"type": entry["type"], "id": entry["id"]} for entry in row] for row in rows]
    return rows


def _list_value(values: list, element_type: pa.DataType) -> list:
    """A row of a list column as the encoder's list value: unsigned integers as UInt64
    elements, lists of 32-bit (or 16-bit) floats below the rows as Embedding elements."""
    if _is_list(element_type):
        inner = element_type.value_type
        if pa.types.is_float16(inner) or pa.types.is_float32(inner):
            return [ListEmbedding(item) for item in values]
        return [_list_value(item, inner) for item in values]
    if pa.types.is_unsigned_integer(element_type):
        return [ListUInt64(item) for item in values]
    if pa.types.is_floating(element_type):
        return [float(item) for item in values]
    return list(values)


class ArrowFileResult:
    """The reply parts (``Reply(parts=...)``) of a result read from a Parquet, Arrow IPC or CSV
    file: the HTTP head, the header of the file's columns, one dataframe per record batch of at
    most ``rows_per_dataframe`` rows, and END with ``time``; the file is read anew for each
    call, a batch at a time.

    Creating one reads the whole file once, to learn which columns have nulls and to check
    that every column has a column class: raises ``UnsupportedArrowData`` naming the column
    (or the file whose format cannot be told, or the first byte of a CSV file that is not
    UTF-8), ``OSError`` when it cannot be read and ``pyarrow.ArrowInvalid`` when it is
    malformed.

    A call that finds the file changed since then (another size, modification time or file at
    the path), or that fails to read it, answers with an EXEC_ERROR message whose text says so
    (after the dataframes already sent, if any) and hands that text to ``on_error``.

    With ``keep_encoded_bytes`` above 0, the first call that reads the whole file keeps the
    dataframes it encodes, unless they come to more than that many bytes, and later calls send
    those bytes instead of reading and encoding the file again: still only while the file is
    as it was, checked as often as when it is read (before each dataframe and before the end).
    A response larger than that is read anew for every call, as without it."""

    def __init__(self, path: str | os.PathLike[str], *,
                 rows_per_dataframe: int = ROWS_PER_DATAFRAME, time: float = 0.0,
                 on_error: Callable[[str], object] | None = None,
                 keep_encoded_bytes: int = 0) -> None:
        self.path = os.fspath(path)
        self.rows_per_dataframe = rows_per_dataframe
        self.time = time
        self.on_error = on_error
        self.keep_encoded_bytes = keep_encoded_bytes
        # The dataframes' chunks of a whole response, once one was encoded within the limit.
        self._encoded: tuple[bytes, ...] | None = None
        self._keeping = keep_encoded_bytes > 0  # False once one call keeps them, or too many
        self._keeping_lock = threading.Lock()
        with open(self.path, "rb") as file:
            # What the file is taken to be from now on: a later change to it is one to these.
            self._identity = _identity(file)
            self.format = _format_of(file.read(8), self.path)
            if self.format == "csv":
                _check_utf8(file, self.path)
            schema = _schema_of(file, self.format)
            nulls = [False] * len(schema)
            nested = [False] * len(schema)
            self.num_rows = 0
            for batch in read_batches(file, self.format, rows_per_dataframe):
                self.num_rows += batch.num_rows
                for index, column in enumerate(batch.columns):
                    nulls[index] = nulls[index] or column.null_count > 0
                    nested[index] = nested[index] or _nested_nulls(column)
        self.schema = schema
        self._plans = [_plan(field, has_nulls, nested_nulls) for field, has_nulls, nested_nulls
                       in zip(schema, nulls, nested)]

    def dataframe(self, batch: pa.RecordBatch) -> list[Column]:
        """The encoder's columns of one record batch of the file."""
        return [plan.column(column) for plan, column in zip(self._plans, batch.columns)]

    def _parts_kept(self, file: BinaryIO, parts: tuple[bytes, ...]) -> Iterator[bytes]:
        """The kept chunks of the dataframes, while ``file`` stays as it was."""
        for part in parts:
            if _identity(file) != self._identity:
                return
            yield part

    def _parts_read(self, file: BinaryIO) -> Iterator[bytes]:
        """The chunks of the dataframes read from ``file`` and encoded, until its end or a
        change to it; kept for later calls when this call is the one keeping them."""
        with self._keeping_lock:  # one call at a time keeps what it encodes
            keeping, self._keeping = self._keeping, False
        kept: list[bytes] | None = [] if keeping else None
        kept_bytes = 0
        complete = False
        try:
            for batch in read_batches(file, self.format, self.rows_per_dataframe):
                # A batch read from a file changed meanwhile may be made of either version.
                if _identity(file) != self._identity:
                    return
                messages = encoder.response_messages(self.dataframe(batch), time=None)[1:]
                part = wire.chunked_body(wire.messages(messages), last=False)
                if kept is not None:
                    kept_bytes += len(part)
                    if kept_bytes > self.keep_encoded_bytes:
                        kept = None  # too large to keep: every call reads the file
                    else:
                        kept.append(part)
                yield part
            complete = _identity(file) == self._identity
        finally:
            if kept is not None:
                self._stop_keeping(kept if complete else None)

    def _stop_keeping(self, parts: list[bytes] | None) -> None:
        """Ends the keeping of the call that kept ``parts``: the dataframes of its whole
        response, sent from now on, or None when it ended early (its connection gone, the file
        changed or unreadable), which leaves the keeping to a later call. (A response found
        too large is never kept: every call reads the file.)"""
        with self._keeping_lock:
            if parts is not None:
                self._encoded = tuple(parts)
            else:
                self._keeping = True

    def _changed_text(self) -> str:
        return (f"File {self.path!r} changed after the server read it at start; restart the "
                "server to serve its new contents")

    def _error(self, text: str) -> bytes:
        if self.on_error is not None:
            self.on_error(text)
        return wire.message(MessageType.ERROR,
                            encoder.error_payload(QueryStatus.EXEC_ERROR, text))

    def __call__(self) -> Iterator[bytes]:
        try:
            file = open(self.path, "rb")
        except OSError as error:
            text = f"Cannot read {self.path!r}: {error.strerror or error}"
            yield wire.response_head() + wire.chunked_body([self._error(text)])
            return
        with file:
            if _identity(file) != self._identity:
                yield wire.response_head() + wire.chunked_body([self._error(self._changed_text())])
                return
            empty = self.dataframe(_empty_batch(self.schema))
            yield wire.response_head() + wire.chunk(
                wire.message(MessageType.CHUNK_HEADER, encoder.header_payload(empty)))
            failure = None
            encoded = self._encoded
            try:
                yield from (self._parts_read(file) if encoded is None
                            else self._parts_kept(file, encoded))
            except Exception as error:  # any failure is answered, not a silently cut response
                failure = f"Cannot read {self.path!r}: {error}"
            # The end is sent only for a file that stayed as it was to its last byte read.
            if _identity(file) != self._identity:
                failure = self._changed_text()
            if failure is not None:
                yield wire.chunked_body([self._error(failure)])
                return
        yield wire.chunked_body([wire.message(MessageType.END, encoder.end_payload(self.time))])


def _identity(file: BinaryIO) -> tuple[int, int, int, int]:
    """What tells an open file from another one or from its own earlier contents: its device,
    inode, size and modification time (nanoseconds)."""
    status = os.fstat(file.fileno())
    return status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns


def _empty_batch(schema: pa.Schema) -> pa.RecordBatch:
    return pa.RecordBatch.from_arrays([pa.array([], type=field.type) for field in schema],
                                      schema=schema)
