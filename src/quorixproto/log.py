"""The package's logger, ``logging.getLogger("quorixproto")``, and the records it writes.

A ``NullHandler`` sits on the logger from import on, so nothing is printed (not even warnings)
unless the application configures logging. What is logged:

- INFO: each connect (host, port, graph, TLS on or off) and each disconnect of a connected
  client; each retry (``quorixproto.retry``: the call, the attempt, its cause and the wait);
  each client a pool's check rejected;
- DEBUG: each query's text (shortened to ``QUERY_TEXT_LIMIT`` characters, control characters
  escaped) when it is sent, and its end (rows, columns, dataframes where known, the server's
  time and the seconds it took);
- WARNING: each failed connect or query (the error's class and text).

Records name only the host, port and graph: never the auth token, nor anything of a URL. Nothing
is logged per dataframe or per row: a stream logs once, when it ends or is closed. DEBUG records
are only formatted when DEBUG is enabled for the logger.
"""

from __future__ import annotations

import logging
import time

__all__ = ["logger", "QUERY_TEXT_LIMIT"]

logger = logging.getLogger("quorixproto")
logger.addHandler(logging.NullHandler())

# How much of a query's text its DEBUG record shows.
QUERY_TEXT_LIMIT = 200


def count(number: int, noun: str, plural: str | None = None) -> str:
    """``1 row``, ``3 rows``; ``count(2, "batch", "batches")``."""
    return f"{number} {noun}" if number == 1 else f"{number} {plural or noun + 's'}"


def shortened_query(cypher: object) -> str:
    """The query text for a record: its first ``QUERY_TEXT_LIMIT`` characters as a quoted
    Python literal (so that a line break or an escape sequence in it can neither split the
    record nor drive a terminal), followed by the full length when it was cut."""
    if not isinstance(cypher, str):
        return f"<{type(cypher).__name__}>"
    if len(cypher) <= QUERY_TEXT_LIMIT:
        return repr(cypher)
    return f"{cypher[:QUERY_TEXT_LIMIT]!r}… ({len(cypher)} characters)"


def failure(error: BaseException) -> str:
    """``ServerError: PARSE_ERROR: bad syntax``: the class and the text of an error. The
    client's messages escape the control characters of a server's text and never hold the
    token."""
    return f"{type(error).__name__}: {error}"


def query_started(call: str, cypher: object) -> float:
    """Logs the query's text at DEBUG; returns the time it started, for ``query_ended`` and
    ``query_failed``."""
    if logger.isEnabledFor(logging.DEBUG):
        logger.debug("%s: %s", call, shortened_query(cypher))
    return time.perf_counter()


def query_ended(call: str, started: float, outcome: str) -> None:
    """Logs the end of a query at DEBUG; ``outcome`` says what it returned."""
    logger.debug("%s done in %.3f s: %s", call, time.perf_counter() - started, outcome)


def query_failed(call: str, started: float, error: BaseException) -> None:
    """Logs a failed query at WARNING."""
    logger.warning("%s failed after %.3f s: %s", call, time.perf_counter() - started,
                   failure(error))
