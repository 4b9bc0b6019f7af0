"""The errors the client raises, by cause.

Every class is a ``RuntimeError`` and keeps the message the client has always given, so code
that catches ``RuntimeError`` or compares message texts works as before; new code can catch by
cause instead:

    ========================  =====================================================  ==============
    class                     raised when                                            connection
    ========================  =====================================================  ==============
    ``ServerError``           the server answered with an error (bad query, graph    still usable
                              or commit not found, ...)
    ``QuorixConnectionError`` resolving, connecting, sending or receiving failed,    disconnected
                              or the server hung up mid-response
    ``QuorixTLSError``        the TLS handshake failed (the server's certificate     disconnected
                              did not verify, no common protocol version, a
                              client certificate refused) or TLS failed later
    ``QuorixTimeoutError``    a wait for the server outlasted ``set_timeout``        disconnected
    ``PoolTimeout``           no client of a ``ClientPool`` came free in time        none borrowed
    ``QueryCancelled``        ``cancel()`` ended the call                            disconnected
    ``ProtocolError``         the response broke the protocol                        disconnected
    ``HttpStatusError``       the server answered with an HTTP status other than     disconnected
                              200 (a ``ProtocolError``; ``.status``, ``.reason``)
    ``InvalidTextError``      a string or column name in the result is not valid     disconnected*
                              UTF-8 (also a ``UnicodeDecodeError``)
    ``ResultTooLargeError``   the result would outgrow ``set_max_result_bytes``      disconnected
    ``QuorixError``           the base of all of these; raised itself for invalid    unchanged
                              settings, re-entered calls and results that cannot be
                              converted
    ========================  =====================================================  ==============

* ``query()`` finds invalid text while it makes the Python result, after the response has
been read: the client then stays connected. A stream ends at the dataframe it cannot convert.

Argument-conversion errors stay ``TypeError``, an invalid timeout is ``ValueError`` (as is a TLS
file that cannot be read), and Ctrl-C is ``KeyboardInterrupt``.

``InsecureTokenWarning`` is a warning, not an error: ``connect()`` and the queries warn with it
when an auth token would travel without TLS to a host that is not a loopback address.
"""

from __future__ import annotations

from typing import Any

__all__ = ["QuorixError", "ServerError", "QuorixConnectionError", "QuorixTLSError",
           "QuorixTimeoutError", "PoolTimeout", "QueryCancelled", "ProtocolError",
           "HttpStatusError", "InvalidTextError", "ResultTooLargeError", "InsecureTokenWarning"]


class QuorixError(RuntimeError):
    """Base class of every error the QuorixDB client raises.

    Every one pickles as its class called with its arguments, followed by its attributes
    (notes included), so that it crosses to another process (multiprocessing, a Dask worker's
    error on the client) as the same class with the same attributes.
    """

    def __reduce__(self) -> tuple[Any, ...]:
        # The same as BaseException's, spelt out: Dask pickles errors through tblib, which
        # rebuilds an error whose class keeps BaseException's __reduce__ with __new__ alone, and
        # that __new__ refuses the classes that are also OSErrors (QuorixConnectionError).
        return (type(self), self.args, self.__dict__ or None)


class ServerError(QuorixError):
    """The server reported that the query failed; the connection stays usable.

    ``str(error)`` is ``"<status_name>: <server_message>"``, for example
    ``"PARSE_ERROR: unexpected token"``.
    """

    status: int
    status_name: str
    server_message: str

    def __init__(self, message: str, status: int = 0, status_name: str = "",
                 server_message: str = "") -> None:
        super().__init__(message)
        self.status = status
        self.status_name = status_name
        self.server_message = server_message


class QuorixConnectionError(QuorixError, ConnectionError):
    """The connection failed (resolve, connect, send, receive, or the server hung up).

    The client is disconnected afterwards; ``connect()`` again to go on.
    """


