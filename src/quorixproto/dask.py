"""Query results as Dask dataframes, read in parallel on a Dask cluster.

``read_queries(queries, url)`` makes a ``dask.dataframe.DataFrame`` with one partition per query
(typically one query over disjoint key ranges); each partition's task connects from a worker
with a connection of its own, runs its query with ``query_arrow()`` and returns a pandas
DataFrame whose columns keep their Arrow types (``pandas.ArrowDtype``)::

    import quorixproto.dask

    step = 1_000_000
    frame = quorixproto.dask.read_queries(
        [("MATCH (p:Person) WHERE p.id >= $low AND p.id < $high "
          "RETURN p.id AS id, p.age AS age", {"low": low, "high": low + step})
         for low in range(0, 16 * step, step)],
        "http://db.example.org:9000/?graph=social")
    frame.groupby("age")["id"].count().compute()

No client object travels to the workers: the task carries the settings (the URL, parsed once on
the calling machine, and the options), from which each task opens a client and closes it when
its query is done. Dask, pandas and pyarrow are imported when ``read_queries`` is called
(``pip install quorixproto[dask]``).
"""

from __future__ import annotations

import importlib
import os
import uuid
from collections.abc import Iterable
from typing import Any, Unpack

from quorixproto.client import QuorixProtoClient, configured, connect_with
from quorixproto.options import ConnectOptions, refuse_unknown, taking_options
from quorixproto.parameters import Parameters, render_query
from quorixproto.settings import (
    URL_VARIABLE, Settings, _HiddenText, given_options, hide_token, resolve,
)

__all__ = ["read_queries"]

# Who raised what, added as a note to an error of a partition's task.
_PARTITION_NOTE = "While reading partition {index} (queries[{index}]) of read_queries()"
_META_NOTE = ("While running queries[0] on this machine to infer the meta of read_queries() "
              "(meta= skips this)")


def _modules() -> tuple[Any, Any, Any]:
    """``dask.dataframe``, ``pandas`` and ``pyarrow``; ``ImportError`` naming the extra to
    install when one is missing."""
    try:
        return (importlib.import_module("dask.dataframe"), importlib.import_module("pandas"),
                importlib.import_module("pyarrow"))
    except ImportError as error:
        missing = error.name or "dask[dataframe]"
        raise ImportError(f"{missing} is needed for quorixproto.dask: "
                          "pip install 'quorixproto[dask]'", name=error.name) from error


