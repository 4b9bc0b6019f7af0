"""Test support: a local QuorixDB protocol server that needs no database.

``LocalProtocolServer`` runs in a child process (the client holds the GIL while it waits on its
socket, so the server cannot share its interpreter), listens on loopback, records every request and answers with scripted
replies (optionally delivered in pieces, cut short, or withheld). The pytest fixture
``quorix_server`` (from ``quorixproto.testing.pytest_plugin``) hands one out per test.
"""

from quorixproto.testing.process import ConnectionInfo, LocalProtocolServer
from quorixproto.testing.server import RecordedRequest, Reply
from quorixproto.testing.server import LocalProtocolServer as ThreadedProtocolServer

__all__ = ["ConnectionInfo", "LocalProtocolServer", "RecordedRequest", "Reply",
           "ThreadedProtocolServer"]
