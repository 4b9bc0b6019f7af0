"""The local protocol server in both of its modes, its pauses and slow replies, and the size of
the messages its encoder makes.

Requests are written and replies read over plain sockets (Python's own TLS sockets for the
server that speaks TLS), so the server is tested on its own, whichever client is installed. Only
the end-to-end check of a large result uses the client, and against the child-process mode,
which works whether or not the client holds the GIL while it waits.
"""

import bisect
import contextlib
import itertools
import os
import pathlib
import functools
import select
import signal
import socket
import ssl
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
import trustme

import quorixproto
import quorixproto.testing
from quorixproto.testing import LocalProtocolServer, Reply, ThreadedProtocolServer, wire
from quorixproto.testing.encoder import (
    DEFAULT_MAX_MESSAGE_BYTES, ENTITY_LIST, INT64, STRING, Column, EncoderInputError, MessageType,
    data_stream, error_messages, example_columns, expected_result, assert_result_equal, node,
    QueryStatus, response_messages,
)

MODES = ["thread", "process"]
DATA = b"0123456789abcdefghij"
REQUEST = b"POST /query HTTP/1.1\r\nHost: local\r\nContent-Length: 5\r\n\r\nhello"
# Upper bound for a read from the server; reaching it means the test failed.
READ_LIMIT_SECONDS = 30.0
SRC = pathlib.Path(quorixproto.testing.__file__).resolve().parents[2]

# The TLS server's certificate, and the context of the Python client that trusts it.
CA = trustme.CA()
CERTIFICATE = CA.issue_cert("localhost")
CLIENT_TLS = ssl.create_default_context()
CA.configure_trust(CLIENT_TLS)


def server_tls() -> ssl.SSLContext:
    """The TLS server's context. It sends no TLS 1.3 session tickets, so that after the
    handshake the connection carries replies only and a silent server reads as silent."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    CERTIFICATE.configure_cert(context)
    context.num_tickets = 0
    return context


@pytest.fixture(params=[*MODES, "thread+tls"])
def server(request):
    tls = server_tls() if request.param == "thread+tls" else None
    with LocalProtocolServer(mode=request.param.removesuffix("+tls"), tls=tls) as server:
        yield server


# -- talking to the server over a plain socket -------------------------------------------------

def connect(server) -> socket.socket:
    """A connection to the server; through TLS (handshake made) when the server speaks it."""
    sock = socket.create_connection((server.host, int(server.port)), timeout=READ_LIMIT_SECONDS)
    if getattr(server, "tls", None) is None:
        return sock
    return CLIENT_TLS.wrap_socket(sock, server_hostname="localhost")


def read_at_least(sock: socket.socket, count: int) -> bytes:
    """Reads in large steps until ``count`` bytes have come; more may come with the last step,
    so a server that sends too much is caught by comparing the result."""
    data = b""
    while len(data) < count:
        piece = sock.recv(65536)
        if not piece:
            break
        data += piece
    return data


def read_to_end(sock: socket.socket) -> bytes:
    data = b""
    while piece := sock.recv(65536):
        data += piece
    return data


def nothing_readable(sock: socket.socket) -> bool:
    """True when neither data nor the end of the connection is waiting to be read."""
    if isinstance(sock, ssl.SSLSocket) and sock.pending():
        return False
    readable, _, _ = select.select([sock], [], [], 0)
    return not readable


# -- both modes serve and record alike ---------------------------------------------------------

FRAME = [Column("a", INT64, [1, -2])]

SCRIPTS = {
    "add_reply": (lambda s: s.add_reply(b"abc"), b"abc"),
    "add_reply Reply": (lambda s: s.add_reply(Reply(DATA, piece_size=3)), DATA),
    "add_result": (lambda s: s.add_result(FRAME, time=1.5),
                   wire.chunked_response(response_messages(FRAME, time=1.5))),
    "add_error": (lambda s: s.add_error(2, "bad syntax"),
                  wire.chunked_response(error_messages(2, "bad syntax"))),
    "set_default_reply": (lambda s: s.set_default_reply(b"default"), b"default"),
    "Reply parts": (lambda s: s.add_reply(Reply(b"abc", parts=functools.partial(tuple, [b"de",
                                                                                     b"f"]))),
                    b"abcdef"),
}


def unscripted(query: str) -> bytes:
    """The server's answer to a request for which nothing is scripted: a failed query."""
    return wire.chunked_response(error_messages(
        QueryStatus.EXEC_ERROR,
        f"No reply was scripted for the query {query!r}: add one with add_result() or "
        "add_reply(), or set one for every query with set_default_reply()"))


