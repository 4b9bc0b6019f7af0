"""quorixproto.read_arrow and ClientPool.read_arrow: queries run at once over several connections
to the local server, which answers each query with the reply set for its text; the results are
checked against the values the replies were encoded from."""

import re
import signal
import sys
import threading

import pytest

pa = pytest.importorskip("pyarrow")

import quorixproto
from quorixproto import ClientPool, QuorixError, ResultTooLargeError, ServerError
from quorixproto.testing import Reply, wire
from quorixproto.testing.encoder import (
    EMBEDDING, INT64, LIST_ELEMENT, NULL, STRING, Column, Constant, error_messages,
    response_messages,
)


def result_reply(*frames, time: float = 0.25, **delivery) -> Reply:
    return Reply(wire.chunked_response(response_messages(*frames, time=time)), **delivery)


def people(low: int, high: int) -> list:
    """The dataframe of the people with ids in [low, high): ids, names, and ages."""
    ids = list(range(low, high))
    return [Column("id", INT64, ids), Column("name", STRING, [f"p{i}" for i in ids]),
            Column("age", INT64, [None if i % 5 == 0 else 20 + i % 50 for i in ids],
                   optional=True)]


def expected_people(low: int, high: int) -> dict:
    ids = list(range(low, high))
    return {"id": ids, "name": [f"p{i}" for i in ids],
            "age": [None if i % 5 == 0 else 20 + i % 50 for i in ids]}


def concatenated(*parts: dict) -> dict:
    return {name: [value for part in parts for value in part[name]] for name in parts[0]}


RANGE_QUERY = "MATCH (p:Person) WHERE p.id >= $low AND p.id < $high RETURN p.id AS id"


def serve_ranges(server, bounds: list[tuple[int, int]]) -> list[tuple[str, dict]]:
    """Sets the reply of each range's rendered query (two dataframes each, the second maybe
    empty); returns the (text, parameters) pairs that ask for them."""
    for low, high in bounds:
        middle = (low + high) // 2
        server.set_reply_for(
            f"MATCH (p:Person) WHERE p.id >= {low} AND p.id < {high} RETURN p.id AS id",
            result_reply(people(low, middle), people(middle, high)))
    return [(RANGE_QUERY, {"low": low, "high": high}) for low, high in bounds]


def serve_partitions(server, partitions: list[list]) -> list[str]:
    """Sets the reply of query "part<i>" to the dataframe partitions[i], with a column "row"
    after its own that gives it its rows (one for a dataframe of constants); returns the
    queries."""
    names = [f"part{i}" for i in range(len(partitions))]
    for name, frame in zip(names, partitions):
        rows = 1 if isinstance(frame[0], Constant) else len(frame[0].values)
        server.set_reply_for(name, result_reply(frame + [Column("row", INT64, [0] * rows)]))
    return names


def closed_connections(server) -> list[bool]:
    """Whether each connection the server accepted has been closed by the client."""
    return [connection.wait_closed_by_peer() for connection in server.wait_for_connections(0)]


# -- results ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("bounds, connections", [
    ([(0, 100), (100, 250), (250, 251), (251, 400)], 4),
    ([(0, 100), (100, 250), (250, 251), (251, 400)], 2),
    ([(0, 50), (50, 60)], 1),
    ([(0, 50), (50, 60), (60, 90)], 8),
    ([(0, 1000)], 4),
    ([(i * 10, i * 10 + 10) for i in range(12)], 3),
], ids=["one connection each", "two per connection", "one connection", "more connections "
        "than queries", "a single query", "many small partitions"])
def test_the_table_is_the_partitions_in_query_order(quorix_server, bounds, connections):
    queries = serve_ranges(quorix_server, bounds)
    table = quorixproto.read_arrow(queries, quorix_server.url, connections=connections)
    assert table.to_pydict() == concatenated(*(expected_people(*b) for b in bounds))
    assert table.schema.field("name").type == pa.string()
    assert table.schema.metadata == {b"quorix:time": repr(0.25 * len(bounds)).encode()}
    opened = quorix_server.wait_for_connections(0)
    assert 1 <= len(opened) <= min(connections, len(bounds))
    assert all(closed_connections(quorix_server))  # the read closes what it opened


