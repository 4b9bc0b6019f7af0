"""How long ``quorix serve --from FILE`` takes to answer a query, query after query, for a
file of about 100 MB: the first query (which reads and encodes the file) and the ones after it.

    .venv/bin/python bench/serve_file.py [--rows N] [--queries Q] [--file PATH]

Makes (once, seeded) a Parquet file of N rows (default 2.8 M: about 100 MB) of int64, float64,
a string of 8-24 ASCII bytes and a bool, starts ``python -m quorixproto serve --from`` on it in
a child, and times Q queries (default 4) read whole with ``query_arrow()``, each from the request
to the last batch; prints the server's start-up time (to its URL), one line per query and the
server's resident memory at the end.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import quorixproto


def make_file(path: str, rows: int) -> None:
    generator = np.random.default_rng(20270102)
    lengths = generator.integers(8, 25, rows)
    letters = generator.integers(97, 123, int(lengths.sum()), dtype=np.uint8)
    offsets = np.zeros(rows + 1, dtype=np.int32)
    np.cumsum(lengths, out=offsets[1:])
    names = pa.StringArray.from_buffers(rows, pa.py_buffer(offsets), pa.py_buffer(letters))
    table = pa.table({
        "id": generator.integers(0, 2**62, rows),
        "score": generator.standard_normal(rows),
        "name": names,
        "active": generator.integers(0, 2, rows).astype(bool),
    })
    pq.write_table(table, path, row_group_size=262_144)


def resident(pid: int) -> str:
    """The resident and peak resident memory of a process (Linux)."""
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    return f"resident {fields['VmRSS'].strip()}, peak {fields['VmHWM'].strip()}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=2_800_000)
    parser.add_argument("--queries", type=int, default=4)
    parser.add_argument("--file", help="the Parquet file to make (default: a temporary one)")
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="serve-bench-")
    path = args.file or os.path.join(directory, "served.parquet")
    if not os.path.exists(path):
        make_file(path, args.rows)
    print(f"file: {path}, {os.path.getsize(path) / 1e6:.1f} MB, "
          f"{pq.ParquetFile(path).metadata.num_rows} rows")
    started = time.perf_counter()
    child = subprocess.Popen([sys.executable, "-m", "quorixproto", "serve", "--from", path],
                             stdout=subprocess.PIPE, text=True)
    try:
        url = child.stdout.readline().strip()
        print(f"start-up (to the URL): {time.perf_counter() - started:.2f} s")
        with quorixproto.connect(url, timeout=600) as client:
            for number in range(1, args.queries + 1):
                begun = time.perf_counter()
                rows = client.query_arrow("q").to_arrow().num_rows
                print(f"query {number}: {time.perf_counter() - begun:.2f} s ({rows} rows)")
        print(f"server: {resident(child.pid)}")
    finally:
        child.terminate()
        child.wait(60)


if __name__ == "__main__":
    main()
