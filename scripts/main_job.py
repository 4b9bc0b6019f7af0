"""The main job: a query against the bundled local protocol server, its result printed as
query() and as query_arrow() return it."""

import numpy as np

import quorixproto
from quorixproto.testing import LocalProtocolServer
from quorixproto.testing.encoder import (
    BOOL, DOUBLE, EMBEDDING, ENTITY_LIST, INT64, LIST, STRING, Column, Constant, edge, node,
)

# What the server answers: two dataframes (a result arrives in pieces) of a few column types.
FIRST = [
    Column("id", INT64, np.array([1, 2, 3])),
    Column("name", STRING, ["Ada", "Grace", "Edsger"]),
    Column("score", DOUBLE, [0.5, 1.25, None], optional=True),
    Column("active", BOOL, [True, False, True]),
    Column("path", ENTITY_LIST, [[node(1), edge(10), node(2)], [], [node(3)]]),
    Column("embedding", EMBEDDING, [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]]),
    Constant("source", STRING, "local"),
    Constant("tags", LIST, ["graph", 42, [True, 2.5]]),
]
SECOND = [
    Column("id", INT64, np.array([4, 5])),
    Column("name", STRING, ["Barbara", "Donald"]),
    Column("score", DOUBLE, [None, 3.0], optional=True),
    Column("active", BOOL, [False, False]),
    Column("path", ENTITY_LIST, [[node(4)], [edge(11)]]),
    Column("embedding", EMBEDDING, [[0.7, 0.8], [0.9, 1.0]]),
    Constant("source", STRING, "local"),
    Constant("tags", LIST, ["graph", 42, [True, 2.5]]),
]
# The query whose result the server plays: a column of each name above.
QUERY = ("MATCH path = (p:Person)-[*0..1]->() "
         "RETURN p.id AS id, p.name AS name, p.score AS score, p.active AS active, path, "
         "p.embedding AS embedding, 'local' AS source, ['graph', 42, [true, 2.5]] AS tags")


def main() -> None:
    with LocalProtocolServer() as server:
        server.add_result(FIRST, SECOND, time=1.75, split=5)
        server.add_result(FIRST, SECOND, time=1.75, split=5)
        with quorixproto.connect(server.host, server.port) as client:
            print(f"connected to the local protocol server: {client!r}")
            result = client.query(QUERY)
            table = client.query_arrow(QUERY)
        sent = server.wait_for_requests(1)[0]
    # What the server received, not the constant: the query that really ran.
    print(f"query (as the server received it): {sent.body.decode()}")

    print(f"query(): server time {result['time']} s")
    for name, values in result["data"].items():
        dtype = result["dtypes"][name]
        print(f"  {name:<10} {dtype:<11} {values!r}")
    print(f"query_arrow() of the same query:\n{table!r}")


if __name__ == "__main__":
    main()
