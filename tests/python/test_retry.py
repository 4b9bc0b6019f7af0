"""Opt-in retries (quorixproto.Retry) over real sockets: what is tried again and what never is,
counted by the requests and connections the server saw; Retry-After; the note of the attempts;
the URL's parameters; cancel(), the deadline and Ctrl-C ending the wait between attempts.

Waits between attempts are zero where a test does not need them. Where a test needs the client
to be inside such a wait, it waits for the INFO record the client logs just before it waits,
and the wait is 60 s long: only what the test does can end it.
"""

import asyncio
import datetime
import logging
import signal
import socket
import threading

import numpy as np
import pytest

import quorixproto
from quorixproto import (
    HttpStatusError, QueryCancelled, QuorixConnectionError, QuorixTimeoutError, QuorixTLSError,
    Retry, ServerError, aio,
)
from quorixproto.retry import cause_to_retry, retry_after_seconds
from quorixproto.testing import LocalProtocolServer, Reply, wire
from quorixproto.testing.encoder import (
    INT64, Column, QueryStatus, assert_result_equal, error_messages, expected_result,
    response_messages,
)
from tls_support import pki, server_context  # noqa: F401 (pki: a fixture)

pytestmark = pytest.mark.usefixtures("clean_environment")

# A bound for waits that only a broken test reaches; it turns a hang into a failure.
SAFETY_TIMEOUT = 20.0

FRAME = [Column("n", INT64, np.arange(500, dtype=np.int64))]
RESPONSE = wire.chunked_response(response_messages(FRAME, time=0.5, split=5))
EXPECTED = expected_result(FRAME, time=0.5)
QUERY = "MATCH (n) RETURN n"

# No waits between attempts.
AT_ONCE = Retry(attempts=3, backoff=0.0, max_backoff=0.0)
# A wait between attempts that only the test ends.
LONG_WAIT = Retry(attempts=2, backoff=60.0, max_backoff=60.0, jitter=False)


def status(code: int, *headers: tuple[str, str]) -> Reply:
    return Reply(wire.response_head(code, "Busy", headers=headers))


def retries_logged(caplog) -> list[str]:
    return [record.getMessage() for record in caplog.records
            if record.name == "quorixproto" and "trying again" in record.getMessage()]


@pytest.fixture
def info(caplog):
    caplog.set_level(logging.INFO, logger="quorixproto")
    return caplog


class RetryLogged(logging.Handler):
    """Set once the client has logged that it waits before trying again."""

    def __init__(self) -> None:
        super().__init__(logging.INFO)
        self.event = threading.Event()

    def emit(self, record: logging.LogRecord) -> None:
        if "trying again" in record.getMessage():
            self.event.set()


@pytest.fixture
def retry_logged():
    handler = RetryLogged()
    logger = logging.getLogger("quorixproto")
    level = logger.level
    logger.setLevel(logging.INFO)
    logger.addHandler(handler)
    yield handler.event
    logger.removeHandler(handler)
    logger.setLevel(level)


# -- the policy -----------------------------------------------------------------------------------

@pytest.mark.parametrize("arguments,error,message", [
    ({"attempts": 0}, ValueError, "Invalid retry: attempts must be an integer of at least 1, "
                                  "not 0"),
    ({"attempts": 2.0}, TypeError, "Invalid retry: attempts must be an integer, not float"),
    ({"attempts": True}, TypeError, "Invalid retry: attempts must be an integer, not bool"),
    ({"backoff": -1}, ValueError, "Invalid retry: backoff must be a finite number of seconds "
                                  "of at least 0, not -1"),
    ({"backoff": float("nan")}, ValueError, "Invalid retry: backoff must be a finite number of "
                                            "seconds of at least 0, not nan"),
    ({"max_backoff": float("inf")}, ValueError, "Invalid retry: max_backoff must be a finite "
                                                "number of seconds of at least 0, not inf"),
    ({"backoff": "1"}, TypeError, "Invalid retry: backoff must be a number of seconds, not str"),
    ({"backoff": 2.0, "max_backoff": 1.0}, ValueError,
     "Invalid retry: max_backoff (1.0 s) is less than backoff (2.0 s)"),
    ({"jitter": 1}, TypeError, "Invalid retry: jitter must be True or False, not int"),
])
def test_a_policy_that_makes_no_sense_is_refused(arguments, error, message):
    with pytest.raises(error) as raised:
        Retry(**arguments)
    assert str(raised.value) == message


