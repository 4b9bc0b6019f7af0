"""Benchmark of quorixproto.dask.read_queries: partitions read by the workers of a Dask cluster
against one process reading the same queries in sequence. Run through ``bash bench/run.sh
--dask`` (see bench/README.md):

    bash bench/run.sh --dask            # 16 x 625,000 rows, 5 repetitions (about 90 s)
    bash bench/run.sh --dask --smoke    # 4 x 2,000 rows, one repetition, results checked

The replay server (its own process) answers 16 queries (``--partitions``), each with its own
int64 + uint64 + float64 result of 625,000 rows (``--rows``; 15 MB of response each), encoded
with the project's test encoder before any timing. Sides, after one warm-up each, then
``--reps`` times in rotating order:
  sequential  one QuorixProtoClient in this process: query_arrow() of each query in turn, the
              table made a pandas DataFrame of ArrowDtype columns, then a digest of it;
  dask        read_queries(queries, url, meta=...) on a LocalCluster of 2 worker processes of one
              thread each, the same digest per partition computed on the workers
              (map_partitions), only the digests sent back;
  gather      the same read, the whole frame computed into this process (compute());
  floor       the dask side on as many queries whose results have the same columns and no rows:
              what the cluster's scheduling and the connections cost, the data aside.
The digests (rows, first and last int64, last uint64, sum of the float64 column) are checked
against the generated data on every run. Throughput is response bytes over wall time; peak
memory is measured apart, for one run of each side in a fresh process (the Dask sides on a fresh
cluster): the resident memory added at the peak (VmHWM, reset through /proc/self/clear_refs) in
the calling process and in each worker, the libraries imported before.
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import statistics
import sys
import time

import numpy as np

import workloads
from bench import machine_text, med_range
from replay_server import ReplayServer

MIB = 1 << 20
SIDES = ("sequential", "dask", "gather", "floor")
MEASURED_FOR_MEMORY = ("sequential", "dask", "gather")


# -- data -----------------------------------------------------------------------------------------

def partition_data(index: int, rows: int) -> dict[str, np.ndarray]:
    rng = np.random.default_rng([index, 20])
    return {"i": rng.integers(-(1 << 62), 1 << 62, rows, dtype=np.int64),
            "u": rng.integers(0, np.iinfo(np.uint64).max, rows, dtype=np.uint64, endpoint=True),
            "f": rng.standard_normal(rows)}


def query_text(index: int) -> str:
    return f"dask:{index}"


def empty_query_text(index: int) -> str:
    return f"dask:empty:{index}"


def encode(index: int, rows: int) -> bytes:
    from quorixproto.testing.encoder import Column
    data = partition_data(index, rows)
    return workloads.encode_frames(
        [[lambda name=name, value_type=value_type: Column(name, value_type, data[name])
          for name, value_type, _ in workloads.NUMERIC_COLUMNS]],
        workloads.DEFAULT_MESSAGE_BYTES)


def digest(frame):
    """One row per partition: what the check compares with the generated data."""
    import pandas
    empty = len(frame) == 0
    return pandas.DataFrame({
        "rows": np.array([len(frame)], np.int64),
        "first": np.array([0 if empty else frame["i"].iloc[0]], np.int64),
        "last": np.array([0 if empty else frame["i"].iloc[-1]], np.int64),
        "last_u": np.array([0 if empty else frame["u"].iloc[-1]], np.uint64),
        "f_sum": np.array([frame["f"].sum()], np.float64),
    })


def rows_of(frame) -> list[tuple]:
    """The rows of a digest frame as tuples, each value of its column's own type."""
    return [tuple(row) for row in frame.itertuples(index=False)]


def expected_digest(index: int, rows: int) -> tuple:
    data = partition_data(index, rows)
    return (rows, int(data["i"][0]), int(data["i"][-1]), int(data["u"][-1]),
            float(data["f"].sum()))


def check(digests: list[tuple], expected: list[tuple], side: str) -> None:
    for index, (got, want) in enumerate(zip(digests, expected, strict=True)):
        if got[:4] != want[:4] or not np.isclose(got[4], want[4], rtol=1e-9, atol=1e-6):
            raise AssertionError(f"{side}: partition {index} is {got}, expected {want}")


