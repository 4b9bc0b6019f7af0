"""OpenTelemetry spans of queries, read back through the SDK's in-memory exporter: their names,
kind and attributes (the totals against the response the server sent), failures, the query
text only when asked for and the parameters never, nesting under the caller's span through the
pools and the asyncio client, the end of a stream's span; and without the API, or without a
provider, no span at all."""

import asyncio
import subprocess
import sys
import textwrap

import pytest

import quorixproto
from quorixproto import QuorixConnectionError, ServerError, aio
from quorixproto.testing import Reply, wire
from quorixproto.testing.encoder import INT64, STRING, Column, error_messages, response_messages

trace = pytest.importorskip("opentelemetry.trace")
sdk_trace = pytest.importorskip("opentelemetry.sdk.trace")
from opentelemetry.sdk.trace.export import SimpleSpanProcessor  # noqa: E402
from opentelemetry.sdk.trace.export.in_memory_span_exporter import (  # noqa: E402
    InMemorySpanExporter,
)

pytestmark = pytest.mark.usefixtures("clean_environment")

FRAMES = [[Column("n", INT64, [1, 2, 3]), Column("s", STRING, ["a", "b", "c"])],
          [Column("n", INT64, [4, 5]), Column("s", STRING, ["d", "e"])]]
ROWS = 5
SECRET_VALUE = "Zebedee-7731-never-traced"
TEMPLATE = "MATCH (p:Person) WHERE p.name = $name RETURN p.age AS n"


def response() -> bytes:
    return wire.chunked_response(response_messages(*FRAMES, split=2, seed=1))


@pytest.fixture(scope="module")
def exporter():
    """Every span finished while the module's tests run. The process's tracer provider can be
    set once: the SDK's is set unless one is already, and the exporter joins it."""
    provider = trace.get_tracer_provider()
    if not isinstance(provider, sdk_trace.TracerProvider):
        provider = sdk_trace.TracerProvider()
        trace.set_tracer_provider(provider)
    exporter = InMemorySpanExporter()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    yield exporter
    exporter.shutdown()  # keeps nothing of the later modules' queries


@pytest.fixture
def spans(exporter):
    """The spans finished during the test, the package's only."""
    exporter.clear()

    def finished():
        return [span for span in exporter.get_finished_spans()
                if span.instrumentation_scope.name == "quorixproto"]
    return finished


def expected_attributes(server, operation, sent, graph="default"):
    return {"db.system.name": "quorixdb", "db.namespace": graph,
            "db.operation.name": operation, "server.address": server.host,
            "server.port": server.port, "db.response.returned_rows": ROWS,
            "quorixdb.response.bytes": len(sent), "quorixdb.response.dataframes": len(FRAMES)}


def iterate(stream):
    with stream:
        return sum(len(dataframe["data"]["n"]) for dataframe in stream)


def read_as_arrow(stream):
    pa = pytest.importorskip("pyarrow")
    return pa.RecordBatchReader.from_stream(stream).read_all().num_rows


READS = {
    "query": ("query", lambda client, *args: len(client.query(*args)["data"]["n"])),
    "query_arrow": ("query_arrow", lambda client, *args: client.query_arrow(*args).num_rows),
    "query_stream": ("query_stream", lambda client, *args: iterate(client.query_stream(*args))),
    "query_stream as Arrow": ("query_stream",
                              lambda client, *args: read_as_arrow(client.query_stream(*args))),
}


@pytest.mark.parametrize("operation, read", READS.values(), ids=READS.keys())
def test_each_query_is_a_client_span_with_the_database_attributes(quorix_server, spans,
                                                                 operation, read):
    sent = response()
    quorix_server.add_reply(sent)
    with quorixproto.connect(quorix_server.url, graph="social") as client:
        assert read(client, TEMPLATE, {"name": SECRET_VALUE}) == ROWS
    [span] = spans()
    assert span.name == f"{operation} social"
    assert span.kind is trace.SpanKind.CLIENT
    assert dict(span.attributes) == expected_attributes(quorix_server, operation, sent, "social")
    assert span.status.status_code is trace.StatusCode.UNSET
    assert span.end_time is not None


FAILURES = {
    "server error": (lambda: wire.chunked_response(error_messages(2, "bad syntax")),
                     ServerError, {"db.response.status_code": "PARSE_ERROR"}),
    "cut response": (lambda: Reply(response(), close_after=60), QuorixConnectionError, {}),
}


