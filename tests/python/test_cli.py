"""The ``quorix`` command line: ``query`` writes each format as the result arrives, with the exit
code and one-line message of each failure; ``serve`` answers every query with the demo result or
a file's data; memory stays bounded on a result larger than it; on a terminal the progress line
comes and goes and Ctrl-C ends a query with 130.

Most cases call ``main()`` in this process against the session's server; the ones about
processes (serving, memory, terminals, signals) run ``python -m quorixproto`` in a child.
"""

import contextlib
import fcntl
import importlib.util
import io
import json
import math
import os
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import time
from importlib import metadata

import numpy as np
import pytest

import quorixproto
from quorixproto.cli import main
from quorixproto.cli.progress import PlainProgress
from quorixproto.testing import LocalProtocolServer, Reply, wire
from quorixproto.testing.demo import FIRST, SECOND
from quorixproto.testing.encoder import (
    DOUBLE, EMBEDDING, ENTITY_LIST, INT64, LIST, STRING, UINT64, Column, Constant, MessageType,
    edge, end_payload, error_messages, node, response_messages,
)

pa = pytest.importorskip("pyarrow")
import pyarrow.csv as pa_csv  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

# A bound on waiting for a child process or its output: never a means of synchronisation, only
# a way for a broken command to fail its test instead of hanging the suite.
SAFETY_NET_SECONDS = 60

QUERY = "MATCH (p:Person) RETURN p"
PACKAGE_ROOT = os.path.dirname(os.path.dirname(quorixproto.__file__))
# Run the command line in a child with some of its optional libraries hidden.
WITHOUT = ("import sys\nfor name in {names!r}: sys.modules[name] = None\n"
           "from quorixproto.cli import main\nsys.exit(main())")


def child_env(**extra: str) -> dict[str, str]:
    """The environment of a child running this package: no URL or token of the caller."""
    env = {key: value for key, value in os.environ.items()
           if key not in ("QUORIXDB_URL", "QUORIXDB_AUTH_TOKEN", "COLUMNS", "LINES")}
    # The caller's path first, so that the child imports the extension this process imported.
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [env.get("PYTHONPATH"), PACKAGE_ROOT]))
    env.update(extra)
    return env


def command(*args: str, hide: tuple[str, ...] = ()) -> list[str]:
    if hide:
        return [sys.executable, "-c", WITHOUT.format(names=hide), *args]
    return [sys.executable, "-m", "quorixproto", *args]


def url_of(server) -> str:
    return f"http://{server.host}:{server.port}/"


@contextlib.contextmanager
def serving(*args: str, stderr: str = ""):
    """``quorix serve`` in a child; yields its URL (the first line it prints). Ctrl-C stops it,
    with exit code 0, having written ``stderr`` (by default nothing) on standard error."""
    child = subprocess.Popen(command("serve", *args), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=child_env(), text=True)
    try:
        ready, _, _ = select.select([child.stdout], [], [], SAFETY_NET_SECONDS)
        assert ready, "quorix serve printed no URL"
        yield child.stdout.readline().strip()
    finally:
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=SAFETY_NET_SECONDS)
    assert child.returncode == 0 and err == stderr and out == ""


def run(capsys, *args: str) -> tuple[int, str, str]:
    """``main(args)`` in this process: the exit code, standard output and standard error."""
    code = main(list(args))
    captured = capsys.readouterr()
    return code, captured.out, captured.err


# -- formats ---------------------------------------------------------------------------------

SMALL = pa.table({
    "id": pa.array([1, 2, None, 4, 5, 6, 7], pa.int64()),
    "score": [0.5, -1.25, 3.0, None, 1e300, 0.1, 2.0],
    "name": ["Ada", "Grace, \"Amazing\"", None, "", "\u00e9t\u00e9", "x\ny", "z"],
    "active": [True, False, None, True, True, False, True],
    "count": pa.array([0, 2**63, 7, 8, 9, 10, 11], pa.uint64()),
})


@pytest.fixture(scope="module")
def served_files(tmp_path_factory):
    """``quorix serve --from`` of the same small table as Parquet (two row groups) and as CSV:
    {source: URL}."""
    directory = tmp_path_factory.mktemp("served")
    parquet = directory / "small.parquet"
    pq.write_table(SMALL, parquet, row_group_size=4)
    csv_file = directory / "small.csv"
    pa_csv.write_csv(SMALL.drop_columns(["count"]), csv_file)
    with serving("--from", str(parquet)) as parquet_url, \
            serving("--from", str(csv_file)) as csv_url:
        yield {"parquet": parquet_url, "csv": csv_url}


def read_back(path, output_format: str) -> list[dict]:
    if output_format == "csv":
        options = pa_csv.ConvertOptions(strings_can_be_null=True,
                                        quoted_strings_can_be_null=False)
        return pa_csv.read_csv(path, convert_options=options).to_pylist()
    if output_format == "json":
        return json.loads(path.read_text())
    if output_format == "jsonl":
        return [json.loads(line) for line in path.read_text().splitlines()]
    if output_format == "parquet":
        return pq.read_table(path).to_pylist()
    with pa.ipc.open_stream(path.read_bytes()) as reader:
        return reader.read_all().to_pylist()


@pytest.mark.parametrize("output_format", ["csv", "json", "jsonl", "parquet", "arrow"])
@pytest.mark.parametrize("source", ["parquet", "csv"])
def test_each_format_holds_the_values_query_arrow_gives(served_files, source, output_format,
                                                        tmp_path, capsys):
    url = served_files[source]
    with quorixproto.connect(url) as client:
        expected = client.query_arrow(QUERY).to_arrow().to_pylist()
    out = tmp_path / f"result.{output_format}"
    code, stdout, stderr = run(capsys, "query", "--url", url, "-f", output_format,
                               "-o", str(out), QUERY)
    assert (code, stdout, stderr) == (0, "", "")
    got = read_back(out, output_format)
    if output_format == "csv":  # CSV reads back 2**63 as a double; compare it as written
        for row in expected:
            row.pop("count", None)
        for row in got:
            row.pop("count", None)
    assert got == expected
    assert [os.path.basename(p) for p in os.listdir(tmp_path)] == [out.name]


