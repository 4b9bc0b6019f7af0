import pytest

from quorixproto import QuorixProtoClient

pytest_plugins = ["quorixproto.testing.pytest_plugin"]


@pytest.fixture
def client(quorix_server):
    """A client connected to the session's local server."""
    client = QuorixProtoClient(quorix_server.host, quorix_server.port)
    client.connect()
    yield client
    client.disconnect()
