"""quorixproto.aio.ClientPool over real sockets with the local server: lending and taking back,
waiting borrowers served in the order they came, PoolTimeout, discarding, closing, and
cancellation of a borrower while it waits for a client, just after it was handed one, and while
it runs a query.

Tasks start eagerly (see `run`), so a borrower that must wait is waiting once create_task()
returns; where a query must be in progress, the server stalls or pauses its reply. Nothing
sleeps to synchronise.
"""

import asyncio

import numpy as np
import pytest

from quorixproto import PoolTimeout, QuorixConnectionError, QuorixError, ServerError, aio
from quorixproto.testing import Reply, wire
from quorixproto.testing.encoder import (
    INT64, Column, assert_result_equal, expected_result, response_messages,
)

SAFETY_TIMEOUT = 20.0
SECRET = "tok-7Qz9-secret"

FRAME = [Column("n", INT64, np.arange(1000, dtype=np.int64))]
RESPONSE = wire.chunked_response(response_messages(FRAME, time=0.25, split=4))
EXPECTED = expected_result(FRAME, time=0.25)


# Neither a token nor a URL from the environment of the test run.
pytestmark = pytest.mark.usefixtures("clean_environment")


def run(coroutine):
    """Runs `coroutine` on a new event loop whose tasks start eagerly: create_task() returns
    once the task has reached its first wait."""
    async def eagerly():
        asyncio.get_running_loop().set_task_factory(asyncio.eager_task_factory)
        return await coroutine

    return asyncio.run(eagerly())


def make_pool(server, **options) -> aio.ClientPool:
    return aio.ClientPool(f"http://{server.host}:{server.port}/",
                          client_timeout=SAFETY_TIMEOUT, **options)


def stats(**figures: int) -> dict[str, int]:
    # Each client closed on its return counts as discarded, and as discarded_error.
    causes = {"discarded_check": 0, "discarded_lifetime": 0, "discarded_idle": 0,
              "discarded_error": figures.get("discarded", 0)}
    return {"size": 0, "idle": 0, "in_use": 0, "waiting": 0, "discarded": 0} | causes | figures


async def until_requests(server, count: int):
    return await asyncio.to_thread(server.wait_for_requests, count)


@pytest.mark.parametrize("made_in_the_loop", [True, False])
def test_the_min_size_clients_open_in_the_background_and_are_lent_first(quorix_server,
                                                                        made_in_the_loop):
    """A pool made outside an event loop starts opening them when it is first used."""
    quorix_server.add_reply(Reply(RESPONSE), Reply(RESPONSE))
    made_before = None if made_in_the_loop else make_pool(quorix_server, min_size=2)

    async def scenario():
        async with made_before or make_pool(quorix_server, min_size=2, max_size=3) as pool:
            await pool.wait()
            assert pool.stats() == stats(size=2, idle=2)
            async with pool.client() as first, pool.client() as second:
                assert_result_equal(await first.query("a"), EXPECTED)
                assert_result_equal(await second.query("b"), EXPECTED)
                assert pool.stats() == stats(size=2, in_use=2)
            await pool.wait()

    run(scenario())
    assert len(quorix_server.wait_for_connections(2)) == 2


def test_wait_raises_the_error_of_the_client_that_could_not_be_opened(refusing_port):
    async def scenario():
        async with aio.ClientPool(f"http://127.0.0.1:{refusing_port}/", min_size=2) as pool:
            for _ in range(2):
                with pytest.raises(QuorixConnectionError) as raised:
                    await pool.wait()
                assert str(raised.value).startswith(
                    f"Failed to connect to 127.0.0.1:{refusing_port}: ")
            assert pool.stats() == stats()

    run(scenario())


