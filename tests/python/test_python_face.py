"""The Python face of the client: quorixproto.QuorixProtoClient (docstrings, repr, 'with', int
ports), quorixproto.connect() and __version__, over real sockets with the local server."""

import asyncio
import inspect
import os
import pathlib
import pydoc
import re
import sys
import tomllib
import traceback

import pytest

import _quorixproto
import quorixproto
from doc_examples import documents
from quorixproto import QuorixConnectionError, QuorixError, QuorixProtoClient, aio
from quorixproto.dask import read_queries
from quorixproto.options import OPTIONS
from quorixproto.testing import Reply
from quorixproto.testing.encoder import INT64, Column, response_messages
from quorixproto.testing.wire import chunked_response

ROOT = pathlib.Path(__file__).resolve().parents[2]
SECRET = "tok-7Qz9-secret"
OK = chunked_response(response_messages([Column("a", INT64, [1])]))

NATIVE_METHODS = [name for name in vars(_quorixproto.QuorixProtoClient)
                  if not name.startswith("_")]


@pytest.fixture(autouse=True)
def no_environment_token(monkeypatch):
    monkeypatch.delenv("QUORIXDB_AUTH_TOKEN", raising=False)


def one_request(server, client, cypher: str = "q"):
    """Runs one query on `client` and returns the request the server received for it."""
    server.add_reply(Reply(OK))
    client.query(cypher)
    return server.wait_for_requests(1)[-1]


def authorization(request) -> bytes | None:
    values = [value for name, value in request.headers if name == b"Authorization"]
    return values[0] if values else None


def shown_with_locals(error: BaseException) -> str:
    """The traceback of `error` as an error reporter shows it: every frame with the repr of
    each of its local variables."""
    return "".join(traceback.TracebackException.from_exception(error, capture_locals=True)
                   .format())


# -- documentation --------------------------------------------------------------------------------

def test_every_method_of_the_native_class_is_documented():
    documented = vars(QuorixProtoClient)
    for name in NATIVE_METHODS + ["__init__", "__enter__", "__exit__"]:
        assert name in documented, name
        assert (documented[name].__doc__ or "").strip(), name


def test_help_shows_every_method_with_its_doc():
    shown = pydoc.render_doc(QuorixProtoClient, renderer=pydoc.plaintext)
    for name in NATIVE_METHODS:
        first_line = vars(QuorixProtoClient)[name].__doc__.strip().splitlines()[0]
        # pydoc puts a long signature's parameters on lines of their own
        assert re.search(rf"{name}\(\s*(\|\s*)?self", shown), name
        assert first_line in shown, name
    assert QuorixProtoClient.__doc__.splitlines()[0] in shown


def test_the_async_client_documents_what_it_offers():
    offered = vars(aio.AsyncQuorixProtoClient)
    # Everything but query_stream, whose reads would block the event loop.
    for name in set(NATIVE_METHODS) - {"query_stream"} | {"aclose", "__aenter__", "__aexit__"}:
        assert name in offered, name
        assert (offered[name].__doc__ or "").strip(), name
    shown = pydoc.render_doc(aio.AsyncQuorixProtoClient, renderer=pydoc.plaintext)
    for name in ("connect", "query", "query_arrow", "disconnect", "set_graph_name"):
        # pydoc breaks a long signature after its opening parenthesis
        assert re.search(rf"async {name}\(\s*(\|\s*)?self", shown), name


def test_version_is_the_one_of_pyproject():
    with open(ROOT / "pyproject.toml", "rb") as file:
        declared = tomllib.load(file)["project"]["version"]
    assert quorixproto.__version__ == declared


# -- repr -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("host,port,graph,shown", [
    ("127.0.0.1", "9000", None, "127.0.0.1:9000 graph='default'"),
    ("db.example.org", 9000, "social", "db.example.org:9000 graph='social'"),
    ("::1", "9000", "it's", "[::1]:9000 graph=\"it's\""),
    ("[::1]", "http", "", "[::1]:http graph=''"),
    ("h\u00f6st", 1, "gr\u00e4f", "h\u00f6st:1 graph='gr\u00e4f'"),
])
@pytest.mark.parametrize("token_from", ["environment", "setter"])
def test_repr_names_where_and_which_graph_but_never_the_token(monkeypatch, host, port, graph,
                                                              shown, token_from):
    if token_from == "environment":
        monkeypatch.setenv("QUORIXDB_AUTH_TOKEN", SECRET)
    client = QuorixProtoClient(host, port)
    if token_from == "setter":
        client.set_auth_token(SECRET)
    if graph is not None:
        client.set_graph_name(graph)
    assert repr(client) == f"<QuorixProtoClient {shown} disconnected>"
    assert SECRET not in str(client)


