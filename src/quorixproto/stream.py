"""The response of ``query_stream``, read one dataframe at a time as it is consumed
(``QueryStream``; also importable from ``quorixproto.arrow``)."""

from __future__ import annotations

import functools
import logging
import time
import weakref
from typing import TYPE_CHECKING

from _quorixproto import QuorixProtoClient as _Native
from quorixproto._compat import CapsuleType
from quorixproto._graph_methods import GraphMethods
from quorixproto.log import count, logger, query_ended, query_failed
from quorixproto.results import DataframeResult

if TYPE_CHECKING:
    from quorixproto.tracing import QuerySpan

__all__ = ["QueryStream"]

# How a stream read by an Arrow consumer ended, as the native stream tells it, in its repr.
_ARROW_STATES = {"open": "open", "ended": "ended", "failed": "failed",
                 "closed": "closed before its end"}


def _stream_over(stream: weakref.ref[QueryStream]) -> bool:
    """Whether the native stream of ``stream`` has ended (or the object is gone)."""
    alive = stream()
    return alive is None or _Native._stream_state(alive._handle) != "open"


class QueryStream(GraphMethods):
    """The response of ``query_stream``, read one dataframe at a time as it is consumed.

    Iterating yields each dataframe as the dictionary ``query()`` would return for that
    dataframe alone; ``__arrow_c_stream__`` hands the rest of the response to an Arrow consumer
    as record batches, e.g. ``pyarrow.RecordBatchReader.from_stream(stream)``. Memory
    stays bounded by one dataframe, whatever the size of the response.

    The client stays taken while the stream is open: its other calls wait (from this thread they
    are refused). Leaving the stream before its end - ``break``, an exception, ``close()``, the
    stream being collected - disconnects the client, since the rest of the response is unread.
    Errors are those of ``query()``; a server error ends the stream once its response is read.

    Its ``repr`` tells whether it is open, how it is read and how far: ``<QueryStream open,
    iterated: 2 dataframes, 7 rows so far>``. A stream handed to an Arrow consumer is read by
    that consumer, out of this object's sight: its ``repr`` says so, without counts.

    The graph methods of ``ArrowResult`` (``edge_index()``, ``to_networkx()``, ...) read the
    rest of the stream as Arrow and build their graph from all of it.
    """

    __slots__ = ("_handle", "_started", "_state", "_as_arrow", "_dataframes", "_rows", "_span",
                 "__weakref__")

    def __init__(self, handle: CapsuleType, started: float | None = None,
                 span: QuerySpan | None = None) -> None:
        self._handle = handle
        # The query's span (quorixproto.tracing), ended with the stream. Read by an Arrow
        # consumer, the stream ends out of this object's sight: the span's last progress report
        # ends it then. (The native stream holds the report: it may refer to this object only
        # weakly, or the two would keep each other, and the client, forever.)
        self._span = span
        if span is not None:
            span.end_after_report_when(functools.partial(_stream_over, weakref.ref(self)))
        self._started = time.perf_counter() if started is None else started
        # "open"; "ended" (iterated to its end); "closed" (by close(), before the end as far
        # as this object knows); "failed" (an error of the response ended it).
        self._state = "open"
        self._as_arrow = False
        self._dataframes = 0
        self._rows = 0

    def __repr__(self) -> str:
        """``<QueryStream open, nothing read yet>``, ``<QueryStream open, iterated: 2
        dataframes, 7 rows so far>``, ``<QueryStream ended: 3 dataframes, 9 rows>``,
        ``<QueryStream closed before its end: ...>``, ``<QueryStream failed (ServerError)
        after ...>``, or for a stream handed to an Arrow consumer ``<QueryStream open, read as
        Arrow by its consumer>`` (``ended``, ``failed`` or ``closed before its end`` once the
        consumer's reads ended it). Reads nothing."""
        read = f"{count(self._dataframes, 'dataframe')}, {count(self._rows, 'row')}"
        if self._as_arrow:
            # The consumer's reads are out of this object's sight; the native stream knows how
            # it ended.
            state = _ARROW_STATES[_Native._stream_state(self._handle)]
            before = f" (iterated before: {read})" if self._dataframes else ""
            return f"<QueryStream {state}, read as Arrow by its consumer{before}>"
        if self._state == "open":
            progress = f"iterated: {read} so far" if self._dataframes else "nothing read yet"
            return f"<QueryStream open, {progress}>"
        if self._state == "ended":
            return f"<QueryStream ended: {read}>"
        if self._state == "closed":
            return f"<QueryStream closed before its end, after {read}>"
        return f"<QueryStream {self._state} after {read}>"

    def __enter__(self) -> "QueryStream":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __iter__(self) -> "QueryStream":
        return self

    def __next__(self) -> DataframeResult:
        try:
            dataframe = _Native._stream_next(self._handle)
        except BaseException as error:
            # A stream exported to Arrow refuses to be iterated too, and goes on for its
            # consumer: that refusal ends nothing.
            if not self._as_arrow:
                self._end(f"failed ({type(error).__name__})", error)
            raise
        if dataframe is None:
            self._end("ended")
            raise StopIteration
        self._dataframes += 1
        data = dataframe["data"]
        if data:
            self._rows += len(next(iter(data.values())))
        return dataframe

    def close(self) -> None:
        """Ends the stream; before the end of the response the client is disconnected."""
        _Native._stream_close(self._handle)
        if self._as_arrow and self._span is not None \
                and _Native._stream_state(self._handle) == "failed":
            # The consumer's read failed; only the consumer saw the error.
            self._span.failed_out_of_sight("the Arrow consumer's read of the stream failed")
        self._end("closed")

    def __del__(self) -> None:
        # A stream dropped unclosed is closed by its native part; its span ends here.
        span = getattr(self, "_span", None)
        if span is not None and span.open:
            try:
                span.ended()
            except Exception:  # noqa: BLE001 (a finaliser raises nothing; the span is lost)
                pass

    def _end(self, state: str, error: BaseException | None = None) -> None:
        """Records how the stream ended, once, and logs it: a failure at WARNING, an end or a
        close at DEBUG."""
        if self._state != "open":
            return
        self._state = state
        if self._span is not None:
            if error is not None:
                self._span.failed(error)
            else:
                self._span.ended()
        if error is not None:
            query_failed("query_stream", self._started, error)
        elif logger.isEnabledFor(logging.DEBUG):
            if self._as_arrow:
                outcome = "closed, read as Arrow by its consumer"
            else:
                outcome = (f"{'read to its end' if state == 'ended' else 'closed before its end'}"
                           f" after {count(self._dataframes, 'dataframe')}, "
                           f"{count(self._rows, 'row')}")
            query_ended("query_stream", self._started, outcome)

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        """An ``arrow_array_stream`` capsule reading the rest of the response as record batches,
        one per dataframe, of the schema its first dataframe fixes (embeddings as
        ``list<float32>``). Again only until a batch has been read from an earlier export (a
        consumer may ask once for the schema and once to read)."""
        exported = _Native._stream_arrow(self._handle)
        self._as_arrow = True
        return exported
