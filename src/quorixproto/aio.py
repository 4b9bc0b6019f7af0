"""The client for asyncio: ``AsyncQuorixProtoClient`` and ``connect()``.

Each client runs its calls one after the other, in the order they were made, and the event loop
never waits for the server: a query's request is sent at once and the loop's reader callbacks
wait for its answer, which is decoded on the loop when it is short and on a worker thread when it
is large; connecting runs on a worker thread (the host name's lookup cannot wait on the loop).
The worker threads are shared by every client of the process (see ``quorixproto._aio_loop``). ::

    async with quorixproto.aio.connect("db.example.org", 9000, graph="social") as client:
        result = await client.query("MATCH (p:Person) RETURN p.name AS name")

Cancelling the task that awaits a call (``task.cancel()``, ``asyncio.timeout``, Ctrl-C under
``asyncio.run``) ends the call: a call still waiting for its turn never runs; a running
``connect()`` or query is stopped with the native ``cancel()``, which closes the connection,
and the task gets its ``CancelledError`` within milliseconds. A query that a cancellation
ended this way is one task's business, not the other tasks': the next query on the client
connects again first (see ``AsyncQuorixProtoClient``).
"""

from __future__ import annotations

import asyncio
import contextlib
import enum
import functools
import inspect
import threading
import time
from collections.abc import AsyncIterator, Callable, Coroutine, Generator
from concurrent.futures import Future
from types import TracebackType
from typing import TYPE_CHECKING, Any, Concatenate, Literal, Self, Unpack, cast

from _quorixproto import QuorixProtoClient as _NativeClient
from quorixproto import _aio_loop
from quorixproto._aio_loop import Turn, Turns, socket_ready, workers
from quorixproto.arrow import ArrowResult, mixed_lists_name
from quorixproto.client import (
    QuorixProtoClient, configured, log_arrow_ended, log_rows_ended, warn_token_in_clear,
)
from quorixproto.errors import QueryCancelled, QuorixError
from quorixproto.log import query_failed, query_started
from quorixproto.parameters import Parameters, render_query
from quorixproto.progress import ProgressCallback, check_callback
from quorixproto.retry import run_async
from quorixproto.pool import (
    NONE_FREE, POOL_CLOSED, _Ledger, _NoneFree, _Waiter, check_of, fit_for_reuse, not_filled,
    pool_settings, rejected, timed_out, where,
)
from quorixproto.pool import ClientPool as _ThreadPool
from quorixproto.options import (
    ConnectOptions, PoolOptions, refuse_unknown, taking_options,
)
from quorixproto.settings import (
    Settings, _HiddenText, _HiddenToken, given_options, hide_token, resolve,
)

if TYPE_CHECKING:
    from quorixproto.arrow import MixedLists
    from quorixproto.results import QueryResult

__all__ = ["AsyncQuorixProtoClient", "ClientPool", "Connecting", "connect"]

# While a cancelled call is being stopped, the native cancel() is repeated at this interval: a
# cancel() that arrives just before the native call has begun to wait finds nothing to end.
_STOP_RETRY_SECONDS = 0.001
# How long a cancelled task waits for its call to end before it raises anyway. Calls end within
# milliseconds of cancel(); only name resolution, which cannot be interrupted, takes longer (the
# client is then disconnected once it returns).
_STOP_GRACE_SECONDS = 1.0


class _NotRun(Exception):
    """The outcome of a call cancelled before its turn came (its task has raised already)."""


class _Kind(enum.Enum):
    """What a call does with the connection, besides its own work."""

    SETTING = enum.auto()     # never touches the connection
    QUERY = enum.auto()       # needs it: reopens one that a cancellation closed, first
    CONNECT = enum.auto()     # the caller decides the connection: nothing is left to reopen
    DISCONNECT = enum.auto()  # likewise; and it never waits, so there is nothing to interrupt
    DECODE = enum.auto()      # the rest of a query begun on the event loop, on a worker

    @property
    def cancellable(self) -> bool:
        """Whether a cancelled task interrupts this call with the native cancel()."""
        return self in (_Kind.QUERY, _Kind.CONNECT, _Kind.DECODE)


class _Connection:
    """The native client, and whether a cancellation closed its connection: then the next query
    connects again before it runs, so that the calls queued behind a cancelled query find the
    client as their callers left it. Read and written by the call that holds the client's turn
    (on the event loop, or on the worker thread that runs it)."""

    __slots__ = ("client", "closed_by_cancellation")

    def __init__(self, client: QuorixProtoClient) -> None:
        self.client = client
        self.closed_by_cancellation = False

    def reopen_if_cancelled(self) -> None:
        """Connects when a cancellation closed the connection; a failed attempt raises its
        error and leaves the reconnection to the next query."""
        if self.closed_by_cancellation:
            self.client.connect()
            self.closed_by_cancellation = False


