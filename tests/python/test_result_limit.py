"""set_max_result_bytes: a result that would outgrow the limit fails before its memory is taken,
whatever the wire asks for (constants repeated for every row, dataframes without end, a row
count or a value length far beyond the bytes that back it); results within it are untouched.
"""

import functools
import struct

import pytest

from quorixproto import QuorixProtoClient, ResultTooLargeError
from quorixproto.testing import Reply, wire
from quorixproto.testing.encoder import (
    EMBEDDING, ENTITY_LIST, INT64, LIST, LIST_ELEMENT, NODE_ID_LIST, NULL, STRING, Column,
    Constant, ListEmbedding, ListUInt64, MessageType, assert_result_equal, example_columns,
    expected_result, header_payload, node, response_messages,
)

from wide_result_probe import WIDE_FAMILIES, read_in_fresh_process

ROWS_1000 = [Column("n", INT64, list(range(1000)))]


def too_large(limit: int) -> str:
    return (f"^Result too large: \\d+ bytes would exceed the limit of {limit} bytes set by "
            "set_max_result_bytes\\(\\)$")


def assert_usable_after_reconnect(client, quorix_server):
    client.connect()
    quorix_server.add_reply(Reply(wire.chunked_response(response_messages(ROWS_1000))))
    assert_result_equal(client.query("q"), expected_result(ROWS_1000))


@pytest.mark.parametrize("messages, limit", [
    # 100 Null constants beside 10,000 rows: 1 KB on the wire, 8 MB once every constant is
    # repeated for every row.
    (response_messages([Column("n", INT64, list(range(10_000)))] +
                       [Constant(f"c{i}", NULL) for i in range(100)]), 4_000_000),
    # 300 dataframes of 1,000 rows, 2.4 MB in all.
    (response_messages(*[ROWS_1000] * 300), 1_000_000),
    # 800 KB of rows against a limit just below them.
    (response_messages([Column("n", INT64, list(range(100_000)))]), 790_000),
], ids=["constants repeated per row", "dataframes without end", "rows just over"])
def test_a_result_over_the_limit_fails_and_disconnects(quorix_server, client, messages, limit):
    client.set_max_result_bytes(limit)
    quorix_server.add_reply(Reply(wire.chunked_response(messages)))
    with pytest.raises(ResultTooLargeError, match=too_large(limit)):
        client.query("q")
    assert not client.is_connected()
    assert_usable_after_reconnect(client, quorix_server)


def int64_rows_announced(count: int) -> bytes:
    return struct.pack("<I", count) + bytes(64)


def string_announced(length: int) -> bytes:
    return struct.pack("<II", 1, length) + b"x" * 64


@pytest.mark.parametrize("column, data", [
    (Column("n", INT64, []), int64_rows_announced(0xFFFF_FFFF)),
    (Column("s", STRING, []), string_announced(0x8000_0000)),
], ids=["4 billion rows", "a 2 GiB string"])
def test_a_size_far_beyond_its_bytes_fails_before_they_arrive(quorix_server, client, column,
                                                                data):
    """The server announces a huge column or value, sends a few of its bytes and falls silent:
    the query fails at once, before waiting for (or taking memory for) the rest."""
    client.set_timeout(30)  # a safety net only: without the limit the query would wait here
    client.set_max_result_bytes(1_000_000)
    messages = [(MessageType.CHUNK_HEADER, header_payload([column])),
                (MessageType.CHUNK_DATA, data)]
    quorix_server.add_reply(Reply(wire.response_head() +
                                  wire.chunked_body(wire.messages(messages), last=False),
                                  stall=True))
    with pytest.raises(ResultTooLargeError, match=too_large(1_000_000)):
        client.query("q")
    assert not client.is_connected()
    assert_usable_after_reconnect(client, quorix_server)


@pytest.mark.parametrize("limit", [None, 900_000, 2**70])
def test_results_within_the_limit_are_unchanged(quorix_server, client, limit):
    frame = [Column("n", INT64, list(range(100_000)))]
    client.set_max_result_bytes(limit)
    quorix_server.add_reply(Reply(wire.chunked_response(response_messages(frame))))
    assert_result_equal(client.query("q"), expected_result(frame))
    assert client.is_connected()


