"""What the package uses of the standard library that is newer than CPython 3.12, the oldest
release it runs on: the name from the standard library where it has it, else the same object
(for type checkers, typing_extensions' name of it)."""

from __future__ import annotations

import sys
from typing import TYPE_CHECKING

if sys.version_info >= (3, 13):
    from types import CapsuleType
elif TYPE_CHECKING:
    from typing_extensions import CapsuleType
else:
    # The type of every capsule; the socket module's C API is one.
    import _socket

    CapsuleType = type(_socket.CAPI)

__all__ = ["CapsuleType"]
