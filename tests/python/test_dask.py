"""quorixproto.dask.read_queries on a real Dask cluster: two worker processes (one thread each)
that query the local protocol server, itself in a child process, which answers each query with
the reply set for its text. One cluster and one server serve the whole module."""

import io
import pickle
import sys

import numpy as np
import pytest

pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
pandas = pytest.importorskip("pandas")
pyarrow = pytest.importorskip("pyarrow")

import quorixproto
from quorixproto import QuorixProtoClient
from quorixproto.dask import read_queries
from quorixproto.errors import (
    HttpStatusError, InvalidTextError, QueryCancelled, QuorixConnectionError,
    QuorixTimeoutError, ServerError,
)
from quorixproto.testing import LocalProtocolServer, Reply, wire
from quorixproto.testing.encoder import (
    BOOL, DOUBLE, EMBEDDING, ENTITY_LIST, INT64, LIST, LIST_ELEMENT, NULL, STRING, UINT64,
    Column, Constant, edge, error_messages, node, response_messages,
)

# The workers' own environment: a token, and a URL that leads nowhere (port 9, discard, on
# which nothing listens), so that a read that reached the server took its URL from the caller.
WORKER_TOKEN = "token-of-the-workers"
WORKER_ENVIRONMENT = {"QUORIXDB_AUTH_TOKEN": WORKER_TOKEN, "QUORIXDB_URL": "http://127.0.0.1:9/"}


@pytest.fixture(scope="module")
def module_server():
    with LocalProtocolServer(mode="process") as server:
        yield server


@pytest.fixture
def server(module_server, clean_environment):
    """The module's server, reset; the test process has no token or URL of its own."""
    module_server.reset()
    yield module_server
    module_server.reset()


@pytest.fixture
def own_server(clean_environment):
    """A server of the test's own, for a test whose compute() raises while other partitions
    may still be running on the workers: their requests must not reach the next test's server."""
    with LocalProtocolServer(mode="process") as server:
        yield server


@pytest.fixture(scope="module")
def cluster():
    """Two worker processes of one thread each, with WORKER_ENVIRONMENT, and a Client that is
    the default scheduler of the module's compute() calls."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, env=WORKER_ENVIRONMENT) as cluster, \
            distributed.Client(cluster) as dask_client:
        dask_client.wait_for_workers(2)
        yield dask_client


def url_of(server) -> str:
    return f"http://{server.host}:{server.port}/"


def result_reply(*frames) -> Reply:
    return Reply(wire.chunked_response(response_messages(*frames, time=0.5)))


def authorizations(server) -> list[bytes | None]:
    return [dict(request.headers).get(b"Authorization") for request in server.requests]


def as_table(frame):
    """A computed Dask frame as the Arrow table its ArrowDtype columns hold."""
    return pyarrow.Table.from_pandas(frame.reset_index(drop=True), preserve_index=False)


# -- partitions of every column type, on both workers ------------------------------------------

TAGS = [1, [2.5, True], "x"]  # a number, a list and a string: list elements of mixed types


def wide_frame(query: int, start: int, rows: int) -> list:
    """Rows start..start+rows of query ``query``: a column of each family, mixed-type list
    elements (whose struct needs every type in each partition: rows >= 3) and constants."""
    ids = range(start, start + rows)
    return [
        Column("id", INT64, np.arange(start, start + rows) + 1000 * query),
        Column("big", UINT64, np.arange(start, start + rows, dtype=np.uint64) + np.uint64(2**63)),
        Column("score", DOUBLE, [None if i % 3 == 0 else i / 4 for i in ids], optional=True),
        Column("name", STRING, [None if i % 4 == 1 else f"person {query}.{i} \u00e9"
                                for i in ids], optional=True),
        Column("active", BOOL, [bool(i % 2) for i in ids]),
        Column("embedding", EMBEDDING, [[i, -i / 2] for i in ids]),
        Column("path", ENTITY_LIST, [[node(i), edge(i + 1)][: i % 3] for i in ids]),
        Column("tag", LIST_ELEMENT, [TAGS[i % 3] for i in ids]),
        Constant("tags", LIST, ["graph", 42, [True, 2.5]]),
        Constant("query", STRING, f"query {query}"),
    ]


def wide_reply(query: int) -> Reply:
    """Query ``query``'s result: 3 + query rows, in two dataframes for odd queries."""
    rows = 3 + query
    if query % 2:
        return result_reply(wide_frame(query, 0, 3), wide_frame(query, 3, rows - 3))
    return result_reply(wide_frame(query, 0, rows))


