"""How an ``ArrowResult`` shows itself: the text of its ``repr`` and the HTML a notebook renders
(``_repr_html_``).

Both give the rows, the number of batches, the server's time, each column's name with its
protocol type and Arrow type, and the first ``PREVIEW_ROWS`` rows. The values come from a
server, so each is made safe to show: a string is cut after ``TEXT_LIMIT`` characters and a list
once its text passes that length (``…`` marks what is left out), control characters are escaped
(``\\n``, ``\\x1b``), and the HTML escapes every value and name. Nothing is read but the first
rows: a list shows its first elements only, a string its first characters, and the batches are
taken over from the result without a copy (counting them costs microseconds each).

The values are read with pyarrow. Without it (pyarrow is not a dependency) only the schema is
shown: the names and protocol types the result keeps, its rows and its time.
"""

from __future__ import annotations

import html
import importlib
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from quorixproto.log import count

if TYPE_CHECKING:
    from quorixproto.arrow import ArrowResult

__all__ = ["Preview", "preview", "text", "html_table", "progress_text", "progress_html",
           "PREVIEW_ROWS", "TEXT_LIMIT"]

# Rows shown.
PREVIEW_ROWS = 10
# Characters of a string shown, and the length past which a list stops adding elements.
TEXT_LIMIT = 40
# Characters of a column's name, protocol type and Arrow type shown (a union of many types, a
# struct of lists, ...).
TYPE_LIMIT = 60
ELLIPSIS = "…"
_NAMED_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


@dataclass(frozen=True)
class Field:
    name: str
    dtype: str               # the protocol type
    arrow_type: str | None   # None without pyarrow


@dataclass(frozen=True)
class Preview:
    """What the displays show of a result: its fields, the cells of its first rows (None
    without pyarrow) and its number of batches (None without pyarrow)."""

    fields: list[Field]
    rows: list[list[str]] | None
    batches: int | None


def preview(result: ArrowResult) -> Preview:
    """The fields, first rows and number of batches of ``result``; reads the first rows only."""
    try:
        pyarrow = importlib.import_module("pyarrow")
    except ImportError:
        return Preview([Field(cut(printable(name), TYPE_LIMIT),
                              cut(printable(result.dtypes.get(name, "?")), TYPE_LIMIT), None)
                        for name in result.column_names], None, None)
    reader = pyarrow.RecordBatchReader.from_stream(result)
    fields = []
    for field in reader.schema:
        dtype = (field.metadata or {}).get(b"quorix:dtype", b"?").decode("utf-8", "replace")
        fields.append(Field(cut(printable(field.name), TYPE_LIMIT),
                            cut(printable(dtype), TYPE_LIMIT),
                            cut(printable(type_text(pyarrow, field.type)), TYPE_LIMIT)))
    rows: list[list[str]] = []
    batches = 0
    for batch in reader:
        batches += 1
        for index in range(min(PREVIEW_ROWS - len(rows), batch.num_rows)):
            rows.append([cell(pyarrow, column[index]) for column in batch.columns])
    return Preview(fields, rows, batches)


# -- cells -------------------------------------------------------------------------------------

def printable(text: str) -> str:
    """``text`` with each character that is not printable (control characters, line and
    paragraph separators, format characters such as bidirectional overrides) escaped as Python
    writes it, so that it can neither break a table's lines nor drive a terminal."""
    if text.isprintable():
        return text
    return "".join(character if character.isprintable() else _escaped(character)
                   for character in text)


def _escaped(character: str) -> str:
    if character in _NAMED_ESCAPES:
        return _NAMED_ESCAPES[character]
    code = ord(character)
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}" if code < 0x10000 \
        else f"\\U{code:08x}"


# The children of the struct that an element of a list value of several types is
# (mixed_lists="struct"), one per type.
MIXED_LIST_CHILDREN = frozenset({"int64", "uint64", "double", "bool", "string", "embedding", "list"})


def cut(text: str, limit: int) -> str:
    """``text`` cut after ``limit`` characters, with ``…`` when it was longer."""
    return text if len(text) <= limit else text[:limit] + ELLIPSIS


