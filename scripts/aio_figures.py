"""Figures of the asyncio client against the local server on this machine: the longest gap of a
heartbeat task during a slow query and during many queries on several clients, and how long a
cancelled task takes to get its CancelledError (task.cancel(), asyncio.timeout).

    .venv/bin/python scripts/aio_figures.py

Not a test: it prints measurements (median and worst over several runs) and asserts nothing.
"""

from __future__ import annotations

import asyncio
import contextlib
import statistics
import time
from collections.abc import AsyncIterator, Awaitable, Callable

import numpy as np

from quorixproto import aio
from quorixproto.testing import LocalProtocolServer, Reply, wire
from quorixproto.testing.encoder import INT64, Column, response_messages

RUNS = 20
HEARTBEAT_INTERVAL = 0.005


def response(rows: int) -> bytes:
    frame = [Column("n", INT64, np.arange(rows, dtype=np.int64)),
             Column("x", INT64, np.arange(rows, dtype=np.int64))]
    return wire.chunked_response(response_messages(frame, time=0.0))


@contextlib.asynccontextmanager
async def heartbeat() -> AsyncIterator[list[float]]:
    """Runs a task waking every HEARTBEAT_INTERVAL; yields a list that holds, at the end, the
    longest gap between two wakes."""
    longest = [0.0]

    async def beat() -> None:
        last = time.monotonic()
        while True:
            await asyncio.sleep(HEARTBEAT_INTERVAL)
            now = time.monotonic()
            longest[0] = max(longest[0], now - last)
            last = now

    task = asyncio.create_task(beat())
    try:
        yield longest
    finally:
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task


async def gap_during_slow_query(server: LocalProtocolServer, seconds: float) -> float:
    data = response(200_000)
    pieces = 20
    server.add_reply(Reply(data, piece_size=-(-len(data) // pieces),
                           piece_interval=seconds / pieces))
    async with aio.connect(server.host, server.port) as client, heartbeat() as longest:
        await client.query("q")
    return longest[0]


async def gap_during_many_queries(server: LocalProtocolServer, clients: int,
                                  per_client: int) -> tuple[float, float]:
    """The longest heartbeat gap, and the seconds all the queries took."""
    data = response(250_000)
    server.add_reply(*(Reply(data) for _ in range(clients * per_client)))
    async with heartbeat() as longest:
        started = time.monotonic()
        connected = await asyncio.gather(*(aio.connect(server.host, server.port)
                                           for _ in range(clients)))
        await asyncio.gather(*(client.query("q") for client in connected
                               for _ in range(per_client)))
        elapsed = time.monotonic() - started
        await asyncio.gather(*(client.disconnect() for client in connected))
    return longest[0], elapsed


async def cancel_latency(server: LocalProtocolServer,
                         cancel: Callable[[asyncio.Task[object], list[asyncio.Timeout]], None]
                         ) -> float:
    """Seconds from the cancellation of a task whose query waits on a silent server to the end
    of that task."""
    server.reset()
    server.add_reply(Reply(stall=True))
    scopes: list[asyncio.Timeout] = []

    async def query(client: aio.AsyncQuorixProtoClient) -> object:
        async with asyncio.timeout(None) as scope:
            scopes.append(scope)
            return await client.query("q")

    async with aio.connect(server.host, server.port) as client:
        task = asyncio.create_task(query(client))
        await asyncio.to_thread(server.wait_for_requests, 1)
        started = time.monotonic()
        cancel(task, scopes)
        with contextlib.suppress(asyncio.CancelledError, TimeoutError):
            await task
        return time.monotonic() - started


def by_task_cancel(task: asyncio.Task[object], scopes: list[asyncio.Timeout]) -> None:
    task.cancel()


def by_timeout(task: asyncio.Task[object], scopes: list[asyncio.Timeout]) -> None:
    scopes[0].reschedule(asyncio.get_running_loop().time())


async def repeated(measure: Callable[[], Awaitable[float]]) -> tuple[float, float]:
    figures = [await measure() for _ in range(RUNS)]
    return statistics.median(figures), max(figures)


def milliseconds(figures: tuple[float, float]) -> str:
    median, worst = figures
    return f"median {median * 1000:7.2f} ms, worst {worst * 1000:7.2f} ms"


async def main(server: LocalProtocolServer) -> None:
    print(f"{RUNS} runs each; heartbeat every {HEARTBEAT_INTERVAL * 1000:.0f} ms")
    figures = await repeated(lambda: gap_during_slow_query(server, 0.5))
    print(f"longest heartbeat gap, one query of 0.5 s:          {milliseconds(figures)}")
    gaps, times = [], []
    for _ in range(RUNS):
        gap, elapsed = await gap_during_many_queries(server, clients=6, per_client=20)
        gaps.append(gap)
        times.append(elapsed)
    print(f"longest heartbeat gap, 120 queries on 6 clients:    "
          f"{milliseconds((statistics.median(gaps), max(gaps)))} "
          f"(the queries took {statistics.median(times):.2f} s)")
    figures = await repeated(lambda: cancel_latency(server, by_task_cancel))
    print(f"cancellation latency, task.cancel():                {milliseconds(figures)}")
    figures = await repeated(lambda: cancel_latency(server, by_timeout))
    print(f"cancellation latency, asyncio.timeout expiring:     {milliseconds(figures)}")


if __name__ == "__main__":
    with LocalProtocolServer() as local_server:
        asyncio.run(main(local_server))