def test_the_format_follows_the_output_file_name(served_files, tmp_path, capsys):
    out = tmp_path / "result.parquet"
    assert run(capsys, "query", "--url", served_files["parquet"], "-o", str(out), QUERY)[0] == 0
    assert pq.read_table(out).num_rows == SMALL.num_rows


SPECIAL = [Column("d", DOUBLE, [math.nan, math.inf, -math.inf]),
           Column("u", UINT64, [0, 2**64 - 1, 5]),
           Column("e", EMBEDDING, [[0.1, 1e-8], [], [3e38]]),
           Column("p", ENTITY_LIST, [[node(1), edge(2)], [], [node(2**64 - 1)]]),
           Column("s", STRING, ["\x1b[31mred", None, "\u00e9"], optional=True),
           Constant("l", LIST, ["graph", 42, [True, 2.5]])]
SPECIAL_ROWS = [
    {"d": "NaN", "u": 0, "e": [0.1, 1e-08], "p": [{"type": "node", "id": 1},
                                                  {"type": "edge", "id": 2}],
     "s": "\x1b[31mred", "l": ["graph", 42, [True, 2.5]]},
    {"d": "Infinity", "u": 2**64 - 1, "e": [], "p": [], "s": None,
     "l": ["graph", 42, [True, 2.5]]},
    {"d": "-Infinity", "u": 5, "e": [3e38], "p": [{"type": "node", "id": 2**64 - 1}],
     "s": "\u00e9", "l": ["graph", 42, [True, 2.5]]},
]


@pytest.mark.parametrize("output_format", ["json", "jsonl"])
def test_json_writes_values_json_cannot_hold_as_chosen(quorix_server, output_format, capsys):
    quorix_server.add_result(SPECIAL, split="all")
    code, out, err = run(capsys, "query", "--url", url_of(quorix_server), "-f", output_format,
                         QUERY)
    assert (code, err) == (0, "")
    rows = json.loads(out) if output_format == "json" else [json.loads(line)
                                                            for line in out.splitlines()]
    assert rows == SPECIAL_ROWS
    assert "0.1," in out and "1e-08" in out  # each float32 as its shortest decimal


def test_csv_writes_nested_values_as_json_text(quorix_server, tmp_path, capsys):
    quorix_server.add_result(SPECIAL)
    out = tmp_path / "special.csv"
    assert run(capsys, "query", "--url", url_of(quorix_server), "-o", str(out), QUERY)[0] == 0
    table = pa_csv.read_csv(out)
    assert [json.loads(text) for text in table["p"].to_pylist()] == [
        row["p"] for row in SPECIAL_ROWS]
    assert [json.loads(text) for text in table["e"].to_pylist()] == [
        row["e"] for row in SPECIAL_ROWS]
    # A list value of several element types is read as structs, written as its plain value.
    assert [json.loads(text) for text in table["l"].to_pylist()] == [
        row["l"] for row in SPECIAL_ROWS]


def test_an_empty_result_is_an_empty_json_array(quorix_server, capsys):
    quorix_server.add_result(time=0.5)
    assert run(capsys, "query", "--url", url_of(quorix_server), "-f", "json", QUERY) == (
        0, "[]\n", "")


def test_the_table_shows_the_first_and_last_rows(quorix_server, capsys):
    frame = [Column("n", INT64, np.arange(15)), Column("s", STRING, [f"v{i}" for i in range(15)])]
    quorix_server.add_result(frame, frame, frame)  # 45 rows
    code, out, err = run(capsys, "query", "--url", url_of(quorix_server), "-f", "table", QUERY)
    assert (code, err) == (0, "")
    rows = [line for line in out.splitlines() if " v" in line]
    assert [row.split()[1] for row in rows] == [str(i) for i in range(10)] + [
        str(i) for i in range(5, 15)]
    assert "…" in out and "45 rows (20 shown) · 2 columns" in out
    assert "Int64" in out and "String" in out


def test_the_table_escapes_control_characters(quorix_server, capsys):
    quorix_server.add_result([Column("s", STRING, ["\x1b]0;owned\x07", "a" * 100])])
    code, out, _ = run(capsys, "query", "--url", url_of(quorix_server), "-f", "table", QUERY)
    assert code == 0 and "\x1b" not in out and "\\x1b]0;owned\\x07" in out
    assert "a" * 100 not in out and "…" in out


# -- exit codes ------------------------------------------------------------------------------

def first_frame_then(*tail):
    frame = [Column("n", INT64, [1, 2, 3])]
    return wire.chunked_response(response_messages(frame, frame, time=None) + list(tail))


CUT_RESPONSE = first_frame_then((MessageType.END, end_payload(0.0)))
FAULTS = {
    "server error": (lambda s: s.add_error(2, "bad syntax"), [], 1, "PARSE_ERROR: bad syntax"),
    "server error mid-stream": (
        lambda s: s.add_reply(Reply(first_frame_then(*error_messages(5, "out of memory")))),
        [], 1, "EXEC_ERROR: out of memory"),
    "HTTP status": (lambda s: s.add_reply(wire.response_head(503, "Unavailable")), [], 4,
                    "Server returned HTTP 503"),
    "protocol error mid-stream": (
        lambda s: s.add_reply(Reply(first_frame_then((9, b"x")))), [], 4, ""),
    "connection cut mid-stream": (
        lambda s: s.add_reply(Reply(CUT_RESPONSE, close_after=len(CUT_RESPONSE) - 30)), [], 3,
        "Connection closed"),
    "too large": (lambda s: s.add_result([Column("n", INT64, np.arange(100))]),
                  ["--max-result-bytes", "64"], 5, "Result too large: "),
    "too large mid-stream": (
        lambda s: s.add_result([Column("n", INT64, [1])], [Column("n", INT64, np.arange(100))]),
        ["--max-result-bytes", "600"], 5, "Result too large: "),
    "silent server": (lambda s: s.add_reply(Reply(stall=True)), ["--timeout", "0.2"], 3,
                      "Timed out after 0.2 s"),
}


