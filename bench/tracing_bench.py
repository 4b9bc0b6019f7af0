"""What tracing costs a query: 1-row queries against the local server, the client in a process
of its own for each case, since a process's tracer provider can be set only once:

- ``API absent``: opentelemetry blocked (as when the ``otel`` extra is not installed): the
  package looks it up once, then each query checks the cached answer;
- ``no provider``: the API installed and no provider set: one more call a query;
- ``SDK provider``: the SDK's ``TracerProvider`` with a span processor whose exporter drops
  what it is given: a real span per query, its attributes and its end;
- ``on_progress``: API absent, and a callback given (the native side's last call).

The cases take turns, each repetition a fresh process; each prints the median microseconds of
a query over its run. Target: ``no provider`` within the spread of ``API absent``.

    bash bench/run.sh --tracing [--reps N] [--queries N] [--smoke]
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import textwrap

from quorixproto.testing import LocalProtocolServer, wire
from quorixproto.testing.encoder import INT64, Column, response_messages

CASES = {
    "API absent": "sys.modules['opentelemetry'] = None",
    "no provider": "",
    "SDK provider": textwrap.dedent("""
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult
        class Dropping(SpanExporter):
            def export(self, spans):
                return SpanExportResult.SUCCESS
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(Dropping()))
        trace.set_tracer_provider(provider)
    """),
    "on_progress": "sys.modules['opentelemetry'] = None",
}

CLIENT = """
import sys, time, json
{setup}
import quorixproto
client = quorixproto.connect({url!r})
report = {report}
for _ in range(200):  # warm up
    client.query("q", on_progress=report)
times = []
for _ in range({queries}):
    start = time.perf_counter()
    client.query("q", on_progress=report)
    times.append(time.perf_counter() - start)
client.disconnect()
times.sort()
print(json.dumps(times[len(times) // 2] * 1e6))
"""


def one_run(case: str, url: str, queries: int) -> float:
    report = "(lambda *figures: None)" if case == "on_progress" else "None"
    script = CLIENT.format(setup=CASES[case], url=url, queries=queries, report=report)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          check=True, timeout=300)
    return float(json.loads(done.stdout))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--queries", type=int, default=5000)
    parser.add_argument("--smoke", action="store_true", help="a short run")
    args = parser.parse_args()
    reps, queries = (2, 300) if args.smoke else (args.reps, args.queries)
    reply = wire.chunked_response(response_messages([Column("n", INT64, [1])]))
    results: dict[str, list[float]] = {case: [] for case in CASES}
    with LocalProtocolServer() as server:
        server.set_default_reply(reply)
        for _ in range(reps):
            for case in CASES:
                results[case].append(one_run(case, server.url, queries))
    absent = results["API absent"]
    print(f"| case (1-row query, {queries:,} a run, {reps} runs) | median µs [runs' range] |")
    print("|---|---|")
    for case, times in results.items():
        print(f"| {case} | {statistics.median(times):.1f} [{min(times):.1f}-{max(times):.1f}] |")
    no_provider = statistics.median(results["no provider"])
    verdict = "ok" if no_provider <= max(absent) else "MISS"
    print(f"no provider within the spread of API absent (<= {max(absent):.1f} µs): {verdict}")


if __name__ == "__main__":
    main()
