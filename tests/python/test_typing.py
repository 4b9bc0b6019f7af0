"""Static typing of the installed package: mypy --strict accepts the examples of the README and of
docs/ and the package's own modules, and flags wrong calls. Skipped when mypy is not installed."""

import ast
import builtins
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

from doc_examples import examples

pytest.importorskip("mypy")

ROOT = pathlib.Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "src" / "quorixproto"

# The examples are fragments: some use names an earlier example or the reader provides. Each
# example is checked as the body of a function taking these as parameters.
PROVIDED = {
    "client": "quorixproto.QuorixProtoClient",
    "q": "str",
    "handle": "Callable[[Any], object]",
    "pyarrow": "Any",
    "pandas": "Any",
    "polars": "Any",
    "duckdb": "Any",
}
PREAMBLE = """\
import asyncio
from collections.abc import Callable
from typing import Any

import quorixproto
"""
PREAMBLE_NAMES = {"asyncio", "Callable", "Any", "quorixproto"}


def free_names(tree: ast.AST) -> set[str]:
    """The names `tree` reads but binds nowhere (nor are builtins)."""
    bound, read = set(), set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Name):
            (read if isinstance(node.ctx, ast.Load) else bound).add(node.id)
        elif isinstance(node, ast.alias):
            bound.add((node.asname or node.name).split(".")[0])
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            bound.add(node.name)
        elif isinstance(node, ast.arg):
            bound.add(node.arg)
    return read - bound - set(dir(builtins))


def checkable(example: str, index: int, place: str) -> str:
    """The example as the body of an async function (top-level awaits and 'async with' are
    allowed there) whose parameters are the names the example uses without defining."""
    body = textwrap.indent(example, "    ")
    tree = ast.parse(f"async def example():\n{body}")
    missing = free_names(tree) - PREAMBLE_NAMES
    unknown = missing - PROVIDED.keys()
    assert not unknown, f"the example at {place} uses {sorted(unknown)}, defined nowhere"
    parameters = ", ".join(f"{name}: {PROVIDED[name]}" for name in sorted(missing))
    return f"{PREAMBLE}\n\nasync def example_{index}({parameters}) -> None:\n{body}"


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory) -> pathlib.Path:
    return tmp_path_factory.mktemp("mypy-cache")


# The local protocol server and its encoders (quorixproto.testing) are test support, typed at
# their surface only: the command line's `serve` imports them, and they are not checked inside.
MYPY_CONFIG = """\
[mypy]
[mypy-quorixproto.testing.*]
ignore_errors = True
"""


def mypy(cache: pathlib.Path, *paths: pathlib.Path) -> tuple[int, str]:
    """Runs mypy --strict on `paths` against the installed package; its status and report."""
    config = cache / "mypy.ini"
    config.write_text(MYPY_CONFIG, encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file", str(config),
         "--cache-dir", str(cache),
         "--hide-error-context", "--no-pretty", *map(str, paths)],
        capture_output=True, text=True, cwd=cache.parent, check=False)
    report = done.stdout + done.stderr
    print(f"\nmypy --strict {' '.join(path.name for path in paths)}:\n{report}")
    return done.returncode, report


def test_mypy_accepts_the_examples_of_the_readme_and_docs(tmp_path, mypy_cache):
    found = examples()
    assert len(found) >= 6  # the extraction found the examples
    assert {example.document for example in found} >= {"README.md", "docs/client.md"}
    paths = []
    for index, example in enumerate(found):
        # One file per example, named after its place: mypy's report points there.
        stem = re.sub(r"\W", "_", example.name)
        path = tmp_path / f"example_{index}_{stem}.py"
        path.write_text(checkable(example.code, index, example.name), encoding="utf-8")
        paths.append(path)
    status, report = mypy(mypy_cache, *paths)
    assert status == 0, report


def test_mypy_accepts_the_package_modules(mypy_cache):
    modules = sorted(path for path in PACKAGE.glob("*.py"))
    status, report = mypy(mypy_cache, *modules)
    assert status == 0, report


