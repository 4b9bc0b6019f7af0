"""Fault injection: a real response carrying several column types (two dataframes, cut into
several messages), broken the ways a network or a server breaks it. Each fault ends in the right
exception and text - never a crash or a hang - and after connect() the client answers a correct
query correctly.
"""

import signal

import pytest

from quorixproto import QuorixConnectionError, QuorixProtoClient
from quorixproto.testing import LocalProtocolServer, Reply, wire
from quorixproto.testing.encoder import (
    DOUBLE, EMBEDDING, ENTITY_LIST, INT64, LIST, STRING, Column, Constant, MessageType,
    assert_result_equal, data_stream, edge, end_payload, expected_result, header_payload, node,
    response_messages,
)

FIRST = [Column("id", INT64, [1, -2, 3]),
         Column("name", STRING, ["ab", None, "\u00e9t\u00e9"], optional=True),
         Column("vec", EMBEDDING, [[0.5, 1.5], [], [2.0]]),
         Column("path", ENTITY_LIST, [[node(1), edge(2)], [], [node(3)]]),
         Constant("k", DOUBLE, 0.25),
         Constant("tags", LIST, [1, ["x", True]])]
SECOND = [Column("id", INT64, [4]),
          Column("name", STRING, ["last"], optional=True),
          Column("vec", EMBEDDING, [[-1.0]]),
          Column("path", ENTITY_LIST, [[edge(9)]]),
          Constant("k", DOUBLE, 0.25),
          Constant("tags", LIST, [1, ["x", True]])]
MESSAGES = response_messages(FIRST, SECOND, time=1.5, split=3, seed=2)
EXPECTED = expected_result(FIRST, SECOND, time=1.5)

HEAD = wire.response_head()
CHUNKS = [wire.chunk(m) for m in wire.messages(MESSAGES)]
RESPONSE = HEAD + b"".join(CHUNKS) + wire.LAST_CHUNK

IN_BUF_CAPACITY = 1 << 20  # the Python client's largest message payload


def message_ranges() -> list[range]:
    """Offsets of RESPONSE that hold a message (a chunk's data, between its size line and CR LF)."""
    ranges, start = [], len(HEAD)
    for chunk in CHUNKS:
        ranges.append(range(start + 10, start + len(chunk) - 2))
        start += len(chunk)
    return ranges


def closed_at_text(offset: int, *, over_tls: bool = False) -> str:
    """The error of a response cut off after `offset` bytes, by where the cut falls."""
    if offset == 0 and not over_tls:  # closed without a byte, as a TLS server does with a
        # plain request
        return ("Connection closed during HTTP read (is the server expecting TLS? use tls=True "
                "or an https URL)")
    if offset < len(HEAD):
        return "Connection closed during HTTP read"
    if any(offset in r for r in message_ranges()):
        return "Connection closed mid-chunk"
    return "Connection closed mid-response"  # in a size line, a chunk's CR LF or the last chunk


def expect_failure(client, text: str) -> None:
    with pytest.raises(RuntimeError) as error:
        client.query("q")
    assert str(error.value) == text
    assert not client.is_connected()


def expect_recovery(server, client) -> None:
    """After connect(), a correct response gives the correct result."""
    client.connect()
    server.add_reply(Reply(RESPONSE))
    assert_result_equal(client.query("q"), EXPECTED)


def test_the_response_is_correct_whole_and_in_single_bytes(quorix_server, client):
    quorix_server.add_reply(Reply(RESPONSE), Reply(RESPONSE, piece_size=1))
    assert_result_equal(client.query("q"), EXPECTED)
    assert_result_equal(client.query("q"), EXPECTED)


def test_connection_closed_at_every_byte(quorix_server, client):
    assert len(message_ranges()) > 8  # the cuts meet many messages of both dataframes
    for offset in range(len(RESPONSE)):
        quorix_server.add_reply(Reply(RESPONSE, close_after=offset), Reply(RESPONSE))
        with pytest.raises(RuntimeError) as error:
            client.query("q")
        assert (offset, str(error.value)) == (offset, closed_at_text(offset))
        assert not client.is_connected()
        client.connect()
        assert_result_equal(client.query("q"), EXPECTED)


