"""The Python face of the client: module, class, settings and connection."""

import copy
import errno
import os
import pickle
import socket
import subprocess
import sys
import weakref

import pytest

import _quorixproto
import quorixproto
from quorixproto import QuorixConnectionError, QuorixProtoClient
from quorixproto.testing import LocalProtocolServer, Reply, wire
from quorixproto.testing.encoder import INT64, Column, response_messages

METHODS = [
    "connect", "disconnect", "is_connected", "set_remote_address", "set_remote_port",
    "set_graph_name", "set_auth_token", "set_change_id", "clear_change_id", "set_commit_hash",
    "clear_commit_hash",
]

CONTROL_TAIL = ": control characters (including CR/LF) are not allowed"


@pytest.fixture
def client():
    return QuorixProtoClient("127.0.0.1", "1")


def test_module_shape():
    assert _quorixproto.__doc__ == "QuorixDB Binary Protocol Python bindings (nanobind)"
    public = [name for name in vars(_quorixproto) if not name.startswith("__")]
    assert public == ["QuorixProtoClient"]
    native = _quorixproto.QuorixProtoClient
    assert native.__doc__ is None
    own = [name for name in vars(native) if not name.startswith("__")]
    assert own[:len(METHODS)] == METHODS
    assert QuorixProtoClient.__mro__[1] is native


def test_arguments_are_named():
    client = QuorixProtoClient(host="127.0.0.1", port="1")
    client.set_remote_address(address="127.0.0.1")
    client.set_remote_port(port="2")
    client.set_graph_name(name="g")
    client.set_auth_token(token="t")
    client.set_change_id(change_id=5)
    client.set_commit_hash(commit_hash="1f")
    with pytest.raises(TypeError):
        client.set_graph_name(graph="g")
    with pytest.raises(TypeError):
        QuorixProtoClient("127.0.0.1")


def test_instances_refuse_copy_pickle_weakref_and_attributes(client):
    with pytest.raises(TypeError):
        copy.copy(client)
    with pytest.raises(TypeError):
        copy.deepcopy(client)
    with pytest.raises(TypeError):
        pickle.dumps(client)
    with pytest.raises(TypeError):
        weakref.ref(client)
    assert not hasattr(client, "__dict__")
    with pytest.raises(AttributeError):
        client.extra = 1


def test_subclassing_is_allowed():
    class Mine(QuorixProtoClient):
        pass

    assert not Mine("127.0.0.1", "1").is_connected()


SETTERS = [
    ("set_graph_name", "graph name"),
    ("set_auth_token", "auth token"),
    ("set_remote_address", "host"),
    ("set_remote_port", "port"),
]


@pytest.mark.parametrize("method,what", SETTERS)
@pytest.mark.parametrize("bad", ["a\nb", "a\rb", "\x00", "tab\there", "del\x7f", "\x1f"])
def test_setters_refuse_control_characters(client, method, what, bad):
    with pytest.raises(RuntimeError) as error:
        getattr(client, method)(bad)
    assert str(error.value) == f"Invalid {what}{CONTROL_TAIL}"


# A port is digits or a service name (test_hosts_and_server_texts.py), never just any text.
@pytest.mark.parametrize("method,what", [setter for setter in SETTERS
                                         if setter[0] != "set_remote_port"])
def test_setters_accept_non_ascii_and_empty(client, method, what):
    getattr(client, method)("grafé-\u00c3")
    getattr(client, method)("")


def test_refused_host_keeps_previous_one(quorix_server):
    client = QuorixProtoClient(quorix_server.host, quorix_server.port)
    with pytest.raises(RuntimeError):
        client.set_remote_address("evil\r\nHost: x")
    client.connect()  # still the server's address
    assert client.is_connected()
    client.disconnect()


@pytest.mark.parametrize("host,port,what", [("a\nb", "1", "host"), ("h", "8\r0", "port")])
def test_constructor_validates_host_and_port(host, port, what):
    with pytest.raises(RuntimeError) as error:
        QuorixProtoClient(host, port)
    assert str(error.value) == f"Invalid {what}{CONTROL_TAIL}"