@taking_options(ConnectOptions)
def read_queries(queries: Iterable[str | tuple[str, Parameters | None]], url: str | None = None,
                 *, meta: Any = None,
                 **options: Unpack[ConnectOptions]) -> Any:
    """A ``dask.dataframe.DataFrame`` with one partition per query of ``queries``, partition
    ``i`` holding the result of ``queries[i]``. A query is its text, or a pair of its text and
    its parameters (as ``QuorixProtoClient.query`` takes them), which are written into the
    text here, on the calling machine: a parameter no literal holds raises now, and only the
    finished text travels to the workers.

    ``url`` is a URL as ``quorixproto.connect`` takes it; None reads ``$QUORIXDB_URL`` here,
    on the calling machine, so that every worker connects where the caller meant, whatever
    its own environment says. The keyword options are those of ``quorixproto.connect`` and
    override the URL's parameters; the URL and the options are checked here (an invalid one
    raises what ``connect()`` raises). TLS files are read where each client is configured:
    here, and on every worker, where they must exist at the same paths.

    Each partition's task connects with a client of its own, runs its query with
    ``query_arrow()`` (mixed-type list values as structs) and disconnects; its pandas
    DataFrame keeps the Arrow types (``pandas.ArrowDtype`` columns: numeric columns are not
    copied, nulls stay nulls) and has an index of its own from 0. Since every task opens its
    connection, Dask's retries (``compute(retries=2)``) run a failed partition again.

    ``meta`` is the partitions' columns: a ``pyarrow.Schema``, or an empty pandas DataFrame of
    ``pandas.ArrowDtype`` columns. Without it, ``queries[0]`` runs once on this machine to
    learn its schema (and runs again in its partition): pass ``meta`` to avoid that, and when
    the first query may return no rows (a column without rows cannot tell its list or
    null types). A partition whose columns differ from the meta (names, order or types) fails
    with ``ValueError`` ("Partition 3 does not match the meta: column 'age' is int64 in the
    meta and string in partition 3"); a column whose type widens losslessly to the meta's
    (a null column, an embedding of one length as ``list<float>``, ``string`` as
    ``large_string``) is converted, and a partition without rows takes the meta's columns.

    The auth token: without ``token=``, each worker's client reads ``$QUORIXDB_AUTH_TOKEN``
    from the worker's own environment, and no token travels with the tasks. A ``token=``
    given here travels inside the task graph (pickled, to the scheduler and the workers) in
    clear text: prefer the workers' environment.

    Errors: a query that fails raises its own error class (``ServerError``,
    ``QuorixConnectionError``, ...) from ``compute()``, with a note naming the partition.
    Raises ``TypeError`` for ``queries`` that are not a list of str, a ``meta`` of another
    type and when neither ``url`` nor ``$QUORIXDB_URL`` gives a URL, ``ValueError`` for no
    query, a meta column that is not ``pandas.ArrowDtype``, a URL or options that cannot be
    used (``QuorixError`` for an invalid setting, as ``connect()``), ``ImportError`` (naming
    ``pip install 'quorixproto[dask]'``) when Dask, pandas or pyarrow is missing, and what the
    first query raises when the meta is inferred.

    Each call makes keys of its own: two calls with the same queries read the database twice
    (its data may have changed between them).

    When a cluster pays off: ``quorixproto.read_arrow`` reads the same queries over several
    connections from threads of this process, into one ``pyarrow.Table``, without a scheduler,
    without pickling and without a pandas frame per partition; up to the cores, the memory
    and the network of one machine it is the faster of the two (``bench/run.sh --read-arrow``:
    8 partitions over 4 connections, several times one ``query_arrow()``). A cluster pays off
    when the result does not fit one machine's memory, when the work after the read (a
    ``groupby``, a join) is itself to be spread over the workers and the partitions should stay
    where they were read, or when one machine's cores or network bound the decoding.

    Options:
    """
    hide_token(options)  # first: no frame of this call may show the token, nor the URL
    where = _HiddenText(url)
    del url
    refuse_unknown(read_queries, options)
    dataframe, pandas, pyarrow = _modules()
    if where.value is None and not os.environ.get(URL_VARIABLE):
        raise TypeError(f"read_queries() needs a URL, or ${URL_VARIABLE}")
    if where.value is not None and (not isinstance(where.value, str)
                                    or "://" not in where.value):
        raise TypeError("read_queries() needs a URL (http://host:port/?graph=...), not a host "
                        "name")
    settings = resolve(where, None, given_options(options), caller="read_queries()")
    configured(settings, QuorixProtoClient)  # refuses invalid options now, not on a worker
    texts = _query_list(queries)
    if meta is None:
        schema = _first_schema(settings, texts[0])
    elif isinstance(meta, pyarrow.Schema):
        schema = meta
    elif isinstance(meta, pandas.DataFrame):
        schema = _frame_schema(meta, pandas, pyarrow)
    else:
        raise TypeError("Invalid meta: it must be a pyarrow.Schema or an empty pandas "
                        f"DataFrame, not {type(meta).__name__}")
    schema = schema.remove_metadata()
    reader = _PartitionReader(settings, schema, uuid.uuid4().hex)
    return dataframe.from_map(reader, texts, range(len(texts)), meta=_empty_frame(schema),
                              label="read-queries", enforce_metadata=False)


def _query_list(queries: Iterable[str | tuple[str, Parameters | None]]) -> list[str]:
    """The queries as a list of str, their parameters written in; ``TypeError`` for a single
    str and for other values, ``ValueError`` for none."""
    if isinstance(queries, (str, bytes)):
        raise TypeError("read_queries() takes a list of queries, not a single one: pass "
                        "[query]")
    given = list(queries)
    if not given:
        raise ValueError("read_queries() needs at least one query")
    texts = []
    for index, query in enumerate(given):
        parameters = None
        if isinstance(query, tuple) and len(query) == 2:
            query, parameters = query
        if not isinstance(query, str):
            raise TypeError(f"Query {index} of read_queries() is {type(query).__name__}, not str")
        texts.append(render_query(query, parameters))
    return texts


def _first_schema(settings: Settings, query: str) -> Any:
    """The schema of the first query's result, run on this machine."""
    try:
        client = connect_with(settings, QuorixProtoClient)
        try:
            return client.query_arrow(query).to_arrow().schema
        finally:
            client.disconnect()
    except Exception as error:
        error.add_note(_META_NOTE)
        raise


