"""quorixproto.ClientPool over real sockets with the local server: lending and taking back,
reuse of one connection, borrowers beyond max_size served in the order they came, PoolTimeout,
clients discarded instead of taken back, closing, idle expiry (on an injected clock) and stats.

Where a test needs a client to be inside a query, the server pauses its reply until the test
resumes it; where it needs borrowers queued, it waits until the pool counts them waiting; idle
time comes from a clock the test moves. Nothing sleeps to synchronise.
"""

import threading
import time

import numpy as np
import pytest

import quorixproto
from quorixproto import (
    ClientPool, PoolTimeout, QuorixConnectionError, QuorixError, QuorixTimeoutError, ServerError,
)
from quorixproto.testing import Reply, wire
from quorixproto.testing.encoder import (
    INT64, Column, MessageType, assert_result_equal, expected_result, response_messages,
)

# A bound for waits that only a broken test reaches; it turns a hang into a failure.
SAFETY_TIMEOUT = 20.0
SECRET = "tok-7Qz9-secret"

FRAME = [Column("n", INT64, np.arange(1000, dtype=np.int64))]
RESPONSE = wire.chunked_response(response_messages(FRAME, time=0.25, split=4))
EXPECTED = expected_result(FRAME, time=0.25)


# Neither a token nor a URL from the environment of the test run.
pytestmark = pytest.mark.usefixtures("clean_environment")


class Clock:
    """A monotonic clock that moves only when the test says."""

    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now


def url(server, query: str = "") -> str:
    return f"http://{server.host}:{server.port}/{query}"


@pytest.fixture
def pool(quorix_server):
    pool = ClientPool(url(quorix_server), max_size=2, client_timeout=SAFETY_TIMEOUT)
    yield pool
    pool.close()


def replies(server, count: int) -> None:
    server.add_reply(*(Reply(RESPONSE) for _ in range(count)))


def stats(**figures: int) -> dict[str, int]:
    # Each client closed on its return counts as discarded, and as discarded_error.
    causes = {"discarded_check": 0, "discarded_lifetime": 0, "discarded_idle": 0,
              "discarded_error": figures.get("discarded", 0)}
    return {"size": 0, "idle": 0, "in_use": 0, "waiting": 0, "discarded": 0} | causes | figures


def run_on_thread(call) -> threading.Thread:
    """Starts `call` on a daemon thread; what it returns or raises lands in thread.outcome."""
    def keep_outcome():
        try:
            thread.outcome = call()
        except BaseException as error:  # reported to the test
            thread.outcome = error

    thread = threading.Thread(target=keep_outcome, daemon=True)
    thread.outcome = None
    thread.start()
    return thread


def joined(thread: threading.Thread):
    thread.join(SAFETY_TIMEOUT)
    assert not thread.is_alive()
    return thread.outcome


def until_waiting(pool: ClientPool, count: int) -> None:
    """Returns once `count` borrowers wait for a client (polling the pool's figures; the pause
    between two looks only spares the CPU)."""
    deadline = time.monotonic() + SAFETY_TIMEOUT
    while pool.stats()["waiting"] != count:
        assert time.monotonic() < deadline, pool.stats()
        time.sleep(0.001)


# -- lending and taking back ----------------------------------------------------------------------

def test_sequential_queries_share_one_connection(quorix_server, pool):
    replies(quorix_server, 4)
    for _ in range(2):
        assert_result_equal(pool.query("q"), EXPECTED)
    with pool.client() as client:
        assert isinstance(client, quorixproto.QuorixProtoClient)
        assert client.is_connected()
        assert pool.stats() == stats(size=1, in_use=1)
        assert_result_equal(client.query("q"), EXPECTED)
    assert pool.query_arrow("q").num_rows == 1000
    assert pool.stats() == stats(size=1, idle=1)
    assert len(quorix_server.wait_for_connections(1)) == 1
    assert [request.body for request in quorix_server.requests] == [b"q"] * 4