def test_each_partition_holds_its_querys_result_and_both_workers_read(server, cluster):
    queries = [f"MATCH (p) WHERE p.part = {query} RETURN p" for query in range(8)]
    for query, text in enumerate(queries):
        server.set_reply_for(text, wide_reply(query))
    local = QuorixProtoClient(server.host, server.port)
    local.connect()
    expected = pyarrow.concat_tables([local.query_arrow(text).to_arrow() for text in queries])
    local.disconnect()

    frame = read_queries(queries, url_of(server))
    assert frame.npartitions == len(queries)
    persisted = frame.persist()
    distributed.wait(persisted)
    readers = {worker for workers in cluster.who_has(persisted).values() for worker in workers}
    assert readers == set(cluster.scheduler_info()["workers"]), "one worker read everything"

    computed = persisted.compute()
    assert as_table(computed).equals(expected.replace_schema_metadata(None))
    assert computed.columns.tolist() == expected.column_names
    assert list(computed.dtypes) == [pandas.ArrowDtype(field.type) for field in expected.schema]
    assert list(frame.dtypes) == list(computed.dtypes)
    assert computed.index.tolist() == [row for query in range(8) for row in range(3 + query)]
    # The meta came from queries[0], run once more on this process, without the workers' token.
    assert authorizations(server).count(None) == len(queries) + 1
    assert authorizations(server).count(f"Bearer {WORKER_TOKEN}".encode()) == len(queries)


# -- meta given or inferred; partitions that do not match it -----------------------------------

SCHEMA = pyarrow.schema([("id", pyarrow.int64()), ("name", pyarrow.string())])


def simple_frame(start: int) -> list:
    return [Column("id", INT64, np.arange(start, start + 2)),
            Column("name", STRING, [f"n{start}", f"n{start + 1}"])]


def simple_expected(*starts: int):
    return pyarrow.table({"id": pyarrow.array([i for s in starts for i in (s, s + 1)],
                                              pyarrow.int64()),
                          "name": [f"n{i}" for s in starts for i in (s, s + 1)]})


META_FORMS = {
    "schema": SCHEMA,
    "empty DataFrame": SCHEMA.empty_table().to_pandas(types_mapper=pandas.ArrowDtype),
    "DataFrame with rows": pandas.DataFrame(
        {"id": pandas.array([7], pandas.ArrowDtype(pyarrow.int64())),
         "name": pandas.array(["x"], pandas.ArrowDtype(pyarrow.string()))}),
}


@pytest.mark.parametrize("meta", META_FORMS.values(), ids=META_FORMS.keys())
def test_a_given_meta_is_the_frames_and_runs_nothing_on_this_process(server, cluster, meta):
    for start in (0, 10, 20):
        server.set_reply_for(f"q{start}", result_reply(simple_frame(start)))
    frame = read_queries(["q0", "q10", "q20"], url_of(server), meta=meta)
    assert list(frame.dtypes) == [pandas.ArrowDtype(pyarrow.int64()),
                                  pandas.ArrowDtype(pyarrow.string())]
    assert server.requests == []
    assert as_table(frame.compute()).equals(simple_expected(0, 10, 20))
    assert authorizations(server) == [f"Bearer {WORKER_TOKEN}".encode()] * 3


MISMATCHES = {
    "type": ([Column("id", STRING, ["a", "b"]), Column("name", STRING, ["c", "d"])],
             "column 'id' is int64 in the meta and string in partition 1"),
    "missing": ([Column("id", INT64, [1, 2])],
                "column 'name' of the meta is missing in partition 1"),
    "extra": ([*simple_frame(5), Column("age", INT64, [3, 4])],
              "partition 1 has a column 'age' that the meta has not"),
    "order": (simple_frame(5)[::-1],
              "the columns are ['id', 'name'] in the meta and ['name', 'id'] in partition 1"),
}


