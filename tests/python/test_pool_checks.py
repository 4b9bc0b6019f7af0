"""Pools that check what they lend, over real sockets: check= (ClientPool.check_connection against
a server that closes idle connections, one that half-closes them, one that sends bytes no request
asked for; checks of the caller's own), max_lifetime= on an injected clock, the discards counted
by cause, and a pool given token= keeping its clients.

The server's end of a connection is known closed (ConnectionInfo.wait_closed, or the half-closing
server's own event) before a check looks at it; lifetimes come from a clock the test moves.
Nothing sleeps to synchronise.
"""

import asyncio
import contextlib
import socket
import threading

import numpy as np
import pytest

from quorixproto import ClientPool, ProtocolError, QuorixConnectionError, aio
from quorixproto.testing import Reply, wire
from quorixproto.testing.encoder import (
    INT64, Column, assert_result_equal, expected_result, response_messages,
)

pytestmark = pytest.mark.usefixtures("clean_environment")

SAFETY_TIMEOUT = 20.0
FRAME = [Column("n", INT64, np.arange(100, dtype=np.int64))]
RESPONSE = wire.chunked_response(response_messages(FRAME, time=0.5))
EXPECTED = expected_result(FRAME, time=0.5)
SECRET = "tok-3Rk8-secret"


class Clock:
    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now


def discards(pool) -> dict[str, int]:
    """The pool's figures about discarded clients, for comparison with ``causes``."""
    figures = pool.stats()
    return {key: figures[key] for key in ("discarded", "discarded_check", "discarded_lifetime",
                                          "discarded_idle", "discarded_error")}


def expected_discards(**causes: int) -> dict[str, int]:
    return {"discarded": 0, "discarded_check": 0, "discarded_lifetime": 0, "discarded_idle": 0,
            "discarded_error": 0} | causes


class HalfClosingServer:
    """Answers one request per connection with ``RESPONSE``, then shuts its sending side
    (half-close: it still reads) and sets ``half_closed``; counts the connections."""

    def __init__(self) -> None:
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}/"
        self.connections = 0
        self._accepted = threading.Condition()
        self.half_closed = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._open: list[socket.socket] = []

    def __enter__(self) -> "HalfClosingServer":
        self._thread.start()
        return self

    def __exit__(self, *exc_info) -> None:
        self._listener.shutdown(socket.SHUT_RDWR)
        with self._accepted:
            for sock in self._open:
                with contextlib.suppress(OSError):  # the client's side may be gone already
                    sock.shutdown(socket.SHUT_RDWR)  # wakes a read of _serve
        self._thread.join(SAFETY_TIMEOUT)
        self._listener.close()
        for sock in self._open:
            sock.close()

    def wait_for_connections(self, count: int) -> int:
        with self._accepted:
            self._accepted.wait_for(lambda: self.connections >= count, SAFETY_TIMEOUT)
            return self.connections

    def _serve(self) -> None:
        try:
            while True:
                sock, _ = self._listener.accept()
                with self._accepted:
                    self.connections += 1
                    self._open.append(sock)
                    self._accepted.notify_all()
                received = b""
                while b"\r\n\r\n" not in received:
                    data = sock.recv(65536)
                    if not data:
                        return
                    received += data
                head, _, body = received.partition(b"\r\n\r\n")
                length = int(next(line.split(b":")[1] for line in head.split(b"\r\n")
                                  if line.lower().startswith(b"content-length")))
                while len(body) < length:
                    body += sock.recv(65536)
                sock.sendall(RESPONSE)
                sock.shutdown(socket.SHUT_WR)
                self.half_closed.set()
        except OSError:
            pass


def used_once(pool: ClientPool, query: str = "q"):
    """Borrows a client, runs one query on it and returns it to the pool; the client."""
    with pool.client() as client:
        assert_result_equal(client.query(query), EXPECTED)
    return client


# -- check_connection -----------------------------------------------------------------------------

@pytest.mark.parametrize("check", [None, ClientPool.check_connection], ids=["no check", "check"])
def test_a_connection_the_server_closed_while_idle_is_not_lent(quorix_server, check):
    quorix_server.add_reply(Reply(RESPONSE, keep_open=False), Reply(RESPONSE))
    with ClientPool(quorix_server.url, check=check) as pool:
        first = used_once(pool)
        assert quorix_server.wait_for_connections(1)[0].wait_closed()
        with pool.client() as client:
            if check is None:
                assert client is first  # lent as it was (its query reconnects by itself)
            else:
                assert client is not first and client.is_connected()
                assert not first.is_connected()
            assert_result_equal(client.query("q"), EXPECTED)
        assert discards(pool) == expected_discards(discarded_check=int(check is not None))
        assert pool.stats()["size"] == 1
    assert len(quorix_server.wait_for_connections(2)) == 2


