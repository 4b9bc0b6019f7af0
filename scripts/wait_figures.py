"""Figures of a client that waits without the GIL: a ticker's rate during a query, two clients in
two threads, cancel() latency and timeout accuracy, against the local server on this machine.

    PYTHONPATH=src .venv/bin/python scripts/wait_figures.py

Not a test: it prints measurements (medians over several runs) and asserts nothing.
"""

from __future__ import annotations

import statistics
import threading
import time

import numpy as np

from quorixproto import QueryCancelled, QuorixProtoClient, QuorixTimeoutError
from quorixproto.testing import LocalProtocolServer, Reply, wire
from quorixproto.testing.encoder import INT64, Column, response_messages

RUNS = 20


def response(rows: int) -> bytes:
    frame = [Column("n", INT64, np.arange(rows, dtype=np.int64))]
    return wire.chunked_response(response_messages(frame, time=0.0))


def ticker_rate(server, client, interval: float, query_seconds: float) -> tuple[float, float]:
    """Ticks per second of a thread ticking every `interval` while the main thread's query waits
    `query_seconds` for a slow server, and the rate it reaches with nothing else running."""
    data = response(100_000)
    pieces = 10
    server.add_reply(Reply(data, piece_size=-(-len(data) // pieces),
                           piece_interval=query_seconds / pieces))
    ticks = 0
    stop = threading.Event()

    def tick():
        nonlocal ticks
        while not stop.is_set():
            time.sleep(interval)
            ticks += 1

    thread = threading.Thread(target=tick)
    thread.start()
    started = time.monotonic()
    client.query("q")
    elapsed = time.monotonic() - started
    during = ticks / elapsed
    ticks = 0
    started = time.monotonic()
    time.sleep(elapsed)
    idle = ticks / (time.monotonic() - started)
    stop.set()
    thread.join()
    return during, idle


def clients_at_once(server, count: int, seconds: float) -> float:
    """Wall time of `count` clients, each on its own thread, querying at once a server that
    paces each answer over about `seconds`."""
    data = response(1000)
    server.add_reply(*(Reply(data, piece_size=-(-len(data) // 4), piece_interval=seconds / 3)
                       for _ in range(count)))
    clients = [QuorixProtoClient(server.host, server.port) for _ in range(count)]
    for client in clients:
        client.connect()
    threads = [threading.Thread(target=client.query, args=("q",)) for client in clients]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.monotonic() - started


def cancel_latency(server, client) -> float:
    """Seconds from cancel() to the waiting query's QueryCancelled."""
    server.reset()
    client.connect()
    server.add_reply(Reply(stall=True))
    ended = []

    def run():
        try:
            client.query("q")
        except QueryCancelled:
            ended.append(time.monotonic())

    thread = threading.Thread(target=run)
    thread.start()
    server.wait_for_requests(1)
    cancelled = time.monotonic()
    client.cancel()
    thread.join()
    return ended[0] - cancelled


def timeout_overshoot(server, client, limit: float) -> float:
    """Seconds past `limit` at which a query to a silent server fails with its timeout."""
    server.reset()
    client.connect()
    client.set_timeout(limit)
    server.add_reply(Reply(stall=True))
    started = time.monotonic()
    try:
        client.query("q")
    except QuorixTimeoutError:
        pass
    client.set_timeout(None)
    return time.monotonic() - started - limit


def main() -> None:
    with LocalProtocolServer() as server:
        client = QuorixProtoClient(server.host, server.port)
        client.connect()
        during, idle = ticker_rate(server, client, 0.005, 2.0)
        print(f"ticker every 5 ms: {during:.0f} ticks/s during a 2 s query, {idle:.0f} ticks/s "
              f"idle ({during / idle:.0%})")
        print(f"one client, answer paced over 1 s: {clients_at_once(server, 1, 1.0):.2f} s; two "
              f"clients on two threads: {clients_at_once(server, 2, 1.0):.2f} s")
        latencies = [cancel_latency(server, client) * 1000 for _ in range(RUNS)]
        print(f"cancel() to QueryCancelled: median {statistics.median(latencies):.2f} ms, "
              f"max {max(latencies):.2f} ms over {RUNS}")
        overshoots = [timeout_overshoot(server, client, 0.2) * 1000 for _ in range(RUNS)]
        print(f"timeout 0.2 s fired after the limit by: median {statistics.median(overshoots):.2f}"
              f" ms, max {max(overshoots):.2f} ms over {RUNS}")


if __name__ == "__main__":
    main()
