"""TLS over real sockets: the client against the local server speaking TLS, with certificates
made for the run (tls_support.py). What the client accepts and refuses, and the exact texts;
that results, streams and the protocol's checks are those of a plain connection; cuts, silence
and cancellation during the handshake; the options of connect() and of https URLs; the files
checked when they are set; the warning about a token sent in clear text.

A client timeout set here is a hang guard (HANG_GUARD) unless a test is about the timeout.
"""

import asyncio
import dataclasses
import re
import socket
import ssl
import threading
import warnings

import pytest

import quorixproto
from quorixproto import (
    ClientPool, InsecureTokenWarning, ProtocolError, QueryCancelled, QuorixConnectionError,
    QuorixProtoClient, QuorixTimeoutError, QuorixTLSError, aio,
)
from quorixproto.settings import TlsOptions
from quorixproto.testing import LocalProtocolServer, Reply, wire
from quorixproto.testing.encoder import (
    INT64, STRING, Column, assert_result_equal, example_columns, expected_result,
    response_messages,
)
from test_faults import EXPECTED, HEAD, RESPONSE, closed_at_text, message_ranges
from tls_support import SilentListener, pki, server_context  # noqa: F401 (pki: a fixture)

# Neither a token nor a URL from the environment of the test run.
pytestmark = pytest.mark.usefixtures("clean_environment")

HANG_GUARD = 30.0
SECRET = "tok-7Qz9-secret"
FRAMES = [[Column("n", INT64, [1, 2]), Column("s", STRING, ["a", None], optional=True)],
          [Column("n", INT64, [3]), Column("s", STRING, ["c"], optional=True)]]


def response(*frames, **options) -> bytes:
    return wire.chunked_response(response_messages(*frames, **options))


def tls_client(server, pki, host: str = "127.0.0.1") -> QuorixProtoClient:
    """A disconnected client for `server` with TLS on, trusting the run's CA."""
    client = QuorixProtoClient(host, server.port)
    client.set_tls(True)
    client.set_tls_ca_file(pki.ca_file)
    client.set_timeout(HANG_GUARD)
    return client


@pytest.fixture(scope="module")
def tls_server_process(pki):
    """One server presenting the trusted certificate, for the tests that need no other."""
    with LocalProtocolServer(tls=server_context(pki.trusted)) as server:
        yield server


@pytest.fixture
def tls_server(tls_server_process):
    tls_server_process.reset()
    yield tls_server_process
    tls_server_process.reset()


@pytest.fixture
def client(tls_server, pki):
    """A client connected to `tls_server` over TLS."""
    client = tls_client(tls_server, pki)
    client.connect()
    yield client
    client.disconnect()


def assert_no_request_reached(server) -> None:
    """The server has closed every connection it accepted, and recorded no request on any."""
    for connection in server.wait_for_connections(0):
        assert connection.wait_closed()
    assert server.requests == []


# -- results are those of a plain connection -------------------------------------------------------

BIG_FRAME = [Column("s", STRING, ["x" * 300_000, "y" * 700_000])]  # records of 16 KiB and more


@pytest.mark.parametrize("frames, piece_size", [
    (FRAMES, None),
    (FRAMES, 1),
    ([example_columns(convertible_only=True)], 7),
    ([BIG_FRAME], None),
], ids=["whole", "one-byte records", "every column class", "many records per message"])
def test_a_result_over_tls_is_the_result_in_clear(quorix_server, tls_server, pki, frames,
                                                  piece_size):
    plain = QuorixProtoClient(quorix_server.host, quorix_server.port)
    for server, client in [(quorix_server, plain), (tls_server, tls_client(tls_server, pki))]:
        server.add_reply(Reply(response(*frames, time=0.5, split=3), piece_size=piece_size))
        with client:
            assert_result_equal(client.query("q"), expected_result(*frames, time=0.5))
    plain_request, tls_request = (server.wait_for_requests(1)[0]
                                  for server in (quorix_server, tls_server))
    assert without_host(tls_request) == without_host(plain_request)


def without_host(request) -> tuple:
    """A request but for its Host header, which names the server's port."""
    return (request.request_line, request.body,
            [header for header in request.headers if header[0] != b"Host"])