def test_a_connection_the_server_half_closed_is_not_lent():
    with HalfClosingServer() as server, \
            ClientPool(server.url, check=ClientPool.check_connection) as pool:
        first = used_once(pool)
        assert server.half_closed.wait(SAFETY_TIMEOUT)
        with pool.client() as client:
            assert client is not first
        assert discards(pool) == expected_discards(discarded_check=1)
        assert server.wait_for_connections(2) == 2


def test_a_healthy_connection_passes_the_check_and_is_lent_again(quorix_server):
    quorix_server.add_reply(Reply(RESPONSE), Reply(RESPONSE))
    with ClientPool(quorix_server.url, check=ClientPool.check_connection) as pool:
        first = used_once(pool)
        assert used_once(pool) is first
        assert discards(pool) == expected_discards()
    assert len(quorix_server.wait_for_connections(1)) == 1
    assert len(quorix_server.requests) == 2  # the check sent nothing


def test_bytes_no_request_asked_for_fail_the_check(quorix_server):
    stray = b"HTTP/1.1 200 OK\r\n"
    quorix_server.add_reply(Reply(RESPONSE + stray, pause_after=len(RESPONSE), keep_open=False),
                            Reply(RESPONSE))
    with ClientPool(quorix_server.url) as pool:
        first = used_once(pool)  # the response alone
        quorix_server.resume()
        assert quorix_server.wait_for_connections(1)[0].wait_closed()  # the stray bytes too
        with pytest.raises(ProtocolError) as raised:
            ClientPool.check_connection(first)
        assert str(raised.value) == "Unexpected data from the server before the request was sent"
        assert not first.is_connected()


def test_check_connection_on_a_disconnected_client_refuses_it(quorix_server):
    with ClientPool(quorix_server.url) as pool:
        with pool.client() as client:
            client.disconnect()
            with pytest.raises(QuorixConnectionError) as raised:
                ClientPool.check_connection(client)
    assert str(raised.value) == "The server has closed the idle connection"


# -- checks of the caller's own -------------------------------------------------------------------

@pytest.mark.parametrize("verdicts,same_client,discarded_check", [
    ([None], True, 0),
    ([ValueError("stale")], False, 1),
    ([QuorixConnectionError("gone"), None], False, 1),
], ids=["accepted", "rejected", "rejected then a new one"])
def test_the_check_runs_on_idle_clients_before_they_are_lent(quorix_server, verdicts,
                                                             same_client, discarded_check):
    quorix_server.set_default_reply(Reply(RESPONSE))
    checked = []

    def check(client) -> None:
        checked.append(client)
        verdict = verdicts[len(checked) - 1] if len(checked) <= len(verdicts) else None
        if verdict is not None:
            raise verdict

    with ClientPool(quorix_server.url, check=check) as pool:
        first = used_once(pool)
        assert checked == []  # a client just opened is not checked
        second = used_once(pool)
        assert checked == [first]
        assert (second is first) == same_client
        assert discards(pool) == expected_discards(discarded_check=discarded_check)
        assert not first.is_connected() if discarded_check else first.is_connected()


def test_a_check_interrupted_by_ctrl_c_discards_the_client_and_propagates(quorix_server):
    quorix_server.set_default_reply(Reply(RESPONSE))

    def check(client) -> None:
        raise KeyboardInterrupt

    with ClientPool(quorix_server.url, check=check) as pool:
        used_once(pool)
        with pytest.raises(KeyboardInterrupt):
            with pool.client():
                pass
        assert pool.stats()["size"] == 0 and pool.stats()["discarded_check"] == 1


def test_a_check_that_is_not_callable_is_refused(quorix_server):
    with pytest.raises(TypeError) as raised:
        ClientPool(quorix_server.url, check="ping")  # type: ignore[arg-type]
    assert str(raised.value) == "check= takes a callable or None, not str"


# -- max_lifetime ---------------------------------------------------------------------------------

