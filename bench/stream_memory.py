"""Peak memory and speed of query_stream over a response far larger than one dataframe.

    .venv/bin/python bench/stream_memory.py [gigabytes]      (default: 2)

A server process answers with one dataframe header and then the same dataframe (about 8 MB:
500,000 rows of int64 + float64, or 200,000 strings of 8-24 bytes + int64) until the response
holds the requested number of bytes. Each case runs in a fresh process that reads the stream to
its end, as dictionaries and as Arrow batches, and prints the peak resident memory it added over
its connected baseline (VmHWM after resetting it) against the target: 64 MiB + one dataframe.
"""

from __future__ import annotations

import multiprocessing
import socket
import sys
import time

import numpy as np

from quorixproto.testing import wire
from quorixproto.testing.encoder import (
    DOUBLE, INT64, STRING, Column, MessageType, data_stream, end_payload, header_payload,
    response_messages,
)

MIB = 1 << 20


def frame(kind: str) -> list:
    rng = np.random.default_rng(7)
    if kind == "numeric":
        rows = 500_000
        return [Column("i", INT64, rng.integers(-2**62, 2**62, rows)),
                Column("d", DOUBLE, rng.random(rows))]
    rows = 200_000
    words = ["".join(chr(97 + c) for c in rng.integers(0, 26, n)) for n in rng.integers(8, 25, rows)]
    return [Column("s", STRING, words), Column("i", INT64, rng.integers(0, 1000, rows))]


def serve(listener: socket.socket, kind: str, total: int, ready) -> None:
    columns = frame(kind)
    # One dataframe's data in messages of at most 1 MiB (cut at legal points), and its end.
    messages = response_messages(columns, time=None, max_message_bytes=MIB)[1:]
    dataframe = b"".join(wire.chunk(wire.message(t, p)) for t, p in messages)
    ready.set()  # encoded: the client may start its clock
    connection, _ = listener.accept()
    request = b""
    while b"\r\n\r\n" not in request:
        request += connection.recv(65536)
    connection.sendall(wire.response_head() +
                       wire.chunk(wire.message(MessageType.CHUNK_HEADER, header_payload(columns))))
    sent = 0
    try:
        while sent < total:
            connection.sendall(dataframe)
            sent += len(dataframe)
        connection.sendall(wire.chunk(wire.message(MessageType.END, end_payload(0.0))) +
                           wire.LAST_CHUNK)
        connection.recv(1)  # until the client closes
    except OSError:
        pass


def status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def run_case(kind: str, arrow: bool, total: int) -> None:
    listener = socket.create_server(("127.0.0.1", 0))
    ready = multiprocessing.Event()
    server = multiprocessing.Process(target=serve, args=(listener, kind, total, ready),
                                     daemon=True)
    server.start()
    ready.wait()
    from quorixproto import QuorixProtoClient
    client = QuorixProtoClient("127.0.0.1", str(listener.getsockname()[1]))
    client.connect()
    if arrow:
        import pyarrow
        pyarrow.table({"warm": [1]})
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")
    before = status_kib("VmRSS")
    started = time.perf_counter()
    rows = 0
    stream = client.query_stream("q")
    if arrow:
        for batch in pyarrow.RecordBatchReader.from_stream(stream):
            rows += batch.num_rows
    else:
        for dataframe in stream:
            rows += len(next(iter(dataframe["data"].values())))
    elapsed = time.perf_counter() - started
    added = (status_kib("VmHWM") - before) * 1024
    one = len(data_stream(frame(kind)).data)
    target = 64 * MIB + one
    print(f"{kind:8} {'arrow' if arrow else 'dicts':6} {total / 1e9:.1f} GB, {rows:,} rows in "
          f"{elapsed:.1f} s ({total / elapsed / 1e6:.0f} MB/s): peak +{added / MIB:.0f} MiB "
          f"(target {target / MIB:.0f} MiB = 64 MiB + one dataframe of {one / MIB:.0f} MiB) "
          f"{'ok' if added <= target else 'MISS'}", flush=True)


def main() -> None:
    if len(sys.argv) == 5 and sys.argv[1] == "case":
        run_case(sys.argv[2], sys.argv[3] == "arrow", int(sys.argv[4]))
        return
    import subprocess
    total = int(float(sys.argv[1]) * 1e9) if len(sys.argv) > 1 else 2 * 10**9
    for kind in ("numeric", "strings"):
        for mode in ("dicts", "arrow"):
            subprocess.run([sys.executable, __file__, "case", kind, mode, str(total)], check=True)


if __name__ == "__main__":
    main()