def test_repr_follows_the_setters_and_the_connection(quorix_server):
    client = QuorixProtoClient("203.0.113.9", 1)
    client.set_remote_address(quorix_server.host)
    client.set_remote_port(int(quorix_server.port))
    client.set_graph_name("social")
    where = f"{quorix_server.host}:{quorix_server.port} graph='social'"
    assert repr(client) == f"<QuorixProtoClient {where} disconnected>"
    client.connect()
    assert repr(client) == f"<QuorixProtoClient {where} connected>"
    client.disconnect()
    assert repr(client) == f"<QuorixProtoClient {where} disconnected>"


@pytest.mark.parametrize("method,value", [
    ("set_remote_address", "a b"),
    ("set_remote_address", "h\n"),
    ("set_remote_port", "8\r0"),
    ("set_remote_port", 70000),
    ("set_remote_port", -1),
    ("set_graph_name", "g\x00"),
])
def test_a_refused_setting_leaves_the_repr_as_it_was(method, value):
    client = QuorixProtoClient("127.0.0.1", "9000")
    client.set_graph_name("g")
    before = repr(client)
    with pytest.raises(QuorixError):
        getattr(client, method)(value)
    assert repr(client) == before


def test_the_repr_never_waits_for_the_call_in_progress(quorix_server, client, monkeypatch):
    # An open query stream holds the client's call: any call of this thread is refused, and
    # another thread's waits. What the repr shows is read without taking the call.
    monkeypatch.setenv("QUORIXDB_AUTH_TOKEN", SECRET)
    with_token = QuorixProtoClient(quorix_server.host, quorix_server.port)
    for held in (client, with_token):
        held.connect()
        held.set_graph_name("while-streaming")
        quorix_server.add_reply(Reply(OK))
        with held.query_stream("q"):
            with pytest.raises(QuorixError, match="query stream open in this thread"):
                held.set_graph_name("other")
            assert repr(held) == (f"<QuorixProtoClient {quorix_server.host}:{quorix_server.port}"
                                  " graph='while-streaming' connected>")
        held.disconnect()


def test_a_subclass_is_named_in_the_repr():
    class Mine(QuorixProtoClient):
        __slots__ = ()

    assert repr(Mine("127.0.0.1", 1)) == "<Mine 127.0.0.1:1 graph='default' disconnected>"


# -- ports given as int ---------------------------------------------------------------------------

@pytest.mark.parametrize("port,error", [
    (0, "Invalid port: 0 is outside 1-65535"),
    (65536, "Invalid port: 65536 is outside 1-65535"),
    (-1, "Invalid port: -1 is outside 1-65535"),
    (-9000, "Invalid port: -9000 is outside 1-65535"),
])
@pytest.mark.parametrize("way", ["constructor", "set_remote_port", "connect"])
def test_an_int_port_outside_the_range_is_refused(port, error, way):
    with pytest.raises(QuorixError) as raised:
        if way == "constructor":
            QuorixProtoClient("127.0.0.1", port)
        elif way == "set_remote_port":
            QuorixProtoClient("127.0.0.1", 1).set_remote_port(port)
        else:
            quorixproto.connect("127.0.0.1", port)
    assert type(raised.value) is QuorixError
    assert str(raised.value) == error


@pytest.mark.parametrize("port", [True, 9000.0, b"9000", None])
def test_a_port_of_another_type_is_a_type_error(port):
    with pytest.raises(TypeError):
        QuorixProtoClient("127.0.0.1", port)
    with pytest.raises(TypeError):
        QuorixProtoClient("127.0.0.1", 1).set_remote_port(port)


@pytest.mark.parametrize("port_type", [int, str])
def test_int_and_str_ports_reach_the_same_server(quorix_server, port_type):
    client = QuorixProtoClient(quorix_server.host, port_type(quorix_server.port))
    client.connect()
    request = one_request(quorix_server, client)
    assert f"Host: {quorix_server.host}:{quorix_server.port}\r\n".encode() in request.raw


