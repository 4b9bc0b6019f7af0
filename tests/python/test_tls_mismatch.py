"""A client and a server that disagree on TLS: each side's first bytes tell the client what the
other speaks, and the error says what to change instead of a bare parse or connection failure."""

import socket
import threading

import pytest

from quorixproto import QuorixProtoClient
from quorixproto.errors import QuorixConnectionError, QuorixTLSError

# What each kind of server sends first to a client that speaks the other way: a plain HTTP
# server's refusal of the TLS ClientHello it cannot parse, and a TLS server's fatal alert
# (protocol_version) for a request that is not a TLS record.
PLAIN_REFUSAL = b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
TLS_ALERT = b"\x15\x03\x03\x00\x02\x02\x46"


@pytest.fixture
def one_shot_server():
    """Starts a server that reads what the client sends first, answers with the given bytes
    and closes; returns its port."""
    listeners = []

    def start(answer: bytes) -> int:
        listener = socket.create_server(("127.0.0.1", 0))
        listeners.append(listener)

        def serve():
            conn, _ = listener.accept()
            with conn:
                conn.recv(65536)
                conn.sendall(answer)

        threading.Thread(target=serve, daemon=True).start()
        return listener.getsockname()[1]

    yield start
    for listener in listeners:
        listener.close()


def test_a_tls_client_meeting_plain_http_says_so(one_shot_server):
    port = one_shot_server(PLAIN_REFUSAL)
    client = QuorixProtoClient("127.0.0.1", port)
    client.set_timeout(30)  # a guard against a hang, never reached
    client.set_tls(True)
    with pytest.raises(QuorixTLSError) as error:
        client.connect()
    assert str(error.value) == (f"TLS handshake with 127.0.0.1:{port} failed: the server "
                                "answered in plain HTTP (is TLS on at this port?)")
    assert not client.is_connected()


def test_a_plain_client_meeting_tls_says_so(one_shot_server):
    port = one_shot_server(TLS_ALERT)
    client = QuorixProtoClient("127.0.0.1", port)
    client.set_timeout(30)
    client.connect()
    with pytest.raises(QuorixTLSError) as error:
        client.query("RETURN 1")
    assert str(error.value) == (f"The server at 127.0.0.1:{port} answered with TLS: turn TLS "
                                "on (set_tls(True), tls=True or an https URL)")
    assert isinstance(error.value, QuorixConnectionError)
    assert not client.is_connected()