@pytest.mark.parametrize("inferred", [False, True], ids=["given", "inferred"])
@pytest.mark.parametrize("columns, difference", MISMATCHES.values(), ids=MISMATCHES.keys())
def test_a_partition_that_does_not_match_the_meta_fails_naming_it(server, cluster, columns,
                                                                  difference, inferred):
    server.set_reply_for("first", result_reply(simple_frame(0)))
    server.set_reply_for("second", result_reply(columns))
    frame = read_queries(["first", "second"], url_of(server), meta=None if inferred else SCHEMA)
    with pytest.raises(ValueError) as raised:
        frame.compute()
    assert str(raised.value) == f"Partition 1 does not match the meta: {difference}"


# The type of a list element column holding int64 and string values (mixed_lists="struct").
LIST_STRUCT = pyarrow.struct([("int64", pyarrow.int64()), ("string", pyarrow.string())])


def test_columns_that_widen_to_the_meta_and_empty_partitions_take_its_types(server, cluster):
    """An embedding column of one length (fixed_size_list) as the meta's list<float>, a null
    constant as a string column, a partition without rows (whose list types are unknown)."""
    meta = pyarrow.schema([("id", pyarrow.int64()), ("embedding", pyarrow.list_(pyarrow.float32())),
                           ("note", pyarrow.string()), ("tag", LIST_STRUCT)])
    server.set_reply_for("varying", result_reply([
        Column("id", INT64, [1, 2]), Column("embedding", EMBEDDING, [[1.0], [2.0, 3.0]]),
        Column("note", STRING, ["a", "b"]), Column("tag", LIST_ELEMENT, [1, "x"])]))
    server.set_reply_for("uniform", result_reply([
        Column("id", INT64, [3, 4]), Column("embedding", EMBEDDING, [[4.0, 5.0], [6.0, 7.0]]),
        Constant("note", NULL), Column("tag", LIST_ELEMENT, [2, "y"])]))
    server.set_reply_for("empty", result_reply([
        Column("id", INT64, []), Column("embedding", EMBEDDING, []),
        Column("note", STRING, []), Column("tag", LIST_ELEMENT, [])]))
    frame = read_queries(["varying", "empty", "uniform"], url_of(server), meta=meta)
    computed = frame.compute()
    assert list(computed.dtypes) == [pandas.ArrowDtype(field.type) for field in meta]
    assert as_table(computed).to_pylist() == [
        {"id": 1, "embedding": [1.0], "note": "a", "tag": {"int64": 1, "string": None}},
        {"id": 2, "embedding": [2.0, 3.0], "note": "b", "tag": {"int64": None, "string": "x"}},
        {"id": 3, "embedding": [4.0, 5.0], "note": None, "tag": {"int64": 2, "string": None}},
        {"id": 4, "embedding": [6.0, 7.0], "note": None, "tag": {"int64": None, "string": "y"}},
    ]



# -- where the URL and the token come from -----------------------------------------------------

def test_without_a_url_the_callers_environment_names_the_server(server, cluster, monkeypatch):
    """The workers' QUORIXDB_URL leads nowhere: the read used the caller's."""
    monkeypatch.setenv("QUORIXDB_URL", url_of(server))
    server.set_reply_for("q0", result_reply(simple_frame(0)))
    assert as_table(read_queries(["q0"], meta=SCHEMA).compute()).equals(simple_expected(0))


@pytest.mark.parametrize("options, sent", [
    ({}, f"Bearer {WORKER_TOKEN}".encode()),
    ({"token": "given-to-read-queries"}, b"Bearer given-to-read-queries"),
], ids=["workers' environment", "token="])
def test_the_token_comes_from_each_workers_environment_unless_given(server, cluster, options,
                                                                    sent):
    for start in (0, 10):
        server.set_reply_for(f"q{start}", result_reply(simple_frame(start)))
    read_queries(["q0", "q10"], url_of(server), meta=SCHEMA, **options).compute()
    assert authorizations(server) == [sent, sent]


# -- failures and retries -----------------------------------------------------------------------

