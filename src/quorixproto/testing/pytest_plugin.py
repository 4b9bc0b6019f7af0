"""pytest fixtures for code that talks to QuorixDB.

Enable with ``pytest_plugins = ["quorixproto.testing.pytest_plugin"]`` in a conftest.py.
"""

import pytest

from quorixproto.testing.process import LocalProtocolServer


@pytest.fixture(scope="session")
def quorix_server_process():
    """One LocalProtocolServer (child process, 127.0.0.1) for the whole test session."""
    with LocalProtocolServer() as server:
        yield server


@pytest.fixture
def quorix_server(quorix_server_process):
    """The session's LocalProtocolServer, reset: nothing scripted, nothing recorded."""
    quorix_server_process.reset()
    yield quorix_server_process
    quorix_server_process.reset()