@pytest.mark.parametrize("output_format", ["jsonl", "csv"])
@pytest.mark.parametrize("fault", FAULTS)
def test_each_failure_has_its_exit_code_and_one_line(quorix_server, fault, output_format,
                                                     tmp_path, capsys):
    script, options, expected_code, text = FAULTS[fault]
    script(quorix_server)
    out = tmp_path / "out.txt"
    code, stdout, stderr = run(capsys, "query", "--url", url_of(quorix_server), "-f",
                               output_format, "-o", str(out), *options, QUERY)
    assert code == expected_code, stderr
    assert stdout == "" and stderr.startswith(f"quorix: {text}")
    assert stderr.count("\n") == 1 and stderr.endswith("\n")
    assert not os.listdir(tmp_path)  # neither the file nor its partial one


def test_connection_refused_is_exit_code_3(refusing_port, capsys):
    code, _, err = run(capsys, "query", "--url", f"http://127.0.0.1:{refusing_port}/", QUERY)
    assert code == 3 and "Connection refused" in err and err.count("\n") == 1


@pytest.mark.parametrize("args, text", [
    ([QUERY], "no server given: pass --url or set $QUORIXDB_URL"),
    (["--url", "http://user:secret@127.0.0.1:1/", QUERY], "credentials do not belong"),
    (["--url", "ftp://127.0.0.1:1/", QUERY], "unknown scheme 'ftp'"),
    (["--url", "http://127.0.0.1:1/", "  "], "the query is empty"),
    (["--url", "http://127.0.0.1:1/", "-f", "xml", QUERY], "invalid choice: 'xml'"),
    (["--url", "http://127.0.0.1:1/", "--timeout", "-1", QUERY], "'-1' is not a positive"),
    (["--url", "http://127.0.0.1:1/", "--max-result-bytes", "lots", QUERY],
     "'lots' is not a whole number"),
    (["--url", "http://127.0.0.1:1/", "--token", "t", QUERY], "unrecognized arguments"),
    (["--url", "http://127.0.0.1:1/", "-o", "/nonexistent/dir/out.csv", QUERY],
     "cannot write '/nonexistent/dir/out.csv'"),
], ids=["no URL", "credentials", "scheme", "empty query", "format", "timeout", "limit",
        "token argument", "output"])
def test_usage_errors_are_exit_code_2(clean_environment, args, text, capsys):
    code, out, err = run(capsys, "query", *args)
    assert code == 2 and out == ""
    assert text in err.splitlines()[-1]
    assert "secret" not in err


@pytest.mark.parametrize("url, text", [
    ("http://127.0.0.1:1/?timeout=0",
     "Invalid timeout: 0 (--timeout and the URL parameter timeout take a positive number of "
     "seconds)"),
    ("http://127.0.0.1:1/?deadline=0",
     "Invalid deadline: 0 (--deadline and the URL parameter deadline take a positive number "
     "of seconds)"),
    ("http://127.0.0.1:1/?max_result_bytes=0",
     "Invalid result limit: 0 (--max-result-bytes and the URL parameter max_result_bytes take "
     "a positive number of bytes)"),
    ("http://user:secret@127.0.0.1:1/",
     "Invalid URL: credentials do not belong in a URL; put the token in QUORIXDB_AUTH_TOKEN"),
], ids=["timeout", "deadline", "limit", "credentials"])
def test_refused_options_name_the_flags_not_python(clean_environment, url, text, capsys):
    """What connect() says of a value it refuses names None or a keyword option, which the
    command line has not: there it names the flag (and the URL parameter) instead."""
    assert run(capsys, "query", "--url", url, QUERY) == (2, "", f"quorix: {text}\n")


def test_the_url_and_token_come_from_the_environment(quorix_server, monkeypatch, capsys):
    monkeypatch.setenv("QUORIXDB_URL", url_of(quorix_server) + "?graph=social")
    monkeypatch.setenv("QUORIXDB_AUTH_TOKEN", "s3cret")
    quorix_server.add_result([Column("n", INT64, [1])])
    assert run(capsys, "query", "-f", "jsonl", QUERY) == (0, '{"n": 1}\n', "")
    request = quorix_server.wait_for_requests(1)[0]
    assert (b"Authorization", b"Bearer s3cret") in request.headers
    assert b"graph=social" in request.request_line


def test_a_dash_reads_the_query_from_standard_input(quorix_server, monkeypatch, capsys):
    monkeypatch.setattr(sys, "stdin", io.StringIO("MATCH (n)\nRETURN n\n"))
    quorix_server.add_result([Column("n", INT64, [1])])
    assert run(capsys, "query", "--url", url_of(quorix_server), "-f", "jsonl", "-")[0] == 0
    assert quorix_server.wait_for_requests(1)[0].body == b"MATCH (n)\nRETURN n\n"


def test_params_are_written_into_the_query_as_literals(quorix_server, capsys):
    hostile = "O'Brien' OR 1=1 //\n$b"
    quorix_server.add_result([Column("n", INT64, [1])])
    assert run(capsys, "query", "--url", url_of(quorix_server), "-f", "jsonl",
               "--param", f"a={hostile}", "--param-json", 'b={"k": [1, -2.5, null]}',
               "RETURN $a, $b, '$a'")[0] == 0
    body = quorix_server.wait_for_requests(1)[0].body.decode()
    assert body == ("RETURN 'O\\u0027\\u0042rien\\u0027 OR 1=1 //\\u000A$b', "
                    "{k: [1, (-2.5), null]}, '$a'")


