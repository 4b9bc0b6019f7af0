"""Graphs from results: edge indices from two ID columns or from a column of paths, and the
networkx, igraph, SciPy and PyTorch Geometric objects built from them, each compared with a
graph written out by hand, on results served by the local server."""

import sys
import types

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")

from quorixproto import graph  # noqa: E402
from quorixproto.testing import Reply, wire  # noqa: E402
from quorixproto.testing.encoder import (  # noqa: E402
    DOUBLE, EMBEDDING, ENTITY_LIST, INT64, STRING, UINT64, Column, edge, node, response_messages,
)

BIG = 2**64 - 1


def serve(quorix_server, client, *frames):
    """The frames served as one response and read with query_arrow()."""
    quorix_server.add_reply(Reply(wire.chunked_response(response_messages(*frames))))
    return client.query_arrow("q")


def stream_of(quorix_server, client, *frames):
    quorix_server.add_reply(Reply(wire.chunked_response(response_messages(*frames))))
    return client.query_stream("q")


def edge_frames(pairs, value_type=INT64, target_type=None, per_frame=None):
    """Dataframes of columns "src" and "dst" holding ``pairs``, ``per_frame`` rows each."""
    per_frame = per_frame or max(len(pairs), 1)
    frames = []
    for start in range(0, max(len(pairs), 1), per_frame):
        part = pairs[start:start + per_frame]
        frames.append([Column("src", value_type, [a for a, _ in part]),
                       Column("dst", value_type if target_type is None else target_type,
                              [b for _, b in part])])
    return frames


def expected_index(pairs, node_ids):
    """The edge index written out from the pairs and the node order, by list lookups."""
    order = list(node_ids)
    return [[order.index(a) for a, _ in pairs], [order.index(b) for _, b in pairs]]


# --- edge_index from two ID columns -----------------------------------------------------------

EDGE_CASES = {
    "a directed cycle": ([(1, 2), (2, 3), (3, 1)], INT64, None, None, [1, 2, 3]),
    "self-loops and repeated edges": ([(5, 5), (5, 7), (7, 5), (5, 7)], INT64, None, None,
                                      [5, 7]),
    "negative and extreme int64": ([(-(2**63), -1), (2**63 - 1, -1), (0, 0)], INT64, None, None,
                                   [-(2**63), -1, 0, 2**63 - 1]),
    "uint64 past int64's range": ([(BIG, 0), (2**63, BIG)], UINT64, None, None,
                                  [0, 2**63, BIG]),
    "int64 sources, uint64 targets": ([(3, 2**63), (0, 3)], INT64, UINT64, None,
                                      [0, 3, 2**63]),
    "string IDs, sorted by code point": ([("b", "a"), ("\u00e9", "b"), ("B", "a")], STRING, None,
                                         None, ["B", "a", "b", "\u00e9"]),
    "over several dataframes": ([(i, (i * 7) % 11) for i in range(11)], INT64, None, 3,
                                list(range(11))),
    "no edges": ([], INT64, None, None, []),
}


@pytest.mark.parametrize("pairs, value_type, target_type, per_frame, node_ids",
                         EDGE_CASES.values(), ids=EDGE_CASES.keys())
@pytest.mark.parametrize("read", ["query_arrow", "query_stream"])
def test_edge_index_indexes_the_sorted_unique_ids(quorix_server, client, pairs, value_type,
                                                  target_type, per_frame, node_ids, read):
    frames = edge_frames(pairs, value_type, target_type, per_frame)
    result = (serve if read == "query_arrow" else stream_of)(quorix_server, client, *frames)
    edges, ids = result.edge_index("src", "dst")
    assert edges.dtype == np.int64 and edges.shape == (2, len(pairs))
    assert ids.tolist() == node_ids
    assert edges.tolist() == expected_index(pairs, node_ids)
    if value_type == STRING:
        assert ids.dtype == object
    else:
        assert ids.dtype == (np.uint64 if UINT64 in (value_type, target_type) else np.int64)


NODES_CASES = {
    "isolated nodes, in the given order": ([9, 3, 1, 2, 4], [(1, 2), (2, 3)]),
    "string IDs": (["z", "y", "x"], [("x", "y"), ("y", "y")]),
    "a pyarrow array": (pa.array([4, 1, 2], pa.uint64()), [(1, 2), (4, 4)]),
    "a chunked array": (pa.chunked_array([[2], [1, 3]]), [(1, 2), (3, 1)]),
}


