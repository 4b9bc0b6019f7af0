"""Where a client connects and how it is configured, gathered from a URL, the environment and
keyword options into one ``Settings`` that calls the client's setters, all by the table of the
options in ``quorixproto.options``.

A URL names the server and the query settings: ``http://db.example.org:9000/?graph=social&
timeout=30``, or ``https://...`` for TLS, whose parameters may also name the files and the checks
of TLS (``tls_ca_file=/etc/quorix/ca.pem``). It is parsed once, with ``urllib.parse``, into the
values the setters take; keyword options override what the URL says. Secrets never ride in a
URL: a URL with a user, a password or a ``token`` parameter is refused, and no error message
repeats any part of the URL that could be a secret. Because a refused URL may hold one, the frames that handle it keep the URL only in
objects whose ``repr`` hides it, and its refusal is raised outside any ``except`` block (so that
no chained exception carries the parser's frames). The same holds for a host given as such and
for ``$QUORIXDB_URL``, whatever they hold.

The host of a URL is percent-decoded (``local%68ost`` is ``localhost``; in brackets, ``%25``
introduces an IPv6 zone id, RFC 6874; a zone id written as is, "[fe80::1%eth0]", is taken too) and
must then pass the host rule of
``quorixproto.hosts``, as a host given to ``connect()`` does. A parameter's value may not carry
another parameter (``;``, ``&``, ``token=`` or ``password=`` in it, once decoded), and a
numeric value is at most ``_MAX_NUMBER_LENGTH`` characters long.
"""

from __future__ import annotations

import os
import re
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field, replace
from typing import TYPE_CHECKING, Any, cast
from urllib.parse import parse_qsl, unquote, urlsplit

from quorixproto.errors import QuorixError
from quorixproto.hosts import HOST_TEXTS, Refusal, examined
from quorixproto.options import OPTIONS, PathText, UrlValue, path_text
from quorixproto.retry import Retry

if TYPE_CHECKING:
    from quorixproto.client import QuorixProtoClient

URL_VARIABLE = "QUORIXDB_URL"

# The port each scheme implies.
_DEFAULT_PORTS = {"http": 80, "https": 443}

_CREDENTIALS = ("Invalid URL: credentials do not belong in a URL; put the token in "
                "QUORIXDB_AUTH_TOKEN or pass token=")
# Parameter names that can only mean a secret: refused as credentials, whatever their value.
_CREDENTIAL_PARAMETERS = frozenset({"token", "auth_token", "password", "user", "username"})

_MALFORMED_NETLOC = ("Invalid URL: the host or the port is malformed (the port must be a "
                     "number within 1-65535, an IPv6 address goes in brackets)")
_HOST_CHARACTERS = "Invalid URL: the host holds characters no host name has"
_HOST_PERCENT = ("Invalid URL: the host's percent-encoding is malformed (an IPv6 zone id's % "
                 "is written %25)")
# The refusal of a URL's host, by the reason the host rule gives.
_URL_HOST_TEXTS = {
    Refusal.CONTROL: _HOST_CHARACTERS,
    Refusal.RESERVED: _HOST_CHARACTERS,
    Refusal.CHARACTERS: _HOST_CHARACTERS,
    Refusal.BRACKETS: _MALFORMED_NETLOC,
    Refusal.ZONE: ("Invalid URL: an IPv6 zone id has only letters, digits and the characters "
                   "- . _ ~"),
    Refusal.LENGTH: ("Invalid URL: each label of the host is 1-63 characters long, and the host "
                     "at most 253"),
    Refusal.IDNA: ("Invalid URL: the host is not valid IDNA, or not normalised (no fullwidth, "
                   "invisible or other characters IDNA would change)"),
}
# A "%" of a URL's host that does not start a percent-encoded byte.
_STRAY_PERCENT = re.compile("%(?![0-9A-Fa-f]{2})")

