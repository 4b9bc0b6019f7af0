"""query_stream: a response read one dataframe at a time, as dictionaries or as an Arrow stream;
leaving it early disconnects, errors arrive as query()'s, memory stays within one dataframe."""

import threading

import pytest

import subprocess
import sys
import textwrap

from quorixproto import ProtocolError, QuorixError, ResultTooLargeError, ServerError
from quorixproto.testing import LocalProtocolServer, Reply, wire
from quorixproto.testing.encoder import (
    EMBEDDING, INT64, LIST, LIST_ELEMENT, STRING, Column, Constant, MessageType,
    assert_result_equal, end_payload, error_messages, example_columns, expected_result,
    header_payload, response_messages,
)

from wide_result_probe import WIDE_FAMILIES, read_in_fresh_process

FRAMES = [[Column("n", INT64, [1, 2]), Column("s", STRING, ["a", None], optional=True)],
          [Column("n", INT64, [3]), Column("s", STRING, ["c"], optional=True)],
          [Column("n", INT64, []), Column("s", STRING, [], optional=True)]]


# A bound on joining a reader thread: never a means of synchronisation, only a way for a broken
# stream to fail its test instead of hanging the suite.
SAFETY_NET_SECONDS = 60


def without_time(result: dict) -> dict:
    return {key: value for key, value in result.items() if key != "time"}


def test_iterating_yields_each_dataframe_as_query_would_return_it(quorix_server, client):
    quorix_server.add_result(*FRAMES, split=3)
    with client.query_stream("q") as stream:
        got = list(stream)
    assert len(got) == len(FRAMES)
    for result, frame in zip(got, FRAMES):
        assert_result_equal(result, without_time(expected_result(frame)))
    assert client.is_connected()
    quorix_server.add_result(FRAMES[0])
    client.query("q")  # the client is free again


def test_the_arrow_stream_gives_the_batches_of_query_arrow(quorix_server, client):
    pa = pytest.importorskip("pyarrow")
    frame = example_columns(convertible_only=True)
    quorix_server.add_result(frame, frame, split="all")
    quorix_server.add_result(frame, frame, split="all")
    expected = client.query_arrow("q").to_arrow()
    reader = pa.RecordBatchReader.from_stream(client.query_stream("q"))
    table = reader.read_all()
    assert table.to_pylist() == expected.to_pylist()
    # A stream fixes its schema from its first dataframe: embeddings as list<float32>.
    assert table.schema.field("embedding_vector").type == pa.list_(pa.float32())
    assert client.is_connected()


@pytest.mark.parametrize("leave", ["break", "close", "garbage", "exception"])
def test_leaving_a_stream_early_disconnects(quorix_server, client, leave):
    quorix_server.add_result(*FRAMES)
    stream = client.query_stream("q")
    if leave == "break":
        with stream:
            for _ in stream:
                break
    elif leave == "close":
        stream.close()
    elif leave == "garbage":
        del stream
    else:
        with pytest.raises(KeyError), stream:
            next(stream)
            raise KeyError("caller's own error")
    assert not client.is_connected()
    client.connect()
    quorix_server.add_result(FRAMES[0])
    assert_result_equal(client.query("q"), expected_result(FRAMES[0]))


def test_the_client_is_refused_in_the_thread_of_an_open_stream(quorix_server, client):
    quorix_server.add_result(*FRAMES)
    with client.query_stream("q") as stream:
        with pytest.raises(QuorixError, match="^This client has a query stream open in this "
                                              "thread; close the stream"):
            client.query("q")
        assert len(list(stream)) == len(FRAMES)  # the stream itself goes on


TRUNCATED = [(MessageType.CHUNK_HEADER, header_payload([Column("n", INT64, [])])),
             (MessageType.CHUNK_DATA, b"\x01\x00\x00\x00" + bytes(8)),
             (MessageType.CHUNK_END, b""),
             (MessageType.CHUNK_DATA, b"\x05\x00\x00\x00" + bytes(8)),
             (MessageType.CHUNK_END, b""), (MessageType.END, end_payload(0))]


