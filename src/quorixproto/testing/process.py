"""The local protocol server as tests use it, on threads of this process or in a child process.

``LocalProtocolServer`` runs the threaded server (``quorixproto.testing.server``) and offers its
API: scripted replies in, recorded requests and connections out. The client waits on its socket
without holding the GIL, so by default (``mode="thread"``) the server shares the test's
interpreter and each call goes straight to it. ``mode="process"`` runs the server in a child
process instead and sends each call over a pipe, which isolates the server from the test process:
for a test that sends signals, or that wants the server to outlive a crashing client. The child
is started with "spawn", so a script using that mode needs an ``if __name__ == "__main__":``
guard; the thread mode needs none and also runs from ``python -`` on standard input.
"""

from __future__ import annotations

import functools
import multiprocessing
import os
import signal
import ssl
import threading
from dataclasses import dataclass

from quorixproto.testing import encoder, wire
from quorixproto.testing.server import LocalProtocolServer as ThreadedProtocolServer
from quorixproto.testing.server import RecordedRequest, Reply, server_url

__all__ = ["LocalProtocolServer", "ConnectionInfo"]

# Where the server runs: on threads of this process, or in a child process.
MODES = ("thread", "process")

# Upper bound for any wait on the server; reaching it means a test is broken.
_WAIT_LIMIT_SECONDS = 30.0


@dataclass
class ConnectionInfo:
    """A connection the server accepted, as seen from the test process."""

    index: int
    peer: tuple
    _server: "LocalProtocolServer"

    def wait_closed_by_peer(self, timeout: float = _WAIT_LIMIT_SECONDS) -> bool:
        """True once the client has closed this connection (False if it has not within timeout)."""
        return self._server._call("closed", self.index, timeout)

    def wait_closed(self, timeout: float = _WAIT_LIMIT_SECONDS) -> bool:
        """True once the server has closed its end of this connection, after either side ended
        it (False if it has not within timeout)."""
        return self._server._call("closed_by_server", self.index, timeout)


def _child_main(conn, host: str, port: int) -> None:
    # The test process interrupts its own client with SIGINT; the child stays out of it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    server = ThreadedProtocolServer(host, port).start()
    conn.send((server.host, server.port))
    try:
        while True:
            command, *args = conn.recv()
            if command == "stop":
                break
            try:
                conn.send(("ok", _run(server, command, args)))
            except Exception as error:  # reported to the test process
                conn.send(("error", repr(error)))
    finally:
        server.stop()
        conn.send(("ok", None))


def _keep_interrupting(server: ThreadedProtocolServer, interrupt) -> None:
    """Calls ``interrupt()`` (which sends SIGINT to the test) now and every 0.2 s until the server
    is reset or stopped. Repeating covers a signal that lands just before the client blocks (it
    would wait for the next one); the signal is sent under the server's lock, so none is sent
    once reset() has returned."""
    def repeat():
        with server._lock:
            generation = server._generation
            while not server._stopping.is_set() and server._generation == generation:
                interrupt()
                server._lock.wait(0.2)

    threading.Thread(target=repeat, daemon=True).start()


def _run(server: ThreadedProtocolServer, command: str, args: list):
    if command == "add_reply":
        server.add_reply(*args[0])
        return None
    if command == "reset":
        server.reset()
        return None
    if command == "default_reply":
        server.default_reply = args[0]
        return None
    if command == "reply_for":
        server.set_reply_for(*args)
        return None
    if command == "requests":
        return server.wait_for_requests(args[0])
    if command == "connections":
        return [connection.peer for connection in server.wait_for_connections(args[0])]
    if command == "closed":
        index, timeout = args
        return server.connections[index].closed_by_peer.wait(timeout)
    if command == "closed_by_server":
        index, timeout = args
        return server.connections[index].closed.wait(timeout)
    if command == "errors":
        return [repr(error) for error in server.errors]
    if command == "resume":
        server.resume()
        return None
    if command == "interrupt_on_request":
        server.on_request = lambda: _keep_interrupting(server, args[0])
        return None
    raise ValueError(f"unknown server command {command!r}")


