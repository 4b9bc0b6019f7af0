"""Logging through logging.getLogger("quorixproto"): silent unless the application configures
logging; connects and disconnects at INFO, each query's text and end at DEBUG, failures at
WARNING; never the token, and never a record per dataframe."""

import asyncio
import logging
import subprocess
import sys
import textwrap

import pytest

import quorixproto
from quorixproto import ClientPool, QuorixProtoClient, ServerError, aio
from quorixproto.testing import LocalProtocolServer, Reply, wire
from quorixproto.testing.encoder import (
    INT64, STRING, Column, MessageType, end_payload, error_messages, response_messages,
)
from tls_support import pki, server_context  # noqa: F401 (pki: a fixture)

pytestmark = pytest.mark.usefixtures("clean_environment")

SECRET = "tok-3f9a1c7e-never-logged"
FRAME = [Column("n", INT64, [1, 2, 3]), Column("s", STRING, ["a", "b", "c"])]
SECOND = [Column("n", INT64, [4]), Column("s", STRING, ["d"])]


@pytest.fixture
def records(caplog):
    """The package's records from now on, at every level, as (level name, message) pairs."""
    caplog.set_level(logging.DEBUG, logger="quorixproto")
    caplog.clear()

    def read() -> list[tuple[str, str]]:
        return [(record.levelname, record.getMessage()) for record in caplog.records
                if record.name.startswith("quorixproto")]
    return read


def where(server) -> str:
    return f"{server.host}:{server.port}"


