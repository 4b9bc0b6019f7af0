"""Reads split into queries that run at once over several connections, as one Arrow result.

``read_arrow(queries, url)`` runs each query of ``queries`` (typically one query over disjoint
key ranges) with ``query_arrow()`` on up to ``connections`` clients, each in a thread of this
process (a client waits and decodes without the GIL, so the threads decode in parallel), and
returns one ``pyarrow.Table`` of their results in query order, or with ``stream=True`` a
``pyarrow.RecordBatchReader`` that yields each partition's batches as it completes::

    import quorixproto

    step = 1_000_000
    table = quorixproto.read_arrow(
        [("MATCH (p:Person) WHERE p.id >= $low AND p.id < $high "
          "RETURN p.id AS id, p.age AS age", {"low": low, "high": low + step})
         for low in range(0, 8 * step, step)],
        "http://db.example.org:9000/?graph=social", connections=4)

``ClientPool.read_arrow`` does the same with the clients of a pool. pyarrow is imported when a
read starts (``pip install 'quorixproto[arrow]'``).
"""

from __future__ import annotations

import operator
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from contextlib import AbstractContextManager, contextmanager
from typing import TYPE_CHECKING, Any, Unpack, cast

from _quorixproto import QuorixProtoClient as _NativeClient
from quorixproto._compat import CapsuleType
from quorixproto.arrow import ArrowResult, MixedLists, _require, mixed_lists_name
from quorixproto.client import QuorixProtoClient, configured
from quorixproto.errors import QuorixError
from quorixproto.log import count, query_ended
from quorixproto.options import ConnectOptions, refuse_unknown, taking_options
from quorixproto.parameters import Parameters, render_query
from quorixproto.progress import _INTERVAL as _PROGRESS_INTERVAL
from quorixproto.progress import ProgressCallback, check_callback
from quorixproto.settings import Settings, _HiddenText, given_options, hide_token, resolve

if TYPE_CHECKING:
    import pyarrow  # type: ignore[import-untyped, import-not-found, unused-ignore]

    from quorixproto.pool import ClientPool

__all__ = ["read_arrow", "Query"]

#: A query of a read: its text, or its text and its parameters.
Query = str | tuple[str, Parameters | None]

# Who raised what, added as a note to the error a read raises.
_PARTITION_NOTE = "While reading partition {index} (queries[{index}]) of {caller}"

# How often a stopped read cancels again the clients still busy: a cancel() that comes between
# a client's taking its partition and the start of its query finds nothing to end, and the next
# one ends it.
_CANCEL_AGAIN_SECONDS = 0.05

# No limit beyond this many bytes can be reached (the native count is 64 bits).
_LARGEST_LIMIT = 2**64 - 1


