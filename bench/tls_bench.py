"""TLS beside plain: ``bash bench/run.sh --tls`` (bench.py's ``--tls``; see bench/README.md).

The replay server serves every response on two ports, plain and TLS (Python's ``ssl``, with a
certificate that ``trustme`` makes for this run). For each workload, side by side in the same
run, in rotating order, after one warm-up each (whose results are checked):
  limit / tls_limit   a bare Python client reading the response bytes into a preallocated
                      buffer (``recv_into``; over TLS an ``ssl.SSLSocket``), decoding nothing;
  ours / tls_ours     QuorixProtoClient.query;
  arrow / tls_arrow   pyarrow.table(QuorixProtoClient.query_arrow(q)).
Besides the times, the client's CPU time (``time.process_time``) of each side and the server
thread's CPU time of each ``sendall`` are kept: when a side's CPU time is close to its wall
time, that side is what bounds the transfer.
"""

from __future__ import annotations

import ssl
import statistics
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

import bench
import workloads
from replay_server import ReplayServer

TLS_WORKLOADS = ("int64", "float64", "numeric3", "strings")
# TLS/plain speed of query_arrow that numeric results are to reach.
ARROW_TLS_TARGET = 0.6
SIDES = ("limit", "tls_limit", "ours", "tls_ours", "arrow", "tls_arrow")
MARK_START = "<!-- tls:start (written by bench/run.sh --tls) -->"
MARK_END = "<!-- tls:end -->"
# The names the run's certificate is made for; the clients connect to 127.0.0.1 and check it.
CERT_NAMES = ("localhost", "127.0.0.1")


class Certificates:
    """A throw-away certificate authority and a server certificate it signed (``trustme``),
    written as PEM files into a temporary directory for the life of the ``with`` block:
    ``ca_file`` for the clients, ``cert_chain`` (key and chain) for the server."""

    def __enter__(self) -> "Certificates":
        import trustme
        self._dir = tempfile.TemporaryDirectory(prefix="quorix-bench-tls-")
        folder = Path(self._dir.name)
        authority = trustme.CA()
        server = authority.issue_cert(*CERT_NAMES)
        self.ca_file = str(folder / "ca.pem")
        self.cert_chain = str(folder / "server.pem")
        authority.cert_pem.write_to_path(self.ca_file)
        server.private_key_and_cert_chain_pem.write_to_path(self.cert_chain)
        return self

    def __exit__(self, *exc_info) -> None:
        self._dir.cleanup()


class TlsLimitClient(bench.LimitClient):
    """The limit over TLS: Python's ssl client (OpenSSL underneath, as for the server) reading
    the same bytes with ``recv_into``; it decrypts, and decodes nothing."""

    def __init__(self, host: str, port: int, ca_file: str) -> None:
        super().__init__(host, port)
        context = ssl.create_default_context(cafile=ca_file)
        self._sock = context.wrap_socket(self._sock, server_hostname=host)


def make_tls_query_client(host: str, port: int, ca_file: str):
    from quorixproto import QuorixProtoClient
    client = QuorixProtoClient(host, str(port))
    client.set_tls(True)
    client.set_tls_ca_file(ca_file)
    client.connect()
    return client


class TlsMeasurement(bench.Measurement):
    def __init__(self, workload: workloads.Workload, info: dict) -> None:
        super().__init__(workload, info)
        self.cpu: dict[str, list[float]] = {}
        self.server: dict[bool, list[tuple[float, float]]] = {}

    def add_cpu(self, side: str, seconds: float) -> None:
        self.cpu.setdefault(side, []).append(seconds)


def measure(workload: workloads.Workload, info: dict, clients: dict, reps: int,
            sizes: workloads.Sizes, server: ReplayServer) -> TlsMeasurement:
    m = TlsMeasurement(workload, info)
    key = workload.key
    size = info["response_bytes"]
    for name in ("limit", "tls_limit"):
        clients[name].reserve(size)
    runs = {
        "limit": lambda: clients["limit"].read(key, size),
        "tls_limit": lambda: clients["tls_limit"].read(key, size),
        "ours": lambda: clients["ours"].query(key),
        "tls_ours": lambda: clients["tls_ours"].query(key),
        "arrow": lambda: bench.arrow_table(clients["ours"], key),
        "tls_arrow": lambda: bench.arrow_table(clients["tls_ours"], key),
    }
    warm_up = {}
    for side, run in runs.items():
        started = time.perf_counter()
        result = run()
        warm_up[side] = time.perf_counter() - started
        if side not in ("limit", "tls_limit"):
            problem = bench.check_result(side.removeprefix("tls_"), workload, result, sizes)
            if problem:
                raise AssertionError(f"{key}: {side} returned wrong data: {problem}")
        del result
    if reps > 1 and max(warm_up.values()) < bench.FAST_SECONDS:
        reps *= bench.FAST_REPEAT
    server.send_times()  # forget the warm-up's
    names = list(runs)
    for rep in range(reps):
        order = names[rep % len(names):] + names[:rep % len(names)]
        for side in order:
            bench.gc.collect()
            cpu, wall = time.process_time(), time.perf_counter()
            result = runs[side]()
            m.add(side, time.perf_counter() - wall)
            m.add_cpu(side, time.process_time() - cpu)
            del result
    for (tls, _body), sends in server.send_times().items():
        m.server.setdefault(tls, []).extend(sends)
    return m


# -- reporting ----------------------------------------------------------------------------------------