def test_streams_and_arrow_over_tls_give_what_they_give_in_clear(quorix_server, tls_server,
                                                                 client):
    pytest.importorskip("pyarrow")
    tls_server.add_reply(Reply(response(*FRAMES, split="all")))
    with client.query_stream("q") as stream:
        parts = list(stream)
    assert len(parts) == len(FRAMES)
    for part, frame in zip(parts, FRAMES):
        assert_result_equal(part, {key: value for key, value in expected_result(frame).items()
                                   if key != "time"})
    frame = example_columns(convertible_only=True)
    for server in (quorix_server, tls_server):
        server.add_reply(Reply(response(frame, frame, split="all")))
    with QuorixProtoClient(quorix_server.host, quorix_server.port) as plain:
        expected = plain.query_arrow("q").to_arrow()
    assert client.query_arrow("q").to_arrow().equals(expected)
    assert client.is_connected()


# -- what the client accepts -----------------------------------------------------------------------

def handshake_failed(port: str, reason: str, host: str = "127.0.0.1") -> str:
    return f"TLS handshake with {host}:{port} failed: {reason}"


VERIFY_FAILED = "certificate verify failed: "
# Ends the reason when the client verified against the trust store it found itself, which names
# that store: " (trust store: /etc/ssl/certs/ca-certificates.crt)", whichever this machine has
# (test_trust_store.py checks which one is found).
FOUND_STORE = " (trust store: {store})"


def assert_reason(text: str, expected: str) -> None:
    """``text`` is ``expected``, where ``{store}`` in it stands for an absolute path."""
    pattern = re.escape(expected).replace(re.escape("{store}"), "/.+")
    assert re.fullmatch(pattern, text), (text, expected)


CERTIFICATE_CASES = [
    # certificate, host, setters called beyond set_tls(True) and set_tls_ca_file(the run's CA),
    # the reason the handshake fails (None: the query works)
    ("trusted", "127.0.0.1", {}, None),
    ("trusted", "localhost", {}, None),
    ("trusted", "127.0.0.1", {"tls_server_name": "localhost"}, None),
    ("untrusted", "127.0.0.1", {}, VERIFY_FAILED + "unable to get local issuer certificate"),
    ("trusted", "127.0.0.1", {"tls_ca_file": None},
     VERIFY_FAILED + "unable to get local issuer certificate" + FOUND_STORE),
    ("wrong_host", "localhost", {}, VERIFY_FAILED + "hostname mismatch"),
    ("wrong_host", "127.0.0.1", {}, VERIFY_FAILED + "IP address mismatch"),
    ("trusted", "127.0.0.1", {"tls_server_name": "db.example.org"},
     VERIFY_FAILED + "hostname mismatch"),
    ("expired", "localhost", {}, VERIFY_FAILED + "certificate has expired"),
    ("wrong_host", "127.0.0.1", {"tls_server_name": "db.example.org"}, None),
    ("untrusted", "127.0.0.1", {"tls_verify": False}, None),
    ("expired", "localhost", {"tls_verify": False}, None),
    ("wrong_host", "localhost", {"tls_verify": False}, None),
]


@pytest.mark.parametrize(
    "certificate, host, options, reason", CERTIFICATE_CASES,
    ids=["trusted by address", "trusted by name", "trusted under a name it has", "untrusted CA",
         "system trust store", "wrong host name", "wrong address", "server name not in it",
         "expired", "server name in it", "untrusted, unverified", "expired, unverified",
         "wrong host, unverified"])
def test_the_server_certificate_is_verified(pki, certificate, host, options, reason):
    """A certificate that fails verification fails connect(), and no byte of the request
    (the token in its head) reaches the server."""
    with LocalProtocolServer(tls=server_context(getattr(pki, certificate))) as server:
        server.add_reply(Reply(response(*FRAMES)))
        client = tls_client(server, pki, host)
        client.set_auth_token(SECRET)
        for name, value in options.items():
            getattr(client, f"set_{name}")(value)
        if reason is None:
            with client:
                assert_result_equal(client.query("q"), expected_result(*FRAMES))
            return
        with pytest.raises(QuorixTLSError) as raised:
            client.connect()
        assert_reason(str(raised.value), handshake_failed(server.port, reason, host))
        assert not client.is_connected()
        with pytest.raises(QuorixConnectionError):
            client.query("q")
        assert_no_request_reached(server)


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1])
def test_tls_older_than_1_2_is_refused(pki, version):
    with LocalProtocolServer(tls=server_context(pki.trusted, version=version)) as server:
        client = tls_client(server, pki)
        with pytest.raises(QuorixTLSError) as raised:
            client.connect()
        assert str(raised.value) == handshake_failed(server.port,
                                                     "tlsv1 alert protocol version")
        assert_no_request_reached(server)


