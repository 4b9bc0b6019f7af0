"""Retries, opt-in: the policy (``Retry``), what may be tried again, and the loops that do it,
one for threads and one for asyncio.

A client with a policy (``retry=quorixproto.Retry()``, or ``?retries=2`` in its URL) tries a
failed ``connect()`` or query again when trying again cannot run anything twice:

- the failure came before any byte of the request was written: connecting was refused or
  reset, the host's lookup failed for the time being (``EAI_AGAIN``; never an unknown host),
  the server cut the TLS handshake (never a certificate that did not verify, nor another
  refusal of TLS), a connection the server had closed could not be written to;
- the server answered HTTP 503 or 429, which it does before it runs the query; its
  ``Retry-After`` (seconds, or an HTTP date) is honoured up to the policy's ``max_backoff``;
- any other connection failure (the server hung up mid-response, a ``set_timeout`` that ran
  out) only when the call says ``idempotent=True``: the caller knows that the query may run
  twice.

Never: a ``ServerError`` (the server ran the query and refused it), a protocol error, a result
too large, ``cancel()``, the query deadline, Ctrl-C. Whether a failed query wrote any byte of
its request, and read any of the response, the native client counts
(``_last_query_transfer()``).

Between attempts the loop waits (exponential backoff from ``backoff``, capped by
``max_backoff``, full jitter by default) on something ``cancel()`` wakes, so that ``cancel()``
ends the wait at once (``QueryCancelled``), as Ctrl-C does (``KeyboardInterrupt``) and, for
asyncio, the cancellation of the awaiting task. A wait that would end past the client's query
deadline, counted from the first attempt, is not begun: the call raises the deadline's
``QuorixTimeoutError`` at once. Each retry is logged at INFO with its cause and its wait; the
error raised after the last attempt is the last failure, with a note listing every attempt.
"""

from __future__ import annotations

import email.utils
import errno
import math
import os
import random
import threading
import time
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import TYPE_CHECKING, Literal

from quorixproto.errors import (
    HttpStatusError, QueryCancelled, QuorixConnectionError, QuorixTimeoutError, QuorixTLSError,
)
from quorixproto.log import failure, logger

if TYPE_CHECKING:
    import asyncio

    from quorixproto.client import QuorixProtoClient

__all__ = ["Retry"]

# HTTP statuses a server gives before it runs a query: it is busy, or unavailable for now.
RETRIED_STATUSES = frozenset({429, 503})

# How the native client's messages name what the loop must tell apart.
_RESOLVE_FAILED = "Failed to resolve remote address: "
# gai_strerror(EAI_AGAIN), as glibc and musl write it (and, in lower case, the BSDs).
_TEMPORARY_RESOLVE_FAILURE = "temporary failure in name resolution"
_DEADLINE_EXCEEDED = "Query exceeded its deadline of "
_TLS_HANDSHAKE = "TLS handshake with "
# The reasons of a TLS handshake the peer cut, rather than refused.
_HANDSHAKE_CUT = (": the server closed the connection", f": {os.strerror(errno.ECONNRESET)}",
                  f": {os.strerror(errno.EPIPE)}")


@dataclass(frozen=True, slots=True)
class Retry:
    """How a client tries a failed connect or query again: ``attempts`` counts every try (the
    first included; 1 never retries); the wait before the n-th retry is ``backoff * 2**(n-1)``
    seconds, at most ``max_backoff``, and with ``jitter`` a random time between 0 and that
    (full jitter, so that clients that failed together do not retry together).

    Raises ``TypeError`` or ``ValueError`` for values that make no policy ("Invalid retry:
    attempts must be an integer of at least 1, not 0").
    """

    attempts: int = 3
    backoff: float = 0.1
    max_backoff: float = 5.0
    jitter: bool = True

    def __post_init__(self) -> None:
        if not isinstance(self.attempts, int) or isinstance(self.attempts, bool):
            raise TypeError(f"Invalid retry: attempts must be an integer, not "
                            f"{type(self.attempts).__name__}")
        if self.attempts < 1:
            raise ValueError(f"Invalid retry: attempts must be an integer of at least 1, not "
                             f"{self.attempts}")
        for name in ("backoff", "max_backoff"):
            value = getattr(self, name)
            if not isinstance(value, (int, float)) or isinstance(value, bool):
                raise TypeError(f"Invalid retry: {name} must be a number of seconds, not "
                                f"{type(value).__name__}")
            if not (math.isfinite(value) and value >= 0):
                raise ValueError(f"Invalid retry: {name} must be a finite number of seconds of "
                                 f"at least 0, not {value!r}")
        if self.max_backoff < self.backoff:
            raise ValueError(f"Invalid retry: max_backoff ({self.max_backoff!r} s) is less than "
                             f"backoff ({self.backoff!r} s)")
        if not isinstance(self.jitter, bool):
            raise TypeError(f"Invalid retry: jitter must be True or False, not "
                            f"{type(self.jitter).__name__}")

    def backoff_before(self, retry: int, draw: Callable[[float, float], float] = random.uniform
                       ) -> float:
        """The wait in seconds before retry number ``retry`` (1 for the second attempt)."""
        bound = min(self.max_backoff, self.backoff * 2.0 ** min(retry - 1, 1023))
        return draw(0.0, bound) if self.jitter else bound

    def wait_before(self, retry: int, error: BaseException) -> tuple[float, str]:
        """The wait before retry number ``retry`` after ``error``, and what set it: the
        server's ``Retry-After`` (within ``max_backoff``) when the error carries a readable
        one, else the backoff."""
        if isinstance(error, HttpStatusError) and error.retry_after is not None:
            asked = retry_after_seconds(error.retry_after)
            if asked is not None:
                return min(asked, self.max_backoff), "Retry-After"
        return self.backoff_before(retry), "backoff"


