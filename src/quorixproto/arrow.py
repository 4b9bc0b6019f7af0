"""Query results as Arrow record batches, for pyarrow, pandas, polars, DuckDB and anything else
that reads the Arrow PyCapsule interface.

``client.query_arrow(cypher)`` returns an ``ArrowResult``: one record batch per dataframe of
the response, built natively from the decoded columns (int64, uint64 and float64 columns hand
their memory over without a copy; nothing is made per value). Any Arrow consumer takes it
directly::

    pyarrow.table(result)            polars.from_arrow(result)      duckdb.sql("SELECT ... FROM result")

NumPy stays the package's only run-time dependency: ``to_arrow()``, ``to_pandas()`` and
``to_polars()`` import their libraries when called, and name the extra to install when one is
missing (``pip install 'quorixproto[pandas]'``).
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any, Literal

from _quorixproto import QuorixProtoClient as _Native
from quorixproto._compat import CapsuleType
from quorixproto import display
from quorixproto._graph_methods import GraphMethods
from quorixproto.stream import QueryStream

if TYPE_CHECKING:
    # For the return types only: none is needed at run time. pandas and pyarrow ship no type
    # information of their own (pandas-stubs and pyarrow-stubs add it): without it their types
    # are Any, and mypy --strict accepts the imports either way.
    import pandas  # type: ignore[import-untyped, import-not-found, unused-ignore]
    import polars  # type: ignore[import-not-found, unused-ignore]
    import pyarrow  # type: ignore[import-untyped, import-not-found, unused-ignore]

__all__ = ["ArrowResult", "QueryStream", "MixedLists"]

#: How list values whose elements are of several types become Arrow types: a struct with one
#: nullable child per type present, or a dense union of them.
MixedLists = Literal["struct", "union"]


def mixed_lists_name(mixed_lists: object) -> str:
    """The ``mixed_lists`` option checked: "struct" or "union"."""
    if mixed_lists not in ("struct", "union"):
        raise ValueError(f"Invalid mixed_lists {mixed_lists!r}: it must be \"struct\" or \"union\"")
    return str(mixed_lists)


def _require(method: str, extra: str, *modules: str) -> list[Any]:
    """The ``modules`` that ``method`` needs, imported; when one is missing, ``ImportError``
    naming them all and the extra of the package that brings them: "to_pandas() needs pandas
    and pyarrow: pip install 'quorixproto[pandas]'"."""
    try:
        return [importlib.import_module(module) for module in modules]
    except ImportError as error:
        raise ImportError(f"{method} needs {' and '.join(modules)}: "
                          f"pip install 'quorixproto[{extra}]'", name=error.name) from error


class ArrowResult(GraphMethods):
    """The result of ``query_arrow``: Arrow record batches (one per dataframe) sharing one schema.

    ``time`` is the server's query time, ``dtypes`` the protocol type of each column (as in
    ``query()``), ``num_rows`` the rows of all batches, ``column_names`` the fields in order
    (duplicates kept). The batches can be exported any number of times; exports share the
    memory, which lives as long as any of them or this object.

    ``repr()`` (and in a notebook, the HTML table of ``_repr_html_``) shows the rows, the
    batches, the server's time, each column's name, protocol type and Arrow type, and the first
    10 rows with long values shortened; without pyarrow, the schema only.

    ``edge_index()``, ``path_edges()``, ``to_networkx()``, ``to_igraph()``,
    ``to_scipy_sparse()`` and ``to_pyg()`` read graphs from its columns (``quorixproto.graph``).
    """

    __slots__ = ("_batches", "time", "dtypes", "num_rows", "column_names", "_preview")

    def __init__(self, batches: CapsuleType, time: float, dtypes: dict[str, str], num_rows: int,
                 column_names: list[str]) -> None:
        self._batches = batches
        self.time = time
        self.dtypes = dtypes
        self.num_rows = num_rows
        self.column_names = column_names
        self._preview: display.Preview | None = None

    def _shown(self) -> display.Preview:
        """What the displays show, read once (the result never changes)."""
        if self._preview is None:
            self._preview = display.preview(self)
        return self._preview

    def __repr__(self) -> str:
        """A summary line (rows, batches, columns, server time), a line per column (name,
        protocol type, Arrow type) and the first 10 rows, long values shortened and control
        characters escaped; without pyarrow, the schema only. Reads only the first rows."""
        return display.text(self, self._shown())

    def _repr_html_(self) -> str:
        """The same as an HTML table, every name and value escaped (for Jupyter)."""
        return display.html_table(self, self._shown())

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        """A new ``arrow_array_stream`` capsule over the batches (the requested schema, a hint
        a producer may ignore, is ignored)."""
        return _Native._arrow_c_stream(self._batches)

    def __arrow_c_schema__(self) -> object:
        """A new ``arrow_schema`` capsule: the batches' schema, as a struct of the fields."""
        return _Native._arrow_c_schema(self._batches)

    def to_arrow(self) -> pyarrow.Table:
        """The result as a ``pyarrow.Table`` (no copy of the data)."""
        [pa] = _require("to_arrow()", "arrow", "pyarrow")
        table: pyarrow.Table = pa.RecordBatchReader.from_stream(self).read_all()
        return table

    def to_pandas(self) -> pandas.DataFrame:
        """The result as a ``pandas.DataFrame`` (through pyarrow). Integer and boolean columns
        that hold nulls become pandas' nullable ``Int64`` / ``UInt64`` / ``boolean`` instead of
        ``float64`` / ``object``; every other column converts as pyarrow converts it."""
        pd, pa = _require("to_pandas()", "pandas", "pandas", "pyarrow")
        return table_to_pandas(self.to_arrow(), pd, pa)

    def to_polars(self) -> polars.DataFrame:
        """The result as a ``polars.DataFrame``."""
        pl, _ = _require("to_polars()", "polars", "polars", "pyarrow")
        frame: polars.DataFrame = pl.from_arrow(self.to_arrow())
        return frame


