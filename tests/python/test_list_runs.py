"""List values and entity lists into Arrow where many lists of one shape follow each other:
query_arrow takes such runs whole, so these cases aim at where a run starts, ends and is taken
back - at message boundaries, where the shape or the element type changes, at empty and long
lists, deep nesting, a refusal or the result limit in the middle of a run - and compare with
the values the encoder was given (and, for refusals, with what query() says)."""

import random

import pytest

pa = pytest.importorskip("pyarrow")

from quorixproto import ProtocolError, QuorixProtoClient, ResultTooLargeError  # noqa: E402
from quorixproto.testing import Reply, wire  # noqa: E402
from quorixproto.testing.encoder import (  # noqa: E402
    BOOL, ENTITY_LIST, INT64, LIST_ELEMENT, Column, ListUInt64, NestedList, RawElement, edge,
    nested_list, node, response_messages,
)

from test_arrow import plain, unmixed  # noqa: E402


def pairs(rows: int, seed: int) -> list:
    """The benchmark's shape: per row a list of 1-3 lists of 1-3 int64."""
    rng = random.Random(seed)
    return [[[rng.randrange(-2**62, 2**62) for _ in range(rng.randint(1, 3))]
             for _ in range(rng.randint(1, 3))] for _ in range(rows)]


def entity_rows(rows: int, seed: int, most: int = 6) -> list:
    rng = random.Random(seed)
    return [[(rng.randint(0, 1), rng.randrange(2**64)) for _ in range(rng.randint(0, most))]
            for _ in range(rows)]


def as_entities(rows: list) -> list:
    return [[{"type": "edge" if kind else "node", "id": entity_id} for kind, entity_id in row]
            for row in rows]


PAIRS = pairs(400, 1)

# Each a ListElement column's rows: (id, values).
LIST_RUN_CASES = [
    ("lists of lists of int64", PAIRS),
    ("rows that are lists of int64", [row[0] for row in PAIRS]),
    ("empty lists inside runs", [[[], [1], []], [[]], [], [[2, 3], []]] * 50),
    ("lists of 1 to 9 elements", [[list(range(n)) for n in range(1, 10)]] * 40),
    ("long lists", [[list(range(1000))], [list(range(3, 600))]] * 5),
    ("a run of int64 lists, then a double list", PAIRS[:200] + [[[0.5, 1.5]]] + PAIRS[200:]),
    ("a run, then lists of several types", PAIRS[:100] + [[[1, "a"]], [["b"], [2]]] + PAIRS[:100]),
    ("a run, then a string", PAIRS[:100] + [["s"]] + PAIRS[100:200]),
    ("a run, then a deeper list", PAIRS[:100] + [[[[7]]]] + PAIRS[:100]),
    ("bools, true being any byte but 0", [[[True, False], [False]], [[True]]] * 100),
    ("uint64 and double runs", [[[ListUInt64(2**64 - 1), ListUInt64(5)]]] * 100 +
     [[[0.25, -1e300], [float("inf")]]] * 100),
    ("deep nesting", [nested_list(60, [1, 2]), nested_list(60, [3]), nested_list(60)] * 30),
    ("ints beside lists in a row", [[1, [2]], [[3], 4]] * 100),
]


def expected_lists(values: list) -> list:
    """The encoder's inputs as the plain Python values the results stand for."""
    def unwrap(value):
        if isinstance(value, ListUInt64):
            return value.value
        if isinstance(value, (list, tuple)):
            return [unwrap(v) for v in value]
        return value
    return plain(unwrap(values))


def arrow_values(client: QuorixProtoClient, column: str = "l") -> list:
    table = pa.table(client.query_arrow("q"))
    table.validate(full=True)
    return plain(unmixed(table.column(column).to_pylist()))


@pytest.mark.parametrize("split", [None, "all", 9], ids=["one message", "every cut", "9 cuts"])
@pytest.mark.parametrize("values", [values for _, values in LIST_RUN_CASES],
                         ids=[name for name, _ in LIST_RUN_CASES])
def test_list_runs_give_the_values_sent(quorix_server, client, values, split):
    frame = [Column("l", LIST_ELEMENT, values)]
    for seed in (0, 1):
        quorix_server.add_reply(Reply(wire.chunked_response(
            response_messages(frame, frame, split=split, seed=seed))))
        assert arrow_values(client) == expected_lists(values) * 2


