"""``quorix``: the command line of the QuorixDB client.

    quorix --version
    quorix query [--url URL] [--param NAME=VALUE] [--param-json NAME=JSON] [-f FORMAT]
                 [-o FILE] [--csv-safe] [--timeout S] [--deadline S] [--max-result-bytes N]
                 [--progress | --no-progress] QUERY
    quorix serve [--host H] [--port P] [--from FILE] [--tls-cert CERT --tls-key KEY]

``query`` runs one query (``-`` reads it from standard input) against ``--url`` or
``$QUORIXDB_URL``, with the token of ``$QUORIXDB_AUTH_TOKEN``, and writes the result as it
arrives (server text that reaches a terminal, in any format and on standard error, has its
control characters escaped); ``serve`` runs the local protocol server, answering every query
with the demo result or with the data of a file. Exit codes: 0 success, 1 the server reported
an error, 2 usage, 3 connection, TLS or timeout, 4 protocol error, 5 result too large, 130
interrupted (Ctrl-C).
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence
from typing import NoReturn

from quorixproto import __version__
from quorixproto.cli import exits
from quorixproto.cli.output import EXTENSIONS, FORMATS

__all__ = ["main", "build_parser"]


class _Parser(argparse.ArgumentParser):
    """argparse's parser, whose errors are one line on standard error and exit code 2."""

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        sys.stderr.write(f"{self.prog}: error: {message}\n")
        raise SystemExit(exits.USAGE)


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive, finite number of seconds")
    return value


def _byte_count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number of bytes") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive number of bytes")
    return value


def _port(text: str) -> int:
    if not text.isdigit() or int(text) > 65535:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port number within 0-65535")
    return int(text)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="quorix", description="The QuorixDB client's command line.",
                     epilog="Exit codes: 0 success, 1 server error, 2 usage, 3 connection, TLS "
                            "or timeout, 4 protocol error, 5 result too large, 130 interrupted.")
    parser.add_argument("--version", action="version", version=f"quorixproto {__version__}",
                        help="print the version of quorixproto and exit")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                     parser_class=_Parser)

    query = commands.add_parser(
        "query", help="run a query and write its result",
        description="Runs QUERY and writes its result as it arrives. The server is --url or "
                    "$QUORIXDB_URL (http://host:port/?graph=...; https for TLS); the auth token "
                    "comes only from $QUORIXDB_AUTH_TOKEN. On a terminal, control characters in "
                    "column names and values are shown escaped (\\x1b, \\u009b) in every "
                    "format; in a file or a pipe, csv, json, jsonl, parquet and arrow hold the "
                    "exact data.")
    query.add_argument("query", metavar="QUERY", help="the query text; - reads standard input")
    query.add_argument("--url", help="the server's URL (default: $QUORIXDB_URL)")
    query.add_argument("--param", action="append", default=[], metavar="NAME=VALUE",
                       help="the value of the query's $NAME, a string (repeat for each "
                            "parameter); it is written into the query as a literal that no "
                            "value can break out of")
    query.add_argument("--param-json", action="append", default=[], metavar="NAME=JSON",
                       help="the value of $NAME as JSON: a number, true, false, null, a list "
                            "or an object")
    query.add_argument("-f", "--format", choices=FORMATS,
                       help="output format (default: from -o FILE's extension, else table on a "
                            "terminal and csv otherwise)")
    query.add_argument("-o", "--output", metavar="FILE",
                       help="write to FILE (replaced once the result is complete) instead of "
                            "standard output")
    query.add_argument("--csv-safe", action="store_true",
                       help="for spreadsheets: csv text cells and column names that begin with "
                            "=, +, -, @, a tab or a carriage return get a leading single quote, "
                            "so that they are shown as text, not evaluated as formulas; numeric "
                            "columns stay numbers (default: the exact text)")
    query.add_argument("--timeout", type=_seconds, metavar="S",
                       help="give up when the server is silent for S seconds")
    query.add_argument("--deadline", type=_seconds, metavar="S",
                       help="give up when the query takes longer than S seconds")
    query.add_argument("--max-result-bytes", type=_byte_count, metavar="N",
                       help="fail when a dataframe of the result would take more than N bytes")
    query.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                       help="show progress on standard error (default: when it is a terminal "
                            "and the rows do not go to that terminal as they arrive)")

    serve = commands.add_parser(
        "serve", help="run the local protocol server",
        description="Runs the local protocol server until Ctrl-C, answering every query with "
                    "the demo result or with the data of --from FILE, and prints its URL as "
                    "the first line of standard output.")
    serve.add_argument("--host", default="127.0.0.1", help="address to listen on "
                                                           "(default 127.0.0.1)")
    serve.add_argument("--port", type=_port, default=0,
                       help="port to listen on (default 0: any free port)")
    serve.add_argument("--from", dest="source", metavar="FILE",
                       help="answer with the data of this Parquet, Arrow IPC or CSV file; the "
                            "first query encodes it and later ones are sent from memory, unless "
                            "the encoded response is larger than 1 GiB, which is read from the "
                            "file for every query; a query that finds the file changed since "
                            "the start is answered with an error")
    serve.add_argument("--tls-cert", metavar="CERT", help="serve TLS with this certificate "
                                                          "chain (PEM)")
    serve.add_argument("--tls-key", metavar="KEY", help="the private key of --tls-cert (PEM)")
    return parser


def default_format(output: str | None, stdout_is_terminal: bool) -> str:
    """The format when none is given: the output file's extension's, else table for a
    terminal and csv for anything else."""
    if output is not None:
        extension = os.path.splitext(output)[1].lower()
        if extension in EXTENSIONS:
            return EXTENSIONS[extension]
    return "table" if output is None and stdout_is_terminal else "csv"


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit code."""
    try:
        try:
            args = build_parser().parse_args(argv)
        except SystemExit as exit_:
            return exit_.code if isinstance(exit_.code, int) else exits.USAGE
        if args.command == "query":
            from quorixproto.cli.query import run_query
            return run_query(args)
        from quorixproto.cli.serve import run_serve
        return run_serve(args)
    except KeyboardInterrupt:
        return exits.INTERRUPTED
