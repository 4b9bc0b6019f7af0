"""Peak memory of a client facing responses that ask for far more memory than they send, with and
without set_max_result_bytes. Each case runs in a fresh process, so that its peak resident memory
is its own; the server runs in another process still.

    python scripts/result_limit_figures.py [limit-MiB] [case...]      (default: 100, all cases)

Cases:
  constants  10,000 Null constants beside one 10,000-row column (about 130 KB on the wire):
             every constant becomes a list of 10,000 items.
  stream     a server that sends 10,000-row dataframes without end; without a limit the query
             is cancelled once the client has grown by 1 GiB.
  arrow-string, arrow-embedding, arrow-list
             a 100 KB String, Embedding or List constant beside 5,000 rows, through
             query_arrow(): Arrow repeats the value on every row.
  arrow-empty
             20,000 dataframes without rows, of 100 columns each, through query_arrow().
  arrow-small
             2,000 dataframes of one row, of 100 columns each, through query_arrow(): 200,000
             arrays of one value.
  query-entities
             2,000,000 entity-list entries (500,000 rows of 4), through query(): a dict and an
             int per entry.
"""

import multiprocessing
import resource
import socket
import sys
import threading
import time

from quorixproto import QuorixProtoClient, ResultTooLargeError
from quorixproto.testing import LocalProtocolServer, Reply, wire
from quorixproto.testing.encoder import (
    EMBEDDING, ENTITY_LIST, INT64, LIST, NULL, STRING, Column, Constant, MessageType,
    chunk_end_payload, data_stream, end_payload, header_payload, node, response_messages,
)

ROWS = 10_000
UNLIMITED_GROWTH_CAP = 2**30


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def peak_rss_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def constants_response() -> bytes:
    frame = [Column("n", INT64, list(range(ROWS)))] + [Constant(f"c{i}", NULL)
                                                       for i in range(10_000)]
    return wire.chunked_response(response_messages(frame))


def arrow_constant_response(value_type, value) -> bytes:
    frame = [Column("n", INT64, list(range(5_000))), Constant("c", value_type, value)]
    return wire.chunked_response(response_messages(frame))


def empty_dataframes_response() -> bytes:
    """One header of 100 columns, then 20,000 dataframes that end before any data."""
    frame = [Column(f"c{i}", INT64, []) for i in range(100)]
    return wire.chunked_response([(MessageType.CHUNK_HEADER, header_payload(frame))] +
                                 [(MessageType.CHUNK_END, chunk_end_payload())] * 20_000 +
                                 [(MessageType.END, end_payload(0.0))])


def small_dataframes_response() -> bytes:
    frame = [Column(f"c{i}", INT64, [i]) for i in range(100)]
    return wire.chunked_response(response_messages(*[frame] * 2_000))


def entity_lists_response() -> bytes:
    rows = [[node(2**40 + 4 * row + i) for i in range(4)] for row in range(500_000)]
    return wire.chunked_response(response_messages([Column("path", ENTITY_LIST, rows)]))


# Cases answered by the local server: their response, and the method that reads it.
SERVED_CASES = {
    "constants": (constants_response, "query"),
    "arrow-string": (lambda: arrow_constant_response(STRING, "x" * 100_000), "query_arrow"),
    "arrow-embedding": (lambda: arrow_constant_response(EMBEDDING, [0.5] * 25_000),
                        "query_arrow"),
    "arrow-list": (lambda: arrow_constant_response(LIST, ["x" * 100_000]), "query_arrow"),
    "arrow-empty": (empty_dataframes_response, "query_arrow"),
    "arrow-small": (small_dataframes_response, "query_arrow"),
    "query-entities": (entity_lists_response, "query"),
}


def serve_endless_stream(listener: socket.socket) -> None:
    """Answers one request with one header, then dataframes for as long as the client reads."""
    frame = [Column("n", INT64, list(range(ROWS)))]
    dataframe = wire.chunk(wire.message(MessageType.CHUNK_DATA, data_stream(frame).data)) + \
        wire.chunk(wire.message(MessageType.CHUNK_END, chunk_end_payload()))
    connection, _ = listener.accept()
    request = b""
    while b"\r\n\r\n" not in request:
        request += connection.recv(65536)
    connection.sendall(wire.response_head() +
                       wire.chunk(wire.message(MessageType.CHUNK_HEADER, header_payload(frame))))
    burst = dataframe * 64
    try:
        while True:
            connection.sendall(burst)
    except OSError:
        pass


def run_case(case: str, limit: int | None) -> None:
    method = "query"
    if case in SERVED_CASES:
        method = SERVED_CASES[case][1]
        server = LocalProtocolServer(mode="process").start()
        # Encoded in another process, so that the encoder's objects count in no peak here.
        import subprocess
        response = subprocess.run([sys.executable, __file__, "build", case], check=True,
                                  stdout=subprocess.PIPE).stdout
        server.add_reply(Reply(response))
        address = (server.host, server.port)
        wire_bytes = len(response)
    else:
        listener = socket.create_server(("127.0.0.1", 0))
        multiprocessing.Process(target=serve_endless_stream, args=(listener,), daemon=True).start()
        address = ("127.0.0.1", listener.getsockname()[1])
        wire_bytes = None
    client = QuorixProtoClient(address[0], str(address[1]))
    client.set_max_result_bytes(limit)
    client.connect()
    start_rss = rss_bytes()
    stop = threading.Event()
    grown_at_cancel = []

    def cancel_when_grown() -> None:
        while not stop.wait(0.01):
            grown = rss_bytes() - start_rss
            if grown > UNLIMITED_GROWTH_CAP:
                grown_at_cancel.append(grown)
                client.cancel()
                return

    watcher = threading.Thread(target=cancel_when_grown, daemon=True)
    watcher.start()
    started = time.perf_counter()
    try:
        result = getattr(client, method)("q")
        columns = len(result["data"]) if method == "query" else len(result.column_names)
        outcome = f"{columns} columns returned"
    except ResultTooLargeError as error:
        outcome = f"ResultTooLargeError: {error}"
    except Exception as error:  # the cancellation of an unlimited stream
        grown = grown_at_cancel[0] if grown_at_cancel else rss_bytes() - start_rss
        outcome = f"{type(error).__name__} once grown by {grown / 2**20:.0f} MiB: {error}"
    elapsed = time.perf_counter() - started
    stop.set()
    if case in SERVED_CASES:
        server.stop()
    wire_text = f"{wire_bytes / 1000:.0f} KB on the wire, " if wire_bytes else ""
    limit_text = "no limit" if limit is None else f"limit {limit / 2**20:.0f} MiB"
    print(f"{case:15} {method:11} {limit_text:16} {wire_text}peak RSS {peak_rss_mib():.0f} MiB "
          f"(before the query {start_rss / 2**20:.0f} MiB), {elapsed:.2f} s: {outcome}", flush=True)


def main() -> None:
    if len(sys.argv) == 3 and sys.argv[1] == "build":
        sys.stdout.buffer.write(SERVED_CASES[sys.argv[2]][0]())
        return
    if len(sys.argv) == 4 and sys.argv[1] == "case":
        run_case(sys.argv[2], None if sys.argv[3] == "none" else int(sys.argv[3]))
        return
    import subprocess
    limit = int(sys.argv[1]) * 2**20 if len(sys.argv) > 1 else 100 * 2**20
    cases = sys.argv[2:] or [*SERVED_CASES, "stream"]
    for case in cases:
        for case_limit in ("none", str(limit)):
            subprocess.run([sys.executable, __file__, "case", case, case_limit], check=True)


if __name__ == "__main__":
    main()