def failing_parts():
    yield b"first part"
    raise ValueError("the second part cannot be made")


def test_an_unknown_mode_is_refused():
    with pytest.raises(ValueError, match="'fork'"):
        LocalProtocolServer(mode="fork")


def test_tls_is_refused_in_process_mode():
    with pytest.raises(ValueError, match="^tls= needs mode='thread'"):
        LocalProtocolServer(mode="process", tls=server_tls())


@pytest.mark.parametrize("script, expected", SCRIPTS.values(), ids=SCRIPTS.keys())
def test_serves_the_scripted_reply_and_records_the_request(server, script, expected):
    script(server)
    with connect(server) as sock:
        sock.sendall(REQUEST)
        assert read_at_least(sock, len(expected)) == expected
    request = server.wait_for_requests(1)[0]
    assert request.raw == REQUEST
    assert request.request_line == b"POST /query HTTP/1.1"
    assert request.headers == [(b"Host", b"local"), (b"Content-Length", b"5")]
    assert request.body == b"hello"
    assert server.requests == [request]


def test_reset_forgets_script_and_records_and_closes_connections(server):
    server.add_reply(b"first", b"never sent")
    server.set_default_reply(b"default")
    with connect(server) as old:
        old.sendall(REQUEST)
        assert read_at_least(old, 5) == b"first"
        server.reset()
        assert read_to_end(old) == b""
    assert server.requests == [] and server.wait_for_connections(0) == []
    with connect(server) as new:
        new.sendall(REQUEST)
        expected = unscripted("hello")
        assert read_at_least(new, len(expected)) == expected, \
            "no reply is scripted any more, not even a default"
    assert len(server.wait_for_requests(1)) == 1


def request_with_body(body: bytes) -> bytes:
    return b"POST /query HTTP/1.1\r\nHost: local\r\nContent-Length: %d\r\n\r\n%s" % (
        len(body), body)


def test_a_reply_set_for_a_query_answers_it_each_time_no_queued_reply_is_left(server):
    server.add_reply(b"queued")
    server.set_reply_for("first", b"one")
    server.set_reply_for(b"second", Reply(b"two", piece_size=1))
    server.set_default_reply(b"default")
    with connect(server) as sock:
        for body, expected in [(b"first", b"queued"), (b"first", b"one"), (b"second", b"two"),
                               (b"first", b"one"), (b"other", b"default")]:
            sock.sendall(request_with_body(body))
            assert read_at_least(sock, len(expected)) == expected, body
        server.set_reply_for("first", None)
        sock.sendall(request_with_body(b"first"))
        assert read_at_least(sock, 7) == b"default"
    server.reset()
    with connect(server) as sock:
        sock.sendall(request_with_body(b"second"))
        expected = unscripted("second")
        assert read_at_least(sock, len(expected)) == expected, \
            "reset() forgets the replies set for queries"


@pytest.mark.parametrize("body, shown", [
    (b"MATCH (n) RETURN n", "MATCH (n) RETURN n"),
    (b"x" * 101, "x" * 100 + "..."),
    (b"caf\xc3\xa9 \xff", "caf\u00e9 \ufffd"),
], ids=["query", "long query", "not UTF-8"])
def test_a_request_with_nothing_scripted_gets_an_error_saying_so(server, body, shown):
    """A failed query rather than a closed connection, which a client reports as something
    else ("Connection closed during HTTP read"): the connection stays open for the next."""
    with connect(server) as sock:
        sock.sendall(request_with_body(body))
        expected = unscripted(shown)
        assert read_at_least(sock, len(expected)) == expected
        server.add_reply(b"next")
        sock.sendall(request_with_body(body))
        assert read_at_least(sock, 4) == b"next"
    assert [request.body for request in server.wait_for_requests(2)] == [body, body]


def test_a_client_reads_the_unscripted_error_as_a_server_error(quorix_server):
    with quorixproto.connect(quorix_server.url) as client:
        with pytest.raises(quorixproto.ServerError) as raised:
            client.query("MATCH (n) RETURN n")
        assert str(raised.value) == (
            "EXEC_ERROR: No reply was scripted for the query 'MATCH (n) RETURN n': add one with "
            "add_result() or add_reply(), or set one for every query with set_default_reply()")
        assert client.is_connected()