class _Call:
    """One call handed to a worker thread, and what the event loop knows of it.

    The worker runs it (``run``); the event loop, when the awaiting task is cancelled, stops it
    (``stop``). A lock orders the two, so that ``stop`` reaches the native call of this call
    only, never the one that runs after it.
    """

    __slots__ = ("_lock", "_started", "_finished", "_cancelled", "_kind")

    def __init__(self, kind: _Kind) -> None:
        self._lock = threading.Lock()
        self._started = False
        self._finished = False
        self._cancelled = False
        self._kind = kind

    def run[*Args, Result](self, connection: _Connection, function: Callable[[*Args], Result],
                           args: tuple[*Args]) -> Result:
        """On the worker: calls ``function(*args)``, unless the call was cancelled before its
        turn. A query first reopens a connection that a cancellation closed; a caller's
        connect() or disconnect() cancels that. A cancellable call that was stopped leaves the
        client disconnected, also when it ended on its own before the native cancel() reached
        it."""
        with self._lock:
            if self._cancelled:
                raise _NotRun
            self._started = True
        client = connection.client
        was_connected = False
        ended_by_cancel = False
        try:
            if self._kind is _Kind.QUERY:
                connection.reopen_if_cancelled()
                was_connected = client.is_connected()
            elif self._kind is _Kind.DECODE:
                was_connected = True  # its request went on an open connection
            elif self._kind in (_Kind.CONNECT, _Kind.DISCONNECT):
                connection.closed_by_cancellation = False
            return function(*args)
        except QueryCancelled:
            ended_by_cancel = True  # cancel() of the client, called by the caller or by stop()
            raise
        finally:
            with self._lock:
                self._finished = True
                stopped = self._cancelled and self._kind.cancellable
            if stopped:
                client.disconnect()
            if (stopped or ended_by_cancel) and was_connected:
                connection.closed_by_cancellation = True

    def stop(self, client: QuorixProtoClient) -> None:
        """On the event loop: marks the call cancelled and, when it is running and can be
        interrupted, interrupts it with the native cancel() (which never waits)."""
        with self._lock:
            self._cancelled = True
            if self._started and not self._finished and self._kind.cancellable:
                client.cancel()


def _setter[**Params](setter: Callable[Concatenate[QuorixProtoClient, Params], None]
                         ) -> Callable[Concatenate[AsyncQuorixProtoClient, Params],
                                       Coroutine[Any, Any, None]]:
    """The coroutine method of ``AsyncQuorixProtoClient`` made of a setter of
    ``QuorixProtoClient``: awaited, it runs the setter after the calls made before it, and
    returns (or raises) what the setter does. It has the setter's parameters and name, and the
    first paragraph of its docstring."""

    async def on_worker(self: AsyncQuorixProtoClient, /, *args: Params.args,
                        **kwargs: Params.kwargs) -> None:
        await self._run(functools.partial(setter, self._client, *args, **kwargs))

    name = setter.__name__
    summary = inspect.cleandoc(setter.__doc__ or "").split("\n\n", 1)[0]
    on_worker.__name__ = name
    on_worker.__qualname__ = f"AsyncQuorixProtoClient.{name}"
    on_worker.__doc__ = (f"{summary}\n\nAwaited, it runs after the calls made before it;\n"
                         f"see ``QuorixProtoClient.{name}``.")
    setattr(on_worker, "__signature__", inspect.signature(setter))
    return on_worker