def test_tls_1_2_is_spoken(pki):
    with LocalProtocolServer(tls=server_context(pki.trusted,
                                                version=ssl.TLSVersion.TLSv1_2)) as server:
        server.add_reply(Reply(response(*FRAMES)))
        with tls_client(server, pki) as client:
            assert_result_equal(client.query("q"), expected_result(*FRAMES))


# -- client certificates ---------------------------------------------------------------------------

@pytest.mark.parametrize("version", [None, ssl.TLSVersion.TLSv1_2], ids=["TLS 1.3", "TLS 1.2"])
def test_a_server_that_requires_a_client_certificate(pki, version):
    context = server_context(pki.trusted, client_ca=pki.ca, version=version)
    with LocalProtocolServer(tls=context) as server:
        server.add_reply(Reply(response(*FRAMES)))
        with quorixproto.connect("127.0.0.1", server.port, tls=True, tls_ca_file=pki.ca_file,
                                 tls_client_cert=pki.client_cert_file,
                                 tls_client_key=pki.client_key_file,
                                 timeout=HANG_GUARD) as client:
            assert_result_equal(client.query("q"), expected_result(*FRAMES))
        server.reset()

        client = tls_client(server, pki)
        if version is None:
            # TLS 1.3 ends the client's part of the handshake before the server has seen the
            # certificate is missing: the server's refusal comes with the first read.
            client.connect()
            with pytest.raises(QuorixTLSError) as raised:
                client.query("q")
            assert str(raised.value) == (f"TLS error on the connection to 127.0.0.1:"
                                         f"{server.port}: tlsv13 alert certificate required")
        else:
            with pytest.raises(QuorixTLSError) as raised:
                client.connect()
            assert str(raised.value) == handshake_failed(server.port,
                                                         "sslv3 alert handshake failure")
        assert not client.is_connected()
        assert_no_request_reached(server)


# -- files, checked when they are set --------------------------------------------------------------

HALF_A_CERTIFICATE = ("A TLS client certificate needs both its certificate file and its key file "
                      "(or neither, to remove it)")


def test_files_that_cannot_be_used_are_refused_when_set(pki, tls_server):
    """Each refused setting keeps the previous one: the client still connects with the CA file
    set first."""
    empty = pki.directory / "empty.pem"
    empty.write_bytes(b"")
    missing = pki.directory / "missing.pem"
    cert, key = pki.client_cert_file, pki.client_key_file
    client = tls_client(tls_server, pki)
    refusals = [
        (lambda: client.set_tls_ca_file(missing),
         f"TLS CA file '{missing}' cannot be read: No such file or directory"),
        (lambda: client.set_tls_ca_file(empty),
         f"TLS CA file '{empty}' holds no usable certificate"),
        (lambda: client.set_tls_ca_file(pki.client_key_file),
         f"TLS CA file '{pki.client_key_file}' holds no usable certificate"),
        (lambda: client.set_tls_client_certificate(missing, key),
         f"TLS client certificate file '{missing}' cannot be read: No such file or directory"),
        (lambda: client.set_tls_client_certificate(cert, missing),
         f"TLS client key file '{missing}' cannot be read: No such file or directory"),
        (lambda: client.set_tls_client_certificate(cert, None), HALF_A_CERTIFICATE),
        (lambda: client.set_tls_client_certificate(None, key), HALF_A_CERTIFICATE),
        (lambda: client.set_tls_ca_dir(missing),
         f"TLS CA directory '{missing}' cannot be read: No such file or directory"),
        (lambda: client.set_tls_ca_dir(pki.ca_file),
         f"TLS CA directory '{pki.ca_file}' cannot be read: Not a directory"),
    ]
    for refuse, message in refusals:
        with pytest.raises(ValueError) as raised:
            refuse()
        assert str(raised.value) == message
    tls_server.add_reply(Reply(response(*FRAMES)))
    with client:
        assert_result_equal(client.query("q"), expected_result(*FRAMES))


