"""``ClientPool``: connected clients lent to the threads of an application, one borrower at a
time, and taken back only when they are fit for the next one.

    pool = quorixproto.ClientPool("http://db.example.org:9000/?graph=social", max_size=8)
    with pool.client() as client:
        result = client.query("MATCH (p:Person) RETURN p.name AS name")
    pool.query("MATCH (n) RETURN count(n) AS n")   # borrows, runs, returns
    pool.close()

The bookkeeping (which clients are idle, how many are lent, which idle ones have expired, which
borrowers wait and in what order) lives in ``_Ledger``, which never waits and never touches a
connection; the thread pool here and the asyncio pool of ``quorixproto.aio`` each wrap it with
their own way of waiting. Borrowers that wait are served first come, first served: a client
returned while they wait is handed to the one that has waited longest, and only that one is
woken. Clients are opened and closed outside the pool's lock.
"""

from __future__ import annotations

import contextlib
import random
import threading
import time
from collections import deque
from collections.abc import Callable, Iterator, Mapping, Sequence
from contextlib import contextmanager
from types import TracebackType
from typing import TYPE_CHECKING, Any, Final, Self, Unpack, cast

from quorixproto.client import QuorixProtoClient, configured
from quorixproto.errors import PoolTimeout, QuorixConnectionError, QuorixError
from quorixproto.log import failure, logger
from quorixproto.options import POOL_RENAMED, PoolOptions, refuse_unknown, taking_options
from quorixproto.parameters import Parameters
from quorixproto.progress import ProgressCallback
from quorixproto.settings import Settings, _HiddenText, given_options, hide_token, resolve

if TYPE_CHECKING:
    from quorixproto.arrow import ArrowResult, MixedLists, QueryStream
    from quorixproto.partitioned import Query
    from quorixproto.results import QueryResult

__all__ = ["ClientPool"]

POOL_CLOSED = "The pool is closed"
CONNECTION_CLOSED = "The server has closed the idle connection"


class _NoneFree:
    """What ``_Ledger.lend`` returns when every client is lent and no more may be opened; also
    what a ``_Waiter`` holds until it is handed something."""


NONE_FREE: Final = _NoneFree()

# Why a pool closes a client of its own accord (``stats()`` counts each): it failed the check
# before a loan, outlived ``max_lifetime``, idled past ``max_idle``, or came back unfit for
# another borrower (a connection error, disconnected, a stream left open, a token changed).
DISCARD_CAUSES = ("check", "lifetime", "idle", "error")


class _Waiter[Client]:
    """A borrower in the ledger's queue. The ledger hands it ``given``: a client, or None for
    a place in which to open a new one (it stays ``NONE_FREE`` until then, and when the pool
    closes first), and calls ``wake()``. Each pool says how its borrowers are woken, and
    whether one is still there to take what it is handed."""

    __slots__ = ("given",)

    def __init__(self) -> None:
        self.given: Client | None | _NoneFree = NONE_FREE

    def present(self) -> bool:
        """Whether the borrower still waits (one that has left may still be in the queue)."""
        return True

    def wake(self) -> None:
        raise NotImplementedError