@pytest.mark.parametrize("reply, error_class, extra", FAILURES.values(), ids=FAILURES.keys())
@pytest.mark.parametrize("operation, read", READS.values(), ids=READS.keys())
def test_a_failed_query_s_span_has_its_error(quorix_server, client, spans, reply, error_class,
                                             extra, operation, read):
    quorix_server.add_reply(reply())
    with pytest.raises((error_class, OSError)) as raised:
        read(client, "q")
    [span] = spans()
    assert span.status.status_code is trace.StatusCode.ERROR
    assert span.attributes["db.operation.name"] == operation
    # An Arrow consumer gets the error's text alone: the stream's own reads raised the class.
    assert span.attributes["error.type"] == f"quorixproto.errors.{error_class.__name__}"
    assert str(raised.value).endswith(span.status.description)
    for name, value in extra.items():
        assert span.attributes[name] == value
    assert "db.response.returned_rows" not in span.attributes


def test_a_query_refused_before_sending_has_an_error_span(quorix_server, spans):
    client = quorixproto.QuorixProtoClient(quorix_server.host, quorix_server.port)
    with pytest.raises(quorixproto.QuorixConnectionError):
        client.query("q")
    [span] = spans()
    assert span.attributes["error.type"] == "quorixproto.errors.QuorixConnectionError"
    assert span.status.description == "The client is not connected: call connect() first"


# (client option, environment variable, whether the text is recorded)
TEXT_CHOICES = [
    (None, None, False), (None, "1", True), (None, "true", True), (None, "0", False),
    (None, "", False), (True, None, True), (False, "1", False), (True, "0", True),
]


@pytest.mark.parametrize("option, variable, recorded", TEXT_CHOICES)
def test_the_query_text_is_recorded_only_when_asked_for_and_never_the_parameters(
        quorix_server, spans, monkeypatch, option, variable, recorded):
    if variable is None:
        monkeypatch.delenv("QUORIXDB_TRACE_QUERY_TEXT", raising=False)
    else:
        monkeypatch.setenv("QUORIXDB_TRACE_QUERY_TEXT", variable)
    quorix_server.add_reply(response())
    with quorixproto.connect(quorix_server.url, trace_query_text=option) as client:
        client.query(TEMPLATE, {"name": SECRET_VALUE})
    [request] = quorix_server.requests
    assert SECRET_VALUE.encode() in request.body  # the value went to the server ...
    [span] = spans()
    # ... and into no attribute, whatever was asked for.
    assert not any(SECRET_VALUE in str(value) for value in span.attributes.values())
    assert span.attributes.get("db.query.text") == (TEMPLATE if recorded else None)


def test_the_setter_takes_a_bool_or_none(quorix_server):
    client = quorixproto.QuorixProtoClient(quorix_server.host, quorix_server.port)
    with pytest.raises(TypeError, match="trace_query_text= takes True, False or None, not int"):
        client.set_trace_query_text(1)


def test_a_pool_sets_the_text_choice_back_for_the_next_borrower(quorix_server, spans,
                                                               monkeypatch):
    monkeypatch.delenv("QUORIXDB_TRACE_QUERY_TEXT", raising=False)
    quorix_server.set_default_reply(response())
    with quorixproto.ClientPool(quorix_server.url, max_size=1) as pool:
        with pool.client() as client:
            client.set_trace_query_text(True)
            client.query("first")
        pool.query("second")
    assert [span.attributes.get("db.query.text") for span in spans()] == ["first", None]


# -- nesting -----------------------------------------------------------------------------------

def sync_client(server):
    with quorixproto.connect(server.url) as client:
        client.query("q")


def sync_pool(server):
    with quorixproto.ClientPool(server.url) as pool:
        pool.query_arrow("q")


async def async_client(server):
    async with aio.connect(server.url) as client:
        await client.query("q")


async def async_pool(server):
    async with aio.ClientPool(server.url) as pool:
        await pool.query_arrow("q")


WAYS = {"client": sync_client, "pool": sync_pool, "asyncio client": async_client,
        "asyncio pool": async_pool}


