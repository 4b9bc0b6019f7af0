"""pytest fixtures for code that talks to QuorixDB.

Enable with ``pytest_plugins = ["quorixproto.testing.pytest_plugin"]`` in a conftest.py.
"""

import pytest

from quorixproto.testing.process import LocalProtocolServer


@pytest.fixture
def quorix_server():
    """A running LocalProtocolServer (child process, 127.0.0.1), stopped after the test."""
    with LocalProtocolServer() as server:
        yield server