class _Ledger[Client]:
    """The state of a pool: its idle clients (the most recently returned last), how many are
    lent (counting those being opened for a borrower, and those handed to a waiting borrower
    that has not yet run), the borrowers waiting for a client in the order they came, how many
    clients were discarded, and whether the pool is closed. Its methods never wait and never
    touch a connection: they say which clients the caller is to open or close, and wake the
    waiting borrower a client or a place is handed to. The caller serialises the calls (a lock,
    or the event loop).

    A client returned, or a place freed, while borrowers wait goes straight to the one that
    has waited longest, so that no borrower that comes later (the one that just returned it
    included) takes it first. Hence no client idles while a borrower waits."""

    def __init__(self, *, min_size: int, max_size: int, max_idle: float | None,
                 clock: Callable[[], float], max_lifetime: float | None = None,
                 lifetime_jitter: Callable[[], float] = lambda: random.uniform(-0.1, 0.1)
                 ) -> None:
        if max_size < 1:
            raise ValueError("Invalid pool size: max_size must be at least 1")
        if not 0 <= min_size <= max_size:
            raise ValueError("Invalid pool size: min_size must be within 0 and max_size")
        if max_idle is not None and not max_idle > 0:
            raise ValueError("Invalid max_idle: it must be a positive number of seconds or None")
        if max_lifetime is not None and not max_lifetime > 0:
            raise ValueError(
                "Invalid max_lifetime: it must be a positive number of seconds or None")
        self.min_size = min_size
        self.max_size = max_size
        self.max_idle = max_idle
        self.max_lifetime = max_lifetime
        self.lifetime_jitter = lifetime_jitter
        self.clock = clock
        self.idle: deque[tuple[Client, float]] = deque()
        self.lent = 0
        self.waiters: deque[_Waiter[Client]] = deque()
        self.discarded = 0
        # The clients closed by the pool's decision, by cause (see stats()).
        self.discards = dict.fromkeys(DISCARD_CAUSES, 0)
        # When each client opened for the pool is to retire (with max_lifetime).
        self.retire_at: dict[Client, float] = {}
        self.closed = False

    @property
    def size(self) -> int:
        return len(self.idle) + self.lent

    def lend(self) -> Client | None | _NoneFree:
        """An idle client (the most recently returned, so that the others can expire), None when
        the caller is to open a new one (its place is reserved), or ``NONE_FREE``: then the
        caller is to ``enqueue`` a waiter before it lets go of the lock (or the event loop).
        Raises ``QuorixError`` when the pool is closed."""
        if self.closed:
            raise QuorixError(POOL_CLOSED)
        if self.idle:
            self.lent += 1
            return self.idle.pop()[0]
        if self.size < self.max_size:
            self.lent += 1
            return None
        return NONE_FREE

    def enqueue(self, waiter: _Waiter[Client]) -> None:
        """Puts a borrower that found no client free at the end of the queue."""
        self.waiters.append(waiter)

    def reserve_to_fill(self) -> bool:
        """A place for a client the pool opens by itself, towards ``min_size``: True, the place
        reserved (counted as lent, as a client being opened for a borrower), while the pool is
        open and holds fewer than ``min_size`` clients."""
        if self.closed or self.size >= self.min_size:
            return False
        self.lent += 1
        return True

    def add_opened(self, client: Client) -> bool:
        """Puts a client the pool opened by itself into its reserved place: to the longest
        waiter, else idle; False when the pool closed meanwhile (the caller closes it)."""
        self.opened(client)
        return self._keep(client)

    def opened(self, client: Client) -> None:
        """Records a client just opened (by the pool, or by a borrower in its place): with
        ``max_lifetime``, when it is to retire, within +-10 % of it so that the clients opened
        together do not all retire together."""
        if self.max_lifetime is not None:
            self.retire_at[client] = self.clock() + self.max_lifetime * (
                1.0 + self.lifetime_jitter())

    def reject(self, client: Client) -> None:
        """A client taken to be lent failed the pool's check: counted, and its place freed (to
        the longest waiter, or for the borrower's next try); the caller closes it."""
        self.discards["check"] += 1
        self.retire_at.pop(client, None)
        self._free_place()

    def _retired(self, client: Client, now: float) -> bool:
        retire_at = self.retire_at.get(client)
        return retire_at is not None and now >= retire_at

    def withdraw(self, waiter: _Waiter[Client]) -> list[Client]:
        """A waiting borrower leaves without the client or place it may have been handed (it
        timed out, was cancelled, or the pool closed): takes it out of the queue, or passes
        what it was handed on to the next waiter (or back to the idle clients, or frees the
        place). Returns the clients the caller is to close: one handed over just before the
        pool closed."""
        given, waiter.given = waiter.given, NONE_FREE
        if isinstance(given, _NoneFree):
            with contextlib.suppress(ValueError):  # already out: woken by close(), or skipped
                self.waiters.remove(waiter)
            return []
        if given is None:
            self._free_place()
            return []
        return [] if self._keep(given) else [given]

    def unreserve(self) -> None:
        """Gives back the place of a client that could not be opened (to the longest waiter,
        if any, which opens a client in it)."""
        self._free_place()

    def take_back(self, client: Client, reusable: bool) -> bool:
        """Records the return of a lent client, which goes to the longest waiter when
        ``reusable`` and a borrower waits; whether it stays in the pool (when False, the caller
        closes it, and its place goes to the longest waiter)."""
        if not reusable or self._retired(client, self.clock()):
            if reusable:
                self.discards["lifetime"] += 1
            else:
                self.discarded += 1
                self.discards["error"] += 1
            self.retire_at.pop(client, None)
            self._free_place()
            return False
        return self._keep(client)

    def _keep(self, client: Client) -> bool:
        """A lent client fit for the next borrower: handed to the longest waiter, else idle;
        False when the pool is closed (the caller closes it)."""
        if self.closed:
            self.lent -= 1
            self.retire_at.pop(client, None)
            return False
        if not self._hand_over(client):
            self.lent -= 1
            self.idle.append((client, self.clock()))
        return True

    def _free_place(self) -> None:
        """The place of a lent client is free: the longest waiter opens a client in it, or it
        goes back to the pool."""
        if not self._hand_over(None):
            self.lent -= 1

    def _hand_over(self, lent: Client | None) -> bool:
        """Hands a client (or, None, a place) to the borrower that has waited longest and wakes
        it, and it alone; False when no borrower waits. The client stays counted as lent."""
        while self.waiters:
            waiter = self.waiters.popleft()
            if waiter.present():
                waiter.given = lent
                waiter.wake()
                return True
        return False

    def expired(self) -> list[Client]:
        """Removes and returns the idle clients past their ``max_lifetime``, and those that
        have idled longer than ``max_idle``, oldest first, as long as more than ``min_size``
        clients remain (a retired client's place is opened again by the borrower that needs
        it)."""
        now = self.clock()
        gone = []
        if self.retire_at:
            for entry in [entry for entry in self.idle if self._retired(entry[0], now)]:
                self.idle.remove(entry)
                gone.append(entry[0])
            self.discards["lifetime"] += len(gone)
        if self.max_idle is not None:
            oldest_kept = now - self.max_idle
            while self.idle and self.size > self.min_size and self.idle[0][1] <= oldest_kept:
                gone.append(self.idle.popleft()[0])
                self.discards["idle"] += 1
        for client in gone:
            self.retire_at.pop(client, None)
        return gone

    def close(self) -> list[Client]:
        """Closes the pool and wakes every waiting borrower (each finds it closed); returns the
        idle clients, for the caller to close."""
        self.closed = True
        waiters, self.waiters = self.waiters, deque()
        for waiter in waiters:
            if waiter.present():
                waiter.wake()
        gone = [client for client, _ in self.idle]
        self.idle.clear()
        self.retire_at.clear()
        return gone

    def stats(self) -> dict[str, int]:
        return {"size": self.size, "idle": len(self.idle), "in_use": self.lent,
                "waiting": sum(1 for waiter in self.waiters if waiter.present()),
                "discarded": self.discarded} | {
                    f"discarded_{cause}": number for cause, number in self.discards.items()}