@taking_options(ConnectOptions)
def read_arrow(queries: Sequence[Query], url: str | None = None, *, connections: int = 4,
               stream: bool = False, mixed_lists: MixedLists = "struct",
               on_progress: ProgressCallback | None = None,
               **options: Unpack[ConnectOptions]) -> Any:
    """Runs every query of ``queries`` at once over up to ``connections`` connections and
    returns their results as one ``pyarrow.Table``: the rows of ``queries[0]``, then those of
    ``queries[1]``, and so on. A query is its text, or a pair of its text and its parameters
    (as ``QuorixProtoClient.query`` takes them; rendered before anything is sent).

    ``url`` is a URL as ``quorixproto.connect`` takes it (None: ``$QUORIXDB_URL``), and the
    keyword options are those of ``quorixproto.connect``, which override the URL's parameters.
    The read opens ``min(connections, len(queries))`` clients, each in a thread of its own that
    runs one query after the other, and closes them when it ends. ``mixed_lists`` is as for
    ``query_arrow()``.

    The columns of the partitions are given one type each, as ``query_arrow()`` gives the
    dataframes of one result one schema: strings become ``large_string`` where one partition
    needs it, embeddings ``list<float>`` unless every partition has them of one length (then
    ``fixed_size_list``), and a column that is null in some partitions (a ``Null`` constant)
    takes the type the others give it. A partition without rows has no say in the types
    (when none has rows, the first partition's schema is the table's). Partitions whose
    columns differ otherwise (other names, other types) raise ``QuorixError`` naming the
    column. The schema's ``quorix:time`` is the server time of all
    the queries added up.

    ``stream=True`` returns a ``pyarrow.RecordBatchReader`` instead, which yields the batches
    of each partition, in query order, as soon as that partition and those before it are done;
    its schema is the first partition's that has rows (the call waits for it; the first
    partition's when none has rows; embeddings as ``list<float>``, as in ``query_stream()``),
    and a later partition whose types do not widen to it without loss (an int64 column where
    the first partition has a null one) raises ``QuorixError`` naming the column while
    reading. At most ``connections`` partitions are held at once: a partition starts only when
    the reader has taken all but ``connections - 1`` of those before it. A reader let go before its end
    cancels what still runs (pyarrow's ``close()`` keeps the reader's source until the reader
    itself goes: ``del reader``).

    ``max_result_bytes`` bounds the whole read: what all its queries hold together (as
    ``set_max_result_bytes`` counts it) stays within it, and the query that would pass it raises
    ``ResultTooLargeError``.

    Errors: the first query to fail (in time) ends the read: the queries still running are
    cancelled (``cancel()``), none starts after it, and its error is raised (its own class:
    ``ServerError``, ``QuorixConnectionError``, ...) with a note naming the partition. Ctrl-C
    (``KeyboardInterrupt``) cancels them all and is raised once they have ended. Raises
    ``TypeError`` for ``queries`` that are not a list (or tuple) of queries and for a
    ``connections`` that is not an int, ``ValueError`` for a ``connections`` below 1,
    what ``connect()`` raises for the URL and the options (before anything is sent), and
    ``ImportError`` (naming ``pip install 'quorixproto[arrow]'``) without pyarrow.

    ``on_progress`` (see ``quorixproto.progress``) is told of the whole read as
    ``on_progress(bytes_read, rows, dataframes, elapsed)``: the bytes, rows and dataframes of
    all the partitions so far and the seconds since the read began. It is called on the
    calling thread (the one that reads the stream, with ``stream=True``), at most ten times a
    second while it waits, and a last time with the totals once every partition is done; an
    exception it raises ends the read (the running queries cancelled) with that exception.

    An empty ``queries`` connects nowhere and returns a table with no columns and no rows (an
    empty reader with ``stream=True``).

    Options:
    """
    hide_token(options)  # first: no frame of this call may show the token, nor the URL
    where = _HiddenText(url)
    del url
    refuse_unknown(read_arrow, options)
    [pa] = _require("read_arrow()", "arrow", "pyarrow")
    texts = query_texts(queries, "read_arrow()")
    workers = connection_count(connections, len(texts), "read_arrow()")
    mixed = mixed_lists_name(mixed_lists)
    check_callback(on_progress)
    settings = resolve(where, None, given_options(options), caller="read_arrow()")
    configured(settings, QuorixProtoClient)  # refuses invalid options before any thread runs
    return run_read(pa, texts, workers, _opened_from(settings), settings.get("max_result_bytes"),
                    mixed, stream, "read_arrow()", on_progress)


def read_from_pool(pool: ClientPool, queries: Sequence[Query], *, connections: int,
                   stream: bool, mixed_lists: MixedLists,
                   on_progress: ProgressCallback | None = None) -> Any:
    """``ClientPool.read_arrow``: as ``read_arrow``, with at most ``connections`` clients
    borrowed from ``pool`` (and no more than its size), each for the whole read."""
    caller = "ClientPool.read_arrow()"
    [pa] = _require(caller, "arrow", "pyarrow")
    texts = query_texts(queries, caller)
    workers = min(connection_count(connections, len(texts), caller), pool._ledger.max_size)
    mixed = mixed_lists_name(mixed_lists)
    check_callback(on_progress)
    return run_read(pa, texts, workers, pool.client, pool._settings.get("max_result_bytes"),
                    mixed, stream, caller, on_progress)