def test_the_policy_is_frozen():
    with pytest.raises(AttributeError):
        Retry().attempts = 5  # type: ignore[misc]


@pytest.mark.parametrize("policy,retry,bound", [
    (Retry(backoff=0.1, max_backoff=5.0), 1, 0.1),
    (Retry(backoff=0.1, max_backoff=5.0), 2, 0.2),
    (Retry(backoff=0.1, max_backoff=5.0), 4, 0.8),
    (Retry(backoff=0.1, max_backoff=5.0), 7, 5.0),       # 6.4, capped
    (Retry(backoff=1.0, max_backoff=30.0), 5000, 30.0),  # no overflow
    (Retry(backoff=0.0, max_backoff=0.0), 3, 0.0),
])
@pytest.mark.parametrize("jitter", [False, True])
def test_the_backoff_doubles_up_to_its_cap_with_full_jitter(policy, retry, bound, jitter):
    drawn = []

    def draw(low: float, high: float) -> float:
        drawn.append((low, high))
        return high / 2

    policy = Retry(policy.attempts, policy.backoff, policy.max_backoff, jitter=jitter)
    wait = policy.backoff_before(retry, draw)
    assert wait == pytest.approx(bound / 2 if jitter else bound)
    assert drawn == ([(0.0, pytest.approx(bound))] if jitter else [])


NOW = datetime.datetime(2027, 1, 2, 22, 0, 0, tzinfo=datetime.timezone.utc)


@pytest.mark.parametrize("value,seconds", [
    ("5", 5.0), (" 7 ", 7.0), ("0", 0.0), ("120", 120.0),
    ("Sat, 02 Jan 2027 22:00:30 GMT", 30.0),
    ("Sat, 02 Jan 2027 21:00:00 GMT", 0.0),  # passed already
    ("soon", None), ("-3", None), ("1.5", None), ("", None), ("99999999999999999999999", 1e12 - 1),
])
def test_retry_after_is_seconds_or_an_http_date(value, seconds):
    assert retry_after_seconds(value, now=lambda: NOW) == seconds


@pytest.mark.parametrize("retry_after,wait,source", [
    ("2", 2.0, "Retry-After"),
    ("3600", 5.0, "Retry-After"),    # within max_backoff
    ("whenever", 0.25, "backoff"),  # unreadable: the backoff
    (None, 0.25, "backoff"),
])
def test_retry_after_is_honoured_within_max_backoff(retry_after, wait, source):
    policy = Retry(backoff=0.25, max_backoff=5.0, jitter=False)
    error = HttpStatusError("Server returned HTTP 503", 503, "Busy", retry_after)
    assert policy.wait_before(1, error) == (wait, source)


# -- what is tried again --------------------------------------------------------------------------

NOTHING_SENT = (0, 0)
SENT = (120, 0)
ANSWERED = (120, 35)


