"""Query results as graphs: edge indices, networkx and igraph graphs, SciPy sparse matrices and
PyTorch Geometric data, built from the result's Arrow buffers.

A result whose rows are edges names them by two ID columns (``RETURN id(a) AS src, id(b) AS
dst``); a result of paths holds them in an EntityList column (``MATCH p = ... RETURN p``)::

    edges, node_ids = result.edge_index("src", "dst")     # (2, E) int64 and the sorted node IDs
    edges, node_ids, edge_ids = result.path_edges("p")    # each path's node-edge-node triples
    graph = result.to_networkx("src", "dst", edge_attrs=["weight"])
    matrix, node_ids = result.to_scipy_sparse("src", "dst", weight="weight")

Every function here takes a result (``ArrowResult``, ``QueryStream``, a ``pyarrow.Table`` or
anything else that speaks the Arrow PyCapsule stream interface); the methods of the same names on
``ArrowResult`` and ``QueryStream`` (which reads the rest of the stream) call them.

Node IDs are the values of int64, uint64 (or other integer) columns, or strings. Each edge's two
IDs become dense indices into ``node_ids``: by default the sorted unique IDs the edges name; with
``nodes=`` (a column of the result, or an array of IDs) the given IDs in their order, so that
rows of node features line up and nodes without edges keep their place. The indices are computed
by Arrow's hash kernels on the columns' buffers (one dictionary encoding of both columns, a sort
of the unique IDs): no Python object is made per edge. Nulls are refused, with the column and
the row named.

pyarrow is needed (the ``arrow`` extra); the graph libraries are imported when first used, and
a missing one names its extra: ``graph`` (networkx, igraph, SciPy) or ``pyg`` (torch,
torch_geometric).
"""

from __future__ import annotations

import importlib
import warnings
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, NamedTuple, TypeAlias

import numpy as np
import numpy.typing as npt

from quorixproto.arrow import _require

if TYPE_CHECKING:
    # For the return types only: none is needed at run time, and none ships type information
    # that mypy --strict could rely on being installed.
    import igraph  # type: ignore[import-untyped, import-not-found, unused-ignore]
    import networkx  # type: ignore[import-untyped, import-not-found, unused-ignore]
    import pyarrow  # type: ignore[import-untyped, import-not-found, unused-ignore]
    import scipy.sparse  # type: ignore[import-untyped, import-not-found, unused-ignore]
    import torch_geometric.data  # type: ignore[import-untyped, import-not-found, unused-ignore]

__all__ = ["EdgeIndex", "PathEdges", "edge_index", "path_edges", "to_networkx", "to_igraph",
           "to_scipy_sparse", "to_pyg", "SPARSE_FORMATS"]

#: A result to read a graph from: an ``ArrowResult``, a ``QueryStream``, a ``pyarrow.Table`` or
#: ``RecordBatch``, or any object with ``__arrow_c_stream__``.
ResultLike: TypeAlias = Any
#: Node IDs given to ``nodes=``: the name of a column of the result, or the IDs themselves (a
#: NumPy array, a pyarrow array or chunked array, a list).
Nodes: TypeAlias = "str | npt.ArrayLike | pyarrow.Array | pyarrow.ChunkedArray | None"

#: Node attributes: names of columns of the result (aligned with a ``nodes=`` column of it), or
#: a mapping of attribute names to values aligned with ``nodes``.
NodeAttrs: TypeAlias = "Mapping[str, Any] | Sequence[str] | str | None"

#: The formats ``to_scipy_sparse`` makes (those of ``scipy.sparse``'s ``asformat``).
SPARSE_FORMATS = ("csr", "csc", "coo", "lil", "dok", "bsr", "dia")


class EdgeIndex(NamedTuple):
    """``edge_index``: a ``(2, E)`` int64 array, row 0 the source's index into ``node_ids`` and
    row 1 the target's, one column per edge in the result's row order (an array of its own);
    ``node_ids``, the IDs the indices stand for (int64 or uint64, or an object array of str).
    Integer ``node_ids`` are a read-only view of Arrow memory (of ``nodes=`` when given),
    which ``node_ids.copy()`` makes writable."""

    edge_index: npt.NDArray[np.int64]
    node_ids: npt.NDArray[Any]


class PathEdges(NamedTuple):
    """``path_edges``: ``edge_index`` and ``node_ids`` as in ``EdgeIndex``, and ``edge_ids``,
    the uint64 ID of each edge, in the same order."""

    edge_index: npt.NDArray[np.int64]
    node_ids: npt.NDArray[Any]
    edge_ids: npt.NDArray[np.uint64]