def test_environment_token(monkeypatch):
    monkeypatch.setenv("QUORIXDB_AUTH_TOKEN", "secret")
    QuorixProtoClient("127.0.0.1", "1")
    monkeypatch.setenv("QUORIXDB_AUTH_TOKEN", "")
    QuorixProtoClient("127.0.0.1", "1")
    monkeypatch.setenv("QUORIXDB_AUTH_TOKEN", "sec\nret")
    with pytest.raises(RuntimeError) as error:
        QuorixProtoClient("127.0.0.1", "1")
    assert str(error.value) == f"Invalid auth token{CONTROL_TAIL}"
    assert "sec" not in str(error.value)


@pytest.mark.parametrize("value", [-1, 1.0, 2**64, None])
def test_change_id_type_errors(client, value):
    with pytest.raises(TypeError):
        client.set_change_id(value)


def test_change_id_range(client):
    client.set_change_id(0)
    client.set_change_id(2**64 - 1)
    client.clear_change_id()


@pytest.mark.parametrize("text", ["head", "ffffffffffffffff", "0000ffffffffffffffff", "00",
                                  "AbC123", "1"])
def test_commit_hash_accepted(client, text):
    client.set_commit_hash(text)


@pytest.mark.parametrize("text,error", [
    ("", "Invalid hash value"),
    ("xyz", "Invalid hash value"),
    ("Head", "Invalid hash value"),
    (" head", "Invalid hash value"),
    ("0x1f", "String contains invalid characters"),
    ("1f ", "String contains invalid characters"),
    ("10000000000000000", "Too large hash value"),
])
def test_commit_hash_refused(client, text, error):
    with pytest.raises(RuntimeError) as raised:
        client.set_commit_hash(text)
    assert str(raised.value) == f"Invalid commit hash: {error}"


def test_connect_and_disconnect(quorix_server):
    client = QuorixProtoClient(quorix_server.host, quorix_server.port)
    assert not client.is_connected()
    client.connect()
    assert client.is_connected()
    client.set_remote_address("10.255.255.1")  # stored for the next connect only
    assert client.is_connected()
    client.disconnect()
    assert not client.is_connected()
    client.disconnect()
    assert not client.is_connected()


def test_connect_over_ipv6():
    with LocalProtocolServer("::1") as server:
        client = QuorixProtoClient("::1", server.port)
        client.connect()
        assert client.is_connected()
        server.wait_for_connections(1)


def test_second_connect_closes_the_first_socket(quorix_server):
    client = QuorixProtoClient(quorix_server.host, quorix_server.port)
    client.connect()
    first = quorix_server.wait_for_connections(1)[0]
    client.connect()
    quorix_server.wait_for_connections(2)
    assert first.wait_closed_by_peer()
    assert client.is_connected()


def test_destroying_a_connected_client_closes_its_socket(quorix_server):
    client = QuorixProtoClient(quorix_server.host, quorix_server.port)
    client.connect()
    connection = quorix_server.wait_for_connections(1)[0]
    del client
    assert connection.wait_closed_by_peer()


def test_connect_refused(refusing_port):
    port = refusing_port
    client = QuorixProtoClient("127.0.0.1", port)
    with pytest.raises(RuntimeError) as error:
        client.connect()
    assert str(error.value) == (
        f"Failed to connect to 127.0.0.1:{port}: {os.strerror(errno.ECONNREFUSED)}")
    assert not client.is_connected()


def test_resolution_failure():
    with pytest.raises(socket.gaierror) as expected:
        socket.getaddrinfo("127.0.0.1", "no-such-service-name", type=socket.SOCK_STREAM)
    client = QuorixProtoClient("127.0.0.1", "no-such-service-name")
    with pytest.raises(RuntimeError) as error:
        client.connect()
    assert str(error.value) == f"Failed to resolve remote address: {expected.value.strerror}"
    assert error.value.__notes__ == [
        "While looking up host '127.0.0.1' and port 'no-such-service-name'"]
    assert not client.is_connected()


# -- the error classes the package registers ------------------------------------------------------

