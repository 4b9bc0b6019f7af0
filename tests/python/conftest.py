import socket

import pytest

from quorixproto import QuorixProtoClient

# The installed package registers the plugin itself (pytest11); this covers runs that load no
# plugins by themselves (PYTEST_DISABLE_PLUGIN_AUTOLOAD), and registers nothing a second time.
pytest_plugins = ["quorixproto.testing.pytest_plugin"]


@pytest.fixture
def clean_environment(monkeypatch):
    """No QUORIXDB_AUTH_TOKEN or QUORIXDB_URL from the environment the tests run in."""
    monkeypatch.delenv("QUORIXDB_AUTH_TOKEN", raising=False)
    monkeypatch.delenv("QUORIXDB_URL", raising=False)


@pytest.fixture
def client(quorix_server):
    """A client connected to the session's local server."""
    client = QuorixProtoClient(quorix_server.host, quorix_server.port)
    client.connect()
    yield client
    client.disconnect()


@pytest.fixture
def refusing_port() -> str:
    """A port of 127.0.0.1 on which nothing listens: a connect() there is refused."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return str(probe.getsockname()[1])


@pytest.fixture
def blackholed_port():
    """A port whose listener never accepts and whose queue is full: SYNs are dropped, so a
    connect() neither succeeds nor fails."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(4):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(("127.0.0.1", port))
        fillers.append(filler)
    yield port
    for filler in fillers:
        filler.close()
    listener.close()
