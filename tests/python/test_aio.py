"""quorixproto.aio over real sockets: each client's calls in order, an event loop that never
waits for the server, and cancellation that stops the call it cancels (and no other).

Where a test needs a call to be in progress, the server pauses or withholds its reply until the
test lets it go, so the order of events comes from the server, never from sleeping. The event
loop's liveness is measured by a heartbeat task; its longest gap is printed (pytest -s) and held
to a generous bound, and scripts/aio_figures.py reports the same figures over repeated runs.
"""

import asyncio
import contextlib
import threading
import time

import numpy as np
import pytest

from quorixproto import QueryCancelled, QuorixConnectionError, QuorixError, aio
from quorixproto.testing import Reply
from quorixproto.testing.encoder import (
    INT64, Column, assert_result_equal, expected_result, response_messages,
)
from quorixproto.testing.wire import chunked_response

# A bound for waits that only a broken test reaches; it turns a hang into a failure.
SAFETY_TIMEOUT = 20.0
# Generous bounds for figures whose targets are far lower (a few milliseconds): they fail only
# when the loop was blocked, or a cancellation waited for something other than its call.
HEARTBEAT_GAP_BOUND = 0.5
CANCEL_LATENCY_BOUND = 0.5

FRAME = [Column("n", INT64, np.arange(20000, dtype=np.int64))]
RESPONSE = chunked_response(response_messages(FRAME, time=0.25, split=8))
EXPECTED = expected_result(FRAME, time=0.25)


def head_and_first_chunk(response: bytes) -> int:
    """How many bytes of `response` hold its head and its first chunk."""
    head_end = response.index(b"\r\n\r\n") + 4
    size = int(response[head_end:head_end + 8], 16)
    return head_end + 10 + size + 2


def run(coroutine):
    """Runs `coroutine` on a new event loop whose tasks start eagerly: create_task() returns
    once the task has made its first call, so a test knows that call is queued."""
    async def eagerly():
        asyncio.get_running_loop().set_task_factory(asyncio.eager_task_factory)
        return await coroutine

    return asyncio.run(eagerly())


def connect(server, **options):
    return aio.connect(server.host, server.port, timeout=SAFETY_TIMEOUT, **options)


class Heartbeat:
    """A task that wakes every few milliseconds and keeps the longest gap between two wakes:
    how long at most the event loop could not run it."""

    def __init__(self, interval: float = 0.005):
        self.interval = interval
        self.beats = 0
        self.max_gap = 0.0
        self._wanted = 0
        self._reached = asyncio.Event()

    async def _run(self):
        last = time.monotonic()
        while True:
            await asyncio.sleep(self.interval)  # the heartbeat's pace, not synchronisation
            now = time.monotonic()
            self.max_gap = max(self.max_gap, now - last)
            last = now
            self.beats += 1
            if self.beats >= self._wanted:
                self._reached.set()

    async def beats_reached(self, count: int) -> None:
        self._wanted = count
        self._reached.clear()
        if self.beats < count:
            await self._reached.wait()

    @contextlib.asynccontextmanager
    async def running(self):
        task = asyncio.create_task(self._run())
        try:
            yield self
        finally:
            task.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await task


async def until_requests(server, count: int):
    """Waits (on a thread, the loop running on) until the server has received `count` requests."""
    return await asyncio.to_thread(server.wait_for_requests, count)


def bodies(server) -> list[bytes]:
    return [request.body for request in server.requests]


# -- connecting and querying ----------------------------------------------------------------------

def test_connect_query_and_disconnect(quorix_server):
    quorix_server.add_reply(Reply(RESPONSE))

    async def scenario():
        client = await connect(quorix_server, graph="social")
        assert client.is_connected()
        assert repr(client) == (f"<AsyncQuorixProtoClient {quorix_server.host}:"
                                f"{quorix_server.port} graph='social' connected>")
        result = await client.query("q")
        await client.disconnect()
        return client, result

    client, result = run(scenario())
    assert_result_equal(result, EXPECTED)
    assert not client.is_connected()
    assert quorix_server.requests[0].request_line.startswith(b"POST /query?graph=social&")
    assert quorix_server.wait_for_connections(1)[0].wait_closed_by_peer()