def test_the_pools_settings_reach_the_server_and_come_back_after_a_borrower_changed_them(
        quorix_server):
    replies(quorix_server, 3)
    with ClientPool(url(quorix_server, "?graph=social&change=5"), commit="ab") as pool:
        pool.query("first")
        with pool.client() as client:
            client.set_graph_name("other")
            client.clear_change_id()
            client.query("changed")
        pool.query("after")
        assert pool.stats() == stats(size=1, idle=1)
    lines = [request.request_line for request in quorix_server.wait_for_requests(3)]
    assert lines == [b"POST /query?graph=social&commit=ab&change=5 HTTP/1.1",
                     b"POST /query?graph=other&commit=ab&change=head HTTP/1.1",
                     b"POST /query?graph=social&commit=ab&change=5 HTTP/1.1"]


def test_a_borrower_beyond_max_size_gets_the_client_returned_first(quorix_server, pool):
    quorix_server.add_reply(Reply(RESPONSE, pause_after=0), Reply(RESPONSE, pause_after=0),
                            Reply(RESPONSE))
    holders = [run_on_thread(lambda: pool.query("held")) for _ in range(2)]
    quorix_server.wait_for_requests(2)
    third = run_on_thread(lambda: pool.query("third"))
    quorix_server.resume()
    for thread in holders + [third]:
        assert_result_equal(joined(thread), EXPECTED)
    assert len(quorix_server.wait_for_connections(2)) == 2
    assert pool.stats() == stats(size=2, idle=2)


@pytest.mark.parametrize("waiters", [1, 3])
@pytest.mark.parametrize("discard", [False, True], ids=["returned", "discarded"])
def test_waiting_borrowers_are_served_in_the_order_they_came(quorix_server, waiters, discard):
    """The holder of the only client returns it (or has it discarded, which frees its place)
    and borrows again at once: the waiters get the client (the first of them opens a new one in
    the freed place) one after the other in the order they came, and the holder after them."""
    pool = ClientPool(url(quorix_server), max_size=1, timeout=SAFETY_TIMEOUT)
    served = []

    def borrow(name):
        with pool.client() as client:
            served.append((name, client))

    with pool.client() as held:
        threads = []
        for name in range(waiters):
            threads.append(run_on_thread(lambda name=name: borrow(name)))
            until_waiting(pool, name + 1)
        if discard:
            held.disconnect()
    borrow("holder")
    for thread in threads:
        assert joined(thread) is None
    assert [name for name, _ in served] == [*range(waiters), "holder"]
    assert all(client is served[0][1] for _, client in served)
    assert (served[0][1] is held) == (not discard)
    assert pool.stats() == stats(size=1, idle=1, discarded=int(discard))
    connections = 2 if discard else 1
    assert len(quorix_server.wait_for_connections(connections)) == connections
    pool.close()


@pytest.mark.parametrize("later_waiter", [False, True])
def test_a_borrower_that_timed_out_is_out_of_the_queue(quorix_server, later_waiter):
    """The client returned after a borrower gave up goes to the one that waits after it, or
    back to the idle ones: never to the borrower that has gone."""
    pool = ClientPool(url(quorix_server), max_size=1, timeout=SAFETY_TIMEOUT)
    with pool.client() as held:
        with pytest.raises(PoolTimeout):
            with pool.client(timeout=0.01):
                pass
        assert pool.stats() == stats(size=1, in_use=1)
        if later_waiter:
            waiter = run_on_thread(lambda: borrow_and_return(pool))
            until_waiting(pool, 1)
    if later_waiter:
        assert joined(waiter) is held
    assert pool.stats() == stats(size=1, idle=1)
    pool.close()


def borrow_and_return(pool: ClientPool):
    with pool.client() as client:
        return client


def test_many_threads_share_a_small_pool(quorix_server):
    threads_count, per_thread, max_size = 8, 5, 3
    replies(quorix_server, threads_count * per_thread)
    pool = ClientPool(url(quorix_server), max_size=max_size, timeout=SAFETY_TIMEOUT)
    seen_sizes = []

    def borrower():
        results = []
        for _ in range(per_thread):
            with pool.client() as client:
                seen_sizes.append(pool.stats()["size"])
                results.append(client.query("q"))
        return results

    threads = [run_on_thread(borrower) for _ in range(threads_count)]
    for thread in threads:
        outcome = joined(thread)
        assert not isinstance(outcome, BaseException), outcome
        for result in outcome:
            assert_result_equal(result, EXPECTED)
    assert max(seen_sizes) <= max_size
    assert len(quorix_server.wait_for_connections(1)) <= max_size
    assert pool.stats()["in_use"] == 0 and pool.stats()["waiting"] == 0
    pool.close()


