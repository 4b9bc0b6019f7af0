"""Benchmark of QuorixProtoClient.query against the socket's limit, an Arrow peer and the bare
cost of the Python objects. Run through ``bash bench/run.sh`` (see bench/README.md).

For every workload, side by side in the same run and on the same loopback:
  limit   the same response bytes read by a bare Python client (socket.recv_into into a
          preallocated buffer, no decoding);
  ours    QuorixProtoClient.query, decoding and conversion included;
  peer    the same data as an Arrow IPC stream, read with pyarrow into NumPy arrays / Python
          lists (skipped with a note when pyarrow is not installed);
  object  (string workloads) creating the same str objects from UTF-8 bytes already in memory;
  arrow   QuorixProtoClient.query_arrow, then pyarrow.table() of the result: Arrow batches
          built from the decoded columns, no Python object per value;
  table   the peer's Arrow IPC stream read into a pyarrow.Table, nothing converted;
  flight  the same tables from an Arrow Flight server (do_get().read_all()), converted as the
          peer converts them, and read into a pyarrow.Table only (flight table);
  pandas  (optional int64) query_arrow().to_pandas() against the Flight and IPC tables'
          to_pandas(types_mapper={int64: Int64}): the same nullable Int64 column.
Each side runs once to warm up, then ``--reps`` times in rotating order; the table shows the
median with min-max. Peak resident memory is measured for one query in a fresh child process
(baseline: the connected client before the query).
"""

from __future__ import annotations

import argparse
import datetime
import gc
import multiprocessing
import os
import platform
import re
import socket
import statistics
import sys
import time
from pathlib import Path

import numpy as np

import workloads
from flight_server import FlightPeerProcess, Timed
from replay_server import ReplayServer

BENCH_DIR = Path(__file__).resolve().parent
RESULTS_PATH = BENCH_DIR / "RESULTS.md"
MARK_START = "<!-- results:start (written by bench/run.sh) -->"
MARK_END = "<!-- results:end -->"
MIB = 1 << 20

# The targets (speed ratios: higher is better; object cost: time ratio, lower is better).
LIMIT_TARGET = 0.8
PEER_TARGET = 1.0
# The Arrow path: against the peer's table (numeric; strings, embeddings and optional), and
# against our own query() (entity lists and nested lists).
ARROW_TABLE_TARGET, ARROW_TABLE_TARGET_OTHER = 1.0, 0.7
ARROW_QUERY_TARGET = 10.0
# query_arrow().to_pandas() against Flight's do_get().read_all().to_pandas(types_mapper=...)
# with exact Int64 (a speed ratio), on the workloads whose frame is compared.
PANDAS_FLIGHT_TARGET = 1.0
PANDAS_WORKLOADS = ("optional",)
# query_stream() read as Arrow against query_arrow() (a speed ratio), on every workload.
STREAM_ARROW_TARGET = 0.9
ARROW_AGAINST_TABLE = ("strings", "embeddings", "optional")
ARROW_AGAINST_QUERY = ("entities", "nested")
OBJECT_TARGET = 1.5
MEMORY_FACTOR, MEMORY_SLACK = 1.2, 16 * MIB
FAST_SECONDS, FAST_REPEAT = 0.25, 3


def have_pyarrow() -> bool:
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        return False
    return True


def have_pandas() -> bool:
    try:
        import pandas  # noqa: F401
    except ImportError:
        return False
    return True


# -- the sides ----------------------------------------------------------------------------------------

def http_request(body: bytes) -> bytes:
    return (b"POST /query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-type: application/quorix-proto\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\nConnection: Keep-Alive\r\n\r\n"
            + body)


class LimitClient:
    """Reads a response's bytes into a preallocated buffer; nothing else."""

    def __init__(self, host: str, port: int) -> None:
        self._sock = socket.create_connection((host, port))
        self._buffer = memoryview(bytearray(0))

    def reserve(self, size: int) -> None:
        if len(self._buffer) < size:
            self._buffer = memoryview(bytearray(size))

    def read(self, key: str, size: int) -> int:
        return self._read_into(self._buffer, key, size)

    def read_fresh(self, key: str, size: int) -> np.ndarray:
        """The same, into a new NumPy buffer: the socket's limit when the bytes must land in
        fresh memory, as a new result's do (the kernel zero-fills every page on first touch)."""
        buffer = np.empty(size, np.uint8)
        self._read_into(memoryview(buffer), key, size)
        return buffer

    def _read_into(self, view: memoryview, key: str, size: int) -> int:
        self._sock.sendall(http_request(b"raw:" + key.encode()))
        got = 0
        while got < size:
            n = self._sock.recv_into(view[got:size])
            if n == 0:
                raise ConnectionError("replay server closed the connection")
            got += n
        return got

    def close(self) -> None:
        self._sock.close()