@pytest.mark.parametrize("way", WAYS.values(), ids=WAYS.keys())
def test_a_query_s_span_is_a_child_of_the_caller_s_current_span(quorix_server, spans, exporter,
                                                                way):
    quorix_server.set_default_reply(response())
    tracer = trace.get_tracer("the.application")

    def run():
        with tracer.start_as_current_span("outer") as outer:
            if asyncio.iscoroutinefunction(way):
                asyncio.run(way(quorix_server))
            else:
                way(quorix_server)
        return outer

    outer = run()
    [span] = spans()
    assert span.parent is not None
    assert (span.parent.trace_id, span.parent.span_id) == (outer.get_span_context().trace_id,
                                                           outer.get_span_context().span_id)
    # Outside any span, a query's span is a root.
    quorix_server.set_default_reply(response())
    exporter.clear()
    if asyncio.iscoroutinefunction(way):
        asyncio.run(way(quorix_server))
    else:
        way(quorix_server)
    [root] = spans()
    assert root.parent is None


def test_tasks_of_one_asyncio_client_nest_under_their_own_spans(quorix_server, spans):
    quorix_server.set_default_reply(response())
    tracer = trace.get_tracer("the.application")

    async def main():
        async with aio.connect(quorix_server.url) as client:
            async def task(name):
                with tracer.start_as_current_span(name) as outer:
                    await client.query(name)
                return outer.get_span_context().span_id
            return dict(zip(["a", "b"], await asyncio.gather(task("a"), task("b"))))

    parents = asyncio.run(main())
    by_query = {span.attributes["db.operation.name"]: span for span in spans()}
    assert len(spans()) == 2 and set(by_query) == {"query"}
    assert {span.parent.span_id for span in spans()} == set(parents.values())


# -- streams -----------------------------------------------------------------------------------

def test_a_stream_s_span_ends_when_it_is_read_to_its_end(quorix_server, client, spans):
    sent = response()
    quorix_server.add_reply(sent)
    stream = client.query_stream("q")
    next(stream)
    assert spans() == []  # still open
    assert sum(len(dataframe["data"]["n"]) for dataframe in stream) == ROWS - 3
    [span] = spans()
    assert dict(span.attributes) == expected_attributes(quorix_server, "query_stream", sent)


@pytest.mark.parametrize("leave", ["close", "break", "with", "garbage"])
def test_a_stream_left_early_ends_its_span_without_an_error(quorix_server, client, spans,
                                                            leave):
    quorix_server.add_reply(response())
    stream = client.query_stream("q")
    if leave == "close":
        next(stream)
        stream.close()
    elif leave == "break":
        with stream:
            for _ in stream:
                break
    elif leave == "with":
        with stream:
            pass
    else:
        next(stream)
        del stream
    [span] = spans()
    assert span.status.status_code is trace.StatusCode.UNSET
    assert "db.response.returned_rows" not in span.attributes


def test_an_arrow_read_that_fails_part_way_ends_the_span_with_an_error_when_closed(
        quorix_server, client, spans):
    pa = pytest.importorskip("pyarrow")
    sent = response()
    # Every dataframe arrives; the connection closes before the end of the response.
    quorix_server.add_reply(Reply(sent, close_after=len(sent) - 10))
    with client.query_stream("q") as stream:
        reader = pa.RecordBatchReader.from_stream(stream)
        with pytest.raises(OSError):
            reader.read_all()
        assert spans() == []
    [span] = spans()
    assert span.status.status_code is trace.StatusCode.ERROR
    assert span.attributes["error.type"] == "_OTHER"


# -- without the API, without a provider -------------------------------------------------------

def run_script(body: str, server) -> str:
    script = textwrap.dedent(f"""
        import sys
        import quorixproto
        from quorixproto import tracing
        client = quorixproto.connect({server.url!r})
    """) + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60, check=False)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_without_the_api_queries_run_and_look_for_it_once(quorix_server):
    quorix_server.set_default_reply(response())
    # The API blocked: importing it raises ImportError, as when it is not installed.
    out = run_script("""
        import importlib
        sys.modules["opentelemetry"] = None
        real_import = importlib.import_module
        looked = []
        def counting(name, *args):
            if name.startswith("opentelemetry"):
                looked.append(name)
            return real_import(name, *args)
        importlib.import_module = counting
        for _ in range(3):
            assert len(client.query("q")["data"]["n"]) == 5
        print(tracing._trace, len(looked))
    """, quorix_server)
    assert out == "None 1"


def test_without_a_provider_no_span_is_made(quorix_server):
    quorix_server.set_default_reply(response())
    out = run_script("""
        assert len(client.query("q")["data"]["n"]) == 5
        print(tracing._trace is not None, tracing.query_span(client, "query", "q", None))
    """, quorix_server)
    assert out == "True None"