def cell(pyarrow: Any, scalar: Any, nested: bool = False) -> str:
    """The text of one value (a pyarrow scalar): strings cut after ``TEXT_LIMIT`` characters
    (quoted inside lists), lists cut once their text passes ``TEXT_LIMIT``, entity-list entries
    as ``node 5``, floats to 6 significant digits, absent values as ``null``."""
    if not scalar.is_valid:
        return "null"
    if isinstance(scalar, (pyarrow.StringScalar, pyarrow.LargeStringScalar)):
        return _string(scalar, nested)
    if isinstance(scalar, (pyarrow.ListScalar, pyarrow.LargeListScalar,
                           pyarrow.FixedSizeListScalar)):
        return _list(pyarrow, scalar.values)
    if isinstance(scalar, (pyarrow.UnionScalar, pyarrow.DictionaryScalar)):
        return cell(pyarrow, scalar.value, nested)
    if isinstance(scalar, pyarrow.StructScalar):
        items = list(scalar.items())
        if [key for key, _ in items] == ["type", "id"]:  # an entity-list entry
            return f"{cell(pyarrow, items[0][1])} {cell(pyarrow, items[1][1])}"
        present = [value for _, value in items if value.is_valid]
        if {key for key, _ in items} <= MIXED_LIST_CHILDREN and len(present) == 1:
            # An element of a list value of several types: the one child it sets.
            return cell(pyarrow, present[0], nested)
        return _joined([f"{printable(key)}: {cell(pyarrow, value, True)}"
                        for key, value in items], "{", "}")
    value = scalar.as_py()
    if isinstance(value, float):
        shown = f"{value:.6g}"
        # A whole number still reads as a float: 3.0, not 3.
        return shown if any(mark in shown for mark in ".ein") else shown + ".0"
    return cut(printable(str(value)), TEXT_LIMIT)


def type_text(pyarrow: Any, arrow_type: Any) -> str:
    """An Arrow type, written shorter than pyarrow writes it: ``list<float>``,
    ``fixed_size_list<float>[2]``, ``struct<type: dictionary<int8, string>, id: uint64>``,
    ``dense_union<int64, string>``."""
    types = pyarrow.types
    if types.is_fixed_size_list(arrow_type):
        return (f"fixed_size_list<{type_text(pyarrow, arrow_type.value_type)}>"
                f"[{arrow_type.list_size}]")
    if types.is_list(arrow_type) or types.is_large_list(arrow_type):
        name = "list" if types.is_list(arrow_type) else "large_list"
        return f"{name}<{type_text(pyarrow, arrow_type.value_type)}>"
    if types.is_struct(arrow_type):
        return "struct<" + ", ".join(f"{field.name}: {type_text(pyarrow, field.type)}"
                                     for field in arrow_type) + ">"
    if types.is_union(arrow_type):
        return f"{arrow_type.mode}_union<" + ", ".join(
            type_text(pyarrow, field.type) for field in arrow_type) + ">"
    if types.is_dictionary(arrow_type):
        return (f"dictionary<{type_text(pyarrow, arrow_type.index_type)}, "
                f"{type_text(pyarrow, arrow_type.value_type)}>")
    return str(arrow_type)


def _string(scalar: Any, nested: bool) -> str:
    # Only the first characters are decoded: at most 4 bytes each, and a character cut in two
    # at the end of the bytes taken is dropped. A string longer than the limit thus always
    # decodes to more than TEXT_LIMIT characters (the data is valid UTF-8).
    buffer = scalar.as_buffer()
    head = buffer[:4 * (TEXT_LIMIT + 1)].to_pybytes().decode("utf-8", "ignore")
    shown = printable(cut(head, TEXT_LIMIT))
    return f"'{shown}'" if nested else shown


def _list(pyarrow: Any, values: Any) -> str:
    # Elements are added while the text stays within TEXT_LIMIT (the first one always).
    parts: list[str] = []
    length = 0
    for index in range(len(values)):
        if parts and length > TEXT_LIMIT:
            parts.append(ELLIPSIS)
            break
        part = cell(pyarrow, values[index], True)
        parts.append(part)
        length += len(part) + 2
    return _joined(parts, "[", "]")


def _joined(parts: list[str], opening: str, closing: str) -> str:
    return opening + ", ".join(parts) + closing


# -- the two displays --------------------------------------------------------------------------

def _summary(result: ArrowResult, shown: Preview) -> str:
    """``5 rows in 2 batches, 8 columns, server time 1.75 s``."""
    batches = "" if shown.batches is None else f" in {count(shown.batches, 'batch', 'batches')}"
    columns = count(len(shown.fields), "column") if shown.fields else "no columns"
    return (f"{count(result.num_rows, 'row')}{batches}, {columns}, "
            f"server time {result.time:g} s")