def test_nothing_is_printed_unless_logging_is_configured(refusing_port):
    script = textwrap.dedent(f"""
        import quorixproto
        try:
            quorixproto.connect("127.0.0.1", {refusing_port})
        except quorixproto.QuorixConnectionError:
            pass
        else:
            raise SystemExit("connected to a port where nothing listens")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60, check=False)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert any(isinstance(handler, logging.NullHandler)
               for handler in logging.getLogger("quorixproto").handlers)


# -- connections -------------------------------------------------------------------------------

def test_connect_and_disconnect_are_logged_at_info(quorix_server, records):
    client = QuorixProtoClient(quorix_server.host, quorix_server.port)
    client.set_graph_name("social")
    client.disconnect()  # not connected: nothing to log
    client.connect()
    client.disconnect()
    assert records() == [
        ("INFO", f"Connected to {where(quorix_server)} (TLS off), graph 'social'"),
        ("INFO", f"Disconnected from {where(quorix_server)} (TLS off)"),
    ]


def test_a_tls_connection_says_so(pki, records):  # noqa: F811 (pki: a fixture)
    with LocalProtocolServer(tls=server_context(pki.trusted)) as server:
        with quorixproto.connect(server.host, server.port, tls=True, tls_ca_file=pki.ca_file):
            pass
    assert records() == [("INFO", f"Connected to {where(server)} (TLS on), graph 'default'"),
                         ("INFO", f"Disconnected from {where(server)} (TLS on)")]


def test_a_failed_connect_is_logged_at_warning(refusing_port, records):
    with pytest.raises(quorixproto.QuorixConnectionError) as error:
        quorixproto.connect("127.0.0.1", refusing_port)
    assert records() == [("WARNING", f"Connecting to 127.0.0.1:{refusing_port} (TLS off) "
                                     f"failed: QuorixConnectionError: {error.value}")]


def test_the_pool_logs_the_connections_it_opens_and_closes(quorix_server, records):
    with ClientPool(f"http://{where(quorix_server)}/?graph=g") as pool:
        with pool.client():
            pass
    assert records() == [("INFO", f"Connected to {where(quorix_server)} (TLS off), graph 'g'"),
                         ("INFO", f"Disconnected from {where(quorix_server)} (TLS off)")]


# -- queries -----------------------------------------------------------------------------------

def run_query(client, way: str, cypher: str = "MATCH (n) RETURN n") -> None:
    if way == "query":
        client.query(cypher)
    elif way == "query_arrow":
        client.query_arrow(cypher)
    else:
        with client.query_stream(cypher) as stream:
            for _ in stream:
                pass


@pytest.mark.parametrize("way, outcome", [
    ("query", "4 rows, 2 columns, server time 0.25 s"),
    ("query_arrow", "4 rows, 2 columns, server time 0.25 s"),
    ("query_stream", "read to its end after 2 dataframes, 4 rows"),
])
def test_a_query_logs_its_text_and_its_end_at_debug(quorix_server, client, records, way,
                                                    outcome):
    quorix_server.add_result(FRAME, SECOND, time=0.25)
    run_query(client, way)
    (level, text), (end_level, end) = records()
    assert (level, text) == ("DEBUG", f"{way}: 'MATCH (n) RETURN n'")
    assert end_level == "DEBUG"
    assert end.startswith(f"{way} done in ") and end.endswith(f" s: {outcome}")


def test_a_stream_left_early_logs_its_close(quorix_server, client, records):
    quorix_server.add_result(FRAME, FRAME)
    with client.query_stream("q") as stream:
        next(stream)
    assert records()[-1][1].endswith(" s: closed before its end after 1 dataframe, 3 rows")
    assert len(records()) == 2  # the query's text and its close


def test_the_query_text_is_shortened_to_200_characters_and_escaped(quorix_server, client,
                                                                   records):
    cypher = "RETURN '" + "x" * 300 + "'\n// \x1b[2J"
    quorix_server.add_result(FRAME)
    client.query(cypher)
    text = records()[0][1]
    assert text == f"query: {cypher[:200]!r}… ({len(cypher)} characters)"
    assert "x" * 193 not in text and "\n" not in text


def server_error(server) -> None:
    server.add_reply(Reply(wire.chunked_response(error_messages(2, "bad\nsyntax"))))


def error_mid_stream(server) -> None:
    messages = (response_messages(FRAME)[:-1] + error_messages(5, "out of memory")
                + [(MessageType.END, end_payload(0))])
    server.add_reply(Reply(wire.chunked_response(messages)))


@pytest.mark.parametrize("way, script, failure", [
    ("query", server_error, "ServerError: PARSE_ERROR: bad\\nsyntax"),
    ("query_arrow", server_error, "ServerError: PARSE_ERROR: bad\\nsyntax"),
    ("query_stream", server_error, "ServerError: PARSE_ERROR: bad\\nsyntax"),
    ("query_stream", error_mid_stream, "ServerError: EXEC_ERROR: out of memory"),
    ("query", lambda server: server.add_reply(
        Reply(wire.chunked_response(response_messages(FRAME)), close_after=60)),
     "QuorixConnectionError: "),
], ids=["query", "query_arrow", "query_stream", "mid-stream", "cut off"])
def test_a_failed_query_is_logged_at_warning(quorix_server, client, records, way, script,
                                             failure):
    script(quorix_server)
    with pytest.raises(quorixproto.QuorixError) as error:
        run_query(client, way, "q")
    warnings = [text for level, text in records() if level == "WARNING"]
    assert len(warnings) == 1
    assert warnings[0].startswith(f"{way} failed after ")
    assert warnings[0].endswith(f" s: {type(error.value).__name__}: {error.value}")
    assert failure in warnings[0]


@pytest.mark.parametrize("way", ["query", "query_arrow", "query_stream", "arrow stream"])
def test_no_record_per_dataframe(quorix_server, client, records, way):
    pa = pytest.importorskip("pyarrow") if way == "arrow stream" else None
    counts = []
    for dataframes in (1, 40):
        quorix_server.add_result(*[FRAME] * dataframes)
        before = len(records())
        if pa is not None:
            with client.query_stream("q") as stream:
                assert pa.RecordBatchReader.from_stream(stream).read_all().num_rows \
                    == 3 * dataframes
        else:
            run_query(client, way, "q")
        counts.append(len(records()) - before)
    assert counts[0] == counts[1] == 2


def test_records_off_cost_no_formatting(quorix_server, client, caplog, monkeypatch):
    """With DEBUG off, neither the query's text nor its end is formatted."""
    caplog.set_level(logging.INFO, logger="quorixproto")

    def refused(*args):
        raise AssertionError("formatted a DEBUG record that is off")
    monkeypatch.setattr(quorixproto.log, "shortened_query", refused)
    monkeypatch.setattr(quorixproto.log, "query_ended", refused)
    monkeypatch.setattr(quorixproto.client, "query_ended", refused)
    monkeypatch.setattr(quorixproto.stream, "query_ended", refused)
    for way in ("query", "query_arrow", "query_stream"):
        quorix_server.add_result(FRAME)
        run_query(client, way, "q")
    assert not caplog.records


def test_the_asyncio_client_logs_as_the_synchronous_one(quorix_server, records):
    async def scenario():
        async with aio.connect(quorix_server.host, quorix_server.port) as client:
            quorix_server.add_result(FRAME, time=0.25)
            await client.query("q")
            quorix_server.add_error(2, "bad")
            with pytest.raises(ServerError):
                await client.query_arrow("r")
    asyncio.run(scenario())
    levels_and_starts = [(level, text.split(" ")[0]) for level, text in records()]
    assert levels_and_starts == [("INFO", "Connected"), ("DEBUG", "query:"),
                                 ("DEBUG", "query"), ("DEBUG", "query_arrow:"),
                                 ("WARNING", "query_arrow"), ("INFO", "Disconnected")]


# -- the token ---------------------------------------------------------------------------------

def test_the_token_is_in_no_record(quorix_server, records, caplog, monkeypatch, refusing_port):
    """Every call that logs, with a token from the environment and from token=, at every
    level: no record holds the token, in its message or in any attribute."""
    monkeypatch.setenv("QUORIXDB_AUTH_TOKEN", SECRET)
    client = QuorixProtoClient(quorix_server.host, quorix_server.port)
    client.connect()
    for way in ("query", "query_arrow", "query_stream"):
        quorix_server.add_result(FRAME)
        run_query(client, way)
        server_error(quorix_server)
        with pytest.raises(ServerError):
            run_query(client, way)
    quorix_server.add_reply(Reply(wire.response_head(401, "Unauthorized")))
    with pytest.raises(quorixproto.HttpStatusError):
        client.query("q")
    client.disconnect()
    monkeypatch.delenv("QUORIXDB_AUTH_TOKEN")
    with quorixproto.connect(f"http://{where(quorix_server)}/?graph=g", token=SECRET) as other:
        quorix_server.add_result(FRAME)
        other.query("q")
    with pytest.raises(quorixproto.QuorixConnectionError):
        quorixproto.connect("127.0.0.1", refusing_port, token=SECRET)
    with ClientPool(f"http://{where(quorix_server)}/", token=SECRET) as pool:
        quorix_server.add_result(FRAME)
        pool.query("q")
    logged = records()
    assert {level for level, _ in logged} == {"DEBUG", "INFO", "WARNING"}
    assert len(logged) > 20
    assert not [text for _, text in logged if SECRET in text]
    assert not [record for record in caplog.records if SECRET in repr(vars(record))]
    assert SECRET not in caplog.text