def _pyarrow(method: str) -> tuple[Any, Any]:
    """pyarrow and pyarrow.compute, or ImportError naming the extra that brings them."""
    pa, pc = _require(method, "arrow", "pyarrow", "pyarrow.compute")
    return pa, pc


def _table(pa: Any, result: ResultLike) -> pyarrow.Table:
    """The result as one ``pyarrow.Table`` (no copy of its buffers; a stream is read to its
    end)."""
    if isinstance(result, pa.Table):
        return result
    if isinstance(result, pa.RecordBatch):
        return pa.Table.from_batches([result])
    if not hasattr(result, "__arrow_c_stream__"):
        raise TypeError(f"A graph is read from a query result (ArrowResult, QueryStream, "
                        f"pyarrow.Table), not {type(result).__name__}")
    return pa.RecordBatchReader.from_stream(result).read_all()


def _column(table: pyarrow.Table, name: object) -> pyarrow.ChunkedArray:
    """The column named ``name``: exactly one of the result's columns must have that name."""
    if not isinstance(name, str):
        raise TypeError(f"A column is named by a str, not {type(name).__name__}")
    found = table.schema.get_all_field_indices(name)
    if not found:
        names = ", ".join(repr(column) for column in table.column_names) or "none"
        raise ValueError(f"The result has no column {name!r} (its columns: {names})")
    if len(found) > 1:
        raise ValueError(f"The result has {len(found)} columns named {name!r}: name them apart "
                         "in the query (AS) to choose one")
    return table.column(found[0])


def _within(label: str) -> str:
    """A message's subject ("Column 'Id'") as it reads inside a sentence ("column 'Id'")."""
    return label[:1].lower() + label[1:]


def _first_null_row(pc: Any, column: pyarrow.ChunkedArray) -> int:
    """The row of the first null of a column that holds one."""
    start = 0
    for chunk in column.chunks:
        if chunk.null_count:
            return start + int(pc.index(pc.is_null(chunk), True).as_py())
        start += len(chunk)
    raise AssertionError("the column holds no null")


def _refuse_nulls(pc: Any, column: pyarrow.ChunkedArray, label: str, what: str) -> None:
    if column.null_count:
        nulls = f"{column.null_count} null{'s' if column.null_count > 1 else ''}"
        raise ValueError(f"{label} holds {nulls} (the first at row "
                         f"{_first_null_row(pc, column)}): {what}")


class _Ids(NamedTuple):
    """An ID column checked: its values as a chunked array of a common ID type, and what to
    call it in messages."""

    values: Any  # pyarrow.ChunkedArray
    label: str


def _id_kind(pa: Any, type_: Any) -> str | None:
    if pa.types.is_integer(type_):
        return "int"
    if pa.types.is_string(type_) or pa.types.is_large_string(type_) \
            or pa.types.is_string_view(type_):
        return "str"
    return None


def _ids(pa: Any, pc: Any, column: pyarrow.ChunkedArray, label: str, what: str) -> _Ids:
    """An ID column refused if it holds nulls or values that are no IDs."""
    if pa.types.is_dictionary(column.type):
        column = column.cast(column.type.value_type)
    if _id_kind(pa, column.type) is None:
        raise TypeError(f"{label} is of type {column.type}: node IDs are integers (int64, "
                        "uint64) or strings")
    _refuse_nulls(pc, column, label, what)
    return _Ids(column, label)


def _common_ids(pa: Any, pc: Any, columns: Sequence[_Ids]) -> list[Any]:
    """The columns in one ID type, that of all of them: strings as large_string; integers as
    int64 or uint64 (int64 and uint64 together as uint64 when no int64 ID is negative, as
    int64 when no uint64 ID passes int64's range; refused when both happen)."""
    kinds = {_id_kind(pa, ids.values.type) for ids in columns}
    if len(kinds) > 1:
        described = " and ".join(f"{ids.label} ({ids.values.type})" for ids in columns)
        raise TypeError(f"Node IDs of one graph are all integers or all strings: {described}")
    if kinds == {"str"}:
        return [ids.values.cast(pa.large_string()) for ids in columns]
    signed = [ids for ids in columns if pa.types.is_signed_integer(ids.values.type)]
    unsigned = [ids for ids in columns if not pa.types.is_signed_integer(ids.values.type)]
    if not unsigned or all(ids.values.type.bit_width < 64 for ids in unsigned):
        target = pa.int64()
    elif not signed:
        target = pa.uint64()
    else:
        negative = [ids for ids in signed if len(ids.values)
                    and pc.min(ids.values).as_py() < 0]
        large = [ids for ids in unsigned if ids.values.type.bit_width == 64 and len(ids.values)
                 and pc.max(ids.values).as_py() > np.iinfo(np.int64).max]
        if negative and large:
            raise ValueError(f"Node IDs of {negative[0].label} are negative and those of "
                             f"{large[0].label} pass 2**63 - 1: no integer type holds both")
        target = pa.int64() if not large else pa.uint64()
    return [ids.values.cast(target) for ids in columns]


