"""Benchmark of quorixproto.read_arrow: one read split into partitions over several connections
against one query_arrow() of the same rows. Run through ``bash bench/run.sh --read-arrow`` (see
bench/README.md).

The rows are ``--partitions`` (8) key ranges of ``--rows`` rows each (400,000): an int64 id, a
float64 score, a string name of 14-26 bytes and an optional int64 age (null every 7th row). The
replay server (a process of its own, a thread per connection, every response sent from memory)
holds one response per range, named by the query text that read_arrow renders from
``(text, {"low": ..., "high": ...})``, and one response of all the rows (one dataframe per range)
for the single query. Each repetition runs, in rotating order:
  read     quorixproto.read_arrow(8 range queries, connections=4), one pyarrow.Table;
  single   one client's query_arrow(all rows).to_arrow();
  limit    4 processes, each with a bare socket (connected before), read the 8 responses'
           bytes (2 each) into preallocated buffers, decoding nothing: what the server and the loopback give 4
           connections at once, so that the server is seen not to bound the read.
The ratio single / read is taken per repetition (the two measured next to each other). The
peak memory of each read is measured in a fresh process: the resident memory it added at its
peak (VmHWM after a reset) against the table's buffers; the target is 1.2 x the table + 16 MiB
per connection. Every table of every run is checked against the data it was made from.
"""

from __future__ import annotations

import argparse
import gc
import multiprocessing
import statistics
import sys
import threading
import time

import numpy as np

import workloads
from bench import (
    LimitClient, _reset_peak_rss, _status_kib, machine_text, med_range, record, verdict,
)
from quorixproto.testing.encoder import DOUBLE, INT64, STRING, Column
from replay_server import ReplayServer

MARK_START = "<!-- read_arrow:start (written by bench/run.sh --read-arrow) -->"
MARK_END = "<!-- read_arrow:end -->"
MIB = 1 << 20
SPEED_TARGET = 2.5  # read over single, with 4 connections on 4 free cores
MEMORY_FACTOR, MEMORY_PER_CONNECTION = 1.2, 16 * MIB

RANGE_QUERY = ("MATCH (p:Person) WHERE p.id >= $low AND p.id < $high "
               "RETURN p.id AS id, p.score AS score, p.name AS name, p.age AS age")
ALL_QUERY = "MATCH (p:Person) RETURN p.id AS id, p.score AS score, p.name AS name, p.age AS age"


def range_text(low: int, high: int) -> str:
    return RANGE_QUERY.replace("$low", str(low)).replace("$high", str(high))


def bounds(partitions: int, rows: int) -> list[tuple[int, int]]:
    return [(i * rows, (i + 1) * rows) for i in range(partitions)]


# -- the data -----------------------------------------------------------------------------------------

def names(low: int, high: int) -> list[str]:
    return [f"person-{k:07d}-" + "x" * (k % 13) for k in range(low, high)]


def ages(low: int, high: int) -> list[int | None]:
    return [None if k % 7 == 0 else k % 90 for k in range(low, high)]


def frame(low: int, high: int) -> list:
    ids = np.arange(low, high, dtype=np.int64)
    return [lambda: Column("id", INT64, ids), lambda: Column("score", DOUBLE, ids * 0.5),
            lambda: Column("name", STRING, names(low, high)),
            lambda: Column("age", INT64, ages(low, high), optional=True)]


def responses(partitions: int, rows: int) -> dict[str, bytes]:
    """The response of each range's query, and of the query of all rows."""
    ranges = bounds(partitions, rows)
    out = {range_text(low, high): workloads.encode_frames([frame(low, high)],
                                                          workloads.DEFAULT_MESSAGE_BYTES)
           for low, high in ranges}
    out[ALL_QUERY] = workloads.encode_frames([frame(low, high) for low, high in ranges],
                                             workloads.DEFAULT_MESSAGE_BYTES)
    return out


def check(table, partitions: int, rows: int) -> str | None:
    """What is wrong with ``table`` (None when it holds every row in order)."""
    total = partitions * rows
    if table.column_names != ["id", "score", "name", "age"] or table.num_rows != total:
        return f"columns {table.column_names}, {table.num_rows} rows instead of {total}"
    ids = table.column("id").to_numpy()
    if not np.array_equal(ids, np.arange(total)):
        return "the ids are not 0 ... n-1 in order"
    if not np.array_equal(table.column("score").to_numpy(), ids * 0.5):
        return "wrong scores"
    sample = np.linspace(0, total - 1, 64).astype(int).tolist()
    got_names = [table.column("name")[k].as_py() for k in sample]
    got_ages = [table.column("age")[k].as_py() for k in sample]
    if got_names != [names(k, k + 1)[0] for k in sample] or \
            got_ages != [ages(k, k + 1)[0] for k in sample]:
        return "wrong names or ages"
    return None