class _ServerOnThreads:
    """Runs the threaded server in this process; commands call it directly."""

    def __init__(self, host: str, port: int, tls: ssl.SSLContext | None = None):
        self._bind = (host, port)
        self._tls = tls
        self._server: ThreadedProtocolServer | None = None

    def start(self) -> tuple[str, int]:
        self._server = ThreadedProtocolServer(*self._bind, tls=self._tls).start()
        return self._server.host, self._server.port

    def stop(self) -> None:
        if self._server is not None:
            self._server.stop()
            self._server = None

    def call(self, command: str, args: list):
        try:
            return _run(self._server, command, args)
        except Exception as error:  # reported as the child process reports it
            raise RuntimeError(
                f"local protocol server failed on {command!r}: {error!r}") from error

    @staticmethod
    def interrupter():
        # The main thread, where Python runs signal handlers and where the client waits: a signal
        # sent to the process could be taken by a server thread and leave that wait running.
        return functools.partial(signal.pthread_kill, threading.main_thread().ident,
                                 signal.SIGINT)


class _ServerInChildProcess:
    """Runs the threaded server in a child process; commands travel over a pipe."""

    def __init__(self, host: str, port: int):
        self._bind = (host, port)
        self._conn = None
        self._process = None

    def start(self) -> tuple[str, int]:
        context = multiprocessing.get_context("spawn")
        self._conn, child_conn = context.Pipe()
        self._process = context.Process(target=_child_main, args=(child_conn, *self._bind),
                                        daemon=True, name="quorix-local-server")
        self._process.start()
        child_conn.close()
        if not self._conn.poll(_WAIT_LIMIT_SECONDS):
            raise TimeoutError("local protocol server did not start")
        return self._conn.recv()

    def stop(self) -> None:
        if self._process is None:
            return
        try:
            self._conn.send(("stop",))
            if self._conn.poll(_WAIT_LIMIT_SECONDS):
                self._conn.recv()
        except (BrokenPipeError, EOFError, OSError):
            pass
        self._process.join(_WAIT_LIMIT_SECONDS)
        if self._process.is_alive():
            self._process.kill()
            self._process.join()
        self._conn.close()
        self._process = None

    def call(self, command: str, args: list):
        self._conn.send((command, *args))
        if not self._conn.poll(_WAIT_LIMIT_SECONDS + 5):
            raise TimeoutError(f"local protocol server did not answer {command!r}")
        status, value = self._conn.recv()
        if status != "ok":
            raise RuntimeError(f"local protocol server failed on {command!r}: {value}")
        return value

    @staticmethod
    def interrupter():
        return functools.partial(os.kill, os.getpid(), signal.SIGINT)