class QuorixTLSError(QuorixConnectionError):
    """TLS failed: the handshake (the server's certificate did not verify, the two sides share no
    protocol version, the server refused the client certificate or its absence) or, later, the
    protected connection; the client is disconnected.

    ``str(error)`` names the server and OpenSSL's reason, with the result of the certificate
    check when that failed: ``"TLS handshake with db.example.org:9000 failed: certificate verify
    failed: hostname mismatch"``, or ``"TLS error on the connection to db.example.org:9000:
    tlsv13 alert certificate required"``.
    """


class QuorixTimeoutError(QuorixConnectionError, TimeoutError):
    """A wait for the server took longer than the client's timeout; the client is
    disconnected."""


class PoolTimeout(QuorixTimeoutError):
    """No client of a ``ClientPool`` came free within the pool's timeout; no client was
    borrowed, and none was disconnected."""


class QueryCancelled(QuorixConnectionError):
    """``cancel()`` ended the query (or connect) in progress; the client is disconnected."""


class ProtocolError(QuorixError):
    """The server's response broke the protocol; the client is disconnected."""


# What an application can do about some statuses, added to the error as a note.
_STATUS_NOTES = {
    401: "The server refused the request's token, or its absence: set QUORIXDB_AUTH_TOKEN or "
         "pass token= with a token the server accepts.",
    403: "The server refused the request's token, or its absence: set QUORIXDB_AUTH_TOKEN or "
         "pass token= with a token the server accepts.",
    429: "The server is busy (too many requests): try again later.",
    503: "The server is unavailable: try again later.",
}


class HttpStatusError(ProtocolError):
    """The server answered a query with an HTTP status other than 200; the client is
    disconnected.

    ``str(error)`` is ``"Server returned HTTP 503"``; ``status`` is the code as an int,
    ``reason`` the reason phrase the server sent (perhaps empty), ``retry_after`` the value of
    the response's ``Retry-After`` field as sent (seconds, or an HTTP date), None without one.
    For 401 and 403 (the token) and for 429 and 503 (busy or unavailable) a note says what to
    do.
    """

    status: int
    reason: str
    retry_after: str | None

    def __init__(self, message: str, status: int = 0, reason: str = "",
                 retry_after: str | None = None) -> None:
        super().__init__(message)
        self.status = status
        self.reason = reason
        self.retry_after = retry_after
        note = _STATUS_NOTES.get(status)
        if note is not None:
            self.add_note(note)


class InvalidTextError(ProtocolError, UnicodeDecodeError):
    """A string value or a column name in the result is not valid UTF-8.

    Also a ``UnicodeDecodeError``, so code that catches that keeps working. ``str(error)`` is the
    message; ``object``, ``start``, ``end`` and ``reason`` locate the offending bytes when the
    client knows them (``object`` is empty otherwise).
    """

    def __init__(self, message: str, object: bytes = b"", start: int = 0, end: int = 0,
                 reason: str = "invalid UTF-8") -> None:
        UnicodeDecodeError.__init__(self, "utf-8", object, start, end, reason)
        self.message = message

    def __reduce__(self) -> tuple[Any, ...]:
        # args are those of the UnicodeDecodeError, not of this class's constructor.
        return (type(self), (self.message, self.object, self.start, self.end, self.reason),
                self.__dict__)

    def __str__(self) -> str:
        return self.message


class ResultTooLargeError(QuorixError):
    """The query's result would have taken more memory than ``set_max_result_bytes`` allows.

    Raised before that memory is taken; the rest of the response is not read, so the client is
    disconnected.
    """


class InsecureTokenWarning(UserWarning):
    """An auth token is about to travel in clear text: ``connect()`` was called on a client that
    has a token, with TLS off, for a host that is not a loopback address; or a query is about to
    send a token so (set after ``connect()``, or to a host changed while connected, to which the
    client reconnects by itself after the server closed the idle connection). Given once per
    client and host.

    Anyone who can read the traffic on the way can read the token and use it. Connect with
    ``tls=True`` or an ``https`` URL; to silence the warning for a network you trust, filter it
    (``warnings.filterwarnings("ignore", category=InsecureTokenWarning)``).
    """