def test_the_table_equals_the_query_arrow_results_put_together(quorix_server, client):
    bounds = [(0, 30), (30, 31), (31, 80)]
    queries = serve_ranges(quorix_server, bounds)
    alone = [client.query_arrow(text, parameters).to_arrow() for text, parameters in queries]
    table = quorixproto.read_arrow(queries, quorix_server.url, connections=3)
    assert table.equals(pa.concat_tables(alone).replace_schema_metadata(table.schema.metadata))
    assert table.schema.field("id").metadata == {b"quorix:dtype": b"Int64"}


def test_texts_and_pairs_mix_and_parameters_are_rendered(quorix_server):
    quorix_server.set_reply_for("RETURN 1 AS n", result_reply([Column("n", INT64, [1])]))
    quorix_server.set_reply_for("RETURN 'it\\u0027s' AS n",
                                result_reply([Column("n", INT64, [2])]))
    quorix_server.set_reply_for("RETURN [1, 2] AS n", result_reply([Column("n", INT64, [3])]))
    table = quorixproto.read_arrow(
        ["RETURN 1 AS n", ("RETURN $s AS n", {"s": "it's"}), ("RETURN $l AS n", {"l": [1, 2]}),
         ("RETURN 1 AS n", None)], quorix_server.url)
    assert table.column("n").to_pylist() == [1, 2, 3, 1]


def test_no_queries_give_an_empty_table_and_connect_nowhere(quorix_server):
    table = quorixproto.read_arrow([], quorix_server.url)
    assert (table.num_columns, table.num_rows) == (0, 0)
    reader = quorixproto.read_arrow([], quorix_server.url, stream=True)
    assert reader.read_all().num_columns == 0
    assert quorix_server.wait_for_connections(0) == []


def test_connections_may_be_any_integer(quorix_server):
    quorix_server.set_reply_for("q", result_reply([Column("n", INT64, [1])]))
    np = pytest.importorskip("numpy")
    table = quorixproto.read_arrow(["q", "q"], quorix_server.url, connections=np.int64(2))
    assert table.column("n").to_pylist() == [1, 1]


def test_options_and_url_parameters_reach_every_client(quorix_server):
    quorix_server.set_reply_for("q", result_reply([Column("n", INT64, [1])]))
    quorixproto.read_arrow(["q", "q", "q"], f"{quorix_server.url}?graph=social",
                           connections=3, token="secret")
    requests = quorix_server.wait_for_requests(3)
    assert len(requests) == 3
    for request in requests:
        headers = dict(request.headers)
        assert b"social" in request.request_line
        assert headers[b"Authorization"].endswith(b"secret")


# -- one schema --------------------------------------------------------------------------------

@pytest.mark.parametrize("partitions, arrow_type, values", [
    ([[Constant("x", NULL)], [Column("x", INT64, [7, 8])]], pa.int64(), [None, 7, 8]),
    ([[Column("x", INT64, [7])], [Constant("x", NULL)], [Column("x", INT64, [8])]], pa.int64(),
     [7, None, 8]),
    ([[Constant("x", NULL)], [Constant("x", NULL)]], pa.null(), [None, None]),
    ([[Column("x", EMBEDDING, [[1.0, 2.0]])], [Column("x", EMBEDDING, [[3.0, 4.0]])]],
     pa.list_(pa.float32(), 2), [[1.0, 2.0], [3.0, 4.0]]),
    ([[Column("x", EMBEDDING, [[1.0, 2.0]])], [Column("x", EMBEDDING, [[3.0]])]],
     pa.list_(pa.float32()), [[1.0, 2.0], [3.0]]),
    ([[Column("x", EMBEDDING, [[1.0, 2.0]])], [Column("x", EMBEDDING, [[3.0], [4.0, 5.0]])]],
     pa.list_(pa.float32()), [[1.0, 2.0], [3.0], [4.0, 5.0]]),
    ([[Column("x", EMBEDDING, [[1.0, 2.0]])], [Column("x", EMBEDDING, [])]],
     pa.list_(pa.float32(), 2), [[1.0, 2.0]]),
    ([[Column("x", STRING, [])], [Column("x", INT64, [1])]], pa.int64(), [1]),
    ([[Column("x", STRING, [])], [Column("x", INT64, [])]], pa.string(), []),
    ([[Column("x", LIST_ELEMENT, [[1]])], [Column("x", LIST_ELEMENT, [[2, 3]])]],
     pa.list_(pa.int64()), [[1], [2, 3]]),
], ids=["null, then int64", "null between int64", "null everywhere", "embeddings of one length",
        "embeddings of two lengths", "embeddings of several lengths in one partition",
        "a partition without rows has no say", "nor has its type",
        "no partition has rows: the first one's", "lists of one type"])