def test_wait_times_out_while_a_client_cannot_connect_and_close_cancels_it(blackholed_port):
    async def scenario():
        pool = aio.ClientPool(f"http://127.0.0.1:{blackholed_port}/", min_size=1,
                              client_timeout=SAFETY_TIMEOUT)
        with pytest.raises(PoolTimeout) as raised:
            await pool.wait(timeout=0.05)
        assert str(raised.value) == ("Timed out after 0.05 s waiting for the pool to open its "
                                     "min_size=1 clients")
        await pool.close()
        assert pool.stats() == stats()  # the client being opened is gone with its place
        with pytest.raises(QuorixError, match="^The pool is closed$"):
            await pool.wait()

    run(scenario())


def test_sequential_queries_share_one_connection(quorix_server):
    quorix_server.add_reply(*(Reply(RESPONSE) for _ in range(3)))

    async def scenario():
        async with make_pool(quorix_server) as pool:
            results = [await pool.query("a")]
            async with pool.client() as client:
                assert isinstance(client, aio.AsyncQuorixProtoClient)
                assert pool.stats() == stats(size=1, in_use=1)
                results.append(await client.query("b"))
            assert (await pool.query_arrow("c")).num_rows == 1000
            return results, pool.stats(), pool

    results, figures, pool = run(scenario())
    for result in results:
        assert_result_equal(result, EXPECTED)
    assert figures == stats(size=1, idle=1)
    assert pool.closed
    assert len(quorix_server.wait_for_connections(1)) == 1
    assert quorix_server.wait_for_connections(1)[0].wait_closed_by_peer()


def test_concurrent_tasks_beyond_max_size_all_get_their_results(quorix_server):
    tasks_count, max_size = 12, 3
    quorix_server.add_reply(*(Reply(RESPONSE) for _ in range(tasks_count)))

    async def scenario():
        async with make_pool(quorix_server, max_size=max_size) as pool:
            sizes = []

            async def borrower():
                async with pool.client() as client:
                    sizes.append(pool.stats()["size"])
                    return await client.query("q")

            results = await asyncio.gather(*(borrower() for _ in range(tasks_count)))
            return results, sizes, pool.stats()

    results, sizes, figures = run(scenario())
    for result in results:
        assert_result_equal(result, EXPECTED)
    assert max(sizes) <= max_size
    assert len(quorix_server.wait_for_connections(1)) <= max_size
    assert figures["in_use"] == 0 and figures["waiting"] == 0


@pytest.mark.parametrize("waiters", [1, 3])
@pytest.mark.parametrize("discard", [False, True], ids=["returned", "discarded"])
def test_waiting_borrowers_are_served_in_the_order_they_came(quorix_server, waiters, discard):
    """The holder of the only client returns it (or has it discarded, which frees its place)
    and borrows again at once: the waiters get the client (the first of them opens a new one in
    the freed place) one after the other in the order they came, and the holder after them."""
    async def scenario():
        async with make_pool(quorix_server, max_size=1, timeout=SAFETY_TIMEOUT) as pool:
            served = []

            async def borrow(name):
                async with pool.client() as client:
                    served.append((name, client))

            async with pool.client() as held:
                tasks = [asyncio.create_task(borrow(name)) for name in range(waiters)]
                assert pool.stats()["waiting"] == waiters
                if discard:
                    await held.disconnect()
            await borrow("holder")
            await asyncio.gather(*tasks)
            return served, held, pool.stats()

    served, held, figures = run(scenario())
    assert [name for name, _ in served] == [*range(waiters), "holder"]
    assert all(client is served[0][1] for _, client in served)
    assert (served[0][1] is held) == (not discard)
    assert figures == stats(size=1, idle=1, discarded=int(discard))


# How the first of the waiters leaves the queue: its timeout runs out, or its task is cancelled
# while it waits, or once the client (or the place of a discarded one) was handed to it but
# before the task has run again.
TIMED_OUT = "timed-out"
CANCELLED_WAITING = "cancelled-waiting"
CANCELLED_HANDED = "cancelled-handed"