def _numpy_ids(pa: Any, values: Any) -> npt.NDArray[Any]:
    """IDs as NumPy: integers as their own dtype (no copy for one chunk), strings as an object
    array of str."""
    if pa.types.is_integer(values.type):
        return _numpy(values)
    return np.asarray(values.to_numpy(zero_copy_only=False), dtype=object)


def _numpy(values: Any) -> npt.NDArray[Any]:
    """A null-free numeric pyarrow array or chunked array as NumPy: one chunk's buffer without
    a copy, several chunks concatenated once."""
    chunks = getattr(values, "chunks", [values])
    arrays: list[npt.NDArray[Any]] = [chunk.to_numpy(zero_copy_only=True)
                                      for chunk in chunks if len(chunk)]
    if len(arrays) == 1:
        return arrays[0]
    if not arrays:
        return np.empty(0, values.type.to_pandas_dtype())
    return np.concatenate(arrays)


def _dense(pa: Any, pc: Any, values: Any) -> tuple[npt.NDArray[np.int64], npt.NDArray[Any]]:
    """Each ID's index into the sorted unique IDs, and those IDs. One hash pass (Arrow's
    dictionary encoding, whose dictionary is shared by every chunk it makes and grows only at
    its end, so the last chunk's covers all) and a sort of the unique IDs alone; each index
    is then the rank of its dictionary entry."""
    encoded = pc.dictionary_encode(values)
    if not encoded.num_chunks:
        return np.empty(0, np.int64), _numpy_ids(pa, values)
    dictionary = encoded.chunks[-1].dictionary
    order = pc.sort_indices(dictionary).to_numpy()
    rank = np.empty(len(order), np.int64)
    rank[order] = np.arange(len(order), dtype=np.int64)
    # Each chunk's codes looked up in place, straight into the one output array.
    indices = np.empty(len(values), np.int64)
    at = 0
    for chunk in encoded.chunks:
        codes = chunk.indices.to_numpy(zero_copy_only=True)
        np.take(rank, codes, out=indices[at:at + len(codes)])
        at += len(codes)
    return indices, _numpy_ids(pa, dictionary.take(pa.array(order)))


def _given_nodes(pa: Any, pc: Any, table: pyarrow.Table, nodes: Nodes) -> _Ids:
    """``nodes=``: a column of the result or an array of IDs, checked (no nulls, no ID twice)."""
    if isinstance(nodes, str):
        column, label = _column(table, nodes), f"Column {nodes!r}"
    else:
        label = "nodes"
        if isinstance(nodes, pa.ChunkedArray):
            column = nodes
        elif isinstance(nodes, pa.Array):
            column = pa.chunked_array([nodes])
        else:
            array = np.asarray(nodes)
            if array.size == 0:
                array = array.astype(np.int64)  # no IDs: of any type, and the edges' one fits
            if array.ndim != 1:
                raise ValueError(f"nodes must be one-dimensional, not of shape {array.shape}")
            if array.dtype == object and len(array) and not all(
                    isinstance(value, str) for value in array):
                raise TypeError("nodes must hold integers or strings")
            try:
                column = pa.chunked_array([pa.array(array)])
            except (pa.ArrowInvalid, pa.ArrowTypeError) as error:
                raise TypeError(f"nodes must hold integers or strings: {error}") from None
    ids = _ids(pa, pc, column, label, "every node needs its ID")
    unique = pc.value_counts(ids.values)
    if len(unique) != len(ids.values):
        counts = unique.field("counts").to_numpy()
        twice = unique.field("values")[int(np.argmax(counts > 1))].as_py()
        raise ValueError(f"{label} holds the ID {twice!r} more than once: each node is listed "
                         "once")
    return ids