@pytest.mark.parametrize("make, host, scheme", [
    (lambda: LocalProtocolServer(), "127.0.0.1", "http"),
    (lambda: LocalProtocolServer(mode="process"), "127.0.0.1", "http"),
    (lambda: LocalProtocolServer("::1"), "[::1]", "http"),
    (lambda: LocalProtocolServer(tls=server_tls()), "127.0.0.1", "https"),
    (lambda: ThreadedProtocolServer(), "127.0.0.1", "http"),
    (lambda: ThreadedProtocolServer("::1", tls=server_tls()), "[::1]", "https"),
], ids=["thread", "process", "IPv6", "TLS", "threaded server", "threaded server, IPv6, TLS"])
def test_the_port_is_an_int_and_the_url_names_where_the_server_listens(make, host, scheme):
    with make() as server:
        assert type(server.port) is int and 0 < server.port < 65536
        assert server.url == f"{scheme}://{host}:{server.port}/"
        socket.create_connection((server.host, server.port), timeout=READ_LIMIT_SECONDS).close()
        assert len(server.wait_for_connections(1)) == 1


def test_connections_are_listed_and_their_closing_seen(server):
    with connect(server) as closed, connect(server) as kept:
        closed_peer, kept_peer = closed.getsockname(), kept.getsockname()
        infos = {info.peer: info for info in server.wait_for_connections(2)}
        assert set(infos) == {closed_peer, kept_peer}
        closed.close()
        assert infos[closed_peer].wait_closed_by_peer() is True
        assert infos[kept_peer].wait_closed_by_peer(timeout=0) is False


@pytest.mark.parametrize("sent", [b"", b"partial head"], ids=["silent", "silent mid-reply"])
def test_a_stall_ends_when_the_client_hangs_up_and_is_seen(server, sent):
    server.add_reply(Reply(sent, stall=True), Reply(sent, stall=True))
    with connect(server) as hung_up, connect(server) as waiting:
        for sock in (hung_up, waiting):
            sock.sendall(REQUEST)
        server.wait_for_requests(2)
        infos = {info.peer: info for info in server.wait_for_connections(2)}
        hung_up_peer, waiting_peer = hung_up.getsockname(), waiting.getsockname()
        hung_up.close()
        assert infos[hung_up_peer].wait_closed_by_peer() is True
        assert infos[hung_up_peer].wait_closed() is True  # the server ended it too
        assert infos[waiting_peer].wait_closed_by_peer(timeout=0) is False


def test_a_failing_part_is_reported_in_errors_and_ends_the_connection(server):
    server.add_reply(Reply(b"head ", parts=failing_parts))
    with connect(server) as sock:
        sock.sendall(REQUEST)
        assert read_to_end(sock) == b"head first part"
    assert server.errors == [repr(ValueError("the second part cannot be made"))]


def test_a_malformed_request_is_reported_in_errors(server):
    with connect(server) as sock:
        sock.sendall(b"POST /query HT")
        sock.shutdown(socket.SHUT_WR)
        assert read_to_end(sock) == b""  # the server gave up on the connection
    errors = server.errors
    assert len(errors) == 1 and "inside a request head" in errors[0]


def test_a_connection_forgotten_by_reset_raises_runtime_error(server):
    with connect(server):
        info = server.wait_for_connections(1)[0]
        server.reset()
        with pytest.raises(RuntimeError, match="'closed'"):
            info.wait_closed_by_peer(timeout=0)


@contextlib.contextmanager
def sigint_wakeup():
    """A socket that becomes readable, one byte per signal, when SIGINT arrives; meanwhile
    SIGINT does nothing else. The byte is written by the interpreter's low-level handler on
    whichever thread takes the signal (a process-directed signal may land on a native thread
    such as NumPy's), so waiting on the socket does not depend on which one it is."""
    wakeup, wakeup_writer = socket.socketpair()
    wakeup_writer.setblocking(False)
    previous_handler = signal.signal(signal.SIGINT, lambda *_: None)
    previous_fd = signal.set_wakeup_fd(wakeup_writer.fileno(), warn_on_full_buffer=False)
    try:
        yield wakeup
    finally:
        signal.set_wakeup_fd(previous_fd)
        signal.signal(signal.SIGINT, previous_handler)
        wakeup.close()
        wakeup_writer.close()


