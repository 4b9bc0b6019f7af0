"""on_progress= of query(), query_arrow() and query_stream(): what the callback is told (bytes,
rows, dataframes, elapsed; the last call's totals against the response the server sent), how
often, on which thread, and what its exceptions and its calls of the client do; the pools,
the asyncio client and the tqdm bar."""

import asyncio
import io
import sys
import threading
import types

import pytest

import quorixproto
from quorixproto import QuorixError, ServerError, _aio_loop, aio, display, progress
from quorixproto.testing import Reply, wire
from quorixproto.testing.encoder import INT64, STRING, Column, error_messages, response_messages

pytestmark = pytest.mark.usefixtures("clean_environment")

FRAMES = [[Column("n", INT64, list(range(40))), Column("s", STRING, [f"v{i}" * 5 for i in range(40)])],
          [Column("n", INT64, list(range(7))), Column("s", STRING, ["w"] * 7)],
          [Column("n", INT64, list(range(25))), Column("s", STRING, ["x" * 30] * 25)]]
ROWS = sum(len(frame[0].values) for frame in FRAMES)
REENTRY = ("This client is already running a query in this thread; it cannot be used again "
           "until that returns (a signal handler may call cancel() instead)")


def response(split=4) -> bytes:
    """The bytes of a response carrying FRAMES, each dataframe cut into several messages."""
    return wire.chunked_response(response_messages(*FRAMES, split=split, seed=3))


@pytest.fixture
def every_message(monkeypatch):
    """Progress calls at every message boundary (the least interval lowered to zero)."""
    monkeypatch.setattr(progress, "_INTERVAL", 0.0)


def read_query(client, on_progress):
    return len(client.query("q", on_progress=on_progress)["data"]["n"]), None


def read_query_arrow(client, on_progress):
    result = client.query_arrow("q", on_progress=on_progress)
    return result.num_rows, None


def read_stream(client, on_progress):
    with client.query_stream("q", on_progress=on_progress) as stream:
        return sum(len(dataframe["data"]["n"]) for dataframe in stream), stream


def read_stream_as_arrow(client, on_progress):
    pa = pytest.importorskip("pyarrow")
    stream = client.query_stream("q", on_progress=on_progress)
    return pa.RecordBatchReader.from_stream(stream).read_all().num_rows, stream


READS = {"query": read_query, "query_arrow": read_query_arrow, "query_stream": read_stream,
         "query_stream as Arrow": read_stream_as_arrow}


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
def test_the_figures_grow_and_end_at_the_response_s_totals(quorix_server, client, every_message,
                                                          read):
    sent = response()
    quorix_server.add_reply(sent)
    calls = []
    rows, _ = read(client, lambda *figures: calls.append(figures))
    assert rows == ROWS
    for figures in calls:
        assert [type(value) for value in figures] == [int, int, int, float]
    for before, after in zip(calls, calls[1:]):
        assert all(b <= a for b, a in zip(before, after)), (before, after)
    # Every byte the server sent, head and chunk framing included; every row and dataframe.
    assert calls[-1][:3] == (len(sent), ROWS, len(FRAMES))
    # A call between each two messages, at the least one per dataframe, and the last one.
    assert len(calls) > len(FRAMES) + 1
    assert calls[0][0] < len(sent)
    assert client.is_connected()


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
def test_without_a_callback_nothing_changes(quorix_server, client, read):
    quorix_server.add_reply(response())
    assert read(client, None)[0] == ROWS


@pytest.mark.parametrize("read", [read_query, read_query_arrow, read_stream],
                         ids=["query", "query_arrow", "query_stream"])
