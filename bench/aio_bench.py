"""Benchmark of the asyncio client against the synchronous one. Run through
``bash bench/run.sh --aio`` (see bench/README.md).

Rows, each side measured in the same run, alternately, ``--reps`` times after a warm-up:
  sequential  ``--queries`` 1-row queries one after the other: a QuorixProtoClient, and an
              AsyncQuorixProtoClient awaited by one task, in ten alternating rounds per
              repetition; ratio: sync time / aio time, per repetition;
  pool        8 threads sharing a ClientPool(max_size=8), and 8 tasks sharing an
              aio.ClientPool(max_size=8), ``--queries`` short queries each; ratio as above;
              also the client process's CPU time per query;
  loop lag    one query whose result holds ``--strings`` strings (query() and query_arrow()),
              while a task wakes every millisecond: the longest the loop kept it waiting;
  cancel      a query the server never answers (and one whose server falls silent after its
              first message, which a worker then decodes), its task cancelled
              (``task.cancel()``) once the server has the request: the time until the task
              has ended.
Every answer is checked against the data its response was made from.
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import threading
import time

import numpy as np

import workloads
from bench import machine_text, med_range, record
from quorixproto import ClientPool, QuorixProtoClient, aio
from quorixproto.testing import LocalProtocolServer, Reply
from quorixproto.testing.encoder import INT64, STRING, Column
from replay_server import ReplayServer

MARK_START = "<!-- aio:start (written by bench/run.sh --aio --record) -->"
MARK_END = "<!-- aio:end -->"
SHORT_QUERIES = 16
TASKS = 8


def short_data(index: int) -> dict[str, object]:
    return {"i": np.array([index * 7_919 - (1 << 40)], dtype=np.int64),
            "s": [f"row of query {index} \u00e9"]}


def short_responses() -> dict[str, bytes]:
    out = {}
    for index in range(SHORT_QUERIES):
        data = short_data(index)
        out[f"short:{index}"] = workloads.encode_frames(
            [[lambda: Column("i", INT64, data["i"].tolist()),
              lambda: Column("s", STRING, data["s"])]], workloads.DEFAULT_MESSAGE_BYTES)
    return out


def check_short(index: int, result) -> None:
    problem = workloads.same_data(result["data"], short_data(index))
    if problem:
        raise AssertionError(f"wrong answer to short:{index}: {problem}")


def strings(count: int) -> list[str]:
    return [f"s{n}" for n in range(count)]


# -- sequential --------------------------------------------------------------------------------

ROUNDS = 10


def sequential(host: str, port: int, queries: int) -> tuple[float, float]:
    """One repetition: ``queries`` on a QuorixProtoClient and as many on an
    AsyncQuorixProtoClient (awaited one after the other by one task), in ``ROUNDS`` alternating
    rounds, so that both sides meet the machine in the same states; the seconds of each side."""
    loop = asyncio.new_event_loop()
    try:
        async_client = loop.run_until_complete(aio.connect(host, port))
        sync_client = QuorixProtoClient(host, port)
        sync_client.connect()
        per_round = max(queries // ROUNDS, 1)
        sync_seconds = aio_seconds = 0.0
        answers: list[tuple[int, object]] = []

        async def aio_round(first: int) -> float:
            start = time.perf_counter()
            got = [await async_client.query(f"short:{n % SHORT_QUERIES}")
                   for n in range(first, first + per_round)]
            seconds = time.perf_counter() - start
            answers.extend((n % SHORT_QUERIES, answer) for n, answer in zip(
                range(first, first + per_round), got))
            return seconds

        for round_ in range(ROUNDS):
            first = round_ * per_round
            start = time.perf_counter()
            got = [sync_client.query(f"short:{n % SHORT_QUERIES}")
                   for n in range(first, first + per_round)]
            sync_seconds += time.perf_counter() - start
            answers.extend((n % SHORT_QUERIES, answer) for n, answer in zip(
                range(first, first + per_round), got))
            aio_seconds += loop.run_until_complete(aio_round(first))
        sync_client.disconnect()
        loop.run_until_complete(async_client.disconnect())
    finally:
        loop.close()
    for index, answer in answers:
        check_short(index, answer)
    return sync_seconds, aio_seconds


# -- pools -------------------------------------------------------------------------------------

def pool_threads(pool: ClientPool, queries: int) -> tuple[float, float]:
    barrier = threading.Barrier(TASKS + 1)
    answers: list[list] = [[] for _ in range(TASKS)]
    failures: list[BaseException] = []

    def work(thread: int) -> None:
        try:
            barrier.wait()
            for n in range(queries):
                index = (thread * queries + n) % SHORT_QUERIES
                answers[thread].append((index, pool.query(f"short:{index}")))
        except BaseException as error:
            failures.append(error)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(TASKS)]
    for thread in threads:
        thread.start()
    barrier.wait()
    start, cpu = time.perf_counter(), time.process_time()
    for thread in threads:
        thread.join()
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
    if failures:
        raise failures[0]
    for mine in answers:
        for index, answer in mine:
            check_short(index, answer)
    return seconds, cpu


async def pool_tasks(pool: aio.ClientPool, queries: int) -> tuple[float, float]:
    async def work(task: int) -> list:
        got = []
        for n in range(queries):
            index = (task * queries + n) % SHORT_QUERIES
            got.append((index, await pool.query(f"short:{index}")))
        return got

    start, cpu = time.perf_counter(), time.process_time()
    answers = await asyncio.gather(*(work(t) for t in range(TASKS)))
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
    for mine in answers:
        for index, answer in mine:
            check_short(index, answer)
    return seconds, cpu


# -- the loop's lag during a large result, a cancellation's latency -----------------------------

async def longest_lag(client: aio.AsyncQuorixProtoClient, call: str, count: int) -> float:
    """The longest gap between two wakes of a task that sleeps 1 ms at a time, while one query
    whose result holds ``count`` strings runs."""
    longest = 0.0
    stop = False

    async def beat() -> None:
        nonlocal longest
        last = time.perf_counter()
        while not stop:
            await asyncio.sleep(0.001)
            now = time.perf_counter()
            longest = max(longest, now - last)
            last = now

    beating = asyncio.create_task(beat())
    await asyncio.sleep(0.005)  # the heartbeat's first wakes, before the query starts
    result = await getattr(client, call)("large")
    stop = True
    await beating
    rows = result.num_rows if call == "query_arrow" else len(result["data"]["s"])
    if rows != count:
        raise AssertionError(f"{call}: {rows} rows instead of {count}")
    if call == "query" and (result["data"]["s"][0] != "s0"
                            or result["data"]["s"][-1] != f"s{count - 1}"):
        raise AssertionError("query: wrong strings")
    return longest


def head_and_first_chunk(response: bytes) -> bytes:
    head_end = response.index(b"\r\n\r\n") + 4
    return response[:head_end + 10 + int(response[head_end:head_end + 8], 16) + 2]


async def cancel_latencies(server: LocalProtocolServer, reps: int, sent: bytes) -> list[float]:
    """``task.cancel()`` of queries whose server sends ``sent`` and then nothing: waiting on the
    loop when ``sent`` holds no whole message, else on a worker, which has a message to
    decode."""
    out = []
    async with aio.connect(server.host, server.port) as client:
        for rep in range(reps):
            server.add_reply(Reply(sent, stall=True))
            query = asyncio.create_task(client.query(f"stalled {rep}"))
            await asyncio.to_thread(server.wait_for_requests, rep + 1)
            start = time.perf_counter()
            query.cancel()
            try:
                await query
            except asyncio.CancelledError:
                pass
            out.append(time.perf_counter() - start)
    return out


# -- main --------------------------------------------------------------------------------------

def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--queries", type=int, default=2000,
                        help="queries per side (sequential) and per thread or task (pool)")
    parser.add_argument("--strings", type=int, default=2_000_000,
                        help="strings in the large result")
    parser.add_argument("--reps", type=int, default=7, help="timed repetitions")
    parser.add_argument("--smoke", action="store_true",
                        help="small sizes, two repetitions; answers checked")
    parser.add_argument("--record", action="store_true",
                        help="write the tables into bench/RESULTS.md (default sizes only)")
    args = parser.parse_args(argv)
    if args.smoke:
        args.queries, args.strings, args.reps = 50, 20_000, 2

    started = time.perf_counter()
    responses = short_responses()
    large = strings(args.strings)
    responses["large"] = workloads.encode_frames([[lambda: Column("s", STRING, large)]],
                                                 workloads.DEFAULT_MESSAGE_BYTES)
    lines = []
    with ReplayServer(workloads.SMOKE, workloads.DEFAULT_MESSAGE_BYTES, False) as server:
        server.add(responses)
        host, port = server.host, server.port

        sequential(host, port, args.queries)  # warm-up
        pairs = [sequential(host, port, args.queries) for _ in range(args.reps)]

        pooled: list[tuple[tuple[float, float], tuple[float, float]]] = []
        with ClientPool(f"http://{host}:{port}/", max_size=TASKS) as sync_pool:
            async def with_aio_pool() -> None:
                async with aio.ClientPool(f"http://{host}:{port}/", max_size=TASKS) as pool:
                    await pool_tasks(pool, args.queries)  # warm-up: the pool opens its clients
                    pool_threads(sync_pool, args.queries)
                    for _ in range(args.reps):
                        threads = pool_threads(sync_pool, args.queries)
                        tasks = await pool_tasks(pool, args.queries)
                        pooled.append((threads, tasks))

            asyncio.run(with_aio_pool())

        async def lags() -> dict[str, list[float]]:
            out: dict[str, list[float]] = {"query": [], "query_arrow": []}
            async with aio.connect(host, port) as client:
                for call in out:
                    await longest_lag(client, call, args.strings)  # warm-up
                for _ in range(args.reps):
                    for call in out:
                        out[call].append(await longest_lag(client, call, args.strings))
            return out

        lag = asyncio.run(lags())

    with LocalProtocolServer(mode="process") as stalling:
        cancels = asyncio.run(cancel_latencies(stalling, max(args.reps * 3, 5), b""))
        cancels_decoding = asyncio.run(cancel_latencies(
            stalling, max(args.reps * 3, 5), head_and_first_chunk(responses["short:0"])))
    elapsed = time.perf_counter() - started

    seq_ratio = [s / a for s, a in pairs]
    pool_ratio = [threads[0] / tasks[0] for threads, tasks in pooled]
    total = TASKS * args.queries
    lines += [
        f"asyncio client against the synchronous one; {args.reps} repetitions, sides "
        "alternating within each. Ratio: the synchronous side's time over the asyncio side's "
        "(above 1: asyncio faster), per repetition, median [min-max] after them.",
        "",
        "| row | synchronous | asyncio | ratio per repetition | ratio |",
        "|---|---:|---:|---|---:|",
        f"| asyncio sequential 1-row queries vs synchronous client ({args.queries} queries) | "
        f"{med_range([args.queries / s for s, _ in pairs], digits=0)} q/s | "
        f"{med_range([args.queries / a for _, a in pairs], digits=0)} q/s | "
        f"{' '.join(f'{r:.2f}' for r in seq_ratio)} | {med_range(seq_ratio, digits=2)} |",
        f"| aio.ClientPool {TASKS} tasks vs ClientPool {TASKS} threads ({total} queries) | "
        f"{med_range([total / t[0] for t, _ in pooled], digits=0)} q/s, "
        f"{med_range([t[1] / total for t, _ in pooled], 1e6, 0)} us CPU/query | "
        f"{med_range([total / k[0] for _, k in pooled], digits=0)} q/s, "
        f"{med_range([k[1] / total for _, k in pooled], 1e6, 0)} us CPU/query | "
        f"{' '.join(f'{r:.2f}' for r in pool_ratio)} | {med_range(pool_ratio, digits=2)} |",
        "",
        f"| the event loop during one query of {args.strings} strings | longest lag, ms "
        "(median [min-max]) |",
        "|---|---:|",
        f"| query() | {med_range(lag['query'], 1e3, 2)} |",
        f"| query_arrow() | {med_range(lag['query_arrow'], 1e3, 2)} |",
        "",
        f"task.cancel() of a query the server never answers, {len(cancels)} times: until the "
        f"task ended, median {statistics.median(cancels) * 1e3:.2f} ms, longest "
        f"{max(cancels) * 1e3:.2f} ms. Of a query whose server falls silent after its first "
        f"message (a worker decodes it and waits for the rest), {len(cancels_decoding)} times: "
        f"median {statistics.median(cancels_decoding) * 1e3:.2f} ms, longest "
        f"{max(cancels_decoding) * 1e3:.2f} ms.",
        "",
    ]
    text = "\n".join(lines)
    if args.smoke:
        text += ("\nSmoke run: too small for the figures to mean anything; the answers are "
                 "checked.\n")
    text += "\n" + machine_text("smoke" if args.smoke else "default", elapsed, None)
    print(text)
    if args.record:
        if args.smoke or (args.queries, args.strings) != (2000, 2_000_000):
            print("[aio] not recorded: --record needs the default sizes", file=sys.stderr)
        else:
            record(text, MARK_START, MARK_END)
            print("[aio] recorded in bench/RESULTS.md", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
