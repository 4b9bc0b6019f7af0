"""The asyncio client's queries driven from the event loop, over real sockets: responses taken in
piece by piece by the loop's reader callbacks, decoded on the loop when short and on a worker
thread when they grow past LOOP_DECODE_BYTES (also mid-read); TLS records that OpenSSL holds
decrypted ahead; cancellation while the loop waits and while a worker decodes; timeouts and
the deadline; and every broken response ending in the error (class and text) the synchronous
client gives, with the connection closed.

Which thread decoded a response is seen through the native methods the aio module calls
(quorixproto.aio._NativeClient, replaced here by a recording stand-in): structural facts, never
timings. Where a test needs a call in progress, the server withholds its reply until the test
lets it go, or the recording stand-in signals that the worker has begun.
"""

import asyncio
import threading

import numpy as np
import pytest

from _quorixproto import QuorixProtoClient as NativeClient
from quorixproto import (
    QueryCancelled, QuorixConnectionError, QuorixProtoClient, QuorixTimeoutError, _aio_loop, aio,
)
from quorixproto.testing import LocalProtocolServer, Reply, wire
from quorixproto.testing.encoder import (
    INT64, STRING, Column, MessageType, assert_result_equal, end_payload, expected_result,
    header_payload, response_messages,
)
from test_faults import EXPECTED, HEAD, RESPONSE, closed_at_text
from tls_support import pki, server_context  # noqa: F401 (pki: a fixture)

SAFETY_TIMEOUT = 20.0
# Small enough that RESPONSE (some 1.5 KB) crosses it, and large enough to hold its head.
SMALL_LIMIT = 400


class Recorder:
    """Stands in for the native class in quorixproto.aio: records on which thread each
    response was decoded, and lets a test wait until a decoding has begun on a worker."""

    def __init__(self) -> None:
        self.decoded_on: list[threading.Thread] = []
        self.worker_began = threading.Event()

    def _start_query(self, client, text):
        return NativeClient._start_query(client, text)

    def _read_available(self, client, limit):
        return NativeClient._read_available(client, limit)

    def _cancel_descriptor(self, client):
        return NativeClient._cancel_descriptor(client)

    def _noting(self, decode, *args):
        thread = threading.current_thread()
        self.decoded_on.append(thread)
        if thread is not threading.main_thread():
            self.worker_began.set()
        return decode(*args)

    def _finish_query(self, client, hand_over=False, *progress):
        return self._noting(NativeClient._finish_query, client, hand_over, *progress)

    def _finish_query_arrow(self, client, mixed_lists, *progress):
        return self._noting(NativeClient._finish_query_arrow, client, mixed_lists, *progress)

    def _query(self, client, text, *progress):
        return self._noting(NativeClient._query, client, text, *progress)

    def _query_arrow(self, client, text, mixed_lists, *progress):
        return self._noting(NativeClient._query_arrow, client, text, mixed_lists, *progress)

    def on_worker(self) -> list[bool]:
        """Per decoded response, whether it was decoded off the event loop's thread (the tests
        run their loop on the main thread)."""
        return [thread is not threading.main_thread() for thread in self.decoded_on]


@pytest.fixture
def recorder(monkeypatch) -> Recorder:
    recorder = Recorder()
    monkeypatch.setattr(aio, "_NativeClient", recorder)
    return recorder


@pytest.fixture
def small_limit(monkeypatch):
    monkeypatch.setattr(_aio_loop, "LOOP_DECODE_BYTES", SMALL_LIMIT)


def connect(server, **options):
    return aio.connect(server.host, server.port, timeout=SAFETY_TIMEOUT, **options)


def query_once(server, call: str = "query", **options):
    async def scenario():
        async with connect(server, **options) as client:
            return await getattr(client, call)("q")
    return asyncio.run(scenario())


# -- where a response is decoded ------------------------------------------------------------------

LARGE_FRAME = [Column("n", INT64, np.arange(40_000, dtype=np.int64)),
               Column("s", STRING, [f"v{i}" for i in range(40_000)])]
