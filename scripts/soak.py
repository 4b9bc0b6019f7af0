"""Long-running stability: one client, many mixed queries, resident memory as it goes.

    PYTHONPATH=src .venv/bin/python scripts/soak.py [queries] [report-every] [threads]
    (defaults: 100000 queries, a line every 10000, 1 thread)

The local protocol server answers with a scripted mix: successful results of several shapes
(numbers, strings with nulls, embeddings, entity lists, list values, several dataframes), server
errors, responses cut off mid-way (the client then reconnects), protocol errors and dataframes
ended part-way, a late reply behind a response, and a result that the client's result limit
refuses. Every result is checked against the encoder's expectation now and then; every
failure must carry the text its fault implies. Resident memory and the number of open file
descriptors are printed every `report-every` queries; after warm-up both must stay flat. Not a
unit test: it takes a few minutes.

With several threads, they share the one client: each takes the next query of the batch and runs
it, so their calls contend for the client's lock. Which thread's request meets which reply is
then up to the scheduler, so each outcome is checked by what it is: a result must equal the
expectation of the shape it has (told apart by its column names), a failure must carry one of
the texts the faults imply.
"""

from __future__ import annotations

import os
import random
import sys
import threading
import time

from quorixproto import QuorixConnectionError, QuorixProtoClient
from quorixproto.testing import LocalProtocolServer, Reply, wire
from quorixproto.testing.encoder import (
    BOOL, DOUBLE, EMBEDDING, ENTITY_LIST, INT64, LIST, LIST_ELEMENT, NULL, STRING, UINT64, Column,
    Constant, MessageType, assert_result_equal, edge, end_payload, error_messages,
    expected_result, header_payload, node, protocol_error_payload, response_messages,
)

BATCH = 500  # replies queued with the server in one call
GROWTH_MIB = 4.0  # allowed growth of resident memory after warm-up (allocator noise)


def frames(rng: random.Random) -> list[tuple[bytes, dict]]:
    """Successful responses (bytes) with the result each must give."""
    words = ["".join(rng.choice("abcdef\u00e9") for _ in range(rng.randint(0, 30)))
             for _ in range(3000)]
    numbers = [Column("i", INT64, list(range(-5000, 5000))),
               Column("u", UINT64, [rng.getrandbits(64) for _ in range(2000)]),
               Column("d", DOUBLE, [rng.random() for _ in range(2000)], optional=False),
               Column("b", BOOL, [rng.random() < 0.5 for _ in range(2000)])]
    texts = [Column("s", STRING, [w if i % 7 else None for i, w in enumerate(words)],
                    optional=True),
             Constant("c", STRING, "constant")]
    nested = [Column("e", EMBEDDING, [[rng.random() for _ in range(16)] for _ in range(300)]),
              Column("p", ENTITY_LIST, [[node(i), edge(i + 1)] for i in range(300)]),
              Column("l", LIST_ELEMENT, [[i, "x" * (i % 20), [True, 1.5]] for i in range(200)]),
              Constant("k", LIST, [1, ["deep", [2, [3]]]])]
    out = []
    for frame, split in ((numbers, 4), (texts, 40), (nested, 9)):
        messages = response_messages(frame, frame, time=0.5, split=split, seed=rng.randrange(99))
        out.append((wire.chunked_response(messages), expected_result(frame, frame, time=0.5)))
    return out


INCOMPLETE = "Dataframe ended before its data was complete: 0 of its 1 columns decoded"
LATE = "Unexpected data from the server after the end of the response"
TOO_LARGE = "Result too large: "
# Well above every successful result, well below the result of the "too large" reply.
RESULT_LIMIT = 64 * 2**20


def faults(successes: list[bytes]) -> list[tuple[str, object]]:
    """(kind, reply maker) pairs for the failing queries; a maker takes a random generator."""
    header = (MessageType.CHUNK_HEADER, header_payload([Column("a", INT64, [])]))
    truncated = wire.chunked_response([header, (MessageType.CHUNK_DATA, b"\x10\x00\x00\x00" +
                                                b"\x01" * 24), (MessageType.END, end_payload(0))])
    # A short response (read at once with what follows it) and a late reply behind it.
    small = wire.chunked_response(response_messages([Column("a", INT64, [1, 2])], time=0.5))
    late = small + wire.chunked_response(error_messages(2, "late"))
    # About 100 KB on the wire, 160 MB once its 2,000 constants are repeated on every row.
    amplified = wire.chunked_response(response_messages(
        [Column("a", INT64, list(range(10_000)))] + [Constant("", NULL)] * 2000))
    return [
        ("late reply", lambda rng: Reply(late)),
        ("too large", lambda rng: Reply(amplified)),
        ("server error", lambda rng: Reply(wire.chunked_response(
            error_messages(rng.randint(1, 8), "no such label")))),
        ("cut off", lambda rng: (lambda data: Reply(
            data, close_after=rng.randrange(len(data))))(rng.choice(successes))),
        ("protocol error", lambda rng: Reply(wire.chunked_response(
            [(MessageType.PROTOCOL_ERROR, protocol_error_payload("overloaded"))]))),
        ("truncated dataframe", lambda rng: Reply(truncated)),
    ]