def test_interrupt_on_request_signals_this_process(server):
    with sigint_wakeup() as wakeup:
        server.interrupt_on_request()
        with connect(server) as sock:
            assert nothing_readable(wakeup), "signalled before a request"
            sock.sendall(REQUEST)
            readable, _, _ = select.select([wakeup], [], [], READ_LIMIT_SECONDS)
            assert readable and wakeup.recv(1) == bytes([signal.SIGINT])
            server.reset()  # ends the repeats; none is sent once it has returned


SERVE_ONCE = """
    import socket
    from quorixproto.testing import LocalProtocolServer, Reply

    with LocalProtocolServer() as server:
        server.add_reply(Reply(b"pong", keep_open=False))
        with socket.create_connection((server.host, int(server.port)), timeout=30) as sock:
            sock.sendall(b"POST /query HTTP/1.1\\r\\nContent-Length: 4\\r\\n\\r\\nping")
            answer = b""
            while piece := sock.recv(4096):
                answer += piece
        assert answer == b"pong", answer
        assert server.wait_for_requests(1)[0].body == b"ping"
    print("OK")
"""


@pytest.mark.parametrize("source", ["stdin", "file"])
def test_thread_mode_runs_from_a_script_without_a_main_guard(tmp_path, source):
    script = textwrap.dedent(SERVE_ONCE)
    path = tmp_path / "serve_once.py"
    path.write_text(script)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        filter(None, [str(SRC), os.environ.get("PYTHONPATH")])))
    command = [sys.executable, "-"] if source == "stdin" else [sys.executable, str(path)]
    done = subprocess.run(command, input=script if source == "stdin" else None, env=env,
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "OK\n"), done.stderr


PLUGIN_TEST = """
    def test_mode(quorix_server):
        assert quorix_server.mode == {expected!r}
"""


def run_plugin_test(tmp_path, expected, *, conftest=True, variable=None):
    """Runs PLUGIN_TEST in a pytest of its own, in tmp_path, with or without a conftest.py that
    enables the plugin, and with QUORIX_LOCAL_SERVER_MODE set to `variable` (or unset)."""
    if conftest:
        (tmp_path / "conftest.py").write_text(
            'pytest_plugins = ["quorixproto.testing.pytest_plugin"]\n')
    (tmp_path / "test_mode.py").write_text(
        textwrap.dedent(PLUGIN_TEST).format(expected=expected))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        filter(None, [str(SRC), os.environ.get("PYTHONPATH")])))
    env.pop("QUORIX_LOCAL_SERVER_MODE", None)
    env.pop("PYTEST_DISABLE_PLUGIN_AUTOLOAD", None)
    if variable is not None:
        env["QUORIX_LOCAL_SERVER_MODE"] = variable
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"],
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("variable, expected", [(None, "thread"), ("thread", "thread"),
                                                ("process", "process")])
def test_plugin_runs_the_server_in_the_mode_the_environment_names(tmp_path, variable, expected):
    done = run_plugin_test(tmp_path, expected, variable=variable)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_installed_package_provides_the_plugin_without_a_conftest(tmp_path):
    # Through the pytest11 entry point of the installed distribution's metadata (an installation
    # older than the entry point fails here: "fixture 'quorix_server' not found"). With a
    # conftest.py that lists the plugin as well (the test above) it is registered once: the entry
    # point bears the module's name.
    done = run_plugin_test(tmp_path, "thread", conftest=False)
    assert done.returncode == 0, done.stdout + done.stderr


# -- pausing and slow replies ------------------------------------------------------------------

@pytest.mark.parametrize("pause_after, piece_size, piece_interval", [
    (0, None, None),                 # nothing before the pause
    (5, None, None),
    (5, 2, None),                    # the pause falls inside a piece
    (5, 3, 0.001),
    (len(DATA), None, None),         # everything before the pause, nothing after
    (len(DATA) + 10, 1, None),
])
def test_pause_sends_the_bytes_before_it_then_the_rest_on_resume(server, pause_after,
                                                                 piece_size, piece_interval):
    server.add_reply(Reply(DATA, pause_after=pause_after, piece_size=piece_size,
                           piece_interval=piece_interval, keep_open=False))
    with connect(server) as sock:
        sock.sendall(REQUEST)
        server.wait_for_requests(1)
        before = DATA[:pause_after]
        assert read_at_least(sock, len(before)) == before
        assert nothing_readable(sock), "the paused server sent more or closed the connection"
        server.resume()
        assert read_to_end(sock) == DATA[pause_after:]