WRONG_CALLS = '''\
from typing import Unpack

import _quorixproto
import quorixproto
from quorixproto import aio
from quorixproto.dask import read_queries


def passes_options_on(**options: Unpack[quorixproto.ConnectOptions]) -> None:
    quorixproto.connect("h", 9000, **options)
    aio.connect("h", 9000, **options)


def sync_calls(client: quorixproto.QuorixProtoClient) -> None:
    client.query(123)  # E: Argument 1 to "query" of "QuorixProtoClient" has incompatible type "int"; expected "str"
    client.query_arrow(b"q")  # E: Argument 1 to "query_arrow" of "QuorixProtoClient" has incompatible type "bytes"; expected "str"
    client.set_change_id("42")  # E: Argument 1 to "set_change_id" of "QuorixProtoClient" has incompatible type "str"; expected "int"
    client.set_max_result_bytes(1.5)  # E: Argument 1 to "set_max_result_bytes" of "QuorixProtoClient" has incompatible type "float"; expected "int | None"
    client.query("q")["rows"]  # E: TypedDict "QueryResult" has no key "rows"
    reveal_type(client.query("q")["time"])  # E: Revealed type is "float"
    reveal_type(client.query("q")["dtypes"])  # E: Revealed type is "dict[str, str]"
    reveal_type(client.query_arrow("q").to_polars())  # E: Revealed type is "polars.dataframe.frame.DataFrame"
    quorixproto.connect("h", 9000, change="42")  # E: Argument "change" to "connect" has incompatible type "str"; expected "int | None"
    _quorixproto.QuorixProtoClient("h", 9000)  # E: Argument 2 to "QuorixProtoClient" has incompatible type "int"; expected "str"
    quorixproto.connect("h", 9000, grpah="g")  # E: Unexpected keyword argument "grpah" for "connect"; did you mean "graph"?
    quorixproto.connect("h", 9000, tls_ca_file=3)  # E: Argument "tls_ca_file" to "connect" has incompatible type "int"; expected "str | PathLike[str] | None"
    quorixproto.ClientPool("http://h:1/", timout=3)  # E: Unexpected keyword argument "timout" for "ClientPool"; did you mean "timeout"?
    quorixproto.ClientPool("http://h:1/", client_timeout="3")  # E: Argument "client_timeout" to "ClientPool" has incompatible type "str"; expected "float | None"
    quorixproto.ClientPool("http://h:1/", timeout=None)  # E: Argument "timeout" to "ClientPool" has incompatible type "None"; expected "float"
    passes_options_on(tls_verify="no")  # E: Argument "tls_verify" to "passes_options_on" has incompatible type "str"; expected "bool | None"
    read_queries(["q"], "http://h:1/", chnage=1)  # E: Unexpected keyword argument "chnage" for "read_queries"; did you mean "change"?
    client.query("q", {"name": "x", "ids": [1, 2], "map": {"a": None, "b": (1.5, True)}})
    sets: dict[str, set[int]] = {"when": {1, 2}}
    client.query_stream("q", sets)  # E: Argument 2 to "query_stream" of "QuorixProtoClient" has incompatible type "dict[str, set[int]]"; expected "Mapping[str, ParameterValue] | None"
    client.query_arrow("q", [("x", 1)])  # E: Argument 2 to "query_arrow" of "QuorixProtoClient" has incompatible type "list[tuple[str, int]]"; expected "Mapping[str, ParameterValue] | None"
    read_queries([("q", {"n": 1}), "q"], "http://h:1/")


async def async_calls(client: aio.AsyncQuorixProtoClient) -> None:
    await client.query(123)  # E: Argument 1 to "query" of "AsyncQuorixProtoClient" has incompatible type "int"; expected "str"
    await client.query("q", {"ids": [1]})
    reveal_type(await client.query_arrow("q"))  # E: Revealed type is "quorixproto.arrow.ArrowResult"
    async with aio.connect("h", "9000") as connected:
        reveal_type(connected)  # E: Revealed type is "quorixproto.aio.AsyncQuorixProtoClient"
    aio.connect("h", 1, max_result_bytes=1.5)  # E: Argument "max_result_bytes" to "connect" has incompatible type "float"; expected "int | None"
    aio.ClientPool("http://h:1/", tls_verfy=False)  # E: Unexpected keyword argument "tls_verfy" for "ClientPool"; did you mean "tls_verify"?
    await client.set_graph_name(1)  # E: Argument 1 has incompatible type "int"; expected "str"
    reveal_type(client.set_timeout)  # E: Revealed type is "def (seconds: float | None) -> typing.Coroutine[Any, Any, None]"
'''


def test_mypy_flags_wrong_calls(tmp_path, mypy_cache):
    path = tmp_path / "wrong_calls.py"
    path.write_text(WRONG_CALLS, encoding="utf-8")
    _, report = mypy(mypy_cache, path)
    expected = {number: line.split("# E: ", 1)[1]
                for number, line in enumerate(WRONG_CALLS.splitlines(), start=1)
                if "# E: " in line}
    found = {}
    for line in report.splitlines():
        match = re.match(r"(?:.*/)?wrong_calls\.py:(\d+): (?:error|note): (.*?)(?:  \[[\w-]+\])?$",
                         line)
        if match:
            # Older mypy versions spell builtin types with their module.
            found.setdefault(int(match[1]), []).append(match[2].replace("builtins.", ""))
    assert set(found) == set(expected), report
    for number, message in expected.items():
        assert message in found[number], (number, found[number])
