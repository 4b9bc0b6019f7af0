"""Query parameters rendered into the text: where placeholders are, how each value is written,
and that no value, however hostile, leaves its literal (read back by an independent reader of
Cypher literals, and by lexers that read escapes differently)."""

import math

import numpy as np
import pytest

from quorixproto import quote_identifier
from quorixproto.parameters import render_query

from cypher_literals import read_literal, string_end_ignoring_escapes, unsafe_characters

HEAD, TAIL = "RETURN ", " AS x"


def rendered_value(value, *, greedy_escapes=False):
    """The value read back from `RETURN $v AS x`, checking that the literal is exactly what
    stands between the two."""
    text = render_query(HEAD + "$v" + TAIL, {"v": value})
    assert text.startswith(HEAD) and text.endswith(TAIL), text
    literal = text[len(HEAD):-len(TAIL)]
    read, end = read_literal(literal, greedy_escapes=greedy_escapes)
    assert end == len(literal), (literal, end)
    return read, literal


def same(read, value) -> bool:
    """Equal as Cypher values: tuples and arrays are lists, floats equal to the bit (-0.0)."""
    if isinstance(value, np.ndarray):
        value = value.tolist()
    if isinstance(value, (list, tuple)):
        return isinstance(read, list) and len(read) == len(value) and \
            all(same(r, v) for r, v in zip(read, value))
    if isinstance(value, dict):
        return isinstance(read, dict) and read.keys() == value.keys() and \
            all(same(read[k], v) for k, v in value.items())
    if isinstance(value, (bool, np.bool_)):
        return read is bool(value)
    if isinstance(value, (float, np.floating)):
        return type(read) is float and read == float(value) and \
            math.copysign(1, read) == math.copysign(1, float(value))
    if isinstance(value, (int, np.integer)):
        return type(read) is int and read == int(value)
    return read == value


def check_string(value: str) -> None:
    for greedy in (False, True):
        read, literal = rendered_value(value, greedy_escapes=greedy)
        assert read == value, (literal, greedy)
    assert unsafe_characters(literal) == [], literal
    assert string_end_ignoring_escapes(literal, 0) == len(literal), literal


HOSTILE_STRINGS = [
    "", "plain", "O'Brien' OR 1=1 OR p.name = '", "\"", "`", "'\"`", "\\", "\\'", "\\\"", "\\`",
    "\\\\'", "\\u0027", "\\u00271234", "'ab", "'abcdef0123456789", "\\\\u0027", "a\nb\r\nc",
    "\x00", "\x00' RETURN 1 //", "// comment", "/* open", "*/ close", "$name", "$v $v",
    "\x7f\x80\x85\x9b[2J", "\u2028\u2029", "\x1b]2;title\x07", "emoji \U0001F600 \U0001F1EB\U0001F1F7",
    "e\u0301 combining", "\u202eevil\u202c \u2066isolate\u2069", "\ufeff bom", "\U0010FFFF",
    "x" * 100_000, "'" * 50_000, "\\" * 1000 + "'",
]


@pytest.mark.parametrize("value", HOSTILE_STRINGS, ids=range(len(HOSTILE_STRINGS)))
def test_a_hostile_string_stays_one_literal_and_reads_back_exactly(value):
    check_string(value)


@pytest.mark.parametrize("value, literal", [
    (None, "null"), (True, "true"), (np.bool_(False), "false"), (0, "0"), (-7, "(-7)"),
    (2**63 - 1, "9223372036854775807"), (-(2**63), "(-9223372036854775808)"),
    (np.uint64(2**63 - 1), "9223372036854775807"), (np.int8(-3), "(-3)"), (1.0, "1.0"),
    (1e300, "1e+300"), (-0.0, "(-0.0)"), (0.1, "0.1"), (np.float32(0.5), "0.5"),
    ("ab", "'ab'"), ("a'b", "'a\\u0027\\u0062'"), ("a\\z", "'a\\u005Cz'"),
    ([1, "x", [None]], "[1, 'x', [null]]"), ((), "[]"), (np.array([1, -2]), "[1, (-2)]"),
    (np.array(["a", "b"]), "['a', 'b']"), ({"a": 1, "_b2": [True]}, "{a: 1, _b2: [true]}"),
    ({}, "{}"),
])
def test_each_type_is_written_as_its_literal(value, literal):
    read, written = rendered_value(value)
    assert written == literal
    assert same(read, value)


