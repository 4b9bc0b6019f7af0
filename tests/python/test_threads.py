"""Threads, cancellation, timeouts and error classes, over real sockets.

The client waits for the server and decodes without the GIL, serialises the calls of one client
with a lock of its own, refuses re-entry from the thread that holds it, can be cancelled from
any thread, bounds each wait with an opt-in timeout, and raises errors by cause.

Where a test needs the client to be inside a query, the server pauses its reply
(``Reply(pause_after=N)``) until the test calls ``resume()``: the ordering comes from the server,
never from sleeping.
"""

import math
import signal
import threading
import time

import numpy as np
import pytest

import quorixproto

from quorixproto import (
    ProtocolError, QueryCancelled, QuorixConnectionError, QuorixError, QuorixProtoClient,
    QuorixTimeoutError, ServerError,
)
from quorixproto.testing import Reply, wire
from quorixproto.testing.encoder import (
    INT64, STRING, Column, assert_result_equal, error_messages, expected_result,
    response_messages,
)

# A bound for waits that only a broken test reaches; it turns a hang into a failure.
SAFETY_TIMEOUT = 20.0


def numbers(offset: int, rows: int) -> list:
    """A dataframe whose values tell which reply it came from: offset, offset + 1, ..."""
    return [Column("n", INT64, np.arange(offset, offset + rows, dtype=np.int64)),
            Column("s", STRING, [str(offset)] * min(rows, 3) + [""] * max(rows - 3, 0))]


def numbers_response(offset: int, rows: int) -> bytes:
    frame = numbers(offset, rows)
    return wire.chunked_response(response_messages(frame, time=0.5, split=4, seed=offset))


def head_and_first_chunk(response: bytes) -> int:
    """How many bytes of `response` hold its head and its first chunk."""
    head_end = response.index(b"\r\n\r\n") + 4
    size = int(response[head_end:head_end + 8], 16)
    return head_end + 10 + size + 2


RESPONSE = numbers_response(7, 1000)
EXPECTED = expected_result(numbers(7, 1000), time=0.5)


def connected_client(server) -> QuorixProtoClient:
    client = QuorixProtoClient(server.host, server.port)
    client.set_timeout(SAFETY_TIMEOUT)
    client.connect()
    return client


class Worker(threading.Thread):
    """Runs `call` on a thread of its own and keeps what it returned or raised."""

    def __init__(self, call):
        super().__init__(daemon=True)
        self._call = call
        self.result = None
        self.error = None
        self.finished_at = None

    def run(self):
        try:
            self.result = self._call()
        except BaseException as error:  # reported to the test
            self.error = error
        self.finished_at = time.monotonic()

    def outcome(self):
        self.join(SAFETY_TIMEOUT + 5)
        assert not self.is_alive(), "the call did not end"
        if self.error is not None:
            raise self.error
        return self.result


# -- the GIL is released while the client waits ---------------------------------------------------

def test_other_threads_run_while_a_query_waits(quorix_server, client):
    """A ticker thread ticks while the main thread's query waits; the query only ends because the
    ticker, after its ticks, lets the server finish. Held GIL: no tick, and the query times out."""
    ticks = 40
    interval = 0.005
    client.set_timeout(SAFETY_TIMEOUT)
    quorix_server.add_reply(Reply(RESPONSE, pause_after=head_and_first_chunk(RESPONSE)))

    def ticker():
        quorix_server.wait_for_requests(1)
        for _ in range(ticks):
            time.sleep(interval)  # the ticker's own pace, not synchronisation
        quorix_server.resume()

    started = time.monotonic()
    worker = Worker(ticker)
    worker.start()
    assert_result_equal(client.query("q"), EXPECTED)
    elapsed = time.monotonic() - started
    worker.outcome()
    assert ticks / elapsed >= 0.25 / interval  # at least a quarter of the ticker's rate