_DECIMAL_INTEGER = re.compile(r"[0-9]+")
_DECIMAL_NUMBER = re.compile(r"[0-9]+(\.[0-9]*)?|\.[0-9]+")
# Longer than any number a setter takes (2**64 has 20 digits), short enough to convert at once.
_MAX_NUMBER_LENGTH = 32
# An unknown parameter's name is shown only when it looks like a name, not like a value.
_SHOWABLE_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]{0,31}")
# What in a parameter's value would make another parameter of it, for whoever splits the
# query on ";" as well as "&", or looks for a credential in it.
_SMUGGLED = re.compile(r"[;&]|token=|password=", re.IGNORECASE)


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
class TlsOptions:
    """The TLS settings of a client, as its setters last took them (``_tls_settings()`` of
    the native client gives them in this order); the default is the native client's own (TLS
    off; when on, the certificate verified against the system's trust store, for the host
    connected to, with no client certificate)."""

    enabled: bool = False
    verify: bool = True
    ca_file: str | None = None
    ca_dir: str | None = None
    client_cert: str | None = None
    client_key: str | None = None
    server_name: str | None = None

    def apply(self, client: QuorixProtoClient) -> None:
        """Calls each TLS setter of ``client`` with these values; raises what a setter raises
        (``ValueError`` for a file that cannot be read)."""
        client.set_tls_ca_file(self.ca_file)
        client.set_tls_ca_dir(self.ca_dir)
        client.set_tls_client_certificate(self.client_cert, self.client_key)
        client.set_tls_server_name(self.server_name)
        client.set_tls_verify(self.verify)
        client.set_tls(self.enabled)


@dataclass(frozen=True, slots=True)
class Settings:
    """Everything a client is configured with: the server, and the options given (by their
    names in ``OPTIONS``; an option not given keeps the client's default). A path is held as
    its text, the token hidden from ``repr``."""

    host: str
    port: str | int
    given: dict[str, Any] = field(default_factory=dict)

    def get(self, name: str) -> Any:
        """The value of the option ``name``; None when it was not given."""
        return self.given.get(name)

    def tls_options(self) -> TlsOptions:
        """The TLS settings these settings make, the defaults where they say None."""
        return TlsOptions(
            enabled=bool(self.get("tls")), verify=self.get("tls_verify") is not False,
            ca_file=self.get("tls_ca_file"), ca_dir=self.get("tls_ca_dir"),
            client_cert=self.get("tls_client_cert"), client_key=self.get("tls_client_key"),
            server_name=self.get("tls_server_name"))

    def configure(self, client: QuorixProtoClient) -> None:
        """Calls the setter of each option given, and every TLS setter (with the client's
        default for a TLS option not given); an invalid value raises what its setter
        raises."""
        for name, option in OPTIONS.items():
            value = self.given.get(name)
            if value is not None and not option.tls:
                getattr(client, option.setter)(value.value if option.secret else value)
        # On a new client, setting the TLS defaults changes nothing; one mapping of the TLS
        # options to their setters serves here and in restore().
        self.tls_options().apply(client)

    def restore(self, client: QuorixProtoClient) -> None:
        """Sets every option back to what these settings say (the client's default where they
        say None), undoing whatever setter a borrower called; the token excepted, which the
        caller deals with. Touches no connection. The TLS settings are set again only when a
        borrower changed them (setting a file reads it again), which raises ``ValueError`` when
        a file can no longer be read."""
        client.set_remote_address(self.host)
        client.set_remote_port(self.port)
        for name, option in OPTIONS.items():
            if option.secret or option.tls:
                continue
            value = self.given.get(name)
            if value is not None:
                getattr(client, option.setter)(value)
            elif option.reset is not None:
                getattr(client, option.reset)()
            else:
                getattr(client, option.setter)(option.reset_to)
        wanted = self.tls_options()
        if client._tls != wanted:
            wanted.apply(client)


def hide_token(options: Mapping[str, object]) -> None:
    """Hides the token of the ``**options`` of a call in place, so that no frame of the call
    shows it (tracebacks that capture local variables print each local's repr). The first
    thing each function that takes options does."""
    token = options.get("token")
    if token is not None and not isinstance(token, _HiddenToken):
        cast(dict[str, object], options)["token"] = _HiddenToken(cast(str, token))


