"""How results show themselves: ArrowResult's repr and notebook HTML (the first rows, values
shortened and escaped, the schema alone without pyarrow), and QueryStream's repr (open or closed,
how it is read and how far), none of which reads anything."""

import html
import sys
from html.parser import HTMLParser

import pytest

from quorixproto import ServerError
from quorixproto.testing import Reply, wire
from quorixproto.testing.encoder import (
    BOOL, DOUBLE, EMBEDDING, ENTITY_LIST, INT64, LIST, LIST_ELEMENT, STRING, Column, Constant,
    MessageType, edge, end_payload, error_messages, node, response_messages,
)

LONG = "x" * 39 + "yz"  # 41 characters: one more than a string shows
HOSTILE = "<script>alert('&')</script>"
FRAME = [
    Column("id", INT64, [1, 2]),
    Column("name", STRING, [HOSTILE, LONG]),
    Column("score", DOUBLE, [2.0, None], optional=True),
    Column("ok", BOOL, [True, False]),
    Column("path", ENTITY_LIST, [[node(1), edge(10)], []]),
    Column("vector", EMBEDDING, [[0.5] * 1000, [1.25]]),
    Column("values", LIST_ELEMENT, [list(range(1000)), ["a\nb"]]),
    Constant("tags", LIST, ["graph", [True]]),
]

ROWS_HEADER = ("id  name                                       score  ok     path               "
               "vector                                            values"
               "                                         tags")
FRAME_REPR = "\n".join([
    "ArrowResult: 2 rows in 1 batch, 8 columns, server time 0.5 s",
    "  id      Int64        int64",
    "  name    String       string",
    "  score   Double       double",
    "  ok      Bool         bool",
    "  path    EntityList   list<struct<type: dictionary<int8, string>, id: uint64>>",
    "  vector  Embedding    list<float>",
    "  values  ListElement  list<struct<int64: int64, string: string>>",
    "  tags    List         list<struct<string: string, list: list<bool>>>",
    "",
    ROWS_HEADER,
    "1   <script>alert('&')</script>                2.0    True   [node 1, edge 10]  "
    "[0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, …]  "
    "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, …]  ['graph', [True]]",
    "2   xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxy…  null   False  []                 "
    "[1.25]                                            "
    "['a\\nb']                                       ['graph', [True]]",
])


@pytest.fixture
def pa():
    return pytest.importorskip("pyarrow")


@pytest.fixture
def without_pyarrow(monkeypatch):
    """pyarrow cannot be imported (it is not a dependency)."""
    monkeypatch.setitem(sys.modules, "pyarrow", None)


class Cells(HTMLParser):
    """The text of each table cell of a piece of HTML, and every tag met."""

    def __init__(self, markup: str) -> None:
        super().__init__()
        self.cells: list[str] = []
        self.tags: list[str] = []
        self._open = False
        self.feed(markup)

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag in ("td", "th"):
            self._open = True
            self.cells.append("")

    def handle_endtag(self, tag):
        if tag in ("td", "th"):
            self._open = False

    def handle_data(self, data):
        if self._open:
            self.cells[-1] += data


# -- ArrowResult -------------------------------------------------------------------------------

def test_the_repr_shows_schema_and_rows_shortened(pa, quorix_server, client):
    quorix_server.add_result(FRAME, time=0.5)
    result = client.query_arrow("q")
    assert repr(result) == FRAME_REPR


def test_the_html_escapes_every_name_and_value(pa, quorix_server, client):
    quorix_server.add_result([Column("<b>name</b>", STRING, [HOSTILE, LONG]),
                              Column("n", INT64, [1, 2])], time=0.5)
    markup = client.query_arrow("q")._repr_html_()
    assert "<script" not in markup and "<b>name" not in markup
    parsed = Cells(markup)
    assert set(parsed.tags) <= {"div", "p", "b", "table", "thead", "tbody", "tr", "th", "td"}
    assert parsed.cells == ["<b>name</b>", "n", "String", "Int64", "string", "int64",
                            HOSTILE, "1", LONG[:40] + "…", "2"]
    assert html.escape("2 rows in 1 batch, 2 columns, server time 0.5 s") in markup


