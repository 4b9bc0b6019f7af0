"""``quorix query``: one query, its result written as it arrives."""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import signal
import stat
import sys
import tempfile
import threading
import warnings
from collections.abc import Callable, Iterator
from types import FrameType
from typing import IO, Any


import quorixproto
from quorixproto.cli import default_format, exits
from quorixproto.cli.exits import UsageError
from quorixproto.cli.output import (
    ARROW_FORMATS, BINARY_FORMATS, StreamFailed, pyarrow_module, terminal_width, writer_for,
)
from quorixproto.cli.progress import Progress, make_progress
from quorixproto.cli.values import printable
from quorixproto.parameters import ParameterValue, render_query
from quorixproto.settings import URL_VARIABLE

__all__ = ["run_query"]

_PYARROW_MISSING = ("the {format} format needs pyarrow, which is not installed: "
                    "pip install 'quorixproto[cli]'")


# Refusals of connect() that name what only Python passes (None, a keyword option), and what
# they say on the command line instead: each is the start of a refusal, its Python ending and
# the command line's. The value refused came from the URL (the flags are checked as they are
# parsed), and the flag sets the same option.
_COMMAND_LINE_WORDS = (
    ("Invalid timeout: ", " (expected a positive number of seconds, or None)",
     " (--timeout and the URL parameter timeout take a positive number of seconds)"),
    ("Invalid deadline: ", " (expected a positive number of seconds, or None)",
     " (--deadline and the URL parameter deadline take a positive number of seconds)"),
    ("Invalid result limit: ", " (expected a positive number of bytes, or None)",
     " (--max-result-bytes and the URL parameter max_result_bytes take a positive number of "
     "bytes)"),
    ("Invalid URL: credentials do not belong in a URL; ",
     "put the token in QUORIXDB_AUTH_TOKEN or pass token=",
     "put the token in QUORIXDB_AUTH_TOKEN"),
)


def _in_command_line_words(text: str) -> str:
    """A refusal of connect() in the words of the command line (see _COMMAND_LINE_WORDS)."""
    for start, python_ending, command_line_ending in _COMMAND_LINE_WORDS:
        if text.startswith(start) and text.endswith(python_ending):
            return text.removesuffix(python_ending) + command_line_ending
    return text


def _is_terminal(stream: IO[Any]) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def _message(error: BaseException, words: Callable[[str], str] = str) -> str:
    """The error and its notes as one line (escaped where it is written); ``words`` rewords
    the error's own text."""
    parts = [words(str(error)) or type(error).__name__, *getattr(error, "__notes__", ())]
    return "; ".join(parts)


def _query_text(argument: str) -> str:
    text = sys.stdin.read() if argument == "-" else argument
    if not text.strip():
        raise UsageError("the query is empty")
    return text


class _Output:
    """Where the result goes: standard output, or a file that is replaced only once the result
    is complete (written next to it under a temporary name; a FIFO or a device is written
    directly)."""

    def __init__(self, path: str | None) -> None:
        self.path = path
        self._temporary: str | None = None
        self.file: IO[bytes]
        if path is None:
            sys.stdout.flush()
            self.file = sys.stdout.buffer
            return
        try:
            direct = os.path.exists(path) and not stat.S_ISREG(os.stat(path).st_mode)
            if direct:
                self.file = open(path, "wb")
            else:
                directory = os.path.dirname(os.path.abspath(path))
                descriptor, self._temporary = tempfile.mkstemp(
                    prefix=f".{os.path.basename(path)}.", suffix=".partial", dir=directory)
                mask = os.umask(0)
                os.umask(mask)
                os.fchmod(descriptor, 0o666 & ~mask)
                self.file = os.fdopen(descriptor, "wb")
        except OSError as error:
            raise UsageError(f"cannot write {path!r}: {error.strerror or error}") from None

    def commit(self) -> None:
        self.file.flush()
        if self.path is None:
            return
        self.file.close()
        if self._temporary is not None:
            os.replace(self._temporary, self.path)
            self._temporary = None

    def discard(self) -> None:
        if self.path is None:
            with contextlib.suppress(OSError, ValueError):
                self.file.flush()
            return
        with contextlib.suppress(OSError):
            self.file.close()
        if self._temporary is not None:
            with contextlib.suppress(OSError):
                os.unlink(self._temporary)
            self._temporary = None


class _Interrupts:
    """While installed, Ctrl-C cancels the query of ``client`` (closing its connection) and
    raises KeyboardInterrupt; ``happened`` tells that it came."""

    def __init__(self) -> None:
        self.client: quorixproto.QuorixProtoClient | None = None
        self.happened = False
        self._previous: Any = None

    def _handle(self, signum: int, frame: FrameType | None) -> None:
        self.happened = True
        if self.client is not None:
            self.client.cancel()
        raise KeyboardInterrupt

    @contextlib.contextmanager
    def installed(self) -> Iterator[None]:
        if threading.current_thread() is not threading.main_thread():
            yield
            return
        self._previous = signal.signal(signal.SIGINT, self._handle)
        try:
            yield
        finally:
            signal.signal(signal.SIGINT, self._previous)


