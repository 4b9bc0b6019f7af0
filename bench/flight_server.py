"""The benchmark's Arrow Flight peer: a ``pyarrow.flight`` server holding every workload's
table, for a client that reads it with ``do_get(Ticket(key)).read_all()``.

It runs inside the replay server's process (``replay_server.py`` starts it when pyarrow has
Flight), listening on 127.0.0.1 only, so that it holds the very tables the Arrow IPC peer is
sent: each is read, without a copy, from the same IPC stream bytes (record batches of
``workloads.ARROW_BATCH_ROWS`` rows), and streamed from memory by Flight's own gRPC threads, with
no Python code per batch. Its client (``FlightPeerProcess``) runs in a process of its own too.
"""

from __future__ import annotations

import multiprocessing
import signal
import threading


def available() -> bool:
    """Whether this pyarrow has Flight (a build may leave it out)."""
    try:
        import pyarrow.flight  # noqa: F401
    except ImportError:
        return False
    return True


def start() -> "FlightPeerServer":
    """A Flight server listening on a free port of 127.0.0.1 (serving as soon as it is made)."""
    return _server_class()("grpc://127.0.0.1:0")


def _server_class():
    import pyarrow
    import pyarrow.flight as flight

    class FlightPeerServer(flight.FlightServerBase):
        """Answers ``do_get`` with the table of the workload the ticket names."""

        def __init__(self, location: str) -> None:
            super().__init__(location)
            self._lock = threading.Lock()
            self._tables: dict[bytes, object] = {}

        def set_streams(self, streams: dict[str, bytes]) -> None:
            """Holds, per workload key, the table of its Arrow IPC stream (replacing all)."""
            tables = {key.encode(): pyarrow.ipc.open_stream(pyarrow.py_buffer(data)).read_all()
                      for key, data in streams.items()}
            with self._lock:
                self._tables = tables

        def do_get(self, context, ticket):
            with self._lock:
                table = self._tables.get(ticket.ticket)
            if table is None:
                raise KeyError(f"no table for ticket {ticket.ticket!r}")
            return flight.RecordBatchStream(table)

    return FlightPeerServer


class FlightPeerClient:
    """Reads a workload's table from the Flight peer and converts it as each route needs."""

    def __init__(self, host: str, port: int) -> None:
        import pyarrow.flight as flight
        self._flight = flight
        self._client = flight.connect(f"grpc://{host}:{port}")

    def read_table(self, key: str):
        """The workload's table, as Flight delivers it (``do_get().read_all()``)."""
        return self._client.do_get(self._flight.Ticket(key.encode())).read_all()

    def close(self) -> None:
        self._client.close()


class Timed:
    """A route's result with the seconds it took, timed where it ran."""

    def __init__(self, seconds: float, value) -> None:
        self.seconds = seconds
        self.value = value


def _client_main(pipe, host: str, port: int) -> None:
    import gc
    import time

    import bench
    import pyarrow
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    client = FlightPeerClient(host, port)
    routes = {
        "table": client.read_table,
        "data": lambda key: bench.table_data(pyarrow, client.read_table(key)),
        "pandas": lambda key: bench.nullable_pandas(client.read_table(key)),
    }
    while True:
        try:
            command, *args = pipe.recv()
        except EOFError:  # the driver is gone
            command = "stop"
        if command == "stop":
            client.close()
            return
        route, key, keep = args
        try:
            gc.collect()
            started = time.perf_counter()
            result = routes[route](key)
            seconds = time.perf_counter() - started
            pipe.send(("ok", seconds, result if keep else None))
            del result
        except Exception as error:  # reported to the driver
            pipe.send(("error", repr(error), None))


class FlightPeerProcess:
    """The Flight peer's client in a process of its own, which times each route it is asked to
    run there: in the driver's process, gRPC's threads slowed the sides measured after a
    Flight call, query_stream() read as Arrow most (stream/arrow on optional int64: 0.67 with
    the Flight sides in a rotation after the others, 0.84 with one do_get per workload alone,
    0.95-1.00 with no Flight client in the process)."""

    def __init__(self, host: str, port: int) -> None:
        context = multiprocessing.get_context("spawn")
        self._pipe, child = context.Pipe()
        self._process = context.Process(target=_client_main, args=(child, host, port),
                                        name="quorix-bench-flight-client")
        self._process.start()
        child.close()

    def run(self, route: str, key: str, keep: bool = False) -> Timed:
        """Runs ``route`` ("table": ``do_get().read_all()``; "data": then converted as the IPC
        peer converts; "pandas": then ``to_pandas`` with int64 as Int64) on ``key``'s table;
        the result comes back only with ``keep``."""
        self._pipe.send(("run", route, key, keep))
        if not self._pipe.poll(300):
            raise TimeoutError(f"Flight client did not run {route} on {key} in time")
        status, value, result = self._pipe.recv()
        if status != "ok":
            raise RuntimeError(f"Flight client failed to run {route} on {key}: {value}")
        return Timed(value, result)

    def close(self) -> None:
        try:
            self._pipe.send(("stop",))
        except (BrokenPipeError, OSError):
            pass
        self._process.join(30)
        if self._process.is_alive():
            self._process.kill()
            self._process.join()
