"""Test support: a local QuorixDB protocol server that needs no database.

``LocalProtocolServer`` listens on loopback, records every request and answers with scripted
replies (optionally delivered in pieces, cut short, or withheld). The pytest fixture
``quorix_server`` (from ``quorixproto.testing.pytest_plugin``) hands one out per test.
"""

from quorixproto.testing.server import Connection, LocalProtocolServer, RecordedRequest, Reply

__all__ = ["Connection", "LocalProtocolServer", "RecordedRequest", "Reply"]
