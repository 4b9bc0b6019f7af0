"""Queries end to end over real sockets: the local server encodes, the client decodes and converts.

Expected values always come from the encoder's inputs (``expected_result``), never from the
client.
"""

import gc
import random

import numpy as np
import pytest

from quorixproto import ProtocolError, QuorixProtoClient
from quorixproto.testing import Reply
from quorixproto.testing.encoder import (
    BOOL, DOUBLE, EMBEDDING, ENTITY_LIST, INT64, LIST, LIST_ELEMENT, NODE_ID_LIST, NULL, STRING,
    UINT64, VALUE_TYPE, Column, Constant, ListEmbedding, MessageType, RawColumn, edge,
    end_payload, error_payload, example_columns, expected_result, assert_result_equal, header_payload,
    data_stream, node, protocol_error_payload, response_messages,
)
from quorixproto.testing.wire import chunked_response, message, chunk, last_chunk, response_head


def serve(server, messages, **reply):
    server.add_reply(Reply(chunked_response(messages), **reply))


# -- round trips -------------------------------------------------------------------------------

CONVERTIBLE = example_columns(convertible_only=True)


@pytest.mark.parametrize("split", [None, "all", 3, 17])
def test_every_convertible_class_round_trips_whatever_the_cuts(quorix_server, client, split):
    serve(quorix_server, response_messages(CONVERTIBLE, CONVERTIBLE, time=2.5, split=split,
                                           seed=7))
    assert_result_equal(client.query("q"), expected_result(CONVERTIBLE, CONVERTIBLE, time=2.5))


def test_random_frames_with_random_cuts(quorix_server, client):
    """Property-style: random rows for every class family, many random cut sets, one answer."""
    rng = random.Random(1234)
    for trial in range(25):
        rows = rng.randint(0, 40)
        text = lambda: "".join(rng.choice("ab\u00e9\u4e2d ") for _ in range(rng.randint(0, 300)))
        frame = [
            Column("i", INT64, [rng.randint(-2**63, 2**63 - 1) for _ in range(rows)]),
            Column("u", UINT64, [rng.randint(0, 2**64 - 1) for _ in range(rows)]),
            Column("d", DOUBLE, [rng.choice([None, rng.uniform(-1e9, 1e9)]) for _ in range(rows)],
                   optional=True),
            Column("s", STRING, [rng.choice([None, text()]) for _ in range(rows)], optional=True),
            Column("b", BOOL, [rng.random() < 0.5 for _ in range(rows)]),
            Column("e", EMBEDDING, [[rng.uniform(-1, 1) for _ in range(rng.randint(0, 70))]
                                    for _ in range(rows)]),
            Column("l", ENTITY_LIST, [[rng.choice([node, edge])(rng.randint(0, 2**64 - 1))
                                       for _ in range(rng.randint(0, 5))] for _ in range(rows)]),
            Column("x", LIST_ELEMENT, [rng.choice([1, text(), [2, [text(), []]], 3.5])
                                       for _ in range(rows)]),
            Constant("c", STRING, text()),
        ]
        serve(quorix_server, response_messages(frame, frame, time=float(trial),
                                               split=rng.randint(0, 60), seed=trial))
        assert_result_equal(client.query("q"), expected_result(frame, frame, time=float(trial)))


def test_whole_response_one_byte_at_a_time(quorix_server, client):
    serve(quorix_server, response_messages(CONVERTIBLE, time=1.0, split=5), piece_size=1)
    assert_result_equal(client.query("q"), expected_result(CONVERTIBLE, time=1.0))


def test_result_shape_and_time(quorix_server, client):
    serve(quorix_server, response_messages([Column("a", INT64, [1])], time=0.125))
    result = client.query("q")
    assert list(result) == ["data", "dtypes", "time"]
    assert result["time"] == 0.125


def test_no_dataframe_and_no_end(quorix_server, client):
    serve(quorix_server, [])
    assert client.query("q") == {"data": {}, "dtypes": {}, "time": 0.0}