def test_at_most_ten_rows_are_shown(pa, quorix_server, client):
    frames = [[Column("n", INT64, list(range(start, start + 7)))] for start in (0, 7, 14)]
    quorix_server.add_result(*frames)
    result = client.query_arrow("q")
    lines = repr(result).splitlines()
    assert lines[0] == "ArrowResult: 21 rows in 3 batches, 1 column, server time 0 s"
    assert lines[3:] == ["n", *map(str, range(10)), "(… 11 more rows)"]
    parsed = Cells(result._repr_html_())
    assert parsed.cells == ["n", "Int64", "int64", *map(str, range(10))]
    assert "(… 11 more rows)" in result._repr_html_()


@pytest.mark.parametrize("frames, expected", [
    ([[Column("n", INT64, []), Column("s", STRING, [])]],
     "ArrowResult: 0 rows in 1 batch, 2 columns, server time 0 s\n"
     "  n  Int64   int64\n"
     "  s  String  string\n"
     "(no rows)"),
    ([], "ArrowResult: 0 rows in 1 batch, no columns, server time 0 s\n(no rows)"),
], ids=["no rows", "no dataframe"])
def test_a_result_without_rows(pa, quorix_server, client, frames, expected):
    quorix_server.add_result(*frames)
    result = client.query_arrow("q")
    assert repr(result) == expected
    assert "<tbody>" not in result._repr_html_()
    assert "(no rows)" in result._repr_html_()


@pytest.mark.parametrize("value, shown", [
    ("line\nbreak\r\ttab", "line\\nbreak\\r\\ttab"),
    ("\x1b[31mred", "\\x1b[31mred"),
    ("right\u202eleft", "right\\u202eleft"),
    ("ünïcödé " * 6, ("ünïcödé " * 6)[:40] + "…"),
], ids=["line breaks", "escape sequence", "bidirectional override", "multi-byte, cut"])
def test_text_is_escaped_and_cut_by_characters(pa, quorix_server, client, value, shown):
    quorix_server.add_result([Column("s", STRING, [value])])
    text = repr(client.query_arrow("q"))
    assert text.splitlines()[-1] == shown
    assert len(text.splitlines()) == 5  # no line came from the value


def test_without_pyarrow_the_schema_is_shown(without_pyarrow, quorix_server, client):
    quorix_server.add_result([Column("id", INT64, [1, 2]), Column("name", STRING, ["Ada", "B"])],
                             time=0.5)
    result = client.query_arrow("q")
    assert repr(result) == ("ArrowResult: 2 rows, 2 columns, server time 0.5 s\n"
                            "  id    Int64\n"
                            "  name  String\n"
                            "(install pyarrow to see the values: "
                            "pip install 'quorixproto[arrow]')")
    assert Cells(result._repr_html_()).cells == ["id", "name", "Int64", "String"]


@pytest.mark.parametrize("method, missing, text", [
    ("to_arrow", "pyarrow", "to_arrow() needs pyarrow: pip install 'quorixproto[arrow]'"),
    ("to_pandas", "pandas",
     "to_pandas() needs pandas and pyarrow: pip install 'quorixproto[pandas]'"),
    ("to_pandas", "pyarrow",
     "to_pandas() needs pandas and pyarrow: pip install 'quorixproto[pandas]'"),
    ("to_polars", "polars",
     "to_polars() needs polars and pyarrow: pip install 'quorixproto[polars]'"),
    ("to_polars", "pyarrow",
     "to_polars() needs polars and pyarrow: pip install 'quorixproto[polars]'"),
])
def test_a_conversion_without_its_library_names_the_extra(monkeypatch, quorix_server, client,
                                                          method, missing, text):
    quorix_server.add_result([Column("id", INT64, [1])])
    result = client.query_arrow("q")
    monkeypatch.setitem(sys.modules, missing, None)
    with pytest.raises(ImportError) as raised:
        getattr(result, method)()
    assert str(raised.value) == text
    assert raised.value.name == missing