def _indexed(pa: Any, pc: Any, table: pyarrow.Table, ends: Sequence[_Ids],
             nodes: Nodes) -> tuple[npt.NDArray[np.int64], npt.NDArray[Any]]:
    """The IDs of ``ends`` (of one length each) as indices into the node IDs, one row per
    column, and the node IDs: the sorted unique ones of ``ends``, or the given ``nodes``."""
    given = None if nodes is None else _given_nodes(pa, pc, table, nodes)
    common = _common_ids(pa, pc, [*ends] if given is None else [*ends, given])
    rows = len(ends[0].values)
    if given is None:
        both = pa.chunked_array([chunk for column in common for chunk in column.chunks],
                                type=common[0].type)
        indices, node_ids = _dense(pa, pc, both)
        return indices.reshape(len(ends), rows), node_ids
    node_set = common[-1].combine_chunks()
    indices = np.empty((len(ends), rows), np.int64)
    for row, (end, values) in enumerate(zip(ends, common)):
        found = pc.index_in(values, value_set=node_set)
        if found.null_count:
            at = _first_null_row(pc, found)
            raise ValueError(f"{end.label} holds IDs that are not in {_within(given.label)} "
                             f"(the first, {values[at].as_py()!r}, at row {at})")
        indices[row] = _numpy(found)
    return indices, _numpy_ids(pa, common[-1])


def edge_index(result: ResultLike, source: str, target: str, *,
               nodes: Nodes = None) -> EdgeIndex:
    """The edges named by two ID columns as ``(edge_index, node_ids)``: a ``(2, E)`` int64
    array of indices into ``node_ids``, one column per row of the result (self-loops and
    repeated edges kept), and the node IDs: the sorted unique IDs of both columns, or with
    ``nodes=`` (a column name of the result, or the IDs) those IDs in their order, every ID of
    the two columns required to be among them.

    Raises ``ValueError`` for a column that is missing, named twice or holds nulls, and for IDs
    not in ``nodes``; ``TypeError`` for a column that holds no IDs."""
    pa, pc = _pyarrow("edge_index()")
    table = _table(pa, result)
    ends = [_ids(pa, pc, _column(table, name), f"Column {name!r}",
                 "every edge needs both its node IDs")
            for name in (source, target)]
    indices, node_ids = _indexed(pa, pc, table, ends, nodes)
    return EdgeIndex(indices, node_ids)


# The entity types of an EntityList column's entries, as its "type" field spells them.
_NODE, _EDGE = "node", "edge"


def _entity_types(pa: Any, pc: Any, types: Any, label: str) -> npt.NDArray[np.bool_]:
    """Whether each entry is an edge, from the entries' type field (a dictionary of "node"
    and "edge", or plain strings)."""
    if pa.types.is_dictionary(types.type):
        words = types.dictionary.to_pylist()
        unknown = [word for word in words if word not in (_NODE, _EDGE)]
        if unknown:
            raise ValueError(f"{label} holds an entry of type {unknown[0]!r}, neither "
                             f"{_NODE!r} nor {_EDGE!r}")
        edge_codes = [code for code, word in enumerate(words) if word == _EDGE]
        codes = types.indices.to_numpy(zero_copy_only=False)
        if not edge_codes:
            return np.zeros(len(codes), np.bool_)
        return np.asarray(codes == edge_codes[0])
    is_edge = pc.equal(types, _EDGE)
    if not pc.all(pc.or_(is_edge, pc.equal(types, _NODE))).as_py():
        unknown = pc.filter(types, pc.invert(pc.or_(is_edge, pc.equal(types, _NODE))))[0]
        raise ValueError(f"{label} holds an entry of type {unknown.as_py()!r}, neither "
                         f"{_NODE!r} nor {_EDGE!r}")
    return np.asarray(is_edge.to_numpy(zero_copy_only=False))


class _Entries(NamedTuple):
    """The entries of a column of paths, all chunks together: the row each list starts at
    (``starts``, with the end of the last list after it), whether each entry is an edge, and
    its ID."""

    starts: npt.NDArray[np.int64]
    is_edge: npt.NDArray[np.bool_]
    ids: npt.NDArray[np.uint64]


def _entries(pa: Any, pc: Any, column: pyarrow.ChunkedArray, label: str) -> _Entries:
    """The entries of an EntityList column (list<struct<type, id>>), chunk by chunk from
    their offsets and children."""
    item = column.type.value_type if (pa.types.is_list(column.type)
                                      or pa.types.is_large_list(column.type)) else None
    if item is None or not pa.types.is_struct(item) or item.get_field_index("type") < 0 \
            or item.get_field_index("id") < 0:
        raise TypeError(f"{label} is of type {column.type}, not a column of paths "
                        "(list<struct<type, id>>, as EntityList columns are)")
    _refuse_nulls(pc, column, label, "every row needs its path")
    starts, is_edge, ids = [np.zeros(1, np.int64)], [], []
    at = 0
    for chunk in column.chunks:
        offsets = chunk.offsets.to_numpy().astype(np.int64)
        first, end = int(offsets[0]), int(offsets[-1])
        entries = chunk.values.slice(first, end - first)
        fields = {field.name: array
                  for field, array in zip(entries.type, entries.flatten())}
        if fields["id"].null_count or fields["type"].null_count:
            raise ValueError(f"{label} holds an entry without its type or ID")
        is_edge.append(_entity_types(pa, pc, fields["type"], label))
        ids.append(np.asarray(fields["id"].cast(pa.uint64()).to_numpy(zero_copy_only=False)))
        starts.append(offsets[1:] - first + at)
        at += end - first
    return _Entries(np.concatenate(starts), np.concatenate(is_edge) if is_edge
                    else np.zeros(0, np.bool_),
                    np.concatenate(ids) if ids else np.zeros(0, np.uint64))