def query_texts(queries: object, caller: str) -> list[str]:
    """The texts of ``queries``, their parameters written in; ``TypeError`` for anything but a
    list or tuple of queries (a single str included), and for a query that is neither a str
    nor a (str, parameters) pair; the parameters' own errors as ``render_query`` raises them."""
    if not isinstance(queries, (list, tuple)):
        hint = ": pass [query]" if isinstance(queries, (str, bytes)) else ""
        raise TypeError(f"{caller} takes a list of queries, not {type(queries).__name__}{hint}")
    texts = []
    for index, query in enumerate(queries):
        parameters = None
        if isinstance(query, tuple):
            if len(query) != 2:
                raise TypeError(f"Query {index} of {caller} is a tuple of {len(query)} items, "
                                "not a (text, parameters) pair")
            query, parameters = query
        if not isinstance(query, str):
            raise TypeError(f"Query {index} of {caller} is {type(query).__name__}, not str")
        texts.append(render_query(query, parameters))
    return texts


def connection_count(connections: object, queries: int, caller: str) -> int:
    """How many clients a read of ``queries`` queries opens: ``connections``, at most one per
    query; ``TypeError`` for what is not an integer (an int, a NumPy integer; bool excluded),
    ``ValueError`` below 1."""
    try:
        if isinstance(connections, bool):
            raise TypeError
        count = operator.index(connections)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"connections= of {caller} takes an int, not "
                        f"{type(connections).__name__}") from None
    if count < 1:
        raise ValueError(f"Invalid connections: {count} (a read needs at least one)")
    return min(count, queries)


# Lends a connected client for the ``with`` block, which takes it back (a pool's ``client``).
Lender = Callable[[], AbstractContextManager[QuorixProtoClient]]


def _opened_from(settings: Settings) -> Lender:
    """Lends a new client configured with ``settings``, connected by the one that borrows it
    (``_Read`` connects it, so that cancelling the read reaches the connect too), disconnected
    at the end of the block."""

    @contextmanager
    def opened() -> Iterator[QuorixProtoClient]:
        client = configured(settings, QuorixProtoClient)
        try:
            yield client
        finally:
            client.disconnect()

    return opened


def run_read(pa: Any, texts: list[str], workers: int, lend: Lender, limit: int | None,
             mixed: str, stream: bool, caller: str,
             on_progress: ProgressCallback | None = None) -> Any:
    """The read of ``texts`` by ``workers`` threads, each with a client from ``lend``; a table,
    or a reader with ``stream``."""
    if not texts:
        empty = pa.schema([])
        return pa.RecordBatchReader.from_batches(empty, []) if stream else empty.empty_table()
    shared = None if limit is None else _NativeClient._shared_result_limit(
        min(limit, _LARGEST_LIMIT))
    read = _Read(texts, workers if stream else None, mixed, shared, caller, on_progress)
    try:
        read.start(workers, lend)
        if stream:
            return _stream_of(pa, read)
        results = read.wait_for_all()
    except BaseException:
        read.end()
        raise
    read.end()  # every thread has ended, or is about to
    return _table_of(pa, results)