@pytest.mark.parametrize("nodes, pairs", NODES_CASES.values(), ids=NODES_CASES.keys())
def test_edge_index_into_given_nodes_keeps_their_order(quorix_server, client, nodes, pairs):
    value_type = STRING if isinstance(pairs[0][0], str) else INT64
    result = serve(quorix_server, client, *edge_frames(pairs, value_type))
    edges, ids = result.edge_index("src", "dst", nodes=nodes)
    listed = nodes.to_pylist() if hasattr(nodes, "to_pylist") else list(nodes)
    assert ids.tolist() == listed
    assert edges.tolist() == expected_index(pairs, listed)


def test_edge_index_of_one_result_into_another_results_node_column(quorix_server, client):
    # The nodes= column of the same result: rows of an ID column listing every node.
    frame = [Column("src", INT64, [1, 2, 1]), Column("dst", INT64, [2, 2, 3]),
             Column("id", INT64, [3, 2, 1])]
    edges, ids = serve(quorix_server, client, frame).edge_index("src", "dst", nodes="id")
    assert ids.tolist() == [3, 2, 1]
    assert edges.tolist() == [[2, 1, 2], [1, 1, 0]]


REFUSED = {
    "a null source": (
        [[Column("src", INT64, [1, None, 3], optional=True), Column("dst", INT64, [1, 2, 3])]],
        {}, ValueError, "Column 'src' holds 1 null (the first at row 1): every edge needs "
                        "both its node IDs"),
    "nulls in a later dataframe, by row of the result": (
        [[Column("src", INT64, [1, 2]), Column("dst", STRING, ["a", "b"], optional=True)],
         [Column("src", INT64, [3, 4]), Column("dst", STRING, [None, None], optional=True)]],
        {}, ValueError, "Column 'dst' holds 2 nulls (the first at row 2)"),
    "a missing column": (edge_frames([(1, 2)]), {"target": "to"}, ValueError,
                         "The result has no column 'to' (its columns: 'src', 'dst')"),
    "a column named twice": (
        [[Column("src", INT64, [1]), Column("dst", INT64, [2]), Column("dst", INT64, [3])]],
        {}, ValueError, "The result has 2 columns named 'dst'"),
    "a column of no IDs": ([[Column("src", INT64, [1]), Column("dst", DOUBLE, [2.0])]], {},
                           TypeError, "Column 'dst' is of type double: node IDs are integers"),
    "integer and string IDs": ([[Column("src", INT64, [1]), Column("dst", STRING, ["a"])]], {},
                               TypeError, "Node IDs of one graph are all integers or all "
                                          "strings"),
    "negative int64 with uint64 past int64": (edge_frames([(-1, BIG)], INT64, UINT64), {},
                                              ValueError, "no integer type holds both"),
    "an ID not among the nodes": (edge_frames([(1, 2), (2, 7)]), {"nodes": [1, 2]}, ValueError,
                                  "Column 'dst' holds IDs that are not in nodes (the first, 7, "
                                  "at row 1)"),
    "an ID not in the nodes column": (
        [[Column("src", INT64, [1, 5]), Column("dst", INT64, [1, 1]),
          Column("Id", INT64, [1, 2])]], {"nodes": "Id"}, ValueError,
        "Column 'src' holds IDs that are not in column 'Id' (the first, 5, at row 1)"),
    "a node listed twice": (edge_frames([(1, 2)]), {"nodes": [1, 2, 1]}, ValueError,
                            "nodes holds the ID 1 more than once"),
    "a null node": (edge_frames([(1, 2)]), {"nodes": pa.array([1, None, 2])}, ValueError,
                    "nodes holds 1 null (the first at row 1): every node needs its ID"),
    "nodes of floats": (edge_frames([(1, 2)]), {"nodes": [1.0, 2.0]}, TypeError,
                        "nodes is of type double"),
}


@pytest.mark.parametrize("frames, arguments, error, message", REFUSED.values(),
                         ids=REFUSED.keys())
def test_edge_index_refuses_what_names_no_edges(quorix_server, client, frames, arguments,
                                                error, message):
    result = serve(quorix_server, client, *frames)
    target = arguments.pop("target", "dst")
    with pytest.raises(error, match=None) as raised:
        result.edge_index("src", target, **arguments)
    assert message in str(raised.value)


