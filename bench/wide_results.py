"""Peak resident growth of wide results, by entry point and column family, and of long streams
of wide batches; each read in a fresh process (tests/python/wide_result_probe.py).

    .venv/bin/python bench/wide_results.py [wide|stream|all] [--width N] [--limit MIB]

wide    one dataframe of N columns (default 50,000) of one row, for each column family, read
        through each entry point, without a limit and under --limit MiB (default 16): the peak
        against 2 x the limit + 16 MiB.
stream  a stream of 500 dataframes of 5,000 and of 20,000 String columns (one row each), read
        as Arrow with each batch dropped at once, without a limit and with a per-dataframe limit
        of 32 MiB: the peak, and what stays resident once the stream is closed and the client
        disconnected.

Prints Markdown tables. Another build is measured by putting it first on PYTHONPATH.
"""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

from quorixproto.testing import LocalProtocolServer, Reply, wire
from quorixproto.testing.encoder import (
    EMBEDDING, ENTITY_LIST, INT64, LIST_ELEMENT, STRING, Column, Constant, MessageType,
    end_payload, header_payload, node, response_messages,
)

PROBE = Path(__file__).resolve().parent.parent / "tests" / "python" / "wide_result_probe.py"
MIB = 2**20

FAMILIES = {
    "Int64": lambda name: Column(name, INT64, [1]),
    "String": lambda name: Column(name, STRING, ["abc"]),
    "Embedding": lambda name: Column(name, EMBEDDING, [[0.5] * 4]),
    "EntityList": lambda name: Column(name, ENTITY_LIST, [[node(7)]]),
    "ListElement": lambda name: Column(name, LIST_ELEMENT, [[1, "a"]]),
    "String constant": lambda name: Constant(name, STRING, "abc"),
}
ENTRIES = ["query", "query_arrow", "stream", "stream_arrow", "pool", "aio"]


def probe(server: LocalProtocolServer, reply: bytes, entry: str, limit: int | None) -> dict:
    server.add_reply(Reply(reply))
    done = subprocess.run([sys.executable, str(PROBE), server.host, str(server.port), entry,
                           "none" if limit is None else str(limit)],
                          capture_output=True, text=True, timeout=1800)
    if done.returncode != 0:
        return {"peak": None, "after": None, "outcome": done.stderr.strip().splitlines()[-1]}
    return json.loads(done.stdout)


def mib(figure: int | None) -> str:
    return "-" if figure is None else f"{figure / MIB:.1f}"


def shown(figures: dict) -> str:
    outcome = figures["outcome"]
    return mib(figures["peak"]) + ("" if outcome == "ok" else " (refused)" if outcome ==
                                   "refused" else f" ({outcome})")


def wide_table(server: LocalProtocolServer, width: int, limit: int) -> None:
    print(f"Peak growth (MiB) of one dataframe of {width:,} columns of one row; "
          f"bound under the limit: {2 * limit + 16} MiB\n")
    print("| family | wire MB | limit | " + " | ".join(ENTRIES) + " |")
    print("|---|---|---|" + "---|" * len(ENTRIES))
    for family, column in FAMILIES.items():
        reply = wire.chunked_response(response_messages([column(f"c{i}")
                                                          for i in range(width)]))
        for case_limit in (None, limit):
            cells = [shown(probe(server, reply, entry, case_limit)) for entry in ENTRIES]
            limit_text = "none" if case_limit is None else f"{case_limit} MiB"
            print(f"| {family} | {len(reply) / 1e6:.2f} | {limit_text} | " + " | ".join(cells) +
                  " |", flush=True)
    print()


def stream_table(server: LocalProtocolServer, batches: int = 500, limit: int = 32) -> None:
    print(f"A stream of {batches} dataframes of String columns (one row each) read as Arrow, "
          f"each batch dropped at once; bound under the limit: {2 * limit + 16} MiB peak, "
          "16 MiB after\n")
    print("| columns | wire MB | limit | peak MiB | after close MiB |")
    print("|---|---|---|---|---|")
    for width in (5_000, 20_000):
        frame = [Column(f"c{i}", STRING, ["abcdefgh"]) for i in range(width)]
        header = (MessageType.CHUNK_HEADER, header_payload(frame))
        body = response_messages(frame)[1:-1]
        reply = wire.chunked_response([header] + body * batches +
                                      [(MessageType.END, end_payload(0))])
        for case_limit in (None, limit):
            figures = probe(server, reply, "stream_arrow", case_limit)
            limit_text = "none" if case_limit is None else f"{case_limit} MiB"
            print(f"| {width:,} | {len(reply) / 1e6:.0f} | {limit_text} | {shown(figures)} | "
                  f"{mib(figures['after'])} |", flush=True)
    print()


def main() -> None:
    arguments = sys.argv[1:]
    which = arguments.pop(0) if arguments and not arguments[0].startswith("--") else "all"
    width, limit = 50_000, 16
    if "--width" in arguments:
        width = int(arguments[arguments.index("--width") + 1])
    if "--limit" in arguments:
        limit = int(arguments[arguments.index("--limit") + 1])
    with LocalProtocolServer(mode="process") as server:
        if which in ("wide", "all"):
            wide_table(server, width, limit)
        if which in ("stream", "all"):
            stream_table(server)


if __name__ == "__main__":
    main()
