"""The formats ``quorix query`` writes, each fed one dataframe at a time so that memory stays
within one dataframe (the table keeps only its first and last rows). Every format's writer is a
``Writer``, made by ``writer_for()``: it reads the query's stream to its end and writes it.

json, jsonl and table take the dataframes as ``query()`` makes them (dicts of NumPy arrays and
lists) and need no pyarrow; csv, parquet and arrow take Arrow record batches. CSV has no nested
values and Parquet no unions: such columns are written as JSON text (see ``values``).

The table is for people: its column names and cells always have their control characters
escaped (``values.printable``). csv, json and jsonl are data, written exactly, unless they go to
a terminal (``for_terminal``): there the column names and string values are escaped too, so
that server text cannot send the terminal escape sequences (json stays valid JSON of the same
values). With ``csv_safe`` csv text cells that a spreadsheet would take for a formula start with
a single quote.
"""

from __future__ import annotations

import collections
import importlib
import io
import shutil
from collections.abc import Sequence
from typing import IO, Any

import numpy as np

from quorixproto.cli.progress import Progress
from quorixproto.cli.values import (
    NUMERIC_DTYPES, column_values, display_text, json_text, printable, shortened, unmixed,
)

__all__ = ["FORMATS", "ARROW_FORMATS", "BINARY_FORMATS", "EXTENSIONS", "Writer", "DictWriter",
           "ArrowWriter", "StreamFailed", "writer_for", "HEAD_ROWS", "TAIL_ROWS",
           "FORMULA_STARTS"]

FORMATS = ("table", "csv", "json", "jsonl", "parquet", "arrow")
# The formats written from Arrow record batches (they need pyarrow).
ARROW_FORMATS = frozenset({"csv", "parquet", "arrow"})
# The formats that are not text.
BINARY_FORMATS = frozenset({"parquet", "arrow"})
# The format an output file's name implies.
EXTENSIONS = {".csv": "csv", ".json": "json", ".jsonl": "jsonl", ".ndjson": "jsonl",
              ".parquet": "parquet", ".pq": "parquet", ".arrow": "arrow", ".arrows": "arrow",
              ".txt": "table"}

# The rows a table shows from the start and from the end of the result.
HEAD_ROWS = 10
TAIL_ROWS = 10
# The widest a table cell gets, in characters.
CELL_WIDTH = 40

_DTYPE_KEY = b"quorix:dtype"

# The first characters that make a spreadsheet read a cell as a formula (or, tab and carriage
# return, that hide one), which --csv-safe neutralises with a leading single quote.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def pyarrow_module(name: str = "pyarrow") -> Any:
    """pyarrow (or one of its modules), imported when a format needs it."""
    return importlib.import_module(name)


def _row_count(data: dict[str, Any]) -> int:
    for values in data.values():
        return len(values)
    return 0


class StreamFailed(Exception):
    """Reading the stream as Arrow failed; only the error's text came through."""


class Writer:
    """One output format: reads a query's stream to its end and writes what it reads, as the
    dataframes arrive, telling ``progress`` of each and pausing it while it writes."""

    def write_stream(self, stream: Any, progress: Progress) -> None:
        raise NotImplementedError


# -- dataframes as query() makes them --------------------------------------------------------

def _dataframe_bytes(dataframe: dict[str, Any]) -> int:
    """About the bytes of a dataframe as ``query()`` makes it: NumPy arrays' own size, and for
    lists 8 bytes per value plus the characters of strings."""
    total = 0
    for values in dataframe["data"].values():
        if isinstance(values, np.ndarray):
            total += values.nbytes
            continue
        for value in values:
            if isinstance(value, str):
                total += len(value)
            elif isinstance(value, np.ndarray):
                total += value.nbytes
            else:
                total += 8
    return total