# -- memory -------------------------------------------------------------------------------------------

def status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak() -> int:
    """Resets this process's peak resident size to its current one; returns that, in bytes."""
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
    except OSError:
        pass
    return status_kib("VmRSS") * 1024


def peak() -> int:
    return status_kib("VmHWM") * 1024


def warm_up() -> None:
    """Imports what a read uses and converts a small table, so that a probe's baseline holds
    the libraries and only the read itself is measured."""
    import pandas
    import pyarrow

    import quorixproto.dask  # noqa: F401
    pyarrow.table({"warm": [1]}).to_pandas(types_mapper=pandas.ArrowDtype)


def _probe(side: str, scheduler: str | None, host: str, port: int, queries: list[str],
           expected: list[tuple], pipe) -> None:
    """Runs ``side`` once in this fresh process (on a fresh cluster, for the Dask sides) and
    sends back the resident memory added at the peak here and on each worker."""
    try:
        import pyarrow
        warm_up()
        client = None
        if scheduler is not None:
            import distributed
            client = distributed.Client(scheduler)
            client.run(warm_up)
            # Dask's own first computation (its optimizer here, task execution on the workers)
            # is not the read's either.
            import dask.dataframe
            dask.dataframe.from_dict({"a": [1, 2, 3, 4]}, npartitions=2).sum().compute()
        url = f"http://{host}:{port}/"
        run = {"sequential": lambda: run_sequential(host, port, queries),
               "dask": lambda: run_dask(url, queries, SCHEMA(pyarrow)),
               "gather": lambda: run_gather(url, queries, SCHEMA(pyarrow))}[side]
        workers_before = {} if client is None else client.run(reset_peak)
        before = reset_peak()
        digests = run()
        own = peak() - before
        workers = [] if client is None else [
            after - workers_before[worker] for worker, after in client.run(peak).items()]
        check(digests, expected, f"{side} (memory probe)")
        if client is not None:
            client.close()
        pipe.send(("ok", (own, workers)))
    except Exception as error:  # reported to the driver
        pipe.send(("error", repr(error)))


def peak_memory(side: str, host: str, port: int, queries: list[str],
                expected: list[tuple]) -> tuple[int, list[int]]:
    """(bytes added at the peak in the calling process, the same for each worker) of one run
    of ``side`` in a fresh process, with a fresh cluster of 2 workers for the Dask sides."""
    import multiprocessing

    import distributed
    with contextlib.ExitStack() as stack:
        scheduler = None
        if side != "sequential":
            cluster = stack.enter_context(distributed.LocalCluster(
                n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None))
            scheduler = cluster.scheduler_address
        context = multiprocessing.get_context("spawn")
        parent, child = context.Pipe()
        process = context.Process(target=_probe, args=(side, scheduler, host, port, queries,
                                                        expected, child))
        process.start()
        child.close()
        if not parent.poll(600):
            process.kill()
            raise TimeoutError(f"memory probe of {side} did not finish")
        status, value = parent.recv()
        process.join()
    if status != "ok":
        raise RuntimeError(f"memory probe of {side} failed: {value}")
    return value


def SCHEMA(pyarrow):  # noqa: N802 - the partitions' schema, made where pyarrow is imported
    return pyarrow.schema([("i", pyarrow.int64()), ("u", pyarrow.uint64()),
                           ("f", pyarrow.float64())])


# -- the sides -------------------------------------------------------------------------------------------

def run_sequential(host: str, port: int, queries: list[str]) -> list[tuple]:
    import pandas
    from quorixproto import QuorixProtoClient
    client = QuorixProtoClient(host, port)
    client.connect()
    try:
        digests = []
        for query in queries:
            table = client.query_arrow(query).to_arrow()
            frame = table.to_pandas(types_mapper=pandas.ArrowDtype)
            digests.append(rows_of(digest(frame))[0])
            del frame, table
        return digests
    finally:
        client.disconnect()


def run_dask(url: str, queries: list[str], schema) -> list[tuple]:
    from quorixproto.dask import read_queries
    frame = read_queries(queries, url, meta=schema)
    digests = frame.map_partitions(digest, meta=digest(frame._meta)).compute()
    return rows_of(digests)