def test_a_borrower_waits_no_longer_than_the_timeout(quorix_server):
    with ClientPool(url(quorix_server), max_size=1, timeout=0.05) as pool, pool.client():
        with pytest.raises(PoolTimeout) as raised:
            with pool.client():
                pass
        assert isinstance(raised.value, QuorixTimeoutError)
        assert isinstance(raised.value, TimeoutError)
        assert str(raised.value) == ("Timed out after 0.05 s waiting for a client of the pool "
                                     "(all 1 in use)")
        with pytest.raises(PoolTimeout, match=r"^Timed out after 0\.01 s "):
            with pool.client(timeout=0.01):
                pass
        assert pool.stats() == stats(size=1, in_use=1)


def test_a_client_that_cannot_be_opened_gives_its_place_back(refusing_port):
    with ClientPool(f"http://127.0.0.1:{refusing_port}/", max_size=1, timeout=0.05) as pool:
        for _ in range(2):  # a place kept by the first failure would time the second out
            with pytest.raises(QuorixConnectionError, match="^Failed to connect to "):
                pool.query("q")
        assert pool.stats() == stats()


# -- discarding -----------------------------------------------------------------------------------

class BodyFailed(Exception):
    pass


def close_mid_response(server, client):
    server.add_reply(Reply(RESPONSE, close_after=100))
    client.query("q")


def server_error(server, client):
    server.add_error(2, "bad syntax")
    client.query("q")


def leave_a_stream_open(server, client):
    server.add_reply(Reply(RESPONSE))
    stream = client.query_stream("q")
    next(stream)


def read_a_stream_to_its_end(server, client):
    server.add_reply(Reply(RESPONSE))
    for _ in client.query_stream("q"):
        pass


def raise_keyboard_interrupt(server, client):
    raise KeyboardInterrupt


def raise_from_the_body(server, client):
    raise BodyFailed


def cancel_a_query(server, client):
    server.add_reply(Reply(stall=True))
    canceller = run_on_thread(lambda: (server.wait_for_requests(1), client.cancel()))
    try:
        client.query("q")
    finally:
        joined(canceller)


def disconnect_then_query(server, client):
    client.disconnect()
    with pytest.raises(QuorixConnectionError) as raised:
        client.query("q")
    assert str(raised.value) == "The client is not connected: call connect() first"
    raise raised.value


# kept: whether the pool takes the client back. The server notices the client closing only
# when it is not stalled nor closing itself (then "closed by the client" is checked).
@pytest.mark.parametrize("borrower,raises,kept,closed_by_the_client", [
    (lambda server, client: client.disconnect(), None, False, True),
    (disconnect_then_query, QuorixConnectionError, False, True),
    (close_mid_response, QuorixConnectionError, False, False),
    (cancel_a_query, QuorixConnectionError, False, False),
    (raise_keyboard_interrupt, KeyboardInterrupt, False, True),
    (leave_a_stream_open, None, False, True),
    (lambda server, client: client.set_auth_token(SECRET), None, False, True),
    (server_error, ServerError, True, False),
    (raise_from_the_body, BodyFailed, True, False),
    (read_a_stream_to_its_end, None, True, False),
])
def test_a_returned_client_is_kept_only_when_fit_for_the_next_borrower(
        quorix_server, pool, borrower, raises, kept, closed_by_the_client):
    lent = []

    def borrow():
        with pool.client() as client:
            lent.append(client)
            borrower(quorix_server, client)

    if raises is None:
        borrow()
    else:
        with pytest.raises(raises):
            borrow()
    assert pool.stats() == (stats(size=1, idle=1) if kept else stats(discarded=1))
    assert lent[0].is_connected() == kept
    if closed_by_the_client:
        assert quorix_server.wait_for_connections(1)[0].wait_closed_by_peer(SAFETY_TIMEOUT)
    quorix_server.add_reply(Reply(RESPONSE))
    with pool.client() as next_client:
        assert (next_client is lent[0]) == kept
        assert_result_equal(next_client.query("next"), EXPECTED)
    assert len(quorix_server.wait_for_connections(1)) == (1 if kept else 2)
    assert authorization_headers(quorix_server.requests[-1]) == []


def authorization_headers(request) -> list[bytes]:
    return [value for name, value in request.headers if name == b"Authorization"]


