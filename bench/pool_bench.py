"""Benchmark of quorixproto.ClientPool: threads sharing a few pooled clients against as many
threads each holding its own client, on short queries. Run through
``bash bench/run.sh --pool`` (see bench/README.md).

Every side runs ``--threads`` threads (16) that each send ``--queries`` short queries (200) to
the replay server, released together by a barrier:
  own     each thread has its own connected QuorixProtoClient (16 connections);
  own4    as many threads as the pool has clients (4), each with its own client, sending the
          same number of queries in all (800 each): what 4 connections allow without waiting;
  pool    one ClientPool(max_size=4) shared by all threads, ``pool.query(q)`` (4 connections;
          a query's time includes its wait for a free client);
  pool16  one ClientPool(max_size=16): as many connections as threads, so that the difference
          to *own* is the pool's own bookkeeping;
  limit   each thread sends the same requests and reads the same response bytes over a bare
          socket, decoding nothing: what the server and the loopback allow.
The queries name 64 different responses (ten rows of int64 and str each, different values in
every one), so that an answer given to the wrong query is seen. Every answer of every run,
warm-up included, is checked after the run against the data the responses were made from.
Each side runs once to warm up (the pools open their clients then), then ``--reps`` times in
rotating order. Throughput is all queries over the time from the barrier to the last thread's
end; latency is each query's own time, the wait for a pooled client included.
"""

from __future__ import annotations

import argparse
import gc
import os
import socket
import statistics
import sys
import threading
import time
from dataclasses import dataclass

import numpy as np

import workloads
from bench import http_request, machine_text, med_range, record
from quorixproto import ClientPool, QuorixProtoClient
from quorixproto.testing.encoder import INT64, STRING, Column
from replay_server import ReplayServer

MARK_START = "<!-- pool:start (written by bench/run.sh --pool) -->"
MARK_END = "<!-- pool:end -->"
DISTINCT_QUERIES = 64
ROWS = 10
SIDES = ("own", "own4", "pool", "pool16", "limit")


# -- the short responses ------------------------------------------------------------------------------

def short_key(index: int) -> str:
    return f"short:{index}"


def short_data(index: int) -> dict[str, object]:
    """The data of short query ``index``: ten int64 and ten strings, none shared with another
    query."""
    values = np.arange(ROWS, dtype=np.int64) * 1_000_003 + index * 7_919 - (1 << 40)
    return {"i": values, "s": [f"row {row} of query {index} \u00e9" for row in range(ROWS)]}


def short_responses() -> dict[str, bytes]:
    out = {}
    for index in range(DISTINCT_QUERIES):
        data = short_data(index)
        out[short_key(index)] = workloads.encode_frames(
            [[lambda: Column("i", INT64, data["i"].tolist()),
              lambda: Column("s", STRING, data["s"])]], workloads.DEFAULT_MESSAGE_BYTES)
    return out


def check_answer(index: int, result) -> str | None:
    if list(result) != ["data", "dtypes", "time"]:
        return f"keys {list(result)}"
    if result["time"] != workloads.query_time_as_float32():
        return f"time {result['time']}"
    return workloads.same_data(result["data"], short_data(index))


# -- the sides ----------------------------------------------------------------------------------------

@dataclass
class Run:
    seconds: float
    cpu_seconds: float  # CPU time of this process (all its threads) during the run
    latencies: list[float]
    first_done: float  # when the first thread had sent all its queries, seconds from the start


