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

import sys
from pathlib import Path

from quorixproto.testing import LocalProtocolServer, Reply, wire
from quorixproto.testing.encoder import (
    STRING, Column, MessageType, end_payload, header_payload, response_messages,
)

# The probe and the column families are the result-limit tests' own.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from wide_result_probe import WIDE_FAMILIES, read_in_fresh_process  # noqa: E402

MIB = 2**20
ENTRIES = ["query", "query_arrow", "stream", "stream_arrow", "pool", "aio"]


def probe(server: LocalProtocolServer, reply: bytes, entry: str, limit: int | None) -> dict:
    server.add_reply(Reply(reply))
    try:
        return read_in_fresh_process(server, entry, limit)
    except RuntimeError as error:
        return {"peak": None, "after": None, "outcome": str(error).splitlines()[-1]}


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
    for family, column in WIDE_FAMILIES.items():
        reply = wire.chunked_response(response_messages([column(f"c{i}", 1)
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
