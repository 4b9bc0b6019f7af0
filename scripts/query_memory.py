"""Resident memory of one client over many string-heavy queries (the figure behind the claim that
a long-lived client does not grow). Usage: python scripts/query_memory.py [queries]"""

import random
import sys

from quorixproto import QuorixProtoClient
from quorixproto.testing import LocalProtocolServer, Reply
from quorixproto.testing.encoder import EMBEDDING, LIST_ELEMENT, STRING, Column, response_messages
from quorixproto.testing.wire import chunked_response


def rss_mib() -> float:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096 / 2**20


def main() -> None:
    queries = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    rng = random.Random(5)
    frame = [Column("s", STRING, ["".join(rng.choice("abcdef\u00e9") for _ in range(rng.randint(8, 40)))
                                  for _ in range(2000)]),
             Column("l", LIST_ELEMENT, [["x" * 20, [1, "y" * 30]] for _ in range(200)]),
             Column("e", EMBEDDING, [[0.5] * 32 for _ in range(200)])]
    # In a child process, so that the resident memory measured is the client's alone.
    with LocalProtocolServer(mode="process") as server:
        server.set_default_reply(Reply(chunked_response(response_messages(frame, split=3))))
        client = QuorixProtoClient(server.host, server.port)
        client.connect()
        print(f"start: {rss_mib():.1f} MiB")
        for done in range(1, queries + 1):
            client.query("q")
            if done % 1000 == 0:
                print(f"after {done:>6} queries: {rss_mib():.1f} MiB", flush=True)


if __name__ == "__main__":
    main()
