"""Where a client connects and how it is configured, gathered from a URL, the environment and
keyword options into one ``Settings`` that calls the client's setters.

A URL names the server and the query settings: ``http://db.example.org:9000/?graph=social&
timeout=30``. It is parsed once, with ``urllib.parse``, into the values the setters take; keyword
options override what the URL says. Secrets never ride in a URL: a URL with a user, a password
or a ``token`` parameter is refused, and no error message repeats any part of the URL that could
be a secret. Because a refused URL may hold one, the frames that handle it keep the URL only in
objects whose ``repr`` hides it, and its refusal is raised outside any ``except`` block (so that
no chained exception carries the parser's frames).
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING
from urllib.parse import parse_qsl, urlsplit

if TYPE_CHECKING:
    from quorixproto.client import QuorixProtoClient

URL_VARIABLE = "QUORIXDB_URL"

# The port each scheme implies. https joins this table once the native client speaks TLS.
_DEFAULT_PORTS = {"http": 80}
_NOT_YET_SUPPORTED = {
    "https": "https URLs need TLS, which this build of quorixproto does not support yet",
}

_CREDENTIALS = ("Invalid URL: credentials do not belong in a URL; put the token in "
                "QUORIXDB_AUTH_TOKEN or pass token=")
# Parameter names that can only mean a secret: refused as credentials, whatever their value.
_CREDENTIAL_PARAMETERS = frozenset({"token", "auth_token", "password", "user", "username"})

_DECIMAL_INTEGER = re.compile(r"[0-9]+")
_DECIMAL_NUMBER = re.compile(r"[0-9]+(\.[0-9]*)?|\.[0-9]+")
# An unknown parameter's name is shown only when it looks like a name, not like a value.
_SHOWABLE_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]{0,39}")


class _HiddenToken:
    """An auth token on its way to the native setter. Tracebacks that capture local variables
    (``traceback.TracebackException(capture_locals=True)``, error reporters) print each local's
    repr; this one's repr never shows the token."""

    __slots__ = ("value",)

    def __init__(self, value: str) -> None:
        self.value = value

    def __repr__(self) -> str:
        return "<auth token>"


class _HiddenText:
    """The first argument of ``connect()``, a host name or a URL, kept out of sight: a URL may
    hold a password, and tracebacks that capture locals print each local's repr."""

    __slots__ = ("value",)

    def __init__(self, value: object) -> None:
        self.value = value

    def __repr__(self) -> str:
        return "<host or URL>"


class _Refused(Exception):
    """A URL the parser refuses; its message shows nothing of the URL that could be secret."""


@dataclass(frozen=True, slots=True)
class Settings:
    """Everything a client is configured with: the server, and each option (None: the client's
    default). The token is hidden from ``repr``."""

    host: str
    port: str | int
    graph: str | None = None
    token: _HiddenToken | None = None
    commit: str | None = None
    change: int | None = None
    timeout: float | None = None
    deadline: float | None = None
    max_result_bytes: int | None = None

    def configure(self, client: QuorixProtoClient) -> None:
        """Calls the setter of each option that is not None; an invalid value raises what its
        setter raises."""
        if self.graph is not None:
            client.set_graph_name(self.graph)
        if self.token is not None:
            client.set_auth_token(self.token.value)
        if self.commit is not None:
            client.set_commit_hash(self.commit)
        if self.change is not None:
            client.set_change_id(self.change)
        if self.timeout is not None:
            client.set_timeout(self.timeout)
        if self.deadline is not None:
            client.set_query_deadline(self.deadline)
        if self.max_result_bytes is not None:
            client.set_max_result_bytes(self.max_result_bytes)

    def restore(self, client: QuorixProtoClient) -> None:
        """Sets every option back to what these settings say (the client's default where they
        say None), undoing whatever setter a borrower called; the token excepted, which the
        caller deals with. Touches no connection."""
        client.set_remote_address(self.host)
        client.set_remote_port(self.port)
        client.set_graph_name("default" if self.graph is None else self.graph)
        if self.commit is None:
            client.clear_commit_hash()
        else:
            client.set_commit_hash(self.commit)
        if self.change is None:
            client.clear_change_id()
        else:
            client.set_change_id(self.change)
        client.set_timeout(self.timeout)
        client.set_query_deadline(self.deadline)
        client.set_max_result_bytes(self.max_result_bytes)