FAILURES = {
    "server error": (Reply(wire.chunked_response(error_messages(2, "bad syntax"))), ServerError,
                     "PARSE_ERROR: bad syntax",
                     {"status": 2, "status_name": "PARSE_ERROR", "server_message": "bad syntax"}),
    "HTTP status": (Reply(wire.response_head(503, "Unavailable")), HttpStatusError,
                    "Server returned HTTP 503", {"status": 503, "reason": "Unavailable"}),
    "connection closed": (Reply(b"", keep_open=False), QuorixConnectionError,
                          "Connection closed during HTTP read (is the server expecting TLS? use "
                          "tls=True or an https URL)", {}),
}


@pytest.mark.parametrize("reply, error_class, message, attributes", FAILURES.values(),
                         ids=FAILURES.keys())
def test_a_failing_partition_raises_its_error_class_naming_the_partition(
        own_server, cluster, reply, error_class, message, attributes):
    server = own_server
    for start in (0, 10, 30):
        server.set_reply_for(f"q{start}", result_reply(simple_frame(start)))
    server.set_reply_for("failing", reply)
    frame = read_queries(["q0", "q10", "failing", "q30"], url_of(server), meta=SCHEMA)
    with pytest.raises(error_class) as raised:
        frame.compute()
    error = raised.value
    assert type(error) is error_class and str(error) == message
    assert {name: getattr(error, name) for name in attributes} == attributes
    assert "While reading partition 2 (queries[2]) of read_queries()" in error.__notes__


def test_dask_retries_run_a_failed_partition_again_on_a_new_connection(server, cluster):
    server.add_reply(Reply(wire.response_head(503, "Unavailable")))  # the first request only
    server.set_reply_for("q0", result_reply(simple_frame(0)))
    frame = read_queries(["q0"], url_of(server), meta=SCHEMA)
    assert as_table(frame.compute(retries=1)).equals(simple_expected(0))
    assert [request.body for request in server.requests] == [b"q0", b"q0"]
    assert len(server.wait_for_connections(2)) == 2


def test_a_failure_inferring_the_meta_says_so(server):
    server.set_reply_for("failing", Reply(wire.chunked_response(error_messages(2, "bad"))))
    with pytest.raises(ServerError) as raised:
        read_queries(["failing"], url_of(server))
    assert raised.value.__notes__ == [
        "While running queries[0] on this machine to infer the meta of read_queries() "
        "(meta= skips this)"]


ERRORS = {
    "ServerError": (lambda: ServerError("PARSE_ERROR: x", 2, "PARSE_ERROR", "x"),
                    ("status", "status_name", "server_message")),
    "HttpStatusError": (lambda: HttpStatusError("Server returned HTTP 503", 503, "Unavailable"),
                        ("status", "reason")),
    "InvalidTextError": (lambda: InvalidTextError("'utf-8' codec can't decode byte 0xff",
                                                  b"\xff", 0, 1, "invalid start byte"),
                         ("object", "start", "end", "reason")),
    "QuorixConnectionError": (lambda: QuorixConnectionError("Connection closed mid-chunk"), ()),
    "QuorixTimeoutError": (lambda: QuorixTimeoutError("Timed out after 2.5 s"), ()),
    "QueryCancelled": (lambda: QueryCancelled("Query cancelled"), ()),
    "QuorixError": (lambda: quorixproto.QuorixError("The pool is closed"), ()),
}


def pickled_by_tblib(error):
    """The error pickled and unpickled as Dask sends a worker's error to the client: through
    tblib's reducer for exceptions."""
    tblib = pytest.importorskip("tblib.pickling_support")
    buffer = io.BytesIO()
    pickler = pickle.Pickler(buffer)
    pickler.dispatch_table = {type(error): tblib.pickle_exception}
    pickler.dump(error)
    return pickle.loads(buffer.getvalue())


@pytest.mark.parametrize("crossing", [lambda error: pickle.loads(pickle.dumps(error)),
                                      pickled_by_tblib], ids=["pickle", "tblib"])
