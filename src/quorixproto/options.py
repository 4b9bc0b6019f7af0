"""The connection options, declared once.

Each option is one key of ``ConnectOptions``: its name, its type for callers (and for mypy, which
checks ``connect(**options: Unpack[ConnectOptions])`` against it), and, in the ``Option`` of its
``Annotated`` type, what the package does with it: the setter it calls, how its URL parameter
is read, the default the client has without it, and the line that documents it. ``OPTIONS``
is that table at run time. Everything else is made from it: ``Settings`` (``quorixproto.
settings``) parses the URL's parameters, checks, merges and applies the options by it;
``connect()``, ``aio.connect()``, both pools and ``dask.read_queries`` take ``**options``,
and ``taking_options`` gives each of them the signature ``help()`` shows, the lines of its
docstring that list the options, and Python's own refusal of a keyword it does not take.

Adding an option: a key here (in ``_QueryOptions`` or ``_LimitAndTlsOptions``; a TLS option
also joins ``TlsOptions``), the native setter with its method on ``QuorixProtoClient`` (and
its line in ``aio.AsyncQuorixProtoClient``), and its row in the README.
"""

from __future__ import annotations

import inspect
import os
import re
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Annotated, Literal, TypedDict, get_args, get_type_hints

from quorixproto.retry import Retry

type PathText = str | os.PathLike[str]

# How a URL parameter's text becomes the option's value (``quorixproto.settings`` reads each).
type UrlValue = Literal["text", "integer", "seconds", "flag", "retry"]


# The bound of each wait of connecting that the package's clients start with, so that a
# connection that cannot be made (an https URL to a plain server) fails instead of hanging.
DEFAULT_CONNECT_TIMEOUT = 30.0


def path_text(path: PathText | None) -> str | None:
    """A file or directory path as the native setters take it: a str (``os.fspath`` of a
    path-like object); None stays None."""
    return None if path is None else os.fspath(path)


@dataclass(frozen=True, slots=True)
class Option:
    """What the package does with one connection option, besides its name and type."""

    # The client's method the option calls: with its value, or, for a TLS option, with the
    # TLS settings together (see ``TlsOptions``).
    setter: str
    # What the option does, and what the client does without it, in words (help() shows both).
    help: str
    default: str
    # How its URL parameter is read; None when it is not one. A TLS option's parameter
    # belongs to https URLs only.
    url: UrlValue | None = None
    # The names of its URL parameters, when they are not the option's name (one option made of
    # several parameters).
    url_names: tuple[str, ...] = ()
    # How a pool sets the default back on a client it takes back: the method it calls with no
    # argument, or, when None, the value it calls the setter with.
    reset: str | None = None
    reset_to: object = None
    # The value is a file's path: a path-like object is taken, as its text.
    path: bool = False
    # The value is a secret: hidden from repr, never in a URL, never set back (a pool discards
    # a client whose borrower changed it).
    secret: bool = False
    # A TLS setting, applied with the others (TlsOptions).
    tls: bool = False
    # The value is True or False and nothing else: a value that is merely truthy (an
    # ssl.SSLContext given for tls=) raises TypeError instead of standing for True, with a text
    # ("tls= takes True or False, not SSLContext") that ends in this hint at what to pass.
    bool_only: str | None = None


# The options, in the order they are applied, split in three so that the pools can take the
# client's ``timeout`` as ``client_timeout`` (their ``timeout`` is the wait for a free client).
class _QueryOptions(TypedDict, total=False):
    graph: Annotated[str | None, Option(
        "set_graph_name", "the graph the queries run on", '"default"', url="text",
        reset_to="default")]
    token: Annotated[str | None, Option(
        "set_auth_token", "the bearer token sent with each query",
        "$QUORIXDB_AUTH_TOKEN", secret=True)]
    commit: Annotated[str | None, Option(
        "set_commit_hash", 'run the queries at this commit (hexadecimal, or "head")',
        "the head", url="text", reset="clear_commit_hash")]
    change: Annotated[int | None, Option(
        "set_change_id", "run the queries at this change (0 to 2**64 - 1)", "the head",
        url="integer", reset="clear_change_id")]


class _TimeoutOption(TypedDict, total=False):
    timeout: Annotated[float | None, Option(
        "set_timeout", "seconds each single wait for the server may last", "no limit",
        url="seconds")]