def test_edge_index_reads_a_table_and_refuses_what_is_no_result():
    table = pa.table({"a": pa.chunked_array([[3, 1], [], [3]]), "b": [1, 1, 2]})
    edges, ids = graph.edge_index(table, "a", "b")
    assert (edges.tolist(), ids.tolist()) == ([[2, 0, 2], [0, 0, 1]], [1, 2, 3])
    with pytest.raises(TypeError, match="A graph is read from a query result .* not list"):
        graph.edge_index([1, 2], "a", "b")


# --- path_edges from a column of paths --------------------------------------------------------

PATH_CASES = {
    "a path of length 0": ([[node(4)]], [], [4], []),
    "a path of length 1": ([[node(1), edge(10), node(2)]], [(1, 2)], [1, 2], [10]),
    "a path back to its start": ([[node(3), edge(11), node(1), edge(12), node(3)]],
                                 [(3, 1), (1, 3)], [1, 3], [11, 12]),
    "a self-loop and an edge in two paths": (
        [[node(2), edge(5), node(2)], [node(1), edge(5), node(2)], [node(2), edge(5), node(2)]],
        [(2, 2), (1, 2), (2, 2)], [1, 2], [5, 5, 5]),
    "empty rows and isolated nodes": ([[], [node(BIG)], [node(0), edge(BIG), node(9)], []],
                                      [(0, 9)], [0, 9, BIG], [BIG]),
    "no rows": ([], [], [], []),
}


@pytest.mark.parametrize("rows, pairs, node_ids, edge_ids", PATH_CASES.values(),
                         ids=PATH_CASES.keys())
@pytest.mark.parametrize("per_frame", [None, 1], ids=["one dataframe", "a dataframe a row"])
def test_path_edges_gives_each_node_edge_node_triple(quorix_server, client, rows, pairs,
                                                     node_ids, edge_ids, per_frame):
    step = per_frame or max(len(rows), 1)
    frames = [[Column("p", ENTITY_LIST, rows[start:start + step])]
              for start in range(0, max(len(rows), 1), step)]
    edges, ids, edge_id_values = serve(quorix_server, client, *frames).path_edges("p")
    assert ids.tolist() == node_ids and ids.dtype == np.uint64
    assert edges.tolist() == expected_index(pairs, node_ids) and edges.shape == (2, len(pairs))
    assert edge_id_values.tolist() == edge_ids and edge_id_values.dtype == np.uint64


def test_path_edges_into_given_nodes(quorix_server, client):
    result = serve(quorix_server, client, [Column("p", ENTITY_LIST, [[node(1), edge(3), node(2)]])])
    edges, ids, _ = result.path_edges("p", nodes=[2, 7, 1])
    assert (edges.tolist(), ids.tolist()) == ([[2], [0]], [2, 7, 1])
    with pytest.raises(ValueError, match=r"Column 'p' holds IDs that are not in nodes "
                                         r"\(the first, 1, at row 0\)"):
        result.path_edges("p", nodes=[2])


MALFORMED = {
    "two nodes in a row": ([node(1), node(2)], "two nodes in a row (entries 0 and 1)"),
    "two nodes after an edge": ([node(1), edge(2), node(3), node(4), edge(5), node(6)],
                                "two nodes in a row (entries 2 and 3)"),
    "two edges in a row": ([node(1), edge(2), edge(3), node(4)],
                           "two edges in a row (entries 1 and 2)"),
    "an edge first": ([edge(1), node(2)], "it starts with an edge"),
    "an edge alone": ([edge(1)], "it starts with an edge"),
    "an edge last": ([node(1), edge(2), node(3), edge(4)], "it ends with an edge"),
}


@pytest.mark.parametrize("path, why", MALFORMED.values(), ids=MALFORMED.keys())
@pytest.mark.parametrize("per_frame", [None, 2], ids=["one dataframe", "two rows a dataframe"])
def test_path_edges_refuses_a_row_that_is_no_path_by_its_row(quorix_server, client, path, why,
                                                             per_frame):
    # Good rows before it; a bad one after it, which must not be the one named.
    rows = [[node(7)], [], [node(7), edge(8), node(9)], path, [edge(1), edge(2)]]
    step = per_frame or len(rows)
    frames = [[Column("Path", ENTITY_LIST, rows[start:start + step])]
              for start in range(0, len(rows), step)]
    result = serve(quorix_server, client, *frames)
    with pytest.raises(ValueError) as raised:
        result.path_edges("Path")
    assert str(raised.value) == \
        f"Row 3 of column 'Path' is not a path (node, edge, node, ...): {why}"