def test_a_key_that_does_not_match_the_certificate_is_refused_when_set(pki):
    other_key = pki.directory / "other.key"
    pki.trusted.private_key_pem.write_to_path(other_key)
    client = QuorixProtoClient("127.0.0.1", 9)
    with pytest.raises(ValueError) as raised:
        client.set_tls_client_certificate(pki.client_cert_file, other_key)
    assert str(raised.value) == f"TLS client key file '{other_key}' does not match the certificate"


def test_a_file_in_a_url_is_refused_as_the_keyword_option_is(pki):
    missing = pki.directory / "missing.pem"
    with pytest.raises(ValueError) as expected:
        quorixproto.connect("127.0.0.1", 9, tls=True, tls_ca_file=missing)
    with pytest.raises(ValueError) as raised:
        quorixproto.connect(f"https://127.0.0.1:9/?tls_ca_file={missing}")
    assert str(raised.value) == str(expected.value)
    assert str(missing) in str(raised.value)


# -- https URLs ------------------------------------------------------------------------------------

def use_connect(url, **options):
    with quorixproto.connect(url, **options) as client:
        return client.query("q")


def use_aio_connect(url, **options):
    async def scenario():
        async with aio.connect(url, **options) as client:
            return await client.query("q")
    return asyncio.run(scenario())


def use_pool(url, **options):
    with ClientPool(url, **options) as pool:
        return pool.query("q")


def use_aio_pool(url, **options):
    async def scenario():
        async with aio.ClientPool(url, **options) as pool:
            return await pool.query("q")
    return asyncio.run(scenario())


@pytest.mark.parametrize("use", [use_connect, use_aio_connect, use_pool, use_aio_pool])
def test_an_https_url_connects_with_tls(pki, tls_server, use):
    tls_server.add_reply(Reply(response(*FRAMES)))
    url = f"https://localhost:{tls_server.port}/?graph=g&tls_ca_file={pki.ca_file}"
    assert_result_equal(use(url), expected_result(*FRAMES))
    assert tls_server.wait_for_requests(1)[0].request_line.startswith(b"POST /query?graph=g&")


@pytest.mark.parametrize("query, options, reason", [
    ("tls_ca_file={ca}", {}, "hostname mismatch"),
    ("tls_ca_file={ca}&tls_server_name=db.example.org", {}, None),
    ("tls_ca_file={ca}&tls_server_name=db.example.org", {"tls_server_name": "localhost"},
     "hostname mismatch"),
    ("tls_ca_file={ca}&tls_verify=false", {}, None),
    ("tls_ca_file={ca}&tls_verify=0", {"tls_verify": True}, "hostname mismatch"),
    ("tls_ca_file={missing}&tls_server_name=db.example.org", {"tls_ca_file": "{ca}"}, None),
], ids=["name verified", "server name", "keyword server name", "tls_verify=false",
        "keyword verifies", "keyword CA file"])
def test_url_parameters_and_the_keywords_that_override_them(pki, query, options, reason):
    """Against the certificate for another name, from the trusted CA."""
    files = {"ca": pki.ca_file, "missing": pki.directory / "missing.pem"}
    options = {name: value.format(**files) if isinstance(value, str) else value
               for name, value in options.items()}
    with LocalProtocolServer(tls=server_context(pki.wrong_host)) as server:
        url = f"https://localhost:{server.port}/?" + query.format(**files)
        if reason is None:
            server.add_reply(Reply(response(*FRAMES)))
            assert_result_equal(use_connect(url, **options), expected_result(*FRAMES))
            return
        with pytest.raises(QuorixTLSError) as raised:
            use_connect(url, **options)
        assert str(raised.value) == handshake_failed(server.port, VERIFY_FAILED + reason,
                                                     "localhost")


@pytest.mark.parametrize("change", [
    lambda client: client.set_tls(False),
    lambda client: client.set_tls_ca_file(None),
    lambda client: client.set_tls_server_name("db.example.org"),
], ids=["set_tls", "set_tls_ca_file", "set_tls_server_name"])
def test_a_pool_sets_the_tls_settings_a_borrower_changed_back(pki, tls_server, change):
    """The second borrower gets the same client and reconnects: with the pool's settings,
    under which the connection works, not with those the first borrower left."""
    url = f"https://localhost:{tls_server.port}/?tls_ca_file={pki.ca_file}"
    tls_server.add_reply(Reply(response(*FRAMES)))
    with ClientPool(url, max_size=1) as pool:
        with pool.client() as borrowed:
            change(borrowed)
        with pool.client() as borrowed_again:
            assert borrowed_again is borrowed
            borrowed_again.connect()
            assert_result_equal(borrowed_again.query("q"), expected_result(*FRAMES))


