"""pytest fixtures for code that talks to QuorixDB.

The installed package registers this plugin with every pytest run (its ``pytest11`` entry point,
named after this module). Where plugins are not loaded by themselves, enable it with
``pytest_plugins = ["quorixproto.testing.pytest_plugin"]`` in a conftest.py; with both, it is
registered once.

The session's server runs in the default mode, on threads of the test process (the client waits
on its socket without holding the GIL). The environment variable ``QUORIX_LOCAL_SERVER_MODE``
chooses the mode for a whole run: "thread" (the default) or "process" (the server in a child
process), so that one suite can be run in either.
"""

import os

import pytest

from quorixproto.testing.process import LocalProtocolServer

MODE_VARIABLE = "QUORIX_LOCAL_SERVER_MODE"


@pytest.fixture(scope="session")
def quorix_server_process():
    """One LocalProtocolServer (127.0.0.1, in the mode ``QUORIX_LOCAL_SERVER_MODE`` names) for
    the whole test session."""
    with LocalProtocolServer(mode=os.environ.get(MODE_VARIABLE, "thread")) as server:
        yield server


@pytest.fixture
def quorix_server(quorix_server_process):
    """The session's LocalProtocolServer, reset: nothing scripted, nothing recorded.
    ``quorixproto.connect(quorix_server.url)`` connects to it; a query for which nothing is
    scripted fails with a ServerError saying so."""
    quorix_server_process.reset()
    yield quorix_server_process
    quorix_server_process.reset()
