"""The framing encoder of the local server, against bytes written out by hand."""

import select
import socket

import pytest

from quorixproto.testing import encoder, wire
from quorixproto.testing.server import LocalProtocolServer, Reply

HEAD = (b"HTTP/1.1 200 OK\r\n"
        b"Content-Type: application/quorix-proto\r\n"
        b"Transfer-Encoding: chunked\r\n"
        b"\r\n")


def test_message_type_codes():
    assert [(t.name, t.value) for t in wire.MessageType] == [
        ("CHUNK_HEADER", 0), ("CHUNK_DATA", 1), ("CHUNK_END", 2), ("END", 3), ("ERROR", 4),
        ("PROTOCOL_ERROR", 5)]
    assert wire.HEADER_SIZE == 5 and wire.MAX_WIRE_SIZE == 4294967295


@pytest.mark.parametrize("message_type, data_len, expected", [
    (2, 0, b"\x02\x00\x00\x00\x00"),
    (1, 16, b"\x01\x10\x00\x00\x00"),
    (1, 16777216, b"\x01\x00\x00\x00\x01"),
    (3, 0x01020304, b"\x03\x04\x03\x02\x01"),
    (7, 0, b"\x07\x00\x00\x00\x00"),              # not a message type, for fault injection
    (255, 4294967295, b"\xff\xff\xff\xff\xff"),
])
def test_proto_header(message_type, data_len, expected):
    assert wire.proto_header(message_type, data_len) == expected


@pytest.mark.parametrize("message_type, data_len", [(256, 0), (-1, 0), (0, 2**32), (0, -1)])
def test_proto_header_refuses_what_five_bytes_cannot_hold(message_type, data_len):
    with pytest.raises(ValueError):
        wire.proto_header(message_type, data_len)


def test_messages_frame_type_and_payload():
    assert wire.message(wire.MessageType.CHUNK_END) == b"\x02\x00\x00\x00\x00"
    assert wire.message(wire.MessageType.END, b"\x00\x00\xc0\x3f") == \
        b"\x03\x04\x00\x00\x00\x00\x00\xc0\x3f"
    assert wire.messages([(0, b"\x01\x00\x00\x00"), (wire.MessageType.ERROR, b"\x05")]) == [
        b"\x00\x04\x00\x00\x00\x01\x00\x00\x00", b"\x04\x01\x00\x00\x00\x05"]
    # The payload encoder's (type, payload) pairs frame as they are.
    assert wire.messages(encoder.error_messages(2, "bad")) == [b"\x04\x04\x00\x00\x00\x02bad"]


@pytest.mark.parametrize("head, expected", [
    (wire.response_head(), HEAD),
    (wire.response_head(404, "Not Found", headers=()), b"HTTP/1.1 404 Not Found\r\n\r\n"),
    (wire.response_head(reason=None, headers=()), b"HTTP/1.1 200\r\n\r\n"),
    (wire.response_head("0200", headers=[("Server", "x")]),
     b"HTTP/1.1 0200 OK\r\nServer: x\r\n\r\n"),
    (wire.raw_head(b"HTTP/1.1"), b"HTTP/1.1\r\n\r\n"),
    (wire.raw_head(""), b"\r\n\r\n"),
    (wire.raw_head("HTTP/1.1  200 OK", [(b"A", b"b")]), b"HTTP/1.1  200 OK\r\nA: b\r\n\r\n"),
])
def test_heads(head, expected):
    assert head == expected


@pytest.mark.parametrize("size", [wire.MAX_HEAD_SIZE, wire.MAX_HEAD_SIZE + 1, 32])
def test_padded_head_has_exactly_the_size(size):
    head = wire.padded_head(size)
    assert len(head) == size
    assert head.startswith(b"HTTP/1.1 200 OK\r\nX-Padding: ")
    assert head.find(b"\r\n\r\n") == size - 4          # the blank line ends the head, once