@pytest.mark.parametrize("how", ["option", "URL", "setter, shorter than the timeout"])
def test_the_connect_timeout_bounds_a_handshake_the_server_never_answers(pki, how):
    """Without a timeout of the queries' waits, the connect timeout still ends the handshake;
    with a longer timeout, the shorter bound is the one that ends it."""
    with SilentListener() as silent:
        if how == "option":
            connecting = lambda: quorixproto.connect(  # noqa: E731
                "127.0.0.1", silent.port, tls=True, tls_ca_file=pki.ca_file,
                connect_timeout=0.2)
        elif how == "URL":
            connecting = lambda: quorixproto.connect(  # noqa: E731
                f"https://127.0.0.1:{silent.port}/?connect_timeout=0.2",
                tls_ca_file=pki.ca_file)
        else:
            client = tls_client(silent, pki)  # with a timeout of HANG_GUARD
            client.set_connect_timeout(0.2)
            connecting = client.connect
        with pytest.raises(QuorixTimeoutError) as raised:
            connecting()
    assert str(raised.value) == (f"TLS handshake with 127.0.0.1:{silent.port} timed out after "
                                 "0.2 s (is TLS on at this port?)")


# -- the other side does not speak TLS -------------------------------------------------------------

def test_a_plain_client_meets_a_tls_server(tls_server):
    """The server (OpenSSL's, through Python) takes the request for a broken handshake and
    closes the connection without a word: no TLS alert that would tell the client what it
    met (test_tls_mismatch.py has a server that sends one)."""
    client = QuorixProtoClient(tls_server.host, tls_server.port)
    client.set_timeout(HANG_GUARD)
    client.connect()
    with pytest.raises(QuorixConnectionError) as raised:
        client.query("q")
    assert type(raised.value) is QuorixConnectionError
    assert str(raised.value) == ("Connection closed during HTTP read (is the server expecting "
                                 "TLS? use tls=True or an https URL)")
    assert not client.is_connected()
    assert_no_request_reached(tls_server)


# -- a server silent during the handshake ----------------------------------------------------------

def test_a_handshake_the_server_never_answers_times_out(pki, tls_server):
    with SilentListener() as silent:
        client = tls_client(silent, pki)
        client.set_timeout(0.2)
        with pytest.raises(QuorixTimeoutError) as raised:
            client.connect()
    assert str(raised.value) == (f"TLS handshake with 127.0.0.1:{silent.port} timed out after "
                                 "0.2 s (is TLS on at this port?)")
    assert not client.is_connected()
    client.set_remote_port(tls_server.port)
    tls_server.add_reply(Reply(response(*FRAMES)))
    client.connect()
    assert_result_equal(client.query("q"), expected_result(*FRAMES))


def test_cancel_ends_a_handshake_the_server_never_answers(pki):
    with SilentListener() as silent:
        client = tls_client(silent, pki)
        outcome: list[BaseException | None] = []

        def connect() -> None:
            try:
                client.connect()
                outcome.append(None)
            except BaseException as error:  # reported to the test
                outcome.append(error)

        connecting = threading.Thread(target=connect, daemon=True)
        connecting.start()
        # The ClientHello has come: connect() is in the handshake, waiting for an answer.
        assert silent.first_bytes.wait(HANG_GUARD)
        client.cancel()
        connecting.join(HANG_GUARD)
        assert not connecting.is_alive()
    assert isinstance(outcome[0], QueryCancelled) and str(outcome[0]) == "Connect cancelled"
    assert not client.is_connected()


# -- cuts and closes -------------------------------------------------------------------------------

def cut_points() -> list[int]:
    """Offsets of RESPONSE at either side of each border between its parts: the head, each
    chunk's size line, message and CR LF, the last chunk."""
    borders = {0, len(HEAD), len(RESPONSE) - len(wire.LAST_CHUNK), len(RESPONSE)}
    for message in message_ranges():
        borders |= {message.start, message.stop}
    return sorted({point + step for point in borders for step in (-1, 0, 1)
                   if 0 <= point + step < len(RESPONSE)})


