"""Every Python example of the README and of docs/ runs, as a reader would run it, against the
local protocol server: an example that no longer works fails here.

The examples name a database that is not here: "db.example.org" on port 9000, or the
quickstart's `quorix serve` at http://127.0.0.1:9000/. Before an example runs, each address of
ADDRESSES is replaced in its text by the local server's (the session's ``quorix_server``); an
example that still names a host or a port afterwards fails, so that a new address in the docs
is met here rather than run against the network. The server answers every query with RESULT:
the demo result of `quorix serve` with an ``age`` column, which holds every column the examples
read. Names that the examples take from the reader (``client``, ``q``, ``handle``, the
libraries) are given, as test_typing gives their types.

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
from quorixproto.testing import encoder, wire
from quorixproto.testing.demo import FIRST, SECOND, TIME

# Where the examples connect, and what stands there in the tests ({host}, {port}: the server's).
ADDRESSES = {
    '"db.example.org", 9000': '"{host}", {port}',
    "http://db.example.org:9000/": "http://{host}:{port}/",
    "http://127.0.0.1:9000/": "http://{host}:{port}/",
}
# What an example must not name once the addresses are replaced.
FOREIGN_ADDRESS = re.compile(r"example\.org|:9000\b|:9443\b")
FOREIGN_PORTS = {9000, 9443}

# The examples marked as not run, by document, and why.
SKIPPED = {
    ("docs/tls.md", "it needs a TLS server whose certificate names db.example.org"),
}

# The demo result with ages: two dataframes, as `quorix serve` sends them.
AGES = (np.array([36, 45, 51]), np.array([29, 62]))
RESULT = wire.chunked_response(encoder.response_messages(
    [*FIRST, encoder.Column("age", encoder.INT64, AGES[0])],
    [*SECOND, encoder.Column("age", encoder.INT64, AGES[1])],
    time=TIME))

ALL = examples()


def pointed_at(example: Example, host: str, port: str) -> str:
    """The example's code with each address of ADDRESSES replaced by the local server's."""
    code = example.code
    for address, local in ADDRESSES.items():
        code = code.replace(address, local.format(host=host, port=port))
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


@pytest.mark.parametrize("example", ALL, ids=[example.name for example in ALL])
def test_example_runs(example, quorix_server, client, clean_environment):
    if example.skip_reason is not None:
        pytest.skip(f"marked in its document: {example.skip_reason}")
    code = pointed_at(example, quorix_server.host, quorix_server.port)
    quorix_server.set_default_reply(RESULT)
    handled: list[object] = []
    namespace: dict[str, object] = {"__name__": "__main__",
                                    **reader_names(code, client, handled)}
    try:
        run(code, example, namespace)
    finally:
        for value in namespace.values():
            if isinstance(value, quorixproto.QuorixProtoClient) and value is not client:
                value.disconnect()
    assert not quorix_server.errors, quorix_server.errors
    if "LocalProtocolServer(" not in code:  # an example with a server of its own queries that
        assert quorix_server.requests, f"the example at {example.name} sent no query here"