def test_end_alone_gives_empty_result(quorix_server, client):
    serve(quorix_server, [(MessageType.END, end_payload(3.0))])
    assert client.query("q") == {"data": {}, "dtypes": {}, "time": 3.0}


def test_constants_only_result_has_one_row(quorix_server, client):
    frame = [Constant("n", INT64, 7), Constant("s", STRING, "x"), Constant("z", NULL)]
    serve(quorix_server, response_messages(frame))
    data = client.query("q")["data"]
    assert data["n"].tolist() == [7] and data["s"] == ["x"] and data["z"] == [None]


def test_dataframes_accumulate_in_delivery_order(quorix_server, client):
    first, second = [Column("a", INT64, [1, 2, 3])], [Column("a", INT64, [4, 5])]
    serve(quorix_server, response_messages(first, second))
    values = client.query("q")["data"]["a"]
    assert values.dtype == np.int64 and values.tolist() == [1, 2, 3, 4, 5]


def test_constant_rows_are_one_shared_object(quorix_server, client):
    frame = [Constant("c", STRING, "same"), Column("v", INT64, [1, 2, 3, 4]),
             Constant("l", LIST, [1, "x"])]
    serve(quorix_server, response_messages(frame))
    data = client.query("q")["data"]
    assert len(data["c"]) == 4 and all(item is data["c"][0] for item in data["c"])
    assert all(item is data["l"][0] for item in data["l"])


def test_names_unnamed_and_repeated(quorix_server, client):
    frame = [Column("a", INT64, [1]), Column("b", INT64, [2]), Column("", STRING, ["x"]),
             Column("a", DOUBLE, [3.5])]
    serve(quorix_server, response_messages(frame))
    result = client.query("q")
    assert list(result["data"]) == ["a", "b", "$2"]
    assert result["data"]["a"].tolist() == [3.5] and result["dtypes"]["a"] == "Double"
    assert list(result["dtypes"]) == ["a", "b", "$2"]


def test_entity_lists_and_embeddings(quorix_server, client):
    frame = [Column("p", ENTITY_LIST, [[node(5), edge(7)]]),
             Column("x", LIST_ELEMENT, [ListEmbedding([1.5, 2.0])]),
             Column("e", EMBEDDING, [[1.5, 2.0]]),
             Column("b", BOOL, [True])]
    serve(quorix_server, response_messages(frame))
    data = client.query("q")["data"]
    assert data["p"] == [[{"type": "node", "id": 5}, {"type": "edge", "id": 7}]]
    assert data["x"] == [[1.5, 2.0]] and type(data["x"][0]) is list
    assert isinstance(data["e"][0], np.ndarray) and data["e"][0].dtype == np.float32
    assert data["b"].dtype == np.uint8 and data["b"].tolist() == [1]


@pytest.mark.parametrize("column,type_name", [
    (Column("n", NODE_ID_LIST, [[1, 2]]),
     "db::ColumnVector<std::vector<db::ID<long unsigned int, 0> > >"),
    (Constant("o", INT64, 5, optional=True), "db::ColumnConst<std::optional<long int> >"),
    (Constant("o", STRING, None, optional=True),
     "db::ColumnConst<std::optional<std::__cxx11::basic_string<char> > >"),
])
def test_unconvertible_columns(quorix_server, client, column, type_name):
    serve(quorix_server, response_messages([column]))
    with pytest.raises(RuntimeError) as error:
        client.query("q")
    assert str(error.value) == f"dataframeToNumpy: unhandled column kind: {type_name}"
    assert client.is_connected()  # the response was read to its end


def test_value_type_byte_beyond_the_names(quorix_server, client):
    raw = RawColumn("t", VALUE_TYPE, 0, (2).to_bytes(4, "little") + bytes([6, 9]))
    serve(quorix_server, response_messages([raw]))
    assert client.query("q")["data"]["t"] == ["Embedding", "Unknown(9)"]


# -- a result is a table: every column has its rows ---------------------------------------------