def test_padded_head_too_small_for_its_status_line():
    with pytest.raises(ValueError):
        wire.padded_head(31)  # 17 bytes of status line, 11 of field name, 4 of line ends


def test_size_lines_and_chunks():
    assert wire.size_line(26) == b"0000001A\r\n"
    assert wire.size_line(26, lowercase=True) == b"0000001a\r\n"
    assert wire.size_line(0xFFFFFFFF) == b"FFFFFFFF\r\n"
    with pytest.raises(ValueError):
        wire.size_line(2**32)
    assert wire.chunk(b"\x02\x00\x00\x00\x00") == b"00000005\r\n\x02\x00\x00\x00\x00\r\n"
    assert wire.last_chunk() == wire.LAST_CHUNK == b"00000000\r\n\r\n"


@pytest.mark.parametrize("built, expected", [
    (wire.raw_chunk(b"abcde", size_text="5"), b"5\r\nabcde\r\n"),
    (wire.raw_chunk(b"abcde", size_text=b"0000000G"), b"0000000G\r\nabcde\r\n"),
    (wire.raw_chunk(b"abcde", declared_size=14), b"0000000E\r\nabcde\r\n"),
    (wire.raw_chunk(b"abcde", terminator=b"XY"), b"00000005\r\nabcdeXY"),
    (wire.raw_chunk(b"abcde", terminator=b""), b"00000005\r\nabcde"),
    (wire.last_chunk(b"X-Trailer: 1\r\n"), b"00000000\r\nX-Trailer: 1\r\n\r\n"),
])
def test_malformed_chunks(built, expected):
    assert built == expected


def test_chunked_response():
    pairs = [(wire.MessageType.CHUNK_HEADER, b"\x01\x00\x00\x00"),
             (wire.MessageType.CHUNK_END, b""),
             (wire.MessageType.END, b"\x00\x00\x80\x3f")]
    chunks = (b"00000009\r\n\x00\x04\x00\x00\x00\x01\x00\x00\x00\r\n"
              b"00000005\r\n\x02\x00\x00\x00\x00\r\n"
              b"00000009\r\n\x03\x04\x00\x00\x00\x00\x00\x80\x3f\r\n")
    assert wire.chunked_response(pairs) == HEAD + chunks + b"00000000\r\n\r\n"
    assert wire.chunked_response(pairs, last=False) == HEAD + chunks
    assert wire.chunked_response([], head=b"HTTP/1.1 200\r\n\r\n") == \
        b"HTTP/1.1 200\r\n\r\n00000000\r\n\r\n"


# -- delivery faults of the server -------------------------------------------------------------

def _request(sock):
    sock.sendall(b"POST /query HTTP/1.1\r\nContent-Length: 1\r\n\r\nq")


def _read_to_end(sock):
    data = b""
    while piece := sock.recv(4096):
        data += piece
    return data


def test_server_cuts_a_response_sent_in_single_bytes():
    response = wire.chunked_response([(wire.MessageType.CHUNK_END, b"")])
    with LocalProtocolServer() as server:
        server.add_reply(Reply(response, piece_size=1, close_after=len(HEAD) + 12))
        with socket.create_connection((server.host, int(server.port))) as sock:
            _request(sock)
            assert _read_to_end(sock) == HEAD + b"00000005\r\n\x02\x00"


def test_server_falls_silent_mid_response():
    partial = HEAD + b"00000005\r\n"
    with LocalProtocolServer() as server:
        server.add_reply(Reply(partial, stall=True))
        with socket.create_connection((server.host, int(server.port))) as sock:
            _request(sock)
            data = b""
            while len(data) < len(partial):
                data += sock.recv(4096)
            assert data == partial
            readable, _, _ = select.select([sock], [], [], 0)
            assert not readable, "the stalled server sent more or closed the connection"
            server.stop()
            assert sock.recv(4096) == b""  # stopping the server ends the stall