class Side:
    """Runs ``threads`` threads of ``queries`` queries each; ``ask(thread, index)`` answers
    query ``index`` on behalf of thread ``thread`` and returns what is checked afterwards."""

    def __init__(self, threads: int, queries: int) -> None:
        self.threads = threads
        self.queries = queries

    def ask(self, thread: int, index: int):
        raise NotImplementedError

    def check(self, index: int, answer) -> str | None:
        return check_answer(index, answer)

    def close(self) -> None:
        pass

    def run(self) -> Run:
        barrier = threading.Barrier(self.threads + 1)
        latencies: list[list[float]] = [[] for _ in range(self.threads)]
        answers: list[list] = [[] for _ in range(self.threads)]
        done = [0.0] * self.threads
        failures: list[BaseException] = []

        def work(thread: int) -> None:
            clock = time.perf_counter
            mine, got = latencies[thread], answers[thread]
            ask = self.ask
            try:
                barrier.wait()
                for n in range(self.queries):
                    index = (thread * self.queries + n) % DISTINCT_QUERIES
                    start = clock()
                    answer = ask(thread, index)
                    mine.append(clock() - start)
                    got.append((index, answer))
                done[thread] = clock()
            except BaseException as error:  # reported by the driver
                failures.append(error)
                barrier.abort()

        workers = [threading.Thread(target=work, args=(t,), name=f"bench-{t}")
                   for t in range(self.threads)]
        for worker in workers:
            worker.start()
        gc.collect()
        barrier.wait()
        start, cpu_start = time.perf_counter(), time.process_time()
        for worker in workers:
            worker.join()
        seconds = time.perf_counter() - start
        cpu_seconds = time.process_time() - cpu_start
        if failures:
            raise RuntimeError(f"{type(self).__name__}: a thread failed") from failures[0]
        for thread_answers in answers:
            if len(thread_answers) != self.queries:
                raise AssertionError(f"{type(self).__name__}: {len(thread_answers)} answers "
                                     f"instead of {self.queries}")
            for index, answer in thread_answers:
                problem = self.check(index, answer)
                if problem:
                    raise AssertionError(f"{type(self).__name__}: wrong answer to "
                                         f"{short_key(index)}: {problem}")
        return Run(seconds, cpu_seconds, [x for thread in latencies for x in thread],
                   min(done) - start)


class OwnClients(Side):
    def __init__(self, host: str, port: int, threads: int, queries: int) -> None:
        super().__init__(threads, queries)
        self.clients = []
        for _ in range(threads):
            client = QuorixProtoClient(host, port)
            client.connect()
            self.clients.append(client)

    def ask(self, thread: int, index: int):
        return self.clients[thread].query(short_key(index))

    def close(self) -> None:
        for client in self.clients:
            client.disconnect()


class Pooled(Side):
    def __init__(self, host: str, port: int, threads: int, queries: int, size: int) -> None:
        super().__init__(threads, queries)
        self.size = size
        self.pool = ClientPool(f"http://{host}:{port}/", max_size=size)

    def ask(self, thread: int, index: int):
        return self.pool.query(short_key(index))

    def close(self) -> None:
        stats = self.pool.stats()
        self.pool.close()
        if stats["discarded"] or stats["size"] > self.size:
            raise AssertionError(f"pool discarded clients or grew too large: {stats}")


class BareSockets(Side):
    """The limit: the same requests, the response bytes read into a buffer, nothing decoded."""

    def __init__(self, host: str, port: int, threads: int, queries: int,
                 responses: dict[str, bytes]) -> None:
        super().__init__(threads, queries)
        self.sockets = []
        for _ in range(threads):
            sock = socket.create_connection((host, port))
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.sockets.append(sock)
        self.requests = [http_request(b"raw:" + short_key(i).encode())
                         for i in range(DISTINCT_QUERIES)]
        self.sizes = [len(responses[short_key(i)]) for i in range(DISTINCT_QUERIES)]
        self.buffers = [bytearray(max(self.sizes)) for _ in range(threads)]
        self.expected = [responses[short_key(i)] for i in range(DISTINCT_QUERIES)]

    def ask(self, thread: int, index: int):
        sock, buffer, size = self.sockets[thread], self.buffers[thread], self.sizes[index]
        sock.sendall(self.requests[index])
        view = memoryview(buffer)
        got = 0
        while got < size:
            n = sock.recv_into(view[got:size])
            if n == 0:
                raise ConnectionError("replay server closed the connection")
            got += n
        return hash(bytes(view[:size]))  # checked afterwards against the response's hash

    def check(self, index: int, answer) -> str | None:
        return None if answer == hash(self.expected[index]) else "other bytes"

    def close(self) -> None:
        for sock in self.sockets:
            sock.close()


# -- reporting ----------------------------------------------------------------------------------------

TITLES = {
    "own": "own client per thread",
    "own4": "own client per thread",
    "pool": "ClientPool(max_size={size})",
    "pool16": "ClientPool(max_size={threads})",
    "limit": "bare sockets (limit)",
}


