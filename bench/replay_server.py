"""The benchmark's server: a separate process that replays encoded responses from memory.

The benchmark driver starts it with ``ReplayServer``; it listens on 127.0.0.1 and answers every
HTTP request on a connection (keep-alive) by the request body, which names a workload:

    <key>          the workload's QuorixDB response (the client's query text is the key)
    raw:<key>      the same response bytes, for the bare socket client that measures the limit
    arrow:<key>    the same data as an Arrow IPC stream (no HTTP framing), for the peer

With the Arrow streams, and where pyarrow has Flight, the process also runs the Flight peer
(``flight_server.py``) on a port of its own (``flight_port``), holding the same streams' tables.

Responses are encoded when the driver asks for them (``prepare``, in worker processes), or
handed over ready-made (``add``), before any timing, and sent with one ``sendall`` from memory.
Given a certificate chain, the server also listens on a second port for TLS (Python's ``ssl``,
at least TLS 1.2, ECDHE with AES-GCM for TLS 1.2; TLS 1.3's suites are all AEAD with (EC)DHE)
and serves the same responses there; it notes each TLS connection's negotiated version and
cipher (``tls_sessions``) and the thread CPU time of each ``sendall`` (``send_times``), which
tells whether its own encryption is what bounds a transfer. The server runs in its own process so that
its sending never competes with the measured client for the interpreter.
"""

from __future__ import annotations

import concurrent.futures
import multiprocessing
import os
import signal
import socket
import ssl
import threading
import time

import flight_server
import workloads

_WAIT_SECONDS = 900.0  # encoding everything takes about a minute on an idle machine


class _Responses:
    def __init__(self) -> None:
        self.by_body: dict[bytes, bytes] = {}
        self.lock = threading.Lock()
        # (TLS version, cipher name, secret bits) of every TLS connection, in accept order.
        self.sessions: list[tuple[str, str, int]] = []
        # (over TLS, request body) -> (wall seconds, thread CPU seconds) of each response sent.
        self.sent: dict[tuple[bool, bytes], list[tuple[float, float]]] = {}

    def set(self, encoded: dict[str, workloads.Encoded]) -> None:
        table = {}
        for key, item in encoded.items():
            table[key.encode()] = item.response
            table[b"raw:" + key.encode()] = item.response
            if item.arrow is not None:
                table[b"arrow:" + key.encode()] = item.arrow
        with self.lock:
            self.by_body = table

    def add(self, responses: dict[str, bytes]) -> None:
        """Serves ready responses beside those held, each under its key and under raw:<key>."""
        with self.lock:
            table = dict(self.by_body)
            for key, response in responses.items():
                table[key.encode()] = table[b"raw:" + key.encode()] = response
            self.by_body = table

    def get(self, body: bytes) -> bytes | None:
        with self.lock:
            return self.by_body.get(body)

    def note_sent(self, tls: bool, body: bytes, wall: float, cpu: float) -> None:
        with self.lock:
            self.sent.setdefault((tls, body), []).append((wall, cpu))

    def take_sent(self) -> dict[tuple[bool, bytes], list[tuple[float, float]]]:
        with self.lock:
            sent, self.sent = self.sent, {}
        return sent


def _read_request(conn: socket.socket, pending: bytearray) -> bytes | None:
    """The body of the next request on ``conn`` (None when the client closed)."""
    while b"\r\n\r\n" not in pending:
        data = conn.recv(65536)
        if not data:
            return None
        pending += data
    head_end = pending.index(b"\r\n\r\n") + 4
    length = 0
    for line in bytes(pending[:head_end]).split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(pending) < head_end + length:
        data = conn.recv(65536)
        if not data:
            return None
        pending += data
    body = bytes(pending[head_end:head_end + length])
    del pending[:head_end + length]
    return body


def _serve_connection(conn: socket.socket, responses: _Responses,
                      tls: ssl.SSLContext | None) -> None:
    # A response's last segment goes out at once instead of waiting for the previous ACK.
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    pending = bytearray()
    with conn:
        if tls is not None:
            try:
                conn = tls.wrap_socket(conn, server_side=True)
            except OSError:  # a client that gave up on the handshake; nothing to serve
                return
            version, cipher = conn.version(), conn.cipher()
            with responses.lock:
                responses.sessions.append((version, cipher[0], cipher[2]))
        with conn:
            while True:
                body = _read_request(conn, pending)
                if body is None:
                    return
                response = responses.get(body)
                if response is None:
                    conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                    continue
                wall, cpu = time.perf_counter(), time.thread_time()
                conn.sendall(memoryview(response))
                responses.note_sent(tls is not None, body, time.perf_counter() - wall,
                                    time.thread_time() - cpu)


def _accept_loop(listener: socket.socket, responses: _Responses,
                 tls: ssl.SSLContext | None) -> None:
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=_serve_connection, args=(conn, responses, tls),
                         daemon=True).start()


def _tls_context(cert_chain: str) -> ssl.SSLContext:
    """The server's TLS settings: the certificate and key in ``cert_chain`` (PEM), TLS 1.2 or
    1.3, and for TLS 1.2 only ECDHE key exchange with AES-GCM (TLS 1.3 negotiates its own
    AEAD suites, AES-GCM first when the client prefers it)."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers("ECDHE+AESGCM")
    context.load_cert_chain(cert_chain)
    return context


def _encode(groups, sizes: workloads.Sizes, message_bytes: int,
            with_arrow: bool) -> dict[str, workloads.Encoded]:
    """Encodes the groups' tasks in worker processes, as many as there are CPUs (at most 2:
    a numeric column's encoding holds a few GB of Python objects)."""
    tasks = workloads.encoding_tasks(groups)
    workers = max(1, min(2, os.cpu_count() or 1, len(tasks)))
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(workers, mp_context=context) as pool:
        results = list(pool.map(workloads.run_task, tasks, *zip(*[(sizes, message_bytes,
                                                                    with_arrow)] * len(tasks))))
    return workloads.assemble(results, sizes, message_bytes, with_arrow)