def test_without_pyarrow_names_are_escaped_too(without_pyarrow, quorix_server, client):
    quorix_server.add_result([Column("<i>\n", INT64, [1])])
    result = client.query_arrow("q")
    assert repr(result).splitlines()[1] == "  <i>\\n  Int64"
    assert "<i>" not in result._repr_html_()


def test_the_repr_is_read_once_and_needs_no_connection(pa, quorix_server, client):
    quorix_server.add_result([Column("n", INT64, [7])])
    result = client.query_arrow("q")
    client.disconnect()
    first = repr(result)
    assert first.endswith("\nn\n7")
    assert repr(result) == first
    assert len(quorix_server.requests) == 1


# -- QueryStream -------------------------------------------------------------------------------

FRAMES = [[Column("n", INT64, [1, 2])], [Column("n", INT64, [3])], [Column("n", INT64, [])]]


def test_a_stream_tells_how_far_it_has_read(quorix_server, client):
    quorix_server.add_result(*FRAMES)
    stream = client.query_stream("q")
    assert repr(stream) == "<QueryStream open, nothing read yet>"
    assert repr(stream) == "<QueryStream open, nothing read yet>"  # a repr reads nothing
    next(stream)
    assert repr(stream) == "<QueryStream open, iterated: 1 dataframe, 2 rows so far>"
    assert len(list(stream)) == 2
    assert repr(stream) == "<QueryStream ended: 3 dataframes, 3 rows>"
    stream.close()
    assert repr(stream) == "<QueryStream ended: 3 dataframes, 3 rows>"


@pytest.mark.parametrize("read", [0, 1])
def test_a_stream_closed_before_its_end(quorix_server, client, read):
    quorix_server.add_result(*FRAMES)
    with client.query_stream("q") as stream:
        for _ in range(read):
            next(stream)
    rows = [0, 2][read]
    assert repr(stream) == (f"<QueryStream closed before its end, after {read} "
                            f"dataframe{'' if read == 1 else 's'}, {rows} rows>")


def test_a_stream_ended_by_an_error(quorix_server, client):
    messages = (response_messages(FRAMES[0])[:-1] + error_messages(5, "out of memory")
                + [(MessageType.END, end_payload(0))])
    quorix_server.add_reply(Reply(wire.chunked_response(messages)))
    stream = client.query_stream("q")
    with pytest.raises(ServerError):
        list(stream)
    assert repr(stream) == "<QueryStream failed (ServerError) after 1 dataframe, 2 rows>"


def test_a_stream_read_as_arrow(pa, quorix_server, client):
    quorix_server.add_result(*FRAMES)
    stream = client.query_stream("q")
    next(stream)
    reader = pa.RecordBatchReader.from_stream(stream)
    assert repr(stream) == ("<QueryStream open, read as Arrow by its consumer "
                            "(iterated before: 1 dataframe, 2 rows)>")
    assert reader.read_all().num_rows == 1
    # read to its end by the consumer: ended, also once closed
    for _ in range(2):
        assert repr(stream) == ("<QueryStream ended, read as Arrow by its consumer "
                                "(iterated before: 1 dataframe, 2 rows)>")
        stream.close()


@pytest.mark.parametrize("how, shown", [
    ("closed early", "closed before its end"), ("failed", "failed"), ("ended", "ended")])
def test_a_stream_read_as_arrow_shows_how_its_consumer_ended_it(pa, quorix_server, client, how,
                                                                shown):
    frames = FRAMES if how != "failed" else FRAMES[:1]
    messages = response_messages(*frames)
    if how == "failed":
        messages = messages[:-1] + error_messages(5, "out of memory") + messages[-1:]
    quorix_server.add_reply(Reply(wire.chunked_response(messages)))
    stream = client.query_stream("q")
    reader = pa.RecordBatchReader.from_stream(stream)
    if how == "closed early":
        reader.read_next_batch()
        stream.close()
    elif how == "failed":
        with pytest.raises(OSError):
            reader.read_all()
    else:
        reader.read_all()
    assert repr(stream) == f"<QueryStream {shown}, read as Arrow by its consumer>"