def _check_paths(entries: _Entries, label: str) -> None:
    """Refuses the first row that is not a path: node, edge, node, ..., node (an empty row is
    no path and gives nothing)."""
    lengths = np.diff(entries.starts)
    row_of = np.repeat(np.arange(len(lengths)), lengths)
    position = np.arange(len(entries.is_edge)) - entries.starts[:-1][row_of]
    wrong = np.flatnonzero(entries.is_edge != (position % 2 == 1))
    ends_on_edge = np.flatnonzero((lengths > 0) & (lengths % 2 == 0))
    if not len(wrong) and not len(ends_on_edge):
        return
    # Rows grow with entries: the first wrong entry lies in the first row that has one.
    wrong_row = int(row_of[wrong[0]]) if len(wrong) else len(lengths)
    if len(ends_on_edge) and ends_on_edge[0] < wrong_row:
        row, why = int(ends_on_edge[0]), "it ends with an edge"
    else:
        row, place = wrong_row, int(wrong[0] - entries.starts[wrong_row])
        if place == 0:
            why = "it starts with an edge"
        elif entries.is_edge[wrong[0]]:
            why = f"two edges in a row (entries {place - 1} and {place})"
        else:
            why = f"two nodes in a row (entries {place - 1} and {place})"
    raise ValueError(f"Row {row} of {_within(label)} is not a path (node, edge, node, ...): "
                     f"{why}")


def path_edges(result: ResultLike, column: str, *, nodes: Nodes = None) -> PathEdges:
    """The edges of a column of paths (an EntityList column: node, edge, node, ... per row) as
    ``(edge_index, node_ids, edge_ids)``: each path gives one edge per node-edge-node triple,
    from the node before the edge to the one after it (the order of the path), paths in row
    order. ``node_ids`` are the sorted unique IDs of every node of the paths, a path of one
    node included (or, with ``nodes=``, those IDs in their order, as for ``edge_index``);
    ``edge_ids`` the ID of each edge, once per time a path holds it. An empty row gives
    nothing.

    Raises ``ValueError`` naming the row for a row that is not a path (two nodes or two edges
    in a row, an edge at an end)."""
    pa, pc = _pyarrow("path_edges()")
    table = _table(pa, result)
    label = f"Column {column!r}"
    entries = _entries(pa, pc, _column(table, column), label)
    _check_paths(entries, label)
    edge_at = np.flatnonzero(entries.is_edge)
    node_at = np.flatnonzero(~entries.is_edge)
    node_ids = pa.chunked_array([pa.array(entries.ids[node_at])], type=pa.uint64())
    ends = [_Ids(node_ids, label)]
    node_index, ids = _indexed(pa, pc, table, ends, nodes)
    index_at = np.empty(len(entries.ids), np.int64)
    index_at[node_at] = node_index[0]
    edges = np.stack([index_at[edge_at - 1], index_at[edge_at + 1]])
    return PathEdges(edges, ids, entries.ids[edge_at])


# ---------------------------------------------------------------------------------------------
# Into the graph libraries


def _edge_values(pa: Any, pc: Any, table: pyarrow.Table, names: Sequence[str] | str,
                 ) -> dict[str, list[Any]]:
    """Columns of edge attributes as Python values (nulls as None), by name."""
    if isinstance(names, str):
        names = [names]
    return {name: _column(table, name).to_pylist() for name in names}


