"""The main job: run the client against the bundled local protocol server and print what it does."""

from quorixproto import QuorixProtoClient
from quorixproto.testing import LocalProtocolServer


def main() -> None:
    with LocalProtocolServer() as server:
        print(f"local protocol server listening on {server.host}:{server.port}")
        client = QuorixProtoClient(server.host, server.port)
        print(f"client created, connected: {client.is_connected()}")
        client.connect()
        print(f"after connect(), connected: {client.is_connected()}")
        client.disconnect()
        print(f"after disconnect(), connected: {client.is_connected()}")


if __name__ == "__main__":
    main()
