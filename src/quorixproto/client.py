"""The client class users hold, and ``connect()``.

``QuorixProtoClient`` is the native class of ``_quorixproto`` with a documented, typed Python
face: every method calls the native one and adds only what the native class cannot give
(docstrings, ports given as int, a ``repr`` naming where it connects, ``with``, the
``ArrowResult`` and ``QueryStream`` made of the plain data the native queries return). What the
``repr`` shows, and what ``connect()`` decides from whether to warn that the token would travel
in clear text (whether the client has one, its TLS settings), the native client's getters say
(``_graph_name()``, ``_has_auth_token()``, ...), which never wait for a call in progress. The
host alone is remembered here, as the caller gave it, after the native setter has accepted it:
the native client holds the form it connects to (a non-ASCII name as its A-labels), while the
``repr``, the warnings and the notes name the host as the caller wrote it.
"""

from __future__ import annotations

import contextlib
import ipaddress
import logging
import os
import warnings
from collections import deque
from collections.abc import Callable
from types import TracebackType
from typing import TYPE_CHECKING, Self, Unpack, cast

from _quorixproto import QuorixProtoClient as _NativeClient
from quorixproto import errors
from quorixproto._compat import CapsuleType
from quorixproto.arrow import ArrowResult, MixedLists
from quorixproto.arrow import mixed_lists_name as _mixed_lists_name
from quorixproto.errors import InsecureTokenWarning, QuorixConnectionError, QuorixError
from quorixproto.hosts import HOST_TEXTS, Refusal, examined
from quorixproto.log import count, failure, logger, query_ended, query_failed, query_started
from quorixproto.options import (
    DEFAULT_CONNECT_TIMEOUT, ConnectOptions, PathText, path_text, refuse_unknown, taking_options,
)
from quorixproto.parameters import Parameters, render_query
from quorixproto import progress as _progress
from quorixproto.progress import _INTERVAL as _PROGRESS_INTERVAL
from quorixproto.progress import ProgressCallback, check_callback
from quorixproto.retry import Retry, Wakeups, policy_of
from quorixproto.retry import run as _retried
from quorixproto.settings import (
    Settings, TlsOptions, _HiddenText, given_options, hide_token, resolve,
)

# How the native client's message for a failed host lookup starts.
_RESOLVE_FAILED = "Failed to resolve remote address: "

# A query on a client its caller has not connected, or has disconnected.
NOT_CONNECTED = "The client is not connected: call connect() first"

from quorixproto.stream import QueryStream
from quorixproto.tracing import QuerySpan, query_span

if TYPE_CHECKING:
    from quorixproto.results import QueryResult

__all__ = ["QuorixProtoClient", "connect"]

# The classes the extension raises for the errors it reports, registered once, here: every use
# of the package imports this module before any client exists. (The extension alone raises
# RuntimeError.)
_NativeClient._register_error_classes(
    base=errors.QuorixError, server=errors.ServerError,
    connection=errors.QuorixConnectionError, timeout=errors.QuorixTimeoutError,
    cancelled=errors.QueryCancelled, protocol=errors.ProtocolError,
    result_too_large=errors.ResultTooLargeError, invalid_text=errors.InvalidTextError,
    http_status=errors.HttpStatusError, tls=errors.QuorixTLSError)

TOKEN_VARIABLE = "QUORIXDB_AUTH_TOKEN"
# Warnings are attributed to the first frame outside this package, and outside contextlib, whose
# frames stand between the package and a caller's `with pool.client()`: the caller's code. (A
# prefix that is a whole file name matches nothing: warnings compares all but the name's last
# character, so contextlib's is given without its extension.)
_PACKAGE_DIRECTORY = os.path.dirname(__file__)
_NOT_THE_CALLER = (_PACKAGE_DIRECTORY, os.path.splitext(contextlib.__file__)[0])


def _port_text(port: str | int) -> str:
    """The port as the native class takes it: an int becomes its decimal text. A negative int
    is refused here, since its text would pass for a service name. A str, or anything else
    (a bool included), goes on unchanged: the native class refuses what is not a str with its
    TypeError."""
    if isinstance(port, int) and not isinstance(port, bool):
        if port < 0:
            raise QuorixError(f"Invalid port: {port} is outside 1-65535")
        return str(port)
    return cast(str, port)


def _native_host(host: str) -> str:
    """The form of ``host`` the native client takes (see ``quorixproto.hosts``: a non-ASCII
    name as its A-labels); raises ``QuorixError`` ("Invalid host: ...") when the host is
    refused. What is not a str goes on unchanged, for the native class to refuse with its
    TypeError."""
    if not isinstance(host, str):
        return host
    checked = examined(host)
    if isinstance(checked, Refusal):
        raise QuorixError(HOST_TEXTS[checked])
    return checked