def test_a_connection_cut_inside_a_record_reads_as_in_clear(tls_server, client):
    """Before and after each border of the response, the connection ends in the middle of the
    TLS record that carries the next bytes: the error is the one a plain connection cut there
    gives."""
    offsets = cut_points()
    assert {closed_at_text(offset, over_tls=True) for offset in offsets} == {
        "Connection closed during HTTP read", "Connection closed mid-chunk",
        "Connection closed mid-response"}
    for offset in offsets:
        tls_server.add_reply(Reply(RESPONSE, close_after=offset, cut_mid_record=True),
                             Reply(RESPONSE))
        with pytest.raises(QuorixConnectionError) as raised:
            client.query("q")
        assert (offset, type(raised.value), str(raised.value)) == \
            (offset, QuorixConnectionError, closed_at_text(offset, over_tls=True))
        assert not client.is_connected()
        client.connect()
        assert_result_equal(client.query("q"), EXPECTED)


@pytest.mark.parametrize("closing", [
    {"keep_open": False},
    {"close_after": len(RESPONSE)},
], ids=["with close_notify", "without close_notify"])
def test_a_server_closing_after_each_response_serves_ten_queries(pki, closing):
    """Each query finds the connection closed while idle and opens a new one."""
    with LocalProtocolServer(tls=server_context(pki.trusted)) as server:
        client = tls_client(server, pki)
        client.connect()
        for round in range(10):
            server.add_reply(Reply(RESPONSE, **closing))
            assert_result_equal(client.query("q"), EXPECTED)
            # Not a synchronisation of the client: the server's end is closed before the next
            # query looks at the connection.
            assert server.wait_for_connections(round + 1)[round].wait_closed()
        assert len(server.requests) == 10 and len(server.wait_for_connections(10)) == 10
        assert client.is_connected()


LATE_REPLY = response([Column("n", INT64, [666])], time=0.5)
# Longer than the client's first read of a response, so that the bytes behind it stay unread.
LONG_FRAME = [Column("n", INT64, list(range(400)))]
LONG_RESPONSE = response(LONG_FRAME, time=0.5)


OUT_OF_STEP = ("^Unexpected data from the server (after the end of the response|before the "
               "request was sent)$")


@pytest.mark.parametrize("records", ["one", "two"])
@pytest.mark.parametrize("first, frame", [(RESPONSE, EXPECTED),
                                          (LONG_RESPONSE, expected_result(LONG_FRAME, time=0.5))],
                         ids=["short response", "long response"])
def test_bytes_after_the_end_of_a_response_are_refused_as_in_clear(tls_server, client, first,
                                                                   frame, records):
    """The late reply is never taken as the next query's answer: the query that reads it, or
    the next one, before it sends anything, fails as on a plain connection. In one record with
    the end of the response, the late reply is decrypted with it, and how much of it the client
    takes in with the response's last read decides which query fails. In a record of its own,
    sent before the server closes, it has arrived when the next query starts."""
    if records == "one":
        tls_server.add_reply(Reply(first + LATE_REPLY))
    else:
        tls_server.add_reply(Reply(first + LATE_REPLY, piece_size=len(first), keep_open=False))
    with pytest.raises(ProtocolError, match=OUT_OF_STEP):
        assert_result_equal(client.query("q"), frame)
        if records == "two":
            assert tls_server.wait_for_connections(1)[0].wait_closed()
        client.query("q")
    assert not client.is_connected()
    client.connect()
    tls_server.add_reply(Reply(RESPONSE))
    assert_result_equal(client.query("q"), EXPECTED)
    assert len(tls_server.wait_for_requests(2)) == 2  # the refused query sent nothing


# -- the warning about a token in clear text -------------------------------------------------------

WARNING = ("Sending the auth token to {} without TLS: anyone on the network can read it; "
           "connect with tls=True (or an https URL)")


@pytest.mark.parametrize("host", ["db.example.org", "192.0.2.1", "2001:db8::1", "[2001:db8::1]",
                                  "localhost.example.org", "128.0.0.1"])
