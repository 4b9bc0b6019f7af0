"""Progress of long reads: the ``on_progress=`` callback of ``query()``, ``query_arrow()``,
``query_stream()`` and ``read_arrow()`` (which sums its partitions: see
``quorixproto.read_arrow``), and two callbacks made for it: a tqdm bar
(``quorixproto.progress.tqdm``) and a line in a notebook cell's output
(``quorixproto.progress.notebook``).

The callback is called as ``on_progress(bytes_read, rows, dataframes, elapsed)``: the bytes of
the response received so far (its head and chunk framing included), the rows and dataframes of
the dataframes completed so far, and the seconds since the query started (a steady clock), the
three counts ints and ``elapsed`` a float. It is called:

- between two messages of the response, at most once every ``0.1`` s (ten times a second), on
  the thread that runs the query (for a stream, the thread that reads it), with the GIL held;
  nothing is called while the client waits for the server, so a silent server makes no calls;
- a last time with the final figures, whatever the time since the call before: when the result
  has been made (``query()``, ``query_arrow()``) or when the stream has been read to its end.
  A query that fails makes no last call.

While the callback runs the client is busy with the query: a call of the same client from
inside it raises the ``QuorixError`` of a call that re-enters the client ("This client is
already running a query in this thread; ..."), as a signal handler's would; other threads'
calls wait. An exception the callback raises ends the query with that exception; raised while
the response is being read, the rest of it is left unread and the client is disconnected (as
after ``cancel()``), raised by the last call, the client stays connected. The callback of a
stream read by an Arrow consumer is called only when the consumer reads it from a Python thread
(one that holds the GIL).
"""

from __future__ import annotations

import importlib
from collections.abc import Callable
from types import TracebackType
from typing import Any, Self

__all__ = ["ProgressCallback", "tqdm", "notebook", "check_callback"]

# What on_progress= takes: called with (bytes_read, rows, dataframes, elapsed seconds).
type ProgressCallback = Callable[[int, int, int, float], object]

# The least time between two calls, in seconds (the last call excepted).
_INTERVAL = 0.1


def check_callback(on_progress: object) -> None:
    """Refuses (``TypeError``) an ``on_progress`` that is neither None nor callable, before
    anything is sent."""
    if on_progress is not None and not callable(on_progress):
        raise TypeError(f"on_progress= takes a callable or None, not "
                        f"{type(on_progress).__name__}")


def _import_tqdm() -> Any:
    """``tqdm.auto`` (a widget in a notebook, a text bar elsewhere), or ``ImportError`` naming
    the extra that installs it."""
    try:
        return importlib.import_module("tqdm.auto")
    except ImportError as missing:
        raise ImportError("quorixproto.progress.tqdm needs tqdm: pip install "
                          "'quorixproto[progress]'") from missing


class tqdm:  # noqa: N801 (named after the bar it makes, as tqdm's own factories are)
    """A tqdm bar of the bytes a query reads, as a progress callback::

        with quorixproto.progress.tqdm(desc="people") as bar:
            result = client.query_arrow("MATCH (p:Person) RETURN p", on_progress=bar)

    The bar counts bytes (``unit="B"``, scaled to kB, MB, ...) and shows the rows and
    dataframes read so far after it. Its total is unknown (the protocol does not say how long a
    response is), so it shows the count and the rate. Keyword arguments go to tqdm's bar
    (``desc``, ``leave``, ``file``, ``disable``, ...); ``tqdm.auto`` makes a widget in a
    notebook and a text bar elsewhere. The bar is made at the first call and closed by
    ``close()`` or at the end of the ``with`` block; make one for each query. Needs the
    ``progress`` extra (tqdm), imported when the object is made.
    """

    __slots__ = ("_module", "_options", "_bar")

    def __init__(self, **options: Any) -> None:
        self._module = _import_tqdm()
        self._options = {"unit": "B", "unit_scale": True, "unit_divisor": 1000, **options}
        self._bar: Any = None

    @property
    def bar(self) -> Any:
        """The tqdm bar, made when first asked for (or at the first call)."""
        if self._bar is None:
            self._bar = self._module.tqdm(**self._options)
        return self._bar

    def __call__(self, bytes_read: int, rows: int, dataframes: int, elapsed: float) -> None:
        bar = self.bar
        if bytes_read > bar.n:
            bar.update(bytes_read - bar.n)
        bar.set_postfix_str(f"{rows:,} rows, {dataframes:,} dataframes", refresh=False)

    def close(self) -> None:
        """Closes the bar, if it was made."""
        if self._bar is not None:
            self._bar.close()

    def __enter__(self) -> Self:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc_value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()


def _import_ipython_display() -> Any:
    """``IPython.display``, or ``ImportError`` saying where it comes from."""
    try:
        return importlib.import_module("IPython.display")
    except ImportError as missing:
        raise ImportError("quorixproto.progress.notebook needs IPython: run it in a Jupyter "
                          "notebook (or pip install ipython)") from missing


class notebook:  # noqa: N801 (a callback, named like tqdm's)
    """A line in the output of a notebook cell, redrawn in place at each progress report, as a
    progress callback::

        result = client.query_arrow(q, on_progress=quorixproto.progress.notebook())

    The line (``quorixproto.display.progress_html``) shows the rows, dataframes, bytes, rate
    and elapsed time: ``1,200 rows · 3 dataframes · 45.6 MB · 12.0 MB/s · 3.8 s``. The first
    call shows it (``IPython.display.display`` with a display id), the later ones update it;
    it stays with the last report's figures. Needs IPython, which every notebook has; no
    widget library.
    """

    __slots__ = ("_display", "_handle")

    def __init__(self) -> None:
        self._display = _import_ipython_display()
        self._handle: Any = None

    def __call__(self, bytes_read: int, rows: int, dataframes: int, elapsed: float) -> None:
        from quorixproto.display import progress_html
        shown = self._display.HTML(progress_html(bytes_read, rows, dataframes, elapsed))
        if self._handle is None:
            self._handle = self._display.display(shown, display_id=True)
        else:
            self._handle.update(shown)