class PeerClient:
    """Reads the Arrow IPC stream of a workload with pyarrow and converts it as a user would:
    numeric columns with to_numpy(), embeddings to NumPy rows, everything else to_pylist()."""

    def __init__(self, host: str, port: int) -> None:
        import pyarrow
        self._pa = pyarrow
        self._sock = socket.create_connection((host, port))
        self._file = self._sock.makefile("rb")

    def read(self, key: str) -> dict:
        return table_data(self._pa, self.read_table(key))

    def read_table(self, key: str):
        """The stream as a pyarrow.Table, nothing converted."""
        self._sock.sendall(http_request(b"arrow:" + key.encode()))
        return self._pa.ipc.open_stream(self._file).read_all()

    def close(self) -> None:
        self._file.close()
        self._sock.close()


def table_data(pa, table) -> dict:
    """A table's columns as a user converts them: numeric columns with to_numpy(), embeddings
    to NumPy rows, everything else to_pylist()."""
    data = {}
    for name in table.column_names:
        column = table.column(name)
        kind = column.type
        if pa.types.is_integer(kind) or pa.types.is_floating(kind):
            data[name] = column.to_numpy() if column.null_count == 0 else column.to_pylist()
        elif pa.types.is_fixed_size_list(kind):
            data[name] = list(column.to_numpy(zero_copy_only=False))
        elif pa.types.is_list(kind) and pa.types.is_float32(kind.value_type):
            # A stream's embeddings (list<float32>: its schema is fixed before every row is read).
            data[name] = [np.asarray(row.values) for row in column.combine_chunks()]
        else:
            data[name] = column.to_pylist()
    return data


def arrow_table(client, key: str):
    import pyarrow
    return pyarrow.table(client.query_arrow(key))


def stream_table(client, key: str):
    """The response read through query_stream() as Arrow batches, into a pyarrow.Table."""
    import pyarrow
    return pyarrow.RecordBatchReader.from_stream(client.query_stream(key)).read_all()


def nullable_pandas(table):
    """A table into pandas as a user asks for exact integers: int64 as pandas' nullable Int64."""
    import pandas
    import pyarrow
    return table.to_pandas(types_mapper={pyarrow.int64(): pandas.Int64Dtype()}.get)


def make_query_client(host: str, port: int):
    from quorixproto import QuorixProtoClient
    client = QuorixProtoClient(host, str(port))
    client.connect()
    return client


# -- peak memory, in a fresh process ------------------------------------------------------------------

def _status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def _reset_peak_rss() -> None:
    # Writing 5 resets the process's peak resident set size (VmHWM) to its current size. Where
    # that is refused, the peak of this young process is still close to the query's own.
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
    except OSError:
        pass


def _probe_peak(side: str, key: str, host: str, port: int, pipe) -> None:
    try:
        client = make_query_client(host, port) if side in ("ours", "arrow") \
            else PeerClient(host, port)
        if side in ("arrow", "peer"):
            # pyarrow's own start-up (its libraries and allocator) happens before the baseline:
            # the query is measured, not the import.
            import pyarrow
            pyarrow.table({"warm": [1]})
        gc.collect()
        _reset_peak_rss()
        before = _status_kib("VmRSS")
        if side == "ours":
            result = client.query(key)
        elif side == "arrow":
            result = arrow_table(client, key)
        else:
            result = client.read(key)
        peak = _status_kib("VmHWM")
        del result
        pipe.send(("ok", (before * 1024, peak * 1024)))
    except Exception as error:  # reported to the driver
        pipe.send(("error", repr(error)))