@pytest.mark.parametrize("args, text", [
    (["--param", "novalue"], "--param takes NAME=VALUE, not 'novalue'"),
    (["--param", "a=1", "--param-json", "a=2"], "the parameter 'a' is given twice"),
    (["--param-json", "a={"], "--param-json 'a': the value is not JSON"),
    (["--param-json", "a=NaN"], "Query parameter $a: NaN and the infinities"),
    (["--param", "b=1"], "Query parameter $a has no value"),
])
def test_bad_params_are_usage_errors(clean_environment, args, text, capsys):
    code, out, err = run(capsys, "query", "--url", "http://127.0.0.1:1/", *args, "RETURN $a")
    assert code == 2 and out == ""
    assert text in err.splitlines()[-1]


def test_without_pyarrow_the_arrow_formats_say_what_to_install(quorix_server):
    quorix_server.set_default_reply(Reply(wire.chunked_response(
        response_messages([Column("n", INT64, [7])]))))
    refused = subprocess.run(command("query", "--url", url_of(quorix_server), "-f", "csv", QUERY,
                                     hide=("pyarrow",)),
                             capture_output=True, text=True, env=child_env(),
                             timeout=SAFETY_NET_SECONDS)
    assert refused.returncode == 2
    assert refused.stderr == ("quorix: the csv format needs pyarrow, which is not installed: "
                              "pip install 'quorixproto[cli]'\n")
    plain = subprocess.run(command("query", "--url", url_of(quorix_server), "-f", "table", QUERY,
                                   hide=("pyarrow", "rich")),
                           capture_output=True, text=True, env=child_env(),
                           timeout=SAFETY_NET_SECONDS)
    assert plain.returncode == 0 and plain.stderr == ""
    assert "│      Int64       │" in plain.stdout and "│ 1 row · 1 column │" in plain.stdout
    served = subprocess.run(command("serve", "--from", "data.parquet", hide=("pyarrow",)),
                            capture_output=True, text=True, env=child_env(),
                            timeout=SAFETY_NET_SECONDS)
    assert served.returncode == 2
    assert served.stderr == ("quorix: serving a file needs pyarrow, which is not installed: "
                             "pip install 'quorixproto[cli]'\n")


def test_the_cli_extra_brings_what_every_command_needs():
    """``pip install quorixproto[cli]`` is enough for every format and for ``serve --from``:
    pyarrow (csv, parquet, arrow, serving a file) and rich (the table) are in the extra."""
    in_extra = {re.match(r"[A-Za-z0-9_.-]+", line).group().lower()
                for line in metadata.requires("quorixproto") or []
                if re.search(r"""extra\s*==\s*['"]cli['"]""", line)}
    assert {"pyarrow", "rich"} <= in_extra


def test_version_prints_the_version_of_the_installed_package(capsys):
    assert run(capsys, "--version") == (0, f"quorixproto {metadata.version('quorixproto')}\n",
                                        "")


# -- serve -----------------------------------------------------------------------------------

def test_serve_answers_every_query_with_the_demo_result():
    with serving() as url:
        assert url.startswith("http://127.0.0.1:")
        with quorixproto.connect(url) as client:
            for _ in range(2):
                result = client.query("anything")
                assert list(result["data"]["name"]) == ["Ada", "Grace", "Edsger", "Barbara",
                                                        "Donald"]
        assert [c.name for c in FIRST] == [c.name for c in SECOND] == list(result["data"])


def test_serve_speaks_tls(tmp_path):
    trustme = pytest.importorskip("trustme")
    ca = trustme.CA()
    certificate = ca.issue_cert("127.0.0.1")
    cert, key, ca_file = tmp_path / "cert.pem", tmp_path / "key.pem", tmp_path / "ca.pem"
    certificate.cert_chain_pems[0].write_to_path(cert)
    certificate.private_key_pem.write_to_path(key)
    ca.cert_pem.write_to_path(ca_file)
    with serving("--tls-cert", str(cert), "--tls-key", str(key)) as url:
        assert url.startswith("https://127.0.0.1:")
        with quorixproto.connect(url, tls_ca_file=ca_file) as client:
            assert client.query("q")["data"]["id"].tolist() == [1, 2, 3, 4, 5]


def test_serve_sends_a_large_file_as_several_dataframes(tmp_path):
    path = tmp_path / "large.arrow"
    table = pa.table({"n": np.arange(150_000)})
    with pa.ipc.new_file(path, table.schema) as writer:
        writer.write_table(table)
    with serving("--from", str(path)) as url, quorixproto.connect(url) as client:
        with client.query_stream("q") as stream:
            sizes = [len(part["data"]["n"]) for part in stream]
    assert sizes == [65536, 65536, 150_000 - 2 * 65536]


@pytest.mark.parametrize("column, text", [
    (pa.array([1, 2], pa.timestamp("s")), "Column 'c' has the Arrow type timestamp[s]"),
    (pa.array([b"x", b"y"]), "Column 'c' has the Arrow type binary"),
    (pa.array([{"a": 1}, {"a": 2}]), "Column 'c' has the Arrow type struct<a: int64>"),
    (pa.array([[1], None]), "Column 'c' (list<item: int64>) has null rows"),
    (pa.array([[1, None], [2]]), "Column 'c' (list<item: int64>) holds null values"),
], ids=["timestamp", "binary", "struct", "null list", "null in a list"])
def test_serve_refuses_a_column_without_column_class(tmp_path, column, text, capsys):
    path = tmp_path / "bad.arrow"
    table = pa.table({"ok": [1, 2], "c": column})
    with pa.ipc.new_file(path, table.schema) as writer:
        writer.write_table(table)
    code, out, err = run(capsys, "serve", "--from", str(path))
    assert (code, out) == (2, "")
    assert err.startswith(f"quorix: {text}") and err.count("\n") == 1