class LocalProtocolServer:
    """A threaded protocol server on 127.0.0.1 (or ``::1``), on threads of this process
    (``mode="thread"``) or in a child process (``mode="process"``); see the module docstring.

    Usable as a context manager (``start()`` / ``stop()`` by hand); once started, ``host`` and
    ``port`` (an int) say where it listens, and ``url`` is its URL for ``quorixproto.connect``
    (``http://127.0.0.1:PORT/``). Replies queued with ``add_reply`` (or ``add_result``,
    ``add_error``) answer the requests in order; a request that finds none left gets the reply
    set for its query with ``set_reply_for``, else the default reply, else a failed query
    whose error says that no reply was scripted for it (``EXEC_ERROR: No reply was scripted
    for the query 'q': add one with add_result() or add_reply(), or set one for every query
    with set_default_reply()``). ``wait_for_requests(n)`` returns the first ``n`` requests once
    they have arrived. A failed command raises RuntimeError in both modes.

    ``tls``: a server-side ``ssl.SSLContext`` with the server's certificate loaded, to serve
    TLS (see ``ThreadedProtocolServer``); thread mode only, since a context cannot be sent to
    a child process. The attribute ``tls`` keeps it (None for plain TCP).
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 0, *, mode: str = "thread",
                 tls: ssl.SSLContext | None = None):
        if mode not in MODES:
            raise ValueError(f"mode must be one of {MODES}, not {mode!r}")
        if tls is not None and mode != "thread":
            raise ValueError("tls= needs mode='thread': an ssl.SSLContext cannot be sent to a "
                             "child process")
        self.mode = mode
        self.tls = tls
        self._backend: _ServerOnThreads | _ServerInChildProcess = (
            _ServerOnThreads(host, port, tls) if mode == "thread"
            else _ServerInChildProcess(host, port))
        self.host = host
        self.port = 0  # the port it listens on, once started

    @property
    def url(self) -> str:
        """``http://127.0.0.1:PORT/`` (an IPv6 address in brackets, ``https`` for a TLS
        server): the URL a client connects to this server with, once it is started."""
        return server_url(self.host, self.port, self.tls is not None)

    def start(self) -> "LocalProtocolServer":
        self.host, self.port = self._backend.start()
        return self

    def stop(self) -> None:
        self._backend.stop()

    def __enter__(self) -> "LocalProtocolServer":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()

    def _call(self, command: str, *args):
        return self._backend.call(command, list(args))

    # -- scripting -----------------------------------------------------------------------------

    def add_reply(self, *replies: Reply | bytes) -> None:
        self._call("add_reply", [r if isinstance(r, Reply) else Reply(r) for r in replies])

    def reset(self) -> None:
        """Forgets scripted replies, recorded requests and connections; closes open connections."""
        self._call("reset")

    def add_result(self, *dataframes, time: float | None = 0.0, split=None, seed: int = 0,
                   piece_size: int | None = None,
                   max_message_bytes: int | None = encoder.DEFAULT_MAX_MESSAGE_BYTES) -> None:
        """Queues a successful response carrying ``dataframes`` (each a list of
        ``encoder.Column`` / ``encoder.Constant``; values may be plain Python values or NumPy
        arrays) and END with ``time``. ``split`` chooses where each dataframe's data stream is
        cut into messages: None (one message), "all" (every legal cut point) or a number of
        random legal cut points drawn from ``seed``; further legal cuts keep every message
        within ``max_message_bytes`` (256 KiB by default, None for no limit; see
        ``encoder.response_messages``). ``piece_size`` sends the bytes in pieces."""
        messages = encoder.response_messages(*dataframes, time=time, split=split, seed=seed,
                                             max_message_bytes=max_message_bytes)
        self.add_reply(Reply(wire.chunked_response(messages), piece_size=piece_size))

    def add_error(self, status: int, text: str | bytes = b"") -> None:
        """Queues a response reporting a failed query (an ERROR message with status and text)."""
        self.add_reply(Reply(wire.chunked_response(encoder.error_messages(status, text))))

    def set_default_reply(self, reply: Reply | bytes | None) -> None:
        """The answer to requests that find no queued reply nor one set for their query (None:
        the failed query that says no reply was scripted)."""
        self._call("default_reply", reply if reply is None or isinstance(reply, Reply)
                   else Reply(reply))

    def set_reply_for(self, query: str | bytes, reply: Reply | bytes | None) -> None:
        """The answer to every request whose body is ``query`` (a str: its UTF-8 bytes) that
        finds no queued reply, as often as it comes, before the default reply; None forgets it.
        Clients that send their queries in no particular order (threads, processes) each get
        the answer to their own query."""
        self._call("reply_for", query, reply if reply is None or isinstance(reply, Reply)
                   else Reply(reply))

    def interrupt_on_request(self) -> None:
        """From now on, once a request has arrived, send SIGINT to this test process, again every
        0.2 s until ``reset()``. Install a SIGINT handler that tolerates the repeats. In thread
        mode the signal goes to the main thread, where Python handles signals."""
        self._call("interrupt_on_request", self._backend.interrupter())

    def resume(self) -> None:
        """Releases paused replies (``Reply.pause_after``): every pausing reply whose request has
        arrived and that no earlier call released, or, when there is none, the next pausing
        reply in advance. See ``ThreadedProtocolServer.resume``."""
        self._call("resume")

    def wait_for_requests(self, count: int) -> list[RecordedRequest]:
        return self._call("requests", count)

    @property
    def requests(self) -> list[RecordedRequest]:
        return self._call("requests", 0)

    def wait_for_connections(self, count: int) -> list[ConnectionInfo]:
        peers = self._call("connections", count)
        return [ConnectionInfo(i, peer, self) for i, peer in enumerate(peers)]

    @property
    def errors(self) -> list[str]:
        return self._call("errors")
