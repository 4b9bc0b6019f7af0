"""Every Python example of the README and of docs/ runs, as a reader would run it, against the
local protocol server: an example that no longer works fails here.

The examples name a database that is not here: "db.example.org" on port 9000 (9443 with TLS,
and an https URL with its CA file), or the quickstart's `quorix serve` at
http://127.0.0.1:9000/. Before an example runs, each address of ADDRESSES is replaced in its
text by a local server's: the session's ``quorix_server``, or for TLS a local server whose
certificate names the loopback addresses, issued by a CA that the client trusts (as
``SSL_CERT_FILE``, its trust store, and as the CA file the URL names). An example that still
names a host or a port afterwards fails, so that a new address in the docs is met here rather
than run against the network. The servers answer every query with RESULT: the demo result of
`quorix serve` with an ``age`` column, which holds every column the examples read. Names that
the examples take from the reader (``client``, ``q``, ``handle``, the libraries) are given, as
test_typing gives their types.

An example that cannot run on a test machine says why on its first line, as
"# not run by the tests: <why>" (see doc_examples.py); SKIPPED lists them, so that skipping one
more is decided here too. They are still type-checked by test_typing.
"""

import ast
import asyncio
import inspect
import re

import numpy as np
import pytest

import quorixproto
from doc_examples import ROOT, Example, examples
from quorixproto.testing import LocalProtocolServer, encoder, wire
from quorixproto.testing.demo import FIRST, SECOND, TIME
from tls_support import pki, server_context  # noqa: F401 (pki: a fixture)

# Where the examples connect, and what stands there in the tests: {host} and {port} are the
# plain server's, {tls_host} and {tls_port} the TLS server's, {ca_file} the CA that issued its
# certificate.
ADDRESSES = {
    '"db.example.org", 9000': '"{host}", {port}',
    "http://db.example.org:9000/": "http://{host}:{port}/",
    "http://127.0.0.1:9000/": "http://{host}:{port}/",
    '"db.example.org", 9443': '"{tls_host}", {tls_port}',
    "https://db.example.org/": "https://{tls_host}:{tls_port}/",
    "tls_ca_file=/etc/quorix/ca.pem": "tls_ca_file={ca_file}",
}
# What an example must not name once the addresses are replaced.
FOREIGN_ADDRESS = re.compile(r"example\.org|:9000\b|:9443\b|/etc/quorix/")
FOREIGN_PORTS = {9000, 9443}

# The examples marked as not run, by document, and why (none at present).
SKIPPED: set[tuple[str, str]] = set()

# The demo result with ages: two dataframes, as `quorix serve` sends them.
AGES = (np.array([36, 45, 51]), np.array([29, 62]))
RESULT = wire.chunked_response(encoder.response_messages(
    [*FIRST, encoder.Column("age", encoder.INT64, AGES[0])],
    [*SECOND, encoder.Column("age", encoder.INT64, AGES[1])],
    time=TIME))

ALL = examples()


def pointed_at(example: Example, places: dict[str, str]) -> str:
    """The example's code with each address of ADDRESSES replaced by the local servers'."""
    code = example.code
    for address, local in ADDRESSES.items():
        code = code.replace(address, local.format(**places))
    foreign = [node.value for node in ast.walk(ast.parse(code))
               if isinstance(node, ast.Constant)
               and (isinstance(node.value, str) and FOREIGN_ADDRESS.search(node.value)
                    or type(node.value) is int and node.value in FOREIGN_PORTS)]
    assert not foreign, (f"the example at {example.name} connects to {foreign}, which the test "
                         "cannot point at the local server: add the address to ADDRESSES")
    return code


def run(code: str, example: Example, namespace: dict[str, object]) -> None:
    """Runs the code as a module would run it, with top-level awaits allowed (as a notebook
    does); its line numbers are those of its document, for the traceback."""
    source = "\n" * (example.line - 1) + code
    compiled = compile(source, example.document, "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)
    if compiled.co_flags & inspect.CO_COROUTINE:
        asyncio.run(eval(compiled, namespace))
    else:
        exec(compiled, namespace)


def reader_names(code: str, client: quorixproto.QuorixProtoClient,
                 handled: list[object]) -> dict[str, object]:
    """The names an example may take from its reader, those it uses: the modules test_typing's
    preamble imports, an open client, a query, a function that handles a value, and the
    libraries (skipped when one is missing)."""
    given: dict[str, object] = {"quorixproto": quorixproto, "asyncio": asyncio,
                                "client": client, "q": "MATCH (n) RETURN n.id AS id",
                                "handle": handled.append}
    used = {node.id for node in ast.walk(ast.parse(code)) if isinstance(node, ast.Name)}
    for library in ("pyarrow", "pandas", "polars", "duckdb"):
        if library in used:
            given[library] = pytest.importorskip(library)
    return given


def test_the_readme_links_reach_their_pages():
    # mkdocs checks the links between the pages of docs/; the README is not one of them.
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    targets = [match[1] for match in re.finditer(r"\]\(([^)#\s]+)[^)]*\)", readme)
               if "://" not in match[1]]
    assert "docs/index.md" in targets
    assert [target for target in targets if not (ROOT / target).is_file()] == []


def test_the_examples_are_found():
    documents = {example.document for example in ALL}
    assert {"README.md", "docs/client.md", "docs/arrow.md", "docs/testing.md"} <= documents
    assert {(example.document, example.skip_reason) for example in ALL
            if example.skip_reason is not None} == SKIPPED


@pytest.fixture(scope="module")
def tls_server(pki):
    """A local server speaking TLS, with a certificate for the loopback addresses."""
    with LocalProtocolServer(tls=server_context(pki.trusted)) as server:
        yield server


@pytest.mark.parametrize("example", ALL, ids=[example.name for example in ALL])
def test_example_runs(example, quorix_server, tls_server, pki, client, clean_environment,
                      monkeypatch):
    if example.skip_reason is not None:
        pytest.skip(f"marked in its document: {example.skip_reason}")
    code = pointed_at(example, {"host": quorix_server.host, "port": quorix_server.port,
                                "tls_host": tls_server.host, "tls_port": tls_server.port,
                                "ca_file": str(pki.ca_file)})
    monkeypatch.setenv("SSL_CERT_FILE", str(pki.ca_file))  # the trust store of a TLS client
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    tls_server.reset()
    for server in (quorix_server, tls_server):
        server.set_default_reply(RESULT)
    handled: list[object] = []
    namespace: dict[str, object] = {"__name__": "__main__",
                                    **reader_names(code, client, handled)}
    try:
        run(code, example, namespace)
    finally:
        for value in namespace.values():
            if isinstance(value, quorixproto.QuorixProtoClient) and value is not client:
                value.disconnect()
    assert not quorix_server.errors and not tls_server.errors, \
        (quorix_server.errors, tls_server.errors)
    if "LocalProtocolServer(" not in code:  # an example with a server of its own queries that
        assert quorix_server.requests or tls_server.requests, \
            f"the example at {example.name} sent no query to a local server"