def fit_for_reuse(failure: BaseException | None) -> bool:
    """Whether a client whose borrower ended with ``failure`` may still be lent again (when it
    is connected): not after a connection error (a timeout, a cancellation included) nor after
    anything that is not an ``Exception`` (Ctrl-C, a task's cancellation), which may have
    stopped a call half-way."""
    return failure is None or (isinstance(failure, Exception)
                               and not isinstance(failure, QuorixConnectionError))


def where(settings: Settings) -> str:
    """``host:port graph='g'`` for a pool's ``repr`` (never its token)."""
    host = f"[{settings.host}]" if ":" in settings.host else settings.host
    graph = settings.get("graph")
    graph = "default" if graph is None else graph
    return f"{host}:{settings.port} graph={graph!r}"


def timed_out(seconds: float, max_size: int) -> PoolTimeout:
    return PoolTimeout(f"Timed out after {seconds:g} s waiting for a client of the pool "
                       f"(all {max_size} in use)")


def not_filled(seconds: float, min_size: int) -> PoolTimeout:
    return PoolTimeout(f"Timed out after {seconds:g} s waiting for the pool to open its "
                       f"min_size={min_size} clients")


def check_of[Check](check: Check | None) -> Check | None:
    """A pool's ``check=``: None or a callable; ``TypeError`` else."""
    if check is not None and not callable(check):
        raise TypeError(f"check= takes a callable or None, not {type(check).__name__}")
    return check


