"""The demo result: two dataframes of a few column types, which the main job's server answers
with and ``quorix serve`` answers every query with when no file is given."""

import numpy as np

from quorixproto.testing.encoder import (
    BOOL, DOUBLE, EMBEDDING, ENTITY_LIST, INT64, LIST, STRING, Column, Constant, edge, node,
)

__all__ = ["FIRST", "SECOND", "QUERY", "TIME"]

# Two dataframes (a result arrives in pieces) of the same columns.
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
# The query the main job sends (the server answers any query alike).
# The query whose result the server plays: a column of each name above.
QUERY = ("MATCH path = (p:Person)-[*0..1]->() "
         "RETURN p.id AS id, p.name AS name, p.score AS score, p.active AS active, path, "
         "p.embedding AS embedding, 'local' AS source, ['graph', 42, [true, 2.5]] AS tags")
# The server's query time the demo result reports, in seconds.
TIME = 1.75
