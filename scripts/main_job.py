"""The main job: a query against the bundled local protocol server, its result printed."""

import quorixproto
from quorixproto.testing import LocalProtocolServer
from quorixproto.testing.demo import FIRST, QUERY, SECOND, TIME


def main() -> None:
    with LocalProtocolServer() as server:
        server.add_result(FIRST, SECOND, time=TIME, split=5)
        with quorixproto.connect(server.host, server.port) as client:
            print(f"connected to the local protocol server: {client!r}")
            print(f"query: {QUERY}")
            result = client.query(QUERY)

    print(f"server time: {result['time']}")
    for name, values in result["data"].items():
        dtype = result["dtypes"][name]
        print(f"  {name:<10} {dtype:<11} {values!r}")


if __name__ == "__main__":
    main()