def given_options(options: Mapping[str, object], renamed: Mapping[str, str] | None = None
                  ) -> Settings:
    """The settings that the keyword options of a call give (its token hidden by
    ``hide_token``), the keys of ``renamed`` under the names of their options, in the order
    of ``OPTIONS``; an option given as None is left out. Raises ``TypeError`` for a path that
    is not one, and for a value other than True or False of an option that takes a bool
    only (``tls``)."""
    named = {renamed.get(key, key) if renamed else key: value for key, value in options.items()}
    given: dict[str, Any] = {}
    for name, option in OPTIONS.items():
        value = named.get(name)
        if value is None:
            continue
        if option.bool_only is not None and not isinstance(value, bool):
            raise TypeError(f"{name}= takes True or False, not {type(value).__name__}; "
                            f"{option.bool_only}")
        given[name] = path_text(cast(PathText, value)) if option.path else value
    return Settings(host="", port=0, given=given)


def resolve(where: _HiddenText, port: str | int | None, options: Settings,
            caller: str = "connect()") -> Settings:
    """The settings of a ``connect(where, port, **options)`` call: ``where`` is a host (with
    ``port``), a URL (without), or None for ``$QUORIXDB_URL``; ``options`` carries the keyword
    options (its host and port are ignored), which override the URL's.

    Raises ``TypeError`` when the arguments do not say where to connect, ``ValueError`` for a
    URL that cannot be used or TLS options that do not go together, and ``QuorixError`` for a
    host the client refuses (as its constructor does).

    The host or URL stays in ``where``, and ``$QUORIXDB_URL`` goes into one such object too: no
    local variable of this frame, which the traceback of its errors holds, shows them.
    """
    if where.value is None:
        if port is not None:
            raise TypeError(f"{caller} takes a port only with a host name")
        where = _HiddenText(os.environ.get(URL_VARIABLE) or None)
        if where.value is None:
            raise TypeError(f"{caller} needs a URL, a host and a port, or ${URL_VARIABLE}")
        if not _is_url(where):
            raise ValueError(f"${URL_VARIABLE} is not a URL (http://host:port/?graph=...)")
    elif not _is_url(where):
        if port is None:
            raise TypeError(f"{caller} needs a port with a host name, or a URL "
                            "(http://host:port/?graph=...)")
        refusal_of_host = _host_refusal(where)
        if refusal_of_host is not None:
            raise QuorixError(HOST_TEXTS[refusal_of_host])
        return _tls_checked(replace(options, host=where.value, port=port))  # type: ignore[arg-type]
    elif port is not None:
        raise TypeError(f"{caller} takes a port only with a host name, not with a URL")
    refusal: str | None = None
    from_url = options
    try:
        from_url = _parse(cast(str, where.value))  # a str, as _is_url found
    except _Refused as refused:
        refusal = str(refused)
    if refusal is not None:
        raise ValueError(refusal)
    return _tls_checked(_overridden(from_url, options))


def _is_url(where: _HiddenText) -> bool:
    """Whether the first argument of ``connect()`` is a URL rather than a host."""
    return isinstance(where.value, str) and "://" in where.value


def _host_refusal(where: _HiddenText) -> Refusal | None:
    """Why the client refuses the host given to ``connect()``, if it does: checked here, where
    the host is hidden, rather than by the client's constructor, whose frames show it. What is
    not a str is left to the constructor, which refuses it with its TypeError."""
    if not isinstance(where.value, str):
        return None
    checked = examined(where.value)
    return checked if isinstance(checked, Refusal) else None


# The TLS options that need TLS on: those that are URL parameters of https URLs.
_TLS_OPTION_NAMES = tuple(name for name, option in OPTIONS.items()
                          if option.tls and option.url is not None)


def _tls_checked(settings: Settings) -> Settings:
    """``settings``, unless they name a TLS option without TLS, which would connect in clear
    text where the caller asked for a checked connection, or only one of the client
    certificate's two files: then ``ValueError``."""
    if settings.get("tls") is not True:
        for name in _TLS_OPTION_NAMES:
            if settings.get(name) is not None:
                raise ValueError(f"Invalid TLS options: {name} needs tls=True or an https URL")
    if (settings.get("tls_client_cert") is None) != (settings.get("tls_client_key") is None):
        given, missing = (("tls_client_cert", "tls_client_key")
                          if settings.get("tls_client_key") is None
                          else ("tls_client_key", "tls_client_cert"))
        raise ValueError(f"Invalid TLS options: {given} needs {missing} as well")
    return settings