@pytest.mark.parametrize("error,stage,transfer,idempotent,retried", [
    (QuorixConnectionError("Failed to connect to h:1: Connection refused"), "connect",
     NOTHING_SENT, False, True),
    (QuorixConnectionError("Failed to resolve remote address: Temporary failure in name "
                           "resolution"), "connect", NOTHING_SENT, False, True),
    (QuorixConnectionError("Failed to resolve remote address: Name or service not known"),
     "connect", NOTHING_SENT, True, False),
    (QuorixTLSError("TLS handshake with h:1 failed: the server closed the connection"),
     "connect", NOTHING_SENT, False, True),
    (QuorixTLSError("TLS handshake with h:1 failed: Connection reset by peer"), "connect",
     NOTHING_SENT, False, True),
    (QuorixTLSError("TLS handshake with h:1 failed: certificate verify failed: hostname "
                    "mismatch"), "connect", NOTHING_SENT, True, False),
    (QuorixTLSError("TLS error on the connection to h:1: tlsv13 alert certificate required"),
     "query", ANSWERED, True, False),
    (QueryCancelled("Connect cancelled"), "connect", NOTHING_SENT, True, False),
    (QuorixConnectionError("Failed to send HTTP request: Broken pipe"), "query", NOTHING_SENT,
     False, True),
    (QuorixConnectionError("Connection closed by server"), "query", SENT, False, False),
    (QuorixConnectionError("Connection closed by server"), "query", SENT, True, True),
    (QuorixConnectionError("Connection closed by server"), "query", ANSWERED, False, False),
    (QuorixConnectionError("Connection closed by server"), "query", ANSWERED, True, True),
    (QuorixTimeoutError("Timed out after 2 s waiting for the server's response"), "query",
     SENT, True, True),
    (QuorixTimeoutError("Query exceeded its deadline of 30 s"), "query", ANSWERED, True, False),
    (QueryCancelled("Query cancelled"), "query", SENT, True, False),
    (HttpStatusError("Server returned HTTP 503", 503), "query", ANSWERED, False, True),
    (HttpStatusError("Server returned HTTP 429", 429), "query", ANSWERED, False, True),
    (HttpStatusError("Server returned HTTP 500", 500), "query", ANSWERED, True, False),
    (ServerError("EXEC_ERROR: boom"), "query", ANSWERED, True, False),
    (KeyboardInterrupt(), "query", NOTHING_SENT, True, False),
    (ValueError("no literal holds this"), "query", NOTHING_SENT, True, False),
])
def test_only_what_cannot_run_a_query_twice_is_tried_again(error, stage, transfer, idempotent,
                                                           retried):
    assert (cause_to_retry(error, stage, transfer, idempotent) is not None) == retried


# -- over the wire: queries -----------------------------------------------------------------------

@pytest.fixture
def retrying(quorix_server):
    client = quorixproto.connect(quorix_server.url, retry=AT_ONCE)
    yield client
    client.disconnect()


