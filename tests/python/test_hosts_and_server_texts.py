"""Hosts and ports a caller may give, and what a careless or hostile server may send back:
bytes after the end of a response, error texts that are not UTF-8, an ERROR with status 0.
"""

import re

import pytest

import _quorixproto
import quorixproto
from quorixproto import (
    HttpStatusError, InvalidTextError, ProtocolError, QuorixError, QuorixProtoClient,
    ServerError,
)
from quorixproto.testing import LocalProtocolServer, Reply, wire
from quorixproto.testing.encoder import (
    INT64, STRING, Column, MessageType, assert_result_equal, error_messages, expected_result,
    response_messages,
)

FRAME = [Column("n", INT64, [1, 2, 3])]
RESPONSE = wire.chunked_response(response_messages(FRAME, time=0.5))
EXPECTED = expected_result(FRAME, time=0.5)


@pytest.mark.parametrize("port, refused", [
    ("0", True), ("65536", True), ("102321", True), ("99999999999999999999", True),
    ("1", False), ("65535", False), ("00080", False), ("http", False),
])
def test_a_numeric_port_must_lie_within_1_to_65535(port, refused):
    client = QuorixProtoClient("127.0.0.1", "9000")
    if not refused:
        client.set_remote_port(port)
        QuorixProtoClient("127.0.0.1", port)
        return
    message = f"^Invalid port: {port} is outside 1-65535$"
    with pytest.raises(QuorixError, match=message):
        client.set_remote_port(port)
    with pytest.raises(QuorixError, match=message):
        QuorixProtoClient("127.0.0.1", port)


@pytest.mark.parametrize("port", ["+102321", " 102321", "-1", "", "80 ", "0x50", "1e3", "http/x",
                                  "ht tp", "_http", "graf\u00e9"])
def test_a_port_is_digits_or_a_service_name_starting_with_a_letter(port):
    message = re.escape(f"Invalid port: '{port}' is neither a number within 1-65535 nor a "
                        "service name")
    client = QuorixProtoClient("127.0.0.1", "9000")
    with pytest.raises(QuorixError, match=f"^{message}$"):
        client.set_remote_port(port)
    with pytest.raises(QuorixError, match=f"^{message}$"):
        QuorixProtoClient("127.0.0.1", port)
    assert repr(client).startswith("<QuorixProtoClient 127.0.0.1:9000 ")


@pytest.mark.parametrize("host", ["db example", "db/x", "db?x", "db#x", "user@db"])
def test_a_host_that_would_change_the_host_header_is_refused(quorix_server, client, host):
    with pytest.raises(QuorixError,
                       match="^Invalid host: spaces and the characters / \\? # @ are not allowed$"):
        client.set_remote_address(host)
    quorix_server.add_reply(Reply(RESPONSE))
    client.query("q")
    host_header = dict(quorix_server.wait_for_requests(1)[0].headers)[b"Host"]
    assert host_header == f"127.0.0.1:{quorix_server.port}".encode()  # the old host stays


NOT_A_NAME = ("Invalid host: a host name has only letters, digits, hyphens, underscores and "
              "dots, unless it is an IP address")
BRACKETS = "Invalid host: only an IPv6 address goes in brackets"
ZONE = "Invalid host: an IPv6 zone id has only letters, digits and the characters - . _ ~"
LENGTH = ("Invalid host: each label of a host name is 1-63 characters long, and the name at "
          "most 253")
IDNA = ("Invalid host: a non-ASCII host name must be valid IDNA and already normalised (no "
        "fullwidth, invisible or other characters IDNA would change)")
CONTROL = "Invalid host: control characters (including CR/LF) are not allowed"


@pytest.mark.parametrize("host, message", [
    ("db:9000", NOT_A_NAME),
    ("db\\x", NOT_A_NAME),
    ("local%68ost", NOT_A_NAME),
    ("db!", NOT_A_NAME),
    ("1.2.3.4%1", NOT_A_NAME),
    ("gr\u00e4f!", NOT_A_NAME),
    ("[db.example.org]", BRACKETS),
    ("[127.0.0.1]", BRACKETS),
    ("[::1]]", BRACKETS),
    ("[::1", BRACKETS),
    ("fe80::1%", ZONE),
    ("fe80::1%eth0!", ZONE),
    ("a..b", LENGTH),
    (".", LENGTH),
    ("a" * 64, LENGTH),
    ("a." * 127 + "ab", LENGTH),
    ("\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54", IDNA),
    ("local\u200bhost", IDNA),
    ("caf\u00e9\u200d", IDNA),
    ("h\u00f6st\u00ad", IDNA),
    ("\u212aeys.example", IDNA),
    ("stra\u00dfe.example", IDNA),
    ("cafe\u0301.example", IDNA),
    ("a\u3002b\u00e9", IDNA),
    ("\u00e9" * 60, IDNA),
    ("h\u0085x", CONTROL),
], ids=repr)
@pytest.mark.parametrize("way", ["constructor", "set_remote_address", "connect"])
def test_a_host_that_is_no_ip_address_nor_host_name_is_refused(host, message, way):
    """The native client refuses only what would break the request; these it took, and handed
    to the resolver as they were. connect() refuses them before it makes a client."""
    client = QuorixProtoClient("127.0.0.1", "9000")
    with pytest.raises(QuorixError) as raised:
        if way == "constructor":
            QuorixProtoClient(host, "9000")
        elif way == "set_remote_address":
            client.set_remote_address(host)
        else:
            quorixproto.connect(host, 9000)
    assert (type(raised.value), str(raised.value)) == (QuorixError, message)
    assert repr(client).startswith("<QuorixProtoClient 127.0.0.1:9000 ")


