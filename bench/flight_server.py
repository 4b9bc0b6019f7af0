"""The benchmark's Arrow Flight peer: a ``pyarrow.flight`` server holding every workload's
table, for a client that reads it with ``do_get(Ticket(key)).read_all()``.

It runs inside the replay server's process (``replay_server.py`` starts it when pyarrow has
Flight), listening on 127.0.0.1 only, so that it holds the very tables the Arrow IPC peer is
sent: each is read, without a copy, from the same IPC stream bytes (record batches of
``workloads.ARROW_BATCH_ROWS`` rows), and streamed from memory by Flight's own gRPC threads, with
no Python code per batch.
"""

from __future__ import annotations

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
