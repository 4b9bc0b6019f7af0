"""The benchmark's workloads: their data, their QuorixDB responses and their Arrow IPC streams.

Every workload's data is drawn from a seeded NumPy generator, so the replay server (which
encodes the responses) and the benchmark driver (which checks results and measures the bare cost
of the Python objects) make the same values independently.

Responses are encoded with the project's test encoder (``quorixproto.testing.encoder``, column
by column, through ``Column.write``) and framed with ``quorixproto.testing.wire``. The only
piece written here is ``MessageSplitter``: a stream sink with the encoder's builder interface
that cuts a dataframe's data stream into CHUNK_DATA payloads of at most ``message_bytes``,
always at a legal cut point, without recording every cut point of a multi-gigabyte stream the
way the encoder's ``StreamBuilder`` does.
"""

from __future__ import annotations

import struct
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

import numpy as np

from quorixproto.testing import wire
from quorixproto.testing.encoder import (
    DOUBLE, EMBEDDING, ENTITY_LIST, INT64, LIST_ELEMENT, STRING, UINT64, Column, ColumnKind,
    MessageType, chunk_end_payload, end_payload, header_payload, split_payload,
)

# The client's input buffer holds one payload of at most 1 MiB; a server sends messages that fit.
DEFAULT_MESSAGE_BYTES = 1 << 20
# The smoke run cuts its small responses into many messages, values cut across them included.
SMOKE_MESSAGE_BYTES = 4096
# Rows per Arrow record batch of the peer's stream: 1 MiB per 8-byte column, like our messages.
ARROW_BATCH_ROWS = 131072
QUERY_TIME = 0.25
EMBEDDING_WIDTH = 128


# -- sizes ----------------------------------------------------------------------------------------

@dataclass(frozen=True)
class Sizes:
    numeric_rows: int
    string_rows: int
    embedding_rows: int
    optional_rows: int
    entity_list_rows: int
    nested_list_rows: int
    dataframes: int
    dataframe_rows: int


FULL = Sizes(numeric_rows=10_000_000, string_rows=2_000_000, embedding_rows=200_000,
             optional_rows=1_000_000, entity_list_rows=500_000, nested_list_rows=200_000,
             dataframes=50, dataframe_rows=100_000)
SMOKE = Sizes(numeric_rows=3_000, string_rows=1_000, embedding_rows=50, optional_rows=1_000,
              entity_list_rows=300, nested_list_rows=200, dataframes=5, dataframe_rows=200)


# -- workloads ------------------------------------------------------------------------------------

@dataclass(frozen=True)
class Workload:
    """One benchmarked query. ``key`` is the query text the replay server answers; ``group``
    names the workloads encoded together (the numeric ones share their column encodings)."""

    key: str
    title: str
    group: str
    numeric: bool = False     # the limit, peer and memory targets apply
    strings: bool = False     # the object-cost target applies


WORKLOADS: tuple[Workload, ...] = (
    Workload("int64", "int64, 1 column", "numeric", numeric=True),
    Workload("uint64", "uint64, 1 column", "numeric", numeric=True),
    Workload("float64", "float64, 1 column", "numeric", numeric=True),
    Workload("numeric3", "int64+uint64+float64", "numeric", numeric=True),
    Workload("strings", "short strings", "strings", strings=True),
    Workload("embeddings", "embeddings 128 x f32", "embeddings"),
    Workload("optional", "optional int64, 30% null", "optional"),
    Workload("entities", "entity lists (~4)", "entities"),
    Workload("nested", "nested list values", "nested"),
    Workload("frames50", "50 dataframes i64+f64", "frames50", numeric=True),
)
BY_KEY = {w.key: w for w in WORKLOADS}
GROUPS = tuple(dict.fromkeys(w.group for w in WORKLOADS))


# -- data -----------------------------------------------------------------------------------------
#
# One generator per workload, seeded by the workload's name, so that each can be made alone.

def _rng(name: str) -> np.random.Generator:
    return np.random.default_rng(list(name.encode()))


def numeric_data(sizes: Sizes) -> dict[str, np.ndarray]:
    rng = _rng("numeric")
    n = sizes.numeric_rows
    return {
        "i": rng.integers(-(1 << 62), 1 << 62, n, dtype=np.int64),
        "u": rng.integers(0, np.iinfo(np.uint64).max, n, dtype=np.uint64, endpoint=True),
        "f": rng.standard_normal(n),
    }


NUMERIC_COLUMNS = (("i", INT64, "int64"), ("u", UINT64, "uint64"), ("f", DOUBLE, "float64"))