@pytest.mark.parametrize("host, native", [
    ("b\u00fccher.example", "xn--bcher-kva.example"),
    ("B\u00dcCHER.example.", "xn--bcher-kva.example."),
    ("gr\u00e4f-\u00c3.db_1", "xn--grf--joad.db_1"),
    ("\u4f8b\u3048.\u30c6\u30b9\u30c8", "xn--r8jz45g.xn--zckzah"),
], ids=repr)
def test_a_non_ascii_name_reaches_the_native_client_as_its_a_labels(monkeypatch, host, native):
    """The form the resolver looks up, the Host header carries and TLS verifies; the repr keeps
    the name as given."""
    received = []
    monkeypatch.setattr(_quorixproto.QuorixProtoClient, "set_remote_address",
                        lambda client, address: received.append(address))
    client = QuorixProtoClient("127.0.0.1", 9000)
    client.set_remote_address(host)
    assert received == [native]
    assert repr(client).startswith(f"<QuorixProtoClient {host}:9000 ")


@pytest.mark.parametrize("host", ["::1", "[::1]"])
def test_an_ipv6_literal_is_bracketed_in_the_host_header(host):
    try:
        server = LocalProtocolServer("::1").start()
    except OSError:
        pytest.skip("no IPv6 loopback")
    try:
        client = QuorixProtoClient(host, server.port)
        client.connect()
        server.add_reply(Reply(RESPONSE))
        assert_result_equal(client.query("q"), EXPECTED)
        assert dict(server.wait_for_requests(1)[0].headers)[b"Host"] == \
            f"[::1]:{server.port}".encode()
    finally:
        server.stop()


@pytest.mark.parametrize("messages, status, name, text", [
    (error_messages(2, b"bad \xff\xfe syntax"), 2, "PARSE_ERROR", "bad \ufffd\ufffd syntax"),
    (error_messages(0, b"status zero"), 0, "UNKNOWN_ERROR", "status zero"),
    (error_messages(0, b""), 0, "UNKNOWN_ERROR", ""),
], ids=["invalid UTF-8", "status 0", "status 0, no text"])
def test_every_error_message_reaches_the_caller(quorix_server, client, messages, status, name,
                                                 text):
    quorix_server.add_reply(Reply(wire.chunked_response(messages)))
    with pytest.raises(ServerError) as error:
        client.query("q")
    assert (error.value.status, error.value.status_name, error.value.server_message) == \
        (status, name, text)
    assert str(error.value) == f"{name}: {text}"
    quorix_server.add_reply(Reply(RESPONSE))
    assert_result_equal(client.query("q"), EXPECTED)  # the connection stayed usable


def test_a_protocol_error_text_that_is_not_utf8_is_kept(quorix_server, client):
    messages = [(MessageType.PROTOCOL_ERROR, b"overloaded \xc3")]
    quorix_server.add_reply(Reply(wire.chunked_response(messages)))
    with pytest.raises(ProtocolError, match="^Protocol error from server: overloaded \ufffd$"):
        client.query("q")


LATE_REPLY = wire.chunked_response(response_messages([Column("n", INT64, [666])], time=0.5))
# Longer than the client's first read of a response (which takes the head and what follows it,
# up to 1 KiB), so that the bytes behind it stay on the socket instead of in that read.
LONG_FRAME = [Column("n", INT64, list(range(400)))]
LONG_RESPONSE = wire.chunked_response(response_messages(LONG_FRAME, time=0.5))


@pytest.mark.parametrize("response, frame, message", [
    (RESPONSE, None, "after the end of the response"),
    (LONG_RESPONSE, LONG_FRAME, "before the request was sent"),
], ids=["read with the response", "left on the socket"])
def test_bytes_after_the_end_of_a_response_are_refused_not_taken_as_the_next_answer(
        quorix_server, client, response, frame, message):
    """A late reply used to become the next query's answer (and every later answer one query
    late). Sent in the same write as the response, it is either in the read that ends the
    response, which then fails, or waiting on the socket when the next query starts, which
    then fails before sending anything."""
    quorix_server.add_reply(Reply(response + LATE_REPLY))
    if frame is not None:
        assert_result_equal(client.query("q"), expected_result(frame, time=0.5))
    with pytest.raises(ProtocolError, match=f"^Unexpected data from the server {message}$"):
        client.query("q")
    assert not client.is_connected()
    client.connect()
    quorix_server.add_reply(Reply(RESPONSE))
    assert_result_equal(client.query("q"), EXPECTED)
    assert len(quorix_server.wait_for_requests(2)) == 2  # the refused query sent nothing


