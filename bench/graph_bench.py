"""How long graphs take to build from a result: 10 M edges named by two int64 ID columns (1 M
distinct node IDs spread over 2**40, in 10 batches of 1 M rows, the layout query_arrow() hands
over) turned into an edge index and a CSR adjacency matrix by quorixproto.graph, against the
same done by hand with NumPy (numpy.unique(..., return_inverse=True) over the 20 M IDs, then
scipy.sparse), and against networkx (a DiGraph and its CSR matrix; networkx holds a Python
object per node and edge, so it runs on 1 M edges and its time is scaled by 10, which its
linear cost allows). Target: edge_index within 2x of the one numpy.unique call.

    bash bench/run.sh --graph [--edges N] [--reps N]
    bash bench/run.sh --graph --smoke      small sizes, every output checked against NumPy's

The smoke run also reads a small result from the local protocol server (query_arrow and
query_stream), so the path from the wire is the one measured here.
"""

from __future__ import annotations

import argparse
import gc
import statistics
import time
from collections.abc import Callable
from typing import Any

import numpy as np
import pyarrow as pa

from quorixproto import graph

TARGET_RATIO = 2.0
NETWORKX_SHARE = 10  # networkx runs on a tenth of the edges


def edges_table(edges: int, nodes: int, batches: int, seed: int = 1) -> pa.Table:
    rng = np.random.default_rng(seed)
    ids = rng.choice(2**40, size=nodes, replace=False).astype(np.int64)
    source = ids[rng.integers(0, nodes, edges)]
    target = ids[rng.integers(0, nodes, edges)]
    step = -(-edges // batches)
    return pa.Table.from_batches([
        pa.record_batch({"src": source[start:start + step], "dst": target[start:start + step]})
        for start in range(0, edges, step)])


def timed(reps: int, run: Callable[[], Any]) -> tuple[float, Any]:
    """The median of ``reps`` runs, in seconds, and the last run's value."""
    times, value = [], None
    for _ in range(reps):
        start = time.perf_counter()
        value = run()
        times.append(time.perf_counter() - start)
    return statistics.median(times), value


def by_hand_index(both: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    ids, inverse = np.unique(both, return_inverse=True)
    return inverse.reshape(2, -1), ids


def by_hand_csr(sparse: Any, both: np.ndarray) -> Any:
    index, ids = by_hand_index(both)
    return sparse.csr_array((np.ones(index.shape[1]), (index[0], index[1])),
                            shape=(len(ids), len(ids)))


def networkx_graph(nx: Any, table: pa.Table) -> Any:
    made = nx.DiGraph()
    made.add_edges_from(zip(table.column("src").to_pylist(), table.column("dst").to_pylist()))
    return made


def check(table: pa.Table, sparse: Any) -> None:
    """Every output equal to what NumPy and SciPy give by hand."""
    both = np.concatenate([table.column("src").to_numpy(), table.column("dst").to_numpy()])
    edges, ids = graph.edge_index(table, "src", "dst")
    expected_edges, expected_ids = by_hand_index(both)
    assert np.array_equal(edges, expected_edges) and np.array_equal(ids, expected_ids)
    matrix, _ = graph.to_scipy_sparse(table, "src", "dst")
    assert (matrix != by_hand_csr(sparse, both)).nnz == 0


def check_wire() -> None:
    """A small result read from the local server, both ways, equal to the table's answer."""
    from quorixproto import QuorixProtoClient
    from quorixproto.testing import LocalProtocolServer, Reply, wire
    from quorixproto.testing.encoder import INT64, Column, response_messages

    table = edges_table(5000, 700, 3, seed=2)
    frames = [[Column("src", INT64, batch.column(0).to_numpy()),
               Column("dst", INT64, batch.column(1).to_numpy())] for batch in table.to_batches()]
    expected = graph.edge_index(table, "src", "dst")
    with LocalProtocolServer() as server:
        server.set_default_reply(Reply(wire.chunked_response(response_messages(*frames))))
        client = QuorixProtoClient(server.host, server.port)
        client.connect()
        try:
            for result in (client.query_arrow("q"), client.query_stream("q")):
                edges, ids = result.edge_index("src", "dst")
                assert np.array_equal(edges, expected[0]) and np.array_equal(ids, expected[1])
        finally:
            client.disconnect()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--nodes", type=int, default=None, help="distinct IDs (edges / 10)")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--smoke", action="store_true", help="small sizes, outputs checked")
    args = parser.parse_args()
    import networkx as nx
    import scipy.sparse as sparse

    edges = 20_000 if args.smoke else args.edges
    nodes = args.nodes or max(edges // 10, 1)
    reps = 1 if args.smoke else args.reps
    table = edges_table(edges, nodes, 10)
    if args.smoke:
        check(table, sparse)
        check_wire()
    both = np.concatenate([table.column("src").to_numpy(), table.column("dst").to_numpy()])

    unique_time, _ = timed(reps, lambda: np.unique(both, return_inverse=True))
    index_time, (index, ids) = timed(reps, lambda: graph.edge_index(table, "src", "dst"))
    csr_time, (matrix, _) = timed(reps, lambda: graph.to_scipy_sparse(table, "src", "dst"))
    hand_csr_time, _ = timed(reps, lambda: by_hand_csr(sparse, both))
    igraph_time = None
    try:
        import igraph  # noqa: F401
        igraph_time, _ = timed(reps, lambda: graph.to_igraph(table, "src", "dst", multigraph=True))
    except ImportError:
        pass
    small = table.slice(0, max(edges // NETWORKX_SHARE, 1))
    nx_time, nx_graph = timed(1, lambda: networkx_graph(nx, small))
    nx_csr_time, _ = timed(1, lambda: nx.to_scipy_sparse_array(nx_graph, format="csr"))
    # One large graph alive makes every later one slower (the cyclic collector walks it).
    del nx_graph
    gc.collect()
    ours_nx_time, _ = timed(1, lambda: graph.to_networkx(small, "src", "dst"))
    scale = edges / len(small)

    ratio = index_time / unique_time
    verdict = "ok" if ratio <= TARGET_RATIO else "MISS"
    print(f"{edges:,} edges, {len(ids):,} nodes, {table.num_rows // table.to_batches()[0].num_rows}"
          f" batches; median of {reps}")
    print("| what | seconds |")
    print("|---|---|")
    print(f"| numpy.unique(return_inverse=True) over the {2 * edges:,} IDs | {unique_time:.3f} |")
    print(f"| graph.edge_index | {index_time:.3f} ({ratio:.2f}x numpy.unique; target <= "
          f"{TARGET_RATIO:.0f}x {verdict}) |")
    print(f"| graph.to_scipy_sparse (CSR) | {csr_time:.3f} |")
    print(f"| by hand: numpy.unique, then scipy.sparse.csr_array | {hand_csr_time:.3f} |")
    if igraph_time is not None:
        print(f"| graph.to_igraph (multigraph) | {igraph_time:.3f} |")
    print(f"| networkx DiGraph from the ID pairs, {len(small):,} edges x {scale:.0f} | "
          f"{nx_time * scale:.3f} |")
    print(f"| networkx to_scipy_sparse_array of it, x {scale:.0f} | {nx_csr_time * scale:.3f} |")
    print(f"| graph.to_networkx, {len(small):,} edges x {scale:.0f} | {ours_nx_time * scale:.3f} |")
    assert index.shape == (2, edges) and matrix.shape == (len(ids), len(ids))


if __name__ == "__main__":
    main()