# -- the sides ----------------------------------------------------------------------------------------

def read_side(url: str, partitions: int, rows: int, connections: int):
    import quorixproto
    return quorixproto.read_arrow(
        [(RANGE_QUERY, {"low": low, "high": high}) for low, high in bounds(partitions, rows)],
        url, connections=connections)


def single_side(client):
    return client.query_arrow(ALL_QUERY).to_arrow()


def _bare_reader(host: str, port: int, keys: list[str], sizes: dict[str, int], pipe) -> None:
    """A process with one bare socket: reads its keys' responses each time it is told to."""
    client = LimitClient(host, port)
    client.reserve(max(sizes[key] for key in keys))
    pipe.send("ready")
    while pipe.recv() == "read":
        for key in keys:
            client.read(key, sizes[key])
        pipe.send("done")
    client.close()


class BareSockets:
    """``connections`` processes, each with a bare socket (connected once) and a buffer
    reserved once, read the keys' response bytes, the keys dealt out in turn: processes, so
    that no interpreter lock stands between them and the server's limit."""

    def __init__(self, host: str, port: int, keys: list[str], sizes: dict[str, int],
                 connections: int) -> None:
        context = multiprocessing.get_context("spawn")
        self.pipes, self.processes = [], []
        for number in range(connections):
            parent, child = context.Pipe()
            process = context.Process(target=_bare_reader, args=(
                host, port, keys[number::connections], sizes, child), daemon=True)
            process.start()
            child.close()
            self.pipes.append(parent)
            self.processes.append(process)
        for pipe in self.pipes:
            if not pipe.poll(60) or pipe.recv() != "ready":
                raise RuntimeError("a bare socket's process did not start")

    def run(self) -> None:
        for pipe in self.pipes:
            pipe.send("read")
        for pipe in self.pipes:
            if not pipe.poll(300) or pipe.recv() != "done":
                raise RuntimeError("a bare socket's process failed")

    def close(self) -> None:
        for pipe in self.pipes:
            pipe.send("stop")
        for process in self.processes:
            process.join(30)


def timed(run) -> tuple[float, object]:
    gc.collect()
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


# -- peak memory, in a fresh process ------------------------------------------------------------------

def _probe(url: str, partitions: int, rows: int, connections: int, pipe) -> None:
    try:
        import pyarrow
        import quorixproto
        pyarrow.table({"warm": [1]})
        quorixproto.read_arrow([], url)  # the threads' and pyarrow's start-up, before the baseline
        gc.collect()
        _reset_peak_rss()
        before = _status_kib("VmRSS")
        table = read_side(url, partitions, rows, connections)
        peak = _status_kib("VmHWM")
        pipe.send(("ok", ((peak - before) * 1024, table.get_total_buffer_size())))
    except Exception as error:  # reported to the driver
        pipe.send(("error", repr(error)))


def peak_memory(url: str, partitions: int, rows: int, connections: int) -> tuple[int, int]:
    """(resident bytes a fresh process added at its peak during the read, the table's bytes)."""
    context = multiprocessing.get_context("spawn")
    parent, child = context.Pipe()
    process = context.Process(target=_probe, args=(url, partitions, rows, connections, child))
    process.start()
    child.close()
    if not parent.poll(300):
        process.kill()
        raise TimeoutError("the memory probe did not finish")
    status, value = parent.recv()
    process.join()
    if status != "ok":
        raise RuntimeError(f"the memory probe failed: {value}")
    return value


# -- main ---------------------------------------------------------------------------------------------