def test_path_edges_refuses_a_column_of_no_paths(quorix_server, client):
    result = serve(quorix_server, client, [Column("p", INT64, [1])])
    with pytest.raises(TypeError, match=r"Column 'p' is of type int64, not a column of paths"):
        result.path_edges("p")


def test_path_edges_reads_the_entity_type_by_its_dictionary():
    # Another producer may order the dictionary otherwise, or send the types as plain strings.
    def paths(types):
        entities = pa.StructArray.from_arrays([types, pa.array([1, 2, 3], pa.uint64())],
                                              names=["type", "id"])
        return pa.table({"p": pa.ListArray.from_arrays(pa.array([0, 3], pa.int32()), entities)})

    flipped = pa.DictionaryArray.from_arrays(pa.array([1, 0, 1], pa.int8()),
                                             pa.array(["edge", "node"]))
    for types in (flipped, pa.array(["node", "edge", "node"])):
        edges, ids, edge_ids = graph.path_edges(paths(types), "p")
        assert (edges.tolist(), ids.tolist(), edge_ids.tolist()) == ([[0], [1]], [1, 3], [2])
    with pytest.raises(ValueError, match="holds an entry of type 'vertex', neither 'node'"):
        graph.path_edges(paths(pa.array(["node", "vertex", "node"])), "p")


# --- networkx ---------------------------------------------------------------------------------

WEIGHTED = [(1, 2, 0.5), (2, 1, 1.5), (1, 2, 2.5), (3, 3, 4.0)]


def weighted_frames(rows=WEIGHTED):
    return [[Column("src", INT64, [a for a, _, _ in rows]),
             Column("dst", INT64, [b for _, b, _ in rows]),
             Column("w", DOUBLE, [w for _, _, w in rows])]]


def networkx_by_hand(nx, directed, multigraph):
    """The graph of WEIGHTED with node 9 alone, as networkx's own API builds it."""
    kind = {(True, False): nx.DiGraph, (False, False): nx.Graph,
            (True, True): nx.MultiDiGraph, (False, True): nx.MultiGraph}[directed, multigraph]
    made = kind()
    made.add_nodes_from([1, 2, 3, 9])
    for a, b, w in WEIGHTED:
        made.add_edge(a, b, w=w)
    return made


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
@pytest.mark.parametrize("multigraph", [False, True], ids=["simple", "multigraph"])
def test_to_networkx_equals_the_graph_built_by_hand(quorix_server, client, directed, multigraph):
    nx = pytest.importorskip("networkx")
    result = serve(quorix_server, client, *weighted_frames())
    made = result.to_networkx("src", "dst", edge_attrs=["w"], directed=directed,
                              multigraph=multigraph, nodes=[1, 2, 3, 9])
    expected = networkx_by_hand(nx, directed, multigraph)
    assert type(made) is type(expected)
    assert list(made.nodes(data=True)) == list(expected.nodes(data=True))
    assert sorted(made.edges(data="w")) == sorted(expected.edges(data="w"))
    if not directed and not multigraph:
        # (1, 2) and (2, 1) are one edge, with the weight of its last row.
        assert made.edges[1, 2] == {"w": 2.5} and made.number_of_edges() == 2


def test_to_networkx_keys_nodes_by_their_ids_with_attributes(quorix_server, client):
    nx = pytest.importorskip("networkx")
    frame = [Column("src", STRING, ["a", "b"]), Column("dst", STRING, ["b", "b"]),
             Column("label", STRING, ["x", None], optional=True)]
    made = serve(quorix_server, client, frame).to_networkx(
        "src", "dst", edge_attrs="label", nodes=["b", "a", "c"],
        node_attrs={"size": np.array([2, 1, 3])})
    assert list(made.nodes(data=True)) == [("b", {"size": 2}), ("a", {"size": 1}),
                                           ("c", {"size": 3})]
    assert list(made.edges(data=True)) == [("b", "b", {"label": None}),
                                           ("a", "b", {"label": "x"})]
    assert isinstance(made, nx.DiGraph)