def peak_memory(side: str, key: str, host: str, port: int) -> tuple[int, int]:
    """(resident bytes before the query, peak resident bytes during it) of a fresh process."""
    context = multiprocessing.get_context("spawn")
    parent, child = context.Pipe()
    process = context.Process(target=_probe_peak, args=(side, key, host, port, child))
    process.start()
    child.close()
    if not parent.poll(300):
        process.kill()
        raise TimeoutError(f"memory probe of {side} {key} did not finish")
    status, value = parent.recv()
    process.join()
    if status != "ok":
        raise RuntimeError(f"memory probe of {side} {key} failed: {value}")
    return value


# -- measuring ----------------------------------------------------------------------------------------

class Measurement:
    def __init__(self, workload: workloads.Workload, info: dict) -> None:
        self.workload = workload
        self.info = info
        self.times: dict[str, list[float]] = {}
        self.peaks: dict[str, tuple[int, int]] = {}
        self.notes: list[str] = []

    def add(self, side: str, seconds: float) -> None:
        self.times.setdefault(side, []).append(seconds)

    def ratios(self, numerator: str, denominator: str) -> list[float]:
        """Per repetition, time[denominator] / time[numerator] (a speed ratio of numerator)."""
        a, b = self.times.get(numerator), self.times.get(denominator)
        if not a or not b:
            return []
        return [y / x for x, y in zip(a, b)]


def timed(run) -> tuple[float, object]:
    gc.collect()
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def measure(workload: workloads.Workload, info: dict, sides: dict, reps: int, sizes,
            check: bool) -> Measurement:
    m = Measurement(workload, info)
    key = workload.key
    runs = {}
    if "limit" in sides:
        sides["limit"].reserve(info["response_bytes"])
        runs["limit"] = lambda: sides["limit"].read(key, info["response_bytes"])
        if workload.numeric:
            runs["fresh"] = lambda: sides["limit"].read_fresh(key, info["response_bytes"])
    runs["ours"] = lambda: sides["ours"].query(key)
    if "peer" in sides and info["arrow_bytes"] is not None:
        runs["peer"] = lambda: sides["peer"].read(key)
        runs["table"] = lambda: sides["peer"].read_table(key)
        runs["arrow"] = lambda: arrow_table(sides["ours"], key)
        runs["stream"] = lambda: stream_table(sides["ours"], key)
    if workload.strings:
        encoded = [s.encode() for s in workloads.string_data(sizes)]
        decode = bytes.decode
        runs["object"] = lambda: list(map(decode, encoded))
    # The Flight sides (run and timed in the Flight client's process), and the pandas sides
    # compared with Flight's, rotate among themselves after the sides above are done, which
    # are measured as they were before Flight was added.
    later = {}
    flight = sides.get("flight")
    if flight is not None and info["arrow_bytes"] is not None:
        later["flight"] = lambda keep=False: flight.run("data", key, keep)
        later["flight_table"] = lambda keep=False: flight.run("table", key, keep)
    if workload.key in PANDAS_WORKLOADS and "peer" in sides and have_pandas():
        later["pandas"] = lambda: sides["ours"].query_arrow(key).to_pandas()
        later["ipc_pandas"] = lambda: nullable_pandas(sides["peer"].read_table(key))
        if flight is not None:
            later["flight_pandas"] = lambda keep=False: flight.run("pandas", key, keep)

    # Fast workloads are noisier and cheap to repeat: three times the repetitions when every
    # side took less than a quarter of a second (decided on the first group of sides).
    for group in (runs, later):
        reps = _measure_group(m, workload, group, reps, sizes, check, group is runs)
    return m


def _measure_group(m: Measurement, workload: workloads.Workload, runs: dict, reps: int, sizes,
                   check: bool, decide_reps: bool) -> int:
    """Warms up and times ``runs`` (side -> callable) in rotating order; the repetitions used.
    A side run in another process times itself there and returns a ``Timed``, whose seconds
    count instead (its result comes back for the warm-up's check only)."""
    # Warm-up, and the check that ours (and the peers) return the data that was encoded.
    warm_up = {}
    for side, run in runs.items():
        started = time.perf_counter()
        result = run(keep=True) if side.startswith("flight") else run()
        warm_up[side] = time.perf_counter() - started
        if isinstance(result, Timed):
            warm_up[side], result = result.seconds, result.value
        if check and side in CHECKED_SIDES:
            problem = check_result(side, workload, result, sizes)
            if problem:
                raise AssertionError(f"{workload.key}: {side} returned wrong data: {problem}")
        del result
    if not runs:
        return reps
    if decide_reps and reps > 1 and max(warm_up.values()) < FAST_SECONDS:
        reps *= FAST_REPEAT
    names = list(runs)
    for rep in range(reps):
        order = names[rep % len(names):] + names[:rep % len(names)]
        for side in order:
            seconds, result = timed(runs[side])
            if isinstance(result, Timed):
                seconds = result.seconds
            del result
            m.add(side, seconds)
    return reps