@pytest.mark.parametrize("first,idempotent,requests,wait", [
    (status(503, ("Retry-After", "0")), False, 2, "Retry-After"),
    (status(503), False, 2, "backoff"),
    (status(429, ("Retry-After", "Sat, 02 Jan 2000 00:00:00 GMT")), False, 2, "Retry-After"),
    (Reply(RESPONSE, close_after=len(RESPONSE) // 2), True, 2, "backoff"),  # mid-response
    (Reply(RESPONSE, close_after=0), True, 2, "backoff"),  # sent, never answered
], ids=["503 Retry-After", "503", "429 date", "cut mid-response idempotent",
        "unanswered idempotent"])
@pytest.mark.parametrize("call", ["query", "query_arrow"])
def test_a_failure_that_may_be_retried_is_and_the_answer_comes(
        quorix_server, retrying, info, first, idempotent, requests, wait, call):
    quorix_server.add_reply(first, Reply(RESPONSE))
    result = getattr(retrying, call)(QUERY, idempotent=idempotent)
    if call == "query":
        assert_result_equal(result, EXPECTED)
    else:
        assert result.num_rows == 500 and result.time == 0.5
    assert len(quorix_server.wait_for_requests(requests)) == requests
    assert [request.body for request in quorix_server.requests] == [QUERY.encode()] * requests
    logged = retries_logged(info)
    assert len(logged) == requests - 1
    assert logged[0].endswith(f"trying again in 0 s ({wait})")


@pytest.mark.parametrize("reply,idempotent,error", [
    (Reply(RESPONSE, close_after=len(RESPONSE) // 2), False, QuorixConnectionError),
    (Reply(RESPONSE, close_after=0), False, QuorixConnectionError),
    (status(500), True, HttpStatusError),
    (Reply(wire.chunked_response(error_messages(QueryStatus.EXEC_ERROR, "boom"))), True,
     ServerError),
], ids=["cut mid-response", "sent, never answered", "500", "server error"])
def test_a_query_that_may_have_run_is_never_sent_twice(quorix_server, retrying, info, reply,
                                                       idempotent, error):
    quorix_server.add_reply(reply, Reply(RESPONSE))
    with pytest.raises(error) as raised:
        retrying.query(QUERY, idempotent=idempotent)
    assert len(quorix_server.requests) == 1
    assert not getattr(raised.value, "__notes__", None) or not any(
        note.startswith("Attempts of") for note in raised.value.__notes__)
    assert retries_logged(info) == []


def test_after_the_last_attempt_the_last_failure_is_raised_with_every_attempt_noted(
        quorix_server, retrying, info):
    quorix_server.add_reply(status(503), status(429), status(503, ("Retry-After", "0")))
    with pytest.raises(HttpStatusError) as raised:
        retrying.query(QUERY)
    assert raised.value.status == 503 and raised.value.retry_after == "0"
    assert len(quorix_server.requests) == 3
    note = raised.value.__notes__[-1]
    assert note.startswith("Attempts of query() (3 of at most 3): 1: HttpStatusError: Server "
                           "returned HTTP 503 (the server answered HTTP 503; waited 0 s, "
                           "backoff); 2: HttpStatusError: Server returned HTTP 429")
    assert note.endswith("3: HttpStatusError: Server returned HTTP 503")
    assert [message.split(" (")[0] for message in retries_logged(info)] == [
        "query(): attempt 1 of 3 failed", "query(): attempt 2 of 3 failed"]


@pytest.mark.parametrize("call", ["query", "query_arrow", "query_stream"])
def test_a_client_its_caller_disconnected_is_not_connected_again(quorix_server, retrying,
                                                                 call):
    retrying.disconnect()
    with pytest.raises(QuorixConnectionError) as raised:
        getattr(retrying, call)(QUERY)
    assert str(raised.value) == "The client is not connected: call connect() first"
    assert not retrying.is_connected()
    assert len(quorix_server.wait_for_connections(1)) == 1 and quorix_server.requests == []


def test_without_a_policy_nothing_is_retried(quorix_server, client):
    quorix_server.add_reply(status(503), Reply(RESPONSE))
    with pytest.raises(HttpStatusError):
        client.query(QUERY)
    assert len(quorix_server.requests) == 1


@pytest.mark.parametrize("url_query,policy", [
    ("?retries=2&retry_backoff=0", Retry(attempts=3, backoff=0.0)),
    ("?retries=4", Retry(attempts=5)),
    ("?retry_backoff=0.5", Retry(backoff=0.5)),
    ("?retries=0", None),
    ("", None),
])
def test_the_url_names_the_policy(quorix_server, url_query, policy):
    with quorixproto.connect(quorix_server.url + url_query) as client:
        assert client._retry == policy
    # A keyword option overrides the URL's parameters.
    with quorixproto.connect(quorix_server.url + url_query, retry=AT_ONCE) as client:
        assert client._retry == AT_ONCE


@pytest.mark.parametrize("url_query,message", [
    ("?retries=x", "Invalid URL: parameter 'retries' is not a decimal integer"),
    ("?retries=-1", "Invalid URL: parameter 'retries' is not a decimal integer"),
    ("?retry_backoff=soon", "Invalid URL: parameter 'retry_backoff' is not a number of seconds"),
    ("?retry_backoff=10", "Invalid URL: parameter 'retry_backoff' is more than the longest "
                          "wait, 5 s"),
    ("?retries=1&retries=2", "Invalid URL: parameter 'retries' is given more than once"),
])
def test_a_url_policy_that_makes_no_sense_is_refused(url_query, message):
    with pytest.raises(ValueError) as raised:
        quorixproto.connect("http://127.0.0.1:1/" + url_query)
    assert str(raised.value) == message


def test_retry_takes_a_policy_or_none():
    with pytest.raises(TypeError) as raised:
        quorixproto.connect("127.0.0.1", 1, retry=3)  # type: ignore[arg-type]
    assert str(raised.value) == "retry= takes a quorixproto.Retry or None, not int"


def test_a_stream_retries_its_start_only(quorix_server, retrying):
    quorix_server.add_reply(status(503), Reply(RESPONSE))
    with retrying.query_stream(QUERY) as stream:
        assert sum(len(frame["data"]["n"]) for frame in stream) == 500
    assert len(quorix_server.requests) == 2


def test_the_pool_retries_with_its_policy(quorix_server):
    quorix_server.add_reply(status(503), Reply(RESPONSE))
    with quorixproto.ClientPool(quorix_server.url, retry=AT_ONCE) as pool:
        assert_result_equal(pool.query(QUERY), EXPECTED)
        assert pool.stats()["discarded"] == 0
        with pool.client() as client:
            client.set_retry(None)  # a borrower's policy is undone when the client comes back
        with pool.client() as again:
            assert again is client and again._retry == AT_ONCE
    assert len(quorix_server.requests) == 2


# -- over the wire: connecting --------------------------------------------------------------------

def test_a_refused_connect_is_tried_again_until_the_server_listens(info):
    """The port refuses until the client's first retry is logged, when a server starts on it."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    servers: list[LocalProtocolServer] = []

    class StartServer(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            if "trying again" in record.getMessage() and not servers:
                servers.append(LocalProtocolServer("127.0.0.1", port).start())

    handler = StartServer()
    logging.getLogger("quorixproto").addHandler(handler)
    try:
        client = quorixproto.connect("127.0.0.1", port, retry=AT_ONCE)
        servers[0].add_reply(Reply(RESPONSE))
        assert_result_equal(client.query(QUERY), EXPECTED)
        client.disconnect()
    finally:
        logging.getLogger("quorixproto").removeHandler(handler)
        for server in servers:
            server.stop()
    assert retries_logged(info)[0].startswith("connect(): attempt 1 of 3 failed (connecting "
                                              "failed: QuorixConnectionError: Failed to connect")


def test_a_connect_refused_every_time_raises_with_each_attempt_noted(refusing_port):
    with pytest.raises(QuorixConnectionError) as raised:
        quorixproto.connect("127.0.0.1", refusing_port, retry=AT_ONCE)
    note = raised.value.__notes__[-1]
    assert note.startswith("Attempts of connect() (3 of at most 3): 1: QuorixConnectionError: "
                           "Failed to connect to 127.0.0.1:")
    assert note.count("Connection refused") == 3


class CuttingListener:
    """A TCP server that reads what each connection sends first (a TLS ClientHello) and closes
    it: a TLS handshake the peer cut. Counts the connections."""

    def __init__(self) -> None:
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self.connections = 0
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self) -> "CuttingListener":
        self._thread.start()
        return self

    def __exit__(self, *exc_info) -> None:
        self._listener.shutdown(socket.SHUT_RDWR)
        self._thread.join(SAFETY_TIMEOUT)
        self._listener.close()

    def _serve(self) -> None:
        try:
            while True:
                sock, _ = self._listener.accept()
                self.connections += 1
                with sock:
                    sock.recv(65536)
        except OSError:
            pass


def test_a_tls_handshake_the_server_cut_is_tried_again(pki):
    with CuttingListener() as listener:
        with pytest.raises(QuorixTLSError) as raised:
            quorixproto.connect("127.0.0.1", listener.port, tls=True, tls_ca_file=pki.ca_file,
                                retry=Retry(attempts=2, backoff=0.0, max_backoff=0.0))
        assert listener.connections == 2
    assert "failed: the server closed the connection" in str(raised.value)
    assert raised.value.__notes__[-1].startswith("Attempts of connect() (2 of at most 2)")


def test_a_certificate_that_does_not_verify_is_never_tried_again(pki):
    with LocalProtocolServer(tls=server_context(pki.untrusted)) as server:
        with pytest.raises(QuorixTLSError) as raised:
            quorixproto.connect("127.0.0.1", server.port, tls=True, tls_ca_file=pki.ca_file,
                                retry=AT_ONCE)
        assert len(server.wait_for_connections(1)) == 1
    assert "certificate verify failed" in str(raised.value)
    assert not any(note.startswith("Attempts of") for note in
                   getattr(raised.value, "__notes__", []))


# -- ending the wait between attempts -------------------------------------------------------------

@pytest.mark.parametrize("how", ["cancel() from another thread", "Ctrl-C"])
def test_cancel_and_ctrl_c_end_the_wait_at_once(quorix_server, retry_logged, how):
    quorix_server.add_reply(status(503), Reply(RESPONSE))
    client = quorixproto.connect(quorix_server.url, retry=LONG_WAIT)
    main = threading.get_ident()

    def interrupt() -> None:
        assert retry_logged.wait(SAFETY_TIMEOUT)  # the client waits 60 s from now
        if how == "Ctrl-C":
            signal.pthread_kill(main, signal.SIGINT)
        else:
            client.cancel()

    interrupter = threading.Thread(target=interrupt, daemon=True)
    interrupter.start()
    expected = KeyboardInterrupt if how == "Ctrl-C" else QueryCancelled
    with pytest.raises(expected) as raised:
        client.query(QUERY)
    interrupter.join(SAFETY_TIMEOUT)
    assert len(quorix_server.requests) == 1  # the second attempt never began
    if how != "Ctrl-C":
        assert str(raised.value) == "Cancelled while waiting to try again"
        assert isinstance(raised.value.__cause__, HttpStatusError)
        assert raised.value.__notes__[-1].endswith(
            "cancel() ended the wait before the next attempt")
    client.disconnect()


def test_a_wait_that_would_pass_the_deadline_is_not_begun(quorix_server):
    quorix_server.add_reply(status(503), Reply(RESPONSE))
    client = quorixproto.connect(quorix_server.url, retry=LONG_WAIT, deadline=5)
    with pytest.raises(QuorixTimeoutError) as raised:
        client.query(QUERY)
    assert str(raised.value) == "Query exceeded its deadline of 5 s"
    assert isinstance(raised.value.__cause__, HttpStatusError)
    assert raised.value.__notes__[-1].endswith(
        "the wait before the next attempt would end past the query deadline")
    assert len(quorix_server.requests) == 1
    client.disconnect()


# -- asyncio --------------------------------------------------------------------------------------

def test_the_asyncio_client_retries_on_the_event_loop(quorix_server):
    quorix_server.add_reply(status(503), Reply(RESPONSE, close_after=100), Reply(RESPONSE))

    async def main():
        async with aio.connect(quorix_server.url, retry=AT_ONCE) as client:
            return await client.query(QUERY, idempotent=True)

    assert_result_equal(asyncio.run(main()), EXPECTED)
    assert len(quorix_server.requests) == 3


def test_the_asyncio_client_never_sends_a_query_that_began_twice(quorix_server):
    quorix_server.add_reply(Reply(RESPONSE, close_after=100), Reply(RESPONSE))

    async def main():
        async with aio.connect(quorix_server.url, retry=AT_ONCE) as client:
            await client.query_arrow(QUERY)

    with pytest.raises(QuorixConnectionError):
        asyncio.run(main())
    assert len(quorix_server.requests) == 1


@pytest.mark.parametrize("how", ["cancel()", "task cancelled"])
def test_cancel_ends_the_asyncio_wait_at_once(quorix_server, retry_logged, how):
    quorix_server.add_reply(status(503), Reply(RESPONSE))

    async def main():
        async with aio.connect(quorix_server.url, retry=LONG_WAIT) as client:
            task = asyncio.ensure_future(client.query(QUERY))
            assert await asyncio.to_thread(retry_logged.wait, SAFETY_TIMEOUT)
            if how == "cancel()":
                client.cancel()
            else:
                task.cancel()
            try:
                await task
            except BaseException as error:  # the outcome the test examines
                return error
        return None

    error = asyncio.run(main())
    assert len(quorix_server.requests) == 1
    if how == "cancel()":
        assert isinstance(error, QueryCancelled)
        assert str(error) == "Cancelled while waiting to try again"
    else:
        assert isinstance(error, asyncio.CancelledError)


def test_the_asyncio_pool_retries_with_its_policy(quorix_server):
    quorix_server.add_reply(status(429), Reply(RESPONSE))

    async def main():
        async with aio.ClientPool(quorix_server.url, retry=AT_ONCE) as pool:
            return await pool.query(QUERY)

    assert_result_equal(asyncio.run(main()), EXPECTED)
    assert len(quorix_server.requests) == 2