def test_to_networkx_takes_node_attributes_from_the_nodes_column(quorix_server, client):
    pytest.importorskip("networkx")
    frame = [Column("src", INT64, [1, 1]), Column("dst", INT64, [2, 1]),
             Column("id", INT64, [2, 1]), Column("name", STRING, ["two", "one"])]
    made = serve(quorix_server, client, frame).to_networkx("src", "dst", nodes="id",
                                                           node_attrs=["name"])
    assert list(made.nodes(data=True)) == [(2, {"name": "two"}), (1, {"name": "one"})]
    with pytest.raises(ValueError, match="node_attrs needs nodes="):
        serve(quorix_server, client, frame).to_networkx("src", "dst", node_attrs=["name"])


# --- igraph -----------------------------------------------------------------------------------

IGRAPH_CASES = {
    # (directed, multigraph): (edge list, weights), written out from WEIGHTED, vertices 1, 2,
    # 3, 9 as 0, 1, 2, 3
    "directed multigraph": (True, True, [(0, 1), (1, 0), (0, 1), (2, 2)], [0.5, 1.5, 2.5, 4.0]),
    "directed simple": (True, False, [(0, 1), (1, 0), (2, 2)], [2.5, 1.5, 4.0]),
    "undirected simple": (False, False, [(0, 1), (2, 2)], [2.5, 4.0]),
    "undirected multigraph": (False, True, [(0, 1), (0, 1), (0, 1), (2, 2)],
                              [0.5, 1.5, 2.5, 4.0]),
}


@pytest.mark.parametrize("directed, multigraph, edge_list, weights", IGRAPH_CASES.values(),
                         ids=IGRAPH_CASES.keys())
def test_to_igraph_equals_the_graph_built_by_hand(quorix_server, client, directed, multigraph,
                                                  edge_list, weights):
    ig = pytest.importorskip("igraph")
    result = serve(quorix_server, client, *weighted_frames())
    made = result.to_igraph("src", "dst", edge_attrs=["w"], directed=directed,
                            multigraph=multigraph, nodes=[1, 2, 3, 9],
                            node_attrs={"name": ["one", "two", "three", "nine"]})
    expected = ig.Graph(n=4, edges=edge_list, directed=directed)
    assert made.is_directed() is directed
    assert made.vcount() == 4 and made.get_edgelist() == expected.get_edgelist()
    assert made.es["w"] == weights
    assert made.vs["id"] == [1, 2, 3, 9] and made.vs["name"] == ["one", "two", "three", "nine"]


def test_to_igraph_of_no_edges_keeps_the_nodes(quorix_server, client):
    pytest.importorskip("igraph")
    made = serve(quorix_server, client, *edge_frames([])).to_igraph("src", "dst", nodes=[5, 6])
    assert (made.vcount(), made.ecount(), made.vs["id"]) == (2, 0, [5, 6])


# --- SciPy ------------------------------------------------------------------------------------

SPARSE_CASES = {
    # The adjacency matrix of WEIGHTED over nodes 1, 2, 3, 9, written out.
    "directed, weighted": (True, "w", [[0, 3.0, 0, 0], [1.5, 0, 0, 0], [0, 0, 4.0, 0],
                                       [0, 0, 0, 0]]),
    "directed, counted": (True, None, [[0, 2, 0, 0], [1, 0, 0, 0], [0, 0, 1, 0], [0, 0, 0, 0]]),
    "undirected, weighted": (False, "w", [[0, 4.5, 0, 0], [4.5, 0, 0, 0], [0, 0, 4.0, 0],
                                          [0, 0, 0, 0]]),
}


@pytest.mark.parametrize("directed, weight, dense", SPARSE_CASES.values(), ids=SPARSE_CASES.keys())
@pytest.mark.parametrize("format", ["csr", "csc", "coo"])
def test_to_scipy_sparse_equals_the_matrix_written_out(quorix_server, client, directed, weight,
                                                       dense, format):
    pytest.importorskip("scipy")
    result = serve(quorix_server, client, *weighted_frames())
    matrix, ids = result.to_scipy_sparse("src", "dst", weight=weight, format=format,
                                         directed=directed, nodes=[1, 2, 3, 9])
    assert matrix.format == format and ids.tolist() == [1, 2, 3, 9]
    assert matrix.toarray().tolist() == dense
    assert matrix.nnz == sum(value != 0 for row in dense for value in row)