def table_text(runs: dict[str, list[float]], ratios: list[float], memory: list[tuple[int, int]],
               args, wire_bytes: int) -> str:
    rows = args.partitions * args.rows
    mb = wire_bytes / 1e6
    lines = [
        f"read_arrow of {args.partitions} partitions over {args.connections} connections "
        f"against one query_arrow of the same {rows:,} rows ({mb:.0f} MB on the wire); "
        f"median [min-max] of {args.reps} repetitions",
        "",
        "| side | seconds | MB/s |",
        "|---|---:|---:|",
    ]
    for name in ("read", "single", "limit"):
        seconds = runs[name]
        lines.append(f"| {name} | {med_range(seconds, digits=3)} | "
                     f"{med_range([mb / s for s in seconds], digits=0)} |")
    target_bytes = [MEMORY_FACTOR * result + MEMORY_PER_CONNECTION * args.connections
                    for _, result in memory]
    lines += [
        "",
        f"- single / read, per repetition: {', '.join(f'{r:.2f}' for r in ratios)}; median "
        f"{statistics.median(ratios):.2f} (target >= {SPEED_TARGET}: "
        f"{verdict(ratios, SPEED_TARGET, True)})",
        f"- limit / read, median (the share of the read's time that the server and the loopback "
        f"need at least; well below 1: they do not bound the read): "
        f"{statistics.median([l / r for l, r in zip(runs['limit'], runs['read'])]):.2f}",
        "- peak memory added by the read, per fresh process: "
        + ", ".join(f"{peak / MIB:.0f} MiB for a table of {result / MIB:.0f} MiB" for peak, result
                    in memory)
        + f" (target <= 1.2 x table + 16 MiB x {args.connections} = "
        f"{target_bytes[0] / MIB:.0f} MiB: "
        f"{verdict([p / t for (p, _), t in zip(memory, target_bytes)], 1.0, False)})",
    ]
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--partitions", type=int, default=8)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--rows", type=int, default=400_000, help="rows per partition")
    parser.add_argument("--reps", type=int, default=5, help="timed repetitions")
    parser.add_argument("--memory-reps", type=int, default=2,
                        help="fresh processes that measure the peak memory")
    parser.add_argument("--smoke", action="store_true",
                        help="2,000 rows per partition, one repetition; tables checked")
    parser.add_argument("--record", action="store_true",
                        help="write the table into bench/RESULTS.md (default sizes only)")
    args = parser.parse_args(argv)
    if args.smoke:
        args.rows, args.reps, args.memory_reps = 2_000, 1, 1

    started = time.perf_counter()
    made = responses(args.partitions, args.rows)
    sizes = {key: len(response) for key, response in made.items()}
    range_keys = [key for key in made if key != ALL_QUERY]
    wire_bytes = sizes[ALL_QUERY]
    with ReplayServer(workloads.SMOKE, workloads.DEFAULT_MESSAGE_BYTES, False) as server:
        server.add(made)
        del made
        url = f"http://{server.host}:{server.port}/"
        import quorixproto
        client = quorixproto.connect(url)
        bare = BareSockets(server.host, server.port, range_keys, sizes, args.connections)
        sides = {
            "read": lambda: read_side(url, args.partitions, args.rows, args.connections),
            "single": lambda: single_side(client),
            "limit": bare.run,
        }
        try:
            for name in ("read", "single"):  # warm-up, and the first check
                problem = check(sides[name](), args.partitions, args.rows)
                if problem:
                    raise AssertionError(f"{name}: {problem}")
            bare.run()
            runs: dict[str, list[float]] = {name: [] for name in sides}
            names_in_turn = list(sides)
            for rep in range(args.reps):
                order = names_in_turn[rep % 3:] + names_in_turn[:rep % 3]
                for name in order:
                    seconds, result = timed(sides[name])
                    if name != "limit":
                        problem = check(result, args.partitions, args.rows)
                        if problem:
                            raise AssertionError(f"{name}: {problem}")
                    del result
                    runs[name].append(seconds)
                print(f"[read_arrow] repetition {rep + 1}: read {runs['read'][-1]:.3f} s, "
                      f"single {runs['single'][-1]:.3f} s, limit {runs['limit'][-1]:.3f} s",
                      file=sys.stderr, flush=True)
            memory = [peak_memory(url, args.partitions, args.rows, args.connections)
                      for _ in range(args.memory_reps)]
        finally:
            client.disconnect()
            bare.close()
    ratios = [single / read for single, read in zip(runs["single"], runs["read"])]
    elapsed = time.perf_counter() - started

    text = table_text(runs, ratios, memory, args, wire_bytes) + "\n\n"
    if args.smoke:
        text += ("Smoke run: too small for the figures to mean anything; every table was "
                 "checked.")
    else:
        text += machine_text("default" if args.rows == 400_000 else "custom", elapsed, None)
    print(text)
    if args.record and not args.smoke:
        record(text, MARK_START, MARK_END)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