LARGE = wire.chunked_response(response_messages(LARGE_FRAME, time=0.5, split=5))
LARGE_EXPECTED = expected_result(LARGE_FRAME, time=0.5)
assert len(LARGE) > _aio_loop.LOOP_DECODE_BYTES > len(RESPONSE)


def head_and_first_chunk(response: bytes) -> int:
    """How many bytes of `response` hold its head and its first chunk."""
    head_end = response.index(b"\r\n\r\n") + 4
    return head_end + 10 + int(response[head_end:head_end + 8], 16) + 2


@pytest.mark.parametrize("data,expected,reply,on_worker", [
    (RESPONSE, EXPECTED, {}, False),
    # Sent byte by byte: taken in on the loop, where it is decoded when it all came before the
    # loop had to wait with a whole message held, else on a worker.
    (RESPONSE, EXPECTED, {"piece_size": 1}, None),
    # A whole message, then a pause: the message is judged at once, as a blocking query judges
    # it, on a worker, which reads the rest once the server goes on.
    (RESPONSE, EXPECTED, {"pause_after": head_and_first_chunk(RESPONSE)}, True),
    (LARGE, LARGE_EXPECTED, {}, True),
    (LARGE, LARGE_EXPECTED, {"piece_size": 4093}, True),  # past the limit mid-read
], ids=["short whole", "short in single bytes", "short paused after a message", "large whole",
        "large in pieces"])
def test_short_responses_are_decoded_on_the_loop_and_large_ones_on_a_worker(
        quorix_server, recorder, data, expected, reply, on_worker):
    quorix_server.add_reply(Reply(data, **reply))
    if "pause_after" in reply:
        def resume_once_a_worker_decodes():
            assert recorder.worker_began.wait(SAFETY_TIMEOUT)
            quorix_server.resume()
        threading.Thread(target=resume_once_a_worker_decodes, daemon=True).start()
    assert_result_equal(query_once(quorix_server), expected)
    if on_worker is not None:
        assert recorder.on_worker() == [on_worker]


@pytest.mark.parametrize("call", ["query", "query_arrow"])
def test_a_response_that_crosses_a_small_limit_is_finished_on_a_worker(
        quorix_server, recorder, small_limit, call):
    """The worker decodes the bytes the loop took in, then reads the rest itself."""
    pytest.importorskip("pyarrow")
    quorix_server.add_reply(Reply(RESPONSE, piece_size=97), Reply(RESPONSE))
    result = query_once(quorix_server, call)
    if call == "query":
        assert_result_equal(result, EXPECTED)
    else:
        assert result.to_arrow().column("id").to_pylist() == [1, -2, 3, 4]
    assert recorder.on_worker() == [True]


@pytest.mark.parametrize("first_reply,second_text,second_on_worker,connections", [
    # The server closed the idle connection: nothing is sent on it, and the blocking query,
    # which connects again first, runs on a worker.
    (Reply(RESPONSE, keep_open=False), "q", True, 2),
    # A request too long to be sent from the loop without waiting for the server to read it.
    (Reply(RESPONSE), "MATCH (n) RETURN n // " + "x" * (_aio_loop.LOOP_REQUEST_BYTES + 1), True,
     1),
    (Reply(RESPONSE), "q", False, 1),
], ids=["idle connection closed", "long request", "neither"])
def test_queries_the_loop_cannot_send_run_as_the_synchronous_client_runs_them(
        quorix_server, recorder, first_reply, second_text, second_on_worker, connections):
    quorix_server.add_reply(first_reply, Reply(RESPONSE))

    async def scenario():
        async with connect(quorix_server) as client:
            first = await client.query("q")
            quorix_server.wait_for_requests(1)
            if connections == 2:  # the server has closed its end before the next query
                assert quorix_server.wait_for_connections(1)[0].wait_closed()
            return first, await client.query(second_text)

    for result in asyncio.run(scenario()):
        assert_result_equal(result, EXPECTED)
    assert recorder.on_worker() == [False, second_on_worker]
    assert [request.body.decode() for request in quorix_server.requests] == ["q", second_text]
    assert len(quorix_server.wait_for_connections(0)) == connections


