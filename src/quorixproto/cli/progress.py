"""The progress line on standard error: rows, dataframes, bytes, rate and elapsed time, redrawn
ten times a second by a thread of its own (so that the elapsed time goes on while the server is
silent), drawn a last time with the final figures and erased when the query ends.

With rich installed it is a transient ``rich.live.Live``; without it, or when the rows are
written to the same terminal, a plain line redrawn after a carriage return and erased with
spaces, at fixed times of the monotonic clock (every ``REDRAW_INTERVAL`` from the start).
``pause()`` erases it while the caller writes to the terminal.
"""

from __future__ import annotations

import contextlib
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any, TextIO

__all__ = ["Progress", "PlainProgress", "RichProgress", "NoProgress", "make_progress",
           "REDRAW_INTERVAL"]

# The time between two redraws, in seconds.
REDRAW_INTERVAL = 0.1

_UNITS = ("B", "kB", "MB", "GB", "TB", "PB")


def byte_text(count: float) -> str:
    """``count`` bytes in decimal units: 999 B, 1.2 kB, 45.6 MB."""
    for unit in _UNITS:
        if count < 1000 or unit == _UNITS[-1]:
            return f"{count:.0f} {unit}" if unit == "B" else f"{count:.1f} {unit}"
        count /= 1000
    raise AssertionError("unreachable")


def _plural(count: int, word: str) -> str:
    return f"{count:,} {word}{'' if count == 1 else 's'}"


class Progress:
    """What the query reports as it reads; the counters are read by the drawing thread.
    ``clock`` (the monotonic clock) measures the elapsed time."""

    def __init__(self, clock: Callable[[], float] = time.monotonic) -> None:
        self._lock = threading.Lock()
        self._rows = self._dataframes = self._bytes = 0
        self._clock = clock
        self._started = clock()

    def add(self, rows: int, nbytes: int) -> None:
        """Counts one dataframe of ``rows`` rows and ``nbytes`` bytes."""
        with self._lock:
            self._rows += rows
            self._dataframes += 1
            self._bytes += nbytes

    def text(self) -> str:
        """The line as it reads now."""
        with self._lock:
            rows, dataframes, nbytes = self._rows, self._dataframes, self._bytes
        elapsed = self._clock() - self._started
        rate = byte_text(nbytes / elapsed) + "/s" if elapsed > 0 else "-"
        return (f"{_plural(rows, 'row')} · {_plural(dataframes, 'dataframe')} · "
                f"{byte_text(nbytes)} · {rate} · {elapsed:.1f} s")

    def start(self) -> None:
        """Starts drawing."""

    def stop(self) -> None:
        """Stops drawing and erases the line; does nothing when not drawing."""

    @contextlib.contextmanager
    def pause(self) -> Iterator[None]:
        """Erases the line while the block writes to the terminal."""
        yield


class NoProgress(Progress):
    """Counts, draws nothing."""


class PlainProgress(Progress):
    """A line redrawn after a carriage return, erased with spaces.

    It is drawn at fixed times of ``clock``: ``REDRAW_INTERVAL``, twice that, and so on from
    the start, whenever the drawing thread wakes (a late draw does not move the next one, and
    one missed while the thread could not run is skipped, not made up); and once more, with
    the final figures, when it stops."""

    def __init__(self, stream: TextIO, clock: Callable[[], float] = time.monotonic) -> None:
        super().__init__(clock)
        self._stream = stream
        self._drawn = 0  # width of the line on screen
        self._draw_lock = threading.Lock()
        self._stopping = threading.Event()
        self._thread: threading.Thread | None = None
        self._next_draw = 1  # the number of the next draw: due at that many intervals

    def start(self) -> None:
        self._thread = threading.Thread(target=self._run, name="quorix-progress", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stopping.wait(self.tick()):
            pass

    def tick(self) -> float:
        """What the drawing thread does each time it wakes: draws the line when a draw is due,
        and returns the seconds until the next one is."""
        now = self._clock() - self._started
        # The draws whose time has come (with a hair of slack: 0.3 / 0.1 is 2.999...).
        due = int(now / REDRAW_INTERVAL + 1e-9)
        if due >= self._next_draw:
            self._draw()
            self._next_draw = due + 1
        return max(0.0, self._next_draw * REDRAW_INTERVAL - now)

    def _draw(self) -> None:
        line = self.text()
        with self._draw_lock:
            if not self._stopping.is_set():
                self._write_line(line)

    def _write_line(self, line: str) -> None:
        """Draws ``line`` over the one on screen (called with the draw lock held)."""
        self._write("\r" + line + " " * max(0, self._drawn - len(line)))
        self._drawn = len(line)

    def _erase(self) -> None:
        if self._drawn:
            self._write("\r" + " " * self._drawn + "\r")
            self._drawn = 0

    def _write(self, text: str) -> None:
        try:
            self._stream.write(text)
            self._stream.flush()
        except (OSError, ValueError):  # standard error closed: nothing to draw on
            pass

    def stop(self) -> None:
        """Stops the drawing thread, draws the final figures and erases the line; once."""
        self._stopping.set()
        thread, self._thread = self._thread, None
        if thread is not None and thread is not threading.current_thread():
            thread.join()
        with self._draw_lock:
            if thread is not None:
                self._write_line(self.text())
            self._erase()

    @contextlib.contextmanager
    def pause(self) -> Iterator[None]:
        with self._draw_lock:
            self._erase()
            yield


class RichProgress(Progress):
    """A transient ``rich.live.Live`` line with a spinner, refreshed ten times a second."""

    def __init__(self, stream: TextIO) -> None:
        super().__init__()
        from rich.console import Console
        from rich.live import Live
        from rich.spinner import Spinner

        self._spinner = Spinner("dots", text="")
        console = Console(file=stream, stderr=True)
        self._live = Live(get_renderable=self._renderable, console=console, transient=True,
                          refresh_per_second=1 / REDRAW_INTERVAL, redirect_stdout=False,
                          redirect_stderr=False)
        self._running = False

    def _renderable(self) -> Any:
        self._spinner.update(text=self.text())
        return self._spinner

    def start(self) -> None:
        self._live.start()
        self._running = True

    def stop(self) -> None:
        if self._running:
            self._running = False
            self._live.stop()


def make_progress(enabled: bool, stream: TextIO, *, shares_terminal: bool) -> Progress:
    """The progress line for a query: none unless ``enabled``; a plain one when rows go to the
    same terminal (``shares_terminal``: it must be erased around each write) or rich is not
    installed."""
    if not enabled:
        return NoProgress()
    if not shares_terminal:
        try:
            return RichProgress(stream)
        except ImportError:
            pass
    return PlainProgress(stream)