def run_gather(url: str, queries: list[str], schema) -> list[tuple]:
    from quorixproto.dask import read_queries
    frame = read_queries(queries, url, meta=schema).compute()
    starts = np.flatnonzero(np.asarray(frame.index) == 0).tolist() + [len(frame)]
    return [rows_of(digest(frame.iloc[a:b]))[0] for a, b in zip(starts, starts[1:])]


# -- main ---------------------------------------------------------------------------------------------

def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--partitions", type=int, default=16)
    parser.add_argument("--rows", type=int, default=625_000, help="rows per partition")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--smoke", action="store_true",
                        help="4 partitions of 2,000 rows, one repetition; results checked")
    args = parser.parse_args(argv)
    if args.smoke:
        args.partitions, args.rows, args.reps = 4, 2_000, 1
    import distributed
    import pyarrow

    started = time.perf_counter()
    queries = [query_text(index) for index in range(args.partitions)]
    expected = [expected_digest(index, args.rows) for index in range(args.partitions)]
    empty_queries = [empty_query_text(index) for index in range(args.partitions)]
    schema = SCHEMA(pyarrow)
    with ReplayServer(workloads.SMOKE, workloads.DEFAULT_MESSAGE_BYTES, False) as server:
        response_bytes = 0
        for index, query in enumerate(queries):
            response = encode(index, args.rows)
            response_bytes += len(response)
            server.add({query: response, empty_queries[index]: encode(index, 0)})
            del response
        print(f"[dask_bench] encoded {args.partitions} responses, "
              f"{response_bytes / 1e6:.1f} MB, in {time.perf_counter() - started:.1f} s",
              file=sys.stderr, flush=True)
        url = f"http://{server.host}:{server.port}/"
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            client.wait_for_workers(2)
            runs = {
                "sequential": lambda: run_sequential(server.host, server.port, queries),
                "dask": lambda: run_dask(url, queries, schema),
                "gather": lambda: run_gather(url, queries, schema),
                "floor": lambda: run_dask(url, empty_queries, schema),
            }
            wanted = {side: expected for side in SIDES}
            wanted["floor"] = [(0, 0, 0, 0, 0.0)] * args.partitions
            times: dict[str, list[float]] = {side: [] for side in SIDES}
            for side in SIDES:  # warm-up: imports and first connections on every worker
                check(runs[side](), wanted[side], side)
            for rep in range(args.reps):
                for side in SIDES[rep % len(SIDES):] + SIDES[:rep % len(SIDES)]:
                    start = time.perf_counter()
                    digests = runs[side]()
                    times[side].append(time.perf_counter() - start)
                    check(digests, wanted[side], side)
                    del digests
        peaks = {side: peak_memory(side, server.host, server.port, queries, expected)
                 for side in MEASURED_FOR_MEMORY}
    elapsed = time.perf_counter() - started

    rows = args.partitions * args.rows
    lines = [
        f"{args.partitions} partitions of {args.rows:,} rows (int64 + uint64 + float64), "
        f"{rows:,} rows, {response_bytes / 1e6:.1f} MB of responses; times in ms, median "
        f"[min-max] of {args.reps} runs; MB/s = response bytes / median time; peak MiB = "
        "resident memory added at the peak by one run in a fresh process (fresh workers for "
        "the Dask sides), the libraries imported before.",
        "",
        "| side | ms | MB/s | peak MiB per worker | peak MiB, calling process |",
        "|---|---:|---:|---:|---:|",
    ]
    for side in SIDES:
        median = statistics.median(times[side])
        if side == "floor":
            lines.append(f"| floor | {med_range(times[side], 1e3)} | - | - | - |")
            continue
        own, workers = peaks[side]
        worker = "-" if not workers else " / ".join(f"{w / MIB:.0f}" for w in workers)
        lines.append(f"| {side} | {med_range(times[side], 1e3)} | "
                     f"{response_bytes / 1e6 / median:.0f} | {worker} | {own / MIB:.0f} |")
    lines += ["", machine_text("smoke" if args.smoke else "full", elapsed, None)]
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
