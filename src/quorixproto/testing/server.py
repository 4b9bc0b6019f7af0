"""A local, one-purpose QuorixDB protocol server for tests.

It listens on a loopback address on an ephemeral port, accepts any number of connections, reads
each HTTP request that arrives, records it, and answers with the next scripted reply. Replies are
raw bytes plus instructions for how to deliver them (in small pieces, cut short, or not at all),
so tests can play both a well-behaved server and a broken one.

Given a server-side ``ssl.SSLContext`` (``tls=``), it speaks TLS: each connection's thread makes
the handshake and then serves the same replies through an ``ssl.SSLObject`` over memory buffers,
so that the encrypted bytes pass through the server's hands (``Reply.cut_mid_record`` sends part
of a record) and a client that never completes a handshake holds up nothing but its own thread.

    with LocalProtocolServer() as server:
        server.add_reply(Reply(b"HTTP/1.1 200 OK\\r\\n..."))
        client = quorixproto.connect(server.url)
        ...
        server.wait_for_requests(1)
        assert server.requests[0].body == b"MATCH (n) RETURN n"
"""

from __future__ import annotations

import select
import socket
import ssl
import threading
from collections import deque
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field

from quorixproto.testing import encoder, wire

__all__ = ["LocalProtocolServer", "Reply", "RecordedRequest", "Connection", "server_url"]

# Upper bound for waits on the server's own threads; reaching it means a test is broken, it is
# never part of how a test synchronises.
_WAIT_LIMIT_SECONDS = 30.0

# How much of a query the answer to an unscripted request shows.
_SHOWN_QUERY_CHARACTERS = 100


def server_url(host: str, port: int, tls: bool = False) -> str:
    """``http://127.0.0.1:9000/``, ``http://[::1]:9000/``, ``https://...`` for TLS: the URL a
    client connects to the server at ``host`` and ``port`` with."""
    shown = f"[{host}]" if ":" in host else host
    return f"{'https' if tls else 'http'}://{shown}:{port}/"


def unscripted_reply(request: RecordedRequest) -> Reply:
    """The answer to a request that found nothing scripted: a query failed with an
    EXEC_ERROR that says so, showing the start of the query, and how to script a reply. The
    connection stays open, as after any failed query."""
    query = request.body.decode("utf-8", "replace")
    if len(query) > _SHOWN_QUERY_CHARACTERS:
        query = query[:_SHOWN_QUERY_CHARACTERS] + "..."
    text = (f"No reply was scripted for the query {query!r}: add one with add_result() or "
            "add_reply(), or set one for every query with set_default_reply()")
    return Reply(wire.chunked_response(
        encoder.error_messages(encoder.QueryStatus.EXEC_ERROR, text)))


@dataclass
class Reply:
    """One scripted answer to one request.

    data:        the bytes to send.
    piece_size:  send the bytes in pieces of this many bytes (1 = one byte at a time); None sends
                 them in one call.
    close_after: send only this many bytes of ``data``, then close the connection.
    stall:       after sending ``data`` (by default nothing, so a server that never answers;
                 a partial response makes one that falls silent mid-response), send nothing
                 more and keep the connection open until the client closes it (which
                 ``closed_by_peer`` records) or the server is reset or stops.
    keep_open:   after sending, keep reading further requests on this connection (keep-alive);
                 when False the connection is closed after the reply.
    pause_after: send this many bytes of ``data`` (all of it when it is shorter), then wait for
                 ``resume()`` of the server before sending the rest; see ``resume`` for which
                 call releases which reply.
    piece_interval: seconds to wait between consecutive pieces (with ``piece_size``), to play
                 a slow but steady server; at a pause the pause takes the place of the interval.
    cut_mid_record: with ``close_after`` on a TLS server: after the first ``close_after``
                 bytes, send the start of the record that would carry the rest of ``data`` (its
                 header and half of its encrypted body), then close, so that the connection
                 ends in the middle of a TLS record. The rest must not be empty.
    parts:       for a reply too large to hold in memory: a callable returning an iterable of
                 bytes, sent one after the other once ``data`` has been sent (with its pieces
                 and pause), each made only when the one before has gone out. Called anew for
                 every request the reply answers (a ``default_reply`` answers many); an
                 exception it raises is recorded in ``errors`` and closes the connection. Not
                 with ``close_after``.

    Over TLS each piece (or the whole data) is written as its own records, of at most 16 KiB.
    A connection the server ends after a whole reply (``keep_open=False``) gets a TLS
    close_notify first; one cut short (``close_after``) or ended by ``reset()``
    or ``stop()`` is closed without one.

    ``reset()`` and ``stop()`` of the server end a stall, a pause and a piece interval early; the
    connection is then closed.
    """

    data: bytes = b""
    piece_size: int | None = None
    close_after: int | None = None
    stall: bool = False
    keep_open: bool = True
    pause_after: int | None = None
    piece_interval: float | None = None
    cut_mid_record: bool = False
    parts: Callable[[], Iterable[bytes]] | None = None

    def __post_init__(self) -> None:
        if self.parts is not None and self.close_after is not None:
            raise ValueError("parts cannot be combined with close_after")
        if self.cut_mid_record and (self.close_after is None
                                    or self.close_after >= len(self.data)):
            raise ValueError("cut_mid_record needs close_after to leave some of data unsent")