# -- with -----------------------------------------------------------------------------------------

def test_with_connects_and_disconnects(quorix_server):
    client = QuorixProtoClient(quorix_server.host, quorix_server.port)
    with client as entered:
        assert entered is client
        assert client.is_connected()
        one_request(quorix_server, client)
    assert not client.is_connected()
    assert quorix_server.wait_for_connections(1)[0].wait_closed_by_peer()


class BodyFailed(Exception):
    pass


@pytest.mark.parametrize("error", [BodyFailed("body"), KeyboardInterrupt()])
def test_with_disconnects_when_the_body_raises(quorix_server, error):
    client = QuorixProtoClient(quorix_server.host, quorix_server.port)
    with pytest.raises(type(error)) as raised:
        with client:
            raise error
    assert raised.value is error
    assert not client.is_connected()
    assert quorix_server.wait_for_connections(1)[0].wait_closed_by_peer()


def test_with_keeps_an_open_connection_instead_of_opening_another(quorix_server):
    client = QuorixProtoClient(quorix_server.host, quorix_server.port)
    client.connect()
    with client:
        one_request(quorix_server, client)
    # The request came over the only connection the server accepted.
    assert len(quorix_server.wait_for_connections(1)) == 1
    assert not client.is_connected()


def test_with_raises_from_a_failed_connect_without_running_the_body(refusing_port):
    client = QuorixProtoClient("127.0.0.1", refusing_port)
    ran = []
    with pytest.raises(QuorixConnectionError):
        with client:
            ran.append(True)
    assert ran == []


# -- connect() ------------------------------------------------------------------------------------

@pytest.mark.parametrize("port_type", [int, str])
def test_connect_with_every_option(quorix_server, port_type):
    client = quorixproto.connect(quorix_server.host, port_type(quorix_server.port),
                                 graph="so cial", token=SECRET, commit="1F", change=42,
                                 timeout=30.0)
    assert isinstance(client, QuorixProtoClient)
    assert client.is_connected()
    request = one_request(quorix_server, client)
    assert request.request_line == b"POST /query?graph=so%20cial&commit=1f&change=2a HTTP/1.1"
    assert authorization(request) == f"Bearer {SECRET}".encode()
    client.disconnect()


def test_connect_without_options_keeps_the_defaults(quorix_server, monkeypatch):
    monkeypatch.setenv("QUORIXDB_AUTH_TOKEN", SECRET)
    client = quorixproto.connect(quorix_server.host, quorix_server.port)
    request = one_request(quorix_server, client)
    assert request.request_line == b"POST /query?graph=default&commit=head&change=head HTTP/1.1"
    assert authorization(request) == f"Bearer {SECRET}".encode()
    client.disconnect()


def test_connect_applies_the_timeout(quorix_server):
    client = quorixproto.connect(quorix_server.host, quorix_server.port, timeout=0.2)
    quorix_server.add_reply(Reply(stall=True))
    with pytest.raises(quorixproto.QuorixTimeoutError,
                       match=r"^Timed out after 0\.2 s waiting for the server's response$"):
        client.query("q")


@pytest.mark.parametrize("option,setter,value", [
    ("graph", "set_graph_name", "a\nb"),
    ("graph", "set_graph_name", 5),
    ("token", "set_auth_token", SECRET + "\r\n"),
    ("commit", "set_commit_hash", "xyz"),
    ("commit", "set_commit_hash", "10000000000000000"),
    ("change", "set_change_id", -1),
    ("change", "set_change_id", 2**64),
    ("change", "set_change_id", 1.5),
    ("timeout", "set_timeout", 0),
    ("timeout", "set_timeout", float("nan")),
    ("timeout", "set_timeout", "1"),
])
def test_connect_refuses_a_bad_option_as_its_setter_does(quorix_server, option, setter, value):
    with pytest.raises(Exception) as expected:
        getattr(QuorixProtoClient(quorix_server.host, quorix_server.port), setter)(value)
    with pytest.raises(Exception) as raised:
        quorixproto.connect(quorix_server.host, quorix_server.port, **{option: value})
    assert type(raised.value) is type(expected.value)
    assert str(raised.value) == str(expected.value)
    assert quorix_server.wait_for_connections(0) == []