def table(runs: dict[str, list[Run]], threads: int, queries: int, size: int) -> str:
    reps = len(next(iter(runs.values())))
    total = threads * queries
    lines = [
        f"{total} short queries (ten rows of int64 and str each), sent by {threads} threads "
        f"({size} threads for the second row); median [min-max] of {reps} runs. Throughput: "
        "the queries / the time from the start barrier to the last thread's end; latency: "
        "each query's own time, the wait for a pooled client included (p50, p99 and the "
        f"longest of the run's {total} queries); first done: when the first thread had sent "
        "all its queries, as a share of the run's time (median; threads served fairly all "
        "end near 100 %); CPU: the client process's CPU time (all its threads) per query; "
        "x own: throughput per run over that of the *own* run next to it.",
        "",
        "| side | threads | connections | queries/s | p50 us | p99 us | max ms | first done | "
        "CPU us | x own |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    own = runs.get("own")
    for side, side_runs in runs.items():
        rates = [len(r.latencies) / r.seconds for r in side_runs]
        p50 = [float(np.percentile(r.latencies, 50)) for r in side_runs]
        p99 = [float(np.percentile(r.latencies, 99)) for r in side_runs]
        workers = size if side == "own4" else threads
        connections = size if side in ("pool", "own4") else threads
        worst = [max(r.latencies) for r in side_runs]
        cpu = [r.cpu_seconds / len(r.latencies) for r in side_runs]
        first = statistics.median(r.first_done / r.seconds for r in side_runs)
        versus = "-"
        if own and side != "own":
            versus = med_range([o.seconds / r.seconds for o, r in zip(own, side_runs)],
                               digits=2)
        lines.append(f"| {TITLES[side].format(size=size, threads=threads)} | {workers} | "
                     f"{connections} | {med_range(rates, digits=0)} | {med_range(p50, 1e6, 0)} | "
                     f"{med_range(p99, 1e6, 0)} | {med_range(worst, 1e3)} | "
                     f"{first:.0%} | {med_range(cpu, 1e6, 0)} | {versus} |")
    return "\n".join(lines)


# -- main ---------------------------------------------------------------------------------------------

def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("--queries", type=int, default=200, help="queries per thread")
    parser.add_argument("--pool-size", type=int, default=4, help="max_size of the pool")
    parser.add_argument("--reps", type=int, default=15, help="timed repetitions")
    parser.add_argument("--only", nargs="*", choices=SIDES, default=None, metavar="SIDE",
                        help=f"sides to run: {', '.join(SIDES)}")
    parser.add_argument("--smoke", action="store_true",
                        help="4 threads x 20 queries, one repetition; answers checked")
    parser.add_argument("--record", action="store_true",
                        help="write the table into bench/RESULTS.md (default sizes only)")
    args = parser.parse_args(argv)
    if args.smoke:
        args.threads, args.queries, args.reps = 4, 20, 1
        args.pool_size = min(args.pool_size, 2)
    selected = [s for s in SIDES if args.only is None or s in args.only]

    started = time.perf_counter()
    responses = short_responses()
    with ReplayServer(workloads.SMOKE, workloads.DEFAULT_MESSAGE_BYTES, False) as server:
        server.add(responses)
        host, port = server.host, server.port
        makers = {
            "own": lambda: OwnClients(host, port, args.threads, args.queries),
            "own4": lambda: OwnClients(host, port, args.pool_size,
                                       args.threads * args.queries // args.pool_size),
            "pool": lambda: Pooled(host, port, args.threads, args.queries, args.pool_size),
            "pool16": lambda: Pooled(host, port, args.threads, args.queries, args.threads),
            "limit": lambda: BareSockets(host, port, args.threads, args.queries, responses),
        }
        sides = {name: makers[name]() for name in selected}
        try:
            for name, side in sides.items():
                warm = side.run()
                print(f"[pool] warm-up {name}: {args.threads * args.queries / warm.seconds:.0f} "
                      "queries/s, answers right", file=sys.stderr, flush=True)
            runs: dict[str, list[Run]] = {name: [] for name in sides}
            names = list(sides)
            for rep in range(args.reps):
                order = names[rep % len(names):] + names[:rep % len(names)]
                for name in order:
                    runs[name].append(sides[name].run())
        finally:
            for side in sides.values():
                side.close()
    elapsed = time.perf_counter() - started

    text = table(runs, args.threads, args.queries, args.pool_size) + "\n\n"
    if args.smoke:
        text += ("Smoke run: too small for the figures to mean anything; the answers are "
                 "checked.\n\n")
    text += machine_text("smoke" if args.smoke else "default", elapsed, None)
    print(text)
    if args.record:
        default = (args.threads, args.queries, args.pool_size) == (16, 200, 4)
        if args.smoke or args.only is not None or not default:
            print("[pool] not recorded: --record needs the default sizes and every side",
                  file=sys.stderr)
        else:
            record(text, MARK_START, MARK_END)
            print("[pool] recorded in bench/RESULTS.md", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