@pytest.mark.parametrize("messages, yielded, error, text", [
    (response_messages(FRAMES[0]) [:-1] + error_messages(5, "out of memory")
     + [(MessageType.END, end_payload(0))], 1, ServerError, "^EXEC_ERROR: out of memory$"),
    (TRUNCATED, 1, ProtocolError, "^Dataframe ended before its data was complete"),
], ids=["server error after a dataframe", "second dataframe cut short"])
def test_errors_mid_stream_raise_the_classes_of_query(quorix_server, client, messages, yielded,
                                                      error, text):
    quorix_server.add_reply(Reply(wire.chunked_response(messages)))
    stream = client.query_stream("q")
    got = []
    with pytest.raises(error, match=text):
        for dataframe in stream:
            got.append(dataframe)
    assert len(got) == yielded
    assert list(stream) == []  # ended
    assert client.is_connected() == (error is ServerError)


def test_a_refused_query_raises_at_once(quorix_server, client):
    quorix_server.add_reply(Reply(wire.chunked_response(error_messages(2, "bad syntax"))))
    with pytest.raises(ServerError, match="^PARSE_ERROR: bad syntax$"):
        client.query_stream("q")
    assert client.is_connected()
    quorix_server.add_result(FRAMES[0])
    client.query("q")


def test_arrow_export_is_once_and_later_dataframes_must_fit_the_schema(quorix_server, client):
    pa = pytest.importorskip("pyarrow")
    quorix_server.add_result([Column("l", LIST_ELEMENT, [[1]])],
                             [Column("l", LIST_ELEMENT, [["a"]])])
    stream = client.query_stream("q")
    reader = pa.RecordBatchReader.from_stream(stream)
    assert reader.read_next_batch().to_pylist() == [{"l": [1]}]
    # Once a batch has been read, another export would miss it.
    with pytest.raises(QuorixError, match="already been exported"):
        stream.__arrow_c_stream__()
    with pytest.raises(Exception, match="Column 'l' of a later dataframe holds list values of "
                                        "types that the stream's schema, fixed by its first "
                                        "dataframe, cannot hold"):
        reader.read_next_batch()
    assert not client.is_connected()


# A stream's batches are made by one builder, whose column plan its first dataframe fixes; yet
# each batch repeats its own dataframe's constants (the value storage the first one viewed is
# released between dataframes).
@pytest.mark.parametrize("frames, column, values", [
    ([[Column("n", INT64, [1]), Constant("c", STRING, "a")],
      [Column("n", INT64, [2, 3]), Constant("c", STRING, "bc")]], "c", ["a", "bc", "bc"]),
    ([[Column("n", INT64, [1]), Constant("c", EMBEDDING, [1.5])],
      [Column("n", INT64, [2]), Constant("c", EMBEDDING, [2.5, 3.5])]], "c", [[1.5], [2.5, 3.5]]),
    ([[Column("n", INT64, [1]), Constant("c", LIST, [1, 2])],
      [Column("n", INT64, [2, 3]), Constant("c", LIST, [3])]], "c", [[1, 2], [3], [3]]),
    ([[Column("n", INT64, [1]), Constant("c", INT64, 5)],
      [Column("n", INT64, []), Constant("c", INT64, 6)],
      [Column("n", INT64, [2, 3]), Constant("c", INT64, 7)]], "c", [5, 7, 7]),
], ids=["string constant", "embedding constant", "list constant", "int64, past no rows"])
def test_each_batch_of_a_stream_repeats_its_own_dataframes_constants(quorix_server, client,
                                                                     frames, column, values):
    pa = pytest.importorskip("pyarrow")
    quorix_server.add_result(*frames)
    table = pa.RecordBatchReader.from_stream(client.query_stream("q")).read_all()
    table.validate(full=True)
    assert table.column(column).to_pylist() == values
    assert client.is_connected()