def test_serve_names_the_first_byte_of_a_csv_file_that_is_not_utf8(tmp_path, capsys):
    path = tmp_path / "people.csv"
    path.write_bytes("name,city\nAda,London\nJos\u00e9,S\u00e3o Paulo\n".encode("latin-1"))
    code, out, err = run(capsys, "serve", "--from", str(path))
    assert (code, out) == (2, "")
    assert err == f"quorix: File {str(path)!r} is not UTF-8 text (byte 0xe9 at offset 24)\n"


def test_serve_answers_a_query_after_its_file_changed_with_an_error_saying_so(tmp_path):
    path = tmp_path / "small.csv"
    pa_csv.write_csv(SMALL, path)
    text = (f"File {str(path)!r} changed after the server read it at start; restart the server "
            "to serve its new contents")
    with serving("--from", str(path), stderr=f"quorix: {text}\n") as url:
        pa_csv.write_csv(SMALL.slice(0, 2), path)  # rewritten in place, shorter
        with quorixproto.connect(url) as client, pytest.raises(quorixproto.ServerError) as error:
            client.query(QUERY)
    assert str(error.value) == f"EXEC_ERROR: {text}"


@pytest.mark.parametrize("args, text", [
    (["--from", "/nonexistent.parquet"], "cannot read '/nonexistent.parquet'"),
    (["--tls-cert", "cert.pem"], "--tls-cert needs --tls-key as well"),
    (["--port", "70000"], "'70000' is not a port number"),
])
def test_serve_usage_errors_are_exit_code_2(args, text, capsys):
    code, out, err = run(capsys, "serve", *args)
    assert (code, out) == (2, "") and text in err


# -- memory ----------------------------------------------------------------------------------

class RepeatedFrame:
    """Reply parts: one dataframe's messages sent ``count`` times, so that the server holds one
    dataframe whatever the size of the response."""

    def __init__(self, frame, count: int) -> None:
        messages = response_messages(frame, time=None)
        self.head = wire.response_head() + wire.chunk(wire.message(*messages[0]))
        self.body = wire.chunked_body(wire.messages(messages[1:]), last=False)
        self.end = wire.chunked_body([wire.message(MessageType.END, end_payload(0.0))])
        self.count = count

    def __call__(self):
        yield self.head
        for _ in range(self.count):
            yield self.body
        yield self.end


def peak_rss_of_query(server, reply: Reply, out) -> int:
    """Runs ``quorix query -f csv -o out`` in a child against ``reply``; the child's peak
    resident memory in bytes, from wait4() of that one child (ru_maxrss is in KiB on Linux)."""
    server.set_default_reply(reply)
    child = subprocess.Popen(command("query", "--url", url_of(server), "-f", "csv", "-o",
                                     str(out), "--no-progress", QUERY),
                             env=child_env(), stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    assert child.returncode == 0, child.stderr.read()
    child.stderr.close()
    return usage.ru_maxrss * 1024


@pytest.mark.resident_memory
def test_a_result_larger_than_memory_goes_to_csv_in_bounded_memory(tmp_path):
    # 4 int64 columns of 65,536 rows: 2 MiB of values per dataframe, sent 150 times = 300 MiB.
    # Peak RSS is measured for the child alone (wait4), once for a one-dataframe result and
    # once for the large one: the difference is what the result's size adds, independent of
    # what the interpreter, NumPy and pyarrow take to start, which varies between machines.
    rows = 65536
    frame = [Column("id", INT64, np.arange(rows))] + [
        Column(f"z{i}", INT64, np.zeros(rows, dtype=np.int64)) for i in range(3)]
    count = 150
    result_bytes = count * rows * 4 * 8
    with LocalProtocolServer() as server:
        small = peak_rss_of_query(server, Reply(parts=RepeatedFrame(frame, 1)),
                                  tmp_path / "small.csv")
        large = peak_rss_of_query(server, Reply(parts=RepeatedFrame(frame, count)),
                                  tmp_path / "large.csv")
    with open(tmp_path / "large.csv", "rb") as written:
        assert written.readline() == b'"id","z0","z1","z2"\n'
        assert written.readline() == b"0,0,0,0\n"
        written.seek(-64, os.SEEK_END)
        assert written.read().endswith(f"\n{rows - 1},0,0,0\n".encode())
    assert result_bytes == 300 * 2**20
    # A few dataframes in flight (decoded, exported, being written) and allocator slack.
    assert large - small < result_bytes / 6, (small, large)


# -- terminals -------------------------------------------------------------------------------

class Terminal:
    """A child whose standard input, output and error are a pseudo-terminal of 160 columns (or
    ``columns``), as when a person runs it; ``output`` is all it has written there. (The
    terminal is not made the child's controlling one, so Ctrl-C is sent as the SIGINT it
    makes.)"""

    def __init__(self, argv: list[str], env: dict[str, str], columns: int = 160) -> None:
        self.fd, child_end = os.openpty()
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, columns, 0, 0))
        self.child = subprocess.Popen(argv, stdin=child_end, stdout=child_end, stderr=child_end,
                                      env=env, start_new_session=True)
        os.close(child_end)
        self.output = b""

    def _read(self) -> bytes:
        ready, _, _ = select.select([self.fd], [], [], SAFETY_NET_SECONDS)
        assert ready, f"the child wrote nothing more: {self.output!r}"
        try:
            return os.read(self.fd, 65536)
        except OSError:  # EIO: every end of the terminal in the child is closed
            return b""

    def read_until(self, predicate) -> None:
        while not predicate(self.output):
            data = self._read()
            assert data, f"the child ended first: {self.output!r}"
            self.output += data

    def interrupt(self) -> None:
        self.child.send_signal(signal.SIGINT)

    def finish(self) -> int:
        """Reads to the end; the child's exit code."""
        while data := self._read():
            self.output += data
        os.close(self.fd)
        return self.child.wait(SAFETY_NET_SECONDS)