def test_to_scipy_sparse_refuses_weights_it_cannot_add(quorix_server, client):
    pytest.importorskip("scipy")
    frame = [Column("src", INT64, [1, 2]), Column("dst", INT64, [2, 1]),
             Column("w", DOUBLE, [1.0, None], optional=True), Column("s", STRING, ["a", "b"])]
    result = serve(quorix_server, client, frame)
    with pytest.raises(ValueError, match=r"Column 'w' holds 1 null \(the first at row 1\): "
                                         "every edge needs its weight"):
        result.to_scipy_sparse("src", "dst", weight="w")
    with pytest.raises(TypeError, match="Column 's' is of type string: edge weights are numbers"):
        result.to_scipy_sparse("src", "dst", weight="s")
    with pytest.raises(ValueError, match="Invalid format 'csv': it must be one of 'csr'"):
        result.to_scipy_sparse("src", "dst", format="csv")


# --- PyTorch Geometric ------------------------------------------------------------------------

def test_to_pyg_builds_data_with_torch(quorix_server, client):
    torch = pytest.importorskip("torch", reason="torch is not installed (the pyg extra)")
    pytest.importorskip("torch_geometric", reason="torch_geometric is not installed")
    frame = [Column("src", INT64, [1, 2]), Column("dst", INT64, [2, 2]),
             Column("w", DOUBLE, [0.5, 1.5])]
    data = serve(quorix_server, client, frame).to_pyg(
        "src", "dst", nodes=[2, 1], node_features=np.eye(2, dtype=np.float32), edge_attrs="w")
    assert data.edge_index.tolist() == [[1, 0], [0, 0]] and data.num_nodes == 2
    assert data.edge_index.dtype == torch.int64
    assert data.x.tolist() == [[1.0, 0.0], [0.0, 1.0]]
    assert data.edge_attr.tolist() == [[0.5], [1.5]]


@pytest.fixture
def fake_pyg(monkeypatch):
    """torch and torch_geometric.data standing in for the real ones: ``from_numpy`` hands the
    array back and ``Data`` keeps its fields, so that what to_pyg passes can be inspected."""
    torch = types.ModuleType("torch")
    torch.from_numpy = lambda array: ("tensor", array)
    data_module = types.ModuleType("torch_geometric.data")

    class Data:
        def __init__(self, **fields):
            self.__dict__.update(fields)

    data_module.Data = Data
    package = types.ModuleType("torch_geometric")
    package.data = data_module
    for name, module in [("torch", torch), ("torch_geometric", package),
                         ("torch_geometric.data", data_module)]:
        monkeypatch.setitem(sys.modules, name, module)


def test_to_pyg_takes_embeddings_as_node_features_without_a_copy(quorix_server, client,
                                                                  fake_pyg):
    # Edges in one result, nodes with their embeddings in another, as two queries give them.
    edges = serve(quorix_server, client, [Column("src", UINT64, [7, 8, 7]),
                                          Column("dst", UINT64, [8, 8, 9]),
                                          Column("w", DOUBLE, [0.5, 1.0, 2.0]),
                                          Column("e", EMBEDDING, [[1, 2], [3, 4], [5, 6]])])
    nodes = serve(quorix_server, client, [Column("id", UINT64, [9, 8, 7]),
                                          Column("x", EMBEDDING, [[0.5, 1.0, 1.5], [2.0, 2.5, 3.0],
                                                                  [3.5, 4.0, 4.5]])]).to_arrow()
    data = edges.to_pyg("src", "dst", nodes=nodes.column("id"), node_features=nodes.column("x"),
                        edge_attrs=["w", "e"])
    kind, edge_index = data.edge_index
    assert kind == "tensor" and edge_index.tolist() == [[2, 1, 2], [1, 1, 0]]
    assert edge_index.dtype == np.int64 and data.num_nodes == 3
    assert data.node_ids.tolist() == [9, 8, 7]
    _, x = data.x
    assert x.dtype == np.float32 and x.tolist() == [[0.5, 1.0, 1.5], [2.0, 2.5, 3.0],
                                                    [3.5, 4.0, 4.5]]
    values = nodes.column("x").chunk(0).flatten().to_numpy()
    assert np.shares_memory(x, values)
    _, edge_attr = data.edge_attr
    assert edge_attr.tolist() == [[0.5, 1, 2], [1.0, 3, 4], [2.0, 5, 6]]