def test_resume_releases_every_paused_reply(server):
    server.add_reply(Reply(DATA, pause_after=3, keep_open=False),
                     Reply(DATA, pause_after=6, keep_open=False))
    with connect(server) as first, connect(server) as second:
        first.sendall(REQUEST)
        assert read_at_least(first, 3) == DATA[:3]
        second.sendall(REQUEST)
        assert read_at_least(second, 6) == DATA[:6]
        server.resume()
        assert read_to_end(first) == DATA[3:]
        assert read_to_end(second) == DATA[6:]


def test_a_resume_ahead_of_the_pause_releases_one_reply_once(server):
    server.add_reply(Reply(DATA, pause_after=3), Reply(DATA, pause_after=3, keep_open=False))
    server.resume()  # before any request: the first pausing reply will not stop
    with connect(server) as sock:
        sock.sendall(REQUEST)
        assert read_at_least(sock, len(DATA)) == DATA
        sock.sendall(REQUEST)
        assert read_at_least(sock, 3) == DATA[:3]
        assert nothing_readable(sock), "one resume released two replies"
        server.resume()
        assert read_to_end(sock) == DATA[3:]


def test_reset_ends_a_pause_and_closes_the_connection(server):
    server.add_reply(Reply(DATA, pause_after=4))
    with connect(server) as sock:
        sock.sendall(REQUEST)
        assert read_at_least(sock, 4) == DATA[:4]
        server.reset()
        assert read_to_end(sock) == b""


def test_reset_forgets_a_resume_made_ahead(server):
    server.resume()
    server.reset()
    server.add_reply(Reply(DATA, pause_after=4, keep_open=False))
    with connect(server) as sock:
        sock.sendall(REQUEST)
        assert read_at_least(sock, 4) == DATA[:4]
        assert nothing_readable(sock), "a resume made before reset() released the reply"
        server.resume()
        assert read_to_end(sock) == DATA[4:]


WAITING_REPLIES = {
    "pause": Reply(DATA, pause_after=5),
    "piece interval": Reply(DATA, piece_size=5, piece_interval=3600.0),
    "stall": Reply(DATA[:5], stall=True),
}


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
@pytest.mark.parametrize("end", ["reset", "stop"])
@pytest.mark.parametrize("reply", WAITING_REPLIES.values(), ids=WAITING_REPLIES.keys())
def test_reset_and_stop_end_the_wait_of_a_reply(reply, end, tls):
    # On the threaded server itself, to see that the thread serving the connection ends
    # (closing the connection alone would leave a thread that waits on).
    with ThreadedProtocolServer(tls=server_tls() if tls else None) as server:
        server.add_reply(reply)
        threads_before = set(threading.enumerate())
        with connect(server) as sock:
            sock.sendall(REQUEST)
            assert read_at_least(sock, 5) == DATA[:5]
            serving = set(threading.enumerate()) - threads_before
            getattr(server, end)()
            assert read_to_end(sock) == b""
            for thread in serving:
                thread.join(READ_LIMIT_SECONDS)
                assert not thread.is_alive()


@pytest.mark.parametrize("piece_size", [1, 3, 7])
def test_a_slow_steady_reply_delivers_every_byte_in_order(server, piece_size):
    server.add_reply(Reply(DATA, piece_size=piece_size, piece_interval=0.001, keep_open=False))
    with connect(server) as sock:
        sock.sendall(REQUEST)
        assert read_to_end(sock) == DATA


# -- message size ------------------------------------------------------------------------------

BIG_FRAME = [Column("a", INT64, np.arange(500_000))]


def data_payloads(messages) -> list[bytes]:
    return [payload for kind, payload in messages if kind == MessageType.CHUNK_DATA]


def test_a_big_result_is_cut_into_messages_within_the_default_cap():
    assert DEFAULT_MAX_MESSAGE_BYTES == 262144
    payloads = data_payloads(response_messages(BIG_FRAME))
    assert len(payloads) > 1
    assert all(len(payload) <= DEFAULT_MAX_MESSAGE_BYTES for payload in payloads)
    assert b"".join(payloads) == data_stream(BIG_FRAME).data