class _ClientTimeoutOption(TypedDict, total=False):
    client_timeout: Annotated[float | None, Option(
        "set_timeout", "seconds each single wait of a client for the server may last (the "
        "option timeout of connect())", "no limit", url="seconds")]


class _LimitAndTlsOptions(TypedDict, total=False):
    deadline: Annotated[float | None, Option(
        "set_query_deadline", "seconds the whole of each query may last", "no deadline",
        url="seconds")]
    connect_timeout: Annotated[float | None, Option(
        "set_connect_timeout", "seconds each wait of connecting may last (the host's lookup, "
        "the TCP and TLS handshakes, a reconnection before a query)",
        f"{DEFAULT_CONNECT_TIMEOUT:g}", url="seconds", reset_to=DEFAULT_CONNECT_TIMEOUT)]
    max_result_bytes: Annotated[int | None, Option(
        "set_max_result_bytes", "the most bytes a query's decoded result may hold", "no limit",
        url="integer")]
    trace_query_text: Annotated[bool | None, Option(
        "set_trace_query_text", "record each query's text (without its parameters) in its "
        "OpenTelemetry span", "$QUORIXDB_TRACE_QUERY_TEXT")]
    retry: Annotated[Retry | None, Option(
        "set_retry", "try failed connects and queries again by this quorixproto.Retry (what "
        "cannot run a query twice; idempotent=True on a query for more)", "no retry",
        url="retry", url_names=("retries", "retry_backoff"))]
    tls: Annotated[bool | None, Option(
        "set_tls", "TLS for the connection (an https URL turns it on)", "off", tls=True,
        bool_only="for a CA bundle pass tls_ca_file= (or tls_ca_dir=), for a client "
                  "certificate tls_client_cert= and tls_client_key=")]
    tls_ca_file: Annotated[PathText | None, Option(
        "set_tls_ca_file", "trust the CA certificates of this PEM file",
        "the system's trust store", url="text", path=True, tls=True)]
    tls_ca_dir: Annotated[PathText | None, Option(
        "set_tls_ca_dir", "trust the CA certificates of this directory (OpenSSL's hashed "
        "layout)", "the system's trust store", url="text", path=True, tls=True)]
    tls_client_cert: Annotated[PathText | None, Option(
        "set_tls_client_certificate", "present this certificate (PEM, with its chain), with "
        "tls_client_key", "none", url="text", path=True, tls=True)]
    tls_client_key: Annotated[PathText | None, Option(
        "set_tls_client_certificate", "the private key (PEM) of tls_client_cert", "none",
        url="text", path=True, tls=True)]
    tls_server_name: Annotated[str | None, Option(
        "set_tls_server_name", "the name sent as SNI and verified, instead of the host",
        "the host", url="text", tls=True)]
    tls_verify: Annotated[bool | None, Option(
        "set_tls_verify", "verify the server's certificate (false: accept any)", "true",
        url="flag", tls=True)]


class ConnectOptions(_QueryOptions, _TimeoutOption, _LimitAndTlsOptions, total=False):
    """The keyword options of ``quorixproto.connect``, ``aio.connect`` and
    ``dask.read_queries``; each is None by default, which keeps the client's default."""


class PoolOptions(_QueryOptions, _ClientTimeoutOption, _LimitAndTlsOptions, total=False):
    """The keyword options of ``quorixproto.ClientPool`` and ``aio.ClientPool``: those of
    ``connect()``, with ``client_timeout`` for its ``timeout``."""


# The keys of PoolOptions that stand for another option of ConnectOptions.
POOL_RENAMED = {"client_timeout": "timeout"}


def _table(options: type) -> dict[str, tuple[object, Option]]:
    """Each key of a TypedDict of options: its type and its ``Option``."""
    table = {}
    for name, hint in get_type_hints(options, include_extras=True).items():
        kind, option = get_args(hint)
        table[name] = (kind, option)
    return table


_CONNECT_TABLE = _table(ConnectOptions)
_POOL_TABLE = _table(PoolOptions)

# Every connection option by name, in the order they are applied.
OPTIONS: Mapping[str, Option] = {name: option for name, (_, option) in _CONNECT_TABLE.items()}