def test_the_hand_over_to_a_worker_at_every_point_of_a_response_gives_the_same_result(
        quorix_server, recorder, monkeypatch):
    """The limit falls in the head, in size lines, in message headers and payloads, on the last
    chunk: the worker goes on from wherever the loop stopped."""
    limits = range(1, len(RESPONSE) + 1, 5)

    async def scenario():
        results = []
        async with connect(quorix_server) as client:
            for limit in limits:
                monkeypatch.setattr(_aio_loop, "LOOP_DECODE_BYTES", limit)
                quorix_server.add_reply(Reply(RESPONSE, piece_size=17))
                results.append(await client.query("q"))
        return results

    for result in asyncio.run(scenario()):
        assert_result_equal(result, EXPECTED)
    assert recorder.on_worker() == [True] * len(limits)


def test_many_queries_in_turn_on_the_loop_keep_their_results_apart(quorix_server, recorder):
    frames = [[Column("i", INT64, [n]), Column("s", STRING, [f"answer {n}"])] for n in range(30)]
    quorix_server.add_reply(*(Reply(wire.chunked_response(response_messages(frame, time=0.0)))
                              for frame in frames))

    async def scenario():
        async with connect(quorix_server) as client:
            return await asyncio.gather(*(client.query(f"q{n}") for n in range(30)))

    for result, frame in zip(asyncio.run(scenario()), frames):
        assert_result_equal(result, expected_result(frame, time=0.0))
    assert recorder.on_worker() == [False] * 30


def test_a_pool_of_clients_starts_no_thread_per_client(quorix_server):
    quorix_server.set_default_reply(Reply(RESPONSE))
    before = set(threading.enumerate())

    async def scenario():
        async with aio.ClientPool(f"http://{quorix_server.host}:{quorix_server.port}/",
                                  max_size=6, timeout=SAFETY_TIMEOUT) as pool:
            async def task():
                for _ in range(5):
                    assert_result_equal(await pool.query("q"), EXPECTED)
            await asyncio.gather(*(task() for _ in range(12)))
            return pool.stats()["size"]

    size = asyncio.run(scenario())
    assert size == 6
    # The client's threads (the local server's own have names of their own): connecting ran
    # on the shared worker threads, the queries on the loop.
    started = {thread.name.rsplit("_", 1)[0] for thread in threading.enumerate()
               if thread not in before and thread.name.startswith("quorixproto")}
    assert started <= {"quorixproto-worker"}


# -- TLS: records decrypted ahead -----------------------------------------------------------------

@pytest.fixture(scope="module")
def tls_server(pki):
    with LocalProtocolServer(tls=server_context(pki.trusted)) as server:
        yield server


@pytest.mark.parametrize("data,expected,piece_size,on_worker", [
    # The whole response is one record: after the head's read the rest waits inside OpenSSL,
    # and the socket has nothing more to announce.
    (RESPONSE, EXPECTED, None, False),
    (RESPONSE, EXPECTED, 3, None),  # on the loop, or on a worker (see above)
    (LARGE, LARGE_EXPECTED, None, True),
], ids=["one record", "records of three bytes", "large"])
def test_tls_records_held_by_openssl_are_read_without_waiting_for_the_socket(
        tls_server, pki, recorder, data, expected, piece_size, on_worker):
    tls_server.reset()
    tls_server.add_reply(Reply(data, piece_size=piece_size))
    result = query_once(tls_server, tls=True, tls_ca_file=pki.ca_file)
    assert_result_equal(result, expected)
    if on_worker is not None:
        assert recorder.on_worker() == [on_worker]


# -- cancellation ---------------------------------------------------------------------------------