class _Read:
    """The state of one read, shared by its threads under one condition: which partition starts
    next, the results so far, the first failure, and the client each thread is using (for
    cancel()). With a ``window``, partition ``i`` starts only once the reader has taken every
    partition up to ``i - window``."""

    def __init__(self, texts: list[str], window: int | None, mixed: str,
                 shared: CapsuleType | None, caller: str,
                 on_progress: ProgressCallback | None = None) -> None:
        self.texts = texts
        self.window = window
        self.mixed = mixed
        self.shared = shared
        self.caller = caller
        self.condition = threading.Condition()
        self.results: list[ArrowResult | None] = [None] * len(texts)
        self.done = [False] * len(texts)
        self.next = 0  # the next partition to start
        self.taken = 0  # the partitions the reader has taken (a stream's)
        self.failure: BaseException | None = None
        self.stopped = False
        self.busy: set[QuorixProtoClient] = set()
        self.threads: list[threading.Thread] = []
        # The progress of the read: each partition's figures as its query last reported them
        # (bytes, rows, dataframes; written by the reading threads with the GIL held), summed
        # and passed on by the caller's thread.
        self.on_progress = on_progress
        self.figures = [(0, 0, 0)] * len(texts)
        self.began = time.monotonic()
        self.told = float("-inf")

    # -- the reading threads --------------------------------------------------------------------

    def start(self, workers: int, lend: Lender) -> None:
        for number in range(workers):
            thread = threading.Thread(target=self._work, args=(lend,), daemon=True,
                                      name=f"quorixproto-read-{number}")
            self.threads.append(thread)  # first: end() must see it, however start() ends
            thread.start()

    def _work(self, lend: Lender) -> None:
        """One thread: borrows a client and runs partitions on it until none is left or the
        read stops. Whatever fails is the read's failure, unless the read had stopped."""
        index: int | None = None
        try:
            with lend() as client:
                try:
                    while (index := self._next_partition(client)) is not None:
                        if self._query(client, index) is None:
                            return
                        index = None
                finally:
                    # Before the client goes back (a pool may lend it on at once), so that
                    # the read's cancel() never reaches a query that is not the read's.
                    with self.condition:
                        self.busy.discard(client)
        except BaseException as error:
            self._fail(error, index)
        finally:
            with self.condition:
                self.condition.notify_all()

    def _next_partition(self, client: QuorixProtoClient) -> int | None:
        """The partition this thread runs next (its client marked busy), or None at the end."""
        with self.condition:
            self.busy.discard(client)
            while (not self.stopped and self.next < len(self.texts) and self.window is not None
                   and self.next >= self.taken + self.window):
                self.condition.wait()
            if self.stopped or self.next >= len(self.texts):
                return None
            index = self.next
            self.next += 1
            self.busy.add(client)
            return index

    def _query(self, client: QuorixProtoClient, index: int) -> ArrowResult | None:
        """Runs partition ``index`` on ``client`` (connecting it first when it is not) and
        keeps its result; None when the read has stopped meanwhile."""
        if not client._opened:
            client.connect()
        text = self.texts[index]
        report = None if self.on_progress is None else self._reporter(index)
        if self.shared is None:
            result = client.query_arrow(text, mixed_lists=cast(MixedLists, self.mixed),
                                        on_progress=report)
        else:
            result = _query_sharing(client, text, self.mixed, self.shared, report)
        with self.condition:
            if self.stopped:
                return None
            self.results[index] = result
            self.done[index] = True
            self.condition.notify_all()
        return result

    def _reporter(self, index: int) -> ProgressCallback:
        """The progress callback of partition ``index``'s query: it keeps the figures for the
        caller's thread, which tells them (see ``tell``)."""
        def report(bytes_read: int, rows: int, dataframes: int, elapsed: float) -> None:
            self.figures[index] = (bytes_read, rows, dataframes)
        return report

    def _fail(self, error: BaseException, index: int | None) -> None:
        """Ends the read with ``error`` unless it has ended already (then ``error`` is what the
        stop caused, a cancellation say, and goes): cancels the clients still busy."""
        with self.condition:
            if self.stopped:
                return
            if index is not None:
                error.add_note(_PARTITION_NOTE.format(index=index, caller=self.caller))
            self.failure = error
        self.stop()

    # -- the caller's side ----------------------------------------------------------------------

    def stop(self) -> None:
        """Lets no partition start any more and cancels those running (under the condition,
        which a client needs to leave ``busy``: cancel() never waits)."""
        with self.condition:
            self.stopped = True
            for client in self.busy:
                client.cancel()
            self.condition.notify_all()

    def end(self) -> None:
        """Stops the read and waits for its threads (cancelling again the clients still busy,
        until they have all ended), so that no client is left running. A Ctrl-C meanwhile
        (another KeyboardInterrupt) is raised once they have ended."""
        interrupted: KeyboardInterrupt | None = None
        self.stop()
        for thread in self.threads:
            while thread.is_alive():
                try:
                    thread.join(_CANCEL_AGAIN_SECONDS)
                except KeyboardInterrupt as interrupt:
                    interrupted = interrupt
                self.stop()
        if interrupted is not None:
            raise interrupted

    def tell(self, last: bool = False) -> None:
        """On the caller's thread: calls ``on_progress`` with the read's figures so far, unless
        it was called less than its interval ago (the ``last`` call excepted)."""
        if self.on_progress is None:
            return
        now = time.monotonic()
        if not last and now - self.told < _PROGRESS_INTERVAL:
            return
        self.told = now
        figures = list(self.figures)
        self.on_progress(sum(f[0] for f in figures), sum(f[1] for f in figures),
                         sum(f[2] for f in figures), now - self.began)

    def _wait_until(self, ready: Callable[[], bool]) -> None:
        """Waits, on the caller's thread, until ``ready()`` (checked under the condition),
        telling the progress meanwhile, outside the condition."""
        interval = None if self.on_progress is None else _PROGRESS_INTERVAL
        while True:
            with self.condition:
                if ready():
                    return
                self.condition.wait(interval)
                if ready():
                    return
            self.tell()

    def wait_for(self, index: int) -> ArrowResult:
        """The result of partition ``index`` once it is done (taken from the read: it holds it
        no more), letting the next partitions start; raises the read's failure."""
        self._wait_until(lambda: self.done[index] or self.failure is not None or self.stopped)
        with self.condition:
            self._raise_failure()
            result = self.results[index]
            self.results[index] = None
            self.taken = index + 1
            self.condition.notify_all()
        assert result is not None
        return result

    def wait_for_all(self) -> list[ArrowResult]:
        """Every partition's result, in query order; raises the read's failure."""
        self._wait_until(lambda: all(self.done) or self.failure is not None)
        with self.condition:
            self._raise_failure()
            results = [result for result in self.results if result is not None]
            self.results = []
        self.tell(last=True)
        return results

    def _raise_failure(self) -> None:
        if self.failure is not None:
            failure = self.failure
            raise failure
        if self.stopped:
            raise QuorixError(f"The read of {self.caller} was closed")