class AsyncQuorixProtoClient:
    """A QuorixDB client for asyncio: the methods of ``quorixproto.QuorixProtoClient`` as
    coroutines, run one at a time, in order.

    A query is sent from the event loop, whose reader callbacks wait for its answer; a short
    result is decoded on the loop, a large one on a worker thread. ``connect()`` runs on a
    worker thread. The worker threads are shared by all clients (a client has no thread of its
    own).

    The settings are coroutines too (``await client.set_graph_name("social")``): a setter
    waits for the call in progress and runs after the calls made before it. ``is_connected()``
    and ``cancel()`` never wait and stay plain methods. Errors are those of the synchronous
    client.

    ``async with client`` connects on entry unless connected, and disconnects on exit. After
    ``disconnect()`` (or ``aclose()``) the client can connect again.

    Many tasks may share one client. A query ended by a cancellation (its task cancelled, or
    ``cancel()``) closes the connection, but the calls queued behind it still run in their
    order: the next ``query()`` or ``query_arrow()`` connects again before it is sent
    (``is_connected()`` is ``False`` until then; the settings in force apply, and setters never
    connect). When that connect fails, that query raises its error and the following query
    tries again. Nothing is reopened after the caller's own ``disconnect()`` or ``connect()``
    (also a ``connect()`` that was cancelled: the client stays disconnected, as after a failed
    ``connect()``), nor after a query that failed by itself (a lost connection, a timeout). A
    call cancelled before its turn has touched nothing.

    The ``InsecureTokenWarning`` of ``connect()`` and of the queries reaches the task that
    awaited the call, when the call returns (or raises), attributed to the line that awaited
    it; one held while a cancelled call ran comes with the next call that returns.
    """

    __slots__ = ("_client", "_connection", "_turns", "_held_warnings")

    def __init__(self, host: str, port: str | int) -> None:
        """A disconnected client for the server at ``host`` and ``port``; see
        ``QuorixProtoClient`` for the values accepted and the errors raised. Connects nothing
        and starts no thread."""
        self._client = QuorixProtoClient(host, port)
        # Warnings of calls run on a worker thread (and of queries), given on the awaiting task.
        self._held_warnings = self._client._hold_warnings()
        self._connection = _Connection(self._client)
        self._turns = Turns()

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self._client._describe()}>"

    # -- running the calls ---------------------------------------------------------------------

    async def _on_worker[*Args, Result](self, turn: Turn, kind: _Kind,
                                        function: Callable[[*Args], Result],
                                        args: tuple[*Args], *,
                                        after_cancel: Callable[[], None] | None = None
                                        ) -> Result:
        """Runs ``function(*args)`` on a worker thread, within ``turn``, which ends once the
        worker has finished the call (also when the awaiting task has raised before). When the
        awaiting task is cancelled while the call holds the turn, ``after_cancel`` runs on the
        loop before the task raises: at once when the call never began, else once the worker
        is done with it, before the turn passes on."""
        call = _Call(kind)
        done = workers().submit(call.run, self._connection, function, args)
        finished = asyncio.wrap_future(done)
        turn.give_back_after(finished)
        return await self._outcome(call, done, finished, turn, after_cancel)

    async def _outcome[Result](self, call: _Call, done: Future[Result],
                               finished: asyncio.Future[Result], turn: Turn,
                               after_cancel: Callable[[], None] | None) -> Result:
        try:
            # Shielded: a cancelled task must still see its call end (below) before it raises.
            result = await asyncio.shield(finished)
        except asyncio.CancelledError:
            # No one reads the outcome of a call whose task was cancelled: mark it read, or
            # asyncio reports its error (QueryCancelled, usually) as never retrieved.
            finished.add_done_callback(_mark_read)
            if not done.cancel():  # the call has begun (or ended): stop it
                if after_cancel is not None:
                    turn.before_end(after_cancel)
                await self._stopped(call, finished)
            elif after_cancel is not None:
                after_cancel()  # it never began: the client is free
            # A warning the call held waits for the next call: one given here, raised by a
            # filter that makes warnings errors, would take the place of the cancellation.
            raise
        except BaseException:
            self._warn_held()
            raise
        self._warn_held()
        return result

    def _warn_held(self) -> None:
        """Gives the warnings the calls have held, on the awaiting task."""
        while self._held_warnings:
            warn_token_in_clear(self._held_warnings.popleft())

    async def _stopped(self, call: _Call, finished: asyncio.Future[Any]) -> None:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + _STOP_GRACE_SECONDS
        while not finished.done() and loop.time() < deadline:
            call.stop(self._client)
            await asyncio.wait({finished}, timeout=_STOP_RETRY_SECONDS)
        call.stop(self._client)  # a call that has not begun yet never will

    async def _run[*Args, Result](self, function: Callable[[*Args], Result], *args: *Args,
                                  kind: _Kind = _Kind.SETTING) -> Result:
        """Runs one call in its turn: a setting or ``disconnect()`` on the event loop (neither
        waits for the server), ``connect()`` on a worker thread."""
        turn = await self._turns.take()
        try:
            if kind is _Kind.SETTING or kind is _Kind.DISCONNECT:
                try:
                    return _Call(kind).run(self._connection, function, args)
                finally:
                    self._warn_held()
            return await self._on_worker(turn, kind, function, args)
        finally:
            turn.give_back()

    async def _query(self, call: Literal["query", "query_arrow"], cypher: str,
                     parameters: Parameters | None, mixed_lists: str,
                     on_progress: ProgressCallback | None = None) -> Any:
        """Runs one query in its turn: on the event loop (see ``_on_loop``), or, when the
        connection has to be opened again first or the request is long, on a worker thread
        as the synchronous client runs it. Logs, traces and reports progress as
        ``QuorixProtoClient.query`` does."""
        turn = await self._turns.take()
        try:
            text = render_query(cypher, parameters)
            # The span starts here, in the awaiting task's context (its parent the task's
            # current span); its report passes the figures on to the caller's callback.
            span, report, interval = self._client._progress_arguments(
                call, cypher, _on_loop_thread(on_progress))
            progress = (report, interval)
            started = query_started(call, cypher)
            arrow = call == "query_arrow"
            try:
                native: Any = _NOT_SENT
                if not self._connection.closed_by_cancellation \
                        and len(text) <= _aio_loop.LOOP_REQUEST_BYTES:
                    self._client._before_sending()
                    native = await self._on_loop(turn, text, arrow, mixed_lists, progress)
                if native is _NOT_SENT:
                    native = await self._on_worker(
                        turn, _Kind.QUERY, _blocking_query,
                        (self._client, text, arrow, mixed_lists, progress))
                result = ArrowResult(*native) if arrow else native
            except BaseException as error:
                query_failed(call, started, error)
                if span is not None:
                    span.failed(error)
                raise
            if span is not None:
                span.ended()
            if isinstance(result, ArrowResult):
                log_arrow_ended(call, started, result)
            else:
                log_rows_ended(call, started, result)
            return result
        finally:
            turn.give_back()

    async def _on_loop(self, turn: Turn, text: str, arrow: bool, mixed_lists: str,
                       progress: tuple[ProgressCallback | None, float]) -> Any:
        """Sends the request and waits for the response with the loop's reader callbacks, then
        decodes it: here when it arrived whole within ``LOOP_DECODE_BYTES``, else on a worker
        thread. ``_NOT_SENT`` when the server has closed the idle connection (nothing was
        sent)."""
        client = self._client
        native = _NativeClient  # the native methods, looked up once, as on the worker
        loop = asyncio.get_running_loop()
        report, interval = progress
        finish = functools.partial(native._finish_query_arrow, client, mixed_lists, report,
                                   interval) if arrow \
            else functools.partial(native._finish_query, client, False, report, interval)
        # On a worker, the str objects of a large result are made while the loop waits for the
        # GIL: it is handed over at short intervals.
        finish_on_worker = functools.partial(native._finish_query_arrow, client, mixed_lists,
                                             report, interval) \
            if arrow else functools.partial(native._finish_query, client, True, report, interval)
        try:
            socket, seconds = native._start_query(client, text)
            if socket < 0:
                return _NOT_SENT
            cancel_event = native._cancel_descriptor(client)
            limit = _aio_loop.LOOP_DECODE_BYTES
            # The answer cannot be there yet: wait for it before the first read.
            await socket_ready(loop, socket, False, cancel_event, seconds)
            while True:
                state, taken, socket, writable, seconds = native._read_available(client, limit)
                if state == _COMPLETE and taken < limit:
                    outcome = finish()
                    self._warn_held()
                    return outcome
                if state != _WAIT:
                    break  # large, or a message to judge while the rest is still to come
                await socket_ready(loop, socket, writable, cancel_event, seconds)
        except asyncio.CancelledError:
            # Stopped while it waited on the loop: the response is left unread.
            self._closed_by_cancellation()
            raise
        except QueryCancelled:
            self._connection.closed_by_cancellation = True  # cancel() ended it
            self._warn_held()
            raise
        except BaseException:
            self._warn_held()
            raise
        # Cancelled, the decoding is stopped; and once the worker is done with it (it may also
        # never have begun), the connection is closed, before the next call's turn.
        return await self._on_worker(turn, _Kind.DECODE, finish_on_worker, (),
                                     after_cancel=self._closed_by_cancellation)

    def _closed_by_cancellation(self) -> None:
        """Closes the connection of a query that a cancellation ended; the next query opens it
        again."""
        self._client.disconnect()
        self._connection.closed_by_cancellation = True

    # -- connection ----------------------------------------------------------------------------

    async def connect(self) -> None:
        """Opens the connection (closing an open one first); raises what
        ``QuorixProtoClient.connect`` raises, and is retried as it is (``set_retry``), waiting
        on the event loop. Cancelling the awaiting task ends the attempt (or the wait before
        the next) and leaves the client disconnected."""
        await run_async(self._client, self._connect_once, self._connect_once, "connect()",
                        reconnect=False)

    async def _connect_once(self) -> None:
        await self._run(self._client._connect_once, kind=_Kind.CONNECT)

    async def disconnect(self) -> None:
        """Closes the connection, after the calls made before this one. Does nothing more when
        not connected; the client can connect again."""
        await self._run(self._client.disconnect, kind=_Kind.DISCONNECT)

    async def aclose(self) -> None:
        """The same as ``disconnect()``, under the name ``contextlib.aclosing`` calls."""
        await self.disconnect()

    def is_connected(self) -> bool:
        """Whether the client holds an open connection (as the calls that have ended left it);
        never waits."""
        return self._client.is_connected()

    def cancel(self) -> None:
        """Ends the ``connect()`` or query running on the worker, if any, which then raises
        ``QueryCancelled`` and leaves the client disconnected (after a query, the next query
        connects again); never waits. To end one awaiting task, cancel the task instead."""
        self._client.cancel()

    async def __aenter__(self) -> Self:
        """Connects unless already connected; returns the client."""
        if not self.is_connected():
            await self.connect()
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc_value: BaseException | None, traceback: TracebackType | None) -> None:
        """Disconnects, whether or not the body raised; an exception of the body propagates."""
        await self.disconnect()

    # -- queries -------------------------------------------------------------------------------

    async def query(self, cypher: str, parameters: Parameters | None = None, *,
                    idempotent: bool = False, on_progress: ProgressCallback | None = None
                    ) -> QueryResult:
        """Runs one query and returns its result; see ``QuorixProtoClient.query`` for the
        result, the parameters, the errors and the retries (``idempotent``), whose waits are
        the event loop's. Connects first when a cancellation closed the connection. Cancelling
        the awaiting task stops the query and closes the connection, which the next query
        opens again.

        ``on_progress`` is called on the event loop's thread (see ``quorixproto.progress``):
        directly while the loop reads and decodes, scheduled there while a worker does; the
        last one runs before the query's result is returned. An exception it raises is
        reported by the event loop's exception handler, and ends nothing. The query's span
        (see ``quorixproto.tracing``) is a child of the awaiting task's current span."""
        check_callback(on_progress)
        return cast("QueryResult", await run_async(
            self._client,
            lambda: self._query("query", cypher, parameters, "struct", on_progress),
            self._connect_once, "query()", idempotent=idempotent))

    async def query_arrow(self, cypher: str, parameters: Parameters | None = None, *,
                          mixed_lists: MixedLists = "struct", idempotent: bool = False,
                          on_progress: ProgressCallback | None = None) -> ArrowResult:
        """Runs one query and returns its result as Arrow record batches; see
        ``QuorixProtoClient.query_arrow``, and ``query()`` here (``on_progress`` and the span
        included). Connects first when a cancellation closed the connection. Cancelling the
        awaiting task stops the query and closes the connection, which the next query opens
        again."""
        mixed = mixed_lists_name(mixed_lists)
        check_callback(on_progress)
        return cast(ArrowResult, await run_async(
            self._client,
            lambda: self._query("query_arrow", cypher, parameters, mixed, on_progress),
            self._connect_once, "query_arrow()", idempotent=idempotent))

    # -- settings ------------------------------------------------------------------------------
    # Each the synchronous client's setter, run in its turn (see _setter); the token's
    # alone is written out, to keep the token out of its frames.

    set_remote_address = _setter(QuorixProtoClient.set_remote_address)
    set_remote_port = _setter(QuorixProtoClient.set_remote_port)
    set_graph_name = _setter(QuorixProtoClient.set_graph_name)

    async def set_auth_token(self, token: str) -> None:
        """Sets the bearer token sent with each query; see
        ``QuorixProtoClient.set_auth_token``."""
        hidden = _HiddenToken(token)
        del token  # out of this frame, which a traceback may print with its locals
        await self._run(_set_hidden_token, self._client, hidden)

    set_commit_hash = _setter(QuorixProtoClient.set_commit_hash)
    clear_commit_hash = _setter(QuorixProtoClient.clear_commit_hash)
    set_change_id = _setter(QuorixProtoClient.set_change_id)
    clear_change_id = _setter(QuorixProtoClient.clear_change_id)
    set_tls = _setter(QuorixProtoClient.set_tls)
    set_tls_verify = _setter(QuorixProtoClient.set_tls_verify)
    set_tls_ca_file = _setter(QuorixProtoClient.set_tls_ca_file)
    set_tls_ca_dir = _setter(QuorixProtoClient.set_tls_ca_dir)
    set_tls_client_certificate = _setter(QuorixProtoClient.set_tls_client_certificate)
    set_tls_server_name = _setter(QuorixProtoClient.set_tls_server_name)
    set_timeout = _setter(QuorixProtoClient.set_timeout)
    set_connect_timeout = _setter(QuorixProtoClient.set_connect_timeout)
    set_query_deadline = _setter(QuorixProtoClient.set_query_deadline)
    set_max_result_bytes = _setter(QuorixProtoClient.set_max_result_bytes)
    set_trace_query_text = _setter(QuorixProtoClient.set_trace_query_text)
    set_retry = _setter(QuorixProtoClient.set_retry)

    def _close_soon(self) -> None:
        """Disconnects without waiting: at once when no call holds the client, else after the
        calls made before (on a task of the running loop's)."""
        if self._turns.free():
            self._client.disconnect()
            return
        with contextlib.suppress(RuntimeError):  # no loop running: the client closes when freed
            closing = asyncio.get_running_loop().create_task(self.disconnect())
            _closing.add(closing)
            closing.add_done_callback(_closed)