@pytest.mark.parametrize("elapsed,retired", [(89.0, False), (111.0, True)])
@pytest.mark.parametrize("where", ["returned", "idle"])
def test_clients_retire_after_max_lifetime_within_ten_percent(quorix_server, elapsed, retired,
                                                              where):
    quorix_server.set_default_reply(Reply(RESPONSE))
    clock = Clock()
    with ClientPool(quorix_server.url, max_lifetime=100.0, max_idle=None, clock=clock) as pool:
        if where == "returned":
            with pool.client() as first:
                clock.now += elapsed
            assert pool.stats()["idle"] == int(not retired)
        else:
            first = used_once(pool)
            clock.now += elapsed
        with pool.client() as again:
            assert (again is first) != retired
        assert discards(pool) == expected_discards(discarded_lifetime=int(retired))
        assert first.is_connected() != retired


def test_the_lifetimes_of_clients_opened_together_are_spread(quorix_server):
    quorix_server.set_default_reply(Reply(RESPONSE))
    clock = Clock()
    with ClientPool(quorix_server.url, max_size=20, max_lifetime=100.0, clock=clock) as pool:
        borrowed = [pool.client() for _ in range(20)]
        for loan in borrowed:
            loan.__enter__()
        for loan in borrowed:
            loan.__exit__(None, None, None)
        retire_at = sorted(pool._ledger.retire_at.values())
    assert all(1090.0 <= when <= 1110.0 for when in retire_at)
    assert len(set(retire_at)) > 1


@pytest.mark.parametrize("value", [0, -5.0])
def test_max_lifetime_must_be_positive(quorix_server, value):
    with pytest.raises(ValueError) as raised:
        ClientPool(quorix_server.url, max_lifetime=value)
    assert str(raised.value) == ("Invalid max_lifetime: it must be a positive number of seconds "
                                 "or None")


# -- the pool's own token -------------------------------------------------------------------------

def test_a_pool_given_a_token_keeps_its_clients(quorix_server):
    quorix_server.set_default_reply(Reply(RESPONSE))
    with ClientPool(quorix_server.url, token=SECRET) as pool:
        first = used_once(pool)
        assert used_once(pool) is first
        with pool.client() as client:
            client.set_auth_token("another")  # a borrower's token never reaches the next one
        assert discards(pool) == expected_discards(discarded=1, discarded_error=1)
    tokens = [dict(request.headers).get(b"Authorization") for request in
              quorix_server.wait_for_requests(2)]
    assert tokens == [f"Bearer {SECRET}".encode()] * 2
    assert len(quorix_server.wait_for_connections(1)) == 1


# -- asyncio --------------------------------------------------------------------------------------

def test_the_asyncio_pool_checks_what_it_lends(quorix_server):
    quorix_server.add_reply(Reply(RESPONSE, keep_open=False), Reply(RESPONSE))

    async def main():
        async with aio.ClientPool(quorix_server.url,
                                  check=aio.ClientPool.check_connection) as pool:
            async with pool.client() as first:
                await first.query("q")
            assert await asyncio.to_thread(
                quorix_server.wait_for_connections(1)[0].wait_closed)
            async with pool.client() as second:
                result = await second.query("q")
            return first is second, result, pool.stats()

    same, result, figures = asyncio.run(main())
    assert not same
    assert_result_equal(result, EXPECTED)
    assert figures["discarded_check"] == 1 and figures["discarded"] == 0


@pytest.mark.parametrize("asynchronous", [False, True], ids=["function", "coroutine function"])
def test_the_asyncio_pool_takes_a_check_of_the_callers_own(quorix_server, asynchronous):
    quorix_server.set_default_reply(Reply(RESPONSE))
    checked = []

    def reject(client) -> None:
        checked.append(client)
        raise ValueError("stale")

    async def reject_later(client) -> None:
        reject(client)

    async def main():
        async with aio.ClientPool(quorix_server.url,
                                  check=reject_later if asynchronous else reject) as pool:
            async with pool.client() as first:
                await first.query("q")
            async with pool.client() as second:
                await second.query("q")
            return first, second, pool.stats()

    first, second, figures = asyncio.run(main())
    assert checked == [first] and second is not first
    assert figures["discarded_check"] == 1


def test_the_asyncio_pool_retires_clients_after_max_lifetime(quorix_server):
    quorix_server.set_default_reply(Reply(RESPONSE))
    clock = Clock()

    async def main():
        async with aio.ClientPool(quorix_server.url, max_lifetime=10.0, clock=clock) as pool:
            async with pool.client() as first:
                await first.query("q")
            clock.now += 11.5
            async with pool.client() as second:
                await second.query("q")
            return first is second, pool.stats()

    same, figures = asyncio.run(main())
    assert not same and figures["discarded_lifetime"] == 1