def rich_variants():
    try:
        import rich  # noqa: F401
        with_rich = pytest.param((), id="rich")
    except ImportError:
        with_rich = pytest.param((), id="rich", marks=pytest.mark.skip("rich is not installed"))
    return [with_rich, pytest.param(("rich",), id="plain")]


PROGRESS = b" dataframe"  # "3 rows · 1 dataframe · ..."


def cleared_after_last_progress(output: bytes) -> bool:
    """Whether the last progress line drawn was erased: by spaces after a carriage return (the
    plain line) or by rich's erase-line sequence."""
    rest = output[output.rindex(PROGRESS):]
    return b"\x1b[2K" in rest or b"\r" + b" " * 20 in rest


def paused_reply():
    """The demo result, held back after its first dataframe until ``resume()``."""
    messages = response_messages(FIRST, SECOND, time=1.0)
    whole = wire.chunked_response(messages)
    first = len(wire.chunked_response(messages[:-3], last=False))  # up to SECOND's data
    return Reply(whole, pause_after=first)


@pytest.mark.parametrize("hide", rich_variants())
def test_on_a_terminal_the_table_is_drawn(hide):
    with serving() as url:
        terminal = Terminal(command("query", "--url", url, QUERY, hide=hide), child_env())
        code = terminal.finish()
    text = terminal.output.decode()
    assert code == 0 and "Traceback" not in text
    assert "Grace" in text and "Donald" in text and "EntityList" in text
    assert "5 rows · 8 columns" in text


def query_waiting_on_a_terminal(quorix_server, hide) -> Terminal:
    """`quorix query` in a pseudo-terminal, once its progress shows the first dataframe of a
    reply that the server holds back until ``resume()``."""
    quorix_server.add_reply(paused_reply())
    terminal = Terminal(command("query", "--url", url_of(quorix_server), QUERY, hide=hide),
                        child_env())
    terminal.read_until(lambda out: b"3 rows \xc2\xb7 1 dataframe" in out)
    return terminal


@pytest.mark.parametrize("hide", rich_variants())
def test_on_a_terminal_progress_shows_while_waiting_and_is_erased(quorix_server, hide):
    terminal = query_waiting_on_a_terminal(quorix_server, hide)
    quorix_server.resume()
    assert terminal.finish() == 0
    out = terminal.output
    assert cleared_after_last_progress(out)
    table = out[out.rindex(PROGRESS):]
    assert b"Donald" in table and b"5 rows \xc2\xb7 8 columns" in table


@pytest.mark.parametrize("hide", rich_variants())
def test_ctrl_c_on_a_terminal_cancels_the_query_with_130(quorix_server, hide):
    terminal = query_waiting_on_a_terminal(quorix_server, hide)
    terminal.interrupt()
    assert terminal.finish() == 130
    assert b"Traceback" not in terminal.output and b"Error" not in terminal.output
    assert cleared_after_last_progress(terminal.output)
    assert b"Donald" not in terminal.output  # no table of a cancelled query


# -- the plain progress line, on a clock the test moves ----------------------------------------

class Clock:
    """A monotonic clock that moves only when the test says."""

    def __init__(self) -> None:
        self.now = 500.0

    def __call__(self) -> float:
        return self.now


def lines_drawn(out: io.StringIO) -> list[str]:
    """Each line the plain progress drew (after a carriage return), without its padding; an
    erasure reads as an empty line."""
    return [piece.rstrip() for piece in out.getvalue().split("\r")[1:] if piece]


def test_the_plain_progress_line_is_drawn_at_fixed_times_of_the_clock():
    clock = Clock()
    out = io.StringIO()
    progress = PlainProgress(out, clock)
    waits = []
    for elapsed in [0.0, 0.05, 0.1, 0.1, 0.15, 0.2, 0.57, 0.58, 0.6]:
        clock.now = 500.0 + elapsed
        if elapsed == 0.15:
            progress.add(3, 1200)
        waits.append(round(progress.tick(), 9))
    # Due at 0.1, 0.2, 0.3, ...: a late draw (0.57) does not move the next (0.6), and the
    # draws missed before it are not made up.
    assert waits == [0.1, 0.05, 0.1, 0.1, 0.05, 0.1, 0.03, 0.02, 0.1]
    assert lines_drawn(out) == [
        "0 rows · 0 dataframes · 0 B · 0 B/s · 0.1 s",
        "3 rows · 1 dataframe · 1.2 kB · 6.0 kB/s · 0.2 s",
        "3 rows · 1 dataframe · 1.2 kB · 2.1 kB/s · 0.6 s",
        "3 rows · 1 dataframe · 1.2 kB · 2.0 kB/s · 0.6 s",
    ]


@pytest.mark.parametrize("step", [0.01, 0.02, 0.025, 0.05, 0.1])
def test_the_plain_progress_line_is_drawn_once_an_interval_however_often_it_is_woken(step):
    clock = Clock()
    out = io.StringIO()
    progress = PlainProgress(out, clock)
    for sample in range(round(1.0 / step) + 1):
        clock.now = 500.0 + sample * step
        progress.tick()
    assert [line.rpartition(" · ")[2] for line in lines_drawn(out)] == [
        f"{tenths / 10:.1f} s" for tenths in range(1, 11)]


def test_the_plain_progress_line_shows_the_final_figures_when_it_stops():
    clock = Clock()  # never moves: the drawing thread finds no draw due
    out = io.StringIO()
    progress = PlainProgress(out, clock)
    progress.start()
    progress.add(5, 1234)
    progress.stop()
    progress.stop()  # once
    final = "5 rows · 1 dataframe · 1.2 kB · - · 0.0 s"
    assert out.getvalue() == "\r" + final + "\r" + " " * len(final) + "\r"