def resolve(where: _HiddenText, port: str | int | None, options: Settings,
            caller: str = "connect()") -> Settings:
    """The settings of a ``connect(where, port, **options)`` call: ``where`` is a host (with
    ``port``), a URL (without), or None for ``$QUORIXDB_URL``; ``options`` carries the keyword
    options (its host and port are ignored), which override the URL's.

    Raises ``TypeError`` when the arguments do not say where to connect, ``ValueError`` for a
    URL that cannot be used.
    """
    first = where.value
    if first is None:
        if port is not None:
            raise TypeError(f"{caller} takes a port only with a host name")
        first = os.environ.get(URL_VARIABLE) or None
        if first is None:
            raise TypeError(f"{caller} needs a URL, a host and a port, or ${URL_VARIABLE}")
        if "://" not in first:
            raise ValueError(f"${URL_VARIABLE} is not a URL (http://host:port/?graph=...)")
    elif not isinstance(first, str) or "://" not in first:
        if port is None:
            raise TypeError(f"{caller} needs a port with a host name, or a URL "
                            "(http://host:port/?graph=...)")
        return replace(options, host=first, port=port)  # type: ignore[arg-type]
    elif port is not None:
        raise TypeError(f"{caller} takes a port only with a host name, not with a URL")
    refusal: str | None = None
    from_url = options
    try:
        from_url = _parse(first)
    except _Refused as refused:
        refusal = str(refused)
    del first
    if refusal is not None:
        raise ValueError(refusal)
    return _overridden(from_url, options)


def _overridden(from_url: Settings, options: Settings) -> Settings:
    """The URL's settings with each option that is not None in ``options`` in their place."""
    chosen = {name: getattr(options, name) for name in _OPTION_NAMES
              if getattr(options, name) is not None}
    return replace(from_url, **chosen)


_OPTION_NAMES = ("graph", "token", "commit", "change", "timeout", "deadline", "max_result_bytes")


def _parse(url: str) -> Settings:
    """The settings a URL names; raises ``_Refused`` with a message that repeats no part of the
    URL but the scheme and a parameter's name."""
    try:
        parts = urlsplit(url)
        host, port = parts.hostname, parts.port
    except ValueError:
        # urlsplit refuses bad brackets, .port a port that is not a number within 0-65535;
        # their messages quote the URL.
        if "@" in url.partition("://")[2].partition("/")[0]:
            raise _Refused(_CREDENTIALS) from None
        raise _Refused("Invalid URL: the host or the port is malformed (the port must be a "
                       "number within 1-65535, an IPv6 address goes in brackets)") from None
    scheme = parts.scheme
    if scheme in _NOT_YET_SUPPORTED:
        raise _Refused(_NOT_YET_SUPPORTED[scheme])
    if scheme not in _DEFAULT_PORTS:
        raise _Refused(f"Invalid URL: unknown scheme {scheme!r}; use http://")
    if "@" in parts.netloc:
        raise _Refused(_CREDENTIALS)
    if not host:
        raise _Refused("Invalid URL: no host")
    if port == 0:
        raise _Refused("Invalid URL: the port must be a number within 1-65535")
    if parts.path not in ("", "/"):
        raise _Refused("Invalid URL: a path other than \"/\" is not allowed")
    if "#" in url:
        raise _Refused("Invalid URL: a fragment (#...) is not allowed")
    values = _parameters(parts.query)
    return Settings(
        host=host, port=_DEFAULT_PORTS[scheme] if port is None else port,
        graph=values.get("graph"),
        commit=values.get("commit"),
        change=_integer(values, "change"),
        timeout=_seconds(values, "timeout"),
        deadline=_seconds(values, "deadline"),
        max_result_bytes=_integer(values, "max_result_bytes"))


_PARAMETERS = ("graph", "commit", "change", "timeout", "deadline", "max_result_bytes")


def _parameters(query: str) -> dict[str, str]:
    """The query's parameters by name: each known, none twice."""
    try:
        pairs = parse_qsl(query, keep_blank_values=True, strict_parsing=True, errors="strict")
    except ValueError:  # its message quotes the query
        raise _Refused("Invalid URL: the query is not a list of name=value pairs") from None
    values: dict[str, str] = {}
    for name, value in pairs:
        if name.lower() in _CREDENTIAL_PARAMETERS:
            raise _Refused(_CREDENTIALS)
        if name not in _PARAMETERS:
            shown = repr(name) if _SHOWABLE_NAME.fullmatch(name) else "(name not shown)"
            raise _Refused(f"Invalid URL: unknown parameter {shown}; the parameters are "
                           f"{', '.join(_PARAMETERS)}")
        if name in values:
            raise _Refused(f"Invalid URL: parameter {name!r} is given more than once")
        values[name] = value
    return values


def _integer(values: dict[str, str], name: str) -> int | None:
    text = values.get(name)
    if text is None:
        return None
    if not _DECIMAL_INTEGER.fullmatch(text):
        raise _Refused(f"Invalid URL: parameter {name!r} is not a decimal integer")
    return int(text)


def _seconds(values: dict[str, str], name: str) -> float | None:
    text = values.get(name)
    if text is None:
        return None
    if not _DECIMAL_NUMBER.fullmatch(text):
        raise _Refused(f"Invalid URL: parameter {name!r} is not a number of seconds")
    return float(text)
