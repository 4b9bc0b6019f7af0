"""The exit codes of ``quorix`` and the error each comes from."""

from __future__ import annotations

import re

from quorixproto.errors import (
    ProtocolError, QuorixConnectionError, QuorixError, ResultTooLargeError, ServerError,
)

__all__ = ["OK", "SERVER", "USAGE", "CONNECTION", "PROTOCOL", "TOO_LARGE", "INTERRUPTED",
           "code_of", "code_of_stream_text", "UsageError"]

OK = 0
SERVER = 1        # the server reported that the query failed
USAGE = 2         # the command line, a missing URL or library, an output that cannot be written
CONNECTION = 3    # connecting, TLS, a timeout, the connection lost
PROTOCOL = 4      # the response broke the protocol
TOO_LARGE = 5     # the result outgrew --max-result-bytes
INTERRUPTED = 130  # Ctrl-C


class UsageError(Exception):
    """Something the user asked for cannot be done; the message says what (exit code 2)."""


def code_of(error: BaseException) -> int:
    """The exit code of an error the client raised (or a setting refused)."""
    if isinstance(error, ServerError):
        return SERVER
    if isinstance(error, ResultTooLargeError):
        return TOO_LARGE
    if isinstance(error, QuorixConnectionError):
        return CONNECTION
    if isinstance(error, ProtocolError):
        return PROTOCOL
    if isinstance(error, (ValueError, TypeError, UsageError)):
        return USAGE
    if isinstance(error, QuorixError):
        return PROTOCOL  # a result that cannot be converted
    raise TypeError(f"no exit code for {type(error).__name__}")


# How the client's messages of each kind start. An Arrow consumer hands on only the text of an
# error raised while it reads a batch, not its class; the texts are the client's own.
_SERVER_TEXT = re.compile(
    r"(GRAPH_NOT_FOUND|PARSE_ERROR|ANALYZE_ERROR|PLAN_ERROR|EXEC_ERROR|COMMIT_NOT_FOUND|"
    r"COMMIT_NOT_LOADED|CHANGE_NOT_FOUND|UNKNOWN_ERROR): ")
_CONNECTION_TEXTS = ("Connection closed", "Failed to ", "Timed out after ", "Query exceeded its "
                     "deadline", "TLS ", "Query cancelled", "readv failed", "sendmsg ")


def code_of_stream_text(text: str) -> int:
    """The exit code of an error known only by its text (an Arrow stream's)."""
    if _SERVER_TEXT.match(text):
        return SERVER
    if text.startswith("Result too large: "):
        return TOO_LARGE
    if text.startswith(_CONNECTION_TEXTS):
        return CONNECTION
    return PROTOCOL