class DictWriter(Writer):
    """Writes dataframes given as ``{"data": {name: values}, "dtypes": {name: dtype}}``, as the
    stream's iteration gives them."""

    def __init__(self, out: IO[bytes], *, for_terminal: bool = False) -> None:
        self.out = out
        self.for_terminal = for_terminal
        self.names: list[str] = []
        self.dtypes: list[str] = []
        self.rows = 0

    def write_stream(self, stream: Any, progress: Progress) -> None:
        for dataframe in stream:
            progress.add(_row_count(dataframe["data"]), _dataframe_bytes(dataframe))
            with progress.pause():
                self.write(dataframe)
        progress.stop()
        self.finish()

    def write(self, dataframe: dict[str, Any]) -> None:
        data, dtypes = dataframe["data"], dataframe["dtypes"]
        if not self.names:
            self.names, self.dtypes = list(data), [dtypes[name] for name in data]
        rows = _row_count(data)
        columns = [column_values(data[name], dtypes[name]) for name in self.names]
        self.take(columns, rows)
        self.rows += rows

    def take(self, columns: list[list[Any]], rows: int) -> None:
        raise NotImplementedError

    def finish(self) -> None:
        """Writes what ends the output."""

    def _lines(self, columns: list[list[Any]], rows: int) -> list[str]:
        names = self.names
        lines = [json_text(dict(zip(names, (column[row] for column in columns))))
                 for row in range(rows)]
        if self.for_terminal:
            lines = [printable(line) for line in lines]
        return lines


class JsonLinesWriter(DictWriter):
    """One JSON object per row and line."""

    def take(self, columns: list[list[Any]], rows: int) -> None:
        if rows:
            self.out.write(("\n".join(self._lines(columns, rows)) + "\n").encode())


class JsonWriter(DictWriter):
    """One JSON array of row objects, written as the rows arrive."""

    def take(self, columns: list[list[Any]], rows: int) -> None:
        if rows:
            separator = ",\n" if self.rows else "[\n"
            self.out.write((separator + ",\n".join(self._lines(columns, rows))).encode())

    def finish(self) -> None:
        self.out.write(b"\n]\n" if self.rows else b"[]\n")


class TableWriter(DictWriter):
    """A table of the column names and types, the first and last rows, and the row count."""

    def __init__(self, out: IO[bytes], *, terminal_width: int | None, color: bool) -> None:
        super().__init__(out)
        self.terminal_width = terminal_width
        self.color = color
        self.head: list[list[str]] = []
        self.tail: collections.deque[list[str]] = collections.deque(maxlen=TAIL_ROWS)

    def take(self, columns: list[list[Any]], rows: int) -> None:
        # Only the rows that can still be shown are made into text.
        def cells(row: int) -> list[str]:
            return [display_text(column[row], dtype, CELL_WIDTH)
                    for column, dtype in zip(columns, self.dtypes)]

        first = min(rows, HEAD_ROWS - len(self.head))
        self.head.extend(cells(row) for row in range(first))
        self.tail.extend(cells(row) for row in range(max(first, rows - TAIL_ROWS), rows))

    def finish(self) -> None:
        text = io.TextIOWrapper(self.out, encoding="utf-8", errors="replace",
                                write_through=True)
        try:
            try:
                render_rich(self, text)
            except ImportError:
                text.write(render_plain(self, text.encoding))
            text.flush()
        finally:
            text.detach()

    def shown_rows(self) -> tuple[list[list[str]], list[list[str]]]:
        """The rows above the gap and below it (the latter empty when none was left out)."""
        tail = list(self.tail)
        left_out = self.rows - len(self.head) - len(tail)
        if left_out <= 0:
            overlap = len(self.head) + len(tail) - self.rows
            return self.head + tail[overlap:], []
        return self.head, tail

    def caption(self) -> str:
        shown = len(self.head) + len(self.tail)
        rows = f"{self.rows:,} row{'' if self.rows == 1 else 's'}"
        if shown < self.rows:
            rows += f" ({shown} shown)"
        columns = len(self.names)
        return f"{rows} · {columns} column{'' if columns == 1 else 's'}"


