"""The str objects of query() and of a stream read as dictionaries: made from the string
columns' characters as the decoder wrote them, whatever their text (ASCII or not, empty, one
character, long), their nulls, the dataframes and messages they arrive in and the columns
beside them; text that is not UTF-8 raises InvalidTextError for the first such value, with the
text and fields of the built-in decoder's error."""

import pytest

from quorixproto import InvalidTextError
from quorixproto.testing import Reply, wire
from quorixproto.testing.encoder import EMBEDDING, INT64, STRING, Column, response_messages

ASCII = ["a", "bc", "hello world", "x" * 40, "~" * 7]
EMPTY = ["", "", "a", ""]
ONE_CHARACTER = ["a", "", "z", "é", "0"]
NON_ASCII = ["é", "café", "ÿÿ", "日本語", "😀", "a😀b", "naïve text", "Ω" * 30]
LONG = ["x" * 5000, "é" * 3000 + "x", "y" * 70_000]


def str_frames(values: list, optional: bool = False, dataframes: int = 1) -> list:
    """`dataframes` dataframes of one string column, the values shared out among them."""
    per = -(-len(values) // dataframes) if values else 0
    return [[Column("s", STRING, values[i * per:(i + 1) * per], optional=optional)]
            for i in range(dataframes)]


def read(client, quorix_server, frames: list, how: str, split) -> list[dict]:
    """The data of each dataframe as `how` (query or query_stream) returns it (query: one)."""
    quorix_server.add_reply(Reply(wire.chunked_response(response_messages(*frames, split=split))))
    if how == "query":
        return [client.query("q")["data"]]
    with client.query_stream("q") as stream:
        return [result["data"] for result in stream]


def assert_strs(got: list, expected) -> None:
    expected = list(expected)
    assert got == expected
    assert [type(v) for v in got] == [type(v) for v in expected]  # str, or None for a null


@pytest.mark.parametrize("values, optional, dataframes", [
    (ASCII, False, 1),
    (EMPTY, False, 1),
    (ONE_CHARACTER, False, 1),
    (NON_ASCII, False, 1),
    (LONG, False, 1),
    (ASCII + NON_ASCII + EMPTY, False, 3),
    ([None, "a", None, "", "é", "xyz" * 9, None], True, 1),
    ([None] * 70, True, 1),
    (["é", None] * 40 + ["last"], True, 4),
    ([], False, 1),
    ([], True, 2),
], ids=["ascii", "empty", "one character", "non-ascii", "long", "three dataframes",
        "optional with nulls", "optional all null", "optional, four dataframes", "no rows",
        "optional, no rows"])
@pytest.mark.parametrize("split", [None, "all"], ids=["one message", "every cut"])
@pytest.mark.parametrize("how", ["query", "query_stream"])
def test_strings_become_the_str_objects_of_their_text(quorix_server, client, values, optional,
                                                      dataframes, split, how):
    frames = str_frames(values, optional, dataframes)
    got = read(client, quorix_server, frames, how, split)
    if how == "query":
        assert_strs(got[0]["s"], values)
    else:
        assert len(got) == len(frames)
        for data, frame in zip(got, frames):
            assert_strs(data["s"], frame[0].values)
    assert client.is_connected()


@pytest.mark.parametrize("how", ["query", "query_stream"])
def test_string_columns_beside_other_columns_keep_their_rows(quorix_server, client, how):
    frames = [[Column("n", INT64, [i, i + 1, i + 2]),
               Column("s", STRING, [f"s{i}", "", "ü" * i]),
               Column("o", INT64, [None, i, None], optional=True),
               Column("e", EMBEDDING, [[0.5], [], [1.5, 2.5]]),
               Column("t", STRING, [None, "日本", f"{i}"], optional=True)]
              for i in range(3)]
    got = read(client, quorix_server, frames, how, 7)
    if how == "query":
        columns = {c.name: [v for frame in frames for v in frame[k].values]
                   for k, c in enumerate(frames[0])}
        expected = [columns]
    else:
        expected = [{c.name: c.values for c in frame} for frame in frames]
    assert len(got) == len(expected)
    for data, want in zip(got, expected):
        assert list(data) == list(want)
        assert data["n"].tolist() == list(want["n"])
        assert_strs(data["s"], want["s"])
        assert_strs(data["t"], want["t"])
        assert list(data["o"]) == list(want["o"])
        assert [e.tolist() for e in data["e"]] == [list(e) for e in want["e"]]


@pytest.mark.parametrize("columns, bad", [
    ([[b"\xffabc", "fine"]], b"\xffabc"),
    ([["fine", "caf\xe9", b"ab\xff", "more"]], b"ab\xff"),
    ([["a"] * 100 + [b"end\xc3"]], b"end\xc3"),
    ([["ok", b"\xc0\xaf", b"\xfe"]], b"\xc0\xaf"),        # an overlong form, then another
    ([["é", b"\xed\xa0\x80x"]], b"\xed\xa0\x80x"),       # an encoded surrogate
    ([["é😀", b"\xf0\x9f\x98"]], b"\xf0\x9f\x98"),       # a character cut short
    ([["x" * 3000 + "\xe9", b"x" * 3000 + b"\x80"]], b"x" * 3000 + b"\x80"),
    ([["fine", b"two\xff"], [b"one\xff", "fine"]], b"two\xff"),  # the first column's first
], ids=["first row", "middle row", "last row", "first of two", "surrogate", "cut character",
        "long value", "first column first"])
@pytest.mark.parametrize("split", [None, "all"], ids=["one message", "every cut"])
@pytest.mark.parametrize("how", ["query", "query_stream"])
def test_text_that_is_not_utf8_raises_the_decoders_error(quorix_server, client, columns, bad,
                                                        split, how):
    frame = [Column(f"c{i}", STRING, values) for i, values in enumerate(columns)]
    # The same value in a later dataframe, after one that is valid.
    frames = [[Column(c.name, STRING, ["valid"] * len(c.values)) for c in frame], frame]
    with pytest.raises(InvalidTextError) as error:
        read(client, quorix_server, frames, how, split)
    with pytest.raises(UnicodeDecodeError) as builtin:
        bad.decode()
    assert str(error.value) == str(builtin.value)
    assert (error.value.object, error.value.start, error.value.end, error.value.reason) == \
        (builtin.value.object, builtin.value.start, builtin.value.end, builtin.value.reason)
    assert client.is_connected() == (how == "query")
