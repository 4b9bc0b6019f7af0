"""``quorix serve``: the local protocol server, answering every query alike, until Ctrl-C."""

from __future__ import annotations

import argparse
import signal
import ssl
import sys
import threading
from types import FrameType

from quorixproto.cli import exits
from quorixproto.cli.output import pyarrow_module
from quorixproto.cli.values import printable
from quorixproto.testing import LocalProtocolServer, Reply
from quorixproto.testing import encoder, wire
from quorixproto.testing.demo import FIRST, SECOND, TIME

__all__ = ["run_serve", "demo_reply", "file_reply", "KEEP_ENCODED_BYTES"]

# The largest response to a file that serve keeps in memory once encoded (the file's dataframes
# as sent: about the size of its uncompressed data), to answer later queries from; a larger one
# is read from the file and encoded anew for each query, so that memory stays bounded. (The help
# of --from names the limit.)
KEEP_ENCODED_BYTES = 1 << 30


def demo_reply() -> Reply:
    """The demo result (the main job's two dataframes), for every query."""
    messages = encoder.response_messages(FIRST, SECOND, time=TIME)
    return Reply(wire.chunked_response(messages))


def _report(text: str) -> None:
    """A query answered with an error instead of the file's data: said on standard error."""
    sys.stderr.write(f"quorix: {printable(text)}\n")
    sys.stderr.flush()


def file_reply(path: str) -> Reply:
    """The data of a Parquet, Arrow IPC or CSV file: encoded by the first query that reads it
    whole and sent from memory from then on, unless the response comes to more than
    ``KEEP_ENCODED_BYTES``, which is read anew for every query (a query that finds the file
    changed since the start is answered with an error, said on standard error too); raises
    ``exits.UsageError`` when pyarrow is missing, the file cannot be read, is a CSV file that is
    not UTF-8 or has a column without column class."""
    try:
        pa = pyarrow_module()
        from quorixproto.testing.arrow_source import ArrowFileResult, UnsupportedArrowData
    except ImportError:
        raise exits.UsageError("serving a file needs pyarrow, which is not installed: "
                               "pip install 'quorixproto[cli]'") from None
    try:
        return Reply(parts=ArrowFileResult(path, on_error=_report,
                                           keep_encoded_bytes=KEEP_ENCODED_BYTES))
    except UnsupportedArrowData as error:
        raise exits.UsageError(str(error)) from None
    except OSError as error:
        raise exits.UsageError(f"cannot read {path!r}: {error.strerror or error}") from None
    except pa.ArrowException as error:
        raise exits.UsageError(f"cannot read {path!r}: {error}") from None


def _tls_context(cert: str | None, key: str | None) -> ssl.SSLContext | None:
    if cert is None and key is None:
        return None
    if cert is None or key is None:
        given, missing = ("--tls-cert", "--tls-key") if key is None else ("--tls-key",
                                                                          "--tls-cert")
        raise exits.UsageError(f"{given} needs {missing} as well")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    try:
        context.load_cert_chain(cert, key)
    except (OSError, ssl.SSLError) as error:
        raise exits.UsageError(f"cannot use the TLS certificate {cert!r} with the key {key!r}: "
                               f"{getattr(error, 'strerror', None) or error}") from None
    return context


def run_serve(args: argparse.Namespace) -> int:
    """Runs ``quorix serve``; returns the exit code (0 after Ctrl-C)."""
    try:
        context = _tls_context(args.tls_cert, args.tls_key)
        reply = demo_reply() if args.source is None else file_reply(args.source)
    except exits.UsageError as error:
        sys.stderr.write(f"quorix: {printable(str(error))}\n")
        return exits.USAGE
    try:
        server = LocalProtocolServer(args.host, args.port, tls=context)
        server.start()
    except OSError as error:
        sys.stderr.write(f"quorix: cannot listen on {printable(args.host)} port {args.port}: "
                         f"{error.strerror or error}\n")
        return exits.CONNECTION
    stopped = threading.Event()

    def stop(signum: int, frame: FrameType | None) -> None:
        stopped.set()

    previous = signal.signal(signal.SIGTERM, stop)
    try:
        server.set_default_reply(reply)
        print(server.url, flush=True)
        while not stopped.wait(1.0):
            pass
    except KeyboardInterrupt:
        pass
    finally:
        signal.signal(signal.SIGTERM, previous)
        server.stop()
    return exits.OK