def test_query_arrow(quorix_server):
    pyarrow = pytest.importorskip("pyarrow")
    quorix_server.add_reply(Reply(RESPONSE))

    async def scenario():
        async with connect(quorix_server) as client:
            return await client.query_arrow("q")

    table = pyarrow.table(run(scenario()))
    assert table.column("n").to_pylist() == list(range(20000))


class BodyFailed(Exception):
    pass


@pytest.mark.parametrize("how", ["connect()", "client"])
@pytest.mark.parametrize("body_raises", [False, True])
def test_async_with_disconnects_at_its_end(quorix_server, how, body_raises):
    async def scenario():
        if how == "connect()":
            context = connect(quorix_server)
        else:
            context = aio.AsyncQuorixProtoClient(quorix_server.host, int(quorix_server.port))
        async with context as client:
            assert client.is_connected()
            if body_raises:
                raise BodyFailed
        return client

    if body_raises:
        with pytest.raises(BodyFailed):
            run(scenario())
    else:
        assert not run(scenario()).is_connected()
    assert quorix_server.wait_for_connections(1)[0].wait_closed_by_peer()


@pytest.mark.parametrize("how", ["never connected", "disconnect()", "async with"])
def test_a_query_on_a_client_not_connected_says_to_connect_first(quorix_server, how):
    async def scenario():
        if how == "never connected":
            client = aio.AsyncQuorixProtoClient(quorix_server.host, quorix_server.port)
        elif how == "disconnect()":
            client = await connect(quorix_server)
            await client.disconnect()
        else:
            async with connect(quorix_server) as client:
                pass
        for query in (client.query, client.query_arrow):
            with pytest.raises(QuorixConnectionError) as raised:
                await query("q")
            assert str(raised.value) == "The client is not connected: call connect() first"
        await client.aclose()

    run(scenario())
    assert quorix_server.requests == []


@pytest.mark.parametrize("options", [{"graph": "a\nb"}, {"token": "t\r\n"}, {"commit": "xyz"},
                                     {"change": -1}, {"timeout": 0}])
def test_connect_refuses_a_bad_option_as_the_synchronous_connect_does(quorix_server, options):
    from quorixproto import connect as connect_now

    with pytest.raises(Exception) as expected:
        connect_now(quorix_server.host, quorix_server.port, **options)
    with pytest.raises(Exception) as raised:
        run(aio.connect(quorix_server.host, quorix_server.port, **options))
    assert type(raised.value) is type(expected.value)
    assert str(raised.value) == str(expected.value)
    assert quorix_server.wait_for_connections(0) == []


def test_a_failed_connect_raises_its_error(refusing_port):
    with pytest.raises(QuorixConnectionError, match=f"^Failed to connect to 127.0.0.1:"
                                                   f"{refusing_port}: "):
        run(aio.connect("127.0.0.1", int(refusing_port)))


# -- calls in order, clients side by side ----------------------------------------------------------

def test_calls_run_in_the_order_they_were_made(quorix_server):
    count = 12
    quorix_server.add_reply(*(Reply(RESPONSE) for _ in range(count + 2)))

    async def scenario():
        async with connect(quorix_server) as client:
            await asyncio.gather(
                client.set_graph_name("first"), client.query("a"),
                client.set_graph_name("second"), client.query("b"),
                *(client.query(f"q{i}") for i in range(count)))

    run(scenario())
    assert bodies(quorix_server) == [b"a", b"b"] + [f"q{i}".encode() for i in range(count)]
    graphs = [request.request_line.split(b"&")[0] for request in quorix_server.requests]
    assert graphs[:3] == [b"POST /query?graph=first", b"POST /query?graph=second",
                          b"POST /query?graph=second"]