CHECKED_SIDES = ("ours", "peer", "arrow", "stream", "flight", "pandas", "ipc_pandas",
                 "flight_pandas")


def check_result(side: str, workload: workloads.Workload, result, sizes) -> str | None:
    expected = workloads.expected_data(workload.key, sizes)
    data = result
    if side.endswith("pandas"):
        dtypes = [str(t) for t in result.dtypes]
        if dtypes != ["Int64"] * len(expected):
            return f"pandas dtypes {dtypes}"
        import pandas
        data = {name: [None if value is pandas.NA else value for value in result[name].tolist()]
                for name in result.columns}
    if side in ("arrow", "stream"):
        import pyarrow
        if side == "stream":  # a stream's batches carry no query time
            return workloads.same_data(table_data(pyarrow, result), expected)
        if result.schema.metadata != {b"quorix:time": str(workloads.query_time_as_float32())
                                      .encode()}:
            return f"schema metadata {result.schema.metadata}"
        data = table_data(pyarrow, result)
    if side == "ours":
        if list(result) != ["data", "dtypes", "time"]:
            return f"keys {list(result)}"
        if result["time"] != workloads.query_time_as_float32():
            return f"time {result['time']}"
        data = result["data"]
    return workloads.same_data(data, expected)


# -- reporting ----------------------------------------------------------------------------------------

def med_range(values: list[float], scale: float = 1.0, digits: int = 1) -> str:
    if not values:
        return "-"
    v = [x * scale for x in values]
    return f"{statistics.median(v):.{digits}f} [{min(v):.{digits}f}-{max(v):.{digits}f}]"


def verdict(values: list[float], target: float, higher_is_better: bool) -> str:
    if not values:
        return ""
    median = statistics.median(values)
    ok = median >= target if higher_is_better else median <= target
    return "ok" if ok else "MISS"