def test_a_stream_read_by_threads_hands_each_dataframe_to_one_of_them(quorix_server, client):
    frames = [[Column("n", INT64, [i] * 100)] for i in range(40)]
    quorix_server.add_result(*frames)
    stream = client.query_stream("q")
    seen, failures = [], []

    def read():
        try:
            for dataframe in stream:
                seen.append(int(dataframe["data"]["n"][0]))
        except BaseException as error:  # reported below
            failures.append(error)

    threads = [threading.Thread(target=read) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(SAFETY_NET_SECONDS)
    assert not any(thread.is_alive() for thread in threads), "a reader hung"
    assert failures == []
    assert sorted(seen) == list(range(40))
    assert client.is_connected()


def test_closing_from_another_thread_ends_a_waiting_read(quorix_server, client):
    messages = response_messages(FRAMES[0], FRAMES[1])
    through_first = [m for m, _ in messages].index(MessageType.CHUNK_END) + 1
    first_dataframe = wire.response_head() + wire.chunked_body(
        wire.messages(messages[:through_first]), last=False)
    # The first dataframe (which query_stream() reads ahead), then nothing until resume().
    quorix_server.add_reply(Reply(wire.chunked_response(messages),
                                  pause_after=len(first_dataframe)))
    stream = client.query_stream("q")
    outcome = []

    def read():
        try:
            outcome.append(len(list(stream)))
        except QuorixError as error:
            outcome.append(type(error).__name__)

    reader = threading.Thread(target=read)
    reader.start()
    stream.close()
    reader.join(SAFETY_NET_SECONDS)
    quorix_server.resume()
    assert not reader.is_alive(), "close() did not end the waiting read"
    assert outcome[0] in (0, 1, "QueryCancelled")  # depends on when close() came
    assert not client.is_connected()


def test_a_stream_read_as_arrow_cannot_also_be_iterated(quorix_server, client):
    pa = pytest.importorskip("pyarrow")
    quorix_server.add_result(*FRAMES)
    stream = client.query_stream("q")
    reader = pa.RecordBatchReader.from_stream(stream)
    with pytest.raises(QuorixError, match="^This query stream is being read as an Arrow stream; "
                                          "it cannot also be iterated$"):
        next(stream)
    assert reader.read_all().num_rows == 3


def rss_mib() -> float:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096 / 2**20


@pytest.mark.resident_memory
@pytest.mark.parametrize("arrow", [False, True], ids=["dictionaries", "arrow"])
def test_memory_stays_within_a_dataframe_over_a_long_stream(arrow):
    """60 dataframes of 1.5 MB of strings, embeddings and list values (90 MB in all): growth
    past the first dataframes stays far below the response (values are released between
    dataframes; kept, the embeddings alone would add 54 MB)."""
    if arrow:
        pa = pytest.importorskip("pyarrow")
    frame = [Column("s", STRING, ["x" * 250] * 1000), Column("n", INT64, list(range(1000))),
             Column("e", EMBEDDING, [[0.5] * 256] * 1000),
             Column("l", LIST_ELEMENT, [["y" * 250]] * 1000)]
    header = (MessageType.CHUNK_HEADER, header_payload(frame))
    body = response_messages(frame)[1:-1]  # one dataframe's data and its end
    messages = [header] + body * 60 + [(MessageType.END, end_payload(0))]
    with LocalProtocolServer(mode="process") as server:
        server.add_reply(Reply(wire.chunked_response(messages)))
        del messages, body
        from quorixproto import QuorixProtoClient
        client = QuorixProtoClient(server.host, server.port)
        client.connect()
        stream = client.query_stream("q")
        samples = []
        if arrow:
            reader = pa.RecordBatchReader.from_stream(stream)
            for index, batch in enumerate(reader):
                assert batch.num_rows == 1000
                if index in (5, 59):
                    samples.append(rss_mib())
        else:
            for index, dataframe in enumerate(stream):
                assert len(dataframe["data"]["s"]) == 1000
                if index in (5, 59):
                    samples.append(rss_mib())
        assert samples[1] - samples[0] < 20, samples


WIDE_STREAM_LIMIT_MIB = 32


@pytest.mark.resident_memory
def test_a_long_stream_of_wide_batches_reuses_its_memory(quorix_server):
    """500 batches of 5,000 String columns, each dropped by the reader at once: the peak stays
    within twice the per-dataframe limit (and 16 MiB), and once the stream is closed the process
    is back within 16 MiB of where it began (the batches' many small blocks are given back)."""
    pytest.importorskip("pyarrow")
    frame = [WIDE_FAMILIES["String"](f"c{i}", 1) for i in range(5_000)]
    header = (MessageType.CHUNK_HEADER, header_payload(frame))
    body = response_messages(frame)[1:-1]  # one dataframe's data and its end
    quorix_server.add_reply(Reply(wire.chunked_response(
        [header] + body * 500 + [(MessageType.END, end_payload(0))])))
    figures = read_in_fresh_process(quorix_server, "stream_arrow", WIDE_STREAM_LIMIT_MIB)
    assert figures["outcome"] == "ok", figures
    assert figures["peak"] <= (2 * WIDE_STREAM_LIMIT_MIB + 16) * 2**20, figures
    assert figures["after"] <= 16 * 2**20, figures


def read_stream(client, how: str):
    """The stream of "q" read to its end: as dictionaries, or as an Arrow table's rows (list
    values of several types as unions, whose rows are the plain values)."""
    pa = pytest.importorskip("pyarrow") if how == "arrow" else None
    stream = client.query_stream("q", mixed_lists="union")
    if how == "iterate":
        return [without_time(dataframe) for dataframe in stream]
    table = pa.RecordBatchReader.from_stream(stream).read_all()
    table.validate(full=True)
    return table.to_pylist()


CONSTANTS = [Column("n", INT64, [1, 2]), Constant("e", EMBEDDING, [1.5, 2.5]),
             Constant("l", LIST, [1, "x", [2.5]]), Constant("s", STRING, "text")]


@pytest.mark.parametrize("how", ["iterate", "arrow"])
def test_empty_later_dataframes_never_reach_the_values_released_before_them(quorix_server,
                                                                              client, how):
    """Dataframes with no data at all (CHUNK_END right after CHUNK_END) after one whose
    constants view the value storage that the stream releases between dataframes."""
    first = response_messages(CONSTANTS, time=None)
    empty = [(MessageType.CHUNK_END, b"")]
    messages = first + empty * 2 + response_messages(CONSTANTS)[1:]
    quorix_server.add_reply(Reply(wire.chunked_response(messages)))
    got = read_stream(client, how)
    one = expected_result(CONSTANTS)["data"]
    if how == "iterate":
        assert len(got) == 4
        for dataframe in (got[0], got[3]):
            assert_result_equal(dataframe, without_time(expected_result(CONSTANTS)))
        for dataframe in got[1:3]:
            assert {name: len(values) for name, values in dataframe["data"].items()} == \
                dict.fromkeys(one, 0)
    else:
        assert [row["n"] for row in got] == [1, 2, 1, 2]
        assert [row["l"] for row in got] == [[1, "x", [2.5]]] * 4
    assert client.is_connected()


@pytest.mark.parametrize("how", ["iterate", "arrow"])
def test_a_response_without_a_dataframe_is_an_empty_stream(quorix_server, client, how):
    quorix_server.add_reply(Reply(wire.chunked_response([])))
    assert read_stream(client, how) == []
    assert client.is_connected()
    quorix_server.add_result(FRAMES[0])
    client.query("q")


@pytest.mark.parametrize("how", ["iterate", "arrow"])
def test_the_result_limit_applies_to_each_dataframe_of_a_stream(quorix_server, client, how):
    """200 dataframes of 20 KB pass a limit of 1 MiB; one dataframe beyond it fails."""
    small = [Column("s", STRING, ["x" * 200] * 100)]
    quorix_server.add_result(*[small] * 200)
    client.set_max_result_bytes(2**20)
    assert len(read_stream(client, how)) == (200 if how == "iterate" else 20000)
    quorix_server.add_result(small, [Column("s", STRING, ["x" * 2**16] * 20)])
    # An Arrow consumer raises its own class for the stream's error, with its text.
    with pytest.raises(ResultTooLargeError if how == "iterate" else OSError,
                       match="^Result too large: "):
        read_stream(client, how)
    assert not client.is_connected()


LEFT_AT_EXIT = """
import sys
import quorixproto
from quorixproto.testing import LocalProtocolServer
from quorixproto.testing.encoder import INT64, Column

server = LocalProtocolServer().start()
client = quorixproto.connect(server.host, server.port)
server.add_result([Column("n", INT64, [1, 2])], [Column("n", INT64, [3])])
stream = client.query_stream("q")
if sys.argv[1] == "read":
    rows = [dataframe for dataframe in stream]
elif sys.argv[1] == "error":
    for dataframe in stream:
        raise KeyError("the script's own error")
"""


@pytest.mark.parametrize("leave", ["open", "read", "error"])
def test_a_stream_left_at_exit_ends_the_interpreter_cleanly(tmp_path, leave):
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent(LEFT_AT_EXIT))
    done = subprocess.run([sys.executable, str(script), leave], capture_output=True, text=True,
                          timeout=SAFETY_NET_SECONDS)
    assert done.returncode == (1 if leave == "error" else 0), done.stderr
    assert "leaked" not in done.stderr and "reference counting" not in done.stderr, done.stderr