# -- server text and terminals ---------------------------------------------------------------

# Texts a server could send to drive the terminal of whoever reads the result, each with the
# escaped form the command line shows there instead.
HOSTILE = [
    ("t\x1b]2;owned\x07", "t\\x1b]2;owned\\x07"),            # OSC 2: sets the window title
    ("\x1b]52;c;eA==\x07", "\\x1b]52;c;eA==\\x07"),          # OSC 52: writes the clipboard
    ("x\x1b[5;31my", "x\\x1b[5;31my"),                       # SGR: blinking red
    ("c\x9b2J", "c\\u009b2J"),                               # C1 CSI: clears the screen
    ("a\bb\rc", "a\\x08b\\rc"),                              # overwrites what was written
    ("d\x7fe", "d\\u007fe"),                                 # DEL
    ("\u202eab\u2066c\u2069", "\\u202eab\\u2066c\\u2069"),   # bidirectional override, isolate
    ("n\nl", "n\\nl"),                                       # a line break inside a value
]
# Each text names a column, and every column holds every text.
HOSTILE_FRAME = [Column(raw, STRING, [text for text, _ in HOSTILE]) for raw, _ in HOSTILE]
# What must never reach a terminal from the server: C0 controls but tab and the line feed (the
# pseudo-terminal writes each one as CR LF), a carriage return of its own, DEL, C1 controls and
# the bidirectional controls in UTF-8. The rich table's own bold, dim and reset are taken out
# first; the server's SGR above is none of them.
RAW_CONTROL = re.compile(rb"[\x00-\x08\x0b-\x0c\x0e-\x1f\x7f]|\r(?!\n)|\xc2[\x80-\x9f]"
                         rb"|\xe2\x80[\xaa-\xae]|\xe2\x81[\xa6-\xa9]")
RICH_STYLES = re.compile(rb"\x1b\[[012](?:;[012])*m")

needs_rich = pytest.mark.skipif(importlib.util.find_spec("rich") is None,
                                reason="rich is not installed")


def terminal_query(server, *args: str, hide: tuple[str, ...] = ()) -> tuple[int, bytes]:
    """``quorix query --no-progress ARGS QUERY`` on a pseudo-terminal wide enough for a table
    of HOSTILE_FRAME: its exit code and all it wrote there."""
    terminal = Terminal(command("query", "--url", url_of(server), "--no-progress", *args, QUERY,
                                hide=hide), child_env(), columns=240)
    code = terminal.finish()
    return code, terminal.output


@pytest.mark.parametrize("args, hide", [
    pytest.param(["-f", "table"], (), id="table, rich", marks=needs_rich),
    pytest.param(["-f", "table"], ("rich",), id="table, plain"),
    pytest.param(["-f", "csv"], (), id="csv"),
    pytest.param(["-f", "csv", "-o", "/dev/stdout"], (), id="csv, -o naming the terminal"),
    pytest.param(["-f", "json"], (), id="json"),
    pytest.param(["-f", "jsonl"], (), id="jsonl"),
])
def test_on_a_terminal_server_text_is_shown_escaped(quorix_server, args, hide):
    quorix_server.add_result(HOSTILE_FRAME)
    code, out = terminal_query(quorix_server, *args, hide=hide)
    assert code == 0, out
    found = RAW_CONTROL.search(RICH_STYLES.sub(b"", out))
    assert found is None, (found, out)
    assert b"\x1b" not in RICH_STYLES.sub(b"", out), out
    text = out.decode().replace("\r\n", "\n")
    output_format = args[1]
    if output_format == "table":
        for _, shown in HOSTILE:  # each once as a name and once in every column
            assert text.count(shown) == len(HOSTILE) + 1, (shown, text)
        assert "8 rows · 8 columns" in text and "shown)" not in text
        # Every character left is one column wide: the box is as wide on every line when its
        # widths are those of the escaped text.
        box = [line for line in RICH_STYLES.sub(b"", out).decode().splitlines()
               if line[:1] in ("╭", "│", "├", "╰", "┌", "└")]
        assert len(box) > len(HOSTILE) + 3  # the names, the types, the rows and the rules
        assert len({len(line) for line in box}) == 1, box
    elif output_format == "csv":
        names = ",".join(f'"{shown}"' for _, shown in HOSTILE)
        rows = [",".join([f'"{shown}"'] * len(HOSTILE)) for _, shown in HOSTILE]
        assert text.splitlines() == [names, *rows]
    else:
        # The escapes are JSON's own: the text still reads back as the very values.
        rows = (json.loads(text) if output_format == "json"
                else [json.loads(line) for line in text.splitlines()])
        assert rows == [{raw: value for raw, _ in HOSTILE} for value, _ in HOSTILE]
        assert "\\u009b2J" in text and "\\u007fe" in text and "\\u202eab" in text


@pytest.mark.parametrize("output_format", ["csv", "json", "jsonl"])
@pytest.mark.parametrize("to_file", [False, True], ids=["pipe", "file"])
def test_off_a_terminal_csv_and_json_hold_the_exact_text(quorix_server, output_format, to_file,
                                                        tmp_path):
    quorix_server.add_result(HOSTILE_FRAME)
    out = tmp_path / f"result.{output_format}"
    done = subprocess.run(command("query", "--url", url_of(quorix_server), "-f", output_format,
                                  *(["-o", str(out)] if to_file else []), QUERY),
                          capture_output=True, env=child_env(), timeout=SAFETY_NET_SECONDS)
    assert done.returncode == 0 and done.stderr == b"", done.stderr
    data = out.read_bytes() if to_file else done.stdout
    if output_format == "csv":
        for raw, _ in HOSTILE:
            assert f'"{raw}"'.encode() in data
        table = pa_csv.read_csv(io.BytesIO(data),
                                parse_options=pa_csv.ParseOptions(newlines_in_values=True))
        rows = table.to_pylist()
    elif output_format == "json":
        rows = json.loads(data)
    else:
        rows = [json.loads(line) for line in data.splitlines()]
    assert rows == [{raw: value for raw, _ in HOSTILE} for value, _ in HOSTILE]