def test_every_column_class_fits_a_generous_limit(quorix_server, client):
    frame = example_columns(convertible_only=True)
    client.set_max_result_bytes(1_000_000)
    quorix_server.add_reply(Reply(wire.chunked_response(response_messages(frame, split="all"))))
    assert_result_equal(client.query("q"), expected_result(frame))


@pytest.mark.parametrize("value, error, message", [
    (0, ValueError, "^Invalid result limit: 0 \\(expected a positive number of bytes, or None\\)$"),
    (-5, ValueError, "^Invalid result limit: -5 \\(expected a positive number of bytes, or None\\)$"),
    (-2**70, ValueError, "^Invalid result limit: -1180591620717411303424 "),
    (True, TypeError, "^Invalid result limit: expected an int number of bytes or None, got bool$"),
    (1.5, TypeError, "got float$"),
    ("10", TypeError, "got str$"),
])
def test_invalid_limits_are_refused(value, error, message):
    client = QuorixProtoClient("127.0.0.1", "9000")
    with pytest.raises(error, match=message):
        client.set_max_result_bytes(value)


BIG = 100_000  # bytes of one value; ten of them make 1 MB, twice the limit below


@pytest.mark.parametrize("column", [
    Column("s", STRING, ["x" * BIG] * 10),
    Column("s", STRING, ["x" * BIG] * 10, optional=True),
    Column("e", EMBEDDING, [[0.5] * (BIG // 4)] * 10),
    Column("e", EMBEDDING, [[0.5] * (BIG // 4)] * 10, optional=True),
    Column("ids", NODE_ID_LIST, [list(range(BIG // 8))] * 10),
    Column("path", ENTITY_LIST, [[node(i) for i in range(BIG // 9)]] * 10),
    Column("l", LIST_ELEMENT, [["x" * BIG]] * 10),
    Column("l", LIST_ELEMENT, [[[0.5] * (BIG // 4)]] * 10),
    Constant("s", STRING, "x" * 10 * BIG),
    Constant("e", EMBEDDING, [0.5] * (10 * BIG // 4)),
    Constant("l", LIST, ["x" * BIG] * 10),
], ids=lambda column: repr(column)[:40])
def test_values_are_counted_not_only_rows(quorix_server, client, column):
    """A few rows whose values hold 1 MB: counting rows alone would let them through."""
    client.set_max_result_bytes(500_000)
    quorix_server.add_reply(Reply(wire.chunked_response(response_messages([column]))))
    with pytest.raises(ResultTooLargeError, match=too_large(500_000)):
        client.query("q")


def one_row_dataframes(count: int, columns: int) -> list:
    return [[Column(f"c{i}", INT64, [i]) for i in range(columns)]] * count


ROWS_N = [Column("n", INT64, list(range(1000)))]


@pytest.mark.parametrize("frames, limit", [
    # A 10 KB constant beside 1,000 rows: 10 MB once Arrow repeats it on every row.
    ([ROWS_N + [Constant("s", STRING, "x" * 10_000)]], 2_000_000),
    ([ROWS_N + [Constant("e", EMBEDDING, [0.5] * 2_500)]], 2_000_000),
    ([ROWS_N + [Constant("l", LIST, ["x" * 10_000])]], 2_000_000),
    # 40,000 arrays of one row each: their buffers are small, their bookkeeping is not.
    (one_row_dataframes(1_000, 40), 15_000_000),
], ids=["string constant", "embedding constant", "list constant", "many small batches"])
def test_what_query_arrow_builds_is_counted(quorix_server, client, frames, limit):
    """The same response fits the limit as query() makes it, and not as Arrow arrays."""
    client.set_max_result_bytes(limit)
    messages = wire.chunked_response(response_messages(*frames))
    quorix_server.add_reply(Reply(messages), Reply(messages))
    assert_result_equal(client.query("q"), expected_result(*frames))
    with pytest.raises(ResultTooLargeError, match=too_large(limit)):
        client.query_arrow("q")
    assert not client.is_connected()


BIG_INT = 2**40  # ints this large are objects of their own in Python (small ones are shared)


@pytest.mark.parametrize("column, limit", [
    (Column("s", STRING, ["x"] * 100_000), 3_000_000),
    (Column("s", STRING, ["x", None] * 50_000, optional=True), 3_000_000),
    (Column("n", INT64, [BIG_INT, None] * 50_000, optional=True), 3_000_000),
    (Column("e", EMBEDDING, [[0.5]] * 50_000), 3_000_000),
    (Column("path", ENTITY_LIST, [[node(BIG_INT + i) for i in range(10)]] * 20_000), 5_000_000),
    (Column("l", LIST_ELEMENT, [[BIG_INT + i for i in range(10)]] * 20_000), 10_000_000),
], ids=["strings", "optional strings", "optional ints", "embeddings", "entity lists",
        "lists of ints"])
def test_the_python_objects_of_query_are_counted(quorix_server, client, column, limit):
    """Rows that take little memory decoded become far larger Python objects: query() counts
    those, so the same response fits the limit as Arrow arrays but not as query()'s result."""
    client.set_max_result_bytes(limit)
    messages = wire.chunked_response(response_messages([column]))
    quorix_server.add_reply(Reply(messages), Reply(messages))
    assert client.query_arrow("q").num_rows == len(column.values)
    with pytest.raises(ResultTooLargeError, match=too_large(limit)):
        client.query("q")
    assert not client.is_connected()


@pytest.mark.parametrize("method", ["query", "query_arrow"])
def test_empty_dataframes_cost_next_to_nothing(quorix_server, client, method):
    """2,000 dataframes without rows make one empty batch, not 2,000."""
    frames = [[Column(f"c{i}", STRING, []) for i in range(50)]] * 2_000
    client.set_max_result_bytes(50_000_000)
    quorix_server.add_reply(Reply(wire.chunked_response(response_messages(*frames))))
    result = getattr(client, method)("q")
    assert len(result["data"] if method == "query" else result.column_names) == 50


def test_mixed_list_values_are_counted_as_the_structs_they_become(quorix_server, client):
    """Elements of seven types at one depth become a struct of seven children, each as long as
    the depth: far more than their dense union. At the smallest limit the union fits, the
    structs must fail."""
    values = [1, ListUInt64(2), 2.5, True, "s", ListEmbedding([0.5]), [3]] * 3_000
    messages = wire.chunked_response(response_messages([Column("l", LIST_ELEMENT, values)]))

    def fits(limit: int, mixed_lists: str) -> bool:
        quorix_server.add_reply(Reply(messages))
        client.set_max_result_bytes(limit)
        try:
            client.query_arrow("q", mixed_lists=mixed_lists)
            return True
        except ResultTooLargeError:
            client.connect()
            return False

    low, high = 1, 64_000_000  # the union fits at `high`, not at `low`
    assert fits(high, "union") and fits(high, "struct")
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (low, middle) if fits(middle, "union") else (middle, high)
    assert not fits(high, "struct")


# -- wide results: what the columns themselves cost ----------------------------------------------

WIDE_LIMIT_MIB = 16


@functools.cache
def wide_response(family: str, width: int, rows: int) -> bytes:
    frame = [WIDE_FAMILIES[family](f"c{i}", rows) for i in range(width)]
    return wire.chunked_response(response_messages(frame))


@pytest.mark.resident_memory
@pytest.mark.parametrize("family", WIDE_FAMILIES)
@pytest.mark.parametrize("entry, width, rows", [
    *[(entry, width, rows) for entry in ("query", "query_arrow", "stream_arrow")
      for width, rows in ((1, 2), (20_000, 0), (20_000, 2))],
    *[(entry, 20_000, 1) for entry in ("stream", "pool", "aio")],
])
def test_a_wide_result_stays_within_twice_the_limit(quorix_server, family, entry, width, rows):
    """Each column costs its decoding state and its arrays, however few bytes it has on the
    wire: they are charged before they are made, so that the peak stays within twice the limit
    (and the interpreter's own 16 MiB) whether the result fits or not."""
    if entry == "stream_arrow":
        pytest.importorskip("pyarrow")
    quorix_server.add_reply(Reply(wide_response(family, width, rows)))
    figures = read_in_fresh_process(quorix_server, entry, WIDE_LIMIT_MIB)
    assert figures["outcome"] in ("ok", "refused")
    assert figures["peak"] <= (2 * WIDE_LIMIT_MIB + 16) * 2**20, figures