def rejected(error: BaseException) -> None:
    """Logs a client that failed its check before a loan."""
    logger.info("A client of the pool failed its check and is discarded: %s", failure(error))


def pool_settings(url: _HiddenText, options: Mapping[str, object], *, timeout: float
                  ) -> Settings:
    """The settings of a pool's clients, from its URL and options (a pool's own ``**options``,
    the token hidden); raises what ``connect()`` raises for an invalid one (checked on a
    client that is never connected), and ``ValueError`` for a borrower ``timeout`` that is not
    positive."""
    settings = resolve(url, None, given_options(options, POOL_RENAMED), caller="ClientPool()")
    if not timeout > 0:
        raise ValueError("Invalid pool timeout: it must be a positive number of seconds")
    configured(settings, QuorixProtoClient)  # refuses invalid options now
    return settings


class PooledClient(QuorixProtoClient):
    """A client of a ``ClientPool``: a ``QuorixProtoClient`` that remembers the query streams
    opened during a loan, which the pool closes when the client comes back, and whether its
    borrower changed the auth token, which the pool does not lend on to another borrower."""

    __slots__ = ("_streams", "_token_changed")

    _streams: list[QueryStream]
    _token_changed: bool

    def __init__(self, host: str, port: str | int) -> None:
        """A disconnected client, as ``QuorixProtoClient(host, port)``."""
        super().__init__(host, port)
        self._streams = []
        self._token_changed = False

    @classmethod
    def configured_for(cls, settings: Settings) -> Self:
        """A disconnected client configured with the pool's ``settings``: the token they set is
        the pool's own, not a borrower's change."""
        client = configured(settings, cls)
        client._token_changed = False
        return client

    def query_stream(self, cypher: str, parameters: Parameters | None = None, *,
                     mixed_lists: MixedLists = "struct",
                     on_progress: ProgressCallback | None = None) -> QueryStream:
        """As ``QuorixProtoClient.query_stream``; the pool closes the stream, if it is still
        open, when the client is returned (which disconnects the client, and the pool then
        discards it)."""
        stream = super().query_stream(cypher, parameters, mixed_lists=mixed_lists,
                                      on_progress=on_progress)
        self._streams.append(stream)
        return stream

    def set_auth_token(self, token: str) -> None:
        """As ``QuorixProtoClient.set_auth_token``; the pool then discards the client when it
        is returned, so that the token never reaches another borrower."""
        self._token_changed = True
        try:
            super().set_auth_token(token)
        finally:
            del token  # out of this frame, which a traceback may print with its locals

    def close_streams(self) -> None:
        """Closes the streams opened during the loan: one read to its end stays as it was, one
        still open disconnects the client. Never waits for the stream's reader; a read in
        progress on another thread is ended."""
        streams, self._streams = self._streams, []
        for stream in streams:
            stream.close()


class _ThreadWaiter[Client](_Waiter[Client]):
    """A thread waiting for a client, woken through a lock of its own, held from the start and
    released by ``wake()`` (at most once: the ledger wakes a waiter it takes out of its queue),
    so that a hand-off wakes this thread and no other."""

    __slots__ = ("woken",)

    def __init__(self) -> None:
        super().__init__()
        self.woken = threading.Lock()
        self.woken.acquire()

    def wake(self) -> None:
        self.woken.release()