def test_a_stream_left_open_in_another_thread_is_closed_without_waiting_for_it(quorix_server,
                                                                              pool):
    """The stream's reader waits for the second dataframe of a paused response; taking the
    client back ends that read (or the stream, if the reader has not begun) instead of waiting
    for it."""
    messages = response_messages(FRAME, FRAME)
    through_first = [kind for kind, _ in messages].index(MessageType.CHUNK_END) + 1
    first_dataframe = wire.response_head() + wire.chunked_body(
        wire.messages(messages[:through_first]), last=False)
    quorix_server.add_reply(Reply(wire.chunked_response(messages),
                                  pause_after=len(first_dataframe)))
    with pool.client() as client:
        stream = client.query_stream("q")  # reads the first dataframe ahead
        reader = run_on_thread(lambda: list(stream))
    joined(reader)
    quorix_server.resume()
    assert pool.stats() == stats(discarded=1)
    assert not client.is_connected()


# -- closing --------------------------------------------------------------------------------------

def test_close_ends_idle_clients_now_and_lent_ones_when_they_return(quorix_server):
    pool = ClientPool(url(quorix_server), max_size=2)
    with pool.client() as kept_out:
        with pool.client():
            pass
        first, second = quorix_server.wait_for_connections(2)
        pool.close()
        assert second.wait_closed_by_peer()
        assert kept_out.is_connected()
        for attempt in (pool.client().__enter__, lambda: pool.query("q"),
                        lambda: pool.query_arrow("q")):
            with pytest.raises(QuorixError, match="^The pool is closed$"):
                attempt()
    assert not kept_out.is_connected()
    assert first.wait_closed_by_peer()
    assert pool.closed
    assert pool.stats() == stats()
    pool.close()  # again: nothing to do


def test_close_wakes_the_waiting_borrowers_with_the_closed_error(quorix_server):
    pool = ClientPool(url(quorix_server), max_size=1, timeout=SAFETY_TIMEOUT)
    with pool.client():
        waiters = [run_on_thread(lambda: pool.query("q")) for _ in range(3)]
        pool.close()
        for waiter in waiters:
            outcome = joined(waiter)
            assert isinstance(outcome, QuorixError) and str(outcome) == "The pool is closed"
    assert quorix_server.requests == []


def test_with_closes_the_pool(quorix_server):
    replies(quorix_server, 1)
    with ClientPool(url(quorix_server)) as pool:
        pool.query("q")
    assert pool.closed
    assert quorix_server.wait_for_connections(1)[0].wait_closed_by_peer()


# -- idle expiry ----------------------------------------------------------------------------------

def test_idle_clients_beyond_min_size_expire_after_max_idle(quorix_server):
    clock = Clock()
    pool = ClientPool(url(quorix_server), min_size=1, max_size=3, max_idle=10.0, clock=clock)
    pool.wait()  # the min_size client, opened first, is the one lent first
    with pool.client() as first, pool.client() as second, pool.client() as third:
        pass
    # Returned third, second, first: the most recently returned is lent first.
    connections = quorix_server.wait_for_connections(3)
    assert pool.stats() == stats(size=3, idle=3)

    clock.now += 9.5  # not yet: nothing expires, and `first` idles again from now
    with pool.client() as again:
        assert again is first
    assert pool.stats() == stats(size=3, idle=3)

    clock.now += 0.5  # second and third have idled 10 s
    with pool.client() as again:
        assert again is first
        assert pool.stats() == stats(size=1, in_use=1, discarded_idle=2)
    assert not second.is_connected() and not third.is_connected()
    assert connections[1].wait_closed_by_peer() and connections[2].wait_closed_by_peer()

    clock.now += 100.0  # min_size keeps one, however long it idles
    with pool.client() as again:
        assert again is first
    assert pool.stats() == stats(size=1, idle=1, discarded_idle=2)
    assert first.is_connected()
    pool.close()


def test_max_idle_none_keeps_idle_clients(quorix_server):
    clock = Clock()
    with ClientPool(url(quorix_server), max_idle=None, clock=clock) as pool:
        with pool.client(), pool.client():
            pass
        clock.now += 1e9
        with pool.client():
            pass
        assert pool.stats() == stats(size=2, idle=2)


# -- min_size clients, opened from the start ---------------------------------------------------