@pytest.mark.parametrize("message_bytes", [64, 100, 1000, 4096])
def test_list_runs_cut_into_short_messages(quorix_server, client, message_bytes):
    """Messages of a fixed size cut runs at every depth and inside lists."""
    frame = [Column("l", LIST_ELEMENT, PAIRS)]
    quorix_server.add_reply(Reply(wire.chunked_response(
        response_messages(frame, max_message_bytes=message_bytes))))
    assert arrow_values(client) == expected_lists(PAIRS)


def test_storage_of_one_client_serves_results_of_any_size(quorix_server, client):
    sizes = [400, 3, 0, 2000, 1, 400]
    for rows in sizes:
        values = pairs(rows, rows)
        entities = entity_rows(rows, rows)
        quorix_server.add_result([Column("l", LIST_ELEMENT, values),
                                  Column("e", ENTITY_LIST, entities)])
        table = pa.table(client.query_arrow("q"))
        assert plain(table.column("l").to_pylist()) == expected_lists(values)
        assert table.column("e").to_pylist() == as_entities(entities)


# A bad list after a run of good ones: (id, values, message of query() and query_arrow()).
BAD_AFTER_A_RUN = [
    ("fewer value bytes than the elements take",
     PAIRS[:50] + [[NestedList([1, 2], value_bytes=2)]],
     "^List value overrun: element 1 of 2 needs 9 bytes"),
    ("an outer list that declares too few value bytes",
     PAIRS[:50] + [NestedList([[1], [2]], value_bytes=16)],
     "^List value overrun: element 2 of 2 needs 17 bytes"),
    ("fewer value bytes than elements",
     PAIRS[:50] + [[NestedList([1, 2, 3], value_bytes=1)]], None),
    ("an unknown tag",
     PAIRS[:50] + [[[1, RawElement(b"\x07" + bytes(8), 8)]]], None),
    ("nested deeper than 64 levels",
     [nested_list(62, [1])] * 20 + [nested_list(65, [1])], "nested deeper than 64 levels"),
]


@pytest.mark.parametrize("split", [None, "all"], ids=["one message", "every cut"])
@pytest.mark.parametrize("values, pattern", [(v, p) for _, v, p in BAD_AFTER_A_RUN],
                         ids=[name for name, _, _ in BAD_AFTER_A_RUN])
def test_a_bad_list_after_a_run_is_refused_as_query_refuses_it(quorix_server, client, values,
                                                               pattern, split):
    messages = wire.chunked_response(
        response_messages([Column("l", LIST_ELEMENT, values)], split=split))
    texts = []
    for run in (client.query, client.query_arrow):
        quorix_server.add_reply(Reply(messages))
        with pytest.raises(ProtocolError) as raised:
            run("q")
        texts.append(str(raised.value))
        client.connect()
    assert texts[0] == texts[1]
    if pattern is not None:
        assert raised.match(pattern)
    quorix_server.add_result([Column("l", LIST_ELEMENT, PAIRS)])
    assert arrow_values(client) == expected_lists(PAIRS)


ENTITY_RUN_CASES = [
    ("2 to 6 entries", entity_rows(500, 2)),
    ("empty lists among them", [[], [node(1)], [], [edge(2), node(3)], []] * 60),
    ("7 to 10 entries", [[node(i) for i in range(n)] for n in range(7, 11)] * 50),
    ("long lists", [[edge(i) for i in range(500)], [node(7)]] * 10),
    ("kinds other than 0 and 1 are edges", [[(2, 5), (255, 6), (0, 7)]] * 100),
]


@pytest.mark.parametrize("split", [None, "all", 9], ids=["one message", "every cut", "9 cuts"])
@pytest.mark.parametrize("rows", [rows for _, rows in ENTITY_RUN_CASES],
                         ids=[name for name, _ in ENTITY_RUN_CASES])
def test_entity_list_runs_give_the_entries_sent(quorix_server, client, rows, split):
    frame = [Column("e", ENTITY_LIST, rows)]
    quorix_server.add_reply(Reply(wire.chunked_response(
        response_messages(frame, frame, split=split))))
    table = pa.table(client.query_arrow("q"))
    table.validate(full=True)
    expected = [[{"type": "node" if kind == 0 else "edge", "id": entity_id}
                 for kind, entity_id in row] for row in rows]
    assert table.column("e").to_pylist() == expected * 2