def _disconnect_quietly(client: QuorixProtoClient) -> None:
    """Closes a client the pool lets go of; an error saying it cannot (a call of its borrower
    still holding it) is dropped with the client, whose connection closes when it is freed."""
    try:
        client.disconnect()
    except QuorixError:
        pass


class ClientPool:
    """Connected clients for the threads of an application, lent one borrower at a time.

    ::

        with quorixproto.ClientPool("http://db.example.org:9000/?graph=social") as pool:
            with pool.client() as client:      # waits up to `timeout` s for a free client
                result = client.query("MATCH (p:Person) RETURN p.name AS name")
            pool.query("MATCH (n) RETURN count(n) AS n")

    Clients are opened when borrowers need them, up to ``max_size``, outside the pool's lock;
    ``min_size`` of them from the start, by a thread of the pool's (``wait()`` waits for them).
    Borrowers that find none free are served in the order they came: a returned client goes
    straight to the one that has waited longest (a discarded one's place too, for a new client),
    not to a borrower that comes after it, and wakes that one alone.

    A returned client goes back to the pool when it is still connected and its borrower ended
    normally or with an error that left the connection as it was (a ``ServerError``, say); its
    settings are set back to the pool's, and query streams left open are closed first. Otherwise
    (disconnected, a connection error, a timeout, a cancellation, Ctrl-C, a stream left open, an
    auth token changed) it is discarded: closed, and counted in ``stats()["discarded"]``.

    Pool health: ``check`` runs on an idle client before it is lent (``check=ClientPool.
    check_connection`` looks whether the server has closed the connection, sending nothing);
    a client it rejects is discarded and another one taken, or opened. ``max_lifetime``
    retires clients that have been open that long (each within +-10 % of it, so that they do
    not all go at once), ``max_idle`` those that idled that long.
    """

    @taking_options(PoolOptions)
    def __init__(self, url: str | None = None, *, min_size: int = 0, max_size: int = 10,
                 max_idle: float | None = 300.0, timeout: float = 30.0,
                 clock: Callable[[], float] = time.monotonic,
                 check: Callable[[QuorixProtoClient], object] | None = None,
                 max_lifetime: float | None = None,
                 **options: Unpack[PoolOptions]) -> None:
        """A pool of clients for ``url`` (as ``quorixproto.connect`` takes it; None for
        ``$QUORIXDB_URL``), configured with the options of ``quorixproto.connect`` (which
        override the URL's parameters); ``client_timeout`` is the option called ``timeout``
        there (``set_timeout``), since ``timeout`` here is how long ``client()`` waits for a
        free client.

        ``max_size`` bounds the clients open at once; idle clients beyond ``min_size`` are
        closed once they have idled ``max_idle`` seconds (None: never), which the pool checks
        whenever a client is borrowed or returned. The pool opens ``min_size`` clients in the
        background, one after the other on a thread of its own, and stops at the first that
        fails to open (borrowers open clients as they need them all the same); this returns at
        once, and ``wait()`` waits until they are open. With ``min_size=0`` (the default) the
        first borrowers open the clients. ``clock`` measures idle time and lifetimes.

        ``check(client)`` runs on an idle client before it is lent, outside the pool's lock;
        it returns to accept the client and raises to reject it (the client is then closed,
        counted in ``stats()["discarded_check"]``, and another one taken or opened; a client
        just opened is not checked). ``ClientPool.check_connection`` is the usual one.
        ``max_lifetime`` (None: never) retires a client once it has been open about that many
        seconds, within +-10 %: when it is returned, or found idle. ``retry`` (an option)
        is the policy of each client's connects and queries, the pool's ``query()`` included.

        Raises what ``quorixproto.connect`` raises for the URL and the options (an invalid
        option raises here, not at the first borrow), ``ValueError`` for invalid sizes or
        times, and ``TypeError`` for a ``check`` that is not callable.

        Options:
        """
        hide_token(options)  # first: no frame of this call may show the token, nor the URL
        where_to = _HiddenText(url)
        del url
        refuse_unknown(ClientPool.__init__, options)
        self._settings = pool_settings(where_to, options, timeout=timeout)
        self._timeout = timeout
        self._check = check_of(check)
        self._ledger: _Ledger[PooledClient] = _Ledger(
            min_size=min_size, max_size=max_size, max_idle=max_idle, clock=clock,
            max_lifetime=max_lifetime)
        self._lock = threading.Lock()
        # Opening the min_size clients: set once the thread has ended, with the error of the
        # client it could not open, if any; the client it is connecting, for close() to cancel.
        self._filled = threading.Event()
        self._fill_error: BaseException | None = None
        self._opening: PooledClient | None = None
        if min_size:
            threading.Thread(target=self._fill, name="quorixproto-pool-fill", daemon=True).start()
        else:
            self._filled.set()

    def __repr__(self) -> str:
        """``<ClientPool 127.0.0.1:9000 graph='social' size=2 in_use=1>``, or ``closed``; never
        the auth token."""
        with self._lock:
            state = ("closed" if self._ledger.closed
                     else f"size={self._ledger.size} in_use={self._ledger.lent}")
        return f"<{type(self).__name__} {where(self._settings)} {state}>"

    # -- lending -------------------------------------------------------------------------------

    @contextmanager
    def client(self, timeout: float | None = None) -> Iterator[QuorixProtoClient]:
        """Lends a connected client for the ``with`` block and takes it back at its end::

            with pool.client() as client:
                client.query(...)

        Waits up to ``timeout`` seconds (default: the pool's) for a free client, opening a new
        one when fewer than ``max_size`` are open. Raises ``PoolTimeout`` when none came free in
        time, ``QuorixError`` ("The pool is closed") when the pool is or gets closed, and what
        ``connect()`` raises when opening a client fails. The client must not be used after the
        block; see the class for when it is discarded instead of kept.
        """
        client = self._borrow(self._timeout if timeout is None else timeout)
        failure: BaseException | None = None
        try:
            yield client
        except BaseException as error:
            failure = error
            raise
        finally:
            self._give_back(client, failure)
            del failure

    def query(self, cypher: str, parameters: Parameters | None = None, *,
              idempotent: bool = False, on_progress: ProgressCallback | None = None
              ) -> QueryResult:
        """Runs one query on a borrowed client (``QuorixProtoClient.query``) and returns it;
        raises what ``client()`` and ``query()`` raise (retried by the pool's ``retry``)."""
        with self.client() as client:
            return client.query(cypher, parameters, idempotent=idempotent,
                                on_progress=on_progress)

    def query_arrow(self, cypher: str, parameters: Parameters | None = None, *,
                    mixed_lists: MixedLists = "struct", idempotent: bool = False,
                    on_progress: ProgressCallback | None = None) -> ArrowResult:
        """Runs one query on a borrowed client (``QuorixProtoClient.query_arrow``) and returns
        its Arrow result; raises what ``client()`` and ``query_arrow()`` raise (retried by the
        pool's ``retry``)."""
        with self.client() as client:
            return client.query_arrow(cypher, parameters, mixed_lists=mixed_lists,
                                      idempotent=idempotent, on_progress=on_progress)

    def read_arrow(self, queries: Sequence[Query], *, connections: int = 4,
                   stream: bool = False, mixed_lists: MixedLists = "struct",
                   on_progress: ProgressCallback | None = None) -> Any:
        """``quorixproto.read_arrow`` with this pool's clients: at most ``connections`` of them
        (and no more than ``max_size``), each borrowed for the whole read, run the queries at
        once; returns one ``pyarrow.Table`` (a ``pyarrow.RecordBatchReader`` with
        ``stream=True``). ``max_result_bytes`` bounds the whole read; ``on_progress`` is as for
        ``read_arrow()``. Raises what ``client()`` and ``read_arrow()`` raise."""
        from quorixproto.partitioned import read_from_pool
        return read_from_pool(self, queries, connections=connections, stream=stream,
                              mixed_lists=mixed_lists, on_progress=on_progress)

    @staticmethod
    def check_connection(client: QuorixProtoClient) -> None:
        """A ``check`` for the pool: raises ``QuorixConnectionError`` when the server has
        closed the client's idle connection (its end of the stream, a reset) and
        ``ProtocolError`` when it has sent bytes no request asked for; the same look a query
        takes before its request, without sending anything or waiting. The client is then
        disconnected."""
        if not client._check_idle_connection():
            raise QuorixConnectionError(CONNECTION_CLOSED)

    def _borrow(self, timeout: float) -> PooledClient:
        while True:
            lent = self._lend_or_wait(timeout)
            if lent is None:
                return self._open_lent()
            if self._passes_check(lent):
                return lent

    def _lend_or_wait(self, timeout: float) -> PooledClient | None:
        """An idle client, or None for a place to open one in, waiting up to ``timeout``
        seconds for either."""
        waiter: _ThreadWaiter[PooledClient] | None = None
        with self._lock:
            expired = self._ledger.expired()
            lent = self._ledger.lend()
            if lent is NONE_FREE:
                waiter = _ThreadWaiter()
                self._ledger.enqueue(waiter)
        self._close_all(expired)
        if waiter is not None:
            return self._wait(waiter, timeout)
        return cast(PooledClient | None, lent)

    def _open_lent(self) -> PooledClient:
        """Opens a client in the place reserved for the borrower."""
        try:
            client = PooledClient.configured_for(self._settings)
            try:
                client.connect()
            except BaseException:
                client.disconnect()
                raise
        except BaseException:
            with self._lock:
                self._ledger.unreserve()
            raise
        with self._lock:
            self._ledger.opened(client)
        return client

    def _passes_check(self, client: PooledClient) -> bool:
        """Runs the pool's check on an idle client about to be lent; a client it rejects is
        closed, and its place freed."""
        if self._check is None:
            return True
        try:
            self._check(client)
        except BaseException as error:
            if isinstance(error, Exception):
                rejected(error)
            with self._lock:
                self._ledger.reject(client)
            _disconnect_quietly(client)
            if not isinstance(error, Exception):
                raise
            return False
        return True

    def _wait(self, waiter: _ThreadWaiter[PooledClient], timeout: float) -> PooledClient | None:
        """Waits until the ledger hands ``waiter`` a client or a place (None), for up to
        ``timeout`` seconds; what it was handed just as the time ran out is taken all the same.
        When it leaves without it, the ledger passes it on."""
        try:
            if not waiter.woken.acquire(timeout=min(timeout, threading.TIMEOUT_MAX)):
                with self._lock:
                    if isinstance(waiter.given, _NoneFree) and not self._ledger.closed:
                        raise timed_out(timeout, self._ledger.max_size)
        except BaseException:  # also Ctrl-C while waiting: the queue must not keep it
            with self._lock:
                unused = self._ledger.withdraw(waiter)
            self._close_all(unused)
            raise
        # Woken, or handed something just as the time ran out: the ledger has written `given`
        # before it released `woken` (or before the check above, under the pool's lock).
        given = waiter.given
        if isinstance(given, _NoneFree):  # woken by close()
            raise QuorixError(POOL_CLOSED)
        return given

    def _give_back(self, client: PooledClient, failure: BaseException | None) -> None:
        reusable = False
        try:
            reusable = self._reusable(client, failure)
        finally:
            with self._lock:
                kept = self._ledger.take_back(client, reusable)
                expired = self._ledger.expired()
            if not kept:
                _disconnect_quietly(client)
            self._close_all(expired)

    def _fill(self) -> None:
        """On the pool's thread: opens clients until the pool holds ``min_size`` (borrowers may
        open some of them meanwhile), and stops at the first that cannot be opened."""
        try:
            while self._open_one():
                pass
        except BaseException as error:
            self._fill_error = error
        finally:
            self._filled.set()

    def _open_one(self) -> bool:
        """Opens one client into a place reserved for it, and puts it into the pool; False
        when the pool holds ``min_size`` clients, or has closed."""
        with self._lock:
            if not self._ledger.reserve_to_fill():
                return False
        client: PooledClient | None = None
        try:
            client = PooledClient.configured_for(self._settings)
            with self._lock:
                if self._ledger.closed:
                    raise QuorixError(POOL_CLOSED)
                self._opening = client
            client.connect()
        except BaseException:
            with self._lock:
                self._opening = None
                self._ledger.unreserve()
            if client is not None:
                _disconnect_quietly(client)
            raise
        with self._lock:
            self._opening = None
            kept = self._ledger.add_opened(client)
        if not kept:
            _disconnect_quietly(client)
        return kept

    def wait(self, timeout: float | None = None) -> None:
        """Waits until the pool has opened its ``min_size`` clients, for up to ``timeout``
        seconds (None: as long as it takes); returns at once with ``min_size=0``.

        Raises the error of the client the pool could not open (what ``connect()`` raises;
        the pool opens no more by itself then), ``PoolTimeout`` when they are not open in time
        ("Timed out after 5 s waiting for the pool to open its min_size=2 clients"; they go on
        opening), and ``QuorixError`` ("The pool is closed") when the pool is closed.
        """
        limit = None if timeout is None else min(timeout, threading.TIMEOUT_MAX)
        if not self._filled.wait(limit) and not self._ledger.closed:
            raise not_filled(cast(float, timeout), self._ledger.min_size)
        if self._ledger.closed:
            raise QuorixError(POOL_CLOSED)
        if self._fill_error is not None:
            raise self._fill_error

    def _reusable(self, client: PooledClient, failure: BaseException | None) -> bool:
        """Whether ``client`` may be lent again; sets its options back to the pool's when so."""
        try:
            client.close_streams()
        except QuorixError:
            return False
        if not fit_for_reuse(failure) or client._token_changed or not client.is_connected():
            return False
        try:
            self._settings.restore(client)
        except (QuorixError, ValueError):  # a call of its borrower's still holds it, or a TLS
            return False                   # file of the pool's can no longer be read
        return client.is_connected()

    @staticmethod
    def _close_all(clients: list[PooledClient]) -> None:
        for client in clients:
            _disconnect_quietly(client)

    # -- the pool as a whole -------------------------------------------------------------------

    def stats(self) -> dict[str, int]:
        """The pool's figures: ``size`` (clients open or being opened), ``idle``, ``in_use``
        (lent), ``waiting`` (borrowers waiting for a client) and ``discarded`` (clients closed
        instead of being taken back, since the pool was made); and the clients the pool has
        closed of its own accord, by cause: ``discarded_check`` (rejected by ``check``),
        ``discarded_lifetime`` (past ``max_lifetime``), ``discarded_idle`` (past
        ``max_idle``) and ``discarded_error`` (returned unfit: those of ``discarded``)."""
        with self._lock:
            return self._ledger.stats()

    @property
    def closed(self) -> bool:
        """Whether ``close()`` has been called."""
        return self._ledger.closed

    def close(self) -> None:
        """Closes the pool: disconnects its idle clients now and the lent ones when they are
        returned, and cancels the opening of a ``min_size`` client; waiting borrowers, and
        later calls of ``client()``, raise ``QuorixError`` ("The pool is closed"). Closing
        again does nothing."""
        with self._lock:
            idle = self._ledger.close()
            opening = self._opening
        if opening is not None:
            opening.cancel()  # the client is then closed by the thread that opened it
        self._close_all(idle)

    def __enter__(self) -> Self:
        """Returns the pool, for ``with``, which closes it at the end of the block."""
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc_value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        """Closes the pool."""
        self.close()