def test_two_clients_wait_at_the_same_time(quorix_server):
    """Clients do not wait for each other: both requests reach the server before either reply
    is sent."""
    quorix_server.add_reply(Reply(RESPONSE, pause_after=0), Reply(RESPONSE, pause_after=0))

    async def scenario():
        async with connect(quorix_server) as one, connect(quorix_server) as two:
            queries = [asyncio.create_task(client.query("q")) for client in (one, two)]
            await until_requests(quorix_server, 2)
            quorix_server.resume()
            return await asyncio.gather(*queries)

    for result in run(scenario()):
        assert_result_equal(result, EXPECTED)


def test_a_setter_waiting_for_a_query_does_not_hold_up_the_loop(quorix_server):
    """The setter waits for the paused query in its turn; the loop goes on and releases the
    server. A setter that blocked the loop would never let that happen."""
    quorix_server.add_reply(Reply(RESPONSE, pause_after=head_and_first_chunk(RESPONSE)),
                            Reply(RESPONSE))

    async def scenario():
        async with connect(quorix_server) as client:
            query = asyncio.create_task(client.query("first"))
            await until_requests(quorix_server, 1)
            setter = asyncio.create_task(client.set_graph_name("later"))
            quorix_server.resume()
            await asyncio.gather(query, setter)
            await client.query("second")

    run(scenario())
    first, second = quorix_server.requests
    assert b"graph=default&" in first.request_line
    assert b"graph=later&" in second.request_line


def test_disconnect_ends_the_worker_thread_and_a_later_call_starts_another(quorix_server):
    quorix_server.add_reply(Reply(RESPONSE), Reply(RESPONSE))
    before = set(threading.enumerate())

    async def scenario():
        client = await connect(quorix_server)
        await client.query("one")
        await client.disconnect()
        await client.connect()
        result = await client.query("two")
        await client.aclose()
        return result

    assert_result_equal(run(scenario()), EXPECTED)
    workers = [thread for thread in threading.enumerate()
               if thread not in before and thread.name.startswith("quorixproto-aio")]
    for worker in workers:
        worker.join(SAFETY_TIMEOUT)
        assert not worker.is_alive()
    assert bodies(quorix_server) == [b"one", b"two"]


# -- the event loop keeps running -----------------------------------------------------------------

def test_the_loop_runs_during_a_slow_query(quorix_server):
    """The paused reply is released only after 40 heartbeats: if the query held up the loop,
    no heartbeat would come and the query would time out."""
    quorix_server.add_reply(Reply(RESPONSE, pause_after=head_and_first_chunk(RESPONSE)))

    async def scenario():
        async with connect(quorix_server) as client, Heartbeat().running() as heartbeat:
            query = asyncio.create_task(client.query("q"))
            await until_requests(quorix_server, 1)
            await heartbeat.beats_reached(heartbeat.beats + 40)
            quorix_server.resume()
            return await query, heartbeat

    result, heartbeat = run(scenario())
    assert_result_equal(result, EXPECTED)
    print(f"\nheartbeat during a slow query: {heartbeat.beats} beats, longest gap "
          f"{heartbeat.max_gap * 1000:.1f} ms")
    assert heartbeat.max_gap < HEARTBEAT_GAP_BOUND


LARGE_FRAME = [Column("n", INT64, np.arange(250_000, dtype=np.int64)),
               Column("x", INT64, np.arange(250_000, dtype=np.int64) * 3)]
LARGE_RESPONSE = chunked_response(response_messages(LARGE_FRAME, time=0.5))


