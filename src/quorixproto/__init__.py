"""QuorixDB binary query protocol client.

The client itself is the native class ``QuorixProtoClient`` of the extension ``_quorixproto``;
this package re-exports it and ships ``quorixproto.testing``, a local protocol server for tests.
"""

from _quorixproto import QuorixProtoClient

__all__ = ["QuorixProtoClient"]