# The tasks of _close_soon(), held until they are done.
_closing: set[asyncio.Task[None]] = set()


def _closed(task: asyncio.Task[None]) -> None:
    _closing.discard(task)
    if not task.cancelled():
        task.exception()  # a failed disconnect has nobody to tell


# The states of _read_available(): wait for the socket; the response is complete; decode what
# has arrived now, on a worker, which reads the rest (LOOP_DECODE_BYTES have arrived, or a whole
# message has, and the rest is still to come: the decoder judges each message as it arrives).
_WAIT, _COMPLETE, _HAND_ON = 0, 1, 2

# What _on_loop returns when it sent nothing.
_NOT_SENT: Any = object()


def _blocking_query(client: QuorixProtoClient, text: str, arrow: bool, mixed_lists: str,
                    progress: tuple[ProgressCallback | None, float]) -> Any:
    """A query as the synchronous client runs it, on the worker thread (it reconnects first
    when the server has closed the idle connection), after the checks before sending."""
    client._before_sending()
    report, interval = progress
    if arrow:
        return _NativeClient._query_arrow(client, text, mixed_lists, report, interval)
    return _NativeClient._query(client, text, report, interval)


def _on_loop_thread(on_progress: ProgressCallback | None) -> ProgressCallback | None:
    """``on_progress`` made to run on the running event loop's thread: called there at once
    when the native query runs on that thread, scheduled there (in the order made) when it runs
    on a worker; an exception it raises goes to the loop's exception handler and ends nothing."""
    if on_progress is None:
        return None
    loop = asyncio.get_running_loop()
    loop_thread = threading.get_ident()

    def told(bytes_read: int, rows: int, dataframes: int, elapsed: float) -> None:
        try:
            on_progress(bytes_read, rows, dataframes, elapsed)
        except Exception as error:
            loop.call_exception_handler({"message": "on_progress raised", "exception": error})

    def report(bytes_read: int, rows: int, dataframes: int, elapsed: float) -> None:
        if threading.get_ident() == loop_thread:
            told(bytes_read, rows, dataframes, elapsed)
        else:
            loop.call_soon_threadsafe(told, bytes_read, rows, dataframes, elapsed)
    return report


