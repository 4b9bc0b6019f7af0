"""Files served as results (``quorixproto.testing.arrow_source``): a file that changes after it
was checked is answered with an error that says so, never with a response cut short or made of
other data; a CSV file that is not UTF-8 is refused, naming its first bad byte and its offset.

The server runs on threads of this process, so that a file can be changed between two
dataframes of one response without any waiting: the reply's parts are made one by one, and the
change is made between two of them."""

import os

import pytest

import quorixproto
from quorixproto.errors import ServerError
from quorixproto.testing import LocalProtocolServer, Reply

pa = pytest.importorskip("pyarrow")
import pyarrow.csv as pa_csv  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

from quorixproto.testing.arrow_source import (  # noqa: E402
    ArrowFileResult, UnsupportedArrowData,
)

TABLE = pa.table({"n": pa.array(range(10), pa.int64()), "s": [f"v{i}" for i in range(10)]})
ROWS = 2  # per dataframe: five dataframes


def write(path, table, kind: str) -> None:
    if kind == "csv":
        pa_csv.write_csv(table, path)
    elif kind == "parquet":
        pq.write_table(table, path, row_group_size=ROWS)
    else:
        opened = pa.ipc.new_file if kind == "arrow-file" else pa.ipc.new_stream
        with opened(path, table.schema) as writer:
            writer.write_table(table, max_chunksize=ROWS)


def truncated(path) -> None:
    with open(path, "r+b") as file:
        file.truncate(os.path.getsize(path) // 2)


def rewritten(path, kind) -> None:
    write(path, TABLE.slice(0, 3), kind)


def same_size_later(path) -> None:
    """The same number of bytes written again in place, a second later (as a rewrite within
    one tick of the file system's clock would look, but for the time)."""
    status = os.stat(path)
    data = open(path, "rb").read()
    with open(path, "r+b") as file:
        file.write(data)
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns + 10**9))


def replaced(path, kind) -> None:
    fresh = f"{path}.new"
    write(fresh, TABLE.slice(0, 3), kind)
    os.replace(fresh, path)


# How the file changes, and what a response reading it then gives: the error naming the
# change, the intact result (the response reads the file it opened, which a rename or an unlink
# leaves as it was) or, for a query made afterwards, the error of a file that is gone.
CHANGES = {
    "truncated": (lambda path, kind: truncated(path), "changed", "changed"),
    "rewritten in place": (rewritten, "changed", "changed"),
    "same size, later time": (lambda path, kind: same_size_later(path), "changed", "changed"),
    "replaced by rename": (replaced, "changed", "intact"),
    "removed": (lambda path, kind: os.unlink(path), "missing", "intact"),
}
EXTENSIONS = {"csv": ".csv", "parquet": ".parquet", "arrow-file": ".arrow",
              "arrow-stream": ".arrows"}


def changed_text(path) -> str:
    return (f"EXEC_ERROR: File {str(path)!r} changed after the server read it at start; restart "
            "the server to serve its new contents")


def changing_after_first_dataframe(result: ArrowFileResult, change):
    """The parts of ``result``, with ``change()`` made once the first dataframe is out."""
    def parts():
        made = result()
        yield next(made)  # the response head and the column header
        yield next(made)  # the first dataframe
        change()
        yield from made
    return parts


@pytest.mark.parametrize("kind", EXTENSIONS)
@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("when", ["before the query", "after the first dataframe"])
def test_a_served_file_that_changes_is_answered_with_an_error_saying_so(tmp_path, kind, change,
                                                                        when):
    path = tmp_path / f"data{EXTENSIONS[kind]}"
    write(path, TABLE, kind)
    reported = []
    result = ArrowFileResult(str(path), rows_per_dataframe=ROWS, on_error=reported.append)
    assert result.num_rows == 10
    make_change, before, during = CHANGES[change]
    outcome = before if when == "before the query" else during
    with LocalProtocolServer() as server:
        if when == "before the query":
            make_change(path, kind)
            server.set_default_reply(Reply(parts=result))
        else:
            server.add_reply(Reply(parts=changing_after_first_dataframe(
                result, lambda: make_change(path, kind))))
            server.set_default_reply(Reply(parts=result))
        with quorixproto.connect(f"http://{server.host}:{server.port}/") as client:
            if outcome == "intact":
                answered = client.query("q")
                assert list(answered["data"]["n"]) == list(range(10))
                assert list(answered["data"]["s"]) == [f"v{i}" for i in range(10)]
                assert reported == []
                outcome = before  # what the next query, which opens the path anew, meets
            expected = (changed_text(path) if outcome == "changed" else
                        f"EXEC_ERROR: Cannot read {str(path)!r}: No such file or directory")
            with pytest.raises(ServerError) as failed:
                client.query("q")
            assert str(failed.value) == expected
            assert client.is_connected()  # an answer, not a connection cut short
        assert server.errors == []
    assert reported == [expected.removeprefix("EXEC_ERROR: ")]


def test_a_file_left_as_it_was_is_served_again_and_again(tmp_path):
    path = tmp_path / "data.parquet"
    write(path, TABLE, "parquet")
    reported = []
    result = ArrowFileResult(str(path), rows_per_dataframe=ROWS, on_error=reported.append)
    with LocalProtocolServer() as server:
        server.set_default_reply(Reply(parts=result))
        with quorixproto.connect(f"http://{server.host}:{server.port}/") as client:
            for _ in range(3):
                with client.query_stream("q") as stream:
                    sizes = [len(part["data"]["n"]) for part in stream]
                assert sizes == [ROWS] * 5
    assert reported == []


# CSV bytes that are not UTF-8 text: the first bad byte and its offset in the file.
BLOCK = 1 << 20  # the reader's block: a sequence may be cut by the end of one
NOT_UTF8 = [
    pytest.param(b"name,n\ncaf\xe9,1\n", 0xE9, 10, id="latin-1 value"),
    pytest.param(b"n\xe4me\nx\n", 0xE4, 1, id="latin-1 column name"),
    pytest.param(b"\xff\xfen\x00\n\x00", 0xFF, 0, id="UTF-16"),
    pytest.param(b"s\ncaf\xc3\xa9 \xff\n", 0xFF, 8, id="after a character of two bytes"),
    pytest.param(b"s\n" + b"x" * (BLOCK - 4) + b"\xe2\x82" + b"x\n", 0xE2, BLOCK - 2,
                 id="a sequence cut by a block, then broken"),
    pytest.param(b"s\n" + b"x" * (BLOCK - 3) + "\u00e9".encode() + b"\xff\n", 0xFF, BLOCK + 1,
                 id="after a character cut by a block"),
    pytest.param(b"s\n" + b"x" * BLOCK + b"\xc3(\n", 0xC3, BLOCK + 2, id="in the second block"),
    pytest.param(b"s\nb\xe2\x82", 0xE2, 3, id="a sequence cut by the end of the file"),
]


@pytest.mark.parametrize("data, byte, offset", NOT_UTF8)
def test_a_csv_file_that_is_not_utf8_is_refused_naming_its_first_bad_byte(tmp_path, data, byte,
                                                                          offset):
    path = tmp_path / "t.csv"
    path.write_bytes(data)
    with pytest.raises(UnsupportedArrowData) as refused:
        ArrowFileResult(str(path))
    assert str(refused.value) == (f"File {str(path)!r} is not UTF-8 text (byte 0x{byte:02x} at "
                                  f"offset {offset})")

