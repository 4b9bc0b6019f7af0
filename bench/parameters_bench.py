"""How long query parameters take to render: a query of about 1 MB holding 10,000 placeholders,
each given a string that needs escapes (a quote and the hex digits after it), an integer, a float
or a list, rendered by ``quorixproto.parameters.render_query`` (what every entry point does
before it sends a query with ``parameters``). Target: under 50 ms.

    bash bench/run.sh --parameters [--reps N]
"""

from __future__ import annotations

import argparse
import statistics
import time

from quorixproto.parameters import render_query

TARGET_MS = 50.0


def workload(count: int = 10_000, filler: int = 60) -> tuple[str, dict[str, object]]:
    values: list[object] = ["O'Brien \\ ab", 12345, -2.5, [1, "x", None]]
    parameters = {f"p{i}": values[i % len(values)] for i in range(count)}
    query = "".join(f"MATCH (n{i}) WHERE n{i}.name = $p{i} // {'x' * filler}\n"
                    for i in range(count))
    return query, parameters


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reps", type=int, default=15)
    parser.add_argument("--smoke", action="store_true", help="a few repetitions, checked")
    args = parser.parse_args()
    query, parameters = workload()
    reps = 3 if args.smoke else args.reps
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        rendered = render_query(query, parameters)
        times.append((time.perf_counter() - start) * 1000)
    assert "= $p" not in rendered and rendered.count("\\u0027") == len(parameters) // 4
    median = statistics.median(times)
    verdict = "ok" if median < TARGET_MS else "MISS"
    print(f"| render_query, {len(query) / 1e6:.2f} MB, {len(parameters):,} parameters | "
          f"{median:.1f} [{min(times):.1f}-{max(times):.1f}] ms | target < {TARGET_MS:.0f} ms "
          f"{verdict} |")


if __name__ == "__main__":
    main()
