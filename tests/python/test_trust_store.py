"""The trust store a TLS client finds when it is given no CA file or directory: SSL_CERT_FILE
and SSL_CERT_DIR when set, else the first of the systems' well-known bundles (Debian, Fedora,
openSUSE, RHEL, Alpine) and the hashed /etc/ssl/certs that exists; a verification failure names
the store, and a machine without one is told so.

Each case runs the client in a child (trust_store_probe.py) inside a private mount namespace,
where an empty tmpfs hides /etc's trust stores and a CA of the run is bind-mounted at the path
under test; the local server, in this process, presents a certificate of the run's CA. Needs
root and a working ``unshare --mount``.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest
import trustme

from quorixproto.testing import LocalProtocolServer, Reply, wire
from quorixproto.testing.encoder import INT64, Column, response_messages
from tls_support import pki, server_context  # noqa: F401 (pki: a fixture)

PROBE = pathlib.Path(__file__).with_name("trust_store_probe.py")
CHILD_SECONDS = 60  # a hang guard for the child

DEBIAN = "/etc/ssl/certs/ca-certificates.crt"
FEDORA = "/etc/pki/tls/certs/ca-bundle.crt"
OPENSUSE = "/etc/ssl/ca-bundle.pem"
RHEL = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"
ALPINE = "/etc/ssl/cert.pem"
HASHED = "/etc/ssl/certs"
BUNDLES = {"Debian": DEBIAN, "Fedora": FEDORA, "openSUSE": OPENSUSE, "RHEL": RHEL,
           "Alpine": ALPINE}

NO_STORE = ("TLS set-up failed: no trust store found (SSL_CERT_FILE and SSL_CERT_DIR are unset, "
            "none of /etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt, "
            "/etc/ssl/ca-bundle.pem, /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, "
            "/etc/ssl/cert.pem exists, and /etc/ssl/certs holds no hashed certificates); set "
            "SSL_CERT_FILE or tls_ca_file")

# What a case's child meets: the query's rows, a verification failure naming the store, or
# a set-up failure with this text. Texts and stores may name the sources below as {name}.
ROWS = ("rows",)


def unverified(store: str) -> tuple[str, str]:
    return ("unverified", store)


def set_up_failure(text: str) -> tuple[str, str]:
    return ("text", text)


# Sources the cases mount or name: "ca" issued the server's certificate, "other" did not;
# "..._dir" is a hashed directory holding that CA alone; "empty" and "empty_dir" hold nothing.
CASES = {
    **{f"{name} bundle": ({path: "ca"}, {}, ROWS) for name, path in BUNDLES.items()},
    **{f"{name} bundle of another CA": ({path: "other"}, {}, unverified(path))
       for name, path in BUNDLES.items()},
    "hashed /etc/ssl/certs": ({HASHED: "ca_dir"}, {}, ROWS),
    "hashed /etc/ssl/certs of another CA": ({HASHED: "other_dir"}, {}, unverified(HASHED)),
    "SSL_CERT_FILE": ({}, {"SSL_CERT_FILE": "{ca}"}, ROWS),
    "SSL_CERT_FILE of another CA": ({}, {"SSL_CERT_FILE": "{other}"}, unverified("{other}")),
    "SSL_CERT_DIR": ({}, {"SSL_CERT_DIR": "{ca_dir}"}, ROWS),
    "SSL_CERT_DIR of another CA": ({}, {"SSL_CERT_DIR": "{other_dir}"},
                                   unverified("{other_dir}")),
    "both variables, the CA in the directory": (
        {}, {"SSL_CERT_FILE": "{other}", "SSL_CERT_DIR": "{ca_dir}"}, ROWS),
    "both variables, neither the CA": (
        {}, {"SSL_CERT_FILE": "{other}", "SSL_CERT_DIR": "{other_dir}"},
        unverified("{other} and {other_dir}")),
    "the first bundle is the store": ({DEBIAN: "other", FEDORA: "ca"}, {}, unverified(DEBIAN)),
    "a bundle before the hashed directory": ({ALPINE: "other", HASHED: "ca_dir"}, {},
                                             unverified(ALPINE)),
    "SSL_CERT_FILE instead of the system's": ({DEBIAN: "ca"}, {"SSL_CERT_FILE": "{other}"},
                                              unverified("{other}")),
    "SSL_CERT_DIR instead of the system's": ({DEBIAN: "ca"}, {"SSL_CERT_DIR": "{other_dir}"},
                                             unverified("{other_dir}")),
    "an empty SSL_CERT_FILE is unset": ({FEDORA: "ca"}, {"SSL_CERT_FILE": ""}, ROWS),
    "no store": ({}, {}, set_up_failure(NO_STORE)),
    "an empty /etc/ssl/certs is no store": ({HASHED: "empty_dir"}, {}, set_up_failure(NO_STORE)),
    "no store, nothing verified": ({}, {}, ROWS),
    "a bundle without certificates": (
        {DEBIAN: "empty"}, {},
        set_up_failure("TLS set-up failed: cannot load the system trust store "
                       "'/etc/ssl/certs/ca-certificates.crt': no certificate or crl found")),
    "SSL_CERT_FILE missing": (
        {DEBIAN: "ca"}, {"SSL_CERT_FILE": "/nonexistent/ca.pem"},
        set_up_failure("TLS set-up failed: cannot load the CA file '/nonexistent/ca.pem' of "
                       "SSL_CERT_FILE: No such file or directory")),
    "SSL_CERT_DIR not a directory": (
        {}, {"SSL_CERT_DIR": "{ca}"},
        set_up_failure("TLS set-up failed: cannot load the CA directory '{ca}' of "
                       "SSL_CERT_DIR: Not a directory")),
}
UNVERIFIED_CASES = {"no store, nothing verified"}


def namespace_unavailable() -> str | None:
    """Why the cases cannot run here, or None."""
    if os.geteuid() != 0:
        return "mounting trust stores in a private mount namespace needs root"
    for tool in ("unshare", "mount"):
        if shutil.which(tool) is None:
            return f"{tool} (util-linux) is not installed"
    with tempfile.TemporaryDirectory() as directory:
        # What the probe does first: a tmpfs mounted in a namespace of its own.
        tried = subprocess.run(["unshare", "--mount", "--propagation", "private", "mount", "-t",
                                "tmpfs", "tmpfs", directory], capture_output=True, text=True)
    if tried.returncode != 0:
        return f"unshare --mount with a tmpfs does not work here: {tried.stderr.strip()}"
    return None


def rehash_command() -> list[str] | None:
    if shutil.which("openssl"):
        return ["openssl", "rehash"]
    if shutil.which("c_rehash"):
        return ["c_rehash"]
    return None


@pytest.fixture(scope="module")
def sources(pki, tmp_path_factory) -> dict[str, str]:
    reason = namespace_unavailable()
    if reason is not None:
        pytest.skip(reason)
    rehash = rehash_command()
    if rehash is None:
        pytest.skip("neither openssl nor c_rehash is installed to make a hashed directory")
    directory = tmp_path_factory.mktemp("stores")
    made = {"ca": pki.ca_file, "other": directory / "other.pem",
            "empty": directory / "empty.pem", "empty_dir": directory / "empty-dir"}
    trustme.CA().cert_pem.write_to_path(made["other"])
    made["empty"].write_bytes(b"")
    made["empty_dir"].mkdir()
    for name in ("ca", "other"):
        hashed = directory / f"{name}-dir"
        hashed.mkdir()
        shutil.copy(made[name], hashed / "ca.pem")
        subprocess.run([*rehash, str(hashed)], check=True, capture_output=True)
        made[f"{name}_dir"] = hashed
    return {name: str(path) for name, path in made.items()}


@pytest.fixture(scope="module")
def server(pki):
    with LocalProtocolServer(tls=server_context(pki.trusted)) as server:
        server.set_default_reply(Reply(wire.chunked_response(
            response_messages([Column("n", INT64, [1, 2, 3])]))))
        yield server


def in_namespace(server, stash: pathlib.Path, mounts: dict[str, str], env: dict[str, str],
                 verify: bool) -> dict:
    """What the probe met, run in a private mount namespace with ``mounts`` ({target:
    source}) in place and ``env`` set (no other SSL_CERT_FILE or SSL_CERT_DIR)."""
    stash.mkdir()
    job = {"host": "127.0.0.1", "port": server.port, "verify": verify, "stash": str(stash),
           "mounts": [[source, target] for target, source in mounts.items()]}
    child_env = {name: value for name, value in os.environ.items()
                 if name not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    child_env.update(env)
    done = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", sys.executable, str(PROBE),
         json.dumps(job)],
        capture_output=True, text=True, env=child_env, timeout=CHILD_SECONDS)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("case", CASES)
def test_the_system_trust_store_is_found_where_the_system_keeps_it(server, sources, tmp_path,
                                                                   case):
    placed, env, (outcome, *detail) = CASES[case]
    mounts = {target: sources[source] for target, source in placed.items()}
    env = {name: value.format(**sources) for name, value in env.items()}
    met = in_namespace(server, tmp_path / "etc", mounts, env, case not in UNVERIFIED_CASES)
    if outcome == "rows":
        assert met == {"rows": 3}
        return
    text = detail[0].format(**sources)
    if outcome == "unverified":
        text = (f"TLS handshake with 127.0.0.1:{server.port} failed: certificate verify failed: "
                f"unable to get local issuer certificate (trust store: {text})")
    assert met == {"error": "QuorixTLSError", "text": text}