def _show_warning(message: Warning | str, category: type[Warning], filename: str, lineno: int,
                  file: IO[str] | None = None, line: str | None = None) -> None:
    sys.stderr.write(f"quorix: warning: {printable(str(message))}\n")


def run_query(args: argparse.Namespace) -> int:
    """Runs ``quorix query``; returns the exit code."""
    interrupts = _Interrupts()
    with interrupts.installed(), warnings.catch_warnings():
        warnings.showwarning = _show_warning
        return _run(args, interrupts)


def _parameters(args: argparse.Namespace) -> dict[str, ParameterValue] | None:
    """The values of --param (strings) and --param-json (JSON), by name; None when there are
    none, so that the query goes as it was written."""
    if not args.param and not args.param_json:
        return None
    parameters: dict[str, ParameterValue] = {}
    given = [("--param", item) for item in args.param] + \
        [("--param-json", item) for item in args.param_json]
    for flag, item in given:
        name, equals, text = item.partition("=")
        if not equals or not name:
            raise UsageError(f"{flag} takes NAME=VALUE, not {printable(item)!r}")
        if name in parameters:
            raise UsageError(f"the parameter {printable(name)!r} is given twice")
        if flag == "--param":
            parameters[name] = text
            continue
        try:
            parameters[name] = json.loads(text)
        except ValueError as error:
            raise UsageError(f"--param-json {printable(name)!r}: the value is not JSON "
                             f"({error})") from None
    return parameters


def _run(args: argparse.Namespace, interrupts: _Interrupts) -> int:
    stdout_is_terminal = args.output is None and _is_terminal(sys.stdout)
    progress: Progress | None = None
    output: _Output | None = None
    stream: Any = None
    client: quorixproto.QuorixProtoClient | None = None
    failure: str | None = None
    code = exits.OK
    try:
        query = render_query(_query_text(args.query), _parameters(args))
        url = args.url or os.environ.get(URL_VARIABLE) or None
        if url is None:
            raise UsageError(f"no server given: pass --url or set ${URL_VARIABLE}")
        output_format = args.format or default_format(args.output, stdout_is_terminal)
        if output_format in ARROW_FORMATS:
            try:
                pyarrow_module()
            except ImportError:
                raise UsageError(_PYARROW_MISSING.format(format=output_format)) from None
        if output_format in BINARY_FORMATS and stdout_is_terminal:
            raise UsageError(f"the {output_format} format is binary and standard output is a "
                             "terminal: write it with -o FILE or into a pipe")
        if args.csv_safe and output_format != "csv":
            raise UsageError(f"--csv-safe applies to the csv format only, not {output_format}")
        streams_to_terminal = stdout_is_terminal and output_format != "table"
        enabled = (args.progress if args.progress is not None
                   else _is_terminal(sys.stderr) and not streams_to_terminal)
        progress = make_progress(enabled, sys.stderr,
                                 shares_terminal=streams_to_terminal and _is_terminal(sys.stderr))
        output = _Output(args.output)
        # Server text reaches a terminal only escaped, whether it is standard output or named
        # by -o (/dev/tty); a file or a pipe gets the exact data.
        output_is_terminal = _is_terminal(output.file)
        if output_format in BINARY_FORMATS and args.output is not None and output_is_terminal:
            raise UsageError(f"the {output_format} format is binary and {args.output!r} is a "
                             "terminal: write it to a file or into a pipe")
        try:
            client = quorixproto.connect(url, timeout=args.timeout, deadline=args.deadline,
                                         max_result_bytes=args.max_result_bytes)
        except (ValueError, TypeError) as error:
            raise UsageError(_message(error, _in_command_line_words)) from None
        interrupts.client = client
        progress.start()
        stream = client.query_stream(query)
        writer = writer_for(output_format, output.file,
                            terminal_width=terminal_width() if stdout_is_terminal else None,
                            color=stdout_is_terminal, for_terminal=output_is_terminal,
                            csv_safe=args.csv_safe)
        writer.write_stream(stream, progress)
        progress.stop()
        output.commit()
    except KeyboardInterrupt:
        code = exits.INTERRUPTED
    except StreamFailed as error:
        code = exits.INTERRUPTED if interrupts.happened else exits.code_of_stream_text(str(error))
        failure = str(error)
    except BrokenPipeError:
        # The reader of standard output went away (`quorix query ... | head`): stop quietly.
        code = exits.OK
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except (quorixproto.QuorixError, ValueError, TypeError, UsageError) as error:
        code = exits.INTERRUPTED if interrupts.happened else exits.code_of(error)
        failure = _message(error)
    except OSError as error:  # writing the output
        code = exits.USAGE
        target = "standard output" if args.output is None else repr(args.output)
        failure = f"cannot write {target}: {error.strerror or error}"
    finally:
        interrupts.client = None
        if progress is not None:
            progress.stop()
        if code != exits.OK and output is not None:
            output.discard()
        if stream is not None:
            with contextlib.suppress(Exception):
                stream.close()
        if client is not None:
            with contextlib.suppress(Exception):
                client.disconnect()
    if failure is not None and code != exits.INTERRUPTED:
        # The failure may quote the server (its error's text, a column's name): escaped here,
        # whatever path it came by.
        sys.stderr.write(f"quorix: {printable(failure)}\n")
        sys.stderr.flush()
    return code