def options_help(options: type = ConnectOptions) -> str:
    """The lines of a docstring that list the options of ``options`` (ConnectOptions or
    PoolOptions): each with its type, what it does, its setter, its URL parameter and the
    client's default without it."""
    lines = []
    for name, (kind, option) in (_POOL_TABLE if options is PoolOptions else _CONNECT_TABLE
                                 ).items():
        where = ("the https scheme" if name == "tls" else "never in a URL" if option.url is None
                 else f"URL parameters {', '.join(option.url_names)}" if option.url_names
                 else f"URL parameter {POOL_RENAMED.get(name, name)}"
                 + (" (https)" if option.tls else ""))
        lines += [f"{name}: {inspect.formatannotation(kind)}",
                  f"    {option.help} ({option.setter}; {where}; default {option.default})"]
    return "\n".join(lines)


def taking_options[Function: Callable[..., object]](options: type
                                                     ) -> Callable[[Function], Function]:
    """Marks a function that takes ``**options`` of ``options`` (ConnectOptions or
    PoolOptions): its signature (what ``help()`` and ``inspect.signature`` show) names each
    option with its type in the place of ``**options``, its docstring's line ``Options:``
    is followed by their list, and ``refuse_unknown`` refuses a keyword it does not take with
    the ``TypeError`` Python raises for such a call."""
    table = _POOL_TABLE if options is PoolOptions else _CONNECT_TABLE

    def mark(function: Function) -> Function:
        signature = inspect.signature(function)
        parameters = []
        for parameter in signature.parameters.values():
            if parameter.kind is inspect.Parameter.VAR_KEYWORD:
                parameters += [inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY,
                                                 default=None, annotation=kind)
                               for name, (kind, _) in table.items()]
            else:
                parameters.append(parameter)
        signature = signature.replace(parameters=parameters)
        setattr(function, "__signature__", signature)
        if function.__doc__ is not None:
            function.__doc__ = _OPTIONS_LINE.sub(
                lambda line: line[0] + "".join(f"{line[1]}{listed}\n" for listed in
                                               options_help(options).splitlines()),
                function.__doc__, count=1)
        _KEYWORDS[function] = (frozenset(table), _refusal(function, signature))
        return function

    return mark


# The line of a docstring after which taking_options lists the options (a docstring keeps its
# indentation up to Python 3.12, and loses it from 3.13 on).
_OPTIONS_LINE = re.compile(r"^([ ]*)Options:\n", re.MULTILINE)

_KEYWORDS: dict[object, tuple[frozenset[str], Callable[..., None]]] = {}


def refuse_unknown(function: Callable[..., object], given: Mapping[str, object]) -> None:
    """Raises, for a keyword in ``given`` that ``function`` (marked by ``taking_options``)
    does not take, the ``TypeError`` Python raises for a call with a keyword that its
    function does not have ("connect() got an unexpected keyword argument 'grpah'", with the
    suggestion that Python 3.13 adds)."""
    known, refusal = _KEYWORDS[function]
    if not known.issuperset(given):
        refusal(**given)


def _refusal(function: Callable[..., object], signature: inspect.Signature
             ) -> Callable[..., None]:
    """A function with ``function``'s name and parameters (every one optional) that does
    nothing: called with a keyword that ``function`` does not take, Python refuses the call
    with the message it gives for ``function``, which names the function by its qualified
    name and, from 3.13 on, suggests the parameter meant."""
    positional = [name for name, parameter in signature.parameters.items()
                  if parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD]
    keyword = [name for name, parameter in signature.parameters.items()
               if parameter.kind is inspect.Parameter.KEYWORD_ONLY]
    listed = [f"{name}=None" for name in positional]
    if keyword:
        listed += ["*"] + [f"{name}=None" for name in keyword]
    namespace: dict[str, object] = {}
    name = getattr(function, "__name__")
    # Made from its text, as dataclasses makes an __init__: a parameter list from a table.
    exec(f"def {name}({', '.join(listed)}):\n    pass\n", {}, namespace)
    refusal = namespace[name]
    qualified = getattr(function, "__qualname__")
    setattr(refusal, "__qualname__", qualified)
    setattr(refusal, "__code__", getattr(refusal, "__code__").replace(co_qualname=qualified))
    return refusal  # type: ignore[return-value]