def _overridden(from_url: Settings, options: Settings) -> Settings:
    """The URL's settings with each option given in ``options`` in their place."""
    given = from_url.given | options.given
    return replace(from_url, given={name: given[name] for name in OPTIONS if name in given})


def _parse(url: str) -> Settings:
    """The settings a URL names; raises ``_Refused`` with a message that repeats no part of the
    URL but the scheme and a parameter's name."""
    try:
        parts = urlsplit(url)
    except ValueError:
        # urlsplit refuses bad brackets; its messages quote the URL.
        if "@" in url.partition("://")[2].partition("/")[0]:
            raise _Refused(_CREDENTIALS) from None
        raise _Refused(_MALFORMED_NETLOC) from None
    scheme = parts.scheme
    if scheme not in _DEFAULT_PORTS:
        raise _Refused(f"Invalid URL: unknown scheme {scheme!r}; use http://")
    if "@" in parts.netloc:
        raise _Refused(_CREDENTIALS)
    host, port = _host_and_port(parts.netloc)
    if parts.path not in ("", "/"):
        raise _Refused("Invalid URL: a path other than \"/\" is not allowed")
    if "#" in url:
        raise _Refused("Invalid URL: a fragment (#...) is not allowed")
    tls = scheme == "https"
    values = _parameters(parts.query, tls)
    given: dict[str, Any] = {}
    for name, option in OPTIONS.items():
        if name == "tls":
            value: object = True if tls else None
        else:
            value = None if option.url is None else _URL_VALUES[option.url](values, name)
        if value is not None:
            given[name] = value
    return Settings(host=host, port=_DEFAULT_PORTS[scheme] if port is None else port,
                    given=given)


def _host_and_port(netloc: str) -> tuple[str, int | None]:
    """The host (percent-decoded, an IPv6 address without its brackets, an ASCII name in lower
    case) and the port of a URL's authority, which holds no user; raises ``_Refused``."""
    if netloc.startswith("["):
        inner, _, rest = netloc[1:].partition("]")
        if rest and not rest.startswith(":"):
            raise _Refused(_MALFORMED_NETLOC)  # "[::1]]", "[::1]x"
        bracketed, port_text = True, rest[1:] if rest else None
    else:
        inner, colon, port_text = netloc.partition(":")
        if "[" in netloc or "]" in netloc or ":" in port_text:
            raise _Refused(_MALFORMED_NETLOC)
        bracketed, port_text = False, port_text if colon else None
    if not inner:
        raise _Refused("Invalid URL: no host")
    if bracketed and "%" in inner and not inner.partition("%")[2].startswith("25"):
        # A zone id written as is ("[fe80::1%eth0]"), as people and other clients write it
        # beside the encoded form of RFC 6874 ("%25eth0"): taken as it stands.
        inner = inner.replace("%", "%25", 1)
    if _STRAY_PERCENT.search(inner):
        raise _Refused(_HOST_PERCENT)
    try:
        decoded = unquote(inner, errors="strict")
    except UnicodeDecodeError:
        raise _Refused(_HOST_PERCENT) from None
    if not bracketed and any(character in decoded for character in ":[]"):
        raise _Refused(_HOST_CHARACTERS)  # an encoded ":" or bracket
    checked = examined(f"[{decoded}]" if bracketed else decoded)
    if isinstance(checked, Refusal):
        raise _Refused(_URL_HOST_TEXTS[checked])
    if bracketed:
        address, percent, zone = decoded.partition("%")
        host = address.lower() + percent + zone  # a zone id keeps its case
    else:
        # A non-ASCII name as given: the client turns it, case and all, into its A-labels.
        host = decoded.lower() if decoded.isascii() else decoded
    return host, _port(port_text)


def _port(text: str | None) -> int | None:
    """A URL's port: None when it names none (an empty port too, as RFC 3986 has it)."""
    if not text:
        return None
    digits = text.lstrip("0")
    if not (text.isascii() and text.isdigit()) or len(digits) > 5 or int(digits or "0") > 65535:
        raise _Refused(_MALFORMED_NETLOC)
    if not digits:
        raise _Refused("Invalid URL: the port must be a number within 1-65535")
    return int(digits)