@pytest.mark.parametrize("make, attributes", ERRORS.values(), ids=ERRORS.keys())
def test_errors_cross_processes_with_their_class_attributes_and_notes(make, attributes,
                                                                      crossing):
    error = make()
    error.add_note("While reading partition 3 (queries[3]) of read_queries()")
    copy = crossing(error)
    assert type(copy) is type(error) and str(copy) == str(error)
    assert copy.args == error.args and copy.__notes__ == error.__notes__
    for name in attributes:
        assert getattr(copy, name) == getattr(error, name)


# -- arguments ------------------------------------------------------------------------------------

def int64_frame():
    return pandas.DataFrame({"id": np.array([], np.int64)})


def test_a_query_may_be_its_text_and_its_parameters(server, cluster):
    text = "MATCH (p) WHERE p.part = $part AND p.name <> $name RETURN p"
    rendered = [f"MATCH (p) WHERE p.part = {part} AND p.name <> 'O\\u0027\\u0042rien' RETURN p"
                for part in range(2)]
    for part, body in enumerate(rendered):
        server.set_reply_for(body, wide_reply(part))
    frame = read_queries([(text, {"part": part, "name": "O'Brien"}) for part in range(2)],
                         url_of(server))
    assert len(frame.compute()) == 3 + 4
    assert {request.body.decode() for request in server.requests} == set(rendered)


BAD_ARGUMENTS = {
    "one str": ("MATCH (n) RETURN n", "http://127.0.0.1:1/", {}, TypeError,
                "read_queries() takes a list of queries, not a single one: pass [query]"),
    "no query": ([], "http://127.0.0.1:1/", {}, ValueError,
                 "read_queries() needs at least one query"),
    "not a str": (["q", b"q"], "http://127.0.0.1:1/", {}, TypeError,
                  "Query 1 of read_queries() is bytes, not str"),
    "no URL": (["q"], None, {}, TypeError, "read_queries() needs a URL, or $QUORIXDB_URL"),
    "no parameter value": ([("RETURN $a", {"b": 1})], "http://127.0.0.1:1/", {}, ValueError,
                           "Query parameter $a has no value: parameters holds no 'a'"),
    "bad parameter": ([("RETURN $a", {"a": object()})], "http://127.0.0.1:1/", {}, TypeError,
                      "Query parameter $a: a value of type object is not written as a Cypher "
                      "literal (the types written: None, bool, int, float, str, list, tuple, "
                      "1-D NumPy arrays and dicts with str keys)"),
    "a host": (["q"], "db.example.org", {}, TypeError,
               "read_queries() needs a URL (http://host:port/?graph=...), not a host name"),
    "credentials": (["q"], "http://user:pw@127.0.0.1:1/", {}, ValueError,
                    "Invalid URL: credentials do not belong in a URL; put the token in "
                    "QUORIXDB_AUTH_TOKEN or pass token="),
    "bad option": (["q"], "http://127.0.0.1:1/", {"graph": "a\nb"}, quorixproto.QuorixError,
                   "Invalid graph name: control characters (including CR/LF) are not allowed"),
    "meta type": (["q"], "http://127.0.0.1:1/", {"meta": ["id"]}, TypeError,
                  "Invalid meta: it must be a pyarrow.Schema or an empty pandas DataFrame, "
                  "not list"),
    "meta dtype": (["q"], "http://127.0.0.1:1/", {"meta": int64_frame()}, ValueError,
                   "Invalid meta: column 'id' has dtype int64, not a pandas.ArrowDtype "
                   "(read_queries() makes Arrow-typed columns, such as "
                   "pandas.ArrowDtype(pyarrow.int64()))"),
}


@pytest.mark.parametrize("queries, url, options, error_class, message", BAD_ARGUMENTS.values(),
                         ids=BAD_ARGUMENTS.keys())
def test_bad_arguments_are_refused_before_anything_is_read(clean_environment, queries, url,
                                                           options, error_class, message):
    with pytest.raises(error_class) as raised:
        read_queries(queries, url, **options)
    assert str(raised.value) == message


@pytest.mark.parametrize("module", ["dask.dataframe", "pandas", "pyarrow"])
def test_a_missing_library_names_the_extra_to_install(monkeypatch, module):
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError) as raised:
        read_queries(["q"], "http://127.0.0.1:1/")
    assert str(raised.value) == (f"{module} is needed for quorixproto.dask: "
                                 "pip install 'quorixproto[dask]'")