def retry_after_seconds(value: str, now: Callable[[], datetime] = lambda:
                        datetime.now(timezone.utc)) -> float | None:
    """The seconds a ``Retry-After`` field's value asks for: a decimal number of seconds, or an
    HTTP date (the seconds until then, 0 when it has passed); None when it is neither."""
    text = value.strip()
    if text.isascii() and text.isdigit():
        return float(int(text[-12:]) if len(text) > 12 else int(text))
    try:
        when = email.utils.parsedate_to_datetime(text)
    except (TypeError, ValueError, IndexError):
        return None
    if when.tzinfo is None:  # "-0000": UTC, as HTTP dates are
        when = when.replace(tzinfo=timezone.utc)
    return max(0.0, (when - now()).total_seconds())


def policy_of(value: object) -> Retry | None:
    """``value`` as a client's policy: a ``Retry``, or None for none; ``TypeError`` else."""
    if value is None or isinstance(value, Retry):
        return value
    raise TypeError(f"retry= takes a quorixproto.Retry or None, not {type(value).__name__}")


# -- what may be retried ------------------------------------------------------------------------

type Stage = Literal["connect", "query"]


def cause_to_retry(error: BaseException, stage: Stage, transfer: tuple[int, int],
                   idempotent: bool) -> str | None:
    """Why ``error`` may be tried again (the words the log and the note give), or None when it
    may not. ``stage`` says whether it came from connecting (which writes no request) or from
    a query, whose ``transfer`` is (request bytes written, response bytes read)."""
    if isinstance(error, HttpStatusError):
        return f"the server answered HTTP {error.status}" if error.status in RETRIED_STATUSES \
            else None
    if not isinstance(error, QuorixConnectionError) or isinstance(error, QueryCancelled):
        return None
    text = str(error)
    if text.startswith(_DEADLINE_EXCEEDED):
        return None
    if isinstance(error, QuorixTLSError):
        cut = text.startswith(_TLS_HANDSHAKE) and text.endswith(_HANDSHAKE_CUT)
        return "the server cut the TLS handshake" if cut else None
    if text.startswith(_RESOLVE_FAILED):
        temporary = _TEMPORARY_RESOLVE_FAILURE in text.lower()
        return "the host's lookup failed for the time being" if temporary else None
    sent, received = transfer
    if stage == "connect" or sent == 0:
        return "connecting failed" if stage == "connect" else "nothing of the request was sent"
    if not idempotent:
        return None
    return ("the connection failed after the response began (idempotent)" if received
            else "the connection failed after the request was sent (idempotent)")


# -- waiting between attempts ---------------------------------------------------------------------

class Wakeups:
    """The waits between attempts in progress on one client, each woken by ``wake_all()``
    (which the client's ``cancel()`` calls): never blocks, so that a signal handler may call
    it."""

    __slots__ = ("_waiting",)

    def __init__(self) -> None:
        self._waiting: set[Callable[[], None]] = set()

    def add(self, wake: Callable[[], None]) -> None:
        self._waiting.add(wake)

    def discard(self, wake: Callable[[], None]) -> None:
        self._waiting.discard(wake)

    def wake_all(self) -> None:
        for wake in tuple(self._waiting):
            wake()


class _ThreadWake:
    """A wait of a thread, woken early through a lock held from the start and released by the
    first ``wake()``; its acquire() is what Ctrl-C interrupts."""

    __slots__ = ("_lock",)

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._lock.acquire()

    def __call__(self) -> None:
        try:
            self._lock.release()
        except RuntimeError:  # woken before
            pass

    def wait(self, seconds: float) -> bool:
        """Waits up to ``seconds``; True when woken."""
        return self._lock.acquire(timeout=min(seconds, threading.TIMEOUT_MAX)) if seconds > 0 \
            else self._lock.acquire(blocking=False)