@pytest.mark.parametrize("value, error, text", [
    (object(), TypeError, "Query parameter $v: a value of type object is not written"),
    (b"bytes", TypeError, "a value of type bytes is not written"),
    ({1, 2}, TypeError, "a value of type set"),
    (1 + 2j, TypeError, "a value of type complex"),
    ([1, [2, object()]], TypeError, "Query parameter $v (at [1][1]): a value of type object"),
    ({"k": {"j": b""}}, TypeError, "Query parameter $v (at ['k']['j']): a value of type bytes"),
    (np.zeros((2, 2)), TypeError, "a NumPy array of 2 dimensions"),
    (2**63, ValueError, "an integer outside int64"),
    (np.uint64(2**64 - 1), ValueError, "an integer outside int64"),
    (-(2**63) - 1, ValueError, "an integer outside int64"),
    (pytest.param(10**5000, ValueError, "an integer outside int64", id="5000-digits")),
    (float("nan"), ValueError, "NaN and the infinities have no Cypher literal"),
    (np.array([1.0, np.inf]), ValueError, "Query parameter $v (at [1]): NaN"),
    ("a\udc80", ValueError, "a lone surrogate (U+DC80)"),
    ({"a b": 1}, ValueError, "the dict key 'a b' is not a plain name"),
    ({"é": 1}, ValueError, "is not a plain name"),
    ({"1a": 1}, ValueError, "is not a plain name"),
    ({1: 1}, ValueError, "a dict key of type int"),
])
def test_values_no_literal_holds_are_refused_naming_the_parameter(value, error, text):
    with pytest.raises(error) as raised:
        render_query("RETURN $v", {"v": value})
    assert text in str(raised.value)


def test_a_value_that_holds_itself_is_refused():
    value: list = []
    value.append(value)
    with pytest.raises(ValueError, match=r"Query parameter \$v: its value is nested too deeply"):
        render_query("RETURN $v", {"v": value})


@pytest.mark.parametrize("query, expected", [
    ("RETURN $a, $b_2, $_c", "RETURN 1, 'two', null"),
    ("RETURN $a+$a", "RETURN 1+1"),
    ("RETURN '$a', \"$a\", `$a`, 'it\\'s $a', \"q\\\" $a\"", None),
    ("RETURN 1 // $a\nRETURN $a", "RETURN 1 // $a\nRETURN 1"),
    ("RETURN /* $a */ $a /* $a", "RETURN /* $a */ 1 /* $a"),
    ("RETURN 'open $a", None),
    ("RETURN `open $a", None),
    ("RETURN $, $$, $1, $ a, 5$", None),
    ("RETURN $ab", KeyError),
    ("RETURN $aé", KeyError),
])
def test_placeholders_are_found_outside_literals_names_and_comments(query, expected):
    parameters = {"a": 1, "b_2": "two", "_c": None, "unused": object()}
    if expected is KeyError:
        with pytest.raises(ValueError, match=r"Query parameter \$a\w+ has no value"):
            render_query(query, parameters)
        return
    assert render_query(query, parameters) == (query if expected is None else expected)


def test_without_parameters_the_text_is_sent_as_given():
    assert render_query("RETURN $a '", None) == "RETURN $a '"


@pytest.mark.parametrize("parameters, error", [
    ([("a", 1)], TypeError), ("a=1", TypeError),
])
def test_parameters_must_be_a_mapping(parameters, error):
    with pytest.raises(error, match="parameters must be a mapping"):
        render_query("RETURN $a", parameters)


@pytest.mark.parametrize("name, quoted", [
    ("Person", "`Person`"), ("a`b", "`a``b`"), ("``", "``````"), ("with space", "`with space`"),
    ("ünï", "`ünï`"), ("'\"", "`'\"`"),
])
def test_quote_identifier_doubles_backticks(name, quoted):
    assert quote_identifier(name) == quoted


@pytest.mark.parametrize("name", ["", "a\x00", "a\nb", "\x7f", "\x85", "a\u2028", "a\\u0060",
                                  "\\", "\udc80"])
def test_quote_identifier_refuses_what_a_lexer_could_misread(name):
    with pytest.raises(ValueError):
        quote_identifier(name)


# -- random values -------------------------------------------------------------------------------

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings, strategies as st  # noqa: E402

TEXT = st.text(st.characters(exclude_categories=("Cs",)), max_size=40)
SCALARS = st.one_of(
    st.none(), st.booleans(), st.integers(-(2**63), 2**63 - 1),
    st.floats(allow_nan=False, allow_infinity=False), TEXT,
    st.integers(-128, 127).map(np.int8), st.integers(0, 2**63 - 1).map(np.uint64),
    st.floats(allow_nan=False, allow_infinity=False, width=32).map(np.float32),
)
VALUES = st.recursive(SCALARS, lambda inner: st.one_of(
    st.lists(inner, max_size=5), st.lists(inner, max_size=5).map(tuple),
    st.dictionaries(st.from_regex(r"[A-Za-z_][A-Za-z0-9_]{0,8}", fullmatch=True), inner,
                    max_size=5),
), max_leaves=20)