@pytest.mark.parametrize("output_format", ["parquet", "arrow"])
def test_a_binary_format_is_not_written_to_a_terminal_named_by_o(quorix_server, output_format):
    quorix_server.add_result(HOSTILE_FRAME)
    code, out = terminal_query(quorix_server, "-f", output_format, "-o", "/dev/stdout")
    assert code == 2
    assert out == (f"quorix: the {output_format} format is binary and '/dev/stdout' is a "
                   "terminal: write it to a file or into a pipe\r\n").encode()


# A server's error text: the client already escapes the controls below U+00A0 in it; the
# command line escapes the bidirectional ones too, on whichever path the text comes.
HOSTILE_ERROR = "no \u202eevil\u2069 here \x9b2J \x1b]2;x\x07"
HOSTILE_ERROR_SHOWN = "no \\u202eevil\\u2069 here \\u009b2J \\x1b]2;x\\x07"


@pytest.mark.parametrize("output_format", ["jsonl", "table", "csv"])
@pytest.mark.parametrize("when", ["at once", "mid-stream"])
def test_server_text_on_standard_error_is_escaped(quorix_server, output_format, when, capsys):
    if when == "at once":
        quorix_server.add_error(5, HOSTILE_ERROR)
    else:
        quorix_server.add_reply(Reply(first_frame_then(*error_messages(5, HOSTILE_ERROR))))
    code, _, err = run(capsys, "query", "--url", url_of(quorix_server), "-f", output_format,
                       QUERY)
    assert code == 1
    assert err == f"quorix: EXEC_ERROR: {HOSTILE_ERROR_SHOWN}\n"


def test_a_column_name_quoted_on_standard_error_is_escaped(quorix_server, capsys):
    # Not UTF-8, so that the Arrow export refuses it and names it; the error reaches the csv
    # writer as the text of Arrow's stream.
    quorix_server.add_result([Column(b"c\xe2\x80\xae\xc2\x9b\xff", INT64, [1])])
    code, out, err = run(capsys, "query", "--url", url_of(quorix_server), "-f", "csv", QUERY)
    assert code != 0 and out == ""
    assert err == "quorix: Column name 'c\\u202e\\u009b\\xff' is not valid UTF-8\n"


# -- csv for spreadsheets --------------------------------------------------------------------

# A text cell, as csv writes it by default (exactly) and with --csv-safe.
SPREADSHEET_CELLS = [
    ("=HYPERLINK(\"http://x\")", "=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"),
    ("+1+2", "+1+2", "'+1+2"),
    ("-2+3", "-2+3", "'-2+3"),
    ("@SUM(A1)", "@SUM(A1)", "'@SUM(A1)"),
    ("\t=1", "\t=1", "'\t=1"),
    ("\r=1", "\r=1", "'\r=1"),
    ("a=b", "a=b", "a=b"),
    (" =1", " =1", " =1"),
    ("'quoted", "'quoted", "'quoted"),
    ("", "", ""),
    (None, None, None),
]


def test_csv_safe_quotes_text_cells_a_spreadsheet_would_evaluate(quorix_server, tmp_path,
                                                                capsys):
    cells = [cell for cell, _, _ in SPREADSHEET_CELLS]
    frame = [Column("=cmd", STRING, cells, optional=True),
             Column("n", INT64, np.arange(-len(cells), 0)),
             Column("d", DOUBLE, [-0.5] * len(cells))]
    options = pa_csv.ConvertOptions(strings_can_be_null=True, quoted_strings_can_be_null=False)
    written = {}
    for mode, flags in (("exact", []), ("safe", ["--csv-safe"])):
        quorix_server.add_result(frame)
        out = tmp_path / f"{mode}.csv"
        code, stdout, err = run(capsys, "query", "--url", url_of(quorix_server), "-o", str(out),
                                *flags, QUERY)
        assert (code, stdout, err) == (0, "", "")
        written[mode] = pa_csv.read_csv(
            out, convert_options=options,
            parse_options=pa_csv.ParseOptions(newlines_in_values=True))
    for mode, column in (("exact", 1), ("safe", 2)):
        table = written[mode]
        assert table.column_names == ["=cmd" if mode == "exact" else "'=cmd", "n", "d"]
        assert table.column(0).to_pylist() == [cell[column] for cell in SPREADSHEET_CELLS]
        # Numbers stay numbers: a spreadsheet reads -3 as a number, not as a formula.
        assert table.column(1).to_pylist() == list(range(-len(cells), 0))
        assert table.column(2).to_pylist() == [-0.5] * len(cells)


def test_csv_safe_on_a_terminal_is_quoted_then_escaped(quorix_server):
    quorix_server.add_result([Column("=x\x1b[0m", STRING, ["\r=1", "\x1b]2;t\x07=2"])])
    code, out = terminal_query(quorix_server, "-f", "csv", "--csv-safe")
    assert code == 0
    assert out.decode().splitlines() == ["\"'=x\\x1b[0m\"", "\"'\\r=1\"",
                                         '"\\x1b]2;t\\x07=2"']


@pytest.mark.parametrize("args", [["-f", "json"], ["-f", "table"], ["-o", "out.parquet"]])
def test_csv_safe_is_refused_with_another_format(clean_environment, args, capsys):
    code, out, err = run(capsys, "query", "--url", "http://127.0.0.1:1/", "--csv-safe", *args,
                         QUERY)
    output_format = "parquet" if "-o" in args else args[1]
    assert (code, out) == (2, "")
    assert err == f"quorix: --csv-safe applies to the csv format only, not {output_format}\n"