def test_no_cap_keeps_the_stream_in_one_message():
    payloads = data_payloads(response_messages(BIG_FRAME, split=None, max_message_bytes=None))
    assert payloads == [data_stream(BIG_FRAME).data]


@pytest.mark.parametrize("limit, lengths", [
    (5, [4, 8, 8, 8]),      # every 8-byte value is longer than the cap: each goes alone
    (12, [12, 8, 8]),       # the last cut that fits, not an earlier one
    (16, [12, 16]),
    (28, [28]),
    (None, [28]),
])
def test_cap_cuts_greedily_and_never_inside_a_value(limit, lengths):
    frame = [Column("i", INT64, [1, 2, 3])]  # 4-byte row count, then three 8-byte values
    payloads = data_payloads(response_messages(frame, max_message_bytes=limit))
    assert [len(payload) for payload in payloads] == lengths


def offsets_of(payloads) -> list[int]:
    """Where one payload ends and the next begins."""
    return list(itertools.accumulate(len(payload) for payload in payloads))[:-1]


@pytest.mark.parametrize("frame, split, limit", [
    (BIG_FRAME, 5, DEFAULT_MAX_MESSAGE_BYTES),
    ([Column("s", STRING, ["x" * 1000, "", "y" * 300])], None, 100),
    ([Column("e", ENTITY_LIST, [[node(i) for i in range(50)], []])], 3, 20),
    (example_columns(), None, 6),
    (example_columns(), 9, 6),
], ids=["int64-random-cuts", "strings", "entity-list-random-cuts", "every-class",
        "every-class-random-cuts"])
def test_capped_messages_cut_only_at_legal_points_and_keep_the_chosen_ones(frame, split, limit):
    stream = data_stream(frame)
    payloads = data_payloads(response_messages(frame, split=split, seed=1,
                                               max_message_bytes=limit))
    assert b"".join(payloads) == stream.data
    offsets = offsets_of(payloads)
    assert set(offsets) <= set(stream.cuts)
    if split is not None:
        assert set(stream.random_cuts(split, seed=1)) <= set(offsets)
    for start, end in zip([0, *offsets], [*offsets, len(stream.data)]):
        inner_cuts = bisect.bisect_left(stream.cuts, end) - bisect.bisect_right(stream.cuts, start)
        assert end - start <= limit or inner_cuts == 0, f"payload {start}:{end} could be cut"


@pytest.mark.parametrize("split", [None, "all", 3])
def test_a_result_under_the_cap_is_encoded_as_before(split):
    frame = example_columns()
    assert response_messages(frame, frame, split=split, seed=4) == \
        response_messages(frame, frame, split=split, seed=4, max_message_bytes=None)
    assert len(data_payloads(response_messages(frame))) == 1


@pytest.mark.parametrize("limit", [0, -1, True, 1.5, "1"])
def test_a_cap_that_is_not_a_positive_count_is_refused(limit):
    with pytest.raises(EncoderInputError, match="max_message_bytes"):
        response_messages(FRAME, max_message_bytes=limit)


def test_the_client_receives_a_big_result_from_the_default_encoding():
    from quorixproto import QuorixProtoClient

    with LocalProtocolServer(mode="process") as server:
        server.add_result(BIG_FRAME, time=0.5)
        client = QuorixProtoClient(server.host, server.port)
        client.connect()
        try:
            assert_result_equal(client.query("q"), expected_result(BIG_FRAME, time=0.5))
        finally:
            client.disconnect()


# -- TLS ---------------------------------------------------------------------------------------
# Every test above that takes the `server` fixture also runs on a server that speaks TLS; these
# are about TLS itself.

@pytest.fixture
def tls_server():
    with ThreadedProtocolServer(tls=server_tls()) as server:
        yield server


def read_tls_to_end(sock: ssl.SSLSocket) -> tuple[bytes, str]:
    """What the server sends until it ends the connection, and how it ended it: "close_notify"
    (TLS's orderly close) or "eof" (the socket closed without one)."""
    data = b""
    try:
        while piece := sock.recv(65536):
            data += piece
    except ssl.SSLEOFError:
        return data, "eof"
    return data, "close_notify"