def limit_outcome(quorix_server, client, frame, split, limit):
    """query_arrow under `limit`: the number of rows, or the refusal's text."""
    client.set_max_result_bytes(limit)
    quorix_server.add_reply(Reply(wire.chunked_response(response_messages(frame, split=split))))
    try:
        return pa.table(client.query_arrow("q")).num_rows
    except ResultTooLargeError as error:
        assert not client.is_connected()
        client.connect()
        return str(error)


@pytest.mark.parametrize("frame", [
    [Column("l", LIST_ELEMENT, PAIRS)],
    [Column("l", LIST_ELEMENT, [nested_list(5, [1, 2])] * 200)],
    [Column("e", ENTITY_LIST, entity_rows(400, 3))],
], ids=["lists of lists", "deep lists", "entity lists"])
def test_the_limit_refuses_a_run_where_the_element_by_element_reading_does(quorix_server, client,
                                                                          frame):
    """Cut at every legal point, the stream is read element by element; in one message, in
    runs. The limit falls at the same value, with the same figures, both ways, anywhere in a
    run, and the client reads the next result."""
    low, high = 1, 1 << 24  # the least limit the result fits, found in one message
    assert isinstance(limit_outcome(quorix_server, client, frame, None, high), int)
    while low < high:
        middle = (low + high) // 2
        if isinstance(limit_outcome(quorix_server, client, frame, None, middle), int):
            high = middle
        else:
            low = middle + 1
    for limit in (low, low - 1, low - 100, low * 9 // 10, low // 2, low // 5, low // 50):
        outcomes = {limit_outcome(quorix_server, client, frame, split, limit)
                    for split in (None, "all", 5)}
        assert len(outcomes) == 1, (limit, outcomes)
        assert isinstance(outcomes.pop(), int) == (limit == low)
    client.set_max_result_bytes(None)
    quorix_server.add_result([Column("l", LIST_ELEMENT, PAIRS)])
    assert arrow_values(client) == expected_lists(PAIRS)


def test_bools_in_runs_are_true_for_any_byte_but_zero(quorix_server, client):
    rows = [[[RawElement(b"\x03\x02", 1), RawElement(b"\x03\x00", 1), RawElement(b"\x03\xff", 1)]]]
    quorix_server.add_result([Column("l", LIST_ELEMENT, [[[True]]] * 10 + rows * 10)])
    table = pa.table(client.query_arrow("q"))
    assert table.column("l").type == pa.list_(pa.list_(pa.bool_()))
    assert table.column("l").to_pylist() == [[[True]]] * 10 + [[[True, False, True]]] * 10


@pytest.mark.parametrize("column", [
    Column("l", LIST_ELEMENT, PAIRS), Column("b", LIST_ELEMENT, [[[True, False]], [[False]]] * 9),
], ids=["int64", "bool"])
def test_runs_keep_the_arrow_type_of_their_depths(quorix_server, client, column):
    quorix_server.add_result([column])
    item = pa.bool_() if column.name == "b" else pa.int64()
    assert pa.table(client.query_arrow("q")).column(column.name).type == \
        pa.list_(pa.list_(item))


def test_every_run_shape_in_one_dataframe(quorix_server, client):
    """Several list columns in one payload, each with runs of its own."""
    frame = [Column(f"l{i}", LIST_ELEMENT, values)
             for i, (_, values) in enumerate(LIST_RUN_CASES)]
    frame.append(Column("e", ENTITY_LIST, entity_rows(len(frame[0].values), 9)))
    rows = min(len(c.values) for c in frame)
    frame = [Column(c.name, c.value_type, c.values[:rows]) for c in frame]
    quorix_server.add_reply(Reply(wire.chunked_response(response_messages(frame, split=7))))
    table = pa.table(client.query_arrow("q"))
    for c in frame[:-1]:
        assert plain(unmixed(table.column(c.name).to_pylist())) == expected_lists(c.values)
    assert table.column("e").to_pylist() == as_entities(frame[-1].values)


def test_query_of_runs_gives_the_values_sent(quorix_server, client):
    values = PAIRS + [[[]], [[0.5]]]
    quorix_server.add_result([Column("l", LIST_ELEMENT, values), Column("b", BOOL, [True] * len(values))])
    assert plain(client.query("q")["data"]["l"]) == expected_lists(values)


def test_int64_extremes_in_runs(quorix_server, client):
    values = [[[-2**63, 2**63 - 1, 0]], [[-1]]] * 20
    quorix_server.add_result([Column("l", LIST_ELEMENT, values), Column("n", INT64, [0] * 40)])
    assert arrow_values(client) == values
