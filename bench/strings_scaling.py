"""How query() scales with rows for short strings: the strings workload at 0.5 M, 2 M and 8 M
rows, served by the replay server, each size measured side by side in one run. Run through
``bash bench/run.sh --strings-scaling`` (see bench/README.md).

Per size, in rotating order after one warm-up each, ``--reps`` times: *ours*
(``QuorixProtoClient.query``: a list of ``str``) and *peer* (the same strings as an Arrow IPC
stream read with pyarrow and converted with ``to_pylist()``). Then, in a fresh process per
side, the peak resident memory the first query adds (VmHWM after ``/proc/self/clear_refs``),
against the Python objects' own size (``sys.getsizeof`` of the list and of every ``str``). The
table gives each size's time per row (ours and peer), ours/peer per repetition, and
peak/objects; the growth of ours' time per row from the smallest size to the largest is the
linearity figure (the peer's beside it: what fresh memory costs at that size on this machine).
"""

from __future__ import annotations

import argparse
import dataclasses
import statistics
import sys
import time

import workloads
from bench import (
    PeerClient, machine_text, make_query_client, med_range, peak_memory, record, timed,
)
from replay_server import ReplayServer

SIZES = (500_000, 2_000_000, 8_000_000)
SMOKE_SIZES = (1_000, 4_000)
MARK_START = "<!-- strings-scaling:start (written by bench/strings_scaling.py --record) -->"
MARK_END = "<!-- strings-scaling:end -->"


def objects_bytes(values: list) -> int:
    return sys.getsizeof(values) + sum(sys.getsizeof(value) for value in values)


def measure_size(rows: int, reps: int, smoke: bool, memory: bool) -> dict:
    base = workloads.SMOKE if smoke else workloads.FULL
    sizes = dataclasses.replace(base, string_rows=rows)
    message_bytes = workloads.SMOKE_MESSAGE_BYTES if smoke else workloads.DEFAULT_MESSAGE_BYTES
    with ReplayServer(sizes, message_bytes, True) as server:
        server.prepare(["strings"])
        ours = make_query_client(server.host, server.port)
        peer = PeerClient(server.host, server.port)
        sides = {"ours": lambda: ours.query("strings")["data"],
                 "peer": lambda: peer.read("strings")}
        times: dict[str, list[float]] = {side: [] for side in sides}
        checked = None
        for name, run in sides.items():  # warm-up, and the two sides' strings compared
            values = next(iter(run().values()))
            if checked is None:
                checked = values
            elif list(values) != list(checked):
                raise AssertionError(f"{name} read other strings than ours at {rows} rows")
        order = list(sides)
        for rep in range(reps):
            for name in order[rep % 2:] + order[:rep % 2]:
                seconds, result = timed(sides[name])
                times[name].append(seconds)
                del result
        objects = objects_bytes(list(checked))
        del checked
        ours.disconnect()
        peer.close()
        peaks = {}
        if memory:
            for side in ("ours", "peer"):
                before, peak = peak_memory(side, "strings", server.host, server.port)
                peaks[side] = peak - before
    return {"rows": rows, "times": times, "objects": objects, "peaks": peaks}


def table(results: list[dict]) -> str:
    lines = ["| rows | ours ms | ours ns/row | peer ms | peer ns/row | ours/peer | "
             "ours peak MiB | peer peak MiB | objects MiB | ours peak/objects |",
             "|---:|---:|---:|---:|---:|---|---:|---:|---:|---|"]
    for r in results:
        ours, peer = r["times"]["ours"], r["times"]["peer"]
        ratios = [p / o for o, p in zip(ours, peer)]
        mib = 1 << 20
        peaks = r["peaks"]
        lines.append(
            f"| {r['rows']:,} | {med_range(ours, 1e3)} | "
            f"{statistics.median(ours) / r['rows'] * 1e9:.1f} | {med_range(peer, 1e3)} | "
            f"{statistics.median(peer) / r['rows'] * 1e9:.1f} | {med_range(ratios, 1, 2)} | "
            + (f"{peaks['ours'] / mib:.0f} | {peaks['peer'] / mib:.0f} | "
               f"{r['objects'] / mib:.0f} | {peaks['ours'] / r['objects']:.2f} |"
               if peaks else "- | - | - | - |"))
    first, last = results[0], results[-1]

    def per_row(result: dict, side: str) -> float:
        return statistics.median(result["times"][side]) / result["rows"]

    growth = per_row(last, "ours") / per_row(first, "ours") - 1
    peer_growth = per_row(last, "peer") / per_row(first, "peer") - 1
    lines.append("")
    lines.append(f"Time per row from {first['rows']:,} to {last['rows']:,} rows: ours "
                 f"{growth:+.0%}, peer {peer_growth:+.0%}.")
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, for CI")
    parser.add_argument("--reps", type=int, default=None, help="repetitions (default 5)")
    parser.add_argument("--no-memory", action="store_true", help="skip the peak-memory probes")
    parser.add_argument("--record", action="store_true",
                        help="write the table into bench/RESULTS.md")
    args = parser.parse_args(argv)
    reps = args.reps or (1 if args.smoke else 5)
    started = time.perf_counter()
    results = [measure_size(rows, reps, args.smoke, not args.no_memory)
               for rows in (SMOKE_SIZES if args.smoke else SIZES)]
    text = (f"Short strings through query() by size: median [min-max] of {reps} runs; "
            "ours/peer per repetition (> 1: ours faster); peaks in fresh processes.\n\n"
            + table(results) + "\n\n"
            + machine_text("smoke" if args.smoke else "full", time.perf_counter() - started,
                           None))
    print(text)
    if args.record and not args.smoke:
        record(text, MARK_START, MARK_END)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