@pytest.mark.parametrize("token_from", ["token=", "set_auth_token", "environment"])
def test_a_token_without_tls_to_another_host_warns(monkeypatch, host, token_from):
    """Raised as an error here, so that connect() stops before it resolves or connects."""
    if token_from == "environment":
        monkeypatch.setenv("QUORIXDB_AUTH_TOKEN", SECRET)
    with warnings.catch_warnings():
        warnings.simplefilter("error", InsecureTokenWarning)
        with pytest.raises(InsecureTokenWarning) as raised:
            if token_from == "token=":
                quorixproto.connect(host, 9000, token=SECRET)
            else:
                client = QuorixProtoClient(host, 9000)
                if token_from == "set_auth_token":
                    client.set_auth_token(SECRET)
                client.connect()
    assert str(raised.value) == WARNING.format(host)


@pytest.mark.parametrize("host, tls, token", [
    ("localhost", False, SECRET),
    ("LocalHost", False, SECRET),
    ("127.0.0.1", False, SECRET),
    ("127.8.9.10", False, SECRET),
    ("::1", False, SECRET),
    ("[::1]", False, SECRET),
    ("192.0.2.1", True, SECRET),
    ("192.0.2.1", False, ""),
    ("192.0.2.1", False, None),
], ids=["localhost", "LocalHost", "127.0.0.1", "127.8.9.10", "::1", "[::1]", "tls",
        "token set empty", "no token"])
def test_no_warning_for_loopback_tls_or_no_token(host, tls, token):
    """The port names no service, so that connect() fails as it resolves, before any packet
    leaves; a warning would have been raised before that."""
    client = QuorixProtoClient(host, "no-such-service")
    if token is not None:
        client.set_auth_token(token)
    client.set_tls(tls)
    with warnings.catch_warnings():
        warnings.simplefilter("error", InsecureTokenWarning)
        with pytest.raises(QuorixConnectionError, match="^Failed to resolve remote address"):
            client.connect()


def test_the_warning_comes_once_per_client_and_names_the_callers_line():
    client = QuorixProtoClient("192.0.2.1", "no-such-service")
    client.set_auth_token(SECRET)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(2):
            with pytest.raises(QuorixConnectionError):
                client.connect()
        with pytest.raises(QuorixConnectionError):
            quorixproto.connect("192.0.2.1", "no-such-service", token=SECRET)
    assert [(warning.category, warning.filename) for warning in caught] == \
        [(InsecureTokenWarning, __file__)] * 2


# The ways a request carries a token after connect() has looked at it, each run against the
# local server with the loopback check patched (every host is then "another host"): the hosts
# each way sends the token to, each of which must be warned about once, at the caller's line.

def token_set_after_connect(server) -> None:
    client = QuorixProtoClient(server.host, server.port)
    client.connect()
    client.set_auth_token(SECRET)
    for _ in range(2):
        server.add_reply(Reply(RESPONSE))
        client.query("q")
    client.disconnect()


def token_set_after_connect_then_tls_turned_on(server) -> None:
    """TLS turned on while connected applies from the next connect(): the open connection
    still carries the token in clear."""
    client = QuorixProtoClient(server.host, server.port)
    client.connect()
    client.set_auth_token(SECRET)
    client.set_tls(True)
    server.add_reply(Reply(RESPONSE))
    client.query_arrow("q")
    server.add_reply(Reply(RESPONSE))
    list(client.query_stream("q"))
    client.disconnect()


def host_changed_while_connected(server) -> None:
    """The server closes the idle connection: the next query reconnects by itself, to the host
    set since."""
    client = QuorixProtoClient(server.host, server.port)
    client.set_auth_token(SECRET)
    client.connect()
    server.add_reply(Reply(RESPONSE, keep_open=False))
    client.query("q")
    assert server.wait_for_connections(1)[0].wait_closed()
    client.set_remote_address("localhost")
    for _ in range(2):
        server.add_reply(Reply(RESPONSE))
        client.query("q")
    assert len(server.wait_for_connections(2)) == 2  # the reconnection took place
    client.disconnect()


def pool_with_a_token(server) -> None:
    """The token from the environment, which each client reads as it is made: the pool lends
    the same client twice."""
    with pytest.MonkeyPatch.context() as patch, \
            ClientPool(f"http://{server.host}:{server.port}/") as pool:
        patch.setenv("QUORIXDB_AUTH_TOKEN", SECRET)
        server.add_reply(Reply(RESPONSE))
        pool.query("q")
        with pool.client() as client:
            server.add_reply(Reply(RESPONSE))
            client.query("q")