@pytest.mark.parametrize("leaves", [TIMED_OUT, CANCELLED_WAITING, CANCELLED_HANDED])
@pytest.mark.parametrize("discard", [False, True], ids=["returned", "discarded"])
@pytest.mark.parametrize("later_waiter", [False, True])
def test_a_borrower_that_leaves_the_queue_takes_no_client_with_it(quorix_server, leaves, discard,
                                                                  later_waiter):
    """The client returned while (or just before) the first waiter leaves goes to the waiter
    after it, or back to the idle ones; the place of a discarded client, to the waiter after it
    (which opens a new client there), or back to the pool."""
    async def scenario():
        async with make_pool(quorix_server, max_size=1, timeout=SAFETY_TIMEOUT) as pool:
            async def borrow(timeout=None):
                async with pool.client(timeout) as client:
                    return client

            async with pool.client() as held:
                first = asyncio.create_task(borrow(0.01 if leaves == TIMED_OUT else None))
                later = asyncio.create_task(borrow()) if later_waiter else None
                if discard:  # the pool knows at once: the place goes to `first` without a wait
                    await held.disconnect()
                if leaves == TIMED_OUT:
                    with pytest.raises(PoolTimeout):
                        await first
                elif leaves == CANCELLED_WAITING:
                    first.cancel()
            if leaves == CANCELLED_HANDED:
                assert pool.stats()["waiting"] == int(later_waiter)  # `first` has it
                first.cancel()
            if leaves != TIMED_OUT:
                with pytest.raises(asyncio.CancelledError):
                    await first
            got = None if later is None else await later
            return held, got, pool.stats()

    held, got, figures = run(scenario())
    if later_waiter:
        assert (got is held) == (not discard)
    kept = later_waiter or not discard
    assert figures == stats(size=int(kept), idle=int(kept), discarded=int(discard))


def test_a_borrower_waits_no_longer_than_the_timeout(quorix_server):
    async def scenario():
        async with make_pool(quorix_server, max_size=1, timeout=0.05) as pool:
            async with pool.client():
                with pytest.raises(PoolTimeout) as raised:
                    async with pool.client():
                        pass
                return str(raised.value), pool.stats()

    message, figures = run(scenario())
    assert message == "Timed out after 0.05 s waiting for a client of the pool (all 1 in use)"
    assert figures == stats(size=1, in_use=1)


def test_a_client_that_cannot_be_opened_gives_its_place_back(refusing_port, blackholed_port):
    async def scenario():
        async with aio.ClientPool(f"http://127.0.0.1:{refusing_port}/", max_size=1,
                                  timeout=0.05) as pool:
            for _ in range(2):  # a place kept by the first failure would time the second out
                with pytest.raises(QuorixConnectionError, match="^Failed to connect to "):
                    await pool.query("q")
            after_failures = pool.stats()
        async with aio.ClientPool(f"http://127.0.0.1:{blackholed_port}/", max_size=1,
                                  timeout=SAFETY_TIMEOUT) as pool:
            opening = asyncio.create_task(pool.query("q"))  # waits for the handshake
            assert pool.stats() == stats(size=1, in_use=1)
            waiter = asyncio.create_task(pool.query("q"))
            assert pool.stats() == stats(size=1, in_use=1, waiting=1)
            opening.cancel()
            with pytest.raises(asyncio.CancelledError):
                await opening
            handed_on = pool.stats()  # the waiter has the place, to open a client in
            waiter.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiter
            return after_failures, handed_on, pool.stats()

    after_failures, handed_on, after_cancel = run(scenario())
    assert after_failures == stats()
    assert handed_on == stats(size=1, in_use=1)
    assert after_cancel == stats()