def rss_mib() -> float:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096 / 2**20


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def main() -> None:
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    every = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    rng = random.Random(11)
    results = frames(rng)
    fault_kinds = faults([data for data, _ in results])
    counts: dict[str, int] = {}

    # In a child process, so that the resident memory measured is the client's alone (the server
    # keeps every request it records).
    with LocalProtocolServer(mode="process") as server:
        client = QuorixProtoClient(server.host, server.port)
        client.set_max_result_bytes(RESULT_LIMIT)
        client.connect()
        start = time.monotonic()
        print(f"{'queries':>8} {'rss MiB':>8} {'fds':>4} {'seconds':>8}  counts so far",
              flush=True)
        print(f"{0:>8} {rss_mib():>8.1f} {open_fds():>4} {0:>8.0f}", flush=True)
        done = 0
        samples = []  # (rss MiB, open fds) at each report

        def report():
            if not client.is_connected():  # count descriptors with the socket open
                client.connect()
            samples.append((rss_mib(), open_fds()))
            summary = ", ".join(f"{k} {v}" for k, v in sorted(counts.items()))
            print(f"{done:>8} {samples[-1][0]:>8.1f} {samples[-1][1]:>4} "
                  f"{time.monotonic() - start:>8.0f}  {summary}", flush=True)

        while done < total:
            # With several threads a batch ends where a report is due, so that reports fall
            # between queries.
            size = min(BATCH, total - done, every - done % every)
            plan = []
            for _ in range(size):
                if rng.random() < 0.7:
                    index = rng.randrange(len(results))
                    plan.append(("ok", index, Reply(results[index][0])))
                else:
                    kind, make = rng.choice(fault_kinds)
                    plan.append((kind, None, make(rng)))
            server.add_reply(*(reply for _, _, reply in plan))
            if threads > 1:
                run_shared(client, threads, len(plan), results, counts, done)
                done += len(plan)
                if done % every == 0:
                    report()
                continue
            for kind, index, _ in plan:
                if not client.is_connected():
                    client.connect()
                run_one(client, kind, index, results, done)
                counts[kind] = counts.get(kind, 0) + 1
                done += 1
                if done % every == 0:
                    report()
    sys.exit(verdict(samples))


def verdict(samples: list[tuple[float, int]]) -> int:
    """Flat after warm-up (the first report): resident memory within GROWTH_MIB of it, and the
    same number of open descriptors."""
    if len(samples) < 2:
        print("too few reports to judge")
        return 0
    rss0, fds0 = samples[0]
    growth = max(rss for rss, _ in samples[1:]) - rss0
    fds = {fd for _, fd in samples}
    print(f"after warm-up: resident memory {rss0:.1f} MiB, grew by at most {growth:.1f} MiB; "
          f"open descriptors {sorted(fds)}")
    if growth > GROWTH_MIB or fds != {fds0}:
        print("NOT FLAT")
        return 1
    print("flat")
    return 0


def run_one(client, kind: str, index, results, done: int) -> None:
    if kind == "ok":
        result = client.query("q")
        if done % 997 == 0:
            assert_result_equal(result, results[index][1])
        return
    try:
        client.query("q")
    except RuntimeError as error:
        text = str(error)
    else:
        raise AssertionError(f"query {done}: a {kind} reply gave a result")
    if kind == "server error":
        assert text.endswith(": no such label"), text
    elif kind == "cut off":
        assert text.startswith("Connection closed"), text
    elif kind == "protocol error":
        assert text == "Protocol error from server: overloaded", text
    elif kind == "late reply":
        assert text == LATE, text
    elif kind == "too large":
        assert text.startswith(TOO_LARGE), text
    else:
        assert text == INCOMPLETE, text


FAULT_TEXTS = {"protocol error": "Protocol error from server: overloaded",
               "truncated dataframe": INCOMPLETE, "late reply": LATE}


def classify_failure(text: str) -> str:
    """The fault kind whose reply gives `text`."""
    if text.endswith(": no such label"):
        return "server error"
    if text.startswith("Connection closed"):
        return "cut off"
    if text.startswith(TOO_LARGE):
        return "too large"
    for kind, expected in FAULT_TEXTS.items():
        if text == expected:
            return kind
    raise AssertionError(f"unexpected failure: {text}")


def run_shared(client, threads: int, count: int, results, counts: dict[str, int],
               done: int) -> None:
    """Runs `count` queries on `client` from `threads` threads at once, each checked by what it
    turned out to be."""
    shapes = {tuple(expected["data"]): (index, expected)
              for index, (_, expected) in enumerate(results)}
    taken = iter(range(count))
    lock = threading.Lock()
    failures: list[BaseException] = []

    def query_connected():
        # Another thread's failed query may disconnect the client between this thread's check
        # and its query; the request then never leaves (no reply is used up): connect, retry.
        while True:
            if not client.is_connected():
                client.connect()
            try:
                return client.query("q")
            except QuorixConnectionError as error:
                if not str(error).startswith("Failed to send HTTP request"):
                    raise

    def worker():
        try:
            while True:
                with lock:
                    number = next(taken, None)
                if number is None:
                    return
                try:
                    result = query_connected()
                except RuntimeError as error:
                    kind = classify_failure(str(error))
                else:
                    index, expected = shapes[tuple(result["data"])]
                    if (done + number) % 997 == 0:
                        assert_result_equal(result, expected)
                    kind = "ok"
                with lock:
                    counts[kind] = counts.get(kind, 0) + 1
        except BaseException as error:  # reported by the main thread
            failures.append(error)

    pool = [threading.Thread(target=worker) for _ in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    if failures:
        raise failures[0]


if __name__ == "__main__":
    main()