@pytest.mark.parametrize("how", ["task.cancel()", "cancel()"])
def test_a_query_cancelled_while_a_worker_decodes_it_closes_the_connection(
        quorix_server, recorder, small_limit, how):
    """The response has passed the limit, so a worker reads on; the server then falls silent."""
    quorix_server.add_reply(Reply(RESPONSE[:SMALL_LIMIT + 100], stall=True), Reply(RESPONSE))

    async def scenario():
        async with connect(quorix_server) as client:
            query = asyncio.create_task(client.query("stalled"))
            await asyncio.to_thread(recorder.worker_began.wait, SAFETY_TIMEOUT)
            if how == "task.cancel()":
                query.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await query
            else:
                client.cancel()
                with pytest.raises(QueryCancelled, match="^Query cancelled$"):
                    await query
            disconnected = not client.is_connected()
            return disconnected, await client.query("again")

    disconnected, result = asyncio.run(scenario())
    assert disconnected
    assert_result_equal(result, EXPECTED)
    assert recorder.on_worker()[0] is True
    assert len(quorix_server.wait_for_connections(2)) == 2  # the next query connected again


def test_a_query_cancelled_while_the_loop_waits_leaves_no_reader_behind(quorix_server):
    """After a cancelled wait the loop holds no reader for the closed socket: the next query's
    waits (on a new socket, maybe under the same descriptor number) work as before."""
    quorix_server.add_reply(Reply(RESPONSE[:len(HEAD) + 3], stall=True),
                            Reply(RESPONSE, piece_size=50))

    async def scenario():
        async with connect(quorix_server) as client:
            query = asyncio.create_task(client.query("stalled"))
            await asyncio.to_thread(quorix_server.wait_for_requests, 1)
            query.cancel()
            with pytest.raises(asyncio.CancelledError):
                await query
            loop = asyncio.get_running_loop()
            leftover = [loop.remove_reader(client._client._cancel_descriptor())]
            return leftover, await client.query("again")

    leftover, result = asyncio.run(scenario())
    assert leftover == [False]
    assert_result_equal(result, EXPECTED)


# -- time bounds ----------------------------------------------------------------------------------

@pytest.mark.parametrize("setting,sent,text", [
    ("timeout", 0, "Timed out after 0.2 s waiting for the server's response"),
    ("timeout", len(HEAD) + 20, "Timed out after 0.2 s waiting for the rest of the response"),
    ("deadline", 0, "Query exceeded its deadline of 0.2 s"),
    ("deadline", len(HEAD) + 20, "Query exceeded its deadline of 0.2 s"),
])
@pytest.mark.parametrize("limit", ["default", "small"])
def test_timeouts_and_the_deadline_end_a_query_with_the_synchronous_text(
        quorix_server, monkeypatch, setting, sent, text, limit):
    if limit == "small":
        monkeypatch.setattr(_aio_loop, "LOOP_DECODE_BYTES", len(HEAD) + 10)
    quorix_server.add_reply(Reply(RESPONSE[:sent], stall=True),
                            Reply(RESPONSE[:sent], stall=True))
    with QuorixProtoClient(quorix_server.host, quorix_server.port) as client:
        getattr(client, f"set_{'timeout' if setting == 'timeout' else 'query_deadline'}")(0.2)
        with pytest.raises(QuorixTimeoutError) as synchronous:
            client.query("q")
    assert str(synchronous.value) == text

    async def scenario():
        options = {"timeout": 0.2} if setting == "timeout" else {"deadline": 0.2}
        async with aio.connect(quorix_server.host, quorix_server.port, **options) as client:
            with pytest.raises(QuorixTimeoutError) as raised:
                await client.query("q")
            return str(raised.value), client.is_connected()

    assert asyncio.run(scenario()) == (text, False)


# -- broken responses: the synchronous client's errors --------------------------------------------

def broken(messages) -> bytes:
    return wire.chunked_response(messages)


HEADER = (MessageType.CHUNK_HEADER, header_payload([Column("a", INT64, [])]))
BROKEN = [
    (b"HTTP/1.1 500 Internal Server Error\r\n\r\n" + RESPONSE[len(HEAD):],
     "Server returned HTTP 500"),
    (b"\r\n\r\n" + RESPONSE[len(HEAD):], "Malformed HTTP response status line"),
    (b"x" * 3000, "HTTP response headers exceed scratch capacity"),
    (HEAD + b"garbage!\r\n" + RESPONSE[len(HEAD):], "Invalid character in chunk size line"),
    (HEAD + b"0000001A  " + RESPONSE[len(HEAD):],
     "Malformed chunk size line: expected CRLF after hex digits"),
    (HEAD + wire.size_line(0xFFFFFFFF), "Server proto payload exceeds client inbuf capacity"),
    (RESPONSE[:-2] + b"xx", "Expected CRLF between chunks"),
    (broken([(6, b"")]), "Invalid message type received"),
    (broken([(MessageType.END, b"\0" * 8)]), "Invalid END packet payload size"),
    (broken([(MessageType.PROTOCOL_ERROR, b"boom")]), "Protocol error from server: boom"),
    (broken([HEADER, (MessageType.END, end_payload(1.0)), (MessageType.CHUNK_END, b"")]),
     "Unexpected proto packet after END/ERROR"),
]