def _node_values(pa: Any, table: pyarrow.Table, node_attrs: NodeAttrs, nodes: Nodes,
                 count: int) -> dict[str, list[Any]]:
    """Node attributes, each aligned with ``nodes``: column names of the result (when
    ``nodes`` is one of its columns) or a mapping of names to values."""
    if node_attrs is None:
        return {}
    if nodes is None:
        raise ValueError("node_attrs needs nodes=: the node IDs its values belong to, in order")
    if isinstance(node_attrs, Mapping):
        values = {}
        for name, given in node_attrs.items():
            if isinstance(given, (pa.Array, pa.ChunkedArray)):
                listed = given.to_pylist()
            else:
                listed = np.asarray(given).tolist() if isinstance(given, np.ndarray) \
                    else list(given)
            values[str(name)] = listed
    else:
        if not isinstance(nodes, str):
            raise ValueError("node_attrs names columns of the result only when nodes= is a "
                             "column of it too; give a mapping of names to values otherwise")
        names = [node_attrs] if isinstance(node_attrs, str) else list(node_attrs)
        values = {name: _column(table, name).to_pylist() for name in names}
    for name, listed in values.items():
        if len(listed) != count:
            raise ValueError(f"Node attribute {name!r} has {len(listed)} values for "
                             f"{count} nodes")
    return values


def _kept_edges(edges: npt.NDArray[np.int64], directed: bool, count: int,
                ) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """Of repeated edges (for an undirected graph, in either direction), where each first
    occurs and where it last occurs, in order of first occurrence: a simple graph keeps one
    edge per pair, with the attributes of the last row (as networkx does)."""
    sources, targets = edges[0], edges[1]
    if not directed:
        sources, targets = np.minimum(sources, targets), np.maximum(sources, targets)
    if count and count <= np.iinfo(np.int64).max // count:
        keys = sources * count + targets
        _, first = np.unique(keys, return_index=True)
        _, last_reversed = np.unique(keys[::-1], return_index=True)
    else:
        pairs = np.stack([sources, targets], axis=1)
        _, first = np.unique(pairs, axis=0, return_index=True)
        _, last_reversed = np.unique(pairs[::-1], axis=0, return_index=True)
    last = len(sources) - 1 - last_reversed
    order = np.argsort(first, kind="stable")
    return first[order], last[order]


def to_networkx(result: ResultLike, source: str, target: str, *,
                edge_attrs: Sequence[str] | str = (), node_attrs: NodeAttrs = None,
                directed: bool = True, multigraph: bool = False,
                nodes: Nodes = None) -> networkx.Graph:
    """A networkx graph of the edges named by two ID columns: a ``DiGraph`` (``Graph`` when not
    ``directed``; ``MultiDiGraph`` / ``MultiGraph`` with ``multigraph``, one edge per row).
    Its nodes are the IDs themselves, every one of ``node_ids`` (``nodes=`` adds nodes without
    edges), in that order. ``edge_attrs`` names columns whose values (None for a null) each
    edge gets as attributes; in a simple graph a repeated edge is one edge with the values of
    its last row. ``node_attrs`` (with ``nodes=``) gives nodes attributes: column names of the
    result aligned with the ``nodes`` column, or a mapping of names to values aligned with
    ``nodes``."""
    pa, pc = _pyarrow("to_networkx()")
    [nx] = _require("to_networkx()", "graph", "networkx")
    table = _table(pa, result)
    edges, node_ids = edge_index(table, source, target, nodes=nodes)
    attributes = _edge_values(pa, pc, table, edge_attrs)
    graph_class = {(True, False): nx.DiGraph, (False, False): nx.Graph,
                   (True, True): nx.MultiDiGraph, (False, True): nx.MultiGraph}
    graph = graph_class[bool(directed), bool(multigraph)]()
    listed_ids = node_ids.tolist()
    node_values = _node_values(pa, table, node_attrs, nodes, len(listed_ids))
    if node_values:
        names = list(node_values)
        graph.add_nodes_from(
            (node, dict(zip(names, values)))
            for node, *values in zip(listed_ids, *node_values.values()))
    else:
        graph.add_nodes_from(listed_ids)
    sources = node_ids[edges[0]].tolist()
    targets = node_ids[edges[1]].tolist()
    if attributes:
        names = list(attributes)
        graph.add_edges_from(
            (a, b, dict(zip(names, values)))
            for a, b, *values in zip(sources, targets, *attributes.values()))
    else:
        graph.add_edges_from(zip(sources, targets))
    return graph


