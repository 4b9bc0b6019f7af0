"""The Python examples of the README and of the pages in docs/, found once for the tests that
type-check them (test_typing) and run them (test_doc_examples).

An example is a fenced block opened by a line "```python". One that cannot run on a test machine
says so on its first line, a comment "# not run by the tests: <why>"; it is still type-checked.
"""

import dataclasses
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
SKIP_MARKER = "# not run by the tests: "

_FENCE = re.compile(r"^```python\n(.*?)^```", flags=re.DOTALL | re.MULTILINE)


@dataclasses.dataclass(frozen=True)
class Example:
    document: str  # relative to the checkout, as "docs/tls.md"
    line: int  # of the example's first line of code in its document, from 1
    code: str

    @property
    def name(self) -> str:
        return f"{self.document}:{self.line}"

    @property
    def skip_reason(self) -> str | None:
        first = self.code.split("\n", 1)[0]
        return first[len(SKIP_MARKER):].strip() if first.startswith(SKIP_MARKER) else None


def documents() -> list[pathlib.Path]:
    """The README and every page of docs/, in a fixed order."""
    return [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]


def examples() -> list[Example]:
    found = []
    for path in documents():
        text = path.read_text(encoding="utf-8")
        for match in _FENCE.finditer(text):
            line = text.count("\n", 0, match.start(1)) + 1
            found.append(Example(path.relative_to(ROOT).as_posix(), line, match[1]))
    return found