def token_warning(host: str) -> str:
    """The text of the ``InsecureTokenWarning`` for a token sent in clear to ``host``."""
    return (f"Sending the auth token to {host} without TLS: anyone on the network can read it; "
            "connect with tls=True (or an https URL)")


def warn_token_in_clear(message: str) -> None:
    """Warns with an ``InsecureTokenWarning``, attributed to the caller's code."""
    warnings.warn(message, InsecureTokenWarning, skip_file_prefixes=_NOT_THE_CALLER)


def is_loopback(host: str) -> bool:
    """Whether ``host`` names this machine without leaving it: ``localhost``, or an address of
    127.0.0.0/8 or ``::1`` (in brackets or not). Any other name may resolve to anywhere."""
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.removeprefix("[").removesuffix("]")).is_loopback
    except ValueError:
        return False


class QuorixProtoClient(_NativeClient):
    """A connection to a QuorixDB server, over its binary query protocol.

    Creating a client connects nothing: configure it, then ``connect()``, or use
    ``quorixproto.connect(host, port, ...)``, which does both. As a context manager the client
    connects on entry (unless already connected) and disconnects on exit, also when the body
    raises::

        with quorixproto.connect("db.example.org", 9000, graph="social") as client:
            result = client.query("MATCH (p:Person) RETURN p.name AS name")

    Settings and their defaults: graph ``"default"``; auth token from ``$QUORIXDB_AUTH_TOKEN``
    (none when unset or empty); commit and change: the head; no timeout; no result size limit.
    A setting changed while connected applies from the next query.

    Errors are the classes of ``quorixproto.errors`` (each a ``RuntimeError``); a method whose
    failure closes the connection says so. A wrongly typed argument raises ``TypeError``.

    One client may be shared by threads: its calls take turns, each waiting (without the GIL)
    for the call before it. A call made from inside another call of the same client on the
    same thread (a signal handler running during a query) raises ``QuorixError``; such a
    handler may call ``cancel()``. The auth token is never shown in ``repr`` or in error
    messages.

    Nothing is tried again unless a retry policy is set (``set_retry``, the option ``retry=``):
    then failures that cannot have run the query are (see ``quorixproto.retry``).

    TLS is off by default; ``set_tls(True)`` turns it on for the next ``connect()``, which then
    verifies the server's certificate (see ``set_tls``). ``connect()`` and each query warn
    (``InsecureTokenWarning``, once per client and host) when a token would travel without TLS
    to a host that is not a loopback address.
    """

    __slots__ = ("_host", "_warned_hosts", "_link", "_held_warnings", "_connected_to",
                 "_opened", "_trace_text", "_retry", "_wakeups")

    _host: str  # as the caller gave it (see the module's docstring)
    _warned_hosts: set[str]  # the hosts warned about, in lower case and without brackets
    _link: tuple[str, bool]  # the host the last connect() reached, and whether with TLS
    _held_warnings: deque[str] | None  # see _hold_warnings()
    _connected_to: str  # what the last connect() reached, for the record of its disconnect
    _opened: bool  # the last connect() succeeded and no disconnect() came after it
    _trace_text: bool | None  # see set_trace_query_text
    _retry: Retry | None  # see set_retry()
    _wakeups: Wakeups  # the waits between attempts in progress, which cancel() ends

    def __init__(self, host: str, port: str | int) -> None:
        """A disconnected client for the server at ``host`` and ``port``.

        ``host`` is an IP address (IPv6 with or without brackets, ``"::1"`` or ``"[::1]"``,
        with an optional zone id, ``"fe80::1%eth0"``) or a host name: labels of letters,
        digits, hyphens and underscores, each 1-63 characters long, at most 253 in all; a
        non-ASCII name must be valid IDNA, already normalised, and is looked up (and sent) as
        its A-labels, ``xn--...`` (see ``quorixproto.hosts``). ``port`` is a number within
        1-65535, as an int or a str, or a service name (a str such as ``"http"``, resolved at
        ``connect()``). The auth token starts as ``$QUORIXDB_AUTH_TOKEN`` when that is set and
        not empty.

        Raises ``QuorixError`` for an invalid host ("Invalid host: spaces and the characters /
        ? # @ are not allowed", and the like), port ("Invalid port: 70000 is outside 1-65535")
        or environment token, ``TypeError`` when host or port has another type.
        """
        port_text = _port_text(port)
        super().__init__(_native_host(host), port_text)
        super().set_connect_timeout(DEFAULT_CONNECT_TIMEOUT)
        self._host = host
        self._warned_hosts = set()
        self._link = (host, False)
        self._held_warnings = None
        self._connected_to = ""
        self._opened = False
        self._trace_text = None
        self._retry = None
        self._wakeups = Wakeups()

    # -- connection ----------------------------------------------------------------------------

    def connect(self) -> None:
        """Opens the connection to the configured host and port, closing an open one first.

        Tries each address the host resolves to; with TLS on, the TLS handshake follows (see
        ``set_tls``). Raises ``QuorixConnectionError`` when resolving or connecting fails (a
        failed lookup carries a note naming the host), ``QuorixTLSError`` when the TLS
        handshake fails (the server's certificate did not verify, say), ``QuorixTimeoutError``
        when the lookup or a handshake outlasts ``set_timeout``, ``QueryCancelled`` when
        ``cancel()`` ends it (``KeyboardInterrupt`` on Ctrl-C). Afterwards the client is
        connected, or, when it raised, disconnected.

        Before connecting, warns with ``InsecureTokenWarning`` when the client has an auth
        token, TLS is off and the host is not a loopback address (``localhost``, 127.0.0.0/8,
        ``::1``); once per client and host (each query checks the same, see ``query``).

        With a retry policy (``set_retry``), a failure to connect that may pass (refused,
        reset, a temporary lookup failure, a TLS handshake the server cut) is tried again.
        """
        _retried(self, self._connect_once, "connect()", reconnect=False)

    def _connect_once(self) -> None:
        """One attempt of ``connect()``."""
        tls = self._tls_on()
        if not tls and self._has_auth_token():
            self._warn_once_about(self._host)
        where = f"{self._address()} (TLS {'on' if tls else 'off'})"
        try:
            super().connect()
        except BaseException as error:
            if isinstance(error, QuorixConnectionError) \
                    and str(error).startswith(_RESOLVE_FAILED):
                error.add_note(f"While looking up host {self._host!r} and port "
                               f"{self._remote_port()!r}")
            logger.warning("Connecting to %s failed: %s", where, failure(error))
            self._opened = False
            raise
        self._opened = True
        self._link = (self._host, tls)
        self._connected_to = where
        logger.info("Connected to %s, graph %r", where, self._graph_name())

    def _before_sending(self) -> None:
        """The checks before a query's request: refuses it (``QuorixConnectionError``) when the
        caller has not connected the client, or has disconnected it since (rather than let the
        send fail on the closed socket), then warns about a token in clear text.

        Whether the native client is connected does not decide this: a connection the server
        closed while idle still counts as connected until the next query, which reconnects by
        itself; and one that a failure closed leaves the refusal to the native client, as
        before."""
        if not self._opened:
            raise QuorixConnectionError(NOT_CONNECTED)
        self._check_token_in_clear()

    def _check_token_in_clear(self) -> None:
        """Before a request is sent: warns when it carries a token without TLS to a host that
        is not a loopback address. The request goes on the open connection, to the host the
        last ``connect()`` reached, with the TLS of then; or, when the server has closed that
        connection while it was idle, on a new one the native client opens by itself, with
        the host and TLS set now. Either may have changed since ``connect()`` (a token set
        later, a host or TLS changed while connected), so both are checked. Without a
        connection the query sends nothing."""
        if not self._has_auth_token() or not self.is_connected():
            return
        for host, tls in (self._link, (self._host, self._tls_on())):
            if not tls:
                self._warn_once_about(host)

    def _warn_once_about(self, host: str) -> None:
        """Warns that the token goes without TLS to ``host``, unless it is a loopback address
        or this client has warned about it before."""
        key = host.removeprefix("[").removesuffix("]").lower()
        if key in self._warned_hosts or is_loopback(host):
            return
        self._warned_hosts.add(key)
        if self._held_warnings is not None:
            self._held_warnings.append(token_warning(host))
        else:
            warn_token_in_clear(token_warning(host))

    def _hold_warnings(self) -> deque[str]:
        """From now on keeps the texts of the warnings this client would give, for its owner to
        give: the asyncio client runs this client's calls on a worker thread, whose stack holds
        none of the caller's frames, and warns on the caller's task instead."""
        if self._held_warnings is None:
            self._held_warnings = deque()
        return self._held_warnings

    def disconnect(self) -> None:
        """Closes the connection; does nothing when there is none.

        Waits for another thread's call on this client to end first. Raises ``QuorixError``
        only when called from inside this client's own call on the same thread, or while a
        query stream of this thread holds the client (close the stream first). Afterwards the
        client is disconnected; ``connect()`` opens a new connection.
        """
        was_connected = self.is_connected()
        super().disconnect()
        self._opened = False
        if was_connected:
            logger.info("Disconnected from %s", self._connected_to)

    def is_connected(self) -> bool:
        """Whether the client holds an open connection.

        False before ``connect()``, after ``disconnect()`` and after any failure that closed
        the connection (network and protocol errors, timeouts, ``cancel()``). A server that
        hung up is noticed at the next query, not here. Never waits and never raises.
        """
        return super().is_connected()

    def __enter__(self) -> Self:
        """Connects unless already connected; returns the client."""
        if not self.is_connected():
            self.connect()
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc_value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        """Disconnects, whether or not the body raised; an exception of the body propagates."""
        self.disconnect()

    def __repr__(self) -> str:
        """``<QuorixProtoClient 127.0.0.1:9000 graph='social' connected>``: the host and port
        the next ``connect()`` uses, the graph and whether the client is connected; never the
        auth token."""
        return f"<{type(self).__name__} {self._describe()}>"

    def _describe(self) -> str:
        """Where the client connects, its graph and its state (never its auth token):
        ``127.0.0.1:9000 graph='social' connected``."""
        state = "connected" if self.is_connected() else "disconnected"
        return f"{self._address()} graph={self._graph_name()!r} {state}"

    def _address(self) -> str:
        """``127.0.0.1:9000``, ``[::1]:9000``: the host and port the next ``connect()`` uses."""
        host = f"[{self._host}]" if ":" in self._host and not self._host.startswith("[") \
            else self._host
        return f"{host}:{self._remote_port()}"

    @property
    def _tls(self) -> TlsOptions:
        """The TLS settings as the setters last took them."""
        return TlsOptions(*self._tls_settings())

    def _tls_on(self) -> bool:
        """Whether the next ``connect()`` makes a TLS handshake (cheaper than ``_tls``, for
        the check each query makes)."""
        return self._tls_settings()[0]

    # -- where to connect ----------------------------------------------------------------------

    def set_remote_address(self, address: str) -> None:
        """Sets the host the next ``connect()`` uses; an open connection stays as it is.

        Accepts what the constructor accepts. Raises ``QuorixError`` ("Invalid host: ...") and
        keeps the previous host when ``address`` is invalid. When the server closes the open
        connection while it is idle, the next query reconnects by itself, to this host.
        """
        super().set_remote_address(_native_host(address))
        self._host = address

    def set_remote_port(self, port: str | int) -> None:
        """Sets the port the next ``connect()`` uses; an open connection stays as it is.

        A number within 1-65535 (int or str) or a service name. Raises ``QuorixError``
        ("Invalid port: 0 is outside 1-65535") and keeps the previous port when ``port`` is
        invalid.
        """
        super().set_remote_port(_port_text(port))

    # -- what each query asks for --------------------------------------------------------------

    def set_graph_name(self, name: str) -> None:
        """Sets the graph the following queries run on (default ``"default"``).

        Sent as the ``graph`` parameter of each request, percent-encoded; applies from the next
        query, the connection stays as it is. Raises ``QuorixError`` ("Invalid graph name:
        control characters (including CR/LF) are not allowed") and keeps the previous name.
        """
        super().set_graph_name(name)

    def set_auth_token(self, token: str) -> None:
        """Sets the bearer token sent with each query, replacing the one taken from
        ``$QUORIXDB_AUTH_TOKEN``; an empty token sends none.

        Sent only in the ``Authorization`` header of each request, never shown in ``repr`` or
        in error messages. Applies from the next query. Raises ``QuorixError`` ("Invalid auth
        token: control characters (including CR/LF) are not allowed") and keeps the previous
        token.
        """
        try:
            super().set_auth_token(token)
        finally:
            del token  # out of this frame, which a traceback may print with its locals

    def set_commit_hash(self, commit_hash: str) -> None:
        """Runs the following queries at the commit of this hash instead of the head.

        ``commit_hash`` is hexadecimal (at most 16 significant digits, either case) or
        ``"head"``. Applies from the next query. Raises ``QuorixError`` ("Invalid commit hash:
        Invalid hash value") and keeps the previous commit.
        """
        super().set_commit_hash(commit_hash)

    def clear_commit_hash(self) -> None:
        """Runs the following queries at the head commit again (the default)."""
        super().clear_commit_hash()

    def set_change_id(self, change_id: int) -> None:
        """Runs the following queries at this change instead of the head.

        ``change_id`` is an int within 0 to 2**64 - 1 (``TypeError`` otherwise); the request
        carries it in hexadecimal, and 2**64 - 1 reads as the head. Applies from the next
        query.
        """
        super().set_change_id(change_id)

    def clear_change_id(self) -> None:
        """Runs the following queries at the head change again (the default)."""
        super().clear_change_id()

    # -- limits --------------------------------------------------------------------------------

    def set_timeout(self, seconds: float | None) -> None:
        """Bounds each single wait for the server: a TCP handshake (per address), sending while
        the socket buffer is full, and each read. ``None`` (the default) waits without limit.

        It is an idle timeout: a large result that keeps arriving is never cut. On expiry the
        call raises ``QuorixTimeoutError`` and the client is disconnected. It bounds the host
        name's lookup too, and the TLS handshake. Raises ``ValueError`` for zero, negative or non-finite seconds.
        """
        super().set_timeout(seconds)

    def set_connect_timeout(self, seconds: float | None) -> None:
        """Bounds each wait of connecting: the host name's lookup, the TCP handshake of each
        address, the TLS handshake, and the reconnection a query makes after the server closed
        the idle connection; 30 s unless set (the native ``_quorixproto`` class starts without
        one). Connecting waits for the shorter of this and ``set_timeout``'s bound; ``None``
        leaves connecting to that timeout alone. On expiry the call raises ``QuorixTimeoutError`` ("Timed out after 30 s
        connecting to h:9000"; a TLS handshake that the server never answers: "TLS handshake
        with h:9000 timed out after 30 s (is TLS on at this port?)"). Raises ``ValueError``
        for zero, negative or non-finite seconds.
        """
        super().set_connect_timeout(seconds)

    def set_query_deadline(self, seconds: float | None) -> None:
        """Bounds the whole of each query, from sending the request to the last byte of the
        response, however steadily the server sends; ``None`` (the default) sets no deadline.

        When it passes, the query raises ``QuorixTimeoutError`` ("Query exceeded its deadline of
        30 s") and the client is disconnected. For ``query_stream()`` it bounds the start of the
        stream and each read of a dataframe, not the caller's time between reads. It does not
        bound ``connect()`` (``set_timeout`` does). Raises ``ValueError`` for zero, negative or
        non-finite seconds.
        """
        super().set_query_deadline(seconds)

    def set_max_result_bytes(self, max_bytes: int | None) -> None:
        """Bounds the memory a query's decoded result may take, in bytes; ``None`` (the
        default) sets no limit.

        A query whose result would grow past the limit raises ``ResultTooLargeError`` before
        that memory is taken, and the client is disconnected. Raises ``TypeError`` for a
        non-integer (bool included) and ``ValueError`` for zero or a negative number.
        """
        super().set_max_result_bytes(max_bytes)

    # -- TLS -----------------------------------------------------------------------------------

    def set_tls(self, enabled: bool) -> None:
        """Turns TLS on (or off) for the next ``connect()``; an open connection stays as it is.

        With TLS on, ``connect()`` makes a TLS handshake (version 1.2 or later) after the TCP
        connection, and everything the client sends, the auth token included, travels
        encrypted. It verifies the server's certificate unless ``set_tls_verify(False)``: the
        chain must lead to a trusted certificate authority (the system's trust store, or
        ``set_tls_ca_file`` / ``set_tls_ca_dir``), be within its dates, and name the host
        connected to (or the name of ``set_tls_server_name``); a host name is also sent as SNI.
        No request byte, and so no token, is written before the handshake succeeded. A
        handshake that fails raises ``QuorixTLSError`` from ``connect()`` and leaves the client
        disconnected; ``set_timeout`` and ``cancel()`` apply to it. Off by default.
        """
        super().set_tls(enabled)

    def set_tls_verify(self, enabled: bool) -> None:
        """Whether the next TLS handshake verifies the server's certificate (default True).

        ``set_tls_verify(False)`` accepts any certificate: the connection is still encrypted,
        but anyone on the path can pose as the server and read what the client sends, the auth
        token included. Use it only for a test server.
        """
        super().set_tls_verify(enabled)

    def set_tls_ca_file(self, path: PathText | None) -> None:
        """Trusts the certificate authorities of this PEM file, instead of the system's trust
        store, from the next ``connect()``; ``None`` (the default) goes back to the system's.

        The file is read now: raises ``ValueError`` ("TLS CA file '/x/ca.pem' cannot be read:
        No such file or directory", or "... holds no usable certificate") and keeps the
        previous setting when it cannot be used.
        """
        super().set_tls_ca_file(path_text(path))

    def set_tls_ca_dir(self, path: PathText | None) -> None:
        """Trusts the certificate authorities of this directory (in OpenSSL's hashed layout, as
        ``openssl rehash`` makes it), instead of the system's trust store, from the next
        ``connect()``; ``None`` (the default) goes back to the system's.

        Raises ``ValueError`` naming the directory when it cannot be read, and keeps the
        previous setting.
        """
        super().set_tls_ca_dir(path_text(path))

    def set_tls_client_certificate(self, cert_file: PathText | None,
                                   key_file: PathText | None) -> None:
        """Presents this certificate (a PEM file, with its chain) and its private key (a PEM
        file, not encrypted) to a server that asks for one, from the next ``connect()``; ``None`` for both
        (the default) presents none.

        Both files are read now: raises ``ValueError`` when only one is given, when one cannot
        be read ("TLS client key file '/x/key.pem' cannot be read: ...") or when the key does
        not match the certificate, and keeps the previous setting.
        """
        super().set_tls_client_certificate(path_text(cert_file), path_text(key_file))

    def set_tls_server_name(self, name: str | None) -> None:
        """The name the next TLS handshake sends as SNI and verifies the certificate against,
        instead of the host connected to (for a server reached by an address, or through a
        tunnel); ``None`` (the default) uses the host.
        """
        super().set_tls_server_name(name)

    def set_trace_query_text(self, enabled: bool | None) -> None:
        """Whether the spans of this client's queries record the query's text
        (``db.query.text``; see ``quorixproto.tracing``), as the caller wrote it, without the
        parameters' values; ``None`` (the default) follows ``$QUORIXDB_TRACE_QUERY_TEXT``
        (``1`` records it). Raises ``TypeError`` for anything but True, False or None."""
        if enabled is not None and not isinstance(enabled, bool):
            raise TypeError(f"trace_query_text= takes True, False or None, not "
                            f"{type(enabled).__name__}")
        self._trace_text = enabled

    def _progress_arguments(self, operation: str, cypher: str,
                            on_progress: ProgressCallback | None
                            ) -> tuple[QuerySpan | None, ProgressCallback | None, float]:
        """The span of a query that starts now (None when not tracing), and the progress
        callable and interval the native query takes: the caller's callback, or the span's
        report, which passes the figures on to it."""
        check_callback(on_progress)
        span = query_span(self, operation, cypher, self._trace_text)
        if span is None:
            return None, on_progress, _progress._INTERVAL
        return span, span.report(on_progress), span.interval(on_progress)

    def _observed[Result](self, operation: str, cypher: str,
                          on_progress: ProgressCallback | None,
                          run: Callable[[ProgressCallback | None, float], Result],
                          ended: Callable[[str, float, Result], None]) -> Result:
        """``run(report, interval)``, one native query, with what every query has around it:
        its span, its progress callback (``report``, the span's when tracing), and its log
        records (``ended`` logs a success)."""
        span, report, interval = self._progress_arguments(operation, cypher, on_progress)
        started = query_started(operation, cypher)
        try:
            result = run(report, interval)
        except BaseException as error:
            query_failed(operation, started, error)
            if span is not None:
                span.failed(error)
            raise
        if span is not None:
            span.ended()
        ended(operation, started, result)
        return result

    # -- queries -------------------------------------------------------------------------------

    def set_retry(self, policy: Retry | None) -> None:
        """Tries failed connects and queries again by ``policy`` (``quorixproto.Retry``), from
        the next call; ``None`` (the default) never retries. Only what cannot run a query twice
        is tried again: failures before any byte of the request was written, and HTTP 503 and
        429 (honouring ``Retry-After``); a query that failed after it was sent only when the
        call says ``idempotent=True``. See ``quorixproto.retry``. Raises ``TypeError`` for
        anything but a ``Retry`` or None.
        """
        self._retry = policy_of(policy)

    def query(self, cypher: str, parameters: Parameters | None = None, *,
              idempotent: bool = False, on_progress: ProgressCallback | None = None
              ) -> QueryResult:
        """Runs one query and returns its result: ``{"data": {name: column}, "dtypes":
        {name: protocol type}, "time": server time in seconds}`` (see
        ``quorixproto.results.QueryResult``). Numeric columns are NumPy arrays that take over
        the decoded memory; other columns are lists.

        Raises ``ServerError`` when the server refuses the query (the client stays connected),
        and, with the client disconnected afterwards: ``QuorixConnectionError`` (sending or
        receiving failed, the server hung up; and before anything is sent, "The client is not
        connected: call connect() first" when it was never connected, or has been disconnected
        by ``disconnect()`` or the end of its ``with`` block), ``QuorixTimeoutError``,
        ``QueryCancelled``, ``ProtocolError`` and ``ResultTooLargeError``; ``InvalidTextError``
        (a ``UnicodeDecodeError`` too; the client stays connected) when a string or column name
        is not valid UTF-8; ``QuorixError`` when the result cannot be converted or the call re-enters this client on its own thread;
        ``KeyboardInterrupt`` on Ctrl-C (disconnected).

        ``parameters`` maps the names of the query's ``$name`` placeholders to their values,
        which are written into the text as Cypher literals that no value can break out of (see
        ``quorixproto.parameters``; ``ValueError`` or ``TypeError`` for a placeholder without a
        value or a value no literal holds, before anything is sent). Without them the text is
        sent exactly as given. The same holds for ``query_arrow()`` and ``query_stream()``.

        Before sending, warns with ``InsecureTokenWarning`` when the request carries an auth
        token without TLS to a host that is not a loopback address, as ``connect()`` does: a
        token set after ``connect()``, or a host changed while connected (to which the client
        reconnects by itself after the server closed the idle connection); once per client
        and host. So do ``query_arrow()`` and ``query_stream()``.

        ``on_progress``, a callable, is told of the read as ``on_progress(bytes_read, rows,
        dataframes, elapsed)`` at most ten times a second and a last time with the totals
        (see ``quorixproto.progress``; ``quorixproto.progress.tqdm`` makes a bar of it); an
        exception it raises ends the query with that exception. The same for
        ``query_arrow()`` and ``query_stream()``.

        With a retry policy (``set_retry``), a failure that cannot have run the query is tried
        again (connecting again first); ``idempotent=True`` says that the query may run twice
        (a read), so that a connection lost after the request was sent is tried again too.
        """
        if self._retry is None:  # the common case, without the retry loop's frames
            return self._query_once(cypher, parameters, on_progress)
        return _retried(self, lambda: self._query_once(cypher, parameters, on_progress),
                        "query()", idempotent=idempotent)

    def _query_once(self, cypher: str, parameters: Parameters | None,
                    on_progress: ProgressCallback | None = None) -> QueryResult:
        """One attempt of ``query()``."""
        text = render_query(cypher, parameters)

        def run(report: ProgressCallback | None, interval: float) -> QueryResult:
            self._before_sending()
            return super(QuorixProtoClient, self)._query(text, report, interval)
        return self._observed("query", cypher, on_progress, run, log_rows_ended)

    def query_arrow(self, cypher: str, parameters: Parameters | None = None, *,
                    mixed_lists: MixedLists = "struct", idempotent: bool = False,
                    on_progress: ProgressCallback | None = None) -> ArrowResult:
        """Runs one query and returns its result as Arrow record batches, one per dataframe of
        the response (``quorixproto.arrow.ArrowResult``: ``to_arrow()``, ``to_pandas()``,
        ``to_polars()``, or any reader of the Arrow PyCapsule interface).

        List values take at each depth the one type of their elements there; where elements of
        several types meet (``[1, 2.5]``, ``[1, [2]]``, an int in one row and a string in
        another), ``mixed_lists="struct"`` makes each element a struct with one nullable child
        per type present (``int64``, ``uint64``, ``double``, ``bool``, ``string``,
        ``embedding``, ``list``), exactly one of them set, which pandas, polars and DuckDB all
        read; ``mixed_lists="union"`` makes them a dense union of those types instead.

        Raises what ``query()`` raises, and ``ProtocolError`` for a dataframe whose columns
        differ in length; the connection afterwards is as for ``query()``. Retried as
        ``query()`` is (``idempotent`` included).
        """
        if self._retry is None:
            return self._query_arrow_once(cypher, parameters, mixed_lists, on_progress)
        return _retried(self, lambda: self._query_arrow_once(cypher, parameters, mixed_lists,
                                                             on_progress),
                        "query_arrow()", idempotent=idempotent)

    def _query_arrow_once(self, cypher: str, parameters: Parameters | None,
                          mixed_lists: MixedLists,
                          on_progress: ProgressCallback | None = None) -> ArrowResult:
        """One attempt of ``query_arrow()``."""
        mixed = _mixed_lists_name(mixed_lists)
        text = render_query(cypher, parameters)
        return self._observed(
            "query_arrow", cypher, on_progress,
            lambda report, interval: ArrowResult(*self._query_arrow(text, mixed, report,
                                                                    interval)),
            log_arrow_ended)

    def query_stream(self, cypher: str, parameters: Parameters | None = None, *,
                     mixed_lists: MixedLists = "struct",
                     on_progress: ProgressCallback | None = None) -> QueryStream:
        """Starts one query and returns its response as a stream read one dataframe at a time
        as it is consumed (``quorixproto.arrow.QueryStream``), so that memory stays within one
        dataframe.

        The stream holds the client until it is read to its end or closed: other threads'
        calls wait, while calls from this thread, or from a thread that has read the stream,
        raise ``QuorixError``. ``set_max_result_bytes`` applies to each dataframe on its own,
        ``set_query_deadline`` to each read. Leaving the stream early
        disconnects the client. A query the server refuses raises ``ServerError`` here; other
        errors are those of ``query()``, raised here or while reading. ``mixed_lists`` is as
        for ``query_arrow()``, when the stream is read as Arrow. ``on_progress`` is called by
        the thread that reads the stream, the last time when it has been read to its end.
        for ``query_arrow()``, when the stream is read as Arrow.

        With a retry policy (``set_retry``), the start of the stream is tried again as a
        ``query()`` is, never its reads: a dataframe once handed out is not fetched again.
        """
        if self._retry is None:
            return self._query_stream_once(cypher, parameters, mixed_lists, on_progress)
        return _retried(self, lambda: self._query_stream_once(cypher, parameters, mixed_lists,
                                                              on_progress),
                        "query_stream()")

    def _query_stream_once(self, cypher: str, parameters: Parameters | None,
                           mixed_lists: MixedLists,
                           on_progress: ProgressCallback | None = None) -> QueryStream:
        """One attempt of ``query_stream()``."""
        mixed = _mixed_lists_name(mixed_lists)
        text = render_query(cypher, parameters)
        span, report, interval = self._progress_arguments("query_stream", cypher, on_progress)
        started = query_started("query_stream", cypher)
        try:
            handle = self._query_stream(text, mixed, report, interval)
        except BaseException as error:
            query_failed("query_stream", started, error)
            if span is not None:
                span.failed(error)
            raise
        return QueryStream(handle, started, span)

    def _query_arrow(self, cypher: str, mixed_lists: str = "struct",
                     progress: ProgressCallback | None = None,
                     progress_interval: float = _PROGRESS_INTERVAL
                     ) -> tuple[CapsuleType, float, dict[str, str], int, list[str]]:
        """The native query behind ``query_arrow()``; checks first, as ``query()``
        does, that the client is connected and where its token goes."""
        self._before_sending()
        return super()._query_arrow(cypher, mixed_lists, progress, progress_interval)

    def _query_stream(self, cypher: str, mixed_lists: str = "struct",
                      progress: ProgressCallback | None = None,
                      progress_interval: float = _PROGRESS_INTERVAL) -> CapsuleType:
        """The native query behind ``query_stream()``; checks first, as ``query()``
        does, that the client is connected and where its token goes."""
        self._before_sending()
        return super()._query_stream(cypher, mixed_lists, progress, progress_interval)

    def cancel(self) -> None:
        """Ends the ``connect()`` or query in progress on this client, if any, from any thread
        or a signal handler; never waits and never raises.

        The ended call raises ``QueryCancelled`` within milliseconds and leaves the client
        disconnected; a call waiting to try again (``set_retry``) ends its wait and raises
        ``QueryCancelled``. With nothing in progress it does nothing.
        """
        super().cancel()
        self._wakeups.wake_all()