def to_igraph(result: ResultLike, source: str, target: str, *,
              edge_attrs: Sequence[str] | str = (), node_attrs: NodeAttrs = None,
              directed: bool = True, multigraph: bool = False,
              nodes: Nodes = None) -> igraph.Graph:
    """An igraph graph of the edges named by two ID columns, built from the edge index at once
    (igraph's edge-list constructor): vertex ``i`` is ``node_ids[i]``, kept as the vertex
    attribute ``"id"``. ``edge_attrs``, ``node_attrs``, ``directed`` and ``nodes`` are as for
    ``to_networkx``; without ``multigraph`` a repeated edge (for an undirected graph, in either
    direction) is kept once, where it first occurs, with the attributes of its last row."""
    pa, pc = _pyarrow("to_igraph()")
    [ig] = _require("to_igraph()", "graph", "igraph")
    table = _table(pa, result)
    edges, node_ids = edge_index(table, source, target, nodes=nodes)
    attributes = _edge_values(pa, pc, table, edge_attrs)
    node_values = _node_values(pa, table, node_attrs, nodes, len(node_ids))
    if not multigraph and edges.shape[1]:
        first, last = _kept_edges(edges, directed, len(node_ids))
        edges = edges[:, first]
        attributes = {name: [values[row] for row in last.tolist()]
                      for name, values in attributes.items()}
    with warnings.catch_warnings():
        # igraph hands the array to numpy.require with its requirements as one string, which
        # recent NumPy releases deprecate; the array already has the layout it asks for.
        warnings.filterwarnings("ignore", message=".*several requirements as one string.*",
                                category=DeprecationWarning)
        graph = ig.Graph(n=len(node_ids), edges=np.ascontiguousarray(edges.T),
                         directed=directed)
    graph.vs["id"] = node_ids.tolist()
    for name, values in node_values.items():
        graph.vs[name] = values
    for name, values in attributes.items():
        graph.es[name] = values
    return graph


def _weights(pa: Any, pc: Any, table: pyarrow.Table, weight: str | None,
             edges: int) -> npt.NDArray[Any]:
    if weight is None:
        return np.ones(edges, np.float64)
    column = _column(table, weight)
    label = f"Column {weight!r}"
    if not (pa.types.is_integer(column.type) or pa.types.is_floating(column.type)
            or pa.types.is_boolean(column.type)):
        raise TypeError(f"{label} is of type {column.type}: edge weights are numbers")
    _refuse_nulls(pc, column, label, "every edge needs its weight")
    if pa.types.is_boolean(column.type):
        column = column.cast(pa.int64())
    return _numpy(column)


def to_scipy_sparse(result: ResultLike, source: str, target: str, *,
                    weight: str | None = None, format: str = "csr", directed: bool = True,
                    nodes: Nodes = None) -> tuple[scipy.sparse.sparray, npt.NDArray[Any]]:
    """The adjacency matrix of the edges named by two ID columns, as ``(matrix, node_ids)``:
    a SciPy sparse array of shape ``(N, N)`` (``format``: "csr", "csc", "coo", ...), entry
    ``[i, j]`` the sum of the weights of the edges from ``node_ids[i]`` to ``node_ids[j]``:
    the ``weight`` column's values (numbers, no nulls), or 1.0 per edge. Not ``directed``, each
    edge counts both ways (a self-loop once), making the matrix symmetric."""
    if format not in SPARSE_FORMATS:
        raise ValueError(f"Invalid format {format!r}: it must be one of "
                         f"{', '.join(repr(name) for name in SPARSE_FORMATS)}")
    pa, pc = _pyarrow("to_scipy_sparse()")
    _require("to_scipy_sparse()", "graph", "scipy")
    sparse = importlib.import_module("scipy.sparse")
    table = _table(pa, result)
    edges, node_ids = edge_index(table, source, target, nodes=nodes)
    values = _weights(pa, pc, table, weight, edges.shape[1])
    rows, columns = edges[0], edges[1]
    if not directed:
        loop = rows == columns
        rows, columns = np.concatenate([rows, columns[~loop]]), \
            np.concatenate([columns, rows[~loop]])
        values = np.concatenate([values, values[~loop]])
    count = len(node_ids)
    # SciPy's COO-to-compressed conversion is a counting sort: far cheaper than the sort of
    # every (row, column) pair that summing a COO array's duplicates in place takes.
    compressed = sparse.csc_array if format == "csc" else sparse.csr_array
    matrix = compressed((values, (rows, columns)), shape=(count, count))
    matrix.sum_duplicates()
    return (matrix if format in ("csr", "csc") else matrix.asformat(format)), node_ids