def test_a_waiting_borrower_that_is_cancelled_takes_no_place(quorix_server):
    quorix_server.add_reply(Reply(RESPONSE))

    async def scenario():
        async with make_pool(quorix_server, max_size=1, timeout=SAFETY_TIMEOUT) as pool:
            async with pool.client() as held:
                waiter = asyncio.create_task(pool.query("never sent"))
                assert pool.stats() == stats(size=1, in_use=1, waiting=1)
                waiter.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await waiter
                assert pool.stats() == stats(size=1, in_use=1)
            async with pool.client() as again:  # at once: the place was not kept
                assert again is held
                assert_result_equal(await again.query("after"), EXPECTED)

    run(scenario())
    assert [request.body for request in quorix_server.requests] == [b"after"]


def test_a_borrower_cancelled_mid_query_has_its_client_discarded(quorix_server):
    quorix_server.add_reply(Reply(stall=True), Reply(RESPONSE))

    async def scenario():
        async with make_pool(quorix_server, max_size=1, timeout=SAFETY_TIMEOUT) as pool:
            stalled = asyncio.create_task(pool.query("stalled"))
            waiter = asyncio.create_task(pool.query("next"))
            await until_requests(quorix_server, 1)
            stalled.cancel()
            with pytest.raises(asyncio.CancelledError):
                await stalled
            result = await waiter
            return result, pool.stats()

    result, figures = run(scenario())
    assert_result_equal(result, EXPECTED)
    assert figures == stats(size=1, idle=1, discarded=1)
    assert [request.body for request in quorix_server.requests] == [b"stalled", b"next"]
    assert len(quorix_server.wait_for_connections(2)) == 2


class BodyFailed(Exception):
    pass


async def close_mid_response(server, client):
    server.add_reply(Reply(RESPONSE, close_after=100))
    await client.query("q")


async def server_error(server, client):
    server.add_error(2, "bad syntax")
    await client.query("q")


async def change_the_token(server, client):
    await client.set_auth_token(SECRET)


async def disconnect(server, client):
    await client.disconnect()


async def change_the_graph(server, client):
    await client.set_graph_name("other")


async def raise_from_the_body(server, client):
    raise BodyFailed


@pytest.mark.parametrize("borrower,raises,kept", [
    (disconnect, None, False),
    (close_mid_response, QuorixConnectionError, False),
    (change_the_token, None, False),
    (server_error, ServerError, True),
    (raise_from_the_body, BodyFailed, True),
    (change_the_graph, None, True),
])
def test_a_returned_client_is_kept_only_when_fit_for_the_next_borrower(quorix_server, borrower,
                                                                      raises, kept):
    async def scenario():
        async with make_pool(quorix_server) as pool:
            async with pool.client() as first:
                if raises is None:
                    await borrower(quorix_server, first)
            if raises is not None:
                with pytest.raises(raises):
                    async with pool.client() as first:
                        await borrower(quorix_server, first)
            figures = pool.stats()
            quorix_server.add_reply(Reply(RESPONSE))
            async with pool.client() as second:
                result = await second.query("next")
            return figures, first is second, result

    figures, same, result = run(scenario())
    assert_result_equal(result, EXPECTED)
    assert figures == (stats(size=1, idle=1) if kept else stats(discarded=1))
    assert same == kept
    last = quorix_server.requests[-1]
    assert last.request_line.startswith(b"POST /query?graph=default&")
    assert all(name != b"Authorization" for name, _ in last.headers)


def test_close_wakes_waiters_and_closes_lent_clients_when_they_return(quorix_server):
    async def scenario():
        pool = make_pool(quorix_server, max_size=1, timeout=SAFETY_TIMEOUT)
        async with pool.client() as held:
            waiter = asyncio.create_task(pool.query("never sent"))
            await pool.close()
            with pytest.raises(QuorixError, match="^The pool is closed$"):
                await waiter
            with pytest.raises(QuorixError, match="^The pool is closed$"):
                async with pool.client():
                    pass
            connected_while_lent = held.is_connected()
        return connected_while_lent, pool.stats()

    connected_while_lent, figures = run(scenario())
    assert connected_while_lent
    assert quorix_server.wait_for_connections(1)[0].wait_closed_by_peer()
    assert figures == stats()
    assert quorix_server.requests == []