def test_calls_come_at_most_once_an_interval_and_a_last_time(quorix_server, client, read):
    # A slow, steady server: many messages over a fraction of a second (its pace is no
    # synchronisation: every assertion below holds however fast or slow it goes).
    sent = response(split="all")
    quorix_server.add_reply(Reply(sent, piece_size=max(1, len(sent) // 60),
                                  piece_interval=0.005))
    calls = []
    read(client, lambda *figures: calls.append(figures))
    assert calls[-1][0] == len(sent)
    elapsed = [figures[3] for figures in calls]
    # Each call but the last comes at least the interval after the one before (or the start).
    gaps = [later - earlier for earlier, later in zip([0.0, *elapsed[:-2]], elapsed[:-1])]
    # (Within a nanosecond: the clock counts whole nanoseconds, the figures are float seconds.)
    assert all(gap >= progress._INTERVAL - 1e-9 for gap in gaps), gaps
    assert len(calls) <= (elapsed[-1] + 1e-9) / progress._INTERVAL + 1


def test_the_calls_are_made_on_the_thread_that_runs_the_query(quorix_server, client,
                                                             every_message):
    quorix_server.add_reply(response())
    threads = set()
    worker = threading.Thread(
        target=lambda: client.query("q", on_progress=lambda *_: threads.add(
            threading.get_ident())))
    worker.start()
    worker.join(60)
    assert threads == {worker.ident}


class Stop(Exception):
    pass


def raising_on(call_wanted):
    def on_progress(*figures):
        if call_wanted(figures):
            raise Stop(figures)
    return on_progress


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
@pytest.mark.parametrize("when, connected_after", [("first call", False), ("last call", True)])
def test_a_callback_that_raises_ends_the_query_with_its_exception(quorix_server, client,
                                                                  every_message, read, when,
                                                                  connected_after):
    sent = response()
    quorix_server.add_reply(sent)
    # Only the last call has every byte: the calls between messages come before the last chunk.
    wanted = (lambda figures: True) if when == "first call" \
        else (lambda figures: figures[0] == len(sent))
    # An Arrow consumer gets the error's text through the Arrow stream interface.
    expected = (OSError, "Stop") if read is read_stream_as_arrow else (Stop, None)
    with pytest.raises(expected[0], match=expected[1]):
        read(client, raising_on(wanted))
    # Raised while the response was unread, it leaves the client disconnected, as cancel().
    assert client.is_connected() == connected_after
    if not connected_after:
        client.connect()
    quorix_server.add_reply(response())
    assert len(client.query("q")["data"]["n"]) == ROWS


@pytest.mark.parametrize("method", ["query", "query_arrow"])
def test_a_callback_that_calls_the_client_meets_the_re_entry_refusal(quorix_server, client,
                                                                    every_message, method):
    quorix_server.add_reply(response())
    refusals = []

    def calls_the_client(*figures):
        try:
            client.query("another")
        except QuorixError as error:
            refusals.append(str(error))
            raise

    with pytest.raises(QuorixError, match="already running a query"):
        getattr(client, method)("q", on_progress=calls_the_client)
    assert refusals == [REENTRY]
    assert len(quorix_server.requests) == 1  # the refused call sent nothing


def test_a_stream_s_reader_that_calls_the_client_meets_the_stream_s_refusal(quorix_server,
                                                                           client,
                                                                           every_message):
    quorix_server.add_reply(response())
    refusals = []

    def calls_the_client(bytes_read, rows, dataframes, elapsed):
        if rows < ROWS:
            with pytest.raises(QuorixError) as refused:
                client.query("another")
            refusals.append(str(refused.value))

    with client.query_stream("q", on_progress=calls_the_client) as stream:
        assert sum(len(dataframe["data"]["n"]) for dataframe in stream) == ROWS
    assert refusals and set(refusals) == {
        "This client has a query stream open in this thread; close the stream (or read it to "
        "its end) before using the client again"}


@pytest.mark.parametrize("use", ["next", "close"])
@pytest.mark.parametrize("call", ["between messages", "last call"])
def test_a_stream_s_callback_that_reads_or_closes_the_stream_is_refused(quorix_server, client,
                                                                       every_message, use,
                                                                       call):
    sent = response()
    quorix_server.add_reply(sent)
    stream = client.query_stream("q", on_progress=lambda *figures: (
        None if (figures[0] == len(sent)) != (call == "last call")
        else getattr(stream, "__next__" if use == "next" else "close")()))
    with pytest.raises(QuorixError) as refused, stream:
        for _ in stream:
            pass
    assert str(refused.value) == ("This query stream cannot be read or closed from its own "
                                  "on_progress callback")
    assert client.is_connected() == (call == "last call")


@pytest.mark.parametrize("method", ["query", "query_arrow", "query_stream"])
@pytest.mark.parametrize("callback", [42, "print"])
def test_a_callback_that_is_not_callable_is_refused_before_anything_is_sent(quorix_server,
                                                                            client, method,
                                                                            callback):
    with pytest.raises(TypeError) as refused:
        getattr(client, method)("q", on_progress=callback)
    assert str(refused.value) == (f"on_progress= takes a callable or None, not "
                                  f"{type(callback).__name__}")
    assert quorix_server.requests == []
    assert client.is_connected()


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
@pytest.mark.parametrize("succeeds", [True, False], ids=["succeeds", "fails"])
def test_the_last_call_comes_only_after_a_success(quorix_server, client, monkeypatch, read,
                                                  succeeds):
    # An interval no query reaches: the last call is the only one.
    monkeypatch.setattr(progress, "_INTERVAL", 1e9)
    sent = response() if succeeds else wire.chunked_response(error_messages(2, "bad syntax"))
    quorix_server.add_reply(sent)
    calls = []
    if succeeds:
        read(client, lambda *figures: calls.append(figures[:3]))
        assert calls == [(len(sent), ROWS, len(FRAMES))]
    else:
        with pytest.raises((ServerError, OSError), match="PARSE_ERROR: bad syntax"):
            read(client, lambda *figures: calls.append(figures[:3]))
        assert calls == []


def test_a_stream_left_early_makes_no_last_call(quorix_server, client, every_message):
    sent = response()
    quorix_server.add_reply(sent)
    calls = []
    with client.query_stream("q", on_progress=lambda *figures: calls.append(figures)) as stream:
        next(stream)
    assert calls and all(figures[0] < len(sent) for figures in calls)


# -- pools and asyncio -------------------------------------------------------------------------

POOL_READS = {
    "query": lambda pool, on_progress: len(pool.query("q", on_progress=on_progress)["data"]["n"]),
    "query_arrow": lambda pool, on_progress: pool.query_arrow(
        "q", on_progress=on_progress).num_rows,
}


@pytest.mark.parametrize("read", POOL_READS.values(), ids=POOL_READS.keys())
def test_the_pool_passes_the_callback_on(quorix_server, every_message, read):
    sent = response()
    quorix_server.add_reply(sent)
    calls = []
    with quorixproto.ClientPool(quorix_server.url) as pool:
        assert read(pool, lambda *figures: calls.append(figures)) == ROWS
    assert calls[-1][:3] == (len(sent), ROWS, len(FRAMES))


def test_a_pooled_client_s_stream_takes_a_callback(quorix_server, every_message):
    sent = response()
    quorix_server.add_reply(sent)
    calls = []
    with quorixproto.ClientPool(quorix_server.url) as pool, pool.client() as client:
        with client.query_stream("q", on_progress=lambda *f: calls.append(f)) as stream:
            assert sum(len(dataframe["data"]["n"]) for dataframe in stream) == ROWS
    assert calls[-1][:3] == (len(sent), ROWS, len(FRAMES))


ASYNC_READS = {
    "client query": lambda client, cb: client.query("q", on_progress=cb),
    "client query_arrow": lambda client, cb: client.query_arrow("q", on_progress=cb),
}


@pytest.mark.parametrize("read", ASYNC_READS.values(), ids=ASYNC_READS.keys())
@pytest.mark.parametrize("through_pool", [False, True], ids=["client", "pool"])
@pytest.mark.parametrize("decoded_on_worker", [False, True], ids=["on the loop", "on a worker"])
def test_asyncio_calls_the_callback_on_the_event_loop_before_the_result(quorix_server,
                                                                       every_message, read,
                                                                       through_pool,
                                                                       decoded_on_worker,
                                                                       monkeypatch):
    if decoded_on_worker:  # the response is handed to a worker once this much has arrived
        monkeypatch.setattr(_aio_loop, "LOOP_DECODE_BYTES", 64)
    sent = response()
    quorix_server.add_reply(sent)
    calls = []

    async def main():
        loop_thread = threading.get_ident()

        def on_progress(*figures):
            calls.append((threading.get_ident() == loop_thread, figures))

        if through_pool:
            async with aio.ClientPool(quorix_server.url) as pool:
                await read(pool, on_progress)
        else:
            async with aio.connect(quorix_server.url) as client:
                await read(client, on_progress)
        # The last call ran before the awaited query returned.
        return list(calls)

    seen = asyncio.run(main())
    assert seen and all(on_loop for on_loop, _ in seen)
    assert seen[-1][1][:3] == (len(sent), ROWS, len(FRAMES))
    # Between messages too, not only the last call.
    assert len(seen) > len(FRAMES) + 1


def test_asyncio_hands_a_callback_s_exception_to_the_loop_and_returns_the_result(
        quorix_server, every_message):
    quorix_server.add_reply(response())

    async def main():
        handled = []
        asyncio.get_running_loop().set_exception_handler(
            lambda loop, context: handled.append(context["exception"]))

        def raising(*figures):
            raise Stop(figures)

        async with aio.connect(quorix_server.url) as client:
            result = await client.query("q", on_progress=raising)
            return len(result["data"]["n"]), handled, client.is_connected()

    rows, handled, connected = asyncio.run(main())
    assert rows == ROWS and connected
    assert handled and all(isinstance(error, Stop) for error in handled)


def test_asyncio_refuses_a_callback_that_is_not_callable(quorix_server):
    async def main():
        async with aio.connect(quorix_server.url) as client:
            with pytest.raises(TypeError, match="on_progress= takes a callable or None"):
                await client.query("q", on_progress=3)

    asyncio.run(main())
    assert quorix_server.requests == []


# -- the tqdm bar ------------------------------------------------------------------------------

def test_the_tqdm_bar_counts_the_bytes_and_shows_rows_and_dataframes(quorix_server, client,
                                                                    every_message):
    pytest.importorskip("tqdm")
    sent = response()
    quorix_server.add_reply(sent)
    out = io.StringIO()
    with progress.tqdm(file=out, desc="people", mininterval=0) as bar:
        client.query_arrow("q", on_progress=bar)
        assert bar.bar.n == len(sent)
        assert bar.bar.unit == "B"
    text = out.getvalue()
    assert "people" in text
    assert f"{ROWS} rows, {len(FRAMES)} dataframes" in text


def test_the_tqdm_bar_names_its_extra_without_tqdm(monkeypatch):
    import importlib

    real = importlib.import_module

    def without_tqdm(name, *args):
        if name.startswith("tqdm"):
            raise ImportError(f"No module named {name!r}")
        return real(name, *args)

    monkeypatch.setattr(importlib, "import_module", without_tqdm)
    with pytest.raises(ImportError, match=r"pip install 'quorixproto\[progress\]'"):
        progress.tqdm()


# -- the notebook line -------------------------------------------------------------------------

@pytest.mark.parametrize("figures, line", [
    ((0, 0, 0, 0.0), "0 rows · 0 dataframes · 0 B · - · 0.0 s"),
    ((999, 1, 1, 1.0), "1 row · 1 dataframe · 999 B · 999 B/s · 1.0 s"),
    ((45_600_000, 1_200, 3, 3.8), "1,200 rows · 3 dataframes · 45.6 MB · 12.0 MB/s · 3.8 s"),
    ((2_500_000_000_000_000_000, 10**9, 12_345, 2.0),
     "1,000,000,000 rows · 12,345 dataframes · 2500.0 PB · 1250.0 PB/s · 2.0 s"),
])
def test_the_progress_line_reads(figures, line):
    assert display.progress_text(*figures) == line
    assert display.progress_html(*figures) == (
        f'<div class="quorixproto-progress"><b>reading</b>: {line}</div>')


class FakeDisplay:
    """IPython.display as the notebook callback uses it: HTML objects, display() with a display
    id returning a handle, the handle's update()."""

    def __init__(self):
        self.shown = []  # ("display" | "update", html)

    def module(self):
        fake = types.ModuleType("IPython.display")
        fake.HTML = lambda text: ("HTML", text)
        owner = self

        class Handle:
            def update(self, obj):
                owner.shown.append(("update", obj[1]))

        def show(obj, display_id=False):
            assert display_id is True
            owner.shown.append(("display", obj[1]))
            return Handle()
        fake.display = show
        return fake


def test_the_notebook_line_is_shown_once_and_updated_in_place(quorix_server, client,
                                                              every_message, monkeypatch):
    fake = FakeDisplay()
    monkeypatch.setitem(sys.modules, "IPython", types.ModuleType("IPython"))
    monkeypatch.setitem(sys.modules, "IPython.display", fake.module())
    sent = response()
    quorix_server.add_reply(sent)
    calls = []

    def both(*figures):
        calls.append(figures)
        line(*figures)

    line = progress.notebook()
    client.query("q", on_progress=both)
    assert [kind for kind, _ in fake.shown] == ["display"] + ["update"] * (len(calls) - 1)
    assert fake.shown[-1][1] == display.progress_html(*calls[-1])
    assert f"{ROWS} rows · {len(FRAMES)} dataframes" in fake.shown[-1][1]


def test_the_notebook_line_needs_ipython(monkeypatch):
    monkeypatch.setitem(sys.modules, "IPython", None)
    monkeypatch.setitem(sys.modules, "IPython.display", None)
    with pytest.raises(ImportError, match="quorixproto.progress.notebook needs IPython"):
        progress.notebook()