def render_rich(table: TableWriter, text: IO[str]) -> None:
    """Draws the table with rich; raises ImportError without it."""
    from rich import box
    from rich.console import Console
    from rich.measure import Measurement
    from rich.table import Table
    from rich.text import Text

    above, below = table.shown_rows()
    drawn = Table(box=box.ROUNDED, header_style="bold")
    for name, dtype in zip(table.names, table.dtypes):
        header = Text.assemble((shortened(printable(name), CELL_WIDTH), "bold"), "\n",
                               (dtype, "dim"))
        drawn.add_column(header, justify="right" if dtype in NUMERIC_DTYPES else "left",
                         no_wrap=True, overflow="ellipsis")
    for row in above:
        drawn.add_row(*(Text(cell) for cell in row))
    if below:
        drawn.add_row(*(Text("…", style="dim", justify="center") for _ in table.names))
        for row in below:
            drawn.add_row(*(Text(cell) for cell in row))
    width = table.terminal_width
    if width is None:  # a file or a pipe: as wide as the table
        probe = Console(width=1 << 16)
        width = max(Measurement.get(probe, probe.options, drawn).maximum, len(table.caption()))
    console = Console(file=text, width=width, force_terminal=table.color,
                      no_color=not table.color, highlight=False,
                      color_system="auto" if table.color else None)
    if table.names:
        console.print(drawn)
    console.print(Text(table.caption(), style="dim"), no_wrap=True, overflow="ellipsis")


_BOX = {"unicode": "─│┌┬┐├┼┤└┴┘", "ascii": "-|+++++++++"}


def render_plain(table: TableWriter, encoding: str | None) -> str:
    """The table in plain text, with box-drawing characters when ``encoding`` has them; columns
    that do not fit the terminal are left out from the middle."""
    try:
        _BOX["unicode"].encode(encoding or "ascii")
        lines = _BOX["unicode"]
        gap = "…"
    except (UnicodeEncodeError, LookupError):
        lines = _BOX["ascii"]
        gap = "..."
    horizontal, vertical = lines[0], lines[1]
    above, below = table.shown_rows()
    if not table.names:
        return table.caption() + "\n"
    heads = [shortened(printable(name), CELL_WIDTH) for name in table.names]
    numeric = [dtype in NUMERIC_DTYPES for dtype in table.dtypes]
    widths = [max(len(head), len(dtype), *(len(row[i]) for row in above + below))
              for i, (head, dtype) in enumerate(zip(heads, table.dtypes))]
    shown = _fitting_columns(widths, table.terminal_width, len(gap))
    caption = table.caption()
    columns_shown = len(shown) - shown.count(None)
    if columns_shown < len(table.names):
        caption += f" ({columns_shown} shown)"
    # The caption fits in the box: the last column takes what it lacks.
    inner = sum((len(gap) if index is None else widths[index]) + 3 for index in shown) - 1
    if shown[-1] is not None and len(caption) + 2 > inner:
        widths[shown[-1]] += len(caption) + 2 - inner

    def cell(index: int | None, text: str, align: str) -> str:
        width = len(gap) if index is None else widths[index]
        return f" {text:{align}{width}} "

    def row_line(texts: Sequence[str], aligns: Sequence[str]) -> str:
        return vertical + vertical.join(
            cell(index, texts[k], aligns[k]) for k, index in enumerate(shown)) + vertical

    def pick(values: Sequence[str], filler: str) -> list[str]:
        return [filler if index is None else values[index] for index in shown]

    def rule(left: str, middle: str, right: str) -> str:
        return left + middle.join(
            horizontal * ((len(gap) if index is None else widths[index]) + 2)
            for index in shown) + right

    centred = ["^"] * len(shown)
    aligns = ["^" if index is None else (">" if numeric[index] else "<") for index in shown]
    out = [rule(lines[2], lines[3], lines[4]),
           row_line(pick(heads, gap), centred),
           row_line(pick(table.dtypes, ""), centred),
           rule(lines[5], lines[6], lines[7])]
    out.extend(row_line(pick(row, gap), aligns) for row in above)
    if below:
        out.append(row_line([gap] * len(shown), centred))
        out.extend(row_line(pick(row, gap), aligns) for row in below)
    inner = len(rule("", lines[9], ""))
    out.append(rule(lines[5], lines[9], lines[7]))
    out.append(vertical + f" {shortened(caption, inner - 2):<{inner - 2}} " + vertical)
    out.append(lines[8] + horizontal * inner + lines[10])
    return "\n".join(out) + "\n"


