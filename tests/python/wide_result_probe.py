"""Peak resident growth of one read of a result, measured in a process of its own.

    python wide_result_probe.py HOST PORT ENTRY LIMIT_MIB

ENTRY is how the result is read: query, query_arrow, stream (dictionaries), stream_arrow
(the stream read as Arrow, each batch dropped at once), pool (ClientPool.query_arrow) or aio
(the asyncio client's query_arrow). LIMIT_MIB is set_max_result_bytes in MiB, or "none".
Prints one JSON object: the growth of the peak resident size over the size before the read
("peak"), the resident size after it, with the client disconnected ("after"), both in bytes,
and the outcome: "ok", "refused" (the limit refused the result; read as Arrow, pyarrow raises
it as an OSError of the same text), or the class name of another error.

The peak is the kernel's (VmHWM), reset just before the read, so that the set-up of the process
(imports, the connection) counts in no figure. The tests of the result limit and of streams, and
bench/wide_results.py, run it through read_in_fresh_process() and build their wide results from
WIDE_FAMILIES; it needs nothing but the package (and pyarrow for stream_arrow).
"""

import asyncio
import gc
import json
import subprocess
import sys

from quorixproto.testing.encoder import (
    EMBEDDING, ENTITY_LIST, INT64, LIST_ELEMENT, STRING, Column, Constant, node,
)

# One column of each family, named `name`, of `rows` rows.
WIDE_FAMILIES = {
    "Int64": lambda name, rows: Column(name, INT64, list(range(rows))),
    "String": lambda name, rows: Column(name, STRING, ["abc"] * rows),
    "Embedding": lambda name, rows: Column(name, EMBEDDING, [[0.5] * 4] * rows),
    "EntityList": lambda name, rows: Column(name, ENTITY_LIST, [[node(rows)]] * rows),
    "ListElement": lambda name, rows: Column(name, LIST_ELEMENT, [[1, "a"]] * rows),
    "String constant": lambda name, rows: Constant(name, STRING, "abc"),
}


def read_in_fresh_process(server, entry: str, limit_mib: int | None) -> dict:
    """Reads the next reply of `server` (a LocalProtocolServer) through `entry` under a limit
    of `limit_mib` MiB (None: no limit) in a new interpreter; its figures. Raises RuntimeError
    with the probe's error output when it fails."""
    done = subprocess.run([sys.executable, __file__, server.host, str(server.port), entry,
                           "none" if limit_mib is None else str(limit_mib)],
                          capture_output=True, text=True, timeout=1800)
    if done.returncode != 0:
        raise RuntimeError(f"the probe failed: {done.stderr.strip()}")
    return json.loads(done.stdout)


def status_bytes(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak() -> None:
    # Writing 5 resets the peak resident size to the current one (proc(5), clear_refs).
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def outcome_of(error: Exception) -> str:
    return "refused" if str(error).startswith("Result too large") else type(error).__name__


def main() -> None:
    host, port, entry, limit_text = sys.argv[1:5]
    limit = None if limit_text == "none" else int(limit_text) * 2**20

    import quorixproto
    from quorixproto import QuorixProtoClient
    if entry == "stream_arrow":
        import pyarrow
    url = f"http://{host}:{port}/"

    def read_with(client) -> None:
        if entry == "query":
            client.query("q")
        elif entry == "query_arrow":
            client.query_arrow("q")
        elif entry == "stream":
            with client.query_stream("q") as stream:
                for dataframe in stream:
                    del dataframe
        elif entry == "stream_arrow":
            with client.query_stream("q") as stream:
                reader = pyarrow.RecordBatchReader.from_stream(stream)
                for batch in reader:
                    del batch
                del reader
        else:
            raise SystemExit(f"unknown entry point {entry!r}")

    gc.collect()
    outcome = "ok"
    if entry == "pool":
        pool = quorixproto.ClientPool(url, min_size=1, max_size=1, max_result_bytes=limit)
        with pool.client():
            pass  # connected before the measurement
        start = status_bytes("VmRSS")
        reset_peak()
        try:
            pool.query_arrow("q")
        except Exception as error:
            outcome = outcome_of(error)
        peak = status_bytes("VmHWM")
        pool.close()
    elif entry == "aio":
        async def read() -> tuple[int, int, str]:
            from quorixproto import aio
            async with aio.connect(url, max_result_bytes=limit) as client:
                start = status_bytes("VmRSS")
                reset_peak()
                try:
                    await client.query_arrow("q")
                    got = "ok"
                except Exception as error:
                    got = outcome_of(error)
                return start, status_bytes("VmHWM"), got

        start, peak, outcome = asyncio.run(read())
    else:
        client = QuorixProtoClient(host, port)
        client.set_max_result_bytes(limit)
        client.connect()
        start = status_bytes("VmRSS")
        reset_peak()
        try:
            read_with(client)
        except Exception as error:
            outcome = outcome_of(error)
        peak = status_bytes("VmHWM")
        client.disconnect()
        del client
    gc.collect()
    print(json.dumps({"peak": peak - start, "after": status_bytes("VmRSS") - start,
                      "outcome": outcome}))


if __name__ == "__main__":
    main()