def _mark_read(future: asyncio.Future[Any]) -> None:
    if not future.cancelled():
        future.exception()


def _set_hidden_token(client: QuorixProtoClient, token: _HiddenToken) -> None:
    client.set_auth_token(token.value)


@taking_options(ConnectOptions)
def connect(host: str | None = None, port: str | int | None = None,
            **options: Unpack[ConnectOptions]) -> Connecting:
    """A new ``AsyncQuorixProtoClient``, configured and connected: ``client = await
    connect(...)``, or ``async with connect(...) as client:``, which disconnects it at the end.

    The arguments are those of ``quorixproto.connect``: a host and a port, a URL
    (``"http://db.example.org:9000/?graph=social"``, ``https://`` for TLS) or neither for
    ``$QUORIXDB_URL``, and options that call their setters. Arguments that do not say where to
    connect raise at once (``TypeError``, or ``ValueError`` for a URL that cannot be used or TLS
    options that do not go together); an invalid option raises when awaited, what its setter
    raises. When connecting fails or the awaiting task is cancelled, no client is returned and
    none is left connected.

    Options:
    """
    hide_token(options)  # first: no frame of this call may show the token, nor the URL
    where = _HiddenText(host)
    del host
    refuse_unknown(connect, options)
    settings = resolve(where, port, given_options(options))
    return Connecting(_connected(settings, AsyncQuorixProtoClient))