def _fitting_columns(widths: list[int], limit: int | None,
                     gap_width: int) -> list[int | None]:
    """The indices of the columns to show, None where columns were left out: all of them when
    they fit in ``limit`` characters, else the first and last ones that do around a gap."""
    def total(indices: list[int | None]) -> int:
        return 1 + sum((gap_width if i is None else widths[i]) + 3 for i in indices)

    everything: list[int | None] = list(range(len(widths)))
    if limit is None or total(everything) <= limit:
        return everything
    left, right = 0, len(widths) - 1
    chosen_left: list[int] = []
    chosen_right: list[int] = []
    take_left = True
    while left <= right:
        candidate = (chosen_left + [left] if take_left else chosen_left)
        candidate_right = ([right] + chosen_right if not take_left else chosen_right)
        if total([*candidate, None, *candidate_right]) > limit:
            break
        if take_left:
            chosen_left, left = candidate, left + 1
        else:
            chosen_right, right = candidate_right, right - 1
        take_left = not take_left
    if not chosen_left:
        chosen_left = [0]
    return [*chosen_left, None, *chosen_right]


def terminal_width() -> int:
    return shutil.get_terminal_size().columns


# -- Arrow record batches --------------------------------------------------------------------

class ArrowWriter(Writer):
    """Writes the stream read as Arrow record batches as CSV, Parquet or an Arrow IPC stream;
    CSV's names and string cells escaped ``for_terminal`` and made ``csv_safe`` when asked."""

    def __init__(self, output_format: str, out: IO[bytes], *, for_terminal: bool = False,
                 csv_safe: bool = False) -> None:
        self.format = output_format
        self.out = out
        self.rows = 0
        self.for_terminal = for_terminal and output_format == "csv"
        self.csv_safe = csv_safe and output_format == "csv"
        self._writer: Any = None
        self._as_text: list[bool] = []
        self._is_text: list[bool] = []
        self._schema: Any = None

    def _start(self, schema: Any) -> None:
        pa = pyarrow_module()

        if self.format == "csv":
            self._as_text = [_is_nested(field.type) for field in schema]
        elif self.format == "parquet":
            self._as_text = [_has_union(field.type) for field in schema]
        else:
            self._as_text = [False] * len(schema)
        fields = [pa.field(field.name, pa.string(), metadata=field.metadata) if as_text
                  else field for field, as_text in zip(schema, self._as_text)]
        self._is_text = [_is_string(field.type) for field in fields]
        if self.for_terminal or self.csv_safe:
            fields = [field.with_name(self._cell(field.name)) for field in fields]
        self._schema = pa.schema(fields, metadata=schema.metadata)
        if self.format == "csv":
            csv = pyarrow_module("pyarrow.csv")
            self._writer = csv.CSVWriter(self.out, self._schema)
        elif self.format == "parquet":
            pq = pyarrow_module("pyarrow.parquet")
            self._writer = pq.ParquetWriter(pa.PythonFile(self.out, mode="w"), self._schema)
        else:
            self._writer = pa.ipc.new_stream(self.out, self._schema)

    def write_stream(self, stream: Any, progress: Progress) -> None:
        """Raises ``StreamFailed`` with the text of an error that came through Arrow's stream."""
        pa = pyarrow_module()
        try:
            reader = pa.RecordBatchReader.from_stream(stream)
        except OSError as error:  # the first dataframe's error, as text
            raise StreamFailed(str(error)) from None
        self.begin(reader.schema)
        while True:
            try:
                batch = reader.read_next_batch()
            except StopIteration:
                break
            except OSError as error:
                raise StreamFailed(str(error)) from None
            progress.add(batch.num_rows, batch.nbytes)
            with progress.pause():
                self.write(batch)
        progress.stop()
        self.finish()

    def begin(self, schema: Any) -> None:
        self._start(schema)

    def _cell(self, text: str) -> str:
        """One CSV name or text cell as written: made safe, then escaped for a terminal."""
        if self.csv_safe and text.startswith(FORMULA_STARTS):
            text = "'" + text
        return printable(text, keep_tabs=True) if self.for_terminal else text

    def _text_cells(self, column: Any) -> Any:
        pa = pyarrow_module()
        compute = pyarrow_module("pyarrow.compute")
        if self.for_terminal:  # the escapes: one Python call per value, for a person's screen
            return pa.array([None if value is None else self._cell(value)
                             for value in column.to_pylist()], type=column.type)
        # csv_safe alone: the same rule, computed by Arrow over the whole column
        formula = compute.starts_with(column, FORMULA_STARTS[0])
        for start in FORMULA_STARTS[1:]:
            formula = compute.or_(formula, compute.starts_with(column, start))
        quoted = compute.binary_join_element_wise("'", column, "")
        return compute.if_else(formula, quoted, column)

    def write(self, batch: Any) -> None:
        pa = pyarrow_module()

        if any(self._as_text) or self.for_terminal or self.csv_safe:
            columns = [_json_text_array(column, field) if as_text else column
                       for column, field, as_text in zip(batch.columns, batch.schema,
                                                         self._as_text)]
            if self.for_terminal or self.csv_safe:
                columns = [self._text_cells(column) if is_text else column
                           for column, is_text in zip(columns, self._is_text)]
            batch = pa.RecordBatch.from_arrays(columns, schema=self._schema)
        self._writer.write_batch(batch)
        self.rows += batch.num_rows

    def finish(self) -> None:
        self._writer.close()