def tables(results: list[Measurement], reps: int) -> str:
    lines = [
        f"Times in ms, median [min-max] of {reps} runs ({reps * FAST_REPEAT} when every side "
        f"takes under {FAST_SECONDS} s); MB/s = response bytes / median time of ours.",
        "",
        "| workload | rows | response MB | limit ms | fresh ms | ours ms | ours MB/s | peer ms "
        "| flight ms | object ms |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for m in results:
        size = m.info["response_bytes"]
        ours = m.times.get("ours", [])
        rate = f"{size / statistics.median(ours) / 1e6:.0f}" if ours else "-"
        lines.append(
            f"| {m.workload.title} | {m.info['rows']:,} | {size / 1e6:.1f} | "
            f"{med_range(m.times.get('limit', []), 1e3)} | "
            f"{med_range(m.times.get('fresh', []), 1e3)} | {med_range(ours, 1e3)} | {rate} | "
            f"{med_range(m.times.get('peer', []), 1e3)} | "
            f"{med_range(m.times.get('flight', []), 1e3)} | "
            f"{med_range(m.times.get('object', []), 1e3)} |")
    lines += [
        "",
        "Ratios per repetition, median [min-max]. ours/limit and ours/peer are speed ratios "
        f"(targets for numeric results: >= {LIMIT_TARGET} and >= {PEER_TARGET}); ours/flight "
        "is the same against the Flight peer (no target); ours/fresh "
        "compares with the limit reading into a new NumPy buffer, which pays for fresh memory "
        "as a new result does (no target); ours/object is "
        f"a time ratio (target for strings: <= {OBJECT_TARGET}). Peak memory: resident bytes "
        "added by one query in a fresh process (target for numeric results: <= "
        f"{MEMORY_FACTOR} x result + 16 MiB).",
        "",
        "| workload | ours/limit | ours/fresh | ours/peer | ours/flight | ours/object | "
        "ours peak MiB | result MiB | peer peak MiB |",
        "|---|---|---|---|---|---|---:|---:|---:|",
    ]
    for m in results:
        w = m.workload
        limit = m.ratios("ours", "limit")
        peer = m.ratios("ours", "peer")
        objects = [1 / r for r in m.ratios("ours", "object")]
        cells = [
            _ratio_cell(limit, LIMIT_TARGET, True, w.numeric),
            _ratio_cell(m.ratios("ours", "fresh"), LIMIT_TARGET, True, False),
            _ratio_cell(peer, PEER_TARGET, True, w.numeric),
            _ratio_cell(m.ratios("ours", "flight"), PEER_TARGET, True, False),
            _ratio_cell(objects, OBJECT_TARGET, False, w.strings),
        ]
        peak = m.peaks.get("ours")
        result_bytes = m.info.get("result_bytes")
        if peak:
            added = peak[1] - peak[0]
            peak_cell = f"{added / MIB:.0f}"
            if w.numeric and result_bytes:
                ok = added <= MEMORY_FACTOR * result_bytes + MEMORY_SLACK
                peak_cell += " ok" if ok else " MISS"
        else:
            peak_cell = "-"
        peer_peak = m.peaks.get("peer")
        result_cell = f"{result_bytes / MIB:.0f}" if result_bytes else "-"
        lines.append(f"| {w.title} | {' | '.join(cells)} | {peak_cell} | {result_cell} |")
        lines[-1] += f" {(peer_peak[1] - peer_peak[0]) / MIB:.0f} |" if peer_peak else " - |"
    lines += arrow_table_lines(results)
    lines += pandas_table_lines(results)
    notes = [n for m in results for n in m.notes]
    if notes:
        lines += [""] + [f"- {note}" for note in dict.fromkeys(notes)]
    return "\n".join(lines)


def arrow_table_lines(results: list[Measurement]) -> list[str]:
    """The Arrow path: query_arrow + pyarrow.table() against the peer's IPC stream read into a
    pyarrow.Table, against the socket's limit and against our own query()."""
    if not any("arrow" in m.times for m in results):
        return []
    lines = [
        "",
        "The Arrow path: arrow = `pyarrow.table(client.query_arrow(q))`, table = the peer's "
        "Arrow IPC stream read into a `pyarrow.Table`; neither side makes a Python object per "
        "value. Speed ratios per repetition, median [min-max]; targets: arrow/table >= "
        f"{ARROW_TABLE_TARGET} for numeric results and >= {ARROW_TABLE_TARGET_OTHER} for "
        f"strings, embeddings and optional int64; arrow/limit >= {LIMIT_TARGET} for numeric "
        f"results; arrow/query >= {ARROW_QUERY_TARGET} for entity lists and nested lists; peak "
        f"memory of 50 dataframes <= {MEMORY_FACTOR} x result + 16 MiB. stream = the same "
        "result read through `query_stream()` as Arrow batches into a `pyarrow.Table`; target "
        f"stream/arrow >= {STREAM_ARROW_TARGET} on every workload. flight table = the same "
        "table from the Flight peer, `do_get().read_all()`; arrow/flight has no target.",
        "",
        "| workload | arrow ms | table ms | flight table ms | arrow/table | arrow/flight | "
        "arrow/limit | arrow/query | stream/arrow | arrow peak MiB |",
        "|---|---:|---:|---:|---|---|---|---|---|---:|",
    ]
    for m in results:
        w = m.workload
        if "arrow" not in m.times:
            continue
        table_target = ARROW_TABLE_TARGET if w.numeric else ARROW_TABLE_TARGET_OTHER
        cells = [
            med_range(m.times["arrow"], 1e3), med_range(m.times.get("table", []), 1e3),
            med_range(m.times.get("flight_table", []), 1e3),
            _ratio_cell(m.ratios("arrow", "table"), table_target, True,
                        w.numeric or w.key in ARROW_AGAINST_TABLE),
            _ratio_cell(m.ratios("arrow", "flight_table"), 1.0, True, False),
            _ratio_cell(m.ratios("arrow", "limit"), LIMIT_TARGET, True, w.numeric),
            _ratio_cell(m.ratios("arrow", "ours"), ARROW_QUERY_TARGET, True,
                        w.key in ARROW_AGAINST_QUERY),
            _ratio_cell(m.ratios("stream", "arrow"), STREAM_ARROW_TARGET, True, True),
        ]
        peak = m.peaks.get("arrow")
        if peak:
            added = peak[1] - peak[0]
            peak_cell = f"{added / MIB:.0f}"
            result_bytes = m.info.get("result_bytes")
            if w.key == "frames50" and result_bytes:
                ok = added <= MEMORY_FACTOR * result_bytes + MEMORY_SLACK
                peak_cell += " ok" if ok else " MISS"
        else:
            peak_cell = "-"
        lines.append(f"| {w.title} | {' | '.join(cells)} | {peak_cell} |")
    return lines


def pandas_table_lines(results: list[Measurement]) -> list[str]:
    """Into pandas with exact nullable integers: query_arrow().to_pandas() against the Flight
    and IPC peers' tables converted with types_mapper={int64: Int64}."""
    if not any("pandas" in m.times for m in results):
        return []
    lines = [
        "",
        "Into pandas, nulls as nullable Int64: ours = `client.query_arrow(q).to_pandas()`, "
        "flight = `do_get(ticket).read_all().to_pandas(types_mapper={pa.int64(): "
        "pd.Int64Dtype()}.get)` from the Flight peer, IPC = the same conversion of the IPC "
        "peer's `open_stream(...).read_all()`. Speed ratios per repetition, median [min-max]; "
        f"target ours/flight >= {PANDAS_FLIGHT_TARGET}.",
        "",
        "| workload | ours ms | flight ms | IPC ms | ours/flight | ours/IPC |",
        "|---|---:|---:|---:|---|---|",
    ]
    for m in results:
        if "pandas" not in m.times:
            continue
        lines.append(
            f"| {m.workload.title} | {med_range(m.times['pandas'], 1e3, 2)} | "
            f"{med_range(m.times.get('flight_pandas', []), 1e3, 2)} | "
            f"{med_range(m.times.get('ipc_pandas', []), 1e3, 2)} | "
            f"{_ratio_cell(m.ratios('pandas', 'flight_pandas'), PANDAS_FLIGHT_TARGET, True, True)}"
            f" | {_ratio_cell(m.ratios('pandas', 'ipc_pandas'), 1.0, True, False)} |")
    return lines


def _ratio_cell(values: list[float], target: float, higher: bool, applies: bool) -> str:
    if not values:
        return "-"
    cell = med_range(values, digits=2)
    return f"{cell} {verdict(values, target, higher)}" if applies else cell


def machine_text(sizes_name: str, elapsed: float, message_bytes: int | None) -> str:
    """The machine line under a table; the message and batch sizes only when given."""
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            cpu = next(line.split(":", 1)[1].strip() for line in info
                       if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    versions = [f"Python {platform.python_version()}", f"NumPy {np.__version__}"]
    if have_pyarrow():
        import pyarrow
        versions.append(f"pyarrow {pyarrow.__version__}")
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    sizes = "" if message_bytes is None else (
        f"messages of at most {message_bytes} payload bytes, Arrow batches of "
        f"{workloads.ARROW_BATCH_ROWS} rows; ")
    return (f"{datetime.date.today().isoformat()}, {sizes_name} sizes, {os.cpu_count()} CPUs "
            f"({cpu}), Linux {platform.release()}, {', '.join(versions)}; load average at the "
            f"end {load}; {sizes}run took {elapsed:.0f} s.")


def record(text: str, start: str = MARK_START, end: str = MARK_END) -> None:
    """Replaces a generated section of RESULTS.md, the one between ``start`` and ``end`` (the
    rest of the file is kept; a section not there yet is added at the end)."""
    block = f"{start}\n{text}\n{end}"
    old = RESULTS_PATH.read_text() if RESULTS_PATH.exists() else "# Benchmark results\n"
    if start in old and end in old:
        new = re.sub(re.escape(start) + ".*?" + re.escape(end), lambda _: block, old,
                     flags=re.S)
    else:
        new = old.rstrip("\n") + "\n\n" + block + "\n"
    RESULTS_PATH.write_text(new)


# -- main ---------------------------------------------------------------------------------------------

def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--smoke", action="store_true",
                        help="tiny sizes, one repetition, results checked; for CI")
    parser.add_argument("--reps", type=int, default=None, help="timed repetitions (default 5)")
    parser.add_argument("--only", nargs="*", default=None, metavar="KEY",
                        help=f"workloads to run: {', '.join(workloads.BY_KEY)}")
    parser.add_argument("--message-bytes", type=int, default=None,
                        help="largest CHUNK_DATA payload the server sends (default 1 MiB, the "
                             "client's input buffer; 4096 with --smoke, so that values are cut)")
    parser.add_argument("--no-memory", action="store_true", help="skip the peak-memory probes")
    parser.add_argument("--record", action="store_true",
                        help="write the tables into bench/RESULTS.md (full sizes only)")
    parser.add_argument("--tls", action="store_true",
                        help="TLS beside plain instead: limit, query() and query_arrow() over "
                             "both ports of the server (default workloads: "
                             "int64 float64 numeric3 strings); see tls_bench.py")
    args = parser.parse_args(argv)
    sizes = workloads.SMOKE if args.smoke else workloads.FULL
    if args.message_bytes is None:
        args.message_bytes = workloads.SMOKE_MESSAGE_BYTES if args.smoke \
            else workloads.DEFAULT_MESSAGE_BYTES
    reps = args.reps or (1 if args.smoke else 5)
    selected = [w for w in workloads.WORKLOADS if args.only is None or w.key in args.only]
    unknown = set(args.only or ()) - set(workloads.BY_KEY)
    if unknown:
        parser.error(f"unknown workloads: {', '.join(sorted(unknown))}")
    with_arrow = have_pyarrow()
    if args.tls:
        import tls_bench
        return tls_bench.run(args, sizes, reps)

    started = time.perf_counter()
    results: list[Measurement] = []
    with ReplayServer(sizes, args.message_bytes, with_arrow) as server:
        sides = {"limit": LimitClient(server.host, server.port),
                 "ours": make_query_client(server.host, server.port)}
        if with_arrow:
            sides["peer"] = PeerClient(server.host, server.port)
        if server.flight_port is not None:
            sides["flight"] = FlightPeerProcess(server.host, server.flight_port)
        t0 = time.perf_counter()
        info = server.prepare(dict.fromkeys(w.group for w in selected))
        print(f"[bench] encoded the responses in {time.perf_counter() - t0:.1f} s",
              file=sys.stderr, flush=True)
        for workload in selected:
            m = measure(workload, info[workload.key], sides, reps, sizes, check=True)
            if not with_arrow:
                m.notes.append("peer skipped: pyarrow is not installed "
                               "(.venv/bin/python -m pip install pyarrow)")
            elif "flight" not in sides:
                m.notes.append("Flight peer skipped: this pyarrow has no pyarrow.flight")
            if with_arrow and workload.key in PANDAS_WORKLOADS and not have_pandas():
                m.notes.append("pandas sides skipped: pandas is not installed")
            # The smoke run probes one workload only: enough to keep the probe working.
            if not args.no_memory and (not args.smoke or workload is selected[0]):
                m.peaks["ours"] = peak_memory("ours", workload.key, server.host, server.port)
                if with_arrow:
                    m.peaks["peer"] = peak_memory("peer", workload.key, server.host,
                                                  server.port)
                    m.peaks["arrow"] = peak_memory("arrow", workload.key, server.host,
                                                   server.port)
            results.append(m)
            print(f"[bench] {workload.key}: ours {med_range(m.times['ours'], 1e3)} ms",
                  file=sys.stderr, flush=True)
        sides["ours"].disconnect()
        sides["limit"].close()
        if "peer" in sides:
            sides["peer"].close()
        if "flight" in sides:
            sides["flight"].close()
    elapsed = time.perf_counter() - started

    text = tables(results, reps) + "\n\n"
    if args.smoke:
        text += ("Smoke run: the sizes are far too small for these figures, or the targets' "
                 "verdicts, to mean anything; it checks that every side runs and returns the "
                 "right data.\n\n")
    text += machine_text(
        "smoke" if args.smoke else "full", elapsed, args.message_bytes)
    print(text)
    if args.record:
        if args.smoke or args.only is not None:
            print("[bench] not recorded: --record needs a full run of every workload",
                  file=sys.stderr)
        else:
            record(text)
            print(f"[bench] recorded in {RESULTS_PATH}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
