"""Certificates for TLS tests, made at run time with trustme, and the server-side contexts the
local protocol server is given.

Test modules import the fixtures they use from here (``from tls_support import pki``).
"""

import datetime
import pathlib
import select
import socket
import ssl
import threading
import warnings
from dataclasses import dataclass

import pytest
import trustme

# Names every good server certificate carries: the local server listens on these.
LOOPBACK_NAMES = ("127.0.0.1", "::1", "localhost")


@dataclass(frozen=True)
class Pki:
    """The certificates of a TLS test run and the files a client is given.

    ``ca_file`` holds the CA the client trusts, which issued ``trusted`` (for the loopback
    names), ``wrong_host`` (for db.example.org only), ``expired`` (the loopback names, no
    longer valid) and ``client``; ``untrusted`` (the loopback names) comes from a CA the
    client does not know. ``client_cert_file`` and ``client_key_file`` are ``client``'s.
    """

    ca: trustme.CA
    ca_file: pathlib.Path
    trusted: trustme.LeafCert
    untrusted: trustme.LeafCert
    wrong_host: trustme.LeafCert
    expired: trustme.LeafCert
    client: trustme.LeafCert
    client_cert_file: pathlib.Path
    client_key_file: pathlib.Path
    directory: pathlib.Path


@pytest.fixture(scope="session")
def pki(tmp_path_factory) -> Pki:
    directory = tmp_path_factory.mktemp("pki")
    ca = trustme.CA()
    now = datetime.datetime.now(datetime.timezone.utc)
    client = ca.issue_cert("client.example.org")
    ca_file = directory / "ca.pem"
    ca.cert_pem.write_to_path(ca_file)
    client_cert_file = directory / "client.pem"
    client_key_file = directory / "client.key"
    for blob in client.cert_chain_pems:
        blob.write_to_path(client_cert_file, append=True)
    client.private_key_pem.write_to_path(client_key_file)
    return Pki(
        ca=ca, ca_file=ca_file,
        trusted=ca.issue_cert(*LOOPBACK_NAMES),
        untrusted=trustme.CA().issue_cert(*LOOPBACK_NAMES),
        wrong_host=ca.issue_cert("db.example.org"),
        expired=ca.issue_cert(*LOOPBACK_NAMES, not_before=now - datetime.timedelta(days=2),
                              not_after=now - datetime.timedelta(days=1)),
        client=client, client_cert_file=client_cert_file, client_key_file=client_key_file,
        directory=directory)


def server_context(certificate: trustme.LeafCert, *, client_ca: trustme.CA | None = None,
                   version: ssl.TLSVersion | None = None) -> ssl.SSLContext:
    """A server's context presenting ``certificate``; with ``client_ca``, clients must present a
    certificate of that CA; with ``version``, only that protocol version is spoken (down to
    TLS 1.0, whose ciphers need OpenSSL's security level 0)."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    certificate.configure_cert(context)
    if client_ca is not None:
        context.verify_mode = ssl.CERT_REQUIRED
        client_ca.configure_trust(context)
    if version is not None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # for versions before 1.2
            context.minimum_version = context.maximum_version = version
        if version < ssl.TLSVersion.TLSv1_2:
            context.set_ciphers("DEFAULT:@SECLEVEL=0")
    return context


class SilentListener:
    """A TCP server that accepts connections and reads what clients send, but never answers: to
    a TLS client, a handshake that never completes. ``first_bytes`` is set once a connection has
    sent something (a TLS client's ClientHello)."""

    def __init__(self) -> None:
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = str(self._listener.getsockname()[1])
        self.first_bytes = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self) -> "SilentListener":
        self._thread.start()
        return self

    def __exit__(self, *exc_info) -> None:
        self._listener.shutdown(socket.SHUT_RDWR)  # wakes the select() of _serve
        self._thread.join(30)
        self._listener.close()

    def _serve(self) -> None:
        connections: list[socket.socket] = []
        try:
            while True:
                readable, _, _ = select.select([self._listener, *connections], [], [])
                for sock in readable:
                    if sock is self._listener:
                        connections.append(self._listener.accept()[0])
                    elif sock.recv(65536):
                        self.first_bytes.set()
                    else:
                        connections.remove(sock)
                        sock.close()
        except OSError:  # the listener was shut down: the server stops
            pass
        finally:
            for sock in connections:
                sock.close()