_ASCII = np.frombuffer(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-",
                       dtype=np.uint8)
# Replacements that keep a string's byte length: 2-byte and 3-byte UTF-8 characters.
_NON_ASCII = ("\u00e9", "\u00fc", "\u00df", "\u20ac", "\u4e2d")


def string_data(sizes: Sizes) -> list[str]:
    """Strings of 8-24 UTF-8 bytes; one in five ends in a 2- or 3-byte character."""
    rng = _rng("strings")
    n = sizes.string_rows
    lengths = rng.integers(8, 25, n)
    blob = _ASCII[rng.integers(0, len(_ASCII), int(lengths.sum()))].tobytes().decode("ascii")
    special = rng.integers(0, 5 * len(_NON_ASCII), n)
    out = []
    start = 0
    for length, pick in zip(lengths.tolist(), special.tolist()):
        text = blob[start:start + length]
        start += length
        if pick < len(_NON_ASCII):
            char = _NON_ASCII[pick]
            text = text[:length - len(char.encode())] + char
        out.append(text)
    return out


def embedding_data(sizes: Sizes) -> np.ndarray:
    rng = _rng("embeddings")
    return rng.standard_normal((sizes.embedding_rows, EMBEDDING_WIDTH), dtype=np.float32)


def optional_data(sizes: Sizes) -> list[int | None]:
    rng = _rng("optional")
    n = sizes.optional_rows
    values = rng.integers(-(1 << 62), 1 << 62, n, dtype=np.int64).tolist()
    present = (rng.random(n) >= 0.3).tolist()
    return [v if p else None for v, p in zip(values, present)]


def entity_data(sizes: Sizes) -> list[list[tuple[int, int]]]:
    """Lists of 2-6 entries (4 on average): (kind flag, id), 0 a node, 1 an edge."""
    rng = _rng("entities")
    n = sizes.entity_list_rows
    counts = rng.integers(2, 7, n)
    total = int(counts.sum())
    flags = rng.integers(0, 2, total).tolist()
    ids = rng.integers(0, 1 << 40, total, dtype=np.uint64).tolist()
    entries = list(zip(flags, ids))
    out = []
    start = 0
    for count in counts.tolist():
        out.append(entries[start:start + count])
        start += count
    return out


def nested_data(sizes: Sizes) -> list[list[list[int]]]:
    """Per row a list of 1-3 lists of 1-3 int64 values."""
    rng = _rng("nested")
    n = sizes.nested_list_rows
    outer = rng.integers(1, 4, n).tolist()
    inner = rng.integers(1, 4, sum(outer)).tolist()
    values = rng.integers(-(1 << 40), 1 << 40, sum(inner), dtype=np.int64).tolist()
    rows, i, v = [], 0, 0
    for k in outer:
        row = []
        for m in inner[i:i + k]:
            row.append(values[v:v + m])
            v += m
        i += k
        rows.append(row)
    return rows


def frames_data(sizes: Sizes) -> list[dict[str, np.ndarray]]:
    rng = _rng("frames50")
    n = sizes.dataframe_rows
    return [{"i": rng.integers(-(1 << 62), 1 << 62, n, dtype=np.int64),
             "f": rng.standard_normal(n)} for _ in range(sizes.dataframes)]


# -- the expected result, from the data alone --------------------------------------------------------

def expected_data(key: str, sizes: Sizes) -> dict[str, object]:
    """The "data" entry ``query`` must return, built from the generated values."""
    if key in ("int64", "uint64", "float64"):
        column = {"int64": "i", "uint64": "u", "float64": "f"}[key]
        return {column: numeric_data(sizes)[column]}
    if key == "numeric3":
        return numeric_data(sizes)
    if key == "strings":
        return {"s": string_data(sizes)}
    if key == "embeddings":
        return {"e": list(embedding_data(sizes))}
    if key == "optional":
        return {"o": optional_data(sizes)}
    if key == "entities":
        return {"l": [[{"type": "edge" if flag else "node", "id": entity_id}
                       for flag, entity_id in row] for row in entity_data(sizes)]}
    if key == "nested":
        return {"n": nested_data(sizes)}
    if key == "frames50":
        frames = frames_data(sizes)
        return {name: np.concatenate([f[name] for f in frames]) for name in ("i", "f")}
    raise KeyError(key)