def tables(results: list[TlsMeasurement], reps: int, sessions: list) -> str:
    ms = 1e3
    lines = [
        f"Times in ms, median [min-max] of {reps} runs ({reps * bench.FAST_REPEAT} when every "
        f"side takes under {bench.FAST_SECONDS} s); plain and TLS from the same server process, "
        "in rotating order. limit = bare Python client reading the bytes (`recv_into`; over TLS "
        "an `ssl.SSLSocket`), ours = `query()`, arrow = `pyarrow.table(query_arrow())`.",
        "",
        "| workload | response MB | limit ms | TLS limit ms | ours ms | TLS ours ms | arrow ms "
        "| TLS arrow ms | TLS arrow MB/s |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for m in results:
        size = m.info["response_bytes"]
        tls_arrow = m.times.get("tls_arrow", [])
        rate = f"{size / statistics.median(tls_arrow) / 1e6:.0f}" if tls_arrow else "-"
        lines.append(f"| {m.workload.title} | {size / 1e6:.1f} | "
                     + " | ".join(bench.med_range(m.times.get(side, []), ms) for side in SIDES)
                     + f" | {rate} |")
    lines += [
        "",
        "TLS/plain: speed ratios per repetition (plain time / TLS time), median [min-max]; "
        f"target for numeric results through `query_arrow`: >= {ARROW_TLS_TARGET}. TLS arrow / "
        "TLS limit: our TLS client against Python's on the same bytes. CPU ms: the client "
        "process's CPU time per query (TLS arrow, and plain arrow), and the server thread's CPU "
        "time per response sent (plain and TLS), medians: a side whose CPU time is close to "
        "the TLS wall time above is the one that bounds it.",
        "",
        "| workload | limit TLS/plain | query TLS/plain | arrow TLS/plain | TLS arrow / TLS limit "
        "| client CPU ms arrow: TLS / plain | server CPU ms per send: TLS / plain |",
        "|---|---|---|---|---|---:|---:|",
    ]
    for m in results:
        numeric = m.workload.numeric
        cells = [
            bench._ratio_cell(m.ratios("tls_limit", "limit"), 0, True, False),
            bench._ratio_cell(m.ratios("tls_ours", "ours"), 0, True, False),
            bench._ratio_cell(m.ratios("tls_arrow", "arrow"), ARROW_TLS_TARGET, True, numeric),
            bench._ratio_cell(m.ratios("tls_arrow", "tls_limit"), 0, True, False),
        ]
        client_cpu = " / ".join(_median_ms(m.cpu.get(side, [])) for side in ("tls_arrow",
                                                                              "arrow"))
        server_cpu = " / ".join(_median_ms([cpu for _, cpu in m.server.get(tls, [])])
                                for tls in (True, False))
        lines.append(f"| {m.workload.title} | {' | '.join(cells)} | {client_cpu} | "
                     f"{server_cpu} |")
    seen = Counter(sessions)
    lines += ["", "Negotiated on the TLS connections (server's view): " + "; ".join(
        f"{version} {cipher} ({bits}-bit key) x {count}"
        for (version, cipher, bits), count in seen.items()) + f"; server and limit client: "
        f"Python's ssl on {ssl.OPENSSL_VERSION}; certificate: ECDSA P-256 from trustme."]
    return "\n".join(lines)


def _median_ms(values: list[float]) -> str:
    return f"{statistics.median(values) * 1e3:.1f}" if values else "-"


# -- running ------------------------------------------------------------------------------------------

def run(args, sizes: workloads.Sizes, reps: int) -> int:
    """The TLS run of bench.py (its arguments parsed): prints the tables, records them when
    asked."""
    keys = args.only if args.only is not None else TLS_WORKLOADS
    selected = [w for w in workloads.WORKLOADS if w.key in keys]
    if not bench.have_pyarrow():
        print("[tls] needs pyarrow (.venv/bin/python -m pip install pyarrow)", file=sys.stderr)
        return 1
    started = time.perf_counter()
    results: list[TlsMeasurement] = []
    with Certificates() as certificates, \
            ReplayServer(sizes, args.message_bytes, False, certificates.cert_chain) as server:
        host, ca = server.host, certificates.ca_file
        clients = {
            "limit": bench.LimitClient(host, server.port),
            "tls_limit": TlsLimitClient(host, server.tls_port, ca),
            "ours": bench.make_query_client(host, server.port),
            "tls_ours": make_tls_query_client(host, server.tls_port, ca),
        }
        try:
            t0 = time.perf_counter()
            info = server.prepare(dict.fromkeys(w.group for w in selected))
            print(f"[tls] encoded the responses in {time.perf_counter() - t0:.1f} s",
                  file=sys.stderr, flush=True)
            for workload in selected:
                m = measure(workload, info[workload.key], clients, reps, sizes, server)
                results.append(m)
                print(f"[tls] {workload.key}: arrow {bench.med_range(m.times['arrow'], 1e3)} "
                      f"ms, TLS arrow {bench.med_range(m.times['tls_arrow'], 1e3)} ms",
                      file=sys.stderr, flush=True)
            sessions = server.tls_sessions()
        finally:
            clients["ours"].disconnect()
            clients["tls_ours"].disconnect()
            clients["limit"].close()
            clients["tls_limit"].close()
    elapsed = time.perf_counter() - started

    text = tables(results, reps, sessions) + "\n\n"
    if args.smoke:
        text += ("Smoke run: the sizes are far too small for these figures to mean anything; it "
                 "checks that every side runs, over TLS too, and returns the right data.\n\n")
    text += bench.machine_text("smoke" if args.smoke else "full", elapsed, args.message_bytes)
    print(text)
    if args.record:
        if args.smoke or args.only is not None:
            print("[tls] not recorded: --record needs a full run of the TLS workloads",
                  file=sys.stderr)
        else:
            bench.record(text, MARK_START, MARK_END)
            print(f"[tls] recorded in {bench.RESULTS_PATH}", file=sys.stderr)
    return 0