def test_connect_raises_what_a_failed_connect_raises(refusing_port):
    with pytest.raises(QuorixConnectionError) as expected:
        QuorixProtoClient("127.0.0.1", refusing_port).connect()
    with pytest.raises(QuorixConnectionError) as raised:
        quorixproto.connect("127.0.0.1", int(refusing_port))
    assert str(raised.value) == str(expected.value)


def test_connect_interrupted_after_connecting_leaves_no_connection_open(quorix_server,
                                                                       monkeypatch):
    native_connect = _quorixproto.QuorixProtoClient.connect

    def connect_then_interrupt(self):
        native_connect(self)
        raise KeyboardInterrupt

    monkeypatch.setattr(QuorixProtoClient, "connect", connect_then_interrupt)
    with pytest.raises(KeyboardInterrupt):
        quorixproto.connect(quorix_server.host, quorix_server.port)
    # The traceback still refers to the client; its connection is closed all the same.
    assert quorix_server.wait_for_connections(1)[0].wait_closed_by_peer()


# -- the token in tracebacks ----------------------------------------------------------------------

def test_a_frame_holding_the_token_would_show_it():
    """The check below can see a token in a frame's locals."""
    def leaky(token):
        raise ValueError("refused")

    with pytest.raises(ValueError) as raised:
        leaky(SECRET)
    assert SECRET in shown_with_locals(raised.value)


async def async_failures(refusing_port):
    """Async ways to fail while holding the token: each yields the error raised."""
    client = aio.AsyncQuorixProtoClient("127.0.0.1", refusing_port)
    errors = []
    for attempt in (lambda: client.set_auth_token(SECRET + "\n"),
                    lambda: aio.connect("127.0.0.1", refusing_port, token=SECRET),
                    lambda: aio.connect("127.0.0.1", refusing_port, token=SECRET + "\n")):
        try:
            await attempt()
        except QuorixError as error:
            errors.append(error)
    await client.aclose()
    return errors


def test_no_traceback_shows_the_token_even_with_its_locals(refusing_port):
    errors = []
    for attempt in (
            lambda: QuorixProtoClient("127.0.0.1", 1).set_auth_token(SECRET + "\n"),
            lambda: quorixproto.connect("127.0.0.1", refusing_port, token=SECRET),
            lambda: quorixproto.connect("127.0.0.1", refusing_port, token=SECRET + "\r\n")):
        with pytest.raises(QuorixError) as raised:
            attempt()
        errors.append(raised.value)
    errors += asyncio.run(async_failures(refusing_port))
    assert len(errors) == 6
    for error in errors:
        assert SECRET not in shown_with_locals(error), shown_with_locals(error)


# -- connection options ---------------------------------------------------------------------------

# Each option with the type its callers see, written out here rather than read from the table.
OPTION_TYPES = {
    "graph": "str | None", "token": "str | None", "commit": "str | None",
    "change": "int | None", "timeout": "float | None", "deadline": "float | None",
    "connect_timeout": "float | None",
    "max_result_bytes": "int | None", "trace_query_text": "bool | None",
    "retry": "quorixproto.retry.Retry | None", "tls": "bool | None",
    "tls_ca_file": "PathText | None",
    "tls_ca_dir": "PathText | None", "tls_client_cert": "PathText | None",
    "tls_client_key": "PathText | None", "tls_server_name": "str | None",
    "tls_verify": "bool | None",
}
# The pools call the client's timeout client_timeout (their timeout is the wait for a client).
POOL_OPTION_TYPES = {("client_timeout" if name == "timeout" else name): kind
                     for name, kind in OPTION_TYPES.items()}

# Each function that takes the options: how to call it with keyword options, the name Python
# gives it in a TypeError, and its options.
TAKING_OPTIONS = {
    "connect": (lambda **options: quorixproto.connect("h", 1, **options), "connect",
                OPTION_TYPES),
    "aio.connect": (lambda **options: aio.connect("h", 1, **options), "connect", OPTION_TYPES),
    "ClientPool": (lambda **options: quorixproto.ClientPool("http://h:1/", **options),
                   "ClientPool.__init__", POOL_OPTION_TYPES),
    "aio.ClientPool": (lambda **options: aio.ClientPool("http://h:1/", **options),
                       "ClientPool.__init__", POOL_OPTION_TYPES),
    "read_queries": (lambda **options: read_queries(["q"], "http://h:1/", **options),
                     "read_queries", OPTION_TYPES),
    "read_arrow": (lambda **options: quorixproto.read_arrow(["q"], "http://h:1/", **options),
                   "read_arrow", OPTION_TYPES),
}
FUNCTIONS = {"connect": quorixproto.connect, "aio.connect": aio.connect,
             "ClientPool": quorixproto.ClientPool, "aio.ClientPool": aio.ClientPool,
             "read_queries": read_queries, "read_arrow": quorixproto.read_arrow}