def _frame_schema(frame: Any, pandas: Any, pyarrow: Any) -> Any:
    """The Arrow schema of an empty DataFrame whose columns are all ``pandas.ArrowDtype``."""
    fields = []
    for name, dtype in frame.dtypes.items():
        if not isinstance(name, str):
            raise ValueError(f"Invalid meta: column name {name!r} is not a str")
        if not isinstance(dtype, pandas.ArrowDtype):
            raise ValueError(f"Invalid meta: column {name!r} has dtype {dtype}, not a "
                             "pandas.ArrowDtype (read_queries() makes Arrow-typed columns, "
                             "such as pandas.ArrowDtype(pyarrow.int64()))")
        fields.append(pyarrow.field(name, dtype.pyarrow_dtype))
    return pyarrow.schema(fields)


def _empty_frame(schema: Any) -> Any:
    """An empty pandas DataFrame of ``schema``'s columns, as ``pandas.ArrowDtype``."""
    pandas = importlib.import_module("pandas")
    return schema.empty_table().to_pandas(types_mapper=pandas.ArrowDtype)


class _PartitionReader:
    """What each partition's task calls: connects with ``settings``, runs its query, checks the
    result against the meta's ``schema`` and returns it as a pandas DataFrame. Pickled into
    the task graph (the settings hold the token only when ``token=`` was given); its Dask
    token is the read's own name, so that Dask never hashes the settings."""

    __slots__ = ("settings", "schema", "name")

    def __init__(self, settings: Settings, schema: Any, name: str) -> None:
        self.settings = settings
        self.schema = schema
        self.name = name

    def __dask_tokenize__(self) -> object:
        return ("quorixproto.dask.read_queries", self.name)

    def __repr__(self) -> str:
        return f"<read_queries() partition reader {self.name}>"

    def __call__(self, query: str, index: int) -> Any:
        pandas = importlib.import_module("pandas")
        try:
            client = connect_with(self.settings, QuorixProtoClient)
            try:
                table = client.query_arrow(query).to_arrow()
            finally:
                client.disconnect()
        except Exception as error:
            error.add_note(_PARTITION_NOTE.format(index=index))
            raise
        return _conformed(table, self.schema, index).to_pandas(types_mapper=pandas.ArrowDtype)


def _conformed(table: Any, schema: Any, index: int) -> Any:
    """Partition ``index``'s table with ``schema``'s fields: the meta's own columns when it has
    no rows, its columns converted where their type widens losslessly to the meta's; raises
    ``ValueError`` naming the partition and the column when it does not match."""
    pyarrow = importlib.import_module("pyarrow")
    if table.num_rows == 0:
        return schema.empty_table()
    names, wanted = table.schema.names, schema.names
    if names != wanted:
        raise ValueError(f"Partition {index} does not match the meta: "
                         f"{_name_difference(wanted, names, index)}")
    columns = []
    for position, target in enumerate(schema):
        column = table.column(position)
        if not column.type.equals(target.type):
            if not _widens(column.type, target.type, pyarrow):
                raise ValueError(f"Partition {index} does not match the meta: column "
                                 f"{target.name!r} is {target.type} in the meta and "
                                 f"{column.type} in partition {index}")
            column = column.cast(target.type)
        columns.append(column)
    return pyarrow.Table.from_arrays(columns, schema=schema)


def _name_difference(wanted: list[str], names: list[str], index: int) -> str:
    """What differs between the meta's column names and those of partition ``index``."""
    for name in wanted:
        if name not in names:
            return f"column {name!r} of the meta is missing in partition {index}"
    for name in names:
        if name not in wanted:
            return f"partition {index} has a column {name!r} that the meta has not"
    return f"the columns are {wanted} in the meta and {names} in partition {index}"


def _widens(source: Any, target: Any, pyarrow: Any) -> bool:
    """Whether a column of type ``source`` converts to ``target`` without losing anything: a
    null column to any type, a fixed-size list to a list of the same values, a string or list
    to its large form."""
    types = pyarrow.types
    if types.is_null(source):
        return True
    if types.is_string(source):
        return bool(types.is_large_string(target))
    if types.is_fixed_size_list(source):
        return bool((types.is_list(target) or types.is_large_list(target))
                    and source.value_type.equals(target.value_type))
    if types.is_list(source):
        return bool(types.is_large_list(target) and source.value_type.equals(target.value_type))
    return False