@dataclass
class RecordedRequest:
    """One HTTP request exactly as received."""

    raw: bytes
    head: bytes
    body: bytes

    @property
    def request_line(self) -> bytes:
        return self.head.split(b"\r\n", 1)[0]

    @property
    def headers(self) -> list[tuple[bytes, bytes]]:
        lines = self.head.split(b"\r\n")[1:]
        result = []
        for line in lines:
            if not line:
                continue
            name, _, value = line.partition(b":")
            result.append((name, value.strip()))
        return result


@dataclass
class Connection:
    """A connection the server accepted; ``closed_by_peer`` is set when the client hangs up,
    ``closed`` once the server has closed its end (after either side ended it)."""

    peer: tuple
    closed_by_peer: threading.Event = field(default_factory=threading.Event)
    closed: threading.Event = field(default_factory=threading.Event)


class _MalformedRequest(Exception):
    pass


class _ScriptError(Exception):
    """A reply that this server cannot deliver as scripted."""


class _PlainChannel:
    """The bytes of a connection as they are."""

    def __init__(self, sock: socket.socket) -> None:
        self._sock = sock

    def handshake(self) -> None:
        pass

    def recv(self) -> bytes:
        return self._sock.recv(65536)

    def send(self, data: bytes) -> None:
        self._sock.sendall(data)

    def send_part_of_record(self, data: bytes) -> None:
        raise _ScriptError("cut_mid_record needs a TLS server")

    def close_notify(self) -> None:
        pass