def log_rows_ended(call: str, started: float, result: QueryResult) -> None:
    """Logs the end of a query whose result is ``result`` (at DEBUG: its rows and columns)."""
    if logger.isEnabledFor(logging.DEBUG):
        data = result["data"]
        rows = len(next(iter(data.values()))) if data else 0
        query_ended(call, started, f"{count(rows, 'row')}, {count(len(data), 'column')}, "
                                   f"server time {result['time']:g} s")


def log_arrow_ended(call: str, started: float, result: ArrowResult) -> None:
    """Logs the end of a query whose Arrow result is ``result``."""
    if logger.isEnabledFor(logging.DEBUG):
        query_ended(call, started,
                    f"{count(result.num_rows, 'row')}, "
                    f"{count(len(result.column_names), 'column')}, "
                    f"server time {result.time:g} s")


@taking_options(ConnectOptions)
def connect(host: str | None = None, port: str | int | None = None,
            **options: Unpack[ConnectOptions]) -> QuorixProtoClient:
    """A new client, configured and connected: ``connect(host, port, ...)``, or
    ``connect(url, ...)`` with a URL such as ``"http://db.example.org:9000/?graph=social"``, or
    ``connect(...)`` without either for the URL in ``$QUORIXDB_URL``.

    A URL's scheme is ``http`` (port 80 unless it names one) or ``https`` (TLS; port 443 unless
    it names one); its parameters are the options below that have one, the ``tls_*`` ones in
    an ``https`` URL only (numbers in decimal, ``tls_verify`` as ``true``, ``false``, ``1`` or
    ``0``); a keyword option overrides the parameter of the same name (``tls=False`` the
    scheme). A URL holding credentials (a user, a password, a ``token`` parameter), a path, a
    fragment, or an unknown, repeated or malformed parameter raises ``ValueError``, whose
    message shows no secret; so do a ``tls_*`` parameter in an ``http`` URL, a value holding
    ``;``, ``&``, ``token=`` or ``password=``, a number longer than 32 characters, and a host
    that, percent-decoded, the client would refuse (see ``QuorixProtoClient``; ``%25`` starts
    an IPv6 zone id in brackets). Missing or surplus arguments (a port with a URL) raise
    ``TypeError``; a host the client refuses raises ``QuorixError``, as its constructor does,
    before a client is made.

    Each option given calls its setter (below; ``tls_client_cert`` and ``tls_client_key``
    together) before connecting; an option left at None keeps the default (for the token:
    ``$QUORIXDB_AUTH_TOKEN``; TLS off). A ``tls_*`` option
    needs TLS on (``tls=True`` or an ``https`` URL), and the client certificate needs both
    files: otherwise ``ValueError``, rather than a connection without the checks asked for.
    An invalid value raises what its setter raises; a failed connect raises what ``connect()``
    raises. Either way no client is returned and none is left connected.

    Options:
    """
    hide_token(options)  # first: no frame of this call may show the token, nor the URL
    where = _HiddenText(host)
    del host
    refuse_unknown(connect, options)
    settings = resolve(where, port, given_options(options))
    return connect_with(settings, QuorixProtoClient)


def configured[Client: QuorixProtoClient](settings: Settings, make: type[Client]) -> Client:
    """A disconnected client of class ``make``, configured with ``settings``; raises what the
    constructor or a setter raises."""
    client = make(settings.host, settings.port)
    settings.configure(client)
    return client


def connect_with[Client: QuorixProtoClient](settings: Settings, make: type[Client]) -> Client:
    """A client of class ``make``, configured with ``settings`` and connected; when connecting
    fails, none is left connected."""
    client = configured(settings, make)
    try:
        client.connect()
    except BaseException:
        client.disconnect()
        raise
    return client