def same_data(actual: dict, expected: dict) -> str | None:
    """None when ``actual`` (a query's or the peer's "data") holds the expected values, else the
    first difference."""
    if list(actual) != list(expected):
        return f"columns {list(actual)} instead of {list(expected)}"
    for name, want in expected.items():
        got = actual[name]
        if isinstance(want, np.ndarray):
            if not isinstance(got, np.ndarray) or got.dtype != want.dtype \
                    or not np.array_equal(got, want):
                return f"column {name!r} differs"
        elif name == "e":
            if len(got) != len(want) or not all(
                    isinstance(g, np.ndarray) and g.dtype == np.float32 and np.array_equal(g, w)
                    for g, w in zip(got, want)):
                return f"column {name!r} differs"
        elif list(got) != want:
            return f"column {name!r} differs"
    return None


# -- splitting a data stream into messages -----------------------------------------------------------

class MessageSplitter:
    """A data-stream sink with the interface of the encoder's ``StreamBuilder`` (``unit``,
    ``units``, ``content``, ``column``): it appends the bytes and chooses where the stream is cut
    into messages, each at most ``limit`` bytes, always at a legal cut point (the same rules as
    ``StreamBuilder``: after a unit unless it says otherwise, after every element of a run,
    after any content byte). It keeps only the cuts it chooses."""

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self.column = 0
        self._data = bytearray()
        self._cuts: list[int] = []
        self._message_start = 0
        self._last_cut = 0  # the latest legal cut seen before the current piece

    def __len__(self) -> int:
        return len(self._data)

    def unit(self, raw: bytes, what: str, cut_after: bool | str = True) -> None:
        start = self._append(raw)
        self._place_cuts(start, lambda bound: None)
        if cut_after is True:
            self._last_cut = len(self._data)

    def units(self, raw: bytes, width: int, what: str) -> None:
        start = self._append(raw)
        self._place_cuts(start, lambda bound: start + (bound - start) // width * width)
        if raw:
            self._last_cut = len(self._data)

    def content(self, raw: bytes, what: str) -> None:
        start = self._append(raw)
        self._place_cuts(start, lambda bound: bound)
        if raw:
            self._last_cut = len(self._data)

    def payloads(self) -> list[bytes]:
        """The CHUNK_DATA payloads of the stream written so far (none for an empty stream)."""
        if not self._data:
            return []
        return split_payload(bytes(self._data), self._cuts)

    def _append(self, raw: bytes) -> int:
        start = len(self._data)
        self._data += raw
        return start

    def _place_cuts(self, start: int, cut_inside: Callable[[int], int | None]) -> None:
        """Cuts the stream while the open message would exceed the limit: at the last legal
        point inside the new piece that fits (``cut_inside(bound)``, which must not pass
        ``bound``), else at the last legal point before it."""
        end = len(self._data)
        while end - self._message_start > self.limit:
            bound = self._message_start + self.limit
            cut = cut_inside(bound) if bound > start else None
            if cut is None or cut <= max(start, self._message_start):
                cut = self._last_cut
            if cut <= self._message_start:
                raise ValueError(f"no legal cut point within {self.limit} bytes of offset "
                                 f"{self._message_start}")
            self._cuts.append(cut)
            self._message_start = cut
            self._last_cut = cut


def response_bytes(schema: Sequence[Column], frame_payloads: Sequence[Sequence[bytes]]) -> bytes:
    """The whole HTTP response: CHUNK_HEADER, each dataframe's CHUNK_DATA payloads and its
    CHUNK_END, then END with ``QUERY_TIME``."""
    messages = [(MessageType.CHUNK_HEADER, header_payload(schema))]
    for payloads in frame_payloads:
        messages.extend((MessageType.CHUNK_DATA, payload) for payload in payloads)
        messages.append((MessageType.CHUNK_END, chunk_end_payload()))
    messages.append((MessageType.END, end_payload(QUERY_TIME)))
    return wire.chunked_response(messages)


def encode_frames(frames: Sequence[Sequence[Callable[[], Column]]], message_bytes: int) -> bytes:
    """Encodes dataframes given as column factories; each column is built, written and dropped
    before the next one is built, so that only one large column lives at a time."""
    schema, frame_payloads = [], []
    for index, frame in enumerate(frames):
        sink = MessageSplitter(message_bytes)
        for position, make_column in enumerate(frame):
            column = make_column()
            if index == 0:
                schema.append(_schema_only(column))
            sink.column = position
            column.write(sink)
            del column
        frame_payloads.append(sink.payloads())
    return response_bytes(schema, frame_payloads)


def _schema_only(column: Column) -> Column:
    """A column with the same header entry and no rows (for the CHUNK_HEADER)."""
    return Column(column.name, column.value_type, [],
                  optional=column.kind == ColumnKind.OPTIONAL_VECTOR)


# -- encoding the groups ------------------------------------------------------------------------------

@dataclass
class Encoded:
    """What the replay server holds for one workload."""

    response: bytes
    arrow: bytes | None
    rows: int
    result_bytes: int | None  # size of the numeric result arrays; None for Python objects
    extra: dict = field(default_factory=dict)


def encode_group(group: str, sizes: Sizes, message_bytes: int = DEFAULT_MESSAGE_BYTES,
                 with_arrow: bool = True) -> dict[str, Encoded]:
    """Encodes one group in this process (see ``encoding_tasks`` for the parallel way)."""
    tasks = encoding_tasks([group])
    return assemble([run_task(t, sizes, message_bytes, with_arrow) for t in tasks], sizes,
                    message_bytes, with_arrow)


# Encoding is split into tasks that can run in separate processes: each numeric column alone
# (the three of them are also combined into one response), every other group whole. The
# costliest come first.
_TASK_ORDER = ("numeric", "strings", "frames50", "entities", "nested", "embeddings", "optional")


def encoding_tasks(groups) -> list[tuple[str, str]]:
    tasks = []
    for group in sorted(set(groups), key=_TASK_ORDER.index):
        if group == "numeric":
            tasks += [("column", name) for name, _, _ in NUMERIC_COLUMNS]
        else:
            tasks.append(("group", group))
    return tasks


def run_task(task: tuple[str, str], sizes: Sizes, message_bytes: int, with_arrow: bool):
    kind, name = task
    if kind == "column":
        return task, _encode_numeric_column(name, sizes, message_bytes, with_arrow)
    return task, _GROUP_ENCODERS[name](sizes, message_bytes, with_arrow)


def assemble(results, sizes: Sizes, message_bytes: int, with_arrow: bool) -> dict[str, Encoded]:
    """The encoded workloads from the tasks' results."""
    out: dict[str, Encoded] = {}
    columns = {}
    for (kind, name), value in results:
        if kind == "column":
            columns[name] = value
        else:
            out.update(value)
    if columns:
        out.update(_assemble_numeric(columns, sizes, message_bytes, with_arrow))
    return out


class RecordingSink:
    """A data-stream sink that keeps the bytes and the piece calls, so that a column encoded
    once can be written again into other sinks (``replay``) without encoding it again."""

    def __init__(self) -> None:
        self.column = 0
        self.data = bytearray()
        self.pieces: list[tuple] = []

    def __len__(self) -> int:
        return len(self.data)

    def unit(self, raw: bytes, what: str, cut_after: bool | str = True) -> None:
        self.pieces.append(("unit", len(self.data), len(self.data) + len(raw), what, cut_after))
        self.data += raw

    def units(self, raw: bytes, width: int, what: str) -> None:
        self.pieces.append(("units", len(self.data), len(self.data) + len(raw), what, width))
        self.data += raw

    def content(self, raw: bytes, what: str) -> None:
        self.pieces.append(("content", len(self.data), len(self.data) + len(raw), what, None))
        self.data += raw

    def replay(self, sink) -> None:
        view = memoryview(self.data)
        for method, start, end, what, extra in self.pieces:
            raw = bytes(view[start:end])
            if method == "unit":
                sink.unit(raw, what, extra)
            elif method == "units":
                sink.units(raw, extra, what)
            else:
                sink.content(raw, what)


def _encode_numeric_column(name: str, sizes: Sizes, message_bytes: int, with_arrow: bool):
    values = numeric_data(sizes)[name]
    value_type = {n: t for n, t, _ in NUMERIC_COLUMNS}[name]
    column = Column(name, value_type, values.tolist())
    recorded = RecordingSink()
    column.write(recorded)
    return _schema_only(column), recorded


def _assemble_numeric(columns: dict, sizes: Sizes, message_bytes: int,
                      with_arrow: bool) -> dict[str, Encoded]:
    data = numeric_data(sizes)
    n = sizes.numeric_rows
    out = {}
    combined = MessageSplitter(message_bytes)
    schema = []
    for position, (name, _, key) in enumerate(NUMERIC_COLUMNS):
        header_column, recorded = columns[name]
        schema.append(header_column)
        single = MessageSplitter(message_bytes)
        recorded.replay(single)
        combined.column = position
        recorded.replay(combined)
        out[key] = Encoded(response_bytes([header_column], [single.payloads()]),
                           _arrow_stream({name: data[name]}) if with_arrow else None,
                           n, data[name].nbytes)
    out["numeric3"] = Encoded(response_bytes(schema, [combined.payloads()]),
                              _arrow_stream(data) if with_arrow else None,
                              n, sum(a.nbytes for a in data.values()))
    return out


def _encode_strings(sizes: Sizes, message_bytes: int, with_arrow: bool) -> dict[str, Encoded]:
    values = string_data(sizes)
    response = encode_frames([[lambda: Column("s", STRING, values)]], message_bytes)
    arrow = _arrow_stream({"s": _pa().array(values, _pa().string())}) if with_arrow else None
    return {"strings": Encoded(response, arrow, len(values), None,
                               {"utf8_bytes": sum(len(s.encode()) for s in values)})}


def _encode_embeddings(sizes: Sizes, message_bytes: int, with_arrow: bool) -> dict[str, Encoded]:
    values = embedding_data(sizes)
    response = encode_frames([[lambda: Column("e", EMBEDDING, list(values))]], message_bytes)
    arrow = None
    if with_arrow:
        pa = _pa()
        arrow = _arrow_stream({"e": pa.FixedSizeListArray.from_arrays(
            pa.array(values.reshape(-1)), EMBEDDING_WIDTH)})
    return {"embeddings": Encoded(response, arrow, len(values), None)}


def _encode_optional(sizes: Sizes, message_bytes: int, with_arrow: bool) -> dict[str, Encoded]:
    values = optional_data(sizes)
    response = encode_frames([[lambda: Column("o", INT64, values, optional=True)]],
                             message_bytes)
    arrow = _arrow_stream({"o": _pa().array(values, _pa().int64())}) if with_arrow else None
    return {"optional": Encoded(response, arrow, len(values), None)}


def _encode_entities(sizes: Sizes, message_bytes: int, with_arrow: bool) -> dict[str, Encoded]:
    values = entity_data(sizes)
    response = encode_frames([[lambda: Column("l", ENTITY_LIST, values)]], message_bytes)
    arrow = None
    if with_arrow:
        pa = _pa()
        entry = pa.struct([("type", pa.string()), ("id", pa.uint64())])
        rows = [[{"type": "edge" if flag else "node", "id": entity_id}
                 for flag, entity_id in row] for row in values]
        arrow = _arrow_stream({"l": pa.array(rows, pa.list_(entry))})
    return {"entities": Encoded(response, arrow, len(values), None,
                                {"entries": sum(len(row) for row in values)})}


def _encode_nested(sizes: Sizes, message_bytes: int, with_arrow: bool) -> dict[str, Encoded]:
    values = nested_data(sizes)
    response = encode_frames([[lambda: Column("n", LIST_ELEMENT, values)]], message_bytes)
    arrow = None
    if with_arrow:
        pa = _pa()
        arrow = _arrow_stream({"n": pa.array(values, pa.list_(pa.list_(pa.int64())))})
    return {"nested": Encoded(response, arrow, len(values), None)}


def _encode_frames50(sizes: Sizes, message_bytes: int, with_arrow: bool) -> dict[str, Encoded]:
    frames = frames_data(sizes)
    response = encode_frames(
        [[lambda f=f: Column("i", INT64, f["i"].tolist()),
          lambda f=f: Column("f", DOUBLE, f["f"].tolist())] for f in frames], message_bytes)
    arrow = None
    if with_arrow:
        # One record batch per dataframe, as the peer server would send them.
        arrow = _arrow_batches([_record_batch(f) for f in frames])
    rows = sizes.dataframes * sizes.dataframe_rows
    return {"frames50": Encoded(response, arrow, rows, rows * 16)}


_GROUP_ENCODERS = {
    "strings": _encode_strings, "embeddings": _encode_embeddings,
    "optional": _encode_optional, "entities": _encode_entities, "nested": _encode_nested,
    "frames50": _encode_frames50,
}


# -- the peer's Arrow IPC stream ------------------------------------------------------------------------

def _pa():
    import pyarrow
    return pyarrow


def _record_batch(columns: dict):
    pa = _pa()
    return pa.record_batch([pa.array(v) if isinstance(v, np.ndarray) else v
                            for v in columns.values()], names=list(columns))


def _arrow_stream(columns: dict) -> bytes:
    """The columns as an Arrow IPC stream of record batches of ``ARROW_BATCH_ROWS`` rows."""
    table = _pa().Table.from_batches([_record_batch(columns)])
    return _arrow_batches(table.to_batches(max_chunksize=ARROW_BATCH_ROWS))


def _arrow_batches(batches) -> bytes:
    pa = _pa()
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batches[0].schema) as writer:
        for batch in batches:
            writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


def query_time_as_float32() -> float:
    return struct.unpack("<f", struct.pack("<f", QUERY_TIME))[0]