@pytest.mark.parametrize("reply, sent, end", [
    (Reply(DATA, keep_open=False), DATA, "close_notify"),
    (Reply(DATA, piece_size=1, keep_open=False), DATA, "close_notify"),
    (Reply(DATA, close_after=5), DATA[:5], "eof"),
    (Reply(DATA, close_after=5, cut_mid_record=True), DATA[:5], "eof"),
], ids=["keep_open=False", "in one-byte records", "close_after", "cut_mid_record"])
def test_how_a_tls_server_ends_a_connection(tls_server, reply, sent, end):
    tls_server.add_reply(reply)
    sock = socket.create_connection((tls_server.host, int(tls_server.port)),
                                    timeout=READ_LIMIT_SECONDS)
    with CLIENT_TLS.wrap_socket(sock, server_hostname="localhost",
                                suppress_ragged_eofs=False) as tls:
        tls.sendall(REQUEST)
        assert read_tls_to_end(tls) == (sent, end)


def records(raw: bytes) -> tuple[list[bytes], bytes]:
    """The whole TLS records at the start of `raw`, and the bytes after them."""
    whole = []
    while len(raw) >= 5 and len(raw) >= 5 + int.from_bytes(raw[3:5], "big"):
        end = 5 + int.from_bytes(raw[3:5], "big")
        whole.append(raw[:end])
        raw = raw[end:]
    return whole, raw


def test_cut_mid_record_ends_the_connection_inside_a_record(tls_server):
    """Seen below TLS: the client's TLS object works on memory buffers, so the test reads the
    encrypted bytes itself."""
    tls_server.add_reply(Reply(DATA, close_after=5, cut_mid_record=True))
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = CLIENT_TLS.wrap_bio(incoming, outgoing, server_hostname="localhost")
    with socket.create_connection((tls_server.host, int(tls_server.port)),
                                  timeout=READ_LIMIT_SECONDS) as sock:
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                sock.sendall(outgoing.read())
                incoming.write(sock.recv(65536))
        tls.write(REQUEST)
        sock.sendall(outgoing.read())
        raw = read_to_end(sock)
    whole, rest = records(raw)
    assert rest[:1] == b"\x17" and 5 < len(rest) < 5 + int.from_bytes(rest[3:5], "big")
    incoming.write(b"".join(whole))
    assert tls.read(65536) == DATA[:5]
    with pytest.raises(ssl.SSLWantReadError):  # nothing more in the whole records
        tls.read(65536)


def test_a_client_that_never_handshakes_holds_up_no_other(tls_server):
    tls_server.add_reply(Reply(DATA, keep_open=False))
    with socket.create_connection((tls_server.host, int(tls_server.port))) as silent, \
            socket.create_connection((tls_server.host, int(tls_server.port))) as halfway:
        halfway.sendall(b"\x16\x03\x01\x02\x00\x01")  # the start of a ClientHello
        assert len(tls_server.wait_for_connections(2)) == 2
        with connect(tls_server) as sock:
            sock.sendall(REQUEST)
            assert read_to_end(sock) == DATA


def test_a_plain_client_meets_a_closed_connection_and_no_request_is_recorded(tls_server):
    tls_server.add_reply(Reply(DATA))
    with socket.create_connection((tls_server.host, int(tls_server.port)),
                                  timeout=READ_LIMIT_SECONDS) as sock:
        sock.sendall(REQUEST)
        assert not read_to_end(sock).startswith(b"HTTP")
    assert tls_server.wait_for_connections(1)[0].closed.wait(READ_LIMIT_SECONDS)
    assert tls_server.requests == []


@pytest.mark.parametrize("close_after", [None, len(DATA)])
def test_cut_mid_record_needs_bytes_left_to_cut(close_after):
    with pytest.raises(ValueError, match="^cut_mid_record needs close_after"):
        Reply(DATA, close_after=close_after, cut_mid_record=True)


def test_cut_mid_record_on_a_plain_server_is_reported_in_errors():
    with ThreadedProtocolServer() as server:
        server.add_reply(Reply(DATA, close_after=5, cut_mid_record=True))
        with connect(server) as sock:
            sock.sendall(REQUEST)
            assert read_to_end(sock) == DATA[:5]
        assert server.wait_for_connections(1)[0].closed.wait(READ_LIMIT_SECONDS)
        assert [str(error) for error in server.errors] == ["cut_mid_record needs a TLS server"]