# -- a server that falls silent ------------------------------------------------------------------

FIRST_CHUNK_END = len(HEAD) + len(CHUNKS[0])


@pytest.mark.parametrize("sent", [0, len(HEAD) - 3, len(HEAD), len(HEAD) + 12, FIRST_CHUNK_END,
                                  len(RESPONSE) - len(wire.LAST_CHUNK)],
                         ids=["before the head", "in the head", "after the head", "in a chunk",
                              "between chunks", "before the last chunk"])
def test_sigint_interrupts_a_server_silent_mid_response(quorix_server, client, sent):
    interrupts = []

    def first_interrupt_only(*_):  # the server repeats SIGINT until it is reset
        interrupts.append(1)
        if len(interrupts) == 1:
            raise KeyboardInterrupt

    quorix_server.add_reply(Reply(RESPONSE[:sent], stall=True))
    quorix_server.interrupt_on_request()
    previous = signal.signal(signal.SIGINT, first_interrupt_only)
    try:
        with pytest.raises(KeyboardInterrupt):
            client.query("q")
        assert not client.is_connected()
        quorix_server.reset()  # no SIGINT is sent after this returns
    finally:
        signal.signal(signal.SIGINT, previous)
    expect_recovery(quorix_server, client)


# -- garbage where the head belongs --------------------------------------------------------------

BODY = RESPONSE[len(HEAD):]
END_ONLY_BODY = wire.chunked_body(wire.messages(response_messages(time=1.0)))


@pytest.mark.parametrize("piece_size", [None, 1])
@pytest.mark.parametrize("data,text", [
    (b"\x00\xff\x13garbage without a blank line", "Connection closed during HTTP read"),
    (END_ONLY_BODY, "Malformed HTTP response status line"),  # a body without a head
    (b"\r\n\r\n" + BODY, "Malformed HTTP response status line"),
    (b"\x89PNG \x00\x01\x02\r\n\r\n" + BODY, "Malformed HTTP status code"),
    (b"HTTP/1.1 2OO OK\r\n\r\n" + BODY, "Malformed HTTP status code"),
    (b"HTTP/1.1 500 Internal Server Error\r\n\r\n" + BODY, "Server returned HTTP 500"),
    (b"x" * 3000, "HTTP response headers exceed scratch capacity"),
    (HEAD + b"garbage!\r\n" + BODY, "Invalid character in chunk size line"),
    (HEAD + b"0000001A  " + BODY, "Malformed chunk size line: expected CRLF after hex digits"),
], ids=["binary", "body only", "empty status line", "binary status", "letters in the code",
        "status 500", "endless head", "garbage size line", "size line without CRLF"])
def test_garbage_instead_of_a_head(quorix_server, client, data, text, piece_size):
    quorix_server.add_reply(Reply(data, piece_size=piece_size, close_after=len(data)))
    expect_failure(client, text)
    expect_recovery(quorix_server, client)


# -- chunks and the in-buffer --------------------------------------------------------------------

def one_string_response(length: int) -> tuple[bytes, list]:
    """A response whose one data message is a String column of one `length`-byte row; the
    message's payload is 8 + `length` bytes."""
    frame = [Column("s", STRING, [b"q" * length])]
    assert len(data_stream(frame).data) == 8 + length
    messages = response_messages(frame, time=0.0, max_message_bytes=None)  # one message
    return wire.chunked_response(messages), frame


def test_a_payload_of_the_in_buffers_capacity_is_accepted(quorix_server, client):
    response, frame = one_string_response(IN_BUF_CAPACITY - 8)
    quorix_server.add_reply(Reply(response))
    assert_result_equal(client.query("q"), expected_result(frame, time=0.0))