def test_the_extension_alone_raises_runtime_error():
    # Without the package nothing registers its error classes: a native error is a RuntimeError
    # with the native message.
    code = ("import _quorixproto\n"
            "try:\n"
            "    _quorixproto.QuorixProtoClient('127.0.0.1', '1').set_commit_hash('xyz')\n"
            "except RuntimeError as error:\n"
            "    print(type(error).__module__, type(error).__name__, error)\n")
    shown = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           check=True).stdout
    assert shown.startswith("builtins RuntimeError Invalid commit hash: ")


def test_the_package_registers_its_error_classes(client):
    with pytest.raises(quorixproto.QuorixError) as error:
        client.set_commit_hash("xyz")
    assert str(error.value).startswith("Invalid commit hash: ")


@pytest.mark.parametrize("wrong", [ValueError, int])
def test_only_runtime_errors_can_be_registered(wrong):
    classes = dict(base=quorixproto.QuorixError, server=quorixproto.ServerError,
                   connection=quorixproto.QuorixConnectionError,
                   timeout=quorixproto.QuorixTimeoutError, cancelled=quorixproto.QueryCancelled,
                   protocol=quorixproto.ProtocolError,
                   result_too_large=quorixproto.ResultTooLargeError,
                   invalid_text=quorixproto.InvalidTextError,
                   http_status=quorixproto.HttpStatusError, tls=quorixproto.QuorixTLSError)
    with pytest.raises(TypeError, match="is not a subclass of RuntimeError"):
        _quorixproto.QuorixProtoClient._register_error_classes(**{**classes, "timeout": wrong})
    # Nothing was registered: the package's classes are still the ones raised.
    with pytest.raises(quorixproto.QuorixError):
        QuorixProtoClient("127.0.0.1", "1").set_commit_hash("xyz")


# -- queries on a client that is not connected ------------------------------------------------

NOT_CONNECTED = "The client is not connected: call connect() first"
ONE_ROW = [Column("n", INT64, [7])]

# Each query method, run to the end of its result.
QUERY_METHODS = {
    "query": lambda client: client.query("q"),
    "query_arrow": lambda client: client.query_arrow("q"),
    "query_stream": lambda client: list(client.query_stream("q")),
}


def never_connected(server) -> QuorixProtoClient:
    return QuorixProtoClient(server.host, server.port)


def disconnected(server) -> QuorixProtoClient:
    client = QuorixProtoClient(server.host, server.port)
    client.connect()
    client.disconnect()
    return client


def after_a_with_block(server) -> QuorixProtoClient:
    with QuorixProtoClient(server.host, server.port) as client:
        pass
    return client


@pytest.mark.parametrize("method", QUERY_METHODS.values(), ids=QUERY_METHODS.keys())
@pytest.mark.parametrize("make", [never_connected, disconnected, after_a_with_block])
def test_a_query_on_a_client_not_connected_says_to_connect_first(quorix_server, make, method):
    client = make(quorix_server)
    with pytest.raises(QuorixConnectionError) as raised:
        method(client)
    assert str(raised.value) == NOT_CONNECTED
    assert quorix_server.requests == []
    client.connect()  # what the message says to do
    quorix_server.add_result(ONE_ROW)
    method(client)
    assert len(quorix_server.wait_for_requests(1)) == 1


@pytest.mark.parametrize("method", QUERY_METHODS.values(), ids=QUERY_METHODS.keys())
def test_every_query_method_reopens_a_connection_the_server_closed_while_idle(quorix_server,
                                                                              method):
    """Not a disconnect of the caller's: the client still counts as connected, and the query
    goes on a new connection."""
    client = QuorixProtoClient(quorix_server.host, quorix_server.port)
    client.connect()
    quorix_server.add_reply(Reply(wire.chunked_response(response_messages(ONE_ROW)),
                                  keep_open=False))
    client.query("first")
    assert quorix_server.wait_for_connections(1)[0].wait_closed()
    quorix_server.add_result(ONE_ROW)
    method(client)
    assert [request.body for request in quorix_server.wait_for_requests(2)] == [b"first", b"q"]
    assert len(quorix_server.wait_for_connections(2)) == 2
    client.disconnect()