def _child_main(pipe, sizes: workloads.Sizes, message_bytes: int, with_arrow: bool,
                cert_chain: str | None) -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    responses = _Responses()
    listeners = [(socket.create_server(("127.0.0.1", 0)), None)]
    if cert_chain is not None:
        listeners.append((socket.create_server(("127.0.0.1", 0)), _tls_context(cert_chain)))
    for listener, tls in listeners:
        threading.Thread(target=_accept_loop, args=(listener, responses, tls),
                         daemon=True).start()
    flight = flight_server.start() if with_arrow and flight_server.available() else None
    pipe.send(([listener.getsockname()[1] for listener, _ in listeners],
               None if flight is None else flight.port))
    while True:
        try:
            command, *args = pipe.recv()
        except EOFError:  # the driver is gone
            command = "stop"
        if command == "stop":
            for listener, _ in listeners:
                listener.close()
            if flight is not None:
                flight.shutdown()
            try:
                pipe.send(None)
            except OSError:
                pass
            return
        if command == "tls_sessions":
            with responses.lock:
                pipe.send(("ok", list(responses.sessions)))
            continue
        if command == "send_times":
            pipe.send(("ok", responses.take_sent()))
            continue
        if command == "add":
            responses.add(args[0])
            pipe.send(("ok", None))
            continue
        if command == "prepare":
            try:
                responses.set({})  # free what was held before encoding more
                if flight is not None:
                    flight.set_streams({})
                encoded = _encode(args[0], sizes, message_bytes, with_arrow)
                responses.set(encoded)
                if flight is not None:
                    flight.set_streams({key: item.arrow for key, item in encoded.items()
                                        if item.arrow is not None})
                pipe.send(("ok", {key: {"response_bytes": len(item.response),
                                        "arrow_bytes": None if item.arrow is None
                                        else len(item.arrow),
                                        "rows": item.rows, "result_bytes": item.result_bytes,
                                        **item.extra}
                                  for key, item in encoded.items()}))
            except Exception as error:  # reported to the driver
                pipe.send(("error", repr(error)))


class ReplayServer:
    """The replay server process; ``prepare(group)`` encodes a group and returns, per workload
    key, the sizes of what it will send. With ``cert_chain`` (a PEM file holding the server's
    key and certificate chain) it serves the same responses over TLS on ``tls_port``. With the
    Arrow streams, ``flight_port`` is the Flight peer's port (None where pyarrow has no
    Flight)."""

    def __init__(self, sizes: workloads.Sizes, message_bytes: int, with_arrow: bool,
                 cert_chain: str | None = None) -> None:
        context = multiprocessing.get_context("spawn")
        self._pipe, child = context.Pipe()
        self._process = context.Process(
            target=_child_main, args=(child, sizes, message_bytes, with_arrow, cert_chain),
            name="quorix-bench-replay")
        self._process.start()
        child.close()
        if not self._pipe.poll(60):
            raise TimeoutError("replay server did not start")
        ports, self.flight_port = self._pipe.recv()
        self.port = ports[0]
        self.tls_port = ports[1] if cert_chain is not None else None
        self.host = "127.0.0.1"

    def prepare(self, groups) -> dict[str, dict]:
        """Encodes the workloads of ``groups`` (replacing what the server held before)."""
        groups = list(groups)
        self._pipe.send(("prepare", groups))
        if not self._pipe.poll(_WAIT_SECONDS):
            raise TimeoutError(f"replay server did not encode {groups} in time")
        status, value = self._pipe.recv()
        if status != "ok":
            raise RuntimeError(f"replay server failed to encode {groups}: {value}")
        return value

    def add(self, responses: dict[str, bytes]) -> None:
        """Serves ``responses`` (query text -> whole HTTP response, made by the caller) beside
        what the server holds; nothing is encoded in the server."""
        self._pipe.send(("add", responses))
        if not self._pipe.poll(60):
            raise TimeoutError("replay server did not take the responses in time")
        status, value = self._pipe.recv()
        if status != "ok":
            raise RuntimeError(f"replay server failed to take the responses: {value}")

    def tls_sessions(self) -> list[tuple[str, str, int]]:
        """(version, cipher, secret bits) of each TLS connection accepted so far."""
        return self._ask("tls_sessions")

    def send_times(self) -> dict[tuple[bool, bytes], list[tuple[float, float]]]:
        """Per (over TLS, request body), the wall and thread CPU seconds of each response sent
        since the last call."""
        return self._ask("send_times")

    def _ask(self, command: str):
        self._pipe.send((command,))
        if not self._pipe.poll(60):
            raise TimeoutError(f"replay server did not answer {command!r}")
        status, value = self._pipe.recv()
        if status != "ok":
            raise RuntimeError(f"replay server failed on {command!r}: {value}")
        return value

    def stop(self) -> None:
        try:
            self._pipe.send(("stop",))
            self._pipe.poll(30)
        except (BrokenPipeError, OSError):
            pass
        self._process.join(30)
        if self._process.is_alive():
            self._process.kill()
            self._process.join()

    def __enter__(self) -> "ReplayServer":
        return self

    def __exit__(self, *exc_info) -> None:
        self.stop()