def test_partitions_get_one_schema(quorix_server, partitions, arrow_type, values):
    names = serve_partitions(quorix_server, partitions)
    table = quorixproto.read_arrow(names, quorix_server.url, connections=2)
    assert table.schema.field("x").type == arrow_type
    assert table.column("x").to_pylist() == values


@pytest.mark.parametrize("partitions, message", [
    ([[Column("x", INT64, [1])], [Column("x", STRING, ["a"])]],
     "Column 'x' has Arrow type 'int64' in partition 0 and 'string' in partition 1: the record "
     "batches of a result need one schema"),
    ([[Column("x", LIST_ELEMENT, [[1]])], [Constant("x", NULL)], [Column("x", LIST_ELEMENT,
                                                                         [["a"]])]],
     "Column 'x' has Arrow type 'list<item: int64>' in partition 0 and "
     "'list<item: string>' in partition 2: the record batches of a result need one schema"),
    ([[Column("x", INT64, [1])], [Column("y", INT64, [1])]],
     "Partition 1 has the columns ['y', 'row'] where partition 0 has ['x', 'row']: the record "
     "batches of a result need one schema"),
    ([[Column("x", INT64, [1])], [Column("x", INT64, [1]), Column("z", INT64, [2])]],
     "Partition 1 has the columns ['x', 'z', 'row'] where partition 0 has ['x', 'row']: the "
     "record batches of a result need one schema"),
], ids=["int64 and string", "lists of other types", "other names", "another column"])
def test_partitions_that_no_schema_holds_are_refused(quorix_server, partitions, message):
    names = serve_partitions(quorix_server, partitions)
    with pytest.raises(QuorixError) as raised:
        quorixproto.read_arrow(names, quorix_server.url, connections=2)
    assert str(raised.value) == message


# -- streams -------------------------------------------------------------------------------------

