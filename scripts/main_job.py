"""The main job: a query against the bundled local protocol server, its result printed as
query() and as query_arrow() return it."""

import quorixproto
from quorixproto.testing import LocalProtocolServer
from quorixproto.testing.demo import FIRST, QUERY, SECOND, TIME


def main() -> None:
    with LocalProtocolServer() as server:
        server.add_result(FIRST, SECOND, time=TIME, split=5)
        server.add_result(FIRST, SECOND, time=TIME, split=5)
        with quorixproto.connect(server.host, server.port) as client:
            print(f"connected to the local protocol server: {client!r}")
            result = client.query(QUERY)
            table = client.query_arrow(QUERY)
        sent = server.wait_for_requests(1)[0]
    # What the server received, not the constant: the query that really ran.
    print(f"query (as the server received it): {sent.body.decode()}")

    print(f"query(): server time {result['time']} s")
    for name, values in result["data"].items():
        dtype = result["dtypes"][name]
        print(f"  {name:<10} {dtype:<11} {values!r}")
    print(f"query_arrow() of the same query:\n{table!r}")


if __name__ == "__main__":
    main()
