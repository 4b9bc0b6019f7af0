"""QuorixDB binary query protocol client.

The client itself is the native class ``QuorixProtoClient`` of the extension ``_quorixproto``;
this package re-exports it with the error classes of ``quorixproto.errors``, and ships
``quorixproto.testing``, a local protocol server for tests.
"""

from quorixproto.errors import (
    ProtocolError, QueryCancelled, QuorixConnectionError, QuorixError, QuorixTimeoutError,
    ResultTooLargeError, ServerError,
)
from _quorixproto import QuorixProtoClient

__all__ = ["QuorixProtoClient", "QuorixError", "ServerError", "QuorixConnectionError",
           "QuorixTimeoutError", "QueryCancelled", "ProtocolError", "ResultTooLargeError"]
