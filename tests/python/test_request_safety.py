"""What a caller puts into a client cannot change the shape of the request, and the bearer token
goes nowhere but its one header.

Expected request heads are written out here from the documented request format (percent-encoding
by urllib), never taken from the client.
"""

import traceback
from urllib.parse import parse_qsl, quote, urlsplit

import pytest

from quorixproto import QuorixProtoClient
from quorixproto.testing import Reply, wire
from quorixproto.testing.encoder import (
    INT64, Column, MessageType, error_messages, protocol_error_payload, response_messages,
)

OK = wire.chunked_response(response_messages([Column("a", INT64, [1])], time=0.0))
CONTROL_TAIL = ": control characters (including CR/LF) are not allowed"
CONTROL_BYTES = [chr(c) for c in range(0x20)] + ["\x7f"]
SECRET = "tok-\u00e9-5ecret.Value~"


def expected_head(host: str, port: str, body: bytes, graph: str = "default",
                  token: str | None = None) -> bytes:
    lines = [f"POST /query?graph={quote(graph, safe='-._~')}&commit=head&change=head HTTP/1.1",
             f"Host: {host}:{port}",
             "Content-type: application/quorix-proto",
             f"Content-Length: {len(body)}"]
    if token:
        lines.append(f"Authorization: Bearer {token}")
    lines.append("Connection: Keep-Alive")
    return "".join(line + "\r\n" for line in lines).encode("utf-8") + b"\r\n"


def one_request(server, client, query: str = "q"):
    server.add_reply(Reply(OK))
    client.query(query)
    return server.wait_for_requests(1)[-1]


# -- no header, no request line from a setting --------------------------------------------------

SETTERS = [("set_graph_name", "graph name"), ("set_auth_token", "auth token"),
           ("set_remote_address", "host"), ("set_remote_port", "port")]


def test_no_control_character_reaches_the_request(quorix_server, client):
    client.set_graph_name("g")
    client.set_auth_token("t")
    for method, what in SETTERS:
        for control in CONTROL_BYTES:
            for value in (f"x{control}X-Injected: 1", f"\r\nX-Injected: 1{control}"):
                with pytest.raises(RuntimeError) as error:
                    getattr(client, method)(value)
                assert str(error.value) == f"Invalid {what}{CONTROL_TAIL}"
    request = one_request(quorix_server, client)
    assert request.head + b"\r\n\r\n" == expected_head(
        quorix_server.host, quorix_server.port, b"q", graph="g", token="t")


@pytest.mark.parametrize("host,port", [("127.0.0.1\r\nX-Injected: 1", "1"),
                                       ("127.0.0.1", "1\nX: 1"), ("127.0.0.1", "1\x00")])
def test_the_constructor_refuses_control_characters(host, port):
    with pytest.raises(RuntimeError) as error:
        QuorixProtoClient(host, port)
    assert str(error.value).endswith(CONTROL_TAIL)


@pytest.mark.parametrize("graph", [
    "a b", "a&commit=0&change=0", "x?y#z", "%0d%0a", "/../admin HTTP/1.1", "+=;,",
    "gr\u00e4ph \u2028 \u0085", "\u00ff" * 40,
])
def test_a_graph_name_stays_inside_its_parameter(quorix_server, client, graph):
    client.set_graph_name(graph)
    request = one_request(quorix_server, client)
    assert request.head + b"\r\n\r\n" == expected_head(
        quorix_server.host, quorix_server.port, b"q", graph=graph)
    method, target, version = request.request_line.decode("ascii").split(" ")
    assert (method, version) == ("POST", "HTTP/1.1")
    parts = urlsplit(target)
    assert parts.path == "/query" and parts.fragment == ""
    assert parse_qsl(parts.query, strict_parsing=True, encoding="utf-8") == [
        ("graph", graph), ("commit", "head"), ("change", "head")]


