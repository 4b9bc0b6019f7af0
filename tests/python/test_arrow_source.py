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

from quorixproto.testing import arrow_source  # noqa: E402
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


def assert_intact(answered) -> None:
    assert list(answered["data"]["n"]) == list(range(10))
    assert list(answered["data"]["s"]) == [f"v{i}" for i in range(10)]


def reads_counted(monkeypatch) -> list[None]:
    """Makes every read of a served file's batches append to the list returned."""
    reads: list[None] = []
    read_batches = arrow_source.read_batches

    def counted(*args, **kwargs):
        reads.append(None)
        return read_batches(*args, **kwargs)

    monkeypatch.setattr(arrow_source, "read_batches", counted)
    return reads


KEEP = 1 << 30  # keep_encoded_bytes far above any response here


@pytest.mark.parametrize("kind", EXTENSIONS)
@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("when", ["before the query", "after the first dataframe"])
@pytest.mark.parametrize("kept", [False, True], ids=["read anew", "kept encoded"])
def test_a_served_file_that_changes_is_answered_with_an_error_saying_so(tmp_path, monkeypatch,
                                                                        kind, change, when,
                                                                        kept):
    """Also when the response is kept encoded (sent from memory after a first query), whose
    queries then never read the file."""
    path = tmp_path / f"data{EXTENSIONS[kind]}"
    write(path, TABLE, kind)
    reported = []
    result = ArrowFileResult(str(path), rows_per_dataframe=ROWS, on_error=reported.append,
                             keep_encoded_bytes=KEEP if kept else 0)
    assert result.num_rows == 10
    make_change, before, during = CHANGES[change]
    outcome = before if when == "before the query" else during
    with LocalProtocolServer() as server:
        server.set_default_reply(Reply(parts=result))
        with quorixproto.connect(f"http://{server.host}:{server.port}/") as client:
            if kept:
                reads = reads_counted(monkeypatch)
                assert_intact(client.query("q"))
                assert len(reads) == 1
            if when == "before the query":
                make_change(path, kind)
            else:
                server.add_reply(Reply(parts=changing_after_first_dataframe(
                    result, lambda: make_change(path, kind))))
            if outcome == "intact":
                assert_intact(client.query("q"))
                assert reported == []
                outcome = before  # what the next query, which opens the path anew, meets
            expected = (changed_text(path) if outcome == "changed" else
                        f"EXEC_ERROR: Cannot read {str(path)!r}: No such file or directory")
            with pytest.raises(ServerError) as failed:
                client.query("q")
            assert str(failed.value) == expected
            assert client.is_connected()  # an answer, not a connection cut short
            if kept:
                assert len(reads) == 1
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


def first_two_parts_only(result: ArrowFileResult, expected: bytes) -> None:
    """A call of ``result`` whose response ends after its first dataframe (its connection
    gone)."""
    made = result()
    next(made), next(made)
    made.close()


def one_call_inside_another(result: ArrowFileResult, expected: bytes) -> None:
    """A call of ``result`` made, whole, while another is after its first dataframe; the other
    then goes on to its end."""
    first = result()
    start = [next(first), next(first)]
    assert b"".join(result()) == expected
    assert b"".join([*start, *first]) == expected


def one_whole_call(result: ArrowFileResult, expected: bytes) -> None:
    assert b"".join(result()) == expected


# Responses of a result made with keep_encoded_bytes: the limit (from the bytes of the file's
# dataframes), the calls made before the ones counted, and how many of three calls after those
# read the file.
KEPT_CASES = {
    "kept: read once": (lambda dataframes: KEEP, one_whole_call, 0),
    "a limit just large enough": (lambda dataframes: dataframes, one_whole_call, 0),
    "a limit one byte short: read every time": (lambda dataframes: dataframes - 1,
                                                one_whole_call, 3),
    "a call ended early leaves the keeping to the next": (lambda dataframes: KEEP,
                                                          first_two_parts_only, 1),
    "a call inside the keeping one": (lambda dataframes: KEEP, one_call_inside_another, 0),
}


@pytest.mark.parametrize("kind", EXTENSIONS)
@pytest.mark.parametrize("case", KEPT_CASES)
def test_a_response_kept_encoded_is_the_response_read_anew(tmp_path, monkeypatch, kind, case):
    path = tmp_path / f"data{EXTENSIONS[kind]}"
    write(path, TABLE, kind)
    anew = list(ArrowFileResult(str(path), rows_per_dataframe=ROWS)())
    expected = b"".join(anew)
    dataframes = sum(len(part) for part in anew[1:-1])  # all but the head and the end
    limit, before, reading = KEPT_CASES[case]
    result = ArrowFileResult(str(path), rows_per_dataframe=ROWS,
                             keep_encoded_bytes=limit(dataframes))
    before(result, expected)
    reads = reads_counted(monkeypatch)
    assert [b"".join(result()) for _ in range(3)] == [expected] * 3
    assert len(reads) == reading


@pytest.mark.parametrize("kind", EXTENSIONS)
@pytest.mark.parametrize("change", ["truncated", "rewritten in place", "same size, later time"])
def test_a_kept_response_stops_where_one_read_anew_stops_when_the_file_changes(tmp_path, kind,
                                                                               change):
    """After the first dataframe: the error, and not the other dataframes before it."""
    path = tmp_path / f"data{EXTENSIONS[kind]}"
    sent = {}
    for keep in (0, KEEP):
        write(path, TABLE, kind)
        result = ArrowFileResult(str(path), rows_per_dataframe=ROWS, keep_encoded_bytes=keep)
        if keep:
            b"".join(result())  # the call that keeps the response
        made = result()
        start = [next(made), next(made)]
        CHANGES[change][0](path, kind)
        sent[keep] = [*start, *made]
    assert len(sent[0]) == 3  # the head and header, one dataframe, the error
    assert changed_text(path).removeprefix("EXEC_ERROR: ").encode() in sent[0][2]
    assert sent[KEEP] == sent[0]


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

