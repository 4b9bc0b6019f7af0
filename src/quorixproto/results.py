"""The types of query results, for type checkers and readers.

``query()`` returns a plain ``dict``; ``QueryResult`` names its keys and their types. A
column is a NumPy array where the values are fixed-width (int64, uint64 and the id classes,
float64, and booleans as uint8 0/1) and none can be null, and a list of Python values otherwise
(strings, embeddings as float32 arrays, lists, entity lists, optional columns with ``None`` for
a missing value). ``dtypes`` names the protocol type of each column: ``"Int64"``, ``"UInt64"``,
``"Double"``, ``"Bool"``, ``"String"``, ``"Embedding"``, ``"EntityList"``, ``"List"``,
``"ListElement"`` or ``"Null"``, whether or not the column is optional.
"""

from __future__ import annotations

from typing import Any, TypeAlias, TypedDict

from numpy.typing import NDArray

__all__ = ["Column", "DataframeResult", "QueryResult"]

Column: TypeAlias = NDArray[Any] | list[Any]
"""One result column: a NumPy array (fixed-width values, no nulls) or a list of Python values."""


class DataframeResult(TypedDict):
    """One dataframe of a response, as a query stream yields it: columns by name, and the
    protocol type of each."""

    data: dict[str, Column]
    dtypes: dict[str, str]


class QueryResult(DataframeResult):
    """The result of ``query()``: the columns of every dataframe of the response joined, their
    protocol types, and the server's query time in seconds."""

    time: float