@pytest.mark.parametrize("dataframes, rows", [
    ([[Column("n", INT64, []), Constant("c", STRING, "x")]], 0),
    ([[Column("n", INT64, []), Constant("c", NULL)],
      [Column("n", INT64, [4, 5]), Constant("c", NULL)]], 2),
    ([[Column("n", INT64, [1]), Constant("c", DOUBLE, 0.5)],
      [Column("n", INT64, []), Constant("c", DOUBLE, 0.5)]], 1),
    ([[Constant("c", INT64, 7)]], 1),
    ([[Constant("c", LIST, [1, "a"])], [Constant("c", LIST, [1, "a"])]], 2),
], ids=["no rows", "no rows, then two", "a row, then none", "constants alone",
        "two dataframes of constants alone"])
def test_a_constant_has_the_rows_of_its_dataframes(quorix_server, client, dataframes, rows):
    """A constant stands for its value on each row that its dataframe has, none when it has
    none: the columns of a result then make one table."""
    quorix_server.add_result(*dataframes)
    result = client.query("q")
    assert {name: len(values) for name, values in result["data"].items()} == \
        {name: rows for name in result["data"]}
    assert_result_equal(result, expected_result(*dataframes))
    quorix_server.add_result(*dataframes)
    with client.query_stream("q") as stream:
        for got, dataframe in zip(stream, dataframes, strict=True):
            assert_result_equal(got, {k: v for k, v in expected_result(dataframe).items()
                                      if k != "time"})


def test_a_ragged_dataframe_is_refused_alike_by_every_reader(quorix_server, client):
    for read in (client.query, lambda q: list(client.query_stream(q)),
                 lambda q: client.query_arrow(q)):
        serve(quorix_server, RAGGED)
        with pytest.raises(ProtocolError) as error:
            read("q")
        assert str(error.value) == RAGGED_TEXT
        assert not client.is_connected()
        client.connect()


# -- NumPy ownership ---------------------------------------------------------------------------

def test_int64_result_is_handed_over_without_a_copy(quorix_server, client):
    serve(quorix_server, response_messages([Column("a", INT64, np.arange(1000))]))
    array = client.query("q")["data"]["a"]
    # NumPy did not copy: the array does not own its buffer, it views memory kept alive by its
    # base object (the moved column storage), and it is writable in place.
    assert not array.flags.owndata and array.base is not None
    assert not isinstance(array.base, np.ndarray)
    array[0] = 42
    assert array[0] == 42 and array[1:].tolist() == list(range(1, 1000))


def _rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


_FREED_CHECK = """
import gc, numpy as np
from quorixproto import QuorixProtoClient
from quorixproto.testing import LocalProtocolServer
from quorixproto.testing.encoder import INT64, RawColumn
def rss():
    return int(open("/proc/self/statm").read().split()[1]) * 4096
rows = 8 * 1024 * 1024  # 64 MiB of int64: allocated by mmap, returned to the system on free
data = rows.to_bytes(4, "little") + np.arange(rows, dtype="<i8").tobytes()
with LocalProtocolServer() as server:
    server.add_result([RawColumn("a", INT64, 0, data, cuts=range(4, len(data), 512 * 1024))],
                      split="all")
    del data
    client = QuorixProtoClient(server.host, server.port)
    client.connect()
    array = client.query("q")["data"]["a"]
assert array[-1] == rows - 1
view = array[::2]
held = rss()
del array
gc.collect()
assert rss() > held - 32 * 1024 * 1024, "freed while a view still needs it"
del view
gc.collect()
assert rss() < held - 48 * 1024 * 1024, "not freed with the last view"
"""


@pytest.mark.resident_memory
def test_moved_column_memory_is_freed_with_the_array():
    # A fresh interpreter: resident-memory figures in a long test session depend on what earlier
    # tests left in the allocator.
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", _FREED_CHECK], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr


# -- server-reported failures ------------------------------------------------------------------