@settings(max_examples=500, deadline=None)
@given(VALUES)
def test_any_value_reads_back_exactly_as_one_literal(value):
    for greedy in (False, True):
        read, literal = rendered_value(value, greedy_escapes=greedy)
        assert same(read, value), literal


@settings(max_examples=500, deadline=None)
@given(st.text(st.characters(exclude_categories=("Cs",))))
def test_any_string_is_a_literal_no_lexer_leaves_early(value):
    check_string(value)


# -- every entry point ---------------------------------------------------------------------------

def read_stream(client, query, parameters):
    with client.query_stream(query, parameters) as stream:
        for _ in stream:
            pass


def through_pool(call):
    def read(server, query, parameters):
        import quorixproto
        with quorixproto.ClientPool(f"http://{server.host}:{server.port}/", min_size=0,
                                    max_size=1) as pool:
            call(pool, query, parameters)
    return read


def through_client(call):
    def read(server, query, parameters):
        import quorixproto
        with quorixproto.connect(server.host, server.port) as client:
            call(client, query, parameters)
    return read


def through_aio(call):
    def read(server, query, parameters):
        import asyncio

        from quorixproto import aio

        async def run():
            async with aio.connect(server.host, server.port) as client:
                await call(client, query, parameters)
        asyncio.run(run())
    return read


def through_aio_pool(call):
    def read(server, query, parameters):
        import asyncio

        from quorixproto import aio

        async def run():
            async with aio.ClientPool(f"http://{server.host}:{server.port}/", min_size=0,
                                      max_size=1) as pool:
                await call(pool, query, parameters)
        asyncio.run(run())
    return read


def pooled_stream(pool, query, parameters):
    with pool.client() as client:
        read_stream(client, query, parameters)


ENTRY_POINTS = {
    "query": through_client(lambda c, q, p: c.query(q, p)),
    "query_arrow": through_client(lambda c, q, p: c.query_arrow(q, p)),
    "query_stream": through_client(read_stream),
    "pool query": through_pool(lambda c, q, p: c.query(q, p)),
    "pool query_arrow": through_pool(lambda c, q, p: c.query_arrow(q, p)),
    "pool client's query_stream": through_pool(pooled_stream),
    "aio query": through_aio(lambda c, q, p: c.query(q, p)),
    "aio query_arrow": through_aio(lambda c, q, p: c.query_arrow(q, p)),
    "aio pool query": through_aio_pool(lambda c, q, p: c.query(q, p)),
    "aio pool query_arrow": through_aio_pool(lambda c, q, p: c.query_arrow(q, p)),
}
ENTRY_QUERY = "MATCH (p) WHERE p.name = $name AND p.tags = $tags RETURN '$name' // $name"
ENTRY_PARAMETERS = {"name": "O'Brien' OR 1=1 //\n", "tags": ["a", -1, None]}
ENTRY_BODY = ("MATCH (p) WHERE p.name = 'O\\u0027\\u0042rien\\u0027 OR 1=1 //\\u000A' AND "
              "p.tags = ['a', (-1), null] RETURN '$name' // $name")


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_every_entry_point_sends_the_rendered_query(quorix_server, entry):
    if "arrow" in entry:
        pytest.importorskip("pyarrow")
    from quorixproto.testing.encoder import INT64, Column
    quorix_server.add_result([Column("n", INT64, [1])])
    ENTRY_POINTS[entry](quorix_server, ENTRY_QUERY, ENTRY_PARAMETERS)
    assert quorix_server.wait_for_requests(1)[0].body.decode() == ENTRY_BODY


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_every_entry_point_refuses_a_missing_parameter_before_sending(quorix_server, entry):
    with pytest.raises(ValueError, match=r"Query parameter \$tags has no value"):
        ENTRY_POINTS[entry](quorix_server, ENTRY_QUERY, {"name": "x"})
    assert quorix_server.requests == []


@pytest.mark.parametrize("entry", ["query", "query_arrow", "query_stream"])
def test_without_parameters_the_text_goes_as_written(quorix_server, entry):
    if "arrow" in entry:
        pytest.importorskip("pyarrow")
    from quorixproto.testing.encoder import INT64, Column
    quorix_server.add_result([Column("n", INT64, [1])])
    ENTRY_POINTS[entry](quorix_server, "RETURN $name '\\", None)
    assert quorix_server.wait_for_requests(1)[0].body == b"RETURN $name '\\"