SERVER_TEXTS = [
    (b"before\x00after", "before\\x00after"),
    (b"line\r\nFAKE LOG LINE", "line\\r\\nFAKE LOG LINE"),
    (b"\x1b[31mred\x1b[0m\x07", "\\x1b[31mred\\x1b[0m\\x07"),
    (b"tab\tkept, del\x7f", "tab\tkept, del\\x7f"),
    ("csi \x9b2J, caf\u00e9".encode(), "csi \\u009b2J, caf\u00e9"),
]


@pytest.mark.parametrize("text, shown", SERVER_TEXTS,
                         ids=["NUL", "CR LF", "escape sequences", "tab and DEL", "C1 control"])
def test_server_texts_in_messages_are_whole_and_escaped(quorix_server, client, text, shown):
    quorix_server.add_reply(Reply(wire.chunked_response(error_messages(2, text))))
    with pytest.raises(ServerError) as error:
        client.query("q")
    assert str(error.value) == f"PARSE_ERROR: {shown}"
    assert error.value.server_message == text.decode()  # the server's text as it is
    quorix_server.add_reply(Reply(wire.chunked_response([(MessageType.PROTOCOL_ERROR, text)])))
    with pytest.raises(ProtocolError) as error:
        client.query("q")
    assert str(error.value) == f"Protocol error from server: {shown}"


@pytest.mark.parametrize("frame, bad", [
    ([Column("s", STRING, ["fine", b"ab\xff"])], b"ab\xff"),
    ([Column(b"caf\xc3", INT64, [1])], b"caf\xc3"),
], ids=["string value", "column name"])
@pytest.mark.parametrize("how", ["query", "query_stream"])
def test_invalid_utf8_raises_invalid_text_error_with_the_decoders_text(quorix_server, client,
                                                                      frame, bad, how):
    quorix_server.add_reply(Reply(wire.chunked_response(response_messages(frame))))
    with pytest.raises(InvalidTextError) as error:
        result = getattr(client, how)("q")
        if how == "query_stream":
            list(result)
    with pytest.raises(UnicodeDecodeError) as builtin:
        bad.decode()
    assert isinstance(error.value, ProtocolError) and isinstance(error.value, UnicodeDecodeError)
    assert str(error.value) == str(builtin.value)
    assert (error.value.object, error.value.start, error.value.end, error.value.reason) == \
        (builtin.value.object, builtin.value.start, builtin.value.end, builtin.value.reason)
    # query() has read the response whole before it decodes the text; the stream ends at the
    # dataframe it cannot convert, before the end of the response.
    assert client.is_connected() == (how == "query")


TOKEN_NOTE = ("The server refused the request's token, or its absence: set QUORIXDB_AUTH_TOKEN or "
              "pass token= with a token the server accepts.")


@pytest.mark.parametrize("status_line, status, reason, notes", [
    (b"HTTP/1.1 404 Not Found", 404, "Not Found", []),
    (b"HTTP/1.1 401 Unauthorized", 401, "Unauthorized", [TOKEN_NOTE]),
    (b"HTTP/1.1 403 Forbidden", 403, "Forbidden", [TOKEN_NOTE]),
    (b"HTTP/1.1 429 Too Many Requests", 429, "Too Many Requests",
     ["The server is busy (too many requests): try again later."]),
    (b"HTTP/1.1 503 Service Unavailable", 503, "Service Unavailable",
     ["The server is unavailable: try again later."]),
    (b"HTTP/1.1 0503", 503, "", ["The server is unavailable: try again later."]),
    (b"HTTP/1.1 99999999999999999999 Odd \xff", 99999999999999999999, "Odd \ufffd", []),
], ids=["404", "401", "403", "429", "503", "no reason", "huge code"])
def test_http_statuses_raise_http_status_error(quorix_server, client, status_line, status,
                                               reason, notes):
    quorix_server.add_reply(Reply(status_line + b"\r\nContent-Length: 0\r\n\r\n"))
    with pytest.raises(HttpStatusError) as error:
        client.query("q")
    assert isinstance(error.value, ProtocolError)
    assert str(error.value) == f"Server returned HTTP {status}"  # the text callers know
    assert (error.value.status, error.value.reason) == (status, reason)
    assert getattr(error.value, "__notes__", []) == notes
    assert not client.is_connected()