def test_the_loop_runs_during_many_queries_on_several_clients(quorix_server):
    clients, per_client = 6, 20
    quorix_server.add_reply(*(Reply(LARGE_RESPONSE) for _ in range(clients * per_client)))

    async def scenario():
        async with Heartbeat().running() as heartbeat:
            connected = await asyncio.gather(*(connect(quorix_server) for _ in range(clients)))
            results = await asyncio.gather(*(client.query(f"c{c}-q{q}")
                                             for c, client in enumerate(connected)
                                             for q in range(per_client)))
            await asyncio.gather(*(client.disconnect() for client in connected))
            return results, heartbeat

    results, heartbeat = run(scenario())
    assert len(results) == clients * per_client
    expected = expected_result(LARGE_FRAME, time=0.5)
    for result in results:
        assert_result_equal(result, expected)
    print(f"\nheartbeat during {clients * per_client} queries on {clients} clients: "
          f"{heartbeat.beats} beats, longest gap {heartbeat.max_gap * 1000:.1f} ms")
    assert heartbeat.max_gap < HEARTBEAT_GAP_BOUND


# -- cancellation ---------------------------------------------------------------------------------

async def cancel_and_measure(task: asyncio.Task, cancel) -> float:
    """Cancels `task` with `cancel()` and returns the seconds until it has ended, which it must
    do by raising CancelledError or TimeoutError."""
    started = time.monotonic()
    cancel()
    with pytest.raises((asyncio.CancelledError, TimeoutError)):
        await task
    return time.monotonic() - started


async def query_in_scope(client, scopes: list, cypher: str = "q"):
    """A query inside an asyncio.timeout scope without a deadline, which the test sets."""
    async with asyncio.timeout(None) as scope:
        scopes.append(scope)
        return await client.query(cypher)


@pytest.mark.parametrize("way", ["task.cancel()", "asyncio.timeout"])
@pytest.mark.parametrize("sent", ["nothing", "the head and a chunk"])
def test_cancelling_the_task_stops_its_query_promptly(quorix_server, way, sent):
    cut = 0 if sent == "nothing" else head_and_first_chunk(RESPONSE)
    quorix_server.add_reply(Reply(RESPONSE[:cut], stall=True), Reply(RESPONSE))

    async def scenario():
        async with connect(quorix_server) as client:
            scopes = []
            query = asyncio.create_task(query_in_scope(client, scopes))
            await until_requests(quorix_server, 1)
            loop = asyncio.get_running_loop()
            if way == "task.cancel()":
                latency = await cancel_and_measure(query, query.cancel)
            else:
                latency = await cancel_and_measure(query,
                                                   lambda: scopes[0].reschedule(loop.time()))
            disconnected = not client.is_connected()
            await client.connect()
            return latency, disconnected, await client.query("again")

    latency, disconnected, result = run(scenario())
    print(f"\ncancellation by {way} after {sent} arrived: {latency * 1000:.2f} ms")
    assert latency < CANCEL_LATENCY_BOUND
    assert disconnected
    assert_result_equal(result, EXPECTED)  # no cancellation left over for the next query


def test_a_cancelled_connect_ends_promptly_and_leaves_no_cancellation_behind(quorix_server,
                                                                            blackholed_port):
    quorix_server.add_reply(Reply(RESPONSE))

    async def scenario():
        client = aio.AsyncQuorixProtoClient("127.0.0.1", blackholed_port)
        await client.set_timeout(SAFETY_TIMEOUT)
        connecting = asyncio.create_task(client.connect())
        latency = await cancel_and_measure(connecting, connecting.cancel)
        disconnected = not client.is_connected()
        await client.set_remote_port(quorix_server.port)
        await client.connect()
        result = await client.query("q")
        await client.aclose()
        return latency, disconnected, result

    latency, disconnected, result = run(scenario())
    print(f"\ncancellation of a connect: {latency * 1000:.2f} ms")
    assert latency < CANCEL_LATENCY_BOUND
    assert disconnected
    assert_result_equal(result, EXPECTED)


def test_a_connect_cancelled_by_a_timeout_returns_no_client(blackholed_port):
    async def scenario():
        started = time.monotonic()
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.2):
                await aio.connect("127.0.0.1", blackholed_port)
        return time.monotonic() - started - 0.2

    latency = run(scenario())
    print(f"\nconnect() past its asyncio.timeout: {latency * 1000:.2f} ms late")
    assert latency < CANCEL_LATENCY_BOUND