async def _connected[Client: AsyncQuorixProtoClient](settings: Settings,
                                                     make: type[Client]) -> Client:
    """A client of class ``make``, configured with ``settings`` and connected; when connecting
    fails or is cancelled, none is left connected."""
    client = make(settings.host, settings.port)
    # A new client runs no call, so its setters never wait: they run here, on the event loop.
    settings.configure(client._client)
    try:
        await client.connect()
    except BaseException:
        client._close_soon()
        raise
    return client


class Connecting:
    """What ``connect()`` returns: awaited, the connected client; in ``async with``, the
    connected client for the block, disconnected at its end (also when the block raises)."""

    __slots__ = ("_connecting", "_client")

    def __init__(self, connecting: Coroutine[Any, Any, AsyncQuorixProtoClient]) -> None:
        self._connecting = connecting
        self._client: AsyncQuorixProtoClient | None = None

    def __await__(self) -> Generator[Any, None, AsyncQuorixProtoClient]:
        return self._connecting.__await__()

    async def __aenter__(self) -> AsyncQuorixProtoClient:
        self._client = await self._connecting
        return self._client

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc_value: BaseException | None, traceback: TracebackType | None) -> None:
        if self._client is not None:
            await self._client.disconnect()


class PooledAsyncClient(AsyncQuorixProtoClient):
    """A client of ``quorixproto.aio.ClientPool``: an ``AsyncQuorixProtoClient`` that remembers
    whether its borrower changed the auth token, which the pool does not lend on to another
    borrower."""

    __slots__ = ("_token_changed",)

    def __init__(self, host: str, port: str | int) -> None:
        """A disconnected client, as ``AsyncQuorixProtoClient(host, port)``."""
        super().__init__(host, port)
        self._token_changed = False

    async def set_auth_token(self, token: str) -> None:
        """As ``AsyncQuorixProtoClient.set_auth_token``; the pool then discards the client when
        it is returned, so that the token never reaches another borrower."""
        self._token_changed = True
        hidden = _HiddenToken(token)
        del token  # out of this frame, which a traceback may print with its locals
        await self._run(_set_hidden_token, self._client, hidden)


class _TaskWaiter[Client](_Waiter[Client]):
    """A task waiting for a client, woken through a future of its own. A task cancelled while
    it waits has its future cancelled: the ledger then skips it."""

    __slots__ = ("woken",)

    def __init__(self, woken: asyncio.Future[None]) -> None:
        super().__init__()
        self.woken = woken

    def present(self) -> bool:
        return not self.woken.done()

    def wake(self) -> None:
        self.woken.set_result(None)