_PARAMETERS = tuple(parameter for name, option in OPTIONS.items()
                    if option.url is not None and not option.tls
                    for parameter in option.url_names or (name,))
_HTTPS_PARAMETERS = _PARAMETERS + _TLS_OPTION_NAMES


def _parameters(query: str, tls: bool) -> dict[str, str]:
    """The query's parameters by name: each known (the TLS ones only with ``tls``), none
    twice."""
    known = _HTTPS_PARAMETERS if tls else _PARAMETERS
    try:
        pairs = parse_qsl(query, keep_blank_values=True, strict_parsing=True, errors="strict")
    except ValueError:  # its message quotes the query
        raise _Refused("Invalid URL: the query is not a list of name=value pairs") from None
    values: dict[str, str] = {}
    for name, value in pairs:
        if name.lower() in _CREDENTIAL_PARAMETERS:
            raise _Refused(_CREDENTIALS)
        if not tls and name in _TLS_OPTION_NAMES:
            raise _Refused(f"Invalid URL: parameter {name!r} needs an https URL")
        if name not in known:
            shown = repr(name) if _SHOWABLE_NAME.fullmatch(name) else "(name not shown)"
            raise _Refused(f"Invalid URL: unknown parameter {shown}; the parameters are "
                           f"{', '.join(known)}")
        if name in values:
            raise _Refused(f"Invalid URL: parameter {name!r} is given more than once")
        if _SMUGGLED.search(value):
            raise _Refused(f"Invalid URL: the value of parameter {name!r} holds ';', '&', "
                           "'token=' or 'password=' (pass such a value as a keyword option)")
        values[name] = value
    return values


def _number_text(values: dict[str, str], name: str) -> str | None:
    """The text of a numeric parameter, refused when it is too long to be converted."""
    text = values.get(name)
    if text is not None and len(text) > _MAX_NUMBER_LENGTH:
        raise _Refused(f"Invalid URL: parameter {name!r} is too long (at most "
                       f"{_MAX_NUMBER_LENGTH} characters)")
    return text


def _integer(values: dict[str, str], name: str) -> int | None:
    text = _number_text(values, name)
    if text is None:
        return None
    if not _DECIMAL_INTEGER.fullmatch(text):
        raise _Refused(f"Invalid URL: parameter {name!r} is not a decimal integer")
    return int(text)


def _seconds(values: dict[str, str], name: str) -> float | None:
    text = _number_text(values, name)
    if text is None:
        return None
    if not _DECIMAL_NUMBER.fullmatch(text):
        raise _Refused(f"Invalid URL: parameter {name!r} is not a number of seconds")
    return float(text)


_FLAGS = {"true": True, "1": True, "false": False, "0": False}


def _flag(values: dict[str, str], name: str) -> bool | None:
    text = values.get(name)
    if text is None:
        return None
    flag = _FLAGS.get(text.lower())
    if flag is None:
        raise _Refused(f"Invalid URL: parameter {name!r} is not true, false, 1 or 0")
    return flag


def _retry(values: dict[str, str], name: str) -> Retry | None:
    """The retry policy of ``retries`` (how many times a failure is tried again: 0 for never)
    and ``retry_backoff`` (the first wait, in seconds); the policy's defaults for the one not
    given."""
    retries = _integer(values, "retries")
    backoff = _seconds(values, "retry_backoff")
    if retries == 0 or (retries is None and backoff is None):
        return None
    policy = Retry() if retries is None else Retry(attempts=retries + 1)
    if backoff is not None:
        if backoff > policy.max_backoff:
            raise _Refused(f"Invalid URL: parameter 'retry_backoff' is more than the longest "
                           f"wait, {policy.max_backoff:g} s")
        policy = replace(policy, backoff=backoff)
    return policy


# How each kind of URL parameter is read (``Option.url``).
_URL_VALUES: dict[UrlValue, Callable[[dict[str, str], str], object]] = {
    "text": lambda values, name: values.get(name),
    "integer": _integer,
    "seconds": _seconds,
    "flag": _flag,
    "retry": _retry,
}