def test_a_stream_yields_the_partitions_in_query_order(quorix_server):
    """Partition 1 is held back by the server until the others have been asked for: the
    stream still yields it before partition 2."""
    bounds = [(0, 40), (40, 41), (41, 90), (90, 200)]
    queries = serve_ranges(quorix_server, bounds)
    low, high = bounds[1]
    held = wire.chunked_response(response_messages(people(low, high), time=0.25))
    quorix_server.set_reply_for(
        f"MATCH (p:Person) WHERE p.id >= {low} AND p.id < {high} RETURN p.id AS id",
        Reply(held, pause_after=len(held) // 2))
    reader = quorixproto.read_arrow(queries, quorix_server.url, connections=3, stream=True)
    assert reader.schema.names == ["id", "name", "age"]
    quorix_server.wait_for_requests(3)
    quorix_server.resume()
    table = reader.read_all()
    assert table.to_pydict() == concatenated(*(expected_people(*b) for b in bounds))
    assert all(closed_connections(quorix_server))


@pytest.mark.parametrize("partitions, arrow_type, values", [
    ([[Column("x", INT64, [1])], [Constant("x", NULL)]], pa.int64(), [1, None]),
    ([[Column("x", EMBEDDING, [[1.0, 2.0]])], [Column("x", EMBEDDING, [[3.0]])]],
     pa.list_(pa.float32()), [[1.0, 2.0], [3.0]]),
    ([[Column("x", INT64, [])], [Column("x", STRING, ["a"])], [Column("x", STRING, ["b"])]],
     pa.string(), ["a", "b"]),
    ([[Column("x", STRING, [])], [Column("x", INT64, [])]], pa.string(), []),
], ids=["null fits int64", "embeddings as lists", "the first partition with rows decides",
        "no partition has rows: the first one's"])
def test_a_stream_fits_later_partitions_to_its_schema(quorix_server, partitions, arrow_type,
                                                      values):
    names = serve_partitions(quorix_server, partitions)
    reader = quorixproto.read_arrow(names, quorix_server.url, connections=2, stream=True)
    assert reader.schema.field("x").type == arrow_type
    assert reader.read_all().column("x").to_pylist() == values


def test_a_stream_refuses_a_partition_its_schema_cannot_hold(quorix_server):
    names = serve_partitions(quorix_server, [[Constant("x", NULL)], [Column("x", INT64, [1])]])
    reader = quorixproto.read_arrow(names, quorix_server.url, stream=True)
    with pytest.raises(QuorixError, match="^Column 'x' of partition 1 has the Arrow type 'int64' "
                                          "where the stream's schema, fixed by partition 0, has "
                                          "'null'$"):
        reader.read_all()


def test_a_stream_holds_at_most_its_connections_partitions(quorix_server):
    """With two connections, partition 2 is not asked for before the reader has taken
    partition 0, nor partition 3 before it has taken partition 1."""
    for name in ("p0", "p1", "p2", "p3"):
        quorix_server.set_reply_for(name, result_reply([Column("n", INT64, [int(name[1])])]))
    reader = quorixproto.read_arrow(["p0", "p1", "p2", "p3"], quorix_server.url, connections=2,
                                    stream=True)  # has taken p0 for its schema
    assert reader.read_next_batch().column(0).to_pylist() == [0]
    assert sorted(r.body for r in quorix_server.wait_for_requests(3)) == [b"p0", b"p1", b"p2"]
    assert reader.read_next_batch().column(0).to_pylist() == [1]
    assert [r.body for r in quorix_server.wait_for_requests(4)][3] == b"p3"
    assert reader.read_all().column(0).to_pylist() == [2, 3]


def test_a_stream_dropped_early_cancels_what_still_runs(quorix_server):
    quorix_server.set_reply_for("p0", result_reply([Column("n", INT64, [0])]))
    quorix_server.set_reply_for("stalled", Reply(stall=True))
    reader = quorixproto.read_arrow(["p0", "stalled", "stalled"], quorix_server.url,
                                    connections=3, stream=True)
    assert reader.read_next_batch().column(0).to_pylist() == [0]
    quorix_server.wait_for_requests(3)
    del reader  # (pyarrow's close() keeps the batches' source until the reader goes)
    closed = closed_connections(quorix_server)
    assert len(closed) >= 2 and all(closed)  # a connection for each stalled query


# -- failures --------------------------------------------------------------------------------------

def test_the_first_failure_is_raised_and_the_others_are_cancelled(quorix_server):
    """Two partitions stall; the third fails once the server has seen all three requests."""
    failing = wire.chunked_response(error_messages(2, "bad syntax"))
    quorix_server.set_reply_for("stalled", Reply(stall=True))
    quorix_server.set_reply_for("failing", Reply(failing, pause_after=0))
    quorix_server.set_reply_for("fine", result_reply([Column("n", INT64, [1])]))
    raised: list[BaseException] = []

    def read() -> None:
        try:
            quorixproto.read_arrow(["stalled", "fine", "failing", "stalled"],
                                   quorix_server.url, connections=4)
        except BaseException as error:  # noqa: BLE001 - handed to the test's thread
            raised.append(error)

    reading = threading.Thread(target=read)
    reading.start()
    quorix_server.wait_for_requests(4)
    quorix_server.resume()
    reading.join()
    [error] = raised
    assert isinstance(error, ServerError)
    assert str(error) == "PARSE_ERROR: bad syntax"
    assert error.__notes__ == ["While reading partition 2 (queries[2]) of read_arrow()"]
    closed = closed_connections(quorix_server)
    assert len(closed) >= 3 and all(closed)  # the stalled queries were ended


def test_no_partition_starts_after_a_failure(quorix_server):
    quorix_server.set_reply_for("failing", Reply(wire.chunked_response(
        error_messages(2, "bad syntax"))))
    quorix_server.set_reply_for("fine", result_reply([Column("n", INT64, [1])]))
    with pytest.raises(ServerError) as raised:
        quorixproto.read_arrow(["failing"] + ["fine"] * 5, quorix_server.url, connections=1)
    assert raised.value.__notes__ == ["While reading partition 0 (queries[0]) of read_arrow()"]
    assert [r.body for r in quorix_server.requests] == [b"failing"]


def test_a_connect_that_fails_names_its_partition(quorix_server, refusing_port):
    with pytest.raises(quorixproto.QuorixConnectionError) as raised:
        quorixproto.read_arrow(["q"], f"http://127.0.0.1:{refusing_port}/")
    assert raised.value.__notes__[-1] == "While reading partition 0 (queries[0]) of read_arrow()"


def test_ctrl_c_cancels_every_partition_and_is_raised(quorix_server):
    quorix_server.set_reply_for("stalled", Reply(stall=True))
    interrupts = []

    def interrupt_once(*_):
        interrupts.append(1)
        if len(interrupts) == 1:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, interrupt_once)
    try:
        quorix_server.interrupt_on_request()
        with pytest.raises(KeyboardInterrupt):
            quorixproto.read_arrow(["stalled"] * 3, quorix_server.url, connections=3)
        closed = closed_connections(quorix_server)
        quorix_server.reset()  # no SIGINT is sent after this returns
    finally:
        signal.signal(signal.SIGINT, previous)
    assert closed and all(closed)  # the read had started, and every query was ended


# -- the result limit ------------------------------------------------------------------------------

ROWS = 500_000  # 4 MB of int64 per partition


def big_partitions(server) -> list[str]:
    for name, start in (("first", 0), ("second", ROWS)):
        server.set_reply_for(name, result_reply([Column("n", INT64, range(start, start + ROWS))]))
    return ["first", "second"]


def test_the_result_limit_bounds_the_whole_read(quorix_server, client):
    queries = big_partitions(quorix_server)
    limit = ROWS * 8 * 3 // 2  # room for one partition, not for two
    client.set_max_result_bytes(limit)
    for query in queries:
        assert client.query_arrow(query).num_rows == ROWS  # each alone fits
    with pytest.raises(ResultTooLargeError) as raised:
        quorixproto.read_arrow(queries, quorix_server.url, connections=2,
                               max_result_bytes=limit)
    assert re.fullmatch(rf"Result too large: \d+ bytes would exceed the limit of {limit} bytes "
                        r"set by set_max_result_bytes\(\)", str(raised.value))
    assert raised.value.__notes__[0].startswith("While reading partition ")
    table = quorixproto.read_arrow(queries, quorix_server.url, connections=2,
                                   max_result_bytes=limit * 2)
    assert table.column("n").to_pylist()[::ROWS // 4] == list(range(0, 2 * ROWS, ROWS // 4))


def test_the_result_limit_bounds_a_pools_read(quorix_server):
    queries = big_partitions(quorix_server)
    with ClientPool(quorix_server.url, max_result_bytes=ROWS * 8 * 3 // 2) as pool:
        with pytest.raises(ResultTooLargeError):
            pool.read_arrow(queries, connections=1)
        assert pool.query_arrow(queries[0]).num_rows == ROWS  # the pool's limit, per query


# -- a pool's read ---------------------------------------------------------------------------------

@pytest.mark.parametrize("max_size, connections, opened", [(2, 4, 2), (4, 3, 3), (3, 1, 1)])
def test_a_pools_read_uses_at_most_its_size(quorix_server, max_size, connections, opened):
    bounds = [(i * 20, i * 20 + 20) for i in range(6)]
    queries = serve_ranges(quorix_server, bounds)
    with ClientPool(quorix_server.url, max_size=max_size) as pool:
        table = pool.read_arrow(queries, connections=connections)
        assert table.to_pydict() == concatenated(*(expected_people(*b) for b in bounds))
        assert len(quorix_server.wait_for_connections(0)) <= opened
        assert pool.stats()["in_use"] == 0  # every client went back
        stream = pool.read_arrow(queries, connections=connections, stream=True)
        assert stream.read_all().column("id").to_pylist() == list(range(120))
    assert len(quorix_server.wait_for_connections(0)) <= opened  # the same clients again


def test_a_pool_discards_the_clients_a_failed_read_cancelled(quorix_server):
    quorix_server.set_reply_for("stalled", Reply(stall=True))
    quorix_server.set_reply_for("failing", Reply(wire.chunked_response(
        error_messages(2, "bad syntax")), pause_after=0))
    with ClientPool(quorix_server.url, max_size=2) as pool:
        raised: list[BaseException] = []

        def read() -> None:
            try:
                pool.read_arrow(["stalled", "failing"], connections=2)
            except BaseException as error:  # noqa: BLE001 - handed to the test's thread
                raised.append(error)

        reading = threading.Thread(target=read)
        reading.start()
        quorix_server.wait_for_requests(2)
        quorix_server.resume()
        reading.join()
        assert isinstance(raised[0], ServerError)
        assert raised[0].__notes__ == ["While reading partition 1 (queries[1]) of "
                                       "ClientPool.read_arrow()"]
        assert pool.stats()["discarded"] == 1  # the cancelled one; the refused one is kept
        assert pool.stats()["in_use"] == 0


# -- arguments -------------------------------------------------------------------------------------

@pytest.mark.parametrize("queries, options, error, message", [
    ("RETURN 1", {}, TypeError, "read_arrow() takes a list of queries, not str: pass [query]"),
    (iter(["RETURN 1"]), {}, TypeError, "read_arrow() takes a list of queries, not "
                                       "list_iterator"),
    ({"RETURN 1"}, {}, TypeError, "read_arrow() takes a list of queries, not set"),
    ([("RETURN 1",)], {}, TypeError, "Query 0 of read_arrow() is a tuple of 1 items, not a "
                                     "(text, parameters) pair"),
    (["q", ("RETURN $a", {"a": 1}, "x")], {}, TypeError,
     "Query 1 of read_arrow() is a tuple of 3 items, not a (text, parameters) pair"),
    (["q", (b"RETURN 1", None)], {}, TypeError, "Query 1 of read_arrow() is bytes, not str"),
    ([1], {}, TypeError, "Query 0 of read_arrow() is int, not str"),
    (["q"], {"connections": 0}, ValueError, "Invalid connections: 0 (a read needs at least "
                                             "one)"),
    (["q"], {"connections": -3}, ValueError, "Invalid connections: -3 (a read needs at least "
                                              "one)"),
    (["q"], {"connections": 2.0}, TypeError, "connections= of read_arrow() takes an int, not "
                                              "float"),
    (["q"], {"connections": True}, TypeError, "connections= of read_arrow() takes an int, not "
                                               "bool"),
    (["q"], {"mixed_lists": "list"}, ValueError, "Invalid mixed_lists 'list': it must be "
                                                  "\"struct\" or \"union\""),
    (["q"], {"grpah": "g"}, TypeError, "read_arrow() got an unexpected keyword argument "
                                        "'grpah'"),
    (["q"], {"max_result_bytes": 0}, ValueError, "Invalid result limit: 0 (expected a positive "
                                                  "number of bytes, or None)"),
], ids=["a single text", "an iterator", "a set", "a pair too short", "a pair too long",
        "bytes", "an int", "no connection", "negative connections", "float connections",
        "bool connections", "bad mixed_lists", "an unknown option", "a bad option value"])
def test_bad_arguments_are_refused_before_anything_is_sent(quorix_server, queries, options,
                                                          error, message):
    with pytest.raises(error) as raised:
        quorixproto.read_arrow(queries, quorix_server.url, **options)
    assert str(raised.value).startswith(message)
    assert quorix_server.wait_for_connections(0) == []


@pytest.mark.parametrize("parameters, error", [
    ({}, ValueError), ({"low": object(), "high": 1}, TypeError),
], ids=["a placeholder without a value", "a value no literal holds"])
def test_bad_parameters_are_refused_before_anything_is_sent(quorix_server, parameters, error):
    with pytest.raises(error):
        quorixproto.read_arrow(["RETURN 1", (RANGE_QUERY, parameters)], quorix_server.url)
    assert quorix_server.wait_for_connections(0) == []


@pytest.mark.parametrize("url, error", [
    (None, TypeError), ("127.0.0.1", TypeError), ("http://h:1/?grpah=x", ValueError),
], ids=["no URL and no $QUORIXDB_URL", "a host, not a URL", "a bad URL parameter"])
def test_a_url_that_says_nowhere_is_refused(clean_environment, url, error):
    with pytest.raises(error):
        quorixproto.read_arrow(["q"], url)


def test_the_url_may_come_from_the_environment(quorix_server, monkeypatch):
    monkeypatch.setenv("QUORIXDB_URL", quorix_server.url)
    quorix_server.set_reply_for("q", result_reply([Column("n", INT64, [5])]))
    assert quorixproto.read_arrow(["q"]).column("n").to_pylist() == [5]


def test_a_closed_pool_reads_nothing(quorix_server):
    pool = ClientPool(quorix_server.url)
    pool.close()
    with pytest.raises(QuorixError, match="^The pool is closed$"):
        pool.read_arrow(["q", "q"], connections=2)
    assert quorix_server.wait_for_connections(0) == []


def test_mixed_lists_reach_every_partition(quorix_server):
    names = serve_partitions(quorix_server, [[Column("x", LIST_ELEMENT, [[1, "a"]])],
                                             [Column("x", LIST_ELEMENT, [["b", 2]])]])
    table = quorixproto.read_arrow(names, quorix_server.url, connections=2, mixed_lists="union")
    assert pa.types.is_union(table.schema.field("x").type.value_type)
    assert table.column("x").to_pylist() == [[1, "a"], ["b", 2]]


def test_bad_pool_arguments_are_refused(quorix_server):
    with ClientPool(quorix_server.url) as pool:
        with pytest.raises(ValueError, match=r"^Invalid connections: 0 "):
            pool.read_arrow(["q"], connections=0)
        with pytest.raises(TypeError, match=r"^ClientPool.read_arrow\(\) takes a list of "):
            pool.read_arrow("q")
    assert quorix_server.wait_for_connections(0) == []


@pytest.mark.parametrize("entry", ["read_arrow", "ClientPool.read_arrow"])
def test_without_pyarrow_the_extra_is_named_and_nothing_is_sent(monkeypatch, quorix_server,
                                                               entry):
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with ClientPool(quorix_server.url) as pool:
        read = quorixproto.read_arrow if entry == "read_arrow" else \
            (lambda queries, url: pool.read_arrow(queries))
        with pytest.raises(ImportError) as raised:
            read(["q"], quorix_server.url)
    assert str(raised.value) == f"{entry}() needs pyarrow: pip install 'quorixproto[arrow]'"
    assert raised.value.name == "pyarrow"
    assert quorix_server.wait_for_connections(0) == []


# -- progress ----------------------------------------------------------------------------------------

def sent_bytes(bounds: list[tuple[int, int]]) -> int:
    """The bytes of the replies serve_ranges sets for ``bounds``, framing included."""
    return sum(len(result_reply(people(low, (low + high) // 2),
                                people((low + high) // 2, high)).data) for low, high in bounds)


@pytest.mark.parametrize("stream", [False, True], ids=["table", "stream"])
@pytest.mark.parametrize("limit", [None, 10**9], ids=["no limit", "a shared limit"])
def test_progress_sums_the_partitions_on_the_calling_thread(quorix_server, stream, limit):
    bounds = [(0, 100), (100, 250), (250, 251), (251, 400)]
    queries = serve_ranges(quorix_server, bounds)
    calls = []
    caller = threading.current_thread()

    def on_progress(*figures):
        assert threading.current_thread() is caller
        calls.append(figures)

    read = quorixproto.read_arrow(queries, quorix_server.url, connections=2, stream=stream,
                                  max_result_bytes=limit, on_progress=on_progress)
    table = read.read_all() if stream else read
    assert table.num_rows == 400
    for before, after in zip(calls, calls[1:]):
        assert all(b <= a for b, a in zip(before[:3], after[:3])), (before, after)
    assert calls[-1][:3] == (sent_bytes(bounds), 400, 2 * len(bounds))


def test_a_progress_callback_that_raises_ends_the_read(quorix_server):
    queries = serve_ranges(quorix_server, [(0, 10), (10, 20)])

    def on_progress(*figures):
        raise LookupError("enough")

    with pytest.raises(LookupError, match="enough"):
        quorixproto.read_arrow(queries, quorix_server.url, on_progress=on_progress)
    with pytest.raises(TypeError, match="on_progress= takes a callable or None, not int"):
        quorixproto.read_arrow(queries, quorix_server.url, on_progress=42)


def test_the_pool_s_read_passes_progress_on(quorix_server):
    bounds = [(0, 30), (30, 80)]
    queries = serve_ranges(quorix_server, bounds)
    calls = []
    with ClientPool(quorix_server.url, max_size=2) as pool:
        pool.read_arrow(queries, on_progress=lambda *figures: calls.append(figures))
    assert calls[-1][:3] == (sent_bytes(bounds), 80, 4)
