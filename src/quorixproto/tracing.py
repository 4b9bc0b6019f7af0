"""OpenTelemetry spans for queries, when the application traces.

With the ``otel`` extra (``opentelemetry-api``) installed and a tracer provider set
(``opentelemetry.trace.set_tracer_provider``), each ``query()``, ``query_arrow()`` and
``query_stream()`` is a span of kind CLIENT, a child of the caller's current span (also when
the call runs on the asyncio client's worker thread, or on a client of a pool), named after the
database conventions as the operation and the graph (``query_arrow social``), with:

- ``db.system.name`` ``"quorixdb"``, ``db.namespace`` the graph, ``db.operation.name`` the
  method (``"query"``, ``"query_arrow"``, ``"query_stream"``), ``server.address`` the host as
  the client was given it and ``server.port`` (when the port is a number);
- once the response has been read: ``db.response.returned_rows`` and ``quorixdb.response.bytes``
  (the bytes of the response, its head and chunk framing included) and
  ``quorixdb.response.dataframes``;
- on failure: ``error.type`` (the exception's class, ``quorixproto.errors.ServerError``), the
  status ERROR with the error's text, and for a ``ServerError`` ``db.response.status_code`` (its
  status name, ``PARSE_ERROR``);
- ``db.query.text``, the query's text as the caller wrote it (its ``$name`` placeholders, never
  the parameters' values), only when the application asks for it: the option
  ``trace_query_text=True`` (``set_trace_query_text``), or ``QUORIXDB_TRACE_QUERY_TEXT=1`` in
  the environment for a client that was not told either way. Parameters are never recorded.

A stream's span ends when the stream is read to its end, fails, or is closed (also by the end
of its ``with`` block, by ``break``, or when it is dropped unclosed); a stream read by an Arrow
consumer ends its span when the consumer has read it to its end on a Python thread, or when it
is closed, with ``error.type`` ``_OTHER`` when the consumer's read failed (only the consumer
saw that error).

Without the API installed, a query costs one check of a cached module lookup; with it and no
provider set, one call more (``get_tracer_provider``).
"""

from __future__ import annotations

import importlib
import os
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from quorixproto import progress

if TYPE_CHECKING:
    from quorixproto.client import QuorixProtoClient

__all__ = ["TEXT_VARIABLE", "QuerySpan", "query_span"]

# The environment variable that records the query text in spans when set to 1 (or true, yes,
# on), for the clients not told otherwise.
TEXT_VARIABLE = "QUORIXDB_TRACE_QUERY_TEXT"
_TRUE_TEXTS = frozenset({"1", "true", "yes", "on"})

# The value of db.system.name.
SYSTEM_NAME = "quorixdb"

# The interval a span's own progress report asks for: only the last call, with the totals.
_ONLY_THE_LAST_CALL = 1e9


class _NotLooked:
    """The API has not been looked for yet."""


_NOT_LOOKED = _NotLooked()
# opentelemetry.trace, or None when it is not installed; looked up at the first query.
_trace: Any = _NOT_LOOKED
# The tracer of the provider it was made by, made once per provider.
_tracer: tuple[object, Any] | None = None


def _trace_api() -> Any:
    """``opentelemetry.trace``, or None without it; imported once."""
    global _trace
    if _trace is _NOT_LOOKED:
        try:
            _trace = importlib.import_module("opentelemetry.trace")
        except ImportError:
            _trace = None
    return _trace


def _current_tracer(trace: Any) -> Any:
    """The package's tracer of the provider set, or None while none is set (the API's proxy
    provider, or its no-op one)."""
    global _tracer
    provider = trace.get_tracer_provider()
    if isinstance(provider, (trace.ProxyTracerProvider, trace.NoOpTracerProvider)):
        return None
    if _tracer is None or _tracer[0] is not provider:
        from quorixproto import __version__
        _tracer = (provider, provider.get_tracer("quorixproto", __version__))
    return _tracer[1]


def text_wanted(setting: bool | None) -> bool:
    """Whether the query text goes into spans: the client's setting, else the environment."""
    if setting is not None:
        return setting
    return os.environ.get(TEXT_VARIABLE, "").strip().lower() in _TRUE_TEXTS


def _port_number(port: str) -> int | None:
    return int(port) if port.isdigit() else None