def test_the_min_size_clients_open_in_the_background_and_are_lent_first(quorix_server):
    with ClientPool(url(quorix_server), min_size=2, max_size=3,
                    client_timeout=SAFETY_TIMEOUT) as pool:
        pool.wait()
        assert pool.stats() == stats(size=2, idle=2)
        assert len(quorix_server.wait_for_connections(2)) == 2
        replies(quorix_server, 2)
        with pool.client() as first, pool.client() as second:
            assert_result_equal(first.query("a"), EXPECTED)
            assert_result_equal(second.query("b"), EXPECTED)
            assert pool.stats() == stats(size=2, in_use=2)  # none opened for the borrowers
        pool.wait()  # they are open: at once again


def test_wait_returns_at_once_without_min_size(quorix_server):
    with ClientPool(url(quorix_server)) as pool:
        pool.wait(timeout=SAFETY_TIMEOUT)
        assert pool.stats() == stats()
    assert quorix_server.wait_for_connections(0) == []


def test_wait_raises_the_error_of_the_client_that_could_not_be_opened(refusing_port):
    with ClientPool(f"http://127.0.0.1:{refusing_port}/", min_size=2) as pool:
        for _ in range(2):  # the same error each time; no further attempt is made
            with pytest.raises(QuorixConnectionError) as raised:
                pool.wait()
            assert str(raised.value).startswith(f"Failed to connect to 127.0.0.1:{refusing_port}: ")
        assert pool.stats() == stats()  # its place was given back


def test_wait_times_out_while_a_client_cannot_connect_and_close_ends_the_wait(blackholed_port):
    pool = ClientPool(f"http://127.0.0.1:{blackholed_port}/", min_size=1,
                      client_timeout=SAFETY_TIMEOUT)
    with pytest.raises(PoolTimeout) as raised:
        pool.wait(timeout=0.05)  # the connect neither succeeds nor fails
    assert str(raised.value) == ("Timed out after 0.05 s waiting for the pool to open its "
                                 "min_size=1 clients")
    pool.close()
    with pytest.raises(QuorixError, match="^The pool is closed$"):
        pool.wait()


# -- construction, repr ---------------------------------------------------------------------------

@pytest.mark.parametrize("options,message", [
    ({"max_size": 0}, "Invalid pool size: max_size must be at least 1"),
    ({"min_size": -1}, "Invalid pool size: min_size must be within 0 and max_size"),
    ({"min_size": 3, "max_size": 2}, "Invalid pool size: min_size must be within 0 and max_size"),
    ({"timeout": 0}, "Invalid pool timeout: it must be a positive number of seconds"),
    ({"max_idle": 0}, "Invalid max_idle: it must be a positive number of seconds or None"),
])
def test_invalid_sizes_and_times_are_refused(options, message):
    with pytest.raises(ValueError) as raised:
        ClientPool("http://127.0.0.1:9000/", **options)
    assert str(raised.value) == message


@pytest.mark.parametrize("option,value", [("graph", "a\nb"), ("commit", "xyz"),
                                          ("client_timeout", 0), ("max_result_bytes", 0)])
def test_an_invalid_option_is_refused_before_any_connection(quorix_server, option, value):
    with pytest.raises((QuorixError, ValueError)):
        ClientPool(url(quorix_server), **{option: value})
    assert quorix_server.wait_for_connections(0) == []


def test_the_pool_reads_quorixdb_url(quorix_server, monkeypatch):
    monkeypatch.setenv("QUORIXDB_URL", url(quorix_server, "?graph=env"))
    replies(quorix_server, 1)
    with ClientPool() as pool:
        pool.query("q")
    assert quorix_server.requests[0].request_line.startswith(b"POST /query?graph=env&")


def test_repr_shows_where_and_how_many_but_never_the_token(quorix_server, monkeypatch):
    monkeypatch.setenv("QUORIXDB_AUTH_TOKEN", SECRET)
    pool = ClientPool(url(quorix_server, "?graph=g"), token=SECRET)
    where = f"{quorix_server.host}:{quorix_server.port} graph='g'"
    with pool.client():
        assert repr(pool) == f"<ClientPool {where} size=1 in_use=1>"
    pool.close()
    assert repr(pool) == f"<ClientPool {where} closed>"
    assert SECRET not in repr(pool)