@pytest.mark.parametrize("response", [
    one_string_response(IN_BUF_CAPACITY - 7)[0],
    HEAD + wire.size_line(5 + IN_BUF_CAPACITY + 1),  # declared, never sent
    HEAD + wire.size_line(0xFFFFFFFF),
], ids=["one byte more", "size line only", "largest size line"])
def test_a_chunk_longer_than_the_in_buffer_is_refused(quorix_server, client, response):
    quorix_server.add_reply(Reply(response))
    expect_failure(client, "Server proto payload exceeds client inbuf capacity")
    expect_recovery(quorix_server, client)


# -- sizes a server announces and does not send (found by fuzzing) -------------------------------

def _rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


U32_HUGE = (0xFFFFFFF0).to_bytes(4, "little")


INCOMPLETE = "Dataframe ended before its data was complete: 0 of its 1 columns decoded"


@pytest.mark.parametrize("columns,data,text", [
    ([Column("a", INT64, [])], U32_HUGE + b"\x01" * 16, INCOMPLETE),          # 32 GiB of rows
    ([Column("a", STRING, [])], b"\x01\x00\x00\x00" + U32_HUGE + b"abc",      # a 4 GiB string
     INCOMPLETE + ", a value unfinished"),
    ([Constant("l", LIST, [])], U32_HUGE + U32_HUGE + b"\x03\x01",            # 4 G list slots
     INCOMPLETE + ", a value unfinished"),
], ids=["Int64 rows", "String length", "List elements"])
def test_announced_sizes_allocate_nothing_and_the_dataframe_is_refused(quorix_server, client,
                                                                        columns, data, text):
    messages = [(MessageType.CHUNK_HEADER, header_payload(columns)),
                (MessageType.CHUNK_DATA, data),
                (MessageType.CHUNK_END, b""), (MessageType.END, end_payload(0.0))]
    quorix_server.add_reply(Reply(wire.chunked_response(messages)))
    before = _rss_bytes()
    expect_failure(client, text)
    assert _rss_bytes() - before < 64 << 20
    expect_recovery(quorix_server, client)


def test_a_list_ended_part_way_is_refused(quorix_server, client):
    """Its unwritten element slots were handed on and read (a crash) before the refusal."""
    stream = data_stream([Constant("l", LIST, [1, [2, "x"], 3.5])]).data
    messages = [(MessageType.CHUNK_HEADER, header_payload([Constant("l", LIST, [])])),
                (MessageType.CHUNK_DATA, stream[:8 + 9]),  # the counts and the first element
                (MessageType.END, end_payload(0.0))]
    quorix_server.add_reply(Reply(wire.chunked_response(messages)))
    expect_failure(client, INCOMPLETE)
    expect_recovery(quorix_server, client)


def test_a_connection_the_server_closed_while_idle_is_opened_again():
    """A server that closes each connection after one response (as a keep-alive timeout or a
    restart does): every query finds the connection closed before it sends anything, and goes
    on a new one."""
    frame = [Column("n", INT64, [1, 2, 3])]
    with LocalProtocolServer() as server:
        client = QuorixProtoClient(server.host, server.port)
        client.connect()
        for round in range(10):
            server.add_reply(Reply(wire.chunked_response(response_messages(frame)),
                                   keep_open=False))
            assert_result_equal(client.query("q"), expected_result(frame))
            # Not a synchronisation of the client: the server's end is closed before the next
            # query looks at the connection.
            assert server.wait_for_connections(round + 1)[round].wait_closed()
        assert len(server.requests) == 10 and len(server.wait_for_connections(10)) == 10
        assert client.is_connected()


def test_nothing_is_sent_again_once_a_request_byte_was_written(quorix_server, client):
    """A connection that the server closes after reading the request fails that query: the
    request may have run."""
    quorix_server.add_reply(Reply(b"", keep_open=False))
    with pytest.raises(QuorixConnectionError):
        client.query("q")
    assert len(quorix_server.requests) == 1
    assert len(quorix_server.wait_for_connections(1)) == 1