def test_a_call_cancelled_before_its_turn_never_runs_and_spares_the_running_one(quorix_server):
    quorix_server.add_reply(Reply(RESPONSE, pause_after=0), Reply(RESPONSE))

    async def scenario():
        async with connect(quorix_server) as client:
            first = asyncio.create_task(client.query("first"))
            await until_requests(quorix_server, 1)
            queued = asyncio.create_task(client.query("queued"))  # made its call: it waits
            latency = await cancel_and_measure(queued, queued.cancel)
            quorix_server.resume()
            result = await first
            still_connected = client.is_connected()
            await client.query("third")
            return latency, result, still_connected

    latency, result, still_connected = run(scenario())
    assert latency < CANCEL_LATENCY_BOUND
    assert_result_equal(result, EXPECTED)
    assert still_connected
    assert bodies(quorix_server) == [b"first", b"third"]
    assert len(quorix_server.wait_for_connections(0)) == 1  # nothing was closed, so nothing was reopened


def test_cancel_ends_the_running_query_with_query_cancelled(quorix_server):
    quorix_server.add_reply(Reply(stall=True))

    async def scenario():
        async with connect(quorix_server) as client:
            query = asyncio.create_task(client.query("q"))
            await until_requests(quorix_server, 1)
            client.cancel()
            with pytest.raises(QuorixError, match="^Query cancelled$"):
                await query
            return client.is_connected()

    assert run(scenario()) is False


# -- a shared client after a cancellation ----------------------------------------------------------
# The server stalls the reply of each query named "stalled...", so that query is in progress when
# the test cancels it (once the server has its request); the calls behind it were queued before.

STALLED = Reply(stall=True)


async def cancel_in_progress(way: str, client, task: asyncio.Task, scope) -> None:
    """Ends the in-progress query of `task` in one of the ways a caller can, and checks what the
    task raised."""
    if way == "task.cancel()":
        task.cancel()
        expected = asyncio.CancelledError
    elif way == "asyncio.timeout":
        scope.reschedule(asyncio.get_running_loop().time())
        expected = TimeoutError
    else:
        client.cancel()
        expected = QueryCancelled
    with pytest.raises(expected):
        await task


@pytest.mark.parametrize("way", ["task.cancel()", "asyncio.timeout", "cancel()"])
def test_calls_queued_behind_cancelled_queries_run_in_order_on_a_new_connection(quorix_server,
                                                                                 way):
    plan = ["stalled-1", "set_graph_name", "a", "b", "stalled-2", "c",
            "stalled-3", "stalled-4", "arrow", "d"]
    queries = [name for name in plan if name != "set_graph_name"]
    quorix_server.add_reply(*(STALLED if name.startswith("stalled") else Reply(RESPONSE)
                              for name in queries))

    async def scenario():
        async with connect(quorix_server) as client:
            tasks, scopes = {}, {}
            for name in plan:  # eager tasks: each call is queued, in this order, on creation
                if name == "set_graph_name":
                    call = client.set_graph_name("after")
                elif name == "arrow":
                    call = client.query_arrow(name)
                else:
                    scopes[name] = []
                    call = query_in_scope(client, scopes[name], name)
                tasks[name] = asyncio.create_task(call)
            for name in queries:
                if name.startswith("stalled"):
                    await until_requests(quorix_server, queries.index(name) + 1)
                    await cancel_in_progress(way, client, tasks[name], scopes[name][0])
            return {name: await task for name, task in tasks.items()
                    if not name.startswith("stalled")}

    results = run(scenario())
    for name in ("a", "b", "c", "d"):
        assert_result_equal(results[name], EXPECTED)
    assert results["arrow"].num_rows == 20000
    assert bodies(quorix_server) == [name.encode() for name in queries]
    assert all(b"graph=after&" in request.request_line for request in quorix_server.requests[1:])
    # The first connection, and one more after each cancelled query.
    assert len(quorix_server.wait_for_connections(5)) == 5