class _Attempts:
    """The bookkeeping of one retried call: its policy, what each failed attempt was, and the
    deadline it keeps."""

    def __init__(self, client: QuorixProtoClient, policy: Retry, what: str,
                 idempotent: bool) -> None:
        self.client = client
        self.policy = policy
        self.what = what
        self.idempotent = idempotent
        self.failures: list[str] = []
        self.deadline = client._query_deadline() if what != "connect()" else None
        self.started = time.monotonic()

    def next_wait(self, number: int, error: BaseException, stage: Stage) -> float | None:
        """After attempt ``number`` failed with ``error``: the wait before the next, or None
        when the error is to be raised (with the note of the attempts). Raises the deadline's
        timeout when the wait would end past the deadline."""
        cause = cause_to_retry(error, stage, self.client._last_query_transfer(),
                               self.idempotent)
        if stage == "query" and not self.client._opened:
            cause = None  # refused before anything was sent: the caller has not connected
        self.failures.append(failure(error))
        if cause is None or number >= self.policy.attempts:
            if len(self.failures) > 1:
                error.add_note(self.note())
            return None
        wait, source = self.policy.wait_before(number, error)
        if self.deadline is not None \
                and time.monotonic() - self.started + wait >= self.deadline:
            raise self.ended(QuorixTimeoutError(f"{_DEADLINE_EXCEEDED}{self.deadline:g} s"),
                             error, "the wait before the next attempt would end past the "
                                    "query deadline")
        self.failures[-1] += f" ({cause}; waited {wait:.3g} s, {source})"
        logger.info("%s: attempt %d of %d failed (%s: %s); trying again in %.3g s (%s)",
                    self.what, number, self.policy.attempts, cause, failure(error), wait, source)
        return wait

    def cancelled(self, error: BaseException) -> QueryCancelled:
        return self.ended(QueryCancelled("Cancelled while waiting to try again"), error,
                          "cancel() ended the wait before the next attempt")

    def ended[Raised: BaseException](self, raised: Raised, last: BaseException, why: str
                                     ) -> Raised:
        """``raised``, for a call that ends between attempts, after the last failure ``last``,
        with the note of the attempts."""
        raised.__cause__ = last
        raised.add_note(f"{self.note()}; {why}")
        return raised

    def note(self) -> str:
        listed = "; ".join(f"{number}: {text}" for number, text in
                           enumerate(self.failures, start=1))
        return f"Attempts of {self.what} ({len(self.failures)} of at most " \
               f"{self.policy.attempts}): {listed}"


def run[Result](client: QuorixProtoClient, send: Callable[[], Result], what: str, *,
                idempotent: bool = False, reconnect: bool = True) -> Result:
    """``send()`` under the client's policy: tried again (after connecting again, when the
    failure closed the connection and ``reconnect``) while its failures may be, and the policy
    allows, waiting in between as the module's docstring says."""
    policy = client._retry
    if policy is None or policy.attempts == 1:
        return send()
    attempts = _Attempts(client, policy, what, idempotent)
    # Armed for the whole call: a cancel() that comes between two attempts, or during one
    # (which it also ends), ends the next wait at once.
    wake = _ThreadWake()
    client._wakeups.add(wake)
    try:
        number = 0
        while True:
            number += 1
            stage: Stage = "query"
            try:
                if number > 1 and reconnect and not client.is_connected():
                    stage = "connect"
                    client._connect_once()
                    stage = "query"
                return send()
            except BaseException as error:
                wait = attempts.next_wait(number, error, "connect" if not reconnect else stage)
                if wait is None:
                    raise
                if wake.wait(wait):
                    raise attempts.cancelled(error) from error
                del error
    finally:
        client._wakeups.discard(wake)


async def run_async[Result](client: QuorixProtoClient, send: Callable[[], Awaitable[Result]],
                            connect: Callable[[], Awaitable[None]], what: str, *,
                            idempotent: bool = False, reconnect: bool = True) -> Result:
    """``run()`` for asyncio: ``send()`` and ``connect()`` are awaited (on the asyncio client's
    worker), and the waits are the event loop's, ended by ``cancel()`` (through
    ``client._wakeups``) and by the awaiting task's cancellation."""
    policy = client._retry
    if policy is None or policy.attempts == 1:
        return await send()
    # Imported here: asyncio imports ssl, and with it the system's OpenSSL, which a program
    # that never uses asyncio should not load beside the extension's own.
    import asyncio
    attempts = _Attempts(client, policy, what, idempotent)
    loop = asyncio.get_running_loop()
    woken: asyncio.Future[None] = loop.create_future()

    def wake() -> None:
        loop.call_soon_threadsafe(_set_once, woken)

    client._wakeups.add(wake)  # for the whole call, as in run()
    try:
        number = 0
        while True:
            number += 1
            stage: Stage = "query"
            try:
                if number > 1 and reconnect and not client.is_connected():
                    stage = "connect"
                    await connect()
                    stage = "query"
                return await send()
            except Exception as error:  # a task's cancellation is never retried
                wait = attempts.next_wait(number, error, "connect" if not reconnect else stage)
                if wait is None:
                    raise
                if not woken.done():
                    await asyncio.wait({woken}, timeout=wait)
                if woken.done():
                    raise attempts.cancelled(error) from error
                del error
    finally:
        client._wakeups.discard(wake)


def _set_once(future: asyncio.Future[None]) -> None:
    if not future.done():
        future.set_result(None)