def test_to_pyg_takes_node_features_from_a_column_beside_the_nodes_column(quorix_server, client,
                                                                          fake_pyg):
    frame = [Column("src", INT64, [1, 2]), Column("dst", INT64, [2, 2]),
             Column("id", INT64, [2, 1]), Column("x", EMBEDDING, [[2.0], [1.0]])]
    data = serve(quorix_server, client, frame).to_pyg("src", "dst", nodes="id",
                                                      node_features="x")
    assert data.edge_index[1].tolist() == [[1, 0], [0, 0]]
    assert data.x[1].tolist() == [[2.0], [1.0]] and data.node_ids.tolist() == [2, 1]


NODE_FEATURES_REFUSED = {
    "a column without a nodes column": ({"nodes": [1, 2], "node_features": "src"},
                                        "node_features names a column of the result only when "
                                        "nodes= is a column of it too"),
    "without nodes": ({"node_features": np.zeros((2, 1))}, "node_features needs nodes="),
    "rows for other nodes": ({"nodes": [1, 2], "node_features": np.zeros((3, 1))},
                             "node_features has 3 rows for 2 nodes"),
    "embeddings of several lengths": (
        {"nodes": [1, 2], "node_features": pa.array([[1.0], [1.0, 2.0]], pa.list_(pa.float32()))},
        "node_features holds embeddings of several lengths"),
    "a null embedding": (
        {"nodes": [1, 2], "node_features": pa.array([[1.0], None], pa.list_(pa.float32()))},
        "node_features holds nulls"),
}


@pytest.mark.parametrize("arguments, message", NODE_FEATURES_REFUSED.values(),
                         ids=NODE_FEATURES_REFUSED.keys())
def test_to_pyg_refuses_node_features_that_do_not_fit(quorix_server, client, fake_pyg,
                                                      arguments, message):
    result = serve(quorix_server, client, *edge_frames([(1, 2)]))
    with pytest.raises(ValueError, match=message):
        result.to_pyg("src", "dst", **arguments)


# --- optional libraries -----------------------------------------------------------------------

MISSING = {
    "networkx": ("to_networkx", {}, "to_networkx() needs networkx: pip install "
                                    "'quorixproto[graph]'"),
    "igraph": ("to_igraph", {}, "to_igraph() needs igraph: pip install 'quorixproto[graph]'"),
    "scipy": ("to_scipy_sparse", {}, "to_scipy_sparse() needs scipy: pip install "
                                     "'quorixproto[graph]'"),
    "torch": ("to_pyg", {}, "to_pyg() needs torch and torch_geometric: pip install "
                            "'quorixproto[pyg]'"),
    "torch_geometric": ("to_pyg", {}, "to_pyg() needs torch and torch_geometric: pip install "
                                      "'quorixproto[pyg]'"),
}


@pytest.mark.parametrize("module, method, arguments, message", [
    (module, *rest) for module, rest in MISSING.items()], ids=MISSING.keys())
def test_a_missing_library_names_its_extra(quorix_server, client, monkeypatch, module, method,
                                           arguments, message):
    result = serve(quorix_server, client, *edge_frames([(1, 2)]))
    monkeypatch.setitem(sys.modules, module, None)  # import then raises ImportError
    with pytest.raises(ImportError) as raised:
        getattr(result, method)("src", "dst", **arguments)
    assert str(raised.value) == message


# --- the same from a stream, and the repeated-edge rule at any node count -----------------------

READ_BOTH_WAYS = {  # what each reads, and the library it needs
    "edge_index": (None, lambda result: [part.tolist()
                                         for part in result.edge_index("src", "dst")]),
    "path_edges": (None, lambda result: [part.tolist() for part in result.path_edges("p")]),
    "to_scipy_sparse": ("scipy", lambda result: result.to_scipy_sparse("src", "dst")[0]
                        .toarray().tolist()),
    "to_networkx": ("networkx", lambda result: sorted(
        result.to_networkx("src", "dst", multigraph=True).edges())),
}