def test_a_thread_that_reads_another_threads_stream_is_refused_at_once(quorix_server, client):
    quorix_server.add_result(*FRAMES)
    stream = client.query_stream("q")
    outcome = []

    def read_then_query():
        next(stream)
        try:
            client.query("q")
        except QuorixError as error:
            outcome.append(str(error))

    reader = threading.Thread(target=read_then_query)
    reader.start()
    reader.join(SAFETY_NET_SECONDS)
    assert not reader.is_alive(), "the reader waited for its own stream"
    assert outcome == ["This client has a query stream open that this thread reads; close the "
                       "stream (or read it to its end) before using the client again"]
    assert len(list(stream)) == len(FRAMES) - 1
    quorix_server.add_result(FRAMES[0])
    client.query("q")  # free again, for every thread


def test_a_new_thread_is_not_taken_for_the_ended_thread_that_opened_a_stream(quorix_server,
                                                                            client):
    """Thread ids are reused: the thread that opened the stream has ended, and a new thread
    (often with its id) waits for the stream like any other thread instead of being refused."""
    quorix_server.add_result(*FRAMES)
    streams = []
    opener = threading.Thread(target=lambda: streams.append(client.query_stream("q")))
    opener.start()
    opener.join(SAFETY_NET_SECONDS)
    outcome = []

    def set_graph():
        try:
            client.set_graph_name("other")
            outcome.append("done")
        except QuorixError as error:
            outcome.append(str(error))

    waiter = threading.Thread(target=set_graph)
    waiter.start()
    # Not a synchronisation: a refusal would come at once, before the stream is closed.
    waiter.join(0.2)
    streams[0].close()
    waiter.join(SAFETY_NET_SECONDS)
    assert outcome == ["done"]