def error_type(error: BaseException) -> str:
    """``error.type``: the exception's fully qualified class name (a built-in's bare name)."""
    kind = type(error)
    return kind.__qualname__ if kind.__module__ == "builtins" \
        else f"{kind.__module__}.{kind.__qualname__}"


class QuerySpan:
    """The span of one query, and its own progress report, which learns the totals.

    ``report(on_progress)`` is the callable given to the native query (it records the figures
    and passes them on to the caller's callback), with ``interval(on_progress)``; ``ended()``
    and ``failed(error)`` end the span."""

    __slots__ = ("_span", "_trace", "_on_progress", "_figures", "_after_report")

    def __init__(self, span: Any, trace: Any) -> None:
        self._span = span
        self._trace = trace
        self._on_progress: progress.ProgressCallback | None = None
        self._figures: tuple[int, int, int] | None = None
        # Run after each report (a stream's: ends the span once the stream has ended).
        self._after_report: Callable[[], None] | None = None

    def report(self, on_progress: progress.ProgressCallback | None) -> progress.ProgressCallback:
        self._on_progress = on_progress
        return self._record

    @staticmethod
    def interval(on_progress: progress.ProgressCallback | None) -> float:
        return progress._INTERVAL if on_progress is not None else _ONLY_THE_LAST_CALL

    def _record(self, bytes_read: int, rows: int, dataframes: int, elapsed: float) -> None:
        self._figures = (bytes_read, rows, dataframes)
        try:
            if self._on_progress is not None:
                self._on_progress(bytes_read, rows, dataframes, elapsed)
        finally:
            if self._after_report is not None:
                self._after_report()

    def end_after_report_when(self, ended: Callable[[], bool]) -> None:
        """After each report, ends the span (as ``ended()``) once ``ended()`` says so."""
        def check() -> None:
            if ended():
                self.ended()
        self._after_report = check

    @property
    def open(self) -> bool:
        return self._span is not None

    def _figures_recorded(self) -> None:
        if self._figures is not None:
            bytes_read, rows, dataframes = self._figures
            self._span.set_attributes({"db.response.returned_rows": rows,
                                       "quorixdb.response.bytes": bytes_read,
                                       "quorixdb.response.dataframes": dataframes})

    def ended(self) -> None:
        """Ends the span of a query that succeeded (or of a stream closed before its end);
        once."""
        if self._span is None:
            return
        self._figures_recorded()
        span, self._span = self._span, None
        span.end()

    def failed(self, error: BaseException) -> None:
        """Ends the span of a query that raised ``error``; once."""
        attributes: dict[str, str] = {"error.type": error_type(error)}
        status_name = getattr(error, "status_name", "")
        if isinstance(status_name, str) and status_name:
            attributes["db.response.status_code"] = status_name
        self._end_failed(attributes, str(error))

    def failed_out_of_sight(self, description: str) -> None:
        """Ends the span of a query whose error only another reader saw (``error.type``
        ``_OTHER``, as the conventions name a cause that is not known); once."""
        self._end_failed({"error.type": "_OTHER"}, description)

    def _end_failed(self, attributes: dict[str, str], description: str) -> None:
        if self._span is None:
            return
        span, self._span = self._span, None
        span.set_attributes(attributes)
        span.set_status(self._trace.Status(self._trace.StatusCode.ERROR, description))
        span.end()


def query_span(client: QuorixProtoClient, operation: str, cypher: str,
               text_setting: bool | None) -> QuerySpan | None:
    """The span of a query that starts now, a child of the current span; None when the API is
    not installed or no tracer provider is set."""
    trace = _trace if _trace is not _NOT_LOOKED else _trace_api()
    if trace is None:
        return None
    tracer = _current_tracer(trace)
    if tracer is None:
        return None
    graph = client._graph_name()
    attributes: dict[str, str | int] = {
        "db.system.name": SYSTEM_NAME,
        "db.namespace": graph,
        "db.operation.name": operation,
        "server.address": client._host,
    }
    port = _port_number(client._remote_port())
    if port is not None:
        attributes["server.port"] = port
    if text_wanted(text_setting):
        attributes["db.query.text"] = cypher
    span = tracer.start_span(f"{operation} {graph}", kind=trace.SpanKind.CLIENT,
                             attributes=attributes)
    return QuerySpan(span, trace)