@pytest.mark.parametrize("limit", ["default", "small"])
@pytest.mark.parametrize("piece_size", [None, 1])
def test_a_broken_response_raises_what_the_synchronous_client_raises(
        quorix_server, monkeypatch, limit, piece_size):
    if limit == "small":
        monkeypatch.setattr(_aio_loop, "LOOP_DECODE_BYTES", SMALL_LIMIT)
    raised = []
    with QuorixProtoClient(quorix_server.host, quorix_server.port) as client:
        for data, _ in BROKEN:
            quorix_server.add_reply(Reply(data, piece_size=piece_size, close_after=len(data)))
            with pytest.raises(RuntimeError) as error:
                client.query("q")
            raised.append((type(error.value), str(error.value)))
            client.connect()
    assert [text for _, text in raised] == [text for _, text in BROKEN]

    async def scenario():
        got = []
        async with connect(quorix_server) as client:
            for data, _ in BROKEN:
                quorix_server.add_reply(Reply(data, piece_size=piece_size,
                                              close_after=len(data)))
                with pytest.raises(RuntimeError) as error:
                    await client.query("q")
                got.append((type(error.value), str(error.value), client.is_connected()))
                await client.connect()
            quorix_server.add_reply(Reply(RESPONSE))
            assert_result_equal(await client.query("q"), EXPECTED)
        return got

    assert asyncio.run(scenario()) == [(kind, text, False) for kind, text in raised]


@pytest.mark.parametrize("message,text", [
    ((6, b""), "Invalid message type received"),
    ((MessageType.PROTOCOL_ERROR, b"boom"), "Protocol error from server: boom"),
    ((MessageType.END, b"\0" * 8), "Invalid END packet payload size"),
])
def test_a_bad_message_is_refused_when_it_arrives_though_the_server_then_falls_silent(
        quorix_server, message, text):
    """Neither client waits for the rest of a response whose message it can refuse already (the
    safety timeout would end the wait with another error)."""
    data = HEAD + b"".join(wire.chunk(m) for m in wire.messages([message]))
    quorix_server.add_reply(Reply(data, stall=True), Reply(data, stall=True))
    with QuorixProtoClient(quorix_server.host, quorix_server.port) as client:
        client.set_timeout(SAFETY_TIMEOUT)
        with pytest.raises(RuntimeError) as synchronous:
            client.query("q")
    assert str(synchronous.value) == text

    async def scenario():
        async with connect(quorix_server) as client:
            with pytest.raises(RuntimeError) as raised:
                await client.query("q")
            return type(raised.value), str(raised.value), client.is_connected()

    assert asyncio.run(scenario()) == (type(synchronous.value), text, False)


@pytest.mark.parametrize("limit", ["default", "small"])
def test_a_response_cut_off_at_every_byte_raises_the_text_of_where_it_was_cut(
        quorix_server, monkeypatch, limit):
    if limit == "small":
        monkeypatch.setattr(_aio_loop, "LOOP_DECODE_BYTES", SMALL_LIMIT)

    async def scenario():
        got = []
        async with connect(quorix_server) as client:
            for offset in range(len(RESPONSE)):
                quorix_server.add_reply(Reply(RESPONSE, close_after=offset))
                with pytest.raises(QuorixConnectionError) as error:
                    await client.query("q")
                got.append((offset, str(error.value), client.is_connected()))
                await client.connect()
        return got

    assert asyncio.run(scenario()) == [(offset, closed_at_text(offset), False)
                                       for offset in range(len(RESPONSE))]