def test_a_stream_can_be_handed_to_duckdb_directly(quorix_server, client):
    """DuckDB asks for the stream twice (for its schema, then to scan it): a second export is
    allowed while no batch has been read, and the first batch is read only once."""
    duckdb = pytest.importorskip("duckdb")
    quorix_server.add_result(*FRAMES)
    stream = client.query_stream("q")
    rows = duckdb.sql("SELECT n, s FROM stream ORDER BY n").fetchall()
    assert rows == [(1, "a"), (2, None), (3, "c")]
    assert client.is_connected()


def test_every_export_before_the_first_read_sees_the_whole_stream(quorix_server, client):
    pa = pytest.importorskip("pyarrow")
    quorix_server.add_result(*FRAMES)
    stream = client.query_stream("q")
    first = pa.RecordBatchReader.from_stream(stream)
    second = pa.RecordBatchReader.from_stream(stream)
    assert first.schema == second.schema
    assert second.read_all().column("n").to_pylist() == [1, 2, 3]


@pytest.mark.parametrize("how", ["iterate", "arrow"])
def test_a_streams_limit_counts_what_each_dataframe_becomes(quorix_server, client, how):
    """A 100 KB constant over 5,000 rows: one repeated str object per row as dictionaries,
    500 MB of repeated characters as an Arrow batch, refused before they are made."""
    frame = [Column("n", INT64, list(range(5000))), Constant("s", STRING, "x" * 100_000)]
    quorix_server.add_result(frame, frame)
    client.set_max_result_bytes(50 * 2**20)
    if how == "iterate":
        got = read_stream(client, how)
        assert [len(dataframe["data"]["s"]) for dataframe in got] == [5000, 5000]
        assert client.is_connected()
        return
    with pytest.raises(OSError, match="^Result too large: "):
        read_stream(client, how)
    assert not client.is_connected()


def test_the_stream_class_is_also_in_the_arrow_module():
    import quorixproto.arrow
    import quorixproto.stream
    assert quorixproto.arrow.QueryStream is quorixproto.stream.QueryStream