@pytest.mark.parametrize("status,text,message", [
    (2, "bad syntax", "PARSE_ERROR: bad syntax"),
    (5, "", "EXEC_ERROR: "),
    (8, "x", "CHANGE_NOT_FOUND: x"),
    (9, "new code", "UNKNOWN_ERROR: new code"),
    (255, "t", "UNKNOWN_ERROR: t"),
])
def test_server_errors(quorix_server, client, status, text, message):
    quorix_server.add_error(status, text)
    with pytest.raises(RuntimeError) as error:
        client.query("q")
    assert str(error.value) == message
    assert client.is_connected()
    quorix_server.add_result([Column("a", INT64, [1])])
    assert client.query("q")["data"]["a"].tolist() == [1]


def test_query_argument_type(client):
    with pytest.raises(TypeError):
        client.query(b"MATCH")


# -- protocol failures: exact texts, and the connection is closed -------------------------------

HEADER = (MessageType.CHUNK_HEADER, header_payload([Column("a", INT64, [])]))

# A dataframe whose second column has a row more than its first: no row can hold both.
RAGGED = [(MessageType.CHUNK_HEADER, header_payload([Column("a", INT64, []),
                                                     Column("b", INT64, [])])),
          (MessageType.CHUNK_DATA, b"\x01\x00\x00\x00" + bytes(8) + b"\x02\x00\x00\x00" +
           bytes(16)),
          (MessageType.END, end_payload(0.0))]
RAGGED_TEXT = ("Column 'b' of a result dataframe has 2 rows where the columns before it have 1: "
               "a record batch needs columns of one length")


@pytest.mark.parametrize("messages,text", [
    ([(MessageType.END, end_payload(1.0)), (MessageType.CHUNK_END, b"")],
     "Unexpected proto packet after END/ERROR"),
    ([(MessageType.END, b"\0" * 8)], "Invalid END packet payload size"),
    ([(MessageType.ERROR, b"")], "Invalid ERROR packet payload size"),
    ([(MessageType.PROTOCOL_ERROR, b"boom")], "Protocol error from server: boom"),
    ([(MessageType.PROTOCOL_ERROR, b"")], "Protocol error from server: "),
    ([(6, b"")], "Invalid message type received"),
    ([HEADER, (MessageType.CHUNK_END, b""), (MessageType.CHUNK_HEADER,
      header_payload([Column("b", STRING, [])])), (MessageType.CHUNK_END, b"")],
     "A result dataframe has 2 columns, but the first dataframe of the result had 1"),
    (RAGGED, RAGGED_TEXT),
])
def test_protocol_failures_close_the_connection(quorix_server, client, messages, text):
    serve(quorix_server, messages)
    with pytest.raises(RuntimeError) as error:
        client.query("q")
    assert str(error.value) == text
    assert not client.is_connected()
    with pytest.raises(RuntimeError):
        client.query("q")  # not connected: the send fails
    client.connect()
    quorix_server.add_result([Column("a", STRING, ["ok"])])
    assert client.query("q")["data"]["a"] == ["ok"]


@pytest.mark.parametrize("ending", [
    [(MessageType.CHUNK_END, b""), (MessageType.END, end_payload(1.0))],
    [(MessageType.END, end_payload(1.0))],  # END delivers the dataframe itself
])
def test_a_dataframe_ended_mid_column_is_refused(quorix_server, client, ending):
    """Rows that never arrived are not made up: padding them would also mean allocating
    whatever row count the server announced."""
    full = data_stream([Column("a", INT64, [7, 8, 9, 10] * 1000)]).data
    partial = full[:4 + 16]  # row count 4000, then only two values
    serve(quorix_server, [HEADER, (MessageType.CHUNK_DATA, partial)] + ending)
    with pytest.raises(RuntimeError) as error:
        client.query("q")
    assert str(error.value) == (
        "Dataframe ended before its data was complete: 0 of its 1 columns decoded")
    assert not client.is_connected()
    client.connect()
    serve(quorix_server, [HEADER, (MessageType.CHUNK_DATA, full), (MessageType.CHUNK_END, b"")])
    assert client.query("q")["data"]["a"].tolist() == [7, 8, 9, 10] * 1000


