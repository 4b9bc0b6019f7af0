"""What the asyncio clients share: the turns in which one client's calls run, the waits for a
client's socket that the event loop makes, and one pool of worker threads for the calls that
would hold the loop up (connecting, which includes the host name's lookup; decoding a large
result; a query that has to reconnect first).

A query runs on the event loop: its request is sent at once, and the loop's reader callbacks
wait for the answer (``loop.add_reader`` on the socket, and on the client's cancellation event,
which ``cancel()`` signals), each time taking in without waiting what has arrived. A response
that arrives whole within ``LOOP_DECODE_BYTES`` is decoded on the loop, from memory. One that
grows past them, or that stops arriving after a whole message with the rest still to come, is
handed to a worker thread, which decodes what has arrived (judging each message as soon as it
has it, as a blocking query does) and reads the rest as a blocking query does; so a large
result never holds the loop up for long.
"""

from __future__ import annotations

import asyncio
import os
import threading
from collections import deque
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from typing import Any

# A response whose bytes stay within this many is decoded on the event loop when it has arrived
# whole; a larger one (or one that is still arriving when this many have come) on a worker
# thread. Decoding this much
# takes well under a millisecond; the bytes are held in memory until then.
LOOP_DECODE_BYTES = 131072
# A request longer than this is sent from a worker thread: sending it may wait for the server
# to read it.
LOOP_REQUEST_BYTES = 65536

_WORKER_COUNT = min(32, (os.cpu_count() or 1) + 4)
_workers: ThreadPoolExecutor | None = None
_workers_lock = threading.Lock()


def workers() -> ThreadPoolExecutor:
    """The worker threads every asyncio client and pool of this process shares, started on
    first use."""
    global _workers
    with _workers_lock:
        if _workers is None:
            _workers = ThreadPoolExecutor(max_workers=_WORKER_COUNT,
                                          thread_name_prefix="quorixproto-worker")
        return _workers


class Turn:
    """A client's turn, taken by one call: given back when the call ends, or, for a call that a
    worker thread runs, once the worker has finished it (also when its task has raised
    already)."""

    __slots__ = ("_turns", "_held", "_deferred", "_last")

    def __init__(self, turns: Turns) -> None:
        self._turns = turns
        self._held = True
        self._deferred = False
        self._last: Callable[[], None] | None = None

    def give_back(self) -> None:
        """Ends the turn, unless it waits for a worker (see ``give_back_after``)."""
        if not self._deferred:
            self._end()

    def give_back_after(self, finished: asyncio.Future[Any]) -> None:
        """Ends the turn once ``finished`` is done, whatever ``give_back`` is called before."""
        self._deferred = True
        finished.add_done_callback(lambda _: self._end())

    def before_end(self, last: Callable[[], None]) -> None:
        """Runs ``last`` when the turn ends, before the next call's turn begins; nothing when
        the turn has ended already (the next call may be using the client)."""
        if self._held:
            self._last = last

    def _end(self) -> None:
        if self._held:
            self._held = False
            try:
                if self._last is not None:
                    self._last()
            finally:
                self._turns.pass_on()


class Turns:
    """The calls of one client, one at a time, in the order they asked (first come, first
    served). A call that is cancelled while it waits takes no turn; one handed the turn just
    before its cancellation passes it on."""

    __slots__ = ("_busy", "_waiting")

    def __init__(self) -> None:
        self._busy = False
        self._waiting: deque[asyncio.Future[None]] = deque()

    def free(self) -> bool:
        """Whether no call holds the turn, nor waits for it."""
        return not self._busy and not self._waiting

    async def take(self) -> Turn:
        if self._busy or self._waiting:
            woken: asyncio.Future[None] = asyncio.get_running_loop().create_future()
            self._waiting.append(woken)
            try:
                await woken
            except asyncio.CancelledError:
                if woken.done() and not woken.cancelled():
                    self.pass_on()  # handed the turn, and cancelled before it could run
                raise
        self._busy = True
        return Turn(self)

    def pass_on(self) -> None:
        """Hands the turn to the first call still waiting, or frees it."""
        while self._waiting:
            woken = self._waiting.popleft()
            if not woken.done():
                woken.set_result(None)
                return  # still busy: the woken call holds it now
        self._busy = False


async def socket_ready(loop: asyncio.AbstractEventLoop, socket: int, writable: bool,
                       cancel_event: int, seconds: float | None) -> None:
    """Returns once ``socket`` is readable (or writable), ``cancel_event`` is readable, or
    ``seconds`` have passed: the reader callbacks of the loop do the waiting."""
    ready: asyncio.Future[None] = loop.create_future()

    def wake() -> None:
        if not ready.done():
            ready.set_result(None)

    if writable:
        loop.add_writer(socket, wake)
    else:
        loop.add_reader(socket, wake)
    loop.add_reader(cancel_event, wake)
    timer = loop.call_later(seconds, wake) if seconds is not None else None
    try:
        await ready
    finally:
        if writable:
            loop.remove_writer(socket)
        else:
            loop.remove_reader(socket)
        loop.remove_reader(cancel_event)
        if timer is not None:
            timer.cancel()