class ClientPool:
    """Connected ``AsyncQuorixProtoClient`` objects for the tasks of an application, lent one
    borrower at a time; ``quorixproto.ClientPool`` for asyncio::

        async with aio.ClientPool("http://db.example.org:9000/?graph=social") as pool:
            async with pool.client() as client:
                result = await client.query("MATCH (p:Person) RETURN p.name AS name")
            await pool.query("MATCH (n) RETURN count(n) AS n")

    The rules for opening, keeping and discarding clients are those of
    ``quorixproto.ClientPool``. A borrower cancelled while it waits for a client takes no
    place; a borrower cancelled while it uses one has its client discarded (a query it was
    running has been stopped, which closed the connection). Taking a client back never waits
    for anything but the client's own worker, so that it can run while a task is cancelled.
    Borrowers that wait are served in the order they came, each woken through a future of its
    own; a client handed to a borrower that is cancelled (or times out) before it runs goes on
    to the next one. Use a pool from one event loop.

    The ``min_size`` clients are opened by a task of the pool's, started when the pool is made
    inside a running event loop, else when it is first used (``async with``, ``client()``,
    ``wait()``); ``await pool.wait()`` waits until they are open.
    """

    @taking_options(PoolOptions)
    def __init__(self, url: str | None = None, *, min_size: int = 0, max_size: int = 10,
                 max_idle: float | None = 300.0, timeout: float = 30.0,
                 clock: Callable[[], float] = time.monotonic,
                 check: Callable[[AsyncQuorixProtoClient], object] | None = None,
                 max_lifetime: float | None = None,
                 **options: Unpack[PoolOptions]) -> None:
        """A pool of clients for ``url``; the arguments are those of
        ``quorixproto.ClientPool``, with a ``check`` that takes an ``AsyncQuorixProtoClient``
        and may be a coroutine function (``check=aio.ClientPool.check_connection``). Starts no
        thread; with ``min_size`` above 0 and an event loop running, starts the task that
        opens the ``min_size`` clients.

        Options:
        """
        hide_token(options)  # first: no frame of this call may show the token, nor the URL
        where_to = _HiddenText(url)
        del url
        refuse_unknown(ClientPool.__init__, options)
        self._settings = pool_settings(where_to, options, timeout=timeout)
        self._timeout = timeout
        self._check = check_of(check)
        self._ledger: _Ledger[PooledAsyncClient] = _Ledger(
            min_size=min_size, max_size=max_size, max_idle=max_idle, clock=clock,
            max_lifetime=max_lifetime)
        # The task that opens the min_size clients, and the error of the client it could not
        # open, if any.
        self._filling: asyncio.Task[None] | None = None
        self._fill_error: BaseException | None = None
        with contextlib.suppress(RuntimeError):  # no event loop running: started on first use
            asyncio.get_running_loop()
            self._start_filling()

    def __repr__(self) -> str:
        """``<ClientPool 127.0.0.1:9000 graph='social' size=2 in_use=1>``, or ``closed``; never
        the auth token."""
        state = ("closed" if self._ledger.closed
                 else f"size={self._ledger.size} in_use={self._ledger.lent}")
        return f"<{type(self).__name__} {where(self._settings)} {state}>"

    # -- lending -------------------------------------------------------------------------------

    @contextlib.asynccontextmanager
    async def client(self, timeout: float | None = None
                     ) -> AsyncIterator[AsyncQuorixProtoClient]:
        """Lends a connected client for the ``async with`` block and takes it back at its end;
        waits up to ``timeout`` seconds (default: the pool's) for a free client. Raises what
        ``quorixproto.ClientPool.client`` raises."""
        client = await self._borrow(self._timeout if timeout is None else timeout)
        failure: BaseException | None = None
        try:
            yield client
        except BaseException as error:
            failure = error
            raise
        finally:
            await self._give_back(client, failure)
            del failure

    async def query(self, cypher: str, parameters: Parameters | None = None, *,
                    idempotent: bool = False, on_progress: ProgressCallback | None = None
                    ) -> QueryResult:
        """Runs one query on a borrowed client and returns its result; raises what
        ``client()`` and ``query()`` raise (retried by the pool's ``retry``)."""
        async with self.client() as client:
            return await client.query(cypher, parameters, idempotent=idempotent,
                                      on_progress=on_progress)

    async def query_arrow(self, cypher: str, parameters: Parameters | None = None, *,
                          mixed_lists: MixedLists = "struct", idempotent: bool = False,
                          on_progress: ProgressCallback | None = None) -> ArrowResult:
        """Runs one query on a borrowed client and returns its Arrow result; raises what
        ``client()`` and ``query_arrow()`` raise (retried by the pool's ``retry``)."""
        async with self.client() as client:
            return await client.query_arrow(cypher, parameters, mixed_lists=mixed_lists,
                                            idempotent=idempotent, on_progress=on_progress)

    @staticmethod
    async def check_connection(client: AsyncQuorixProtoClient) -> None:
        """``quorixproto.ClientPool.check_connection`` for the asyncio pool, run on the
        client's worker."""
        await client._run(_ThreadPool.check_connection, client._client)

    async def _borrow(self, timeout: float) -> PooledAsyncClient:
        if not self._ledger.closed:
            self._start_filling()
        while True:
            self._close_all(self._ledger.expired())
            lent = self._ledger.lend()
            if lent is NONE_FREE:
                lent = await self._wait(timeout)
            if isinstance(lent, PooledAsyncClient):
                if await self._passes_check(lent):
                    return lent
                continue
            try:
                client = await _connected(self._settings, PooledAsyncClient)
            except BaseException:
                self._ledger.unreserve()
                raise
            self._ledger.opened(client)
            return client

    async def _passes_check(self, client: PooledAsyncClient) -> bool:
        """Runs the pool's check on an idle client about to be lent; a client it rejects is
        closed, and its place freed."""
        if self._check is None:
            return True
        try:
            checked = self._check(client)
            if inspect.isawaitable(checked):
                await checked
        except BaseException as error:
            if isinstance(error, Exception):
                rejected(error)
            self._ledger.reject(client)
            client._close_soon()
            if not isinstance(error, Exception):
                raise
            return False
        return True

    async def _wait(self, timeout: float) -> PooledAsyncClient | None:
        """Waits in the ledger's queue until it hands this task a client or a place (None), for
        up to ``timeout`` seconds. A task that leaves without it (timed out, cancelled, even
        just after the hand-off) has the ledger pass it on."""
        waiter: _TaskWaiter[PooledAsyncClient] = _TaskWaiter(
            asyncio.get_running_loop().create_future())
        self._ledger.enqueue(waiter)
        try:
            async with asyncio.timeout(timeout):
                await waiter.woken
        except BaseException as error:
            self._close_all(self._ledger.withdraw(waiter))
            if isinstance(error, TimeoutError):
                raise timed_out(timeout, self._ledger.max_size) from None
            raise
        given = waiter.given
        if isinstance(given, _NoneFree):  # woken by close()
            raise QuorixError(POOL_CLOSED)
        return given

    async def _give_back(self, client: PooledAsyncClient, failure: BaseException | None) -> None:
        reusable = False
        try:
            reusable = await self._reusable(client, failure)
        finally:
            kept = self._ledger.take_back(client, reusable)
            if not kept:
                client._close_soon()
            self._close_all(self._ledger.expired())

    def _start_filling(self) -> asyncio.Task[None] | None:
        """The task that opens the ``min_size`` clients, started on the running event loop when
        it has not been; None with ``min_size=0``."""
        if self._filling is None and self._ledger.min_size:
            self._filling = asyncio.get_running_loop().create_task(self._fill())
        return self._filling

    async def _fill(self) -> None:
        """Opens clients, one after the other, until the pool holds ``min_size`` (borrowers may
        open some of them meanwhile); stops at the first that cannot be opened, or when
        ``close()`` cancels it."""
        try:
            while self._ledger.reserve_to_fill():
                try:
                    client = await _connected(self._settings, PooledAsyncClient)
                except BaseException:
                    self._ledger.unreserve()
                    raise
                if not self._ledger.add_opened(client):
                    client._close_soon()
        except asyncio.CancelledError:
            pass  # close() ended it; the client being opened has been closed
        except Exception as error:
            self._fill_error = error

    async def wait(self, timeout: float | None = None) -> None:
        """Waits until the pool has opened its ``min_size`` clients, for up to ``timeout``
        seconds (None: as long as it takes); raises what ``quorixproto.ClientPool.wait``
        raises."""
        filling = self._start_filling() if not self._ledger.closed else self._filling
        if filling is not None:
            done, _ = await asyncio.wait({filling}, timeout=timeout)
            if not done and not self._ledger.closed:
                raise not_filled(cast(float, timeout), self._ledger.min_size)
        if self._ledger.closed:
            raise QuorixError(POOL_CLOSED)
        if self._fill_error is not None:
            raise self._fill_error

    async def _reusable(self, client: PooledAsyncClient, failure: BaseException | None) -> bool:
        """Whether ``client`` may be lent again; sets its options back to the pool's when so."""
        if not fit_for_reuse(failure) or client._token_changed or not client.is_connected():
            return False
        try:
            await client._run(self._settings.restore, client._client)
        except (QuorixError, ValueError):  # a TLS file of the pool's can no longer be read
            return False
        return client.is_connected()

    @staticmethod
    def _close_all(clients: list[PooledAsyncClient]) -> None:
        for client in clients:
            client._close_soon()

    # -- the pool as a whole -------------------------------------------------------------------

    def stats(self) -> dict[str, int]:
        """The pool's figures, as ``quorixproto.ClientPool.stats`` gives them."""
        return self._ledger.stats()

    @property
    def closed(self) -> bool:
        """Whether ``close()`` has been called."""
        return self._ledger.closed

    async def close(self) -> None:
        """Closes the pool: disconnects its idle clients (and waits for that), and the lent
        ones when they are returned; waiting borrowers, and later calls of ``client()``, raise
        ``QuorixError`` ("The pool is closed"). Closing again does nothing. The opening of a
        ``min_size`` client is cancelled."""
        idle = self._ledger.close()
        if self._filling is not None:
            self._filling.cancel()
            await asyncio.wait({self._filling})
        await asyncio.gather(*(client.disconnect() for client in idle))

    async def __aenter__(self) -> Self:
        """Returns the pool, for ``async with``, which closes it at the end of the block;
        starts opening the ``min_size`` clients."""
        if not self._ledger.closed:
            self._start_filling()
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc_value: BaseException | None, traceback: TracebackType | None) -> None:
        """Closes the pool."""
        await self.close()