def table_to_pandas(table: pyarrow.Table, pd: Any, pa: Any) -> pandas.DataFrame:
    """``table`` as ``ArrowResult.to_pandas()`` makes it: pyarrow converts every column except
    the int64, uint64 and bool ones that hold nulls; those are built once, straight from their
    Arrow buffers, as pandas' nullable ``Int64`` / ``UInt64`` / ``boolean`` arrays and put in
    their places (the frame is the one ``table.to_pandas()`` gives with those columns then
    converted with ``types_mapper``, without converting them twice)."""
    nullable = {pa.int64(): pd.Int64Dtype(), pa.uint64(): pd.UInt64Dtype(),
                pa.bool_(): pd.BooleanDtype()}
    positions = [index for index, column in enumerate(table.columns)
                 if column.null_count and column.type in nullable]
    if not positions:
        frame: pandas.DataFrame = table.to_pandas()
        return frame
    # Selected by position: names can repeat.
    converted = set(positions)
    rest = table.select([index for index in range(table.num_columns) if index not in converted])
    frame = rest.to_pandas()
    # A table of nullable columns only leaves no column to give the frame its length.
    index = frame.index if rest.num_columns else pd.RangeIndex(table.num_rows)
    for position in positions:
        values = _nullable_array(pd, pa, table.column(position))
        # A Series on the frame's own index is taken as it is; a bare array would be copied.
        frame.insert(position, table.column_names[position],
                     pd.Series(values, index=index, copy=False), allow_duplicates=True)
    return frame


def _bits(buffer: Any, offset: int, length: int) -> Any:
    """``length`` bits of an Arrow bitmap from bit ``offset`` on, as a NumPy bool array (a view
    of a new unpacked array)."""
    import numpy as np
    first, end = offset // 8, (offset + length + 7) // 8
    unpacked = np.unpackbits(np.frombuffer(buffer, np.uint8, end - first, first),
                             bitorder="little")
    return unpacked[offset % 8:offset % 8 + length].view(np.bool_)


def _nullable_array(pd: Any, pa: Any, column: Any) -> Any:
    """A chunked int64, uint64 or bool column as a pandas ``IntegerArray`` / ``BooleanArray``
    of its values and validity, each chunk read from its buffers at its offset; the values are
    copied once, into the array's own memory."""
    import numpy as np
    boolean = column.type == pa.bool_()
    dtype = np.dtype(np.uint64 if column.type == pa.uint64() else np.int64)
    values, masks = [], []
    for chunk in column.chunks:
        length = len(chunk)
        if not length:
            continue
        validity, data = chunk.buffers()[:2]
        if boolean:
            values.append(_bits(data, chunk.offset, length))
        else:
            values.append(np.frombuffer(data, dtype, length, chunk.offset * dtype.itemsize))
        masks.append(~_bits(validity, chunk.offset, length) if validity is not None
                     else np.zeros(length, np.bool_))
    data = np.concatenate(values) if len(values) > 1 else values[0].copy()
    mask = np.concatenate(masks) if len(masks) > 1 else masks[0]
    if boolean:
        return pd.arrays.BooleanArray(data, mask)
    return pd.arrays.IntegerArray(data, mask)