def _is_nested(arrow_type: Any) -> bool:
    pa = pyarrow_module()
    return bool(pa.types.is_nested(arrow_type) or pa.types.is_dictionary(arrow_type))


def _is_string(arrow_type: Any) -> bool:
    pa = pyarrow_module()
    return bool(pa.types.is_string(arrow_type) or pa.types.is_large_string(arrow_type))


def _has_union(arrow_type: Any) -> bool:
    pa = pyarrow_module()
    if pa.types.is_union(arrow_type):
        return True
    return any(bool(_has_union(arrow_type.field(i).type)) for i in range(arrow_type.num_fields))


def _json_text_array(column: Any, field: Any) -> Any:
    pa = pyarrow_module()
    dtype = (field.metadata or {}).get(_DTYPE_KEY, b"").decode()
    values = column.to_pylist()
    if dtype in ("List", "ListElement"):
        values = [unmixed(value) for value in values]
    values = column_values(values, dtype)
    return pa.array([None if value is None else json_text(value) for value in values],
                    type=pa.string())


def writer_for(output_format: str, out: IO[bytes], *, terminal_width: int | None = None,
               color: bool = False, for_terminal: bool = False,
               csv_safe: bool = False) -> Writer:
    """The writer of a format. ``for_terminal`` escapes csv, json and jsonl (the table is always
    escaped); ``csv_safe`` changes csv only; the table's width and colour are its own."""
    if output_format in ARROW_FORMATS:
        return ArrowWriter(output_format, out, for_terminal=for_terminal, csv_safe=csv_safe)
    if output_format == "json":
        return JsonWriter(out, for_terminal=for_terminal)
    if output_format == "jsonl":
        return JsonLinesWriter(out, for_terminal=for_terminal)
    if output_format == "table":
        return TableWriter(out, terminal_width=terminal_width, color=color)
    raise ValueError(f"{output_format!r} is not one of {FORMATS}")