@pytest.mark.parametrize("caller_then,next_query_succeeds,connections", [
    ("disconnect", False, 1),  # the caller closed it: the next query finds no connection
    ("connect", True, 2),      # the caller's connection is used, not replaced
])
def test_the_callers_own_connect_or_disconnect_after_a_cancelled_query_is_kept(
        quorix_server, caller_then, next_query_succeeds, connections):
    quorix_server.add_reply(STALLED, Reply(RESPONSE))

    async def scenario():
        client = await connect(quorix_server)
        stalled = asyncio.create_task(client.query("stalled"))
        between = asyncio.create_task(getattr(client, caller_then)())
        after = asyncio.create_task(client.query("after"))
        await until_requests(quorix_server, 1)
        await cancel_in_progress("task.cancel()", client, stalled, None)
        await between
        try:
            if next_query_succeeds:
                assert_result_equal(await after, EXPECTED)
            else:
                with pytest.raises(QuorixConnectionError):
                    await after
        finally:
            await client.aclose()

    run(scenario())
    assert len(quorix_server.wait_for_connections(0)) == connections
    assert bodies(quorix_server) == [b"stalled", b"after"][:1 + next_query_succeeds]


def test_a_failed_reconnect_fails_the_query_that_needed_it_and_the_next_one_tries_again(
        quorix_server, refusing_port):
    quorix_server.add_reply(STALLED, Reply(RESPONSE))

    async def scenario():
        async with connect(quorix_server) as client:
            stalled = asyncio.create_task(client.query("stalled"))
            calls = [asyncio.create_task(call) for call in (
                client.set_remote_port(refusing_port), client.query("refused"),
                client.set_remote_port(quorix_server.port), client.query("accepted"))]
            await until_requests(quorix_server, 1)
            await cancel_in_progress("task.cancel()", client, stalled, None)
            return await asyncio.gather(*calls, return_exceptions=True)

    _, refused, _, accepted = run(scenario())
    assert isinstance(refused, QuorixConnectionError)
    assert str(refused).startswith(f"Failed to connect to 127.0.0.1:{refusing_port}: ")
    assert_result_equal(accepted, EXPECTED)
    assert bodies(quorix_server) == [b"stalled", b"accepted"]
    assert len(quorix_server.wait_for_connections(0)) == 2


def test_no_reconnect_after_a_cancelled_connect_or_a_query_that_failed_by_itself(
        quorix_server, blackholed_port):
    """Neither was a connection that a cancellation took from the calls behind: the client
    stays disconnected, and the query queued behind fails without reaching the server."""
    quorix_server.add_reply(Reply(RESPONSE, close_after=head_and_first_chunk(RESPONSE)))

    async def scenario():
        connecting_client = aio.AsyncQuorixProtoClient("127.0.0.1", blackholed_port)
        connecting = asyncio.create_task(connecting_client.connect())
        set_port = asyncio.create_task(connecting_client.set_remote_port(quorix_server.port))
        after_connect = asyncio.create_task(connecting_client.query("after connect"))
        await cancel_in_progress("task.cancel()", connecting_client, connecting, None)
        await set_port
        with pytest.raises(QuorixConnectionError):
            await after_connect
        await connecting_client.aclose()

        async with connect(quorix_server) as client:
            cut_short = asyncio.create_task(client.query("cut short"))
            after_failure = asyncio.create_task(client.query("after failure"))
            with pytest.raises(QuorixConnectionError, match="^Connection closed"):
                await cut_short
            with pytest.raises(QuorixConnectionError):
                await after_failure

    run(scenario())
    assert bodies(quorix_server) == [b"cut short"]
    assert len(quorix_server.wait_for_connections(0)) == 1