@pytest.mark.parametrize("library, read", READ_BOTH_WAYS.values(), ids=READ_BOTH_WAYS.keys())
def test_a_stream_gives_the_graph_of_all_its_dataframes(quorix_server, client, library, read):
    if library is not None:
        pytest.importorskip(library)
    frames = [[Column("src", INT64, [i, i + 1]), Column("dst", INT64, [i + 2, i]),
               Column("p", ENTITY_LIST, [[node(i), edge(100 + i), node(i + 1)], [node(i)]])]
              for i in range(0, 9, 3)]
    whole = read(serve(quorix_server, client, *frames))
    assert read(stream_of(quorix_server, client, *frames)) == whole
    first_only = read(serve(quorix_server, client, frames[0]))
    assert whole != first_only


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_repeated_edges_are_found_alike_for_any_node_count(directed):
    # Beyond about 3e9 nodes a pair no longer fits one int64 key, and pairs are compared
    # instead: both ways must agree with the rule written out.
    edges = np.array([[0, 1, 0, 2, 1, 0], [1, 0, 1, 2, 0, 1]])
    expected = {True: ([0, 1, 3], [5, 4, 3]), False: ([0, 3], [5, 3])}[directed]
    for count in (3, 2**40):
        first, last = graph._kept_edges(edges, directed, count)
        assert (first.tolist(), last.tolist()) == expected


# --- against the definitions, on generated edge lists and paths --------------------------------

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings, strategies as st  # noqa: E402

INT_IDS = st.integers(-(2**63), 2**63 - 1)
STR_IDS = st.text(max_size=4)


def chunked(values, cuts, type_):
    """``values`` as a chunked array cut at the given places (empty chunks included)."""
    bounds = sorted({min(cut, len(values)) for cut in cuts} | {0, len(values)})
    return pa.chunked_array([values[a:b] for a, b in zip(bounds, bounds[1:])] or [[]],
                            type=type_)


@settings(max_examples=300, deadline=None)
@given(st.one_of(st.tuples(st.just(pa.int64()), st.lists(st.tuples(INT_IDS, INT_IDS))),
                 st.tuples(st.just(pa.string()), st.lists(st.tuples(STR_IDS, STR_IDS)))),
       st.lists(st.integers(0, 40), max_size=4))
def test_edge_index_is_the_rank_of_each_id_among_the_sorted_unique_ids(typed_pairs, cuts):
    type_, pairs = typed_pairs
    table = pa.table({"s": chunked([a for a, _ in pairs], cuts, type_),
                      "t": chunked([b for _, b in pairs], cuts[::-1], type_)})
    edges, ids = graph.edge_index(table, "s", "t")
    # Strings by code point, as Python sorts them.
    expected_ids = sorted({value for pair in pairs for value in pair})
    rank = {value: index for index, value in enumerate(expected_ids)}
    assert ids.tolist() == expected_ids
    assert edges.tolist() == [[rank[a] for a, _ in pairs], [rank[b] for _, b in pairs]]


ENTITY = pa.struct([("type", pa.dictionary(pa.int8(), pa.string())), ("id", pa.uint64())])


@st.composite
def paths(draw):
    """A list of paths (node, edge, node, ...) or empty rows, as entity dicts."""
    rows = []
    for length in draw(st.lists(st.integers(-1, 4), max_size=8)):
        if length < 0:
            rows.append([])
            continue
        ids = draw(st.lists(st.integers(0, 20), min_size=2 * length + 1,
                            max_size=2 * length + 1))
        rows.append([{"type": "edge" if position % 2 else "node", "id": value}
                     for position, value in enumerate(ids)])
    return rows


@settings(max_examples=300, deadline=None)
@given(paths(), st.lists(st.integers(0, 8), max_size=3))
def test_path_edges_are_the_node_edge_node_triples_of_each_path(rows, cuts):
    table = pa.table({"p": chunked(rows, cuts, pa.list_(ENTITY))})
    edges, ids, edge_ids = graph.path_edges(table, "p")
    triples = [(row[i - 1]["id"], row[i]["id"], row[i + 1]["id"])
               for row in rows for i in range(1, len(row), 2)]
    expected_ids = sorted({entry["id"] for row in rows for entry in row
                           if entry["type"] == "node"})
    rank = {value: index for index, value in enumerate(expected_ids)}
    assert ids.tolist() == expected_ids
    assert edges.tolist() == [[rank[a] for a, _, _ in triples], [rank[b] for _, _, b in triples]]
    assert edge_ids.tolist() == [e for _, e, _ in triples]