def test_header_length_disagreeing_with_chunk(quorix_server, client):
    bad = message(MessageType.CHUNK_END, b"")[:1] + (10).to_bytes(4, "little") + b"\0" * 9
    quorix_server.add_reply(Reply(response_head() + chunk(bad) + last_chunk()))
    with pytest.raises(RuntimeError) as error:
        client.query("q")
    assert str(error.value) == "Proto header dataLen does not match chunk payload size"
    assert not client.is_connected()


def test_connection_closed_mid_response(quorix_server, client):
    response = chunked_response(response_messages(CONVERTIBLE, split=4))
    quorix_server.add_reply(Reply(response, close_after=len(response) // 2))
    with pytest.raises(RuntimeError):
        client.query("q")
    assert not client.is_connected()
    client.connect()
    quorix_server.add_result(CONVERTIBLE, time=1.0)
    assert_result_equal(client.query("q"), expected_result(CONVERTIBLE, time=1.0))


# -- hostile data ------------------------------------------------------------------------------

@pytest.mark.parametrize("frame,text", [
    ([RawColumn("e", EMBEDDING, 0, (1).to_bytes(4, "little") + (6).to_bytes(4, "little")
                + b"\0" * 6)],
     "Invalid embedding byte length 6: not a multiple of 4 (the size of a float)"),
    ([RawColumn("n", NODE_ID_LIST, 0, (1).to_bytes(4, "little") + (12).to_bytes(4, "little")
                + b"\0" * 12)],
     "Invalid node-ID list byte length 12: not a multiple of 8 (the size of an id)"),
    ([RawColumn("x", 10, 0, b"")], "Unsupported incoming column type"),
    ([RawColumn("x", STRING, 4, b"")], "Unsupported incoming column kind"),
    ([RawColumn("x", ENTITY_LIST, 2, b"")], "Unsupported internal kind for type:Constant"),
    ([RawColumn("x", NULL, 0, b"")], "Unsupported internal kind for type:Vector"),
])
def test_hostile_columns_are_refused(quorix_server, client, frame, text):
    serve(quorix_server, response_messages(frame))
    with pytest.raises(RuntimeError) as error:
        client.query("q")
    assert str(error.value) == text
    assert not client.is_connected()


def test_list_nesting_limit(quorix_server, client):
    from quorixproto.testing.encoder import nested_list
    serve(quorix_server, response_messages([Constant("l", LIST, nested_list(64))]))
    assert client.query("q")["dtypes"]["l"] == "List"
    serve(quorix_server, response_messages([Constant("l", LIST, nested_list(65))]))
    with pytest.raises(RuntimeError) as error:
        client.query("q")
    assert str(error.value) == "List value nested deeper than 64 levels"


# -- a long-lived client -------------------------------------------------------------------------

@pytest.mark.resident_memory
def test_memory_stays_flat_over_many_string_queries(quorix_server, client):
    """Each query's columns and arena data are released once its result is converted."""
    rng = random.Random(5)
    frame = [Column("s", STRING, ["".join(rng.choice("abcdef") for _ in range(rng.randint(8, 40)))
                                  for _ in range(200)]),
             Column("l", LIST_ELEMENT, [["x" * 20, [1, "y" * 30]] for _ in range(200)]),
             Column("e", EMBEDDING, [[0.5] * 32 for _ in range(200)])]
    quorix_server.set_default_reply(Reply(chunked_response(response_messages(frame, split=3))))
    for _ in range(1000):  # warm-up: pools, arenas and allocator caches reach their size
        client.query("q")
    warm = _rss_bytes()
    for _ in range(9000):
        client.query("q")
    grown = _rss_bytes() - warm
    assert grown < 0.05 * warm, f"resident memory grew by {grown} bytes over 9000 queries"