def _features(pa: Any, table: pyarrow.Table, features: object, nodes: Nodes,
              count: int) -> npt.NDArray[Any]:
    """Node features as a ``(N, F)`` NumPy array: a column of embeddings (of one length; one
    chunk's values without a copy) or a 2-D array."""
    if isinstance(features, str):
        if not isinstance(nodes, str):
            raise ValueError("node_features names a column of the result only when nodes= is "
                             "a column of it too; give an array otherwise")
        label = f"Column {features!r}"
        features = _column(table, features)
    else:
        label = "node_features"
    if isinstance(features, pa.Array):
        features = pa.chunked_array([features])
    if isinstance(features, pa.ChunkedArray):
        matrix = _embedding_matrix(pa, features, label)
    else:
        matrix = np.asarray(features)
        if matrix.ndim == 1:
            matrix = matrix.reshape(-1, 1)
        if matrix.ndim != 2:
            raise ValueError(f"node_features must be two-dimensional, not of shape "
                             f"{matrix.shape}")
    if len(matrix) != count:
        raise ValueError(f"{label} has {len(matrix)} rows for {count} nodes")
    return matrix


def _embedding_matrix(pa: Any, column: Any, label: str) -> npt.NDArray[Any]:
    """A column of embeddings (fixed_size_list or list of floats, every row of one length, no
    nulls) as an ``(N, F)`` array over its values: no copy for one chunk."""
    type_ = column.type
    if column.null_count:
        raise ValueError(f"{label} holds nulls: every row needs its values")
    if pa.types.is_integer(type_) or pa.types.is_floating(type_):
        return _numpy(column).reshape(-1, 1)
    if not (pa.types.is_fixed_size_list(type_) or pa.types.is_list(type_)
            or pa.types.is_large_list(type_)) or not (
            pa.types.is_floating(type_.value_type) or pa.types.is_integer(type_.value_type)):
        raise TypeError(f"{label} is of type {type_}: features are numbers or lists of "
                        "numbers (embeddings)")
    blocks, width = [], None
    for chunk in column.chunks:
        if not len(chunk):
            continue
        lengths = np.unique(np.asarray(pa.compute.list_value_length(chunk)))
        if len(lengths) > 1 or width is not None and lengths[0] != width:
            raise ValueError(f"{label} holds embeddings of several lengths: node features "
                             "are rows of one length")
        width = int(lengths[0])
        flat = chunk.flatten()
        if flat.null_count:
            raise ValueError(f"{label} holds embeddings with null values")
        blocks.append(flat.to_numpy(zero_copy_only=True).reshape(len(chunk), width))
    if not blocks:
        return np.empty((0, 0), np.float32)
    return blocks[0] if len(blocks) == 1 else np.concatenate(blocks)


def to_pyg(result: ResultLike, source: str, target: str, *,
           node_features: object = None, edge_attrs: Sequence[str] | str = (),
           nodes: Nodes = None) -> torch_geometric.data.Data:
    """A PyTorch Geometric ``Data`` of the edges named by two ID columns: ``edge_index``, a
    ``(2, E)`` int64 tensor over the edge index's own memory (``torch.from_numpy``);
    ``num_nodes``; ``node_ids`` (the NumPy array of IDs that row ``i`` of ``x`` and index ``i``
    stand for); ``x``, from ``node_features`` with ``nodes=``: an embedding column of the
    result aligned with the ``nodes`` column, or an ``(N, F)`` array or Arrow column aligned
    with ``nodes`` (one chunk of an embedding column is taken without a copy: the tensor shares
    the result's memory, which is read-only); and ``edge_attr``, the ``edge_attrs`` columns
    (numbers or embeddings) side by side as an ``(E, F)`` tensor."""
    pa, _ = _pyarrow("to_pyg()")
    torch, _ = _require("to_pyg()", "pyg", "torch", "torch_geometric")
    pyg_data = importlib.import_module("torch_geometric.data")
    table = _table(pa, result)
    edges, node_ids = edge_index(table, source, target, nodes=nodes)
    fields: dict[str, Any] = {"edge_index": torch.from_numpy(edges),
                              "num_nodes": len(node_ids)}
    if node_features is not None:
        if nodes is None:
            raise ValueError("node_features needs nodes=: the node IDs its rows belong to, in "
                             "order")
        fields["x"] = _tensor(torch, _features(pa, table, node_features, nodes, len(node_ids)))
    names = [edge_attrs] if isinstance(edge_attrs, str) else list(edge_attrs)
    if names:
        columns = [_embedding_matrix(pa, _column(table, name), f"Column {name!r}")
                   for name in names]
        matrix = columns[0] if len(columns) == 1 else np.concatenate(columns, axis=1)
        fields["edge_attr"] = _tensor(torch, matrix)
    data = pyg_data.Data(**fields)
    data.node_ids = node_ids
    return data


def _tensor(torch: Any, array: npt.NDArray[Any]) -> Any:
    """``array`` as a tensor over its memory. Arrays over a result's buffers are read-only, of
    which torch warns once per call; the tensor is documented as read-only instead."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*not writable.*", category=UserWarning)
        return torch.from_numpy(array)