class _TlsChannel:
    """The bytes of a connection through TLS: an ``ssl.SSLObject`` that reads the socket's bytes
    from one memory buffer and leaves the bytes to send in another, which this class writes to
    the socket. Blocking like the plain channel; used by the connection's thread only."""

    def __init__(self, sock: socket.socket, context: ssl.SSLContext) -> None:
        self._sock = sock
        self._incoming = ssl.MemoryBIO()
        self._outgoing = ssl.MemoryBIO()
        self._tls = context.wrap_bio(self._incoming, self._outgoing, server_side=True)

    def _flush(self) -> None:
        data = self._outgoing.read()
        if data:
            self._sock.sendall(data)

    def _fill(self) -> None:
        """Moves the next bytes the socket receives into the TLS object (the end of the
        stream, when the client has closed)."""
        data = self._sock.recv(65536)
        if data:
            self._incoming.write(data)
        else:
            self._incoming.write_eof()

    def handshake(self) -> None:
        """Completes the handshake; raises ``ssl.SSLError`` (an ``OSError``) when it fails,
        after sending the alert that tells the client why."""
        while True:
            try:
                self._tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                self._fill()
            except ssl.SSLError:
                self._flush()
                raise
        self._flush()  # the last flight, and TLS 1.3 session tickets

    def recv(self) -> bytes:
        """The next decrypted bytes; empty once the client has closed (with or without a
        close_notify)."""
        while True:
            try:
                data = self._tls.read(65536)
                self._flush()
                return data
            except ssl.SSLWantReadError:
                self._fill()
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return b""

    def send(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            written = self._tls.write(view)
            view = view[written:]
        self._flush()

    def send_part_of_record(self, data: bytes) -> None:
        """Sends the 5-byte header of the record carrying (at most 256 bytes of) ``data`` and
        half of its encrypted body."""
        self._tls.write(data[:256])
        record = self._outgoing.read()
        body_length = int.from_bytes(record[3:5], "big")
        self._sock.sendall(record[:5 + body_length // 2])

    def close_notify(self) -> None:
        """Sends the TLS close_notify alert (not waiting for the client's)."""
        try:
            self._tls.unwrap()
        except ssl.SSLError:  # SSLWantReadError: the client's close_notify has not come
            pass
        self._flush()


@dataclass(frozen=True)
class _Turn:
    """What a reply is sent under, fixed when its request is recorded: the script generation
    (a later ``reset()`` ends the reply's waits) and, for a pausing reply, its pause number."""

    generation: int
    pause_number: int | None


class LocalProtocolServer:
    """Threaded TCP server on 127.0.0.1 (or ::1) with scripted replies.

    Usable as a context manager; ``start()`` / ``stop()`` do the same by hand. Replies queued with
    ``add_reply`` are consumed one per request, in order, across all connections. A request that
    finds no queued reply is answered by the reply set for its query (its body) with
    ``set_reply_for``, every time it comes, else by ``default_reply`` when set; otherwise by a
    failed query whose error (``EXEC_ERROR: No reply was scripted for the query 'MATCH ...':
    add one with add_result() or add_reply(), or set one for every query with
    set_default_reply()``) says so, the connection staying open.

    ``tls``: a server-side context (``ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)`` with its
    certificate loaded, and whatever else the test wants of the server: a CA to require client
    certificates, the protocol versions, the ciphers); None (the default) serves plain TCP.
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 0, *,
                 tls: ssl.SSLContext | None = None):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, port))
        self._listener.listen(64)
        # Connections are accepted only under the lock, and never block: reset() takes those
        # still waiting in the backlog, which a previous test made, so that none of them is
        # counted for the next one.
        self._listener.setblocking(False)
        self._host = host
        self._port = self._listener.getsockname()[1]
        self._tls = tls
        self._lock = threading.Condition()
        self._replies: deque[Reply] = deque()
        self._stopping = threading.Event()
        self._threads: list[threading.Thread] = []
        self._open_sockets: set[socket.socket] = set()
        self.default_reply: Reply | None = None
        # Replies by request body, for requests that find no queued reply (set_reply_for).
        self._replies_for: dict[bytes, Reply] = {}
        # Called (on the connection's thread) after each request has been recorded.
        self.on_request = None
        self._generation = 0  # advanced by reset(); ends the stalls of earlier scripts
        # Pausing replies are numbered 1, 2, ... as their requests arrive; number n may send
        # the rest of its data once _pauses_released >= n (see resume()).
        self._pauses_taken = 0
        self._pauses_released = 0
        self.requests: list[RecordedRequest] = []
        self.connections: list[Connection] = []
        self.errors: list[BaseException] = []
        self._accept_thread: threading.Thread | None = None

    # -- lifecycle -----------------------------------------------------------------------------

    @property
    def host(self) -> str:
        return self._host

    @property
    def port(self) -> int:
        """The port the server listens on."""
        return self._port

    @property
    def url(self) -> str:
        """The server's URL, for ``quorixproto.connect(server.url)``: ``http://127.0.0.1:PORT/``
        (an IPv6 address in brackets; ``https`` when the server speaks TLS)."""
        return server_url(self._host, self._port, self._tls is not None)

    @property
    def tls(self) -> ssl.SSLContext | None:
        """The context the server speaks TLS with, or None for plain TCP."""
        return self._tls

    def start(self) -> "LocalProtocolServer":
        self._accept_thread = threading.Thread(target=self._accept_loop, daemon=True,
                                               name="quorix-local-server")
        self._accept_thread.start()
        return self

    def reset(self) -> None:
        """Forgets everything scripted and recorded, closes open connections and ends stalls,
        so that one running server can serve test after test."""
        with self._lock:
            for sock, _ in self._take_waiting_connections():
                sock.close()
            self._replies.clear()
            self.requests.clear()
            self.connections.clear()
            self.errors.clear()
            self.default_reply = None
            self._replies_for.clear()
            self.on_request = None
            self._generation += 1
            self._pauses_taken = self._pauses_released = 0
            sockets = list(self._open_sockets)
            self._lock.notify_all()
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stop(self) -> None:
        self._stopping.set()
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        with self._lock:
            sockets = list(self._open_sockets)
            self._lock.notify_all()
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if self._accept_thread is not None:
            self._accept_thread.join(_WAIT_LIMIT_SECONDS)
        for thread in list(self._threads):
            thread.join(_WAIT_LIMIT_SECONDS)

    def __enter__(self) -> "LocalProtocolServer":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()

    # -- scripting -----------------------------------------------------------------------------

    def add_reply(self, *replies: Reply | bytes) -> None:
        with self._lock:
            for reply in replies:
                self._replies.append(reply if isinstance(reply, Reply) else Reply(reply))

    def set_reply_for(self, query: str | bytes, reply: Reply | bytes | None) -> None:
        """Answers every request whose body is ``query`` (a str is sent as its UTF-8 bytes)
        with ``reply`` when no queued reply is left for it; None forgets the reply. Requests
        from many clients then get their own answers whatever the order they arrive in."""
        body = query.encode() if isinstance(query, str) else query
        with self._lock:
            if reply is None:
                self._replies_for.pop(body, None)
            else:
                self._replies_for[body] = reply if isinstance(reply, Reply) else Reply(reply)

    def resume(self) -> None:
        """Releases paused replies (``Reply.pause_after``).

        Pausing replies are numbered in the order their requests arrive. A call releases every
        pausing reply whose request has arrived and that has not been released yet, whether it
        is paused already or still sending the bytes before its pause point. When there is no
        such reply, the call releases the next pausing reply in advance, which then passes its
        pause point without stopping. So a call is never lost to a reply that has not reached
        its pause point yet, and each call releases at least one reply that no earlier call
        released. ``reset()`` forgets the calls made before it and the numbering starts again.
        """
        with self._lock:
            self._pauses_released = max(self._pauses_released + 1, self._pauses_taken)
            self._lock.notify_all()

    def wait_for_requests(self, count: int) -> list[RecordedRequest]:
        """Blocks until at least ``count`` requests have been recorded; returns them."""
        with self._lock:
            if not self._lock.wait_for(lambda: len(self.requests) >= count, _WAIT_LIMIT_SECONDS):
                raise TimeoutError(f"server saw {len(self.requests)} requests, expected {count}")
            return list(self.requests)

    def wait_for_connections(self, count: int) -> list[Connection]:
        """Blocks until at least ``count`` connections have been accepted; returns them."""
        with self._lock:
            if not self._lock.wait_for(lambda: len(self.connections) >= count,
                                       _WAIT_LIMIT_SECONDS):
                raise TimeoutError(
                    f"server saw {len(self.connections)} connections, expected {count}")
            return list(self.connections)

    # -- serving -------------------------------------------------------------------------------

    def _take_waiting_connections(self) -> list[tuple[socket.socket, tuple]]:
        """The connections waiting in the listener's backlog (called with the lock held)."""
        taken = []
        while True:
            try:
                sock, peer = self._listener.accept()
            except OSError:  # none waiting (BlockingIOError), or the listener shut down
                return taken
            sock.setblocking(True)
            taken.append((sock, peer))

    def _accept_loop(self) -> None:
        while not self._stopping.is_set():
            try:
                select.select([self._listener], [], [])
                with self._lock:
                    accepted = self._take_waiting_connections()
                    threads = []
                    for sock, peer in accepted:
                        connection = Connection(peer)
                        thread = threading.Thread(target=self._serve, args=(sock, connection),
                                                  daemon=True)
                        self.connections.append(connection)
                        self._open_sockets.add(sock)
                        self._threads.append(thread)
                        threads.append(thread)
                    self._lock.notify_all()
            except (OSError, ValueError):
                return  # the listener was shut down or closed: the server stops
            for thread in threads:
                thread.start()

    def _serve(self, sock: socket.socket, connection: Connection) -> None:
        buffered = b""
        channel = _PlainChannel(sock) if self._tls is None else _TlsChannel(sock, self._tls)
        try:
            channel.handshake()
            while not self._stopping.is_set():
                request, buffered = self._read_request(channel, buffered)
                if request is None:
                    connection.closed_by_peer.set()
                    return
                with self._lock:
                    self.requests.append(request)
                    reply = (self._replies.popleft() if self._replies
                             else self._replies_for.get(request.body, self.default_reply))
                    if reply is None:
                        reply = unscripted_reply(request)
                    turn = self._take_turn(reply)
                    self._lock.notify_all()
                if self.on_request is not None:
                    self.on_request()
                if not self._send_reply(channel, reply, turn, sock, connection):
                    return
                if not reply.keep_open:
                    channel.close_notify()
                    return
        except (_MalformedRequest, _ScriptError) as error:
            self.errors.append(error)
        except OSError:  # ssl.SSLError included: a failed handshake, a broken record
            connection.closed_by_peer.set()
        finally:
            with self._lock:
                self._open_sockets.discard(sock)
            sock.close()
            connection.closed.set()

    def _read_request(self, channel: _PlainChannel | _TlsChannel,
                      buffered: bytes) -> tuple[RecordedRequest | None, bytes]:
        while b"\r\n\r\n" not in buffered:
            data = channel.recv()
            if not data:
                if buffered:
                    raise _MalformedRequest(
                        f"connection closed inside a request head: {buffered!r}")
                return None, b""
            buffered += data
        head, _, rest = buffered.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(rest) < length:
            data = channel.recv()
            if not data:
                raise _MalformedRequest("connection closed inside a request body")
            rest += data
        body, remaining = rest[:length], rest[length:]
        raw = head + b"\r\n\r\n" + body
        return RecordedRequest(raw=raw, head=head, body=body), remaining

    def _take_turn(self, reply: Reply) -> _Turn:
        """The turn of a reply just taken for a request; call with the lock held."""
        pause_number = None
        if reply.pause_after is not None:
            self._pauses_taken += 1
            pause_number = self._pauses_taken
        return _Turn(self._generation, pause_number)

    def _send_reply(self, channel: _PlainChannel | _TlsChannel, reply: Reply,
                    turn: _Turn, sock: socket.socket, connection: Connection) -> bool:
        """Delivers one reply; False when the connection must end afterwards."""
        data = reply.data if reply.close_after is None else reply.data[:reply.close_after]
        if reply.pause_after is None:
            if not self._send_pieces(channel, data, reply, turn):
                return False
        else:
            before, after = data[:reply.pause_after], data[reply.pause_after:]
            if not (self._send_pieces(channel, before, reply, turn)
                    and self._wait_for_resume(turn)
                    and self._send_pieces(channel, after, reply, turn)):
                return False
        if reply.parts is not None and not self._send_parts(channel, reply, turn):
            return False
        if reply.cut_mid_record:
            channel.send_part_of_record(reply.data[reply.close_after:])
            return False
        if reply.stall:
            self._stall(sock, connection, turn)
            return False
        return reply.close_after is None

    def _stall(self, sock: socket.socket, connection: Connection, turn: _Turn) -> None:
        """Sends nothing more until the client closes the connection (recorded as
        ``closed_by_peer``, so that a test sees a cancelled query end) or the server is reset or
        stopped, which shut the socket down and so end the wait too. Whatever the client sends
        meanwhile is read and dropped."""
        try:
            while sock.recv(65536):
                pass
        except OSError:
            pass
        if not self._stopping.is_set() and self._generation == turn.generation:
            connection.closed_by_peer.set()

    def _send_pieces(self, channel: _PlainChannel | _TlsChannel, data: bytes, reply: Reply,
                     turn: _Turn) -> bool:
        """Sends ``data`` in the reply's pieces, waiting its piece interval between two pieces;
        False when a reset or stop ended the wait."""
        step = reply.piece_size or max(len(data), 1)
        for offset in range(0, len(data), step):
            if offset and reply.piece_interval and not self._wait_until(
                    lambda: False, turn, timeout=reply.piece_interval):
                return False
            channel.send(data[offset:offset + step])
        return True

    def _send_parts(self, channel: _PlainChannel | _TlsChannel, reply: Reply,
                    turn: _Turn) -> bool:
        """Sends what ``reply.parts`` makes, part by part; False when a reset or stop came
        first, or when making a part failed (the failure is recorded)."""
        try:
            parts = iter(reply.parts())
        except Exception as error:
            return self._part_failed(error)
        while True:
            try:
                part = next(parts, None)
            except Exception as error:  # an OSError here is the producer's, not the socket's
                return self._part_failed(error)
            if part is None:
                return True
            if self._stopping.is_set() or self._generation != turn.generation:
                return False
            channel.send(part)

    def _part_failed(self, error: Exception) -> bool:
        with self._lock:
            self.errors.append(error)
        return False

    def _wait_for_resume(self, turn: _Turn) -> bool:
        return self._wait_until(lambda: self._pauses_released >= turn.pause_number, turn)

    def _wait_until(self, released, turn: _Turn, timeout: float | None = None) -> bool:
        """Waits until ``released()`` holds or ``timeout`` seconds have passed (True), or until
        the server is reset or stopped (False), whichever comes first."""
        def ended() -> bool:
            return self._stopping.is_set() or self._generation != turn.generation

        with self._lock:
            self._lock.wait_for(lambda: ended() or released(), timeout)
            return not ended()