@pytest.mark.parametrize("name", TAKING_OPTIONS)
def test_help_shows_every_option_with_its_type(name):
    function = FUNCTIONS[name]
    parameters = inspect.signature(function).parameters
    shown = pydoc.render_doc(function, renderer=pydoc.plaintext)
    for option, kind in TAKING_OPTIONS[name][2].items():
        parameter = parameters[option]
        assert parameter.kind is inspect.Parameter.KEYWORD_ONLY and parameter.default is None
        assert inspect.formatannotation(parameter.annotation) == kind, option
        assert f"{option}: {kind} = None" in shown, option
        # ... and the docstring lists it with its type
        documented = (function.__init__ if isinstance(function, type) else function).__doc__
        assert re.search(rf"^\s*{option}: {re.escape(kind)}$", documented, re.MULTILINE), option


@pytest.mark.parametrize("name", TAKING_OPTIONS)
@pytest.mark.parametrize("keyword,meant", [("grpah", "graph"), ("tls_verfy", "tls_verify"),
                                           ("min_sise", None)])
def test_a_misspelt_option_is_refused_as_python_refuses_a_keyword(name, keyword, meant):
    call, qualified, _ = TAKING_OPTIONS[name]
    if meant is None and "Pool" in name:
        meant = "min_size"  # a pool's own parameter is suggested too
    with pytest.raises(TypeError) as raised:
        call(token=SECRET, **{keyword: "x"})
    message = str(raised.value)
    assert message.startswith(f"{qualified}() got an unexpected keyword argument {keyword!r}")
    if sys.version_info >= (3, 13) and meant is not None:
        assert message.endswith(f". Did you mean {meant!r}?")
    package_frames = [frame for frame, _ in traceback.walk_tb(raised.value.__traceback__)
                      if f"{os.sep}quorixproto{os.sep}" in frame.f_code.co_filename]
    assert package_frames  # the package refused the keyword, not the call itself
    for frame in package_frames:
        assert not any(SECRET in shown(value) for value in frame.f_locals.values())


def shown(value: object) -> str:
    """A local as an error reporter shows it: a repr that fails (that of a pool whose
    constructor raised) shows nothing."""
    try:
        return repr(value)
    except Exception:
        return "<repr failed>"


def test_the_documentation_documents_every_option():
    # The README and the pages of docs/, where its reference sections went.
    text = "\n".join(path.read_text(encoding="utf-8") for path in documents())
    for option in OPTIONS:
        assert f"`{option}=" in text, option
    assert "`client_timeout=`" in text


def test_every_option_names_a_setter_of_both_clients():
    for name, option in OPTIONS.items():
        for method in (option.setter, option.reset):
            if method is not None:
                assert callable(getattr(QuorixProtoClient, method)), (name, method)
                assert inspect.iscoroutinefunction(
                    getattr(aio.AsyncQuorixProtoClient, method)), (name, method)
    assert set(OPTIONS) == set(OPTION_TYPES)


def test_the_async_setters_take_what_the_setters_take():
    for name, member in vars(aio.AsyncQuorixProtoClient).items():
        if name.startswith(("set_", "clear_")):
            assert (list(inspect.signature(member).parameters) ==
                    list(inspect.signature(getattr(QuorixProtoClient, name)).parameters)), name


def test_importing_the_package_loads_no_ssl_module():
    # asyncio imports ssl, which loads the system's OpenSSL beside the extension's own: a
    # program that never uses asyncio or the ssl module should not have it in its process.
    import subprocess
    code = ("import sys, quorixproto, quorixproto.pool, quorixproto.partitioned; "
            "print(sorted(m for m in ('asyncio', 'ssl', '_ssl') if m in sys.modules))")
    shown = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           check=True).stdout.strip()
    assert shown == "[]"
