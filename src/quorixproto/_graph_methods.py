"""The graph methods that ``ArrowResult`` and ``QueryStream`` share: each calls the function of
the same name in ``quorixproto.graph`` on the result (a stream is read to its end)."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import igraph  # type: ignore[import-untyped, import-not-found, unused-ignore]
    import networkx  # type: ignore[import-untyped, import-not-found, unused-ignore]
    import numpy.typing as npt
    import scipy.sparse  # type: ignore[import-untyped, import-not-found, unused-ignore]
    import torch_geometric.data  # type: ignore[import-untyped, import-not-found, unused-ignore]
    from typing import Any

    from quorixproto.graph import EdgeIndex, NodeAttrs, Nodes, PathEdges

__all__ = ["GraphMethods"]


class GraphMethods:
    """Graphs from a result's columns (``quorixproto.graph`` has the details)."""

    __slots__ = ()

    def edge_index(self, source: str, target: str, *, nodes: Nodes = None) -> EdgeIndex:
        """``(edge_index, node_ids)`` of the edges named by the ID columns ``source`` and
        ``target``: a ``(2, E)`` int64 array of indices into ``node_ids``, the sorted unique
        IDs (or the IDs ``nodes=`` gives: a column name or an array). See
        ``quorixproto.graph.edge_index``."""
        from quorixproto import graph
        return graph.edge_index(self, source, target, nodes=nodes)

    def path_edges(self, column: str, *, nodes: Nodes = None) -> PathEdges:
        """``(edge_index, node_ids, edge_ids)`` of the paths of an EntityList column, one edge
        per node-edge-node triple. See ``quorixproto.graph.path_edges``."""
        from quorixproto import graph
        return graph.path_edges(self, column, nodes=nodes)

    def to_networkx(self, source: str, target: str, *, edge_attrs: Sequence[str] | str = (),
                    node_attrs: NodeAttrs = None, directed: bool = True, multigraph: bool = False,
                    nodes: Nodes = None) -> networkx.Graph:
        """A networkx graph whose nodes are the IDs (the ``graph`` extra). See
        ``quorixproto.graph.to_networkx``."""
        from quorixproto import graph
        return graph.to_networkx(self, source, target, edge_attrs=edge_attrs,
                                 node_attrs=node_attrs, directed=directed,
                                 multigraph=multigraph, nodes=nodes)

    def to_igraph(self, source: str, target: str, *, edge_attrs: Sequence[str] | str = (),
                  node_attrs: NodeAttrs = None, directed: bool = True, multigraph: bool = False,
                  nodes: Nodes = None) -> igraph.Graph:
        """An igraph graph, vertex ``i`` being ``node_ids[i]`` (the ``graph`` extra). See
        ``quorixproto.graph.to_igraph``."""
        from quorixproto import graph
        return graph.to_igraph(self, source, target, edge_attrs=edge_attrs,
                               node_attrs=node_attrs, directed=directed,
                               multigraph=multigraph, nodes=nodes)

    def to_scipy_sparse(self, source: str, target: str, *, weight: str | None = None,
                        format: str = "csr", directed: bool = True, nodes: Nodes = None,
                        ) -> tuple[scipy.sparse.sparray, npt.NDArray[Any]]:
        """``(matrix, node_ids)``: the adjacency matrix as a SciPy sparse array (the ``graph``
        extra). See ``quorixproto.graph.to_scipy_sparse``."""
        from quorixproto import graph
        return graph.to_scipy_sparse(self, source, target, weight=weight, format=format,
                                     directed=directed, nodes=nodes)

    def to_pyg(self, source: str, target: str, *, node_features: object = None,
               edge_attrs: Sequence[str] | str = (), nodes: Nodes = None,
               ) -> torch_geometric.data.Data:
        """A PyTorch Geometric ``Data`` (the ``pyg`` extra). See
        ``quorixproto.graph.to_pyg``."""
        from quorixproto import graph
        return graph.to_pyg(self, source, target, node_features=node_features,
                            edge_attrs=edge_attrs, nodes=nodes)
