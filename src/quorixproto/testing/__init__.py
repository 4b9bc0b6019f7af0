"""Test support: a local QuorixDB protocol server that needs no database.

``LocalProtocolServer`` listens on loopback, records every request and answers with scripted
replies (optionally delivered in pieces, slowly, paused until ``resume()``, cut short, or
withheld). The client waits on its socket without holding the GIL, so by default the server runs
on threads of the test's own interpreter; ``LocalProtocolServer(mode="process")`` runs it in a
child process instead, to isolate it from the test process (for example when a test sends
signals or wants the server to survive a crashing client). The pytest fixture ``quorix_server``
(from ``quorixproto.testing.pytest_plugin``) hands one out per test.
"""

from quorixproto.testing.process import ConnectionInfo, LocalProtocolServer
from quorixproto.testing.server import RecordedRequest, Reply
from quorixproto.testing.server import LocalProtocolServer as ThreadedProtocolServer

__all__ = ["ConnectionInfo", "LocalProtocolServer", "RecordedRequest", "Reply",
           "ThreadedProtocolServer"]