def _rest(result: ArrowResult, shown: Preview) -> str | None:
    """The line under the rows: what is not shown, or None."""
    if shown.rows is None:
        return ("(install pyarrow to see the values: pip install 'quorixproto[arrow]')"
                if result.num_rows else "(no rows)")
    if not shown.rows:
        return "(no rows)"
    more = result.num_rows - len(shown.rows)
    return f"({ELLIPSIS} {count(more, 'more row')})" if more > 0 else None


def text(result: ArrowResult, shown: Preview) -> str:
    """The ``repr`` of ``result``: a summary line, a line per column (name, protocol type,
    Arrow type) and the first rows as a table."""
    lines = [f"ArrowResult: {_summary(result, shown)}"]
    schema = [[field.name, field.dtype] + ([] if field.arrow_type is None
                                           else [field.arrow_type])
              for field in shown.fields]
    lines += _aligned(schema, indent="  ")
    if shown.rows and shown.fields:
        lines.append("")
        lines += _aligned([[field.name for field in shown.fields], *shown.rows], indent="")
    rest = _rest(result, shown)
    if rest is not None:
        lines.append(rest)
    return "\n".join(lines)


def _aligned(table: list[list[str]], indent: str) -> list[str]:
    if not table:
        return []
    widths = [max(len(row[column]) for row in table) for column in range(len(table[0]))]
    return [indent + "  ".join(value.ljust(width) for value, width in zip(row, widths)).rstrip()
            for row in table]


def html_table(result: ArrowResult, shown: Preview) -> str:
    """The HTML of ``result`` for a notebook: the summary, a table whose head holds each
    column's name, protocol type and Arrow type and whose body the first rows, and what is left
    out. Every name and value is escaped."""
    def row(cells: list[str], tag: str) -> str:
        return "<tr>" + "".join(f"<{tag}>{html.escape(value)}</{tag}>" for value in cells) \
            + "</tr>"

    parts = ["<div class=\"quorixproto-arrow-result\">",
             f"<p><b>ArrowResult</b>: {html.escape(_summary(result, shown))}</p>"]
    if shown.fields:
        parts.append("<table>")
        parts.append("<thead>" + row([field.name for field in shown.fields], "th"))
        parts.append(row([field.dtype for field in shown.fields], "td"))
        if all(field.arrow_type is not None for field in shown.fields):
            parts.append(row([field.arrow_type or "" for field in shown.fields], "td"))
        parts.append("</thead>")
        if shown.rows:
            parts.append("<tbody>" + "".join(row(cells, "td") for cells in shown.rows)
                         + "</tbody>")
        parts.append("</table>")
    rest = _rest(result, shown)
    if rest is not None:
        parts.append(f"<p>{html.escape(rest)}</p>")
    parts.append("</div>")
    return "\n".join(parts)


# -- a query's progress, as the notebook shows it while the query reads ----------------------

_BYTE_UNITS = ("B", "kB", "MB", "GB", "TB", "PB")


def _bytes_text(number: float) -> str:
    """``number`` bytes in decimal units: 999 B, 1.2 kB, 45.6 MB."""
    for unit in _BYTE_UNITS:
        if number < 1000 or unit == _BYTE_UNITS[-1]:
            return f"{number:.0f} {unit}" if unit == "B" else f"{number:.1f} {unit}"
        number /= 1000
    raise AssertionError("unreachable")


def progress_text(bytes_read: int, rows: int, dataframes: int, elapsed: float) -> str:
    """The figures of a progress report (see ``quorixproto.progress``) in a line:
    ``1,200 rows · 3 dataframes · 45.6 MB · 12.0 MB/s · 3.8 s``."""
    rate = f"{_bytes_text(bytes_read / elapsed)}/s" if elapsed > 0 else "-"
    rows_text = f"{rows:,} row{'' if rows == 1 else 's'}"
    dataframes_text = f"{dataframes:,} dataframe{'' if dataframes == 1 else 's'}"
    return (f"{rows_text} · {dataframes_text} · {_bytes_text(bytes_read)} · {rate} · "
            f"{elapsed:.1f} s")


def progress_html(bytes_read: int, rows: int, dataframes: int, elapsed: float) -> str:
    """The line of ``progress_text`` as the HTML a notebook cell shows."""
    return (f"<div class=\"quorixproto-progress\"><b>reading</b>: "
            f"{html.escape(progress_text(bytes_read, rows, dataframes, elapsed))}</div>")