def aio_token_set_after_connect(server) -> None:
    async def scenario():
        async with aio.connect(server.host, server.port) as client:
            await client.set_auth_token(SECRET)
            for _ in range(2):
                server.add_reply(Reply(RESPONSE))
                await client.query("q")

    asyncio.run(scenario())


def aio_connect_with_a_token(server) -> None:
    async def scenario():
        async with aio.connect(server.host, server.port, token=SECRET) as client:
            server.add_reply(Reply(RESPONSE))
            await client.query_arrow("q")

    asyncio.run(scenario())


def aio_pool_with_a_token(server) -> None:
    async def scenario():
        async with aio.ClientPool(f"http://{server.host}:{server.port}/",
                                  token=SECRET) as pool:
            for _ in range(2):
                server.add_reply(Reply(RESPONSE))
                await pool.query("q")
            async with pool.client() as client:
                server.add_reply(Reply(RESPONSE))
                await client.query("q")

    asyncio.run(scenario())


TOKEN_WAYS = [
    (token_set_after_connect, ["127.0.0.1"]),
    (token_set_after_connect_then_tls_turned_on, ["127.0.0.1"]),
    (host_changed_while_connected, ["127.0.0.1", "localhost"]),
    (pool_with_a_token, ["127.0.0.1"]),
    (aio_token_set_after_connect, ["127.0.0.1"]),
    (aio_connect_with_a_token, ["127.0.0.1"]),
    (aio_pool_with_a_token, ["127.0.0.1"]),
]


@pytest.mark.parametrize("way, hosts", TOKEN_WAYS, ids=[way.__name__ for way, _ in TOKEN_WAYS])
def test_every_way_a_token_goes_in_clear_warns_once_per_host_at_the_callers_line(
        quorix_server, monkeypatch, way, hosts):
    monkeypatch.setattr(quorixproto.client, "is_loopback", lambda host: False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        way(quorix_server)
    assert [(warning.filename, str(warning.message)) for warning in caught
            if warning.category is InsecureTokenWarning] == \
        [(__file__, WARNING.format(host)) for host in hosts]
    assert quorix_server.requests  # the token did go out
    assert all((b"Authorization", f"Bearer {SECRET}".encode()) in request.headers
               for request in quorix_server.requests)


def test_the_tls_settings_a_client_reports_are_those_its_setters_took(pki, tmp_path):
    # What a pool compares to decide whether to set the TLS settings again: each setter that
    # took its value shows, one that refused it leaves everything as it was.
    client = QuorixProtoClient("127.0.0.1", 1)
    ca, cert, key = str(pki.ca_file), str(pki.client_cert_file), str(pki.client_key_file)
    missing = str(tmp_path / "missing.pem")
    steps = [
        ("set_tls", (True,), {"enabled": True}),
        ("set_tls_verify", (False,), {"verify": False}),
        ("set_tls_ca_file", (pki.ca_file,), {"ca_file": ca}),
        ("set_tls_ca_file", (missing,), ValueError),
        ("set_tls_ca_dir", (pki.directory,), {"ca_dir": str(pki.directory)}),
        ("set_tls_client_certificate", (cert, key), {"client_cert": cert, "client_key": key}),
        ("set_tls_client_certificate", (cert, missing), ValueError),
        ("set_tls_client_certificate", (cert, None), ValueError),
        ("set_tls_server_name", ("db.example.org",), {"server_name": "db.example.org"}),
        ("set_tls_server_name", ("",), ValueError),
        ("set_tls_ca_dir", (None,), {"ca_dir": None}),
        ("set_tls_client_certificate", (None, None), {"client_cert": None, "client_key": None}),
        ("set_tls", (False,), {"enabled": False}),
    ]
    expected = TlsOptions()
    assert client._tls == expected
    for method, args, outcome in steps:
        if outcome is ValueError:
            with pytest.raises(ValueError):
                getattr(client, method)(*args)
        else:
            getattr(client, method)(*args)
            expected = dataclasses.replace(expected, **outcome)
        assert client._tls == expected, (method, args)