def _query_sharing(client: QuorixProtoClient, text: str, mixed: str,
                   shared: CapsuleType, on_progress: ProgressCallback | None) -> ArrowResult:
    """``client.query_arrow(text)`` with the result counted against the read's ``shared``
    limit instead of the client's own (its span and progress as ``query_arrow()``'s)."""
    def run(report: ProgressCallback | None, interval: float) -> ArrowResult:
        client._before_sending()
        return ArrowResult(*_NativeClient._query_arrow_sharing(client, text, mixed, shared,
                                                               report, interval))

    def ended(operation: str, started: float, result: ArrowResult) -> None:
        query_ended(operation, started, count(result.num_rows, "row"))
    return client._observed("query_arrow", text, on_progress, run, ended)


# -- one schema ------------------------------------------------------------------------------------

_ONE_SCHEMA = "the record batches of a result need one schema"


def _table_of(pa: Any, results: list[ArrowResult]) -> Any:
    """The partitions' results as one table of one schema (see ``read_arrow``)."""
    tables = [pa.RecordBatchReader.from_stream(result).read_all() for result in results]
    voting = [index for index, table in enumerate(tables) if table.num_rows] or [0]
    _require_same_names(tables, voting[0])
    fields = [_unified_field(pa, [(index, tables[index].schema.field(position))
                                  for index in voting])
              for position in range(tables[0].num_columns)]
    time = sum(result.time for result in results)
    schema = pa.schema(fields, metadata={b"quorix:time": repr(time).encode()})
    batches = [batch for index in voting
               for batch in _conformed(tables[index], schema).to_batches()]
    return pa.Table.from_batches(batches, schema)


def _require_same_names(tables: list[Any], first: int) -> None:
    names = tables[first].column_names
    for index, table in enumerate(tables):
        if table.column_names != names:
            raise QuorixError(f"Partition {index} has the columns {table.column_names} where "
                              f"partition {first} has {names}: {_ONE_SCHEMA}")