@pytest.mark.parametrize("query", [
    "MATCH (n)\r\n\r\nPOST /query?graph=evil HTTP/1.1\r\nAuthorization: Bearer x\r\n\r\n",
    "\r\n", "\u00e9\u20ac\U0001f600 RETURN 1", "Content-Length: 0\r\n\r\n" * 50,
])
def test_the_query_text_is_the_body_and_nothing_else(quorix_server, client, query):
    request = one_request(quorix_server, client, query)
    body = query.encode("utf-8")
    assert request.head + b"\r\n\r\n" == expected_head(quorix_server.host, quorix_server.port,
                                                       body)
    assert request.body == body
    assert len(quorix_server.requests) == 1  # the server found no second request in it


# -- the token -----------------------------------------------------------------------------------

def assert_token_only_in_its_header(raw: bytes, token: str) -> None:
    secret = token.encode("utf-8")
    assert raw.count(secret) == 1
    assert b"\r\nAuthorization: Bearer " + secret + b"\r\n" in raw


def test_the_token_is_sent_only_in_the_authorization_header(quorix_server, client):
    client.set_auth_token(SECRET)
    request = one_request(quorix_server, client)
    assert_token_only_in_its_header(request.raw, SECRET)


def test_the_environment_token_is_sent_only_in_the_authorization_header(quorix_server,
                                                                        monkeypatch):
    monkeypatch.setenv("QUORIXDB_AUTH_TOKEN", SECRET)
    client = QuorixProtoClient(quorix_server.host, quorix_server.port)
    assert SECRET not in repr(client) and SECRET not in str(client)
    client.connect()
    assert_token_only_in_its_header(one_request(quorix_server, client).raw, SECRET)


def failures(server):
    """Ways for calls on a client holding the token to fail, each a (name, action) pair."""
    def query_with(reply):
        def action(client):
            client.connect()
            server.add_reply(reply)
            client.query("q")
        return action

    def refused_port(client):
        client.set_remote_port("1")
        try:
            client.connect()
        finally:
            client.set_remote_port(server.port)

    return [
        ("query before connect", lambda client: client.query("q")),
        ("connection refused", refused_port),
        ("server error", query_with(Reply(wire.chunked_response(error_messages(5, "boom"))))),
        ("protocol error", query_with(Reply(wire.chunked_response(
            [(MessageType.PROTOCOL_ERROR, protocol_error_payload("bad"))])))),
        ("malformed head", query_with(Reply(b"HTTP/1.1 4x4\r\n\r\n"))),
        ("HTTP status", query_with(Reply(wire.response_head(401, "Unauthorized")))),
        ("closed mid-response", query_with(Reply(OK, close_after=len(OK) - 3))),
        ("token with a line break", lambda client: client.set_auth_token(SECRET + "\r\n")),
    ]


def test_the_token_appears_in_no_error_and_no_repr(quorix_server):
    client = QuorixProtoClient(quorix_server.host, quorix_server.port)
    client.set_auth_token(SECRET)
    for name, action in failures(quorix_server):
        with pytest.raises(RuntimeError) as error:
            action(client)
        shown = "".join(traceback.format_exception(error.value)) + repr(error.value)
        assert SECRET not in shown, name
        assert SECRET not in repr(client) and SECRET not in str(client), name
        client.disconnect()
    # The refused token did not replace the good one, which is still sent.
    client.connect()
    assert_token_only_in_its_header(one_request(quorix_server, client).raw, SECRET)


def test_no_token_means_no_authorization_header(quorix_server, monkeypatch):
    monkeypatch.delenv("QUORIXDB_AUTH_TOKEN", raising=False)
    client = QuorixProtoClient(quorix_server.host, quorix_server.port)
    client.connect()
    request = one_request(quorix_server, client)
    assert b"Authorization" not in request.raw
    client.set_auth_token(SECRET)
    client.set_auth_token("")  # an empty token removes the header again
    quorix_server.add_reply(Reply(OK))
    client.query("q")
    assert b"Authorization" not in quorix_server.wait_for_requests(2)[-1].raw