def test_two_clients_wait_at_the_same_time(quorix_server):
    """Both requests reach the server before either reply is sent: the two queries overlap."""
    quorix_server.add_reply(Reply(numbers_response(1, 10), pause_after=0),
                            Reply(numbers_response(1, 10), pause_after=0))
    clients = [connected_client(quorix_server) for _ in range(2)]
    workers = [Worker(lambda c=c: c.query("q")) for c in clients]
    for worker in workers:
        worker.start()
    assert len(quorix_server.wait_for_requests(2)) == 2
    quorix_server.resume()
    for worker in workers:
        assert_result_equal(worker.outcome(), expected_result(numbers(1, 10), time=0.5))


# -- one client shared by several threads ---------------------------------------------------------

def test_one_client_shared_by_four_threads_returns_only_correct_results(quorix_server):
    """The k-th request the server receives gets reply k (offset k * 100000, a size of its own).
    Every thread must get back exactly the reply that answered its own request."""
    threads, per_thread = 4, 12
    count = threads * per_thread
    sizes = [(k * 7919) % 30000 for k in range(count)]
    quorix_server.add_reply(*(Reply(numbers_response(k * 100000, sizes[k])) for k in range(count)))
    client = connected_client(quorix_server)
    received = {}  # query text -> offset of the result it got

    def run(thread: int):
        for i in range(per_thread):
            text = f"thread {thread} query {i}"
            result = client.query(text)
            values = result["data"]["n"]
            offset = int(values[0]) if len(values) else None
            received[text] = (offset, result)

    workers = [Worker(lambda t=t: run(t)) for t in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.outcome()

    requests = quorix_server.wait_for_requests(count)
    for k, request in enumerate(requests):
        offset, result = received[request.body.decode()]
        assert_result_equal(result, expected_result(numbers(k * 100000, sizes[k]), time=0.5))
    assert client.is_connected()


def test_a_setter_during_a_query_applies_from_the_next_query(quorix_server, client):
    quorix_server.add_reply(Reply(RESPONSE, pause_after=0), Reply(RESPONSE))
    client.set_timeout(SAFETY_TIMEOUT)
    query = Worker(lambda: client.query("q"))
    query.start()
    quorix_server.wait_for_requests(1)
    setter = Worker(lambda: client.set_graph_name("second"))
    setter.start()
    quorix_server.resume()
    assert_result_equal(query.outcome(), EXPECTED)
    setter.outcome()
    assert_result_equal(client.query("q"), EXPECTED)
    first, second = quorix_server.wait_for_requests(2)
    assert b"graph=default&" in first.request_line
    assert b"graph=second&" in second.request_line


def test_a_connect_from_another_thread_waits_for_the_query(quorix_server, client):
    """connect() on a client whose query is waiting used to replace the socket under it (the
    query then waited on the new connection for good). Now it takes its turn."""
    client.set_timeout(SAFETY_TIMEOUT)
    quorix_server.add_reply(Reply(RESPONSE, pause_after=head_and_first_chunk(RESPONSE)),
                            Reply(RESPONSE))
    query = Worker(lambda: client.query("q"))
    query.start()
    quorix_server.wait_for_requests(1)
    calling = threading.Event()

    def reconnect():
        calling.set()
        client.connect()

    connecting = Worker(reconnect)
    connecting.start()
    calling.wait(SAFETY_TIMEOUT)
    quorix_server.resume()
    assert_result_equal(query.outcome(), EXPECTED)
    connecting.outcome()
    assert client.is_connected()
    assert_result_equal(client.query("q"), EXPECTED)
    assert len(quorix_server.wait_for_connections(2)) == 2


def test_a_query_failing_while_another_thread_waits_leaves_the_client_usable(quorix_server):
    client = connected_client(quorix_server)
    quorix_server.add_reply(Reply(RESPONSE[:40], pause_after=20, close_after=40), Reply(RESPONSE))
    failing = Worker(lambda: client.query("q"))
    failing.start()
    quorix_server.wait_for_requests(1)

    def reconnect_and_query():
        client.connect()
        return client.query("q")

    waiting = Worker(reconnect_and_query)
    waiting.start()
    quorix_server.resume()
    with pytest.raises(QuorixConnectionError, match="^Connection closed during HTTP read$"):
        failing.outcome()
    assert_result_equal(waiting.outcome(), EXPECTED)


# -- re-entry from a signal handler ---------------------------------------------------------------

REENTRIES = {
    "query": lambda client: client.query("inner"),
    "connect": lambda client: client.connect(),
    "disconnect": lambda client: client.disconnect(),
    "set_graph_name": lambda client: client.set_graph_name("other"),
}


def test_a_signal_handler_cannot_reenter_the_client_it_interrupted(quorix_server, client):
    """Each call from the handler is refused with a clear error; the interrupted query goes on
    and returns the whole, correct result (re-entry used to free its columns under it)."""
    refused = {}

    def handler(*_):  # the server repeats SIGINT until reset; act on the first one only
        if refused:
            return
        for name, call in REENTRIES.items():
            try:
                call(client)
            except QuorixError as error:
                refused[name] = str(error)
            else:
                refused[name] = None
        quorix_server.resume()

    client.set_timeout(SAFETY_TIMEOUT)
    quorix_server.add_reply(Reply(RESPONSE, pause_after=head_and_first_chunk(RESPONSE)))
    quorix_server.interrupt_on_request()
    previous = signal.signal(signal.SIGINT, handler)
    try:
        result = client.query("q")
        requests = quorix_server.requests
        quorix_server.reset()  # no SIGINT is sent after this returns
    finally:
        signal.signal(signal.SIGINT, previous)
    assert_result_equal(result, EXPECTED)
    assert client.is_connected()
    assert refused == {name: "This client is already running a query in this thread; it cannot "
                             "be used again until that returns (a signal handler may call "
                             "cancel() instead)" for name in REENTRIES}
    assert len(requests) == 1  # the refused query sent nothing


# -- cancel() -------------------------------------------------------------------------------------

@pytest.mark.parametrize("sent", [0, "head", "first chunk"])
def test_cancel_from_another_thread_ends_a_waiting_query_promptly(quorix_server, client, sent):
    head = RESPONSE.index(b"\r\n\r\n") + 4
    cut = {0: 0, "head": head, "first chunk": head_and_first_chunk(RESPONSE)}[sent]
    client.set_timeout(SAFETY_TIMEOUT)
    quorix_server.add_reply(Reply(RESPONSE[:cut], stall=True))
    query = Worker(lambda: client.query("q"))
    query.start()
    quorix_server.wait_for_requests(1)
    cancelled_at = time.monotonic()
    client.cancel()
    with pytest.raises(QueryCancelled, match="^Query cancelled$"):
        query.outcome()
    assert query.finished_at - cancelled_at < 0.1
    assert not client.is_connected()
    quorix_server.reset()
    client.connect()
    quorix_server.add_reply(Reply(RESPONSE))
    assert_result_equal(client.query("q"), EXPECTED)


def test_cancel_from_a_signal_handler_ends_the_query_it_interrupted(quorix_server, client):
    quorix_server.add_reply(Reply(stall=True))
    quorix_server.interrupt_on_request()
    previous = signal.signal(signal.SIGINT, lambda *_: client.cancel())
    try:
        with pytest.raises(QueryCancelled):
            client.query("q")
        quorix_server.reset()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert not client.is_connected()


def test_cancel_without_a_query_does_nothing(quorix_server, client):
    client.cancel()
    assert client.is_connected()
    quorix_server.add_reply(Reply(RESPONSE))
    assert_result_equal(client.query("q"), EXPECTED)  # no cancellation left over for it


def test_cancel_ends_a_connect_that_waits(blackholed_port):
    client = QuorixProtoClient("127.0.0.1", str(blackholed_port))
    connecting = Worker(client.connect)
    connecting.start()
    # The handshake cannot complete, so the connect is still waiting whenever cancel() comes;
    # cancel() called before connect() began would be dropped, so keep asking until it ends.
    while connecting.is_alive():
        client.cancel()
        connecting.join(0.05)
    with pytest.raises(QueryCancelled, match="^Connect cancelled$"):
        connecting.outcome()
    assert not client.is_connected()


# -- timeouts -------------------------------------------------------------------------------------

LIMIT = 0.3
HEAD_LENGTH = RESPONSE.index(b"\r\n\r\n") + 4


@pytest.mark.parametrize("sent, awaited", [
    (0, "waiting for the server's response"),
    (HEAD_LENGTH - 2, "waiting for the server's response"),
    (HEAD_LENGTH, "waiting for the rest of the response"),
    (HEAD_LENGTH + 15, "waiting for the rest of the response"),
    (len(RESPONSE) - 2, "waiting for the rest of the response"),
], ids=["nothing", "part of the head", "the head", "part of a chunk", "all but the last CRLF"])
def test_a_silent_server_times_out(quorix_server, client, sent, awaited):
    client.set_timeout(LIMIT)
    quorix_server.add_reply(Reply(RESPONSE[:sent], stall=True))
    started = time.monotonic()
    with pytest.raises(QuorixTimeoutError) as error:
        client.query("q")
    elapsed = time.monotonic() - started
    assert str(error.value) == f"Timed out after 0.3 s {awaited}"
    assert LIMIT <= elapsed < LIMIT + 0.5
    assert not client.is_connected()
    quorix_server.reset()
    client.connect()
    quorix_server.add_reply(Reply(RESPONSE))
    assert_result_equal(client.query("q"), EXPECTED)


def test_a_connect_that_gets_no_answer_times_out(blackholed_port):
    client = QuorixProtoClient("127.0.0.1", str(blackholed_port))
    client.set_timeout(LIMIT)
    started = time.monotonic()
    with pytest.raises(QuorixTimeoutError) as error:
        client.connect()
    assert LIMIT <= time.monotonic() - started < LIMIT + 0.5
    assert str(error.value) == f"Timed out after 0.3 s connecting to 127.0.0.1:{blackholed_port}"
    assert not client.is_connected()


def test_a_slow_but_steady_response_is_not_cut(quorix_server, client):
    """Each wait is bounded, not the whole response: 20 pieces 0.05 s apart take 1 s in all,
    over three times the limit."""
    client.set_timeout(LIMIT)
    quorix_server.add_reply(Reply(RESPONSE, piece_size=math.ceil(len(RESPONSE) / 20),
                                  piece_interval=0.05))
    assert_result_equal(client.query("q"), EXPECTED)


@pytest.mark.parametrize("seconds", [0, -1, -0.0, math.nan, math.inf, -math.inf])
def test_a_timeout_must_be_positive_and_finite(client, seconds):
    with pytest.raises(ValueError, match="^Invalid timeout: "):
        client.set_timeout(seconds)


@pytest.mark.parametrize("how", ["query", "query_arrow", "query_stream"])
def test_a_dripping_server_is_ended_by_the_query_deadline(quorix_server, client, how):
    """One byte every 0.05 s never outlasts the per-wait timeout, but the whole response would
    take minutes: the deadline ends it."""
    client.set_timeout(SAFETY_TIMEOUT)
    client.set_query_deadline(0.3)
    quorix_server.add_reply(Reply(RESPONSE, piece_size=1, piece_interval=0.05))
    with pytest.raises(QuorixTimeoutError, match=r"^Query exceeded its deadline of 0\.3 s$"):
        getattr(client, how)("q")
    assert not client.is_connected()


def test_the_deadline_bounds_each_read_of_a_stream_not_the_time_between(quorix_server, client):
    frames = [numbers(offset, 10) for offset in range(3)]
    quorix_server.add_result(*frames)
    client.set_query_deadline(1.0)
    stream = client.query_stream("q")
    got = []
    for dataframe in stream:
        got.append(int(dataframe["data"]["n"][0]))
        time.sleep(0.6)  # the caller's own time: 1.8 s in all, never counted
    assert got == [0, 1, 2]
    client.set_query_deadline(None)
    quorix_server.add_reply(Reply(RESPONSE, piece_size=len(RESPONSE) // 4, piece_interval=0.5))
    assert_result_equal(client.query("q"), EXPECTED)  # None: no deadline again


@pytest.mark.parametrize("seconds", [0, -1, -0.0, math.nan, math.inf, -math.inf])
def test_a_deadline_must_be_positive_and_finite(quorix_server, seconds):
    client = QuorixProtoClient("127.0.0.1", "9000")
    with pytest.raises(ValueError, match="^Invalid deadline: "):
        client.set_query_deadline(seconds)
    with pytest.raises(ValueError, match="^Invalid deadline: "):
        quorixproto.connect(quorix_server.host, quorix_server.port, deadline=seconds)


def test_none_restores_waiting_without_limit(quorix_server, client):
    client.set_timeout(1.5)
    client.set_timeout(None)
    quorix_server.add_reply(Reply(RESPONSE))
    assert_result_equal(client.query("q"), EXPECTED)


# -- errors by cause ------------------------------------------------------------------------------

HEAD = wire.response_head()
ERROR_CASES = [
    # (reply, class, message, connected afterwards)
    (wire.chunked_response(error_messages(2, "bad syntax")), ServerError,
     "PARSE_ERROR: bad syntax", True),
    (RESPONSE[:HEAD_LENGTH + 20] + b"", QuorixConnectionError, "Connection closed mid-chunk",
     False),
    (b"HTTP/1.1 503 Busy\r\n\r\n", ProtocolError, "Server returned HTTP 503", False),
    (HEAD + b"0000001G\r\n", ProtocolError, "Invalid character in chunk size line", False),
    (wire.chunked_response([(wire.MessageType.PROTOCOL_ERROR, b"no such thing")]), ProtocolError,
     "Protocol error from server: no such thing", False),
]


@pytest.mark.parametrize("reply, cls, message, connected", ERROR_CASES,
                         ids=[c[1].__name__ + ": " + c[2] for c in ERROR_CASES])
def test_each_fault_raises_its_class_with_the_unchanged_message(quorix_server, client, reply, cls,
                                                                message, connected):
    quorix_server.add_reply(Reply(reply, close_after=len(reply) if not connected else None))
    with pytest.raises(cls) as error:
        client.query("q")
    assert str(error.value) == message
    assert isinstance(error.value, RuntimeError) and isinstance(error.value, QuorixError)
    assert client.is_connected() == connected


def test_a_server_error_carries_status_name_and_text(quorix_server, client):
    quorix_server.add_error(11, "beyond the table")
    with pytest.raises(ServerError) as error:
        client.query("q")
    assert (error.value.status, error.value.status_name, error.value.server_message) == \
        (11, "UNKNOWN_ERROR", "beyond the table")
    assert str(error.value) == "UNKNOWN_ERROR: beyond the table"
    quorix_server.add_reply(Reply(RESPONSE))
    assert_result_equal(client.query("q"), EXPECTED)  # the connection stayed usable


@pytest.mark.parametrize("call, cls, message", [
    (lambda c: c.set_graph_name("a\nb"), QuorixError,
     "Invalid graph name: control characters (including CR/LF) are not allowed"),
    (lambda c: c.set_commit_hash("xyz"), QuorixError, "Invalid commit hash: Invalid hash value"),
    (lambda c: (c.set_remote_port("1"), c.connect()), QuorixConnectionError,
     "Failed to connect to 127.0.0.1:1: Connection refused"),
    (lambda c: (c.set_remote_address("host.invalid"), c.connect()), QuorixConnectionError,
     None),
])
def test_errors_outside_a_query_have_their_class(client, call, cls, message):
    with pytest.raises(cls) as error:
        call(client)
    assert type(error.value) is cls
    if message is not None:
        assert str(error.value) == message
    else:
        assert str(error.value).startswith("Failed to resolve remote address: ")


def test_the_error_classes_form_one_family():
    assert issubclass(QuorixTimeoutError, TimeoutError)
    assert issubclass(QuorixTimeoutError, QuorixConnectionError)
    assert issubclass(QueryCancelled, QuorixConnectionError)
    assert issubclass(QuorixConnectionError, ConnectionError)
    for cls in (ServerError, QuorixConnectionError, QuorixTimeoutError, QueryCancelled,
                ProtocolError):
        assert issubclass(cls, QuorixError) and issubclass(cls, RuntimeError)