def _unified_field(pa: Any, fields: list[tuple[int, Any]]) -> Any:
    """The one field that the fields of a column in the partitions (index, field) widen to
    without loss; ``QuorixError`` naming the column when there is none."""
    typed = [(index, field) for index, field in fields if not pa.types.is_null(field.type)]
    if not typed:
        return fields[0][1]
    candidates = [field for _, field in typed]
    for _, field in typed:
        if pa.types.is_string(field.type):
            candidates.append(field.with_type(pa.large_string()))
        elif pa.types.is_fixed_size_list(field.type):
            candidates.append(field.with_type(pa.list_(field.type.value_field)))
    for candidate in candidates:
        if all(field.type.equals(candidate.type) or _widens(pa, field.type, candidate.type)
               for _, field in typed):
            return candidate
    (first, wanted), (other, differing) = typed[0], next(
        (index, field) for index, field in typed if not field.type.equals(typed[0][1].type)
        and not _widens(pa, field.type, typed[0][1].type))
    raise QuorixError(f"Column {wanted.name!r} has Arrow type '{wanted.type}' in partition "
                      f"{first} and '{differing.type}' in partition {other}: {_ONE_SCHEMA}")


def _widens(pa: Any, source: Any, target: Any) -> bool:
    """Whether a column of type ``source`` converts to ``target`` without losing anything: a
    null column to any type, a string to a large string, a fixed-size list to a list of the
    same items."""
    types = pa.types
    if types.is_null(source):
        return True
    if types.is_string(source):
        return bool(types.is_large_string(target))
    if types.is_fixed_size_list(source):
        return bool(types.is_list(target) and source.value_field.equals(target.value_field))
    return False


def _conformed(table: Any, schema: Any) -> Any:
    """``table`` with ``schema``'s fields, its columns of other types converted (no copy of
    a column whose type stays)."""
    if table.schema.equals(schema, check_metadata=True):
        return table
    columns = [column if column.type.equals(field.type) else column.cast(field.type)
               for column, field in zip(table.columns, schema)]
    return type(table).from_arrays(columns, schema=schema)


# -- streams ---------------------------------------------------------------------------------------

def _stream_of(pa: Any, read: _Read) -> Any:
    """A reader over ``read``'s partitions, in order. Its schema is that of the first partition
    with rows (the first partition's when none has rows); the partitions before it have no
    rows and yield nothing."""
    tables: list[Any] = []
    for index in range(len(read.texts)):
        tables.append(pa.RecordBatchReader.from_stream(read.wait_for(index)).read_all())
        if tables[-1].num_rows:
            break
    first = len(tables) - 1 if tables[-1].num_rows else 0
    # Embeddings stay list<float>, as in query_stream(): one length in the first partition
    # says nothing about the others.
    schema = pa.schema([
        field.with_type(pa.list_(field.type.value_field))
        if pa.types.is_fixed_size_list(field.type) else field
        for field in tables[first].schema])

    def batches() -> Iterator[Any]:
        try:
            waited = len(tables)  # the partitions taken for the schema (those before it empty)
            for index in range(waited):
                yield from _fitted(pa, tables[index], schema, first, index).to_batches()
                tables[index] = None
            for index in range(waited, len(read.texts)):
                table = pa.RecordBatchReader.from_stream(read.wait_for(index)).read_all()
                yield from _fitted(pa, table, schema, first, index).to_batches()
                del table
            read.tell(last=True)
        finally:
            read.end()

    return pa.RecordBatchReader.from_batches(schema, batches())


def _fitted(pa: Any, table: Any, schema: Any, first: int, index: int) -> Any:
    """Partition ``index``'s table in the stream's ``schema``; ``QuorixError`` naming the
    column when a type does not widen to it."""
    if not table.num_rows:
        return schema.empty_table()
    if table.column_names != schema.names:
        raise QuorixError(f"Partition {index} has the columns {table.column_names} where the "
                          f"stream's schema, fixed by partition {first}, has {schema.names}")
    for column, field in zip(table.columns, schema):
        if not column.type.equals(field.type) and not _widens(pa, column.type, field.type):
            raise QuorixError(f"Column {field.name!r} of partition {index} has the Arrow type "
                              f"'{column.type}' where the stream's schema, fixed by partition "
                              f"{first}, has '{field.type}'")
    return _conformed(table, schema)

