#!/usr/bin/env bash
# The benchmark: QuorixProtoClient.query against the socket's limit, an Arrow peer and the bare
# cost of Python objects (see bench/README.md). Prints the tables; arguments go to bench.py:
#   bash bench/run.sh             full sizes, 5 repetitions (about 5 minutes)
#   bash bench/run.sh --record    ... and write the tables into bench/RESULTS.md
#   bash bench/run.sh --smoke     tiny sizes, results checked (CI)
#   bash bench/run.sh --tls       TLS beside plain (tls_bench.py; with --smoke, --record, ...)
#   bash bench/run.sh --pool ...  the client pool's benchmark instead (pool_bench.py; its
#                                 arguments follow: --smoke, --record, --reps N, ...)
#   bash bench/run.sh --dask ...  parallel reads on a Dask cluster instead (dask_bench.py; its
#                                 arguments follow: --smoke, --partitions N, --rows N, --reps N)
#   bash bench/run.sh --parameters  the rendering of query parameters (parameters_bench.py)
#   bash bench/run.sh --graph ...   edge indices and CSR matrices from results (graph_bench.py;
#                                 its arguments follow: --smoke, --edges N, --reps N)
#   bash bench/run.sh --tracing   what OpenTelemetry spans cost a query (tracing_bench.py)
#   bash bench/run.sh --read-arrow ...  read_arrow over 4 connections against one query_arrow
#                                 (read_arrow_bench.py; its arguments follow: --smoke, --record,
#                                 --partitions N, --connections N, --rows N, --reps N)
#   bash bench/run.sh --strings-scaling ...  query() of short strings at 0.5 M, 2 M and 8 M rows
#                                 (strings_scaling.py; its arguments follow: --smoke, --reps N,
#                                 --no-memory, --record)
#   bash bench/run.sh --aio ...   the asyncio client against the synchronous one (aio_bench.py;
#                                 its arguments follow: --smoke, --reps N, --queries N, ...)
# By default the checkout is set up first (scripts/setup.sh builds and installs the project into
# .venv). With QUORIX_BENCH_PYTHON set, that interpreter is used as it is, with the caller's
# PYTHONPATH (for example a separate build of the extension first, then src/).
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -n "${QUORIX_BENCH_PYTHON:-}" ]; then
    PY=$QUORIX_BENCH_PYTHON
else
    source "$BENCH_DIR/../scripts/setup.sh"
    # The Arrow peer needs pyarrow; installed here only, not for the tests.
    "$PY" -c "import pyarrow" 2>/dev/null || "$PY" -m pip install -q pyarrow >&2
fi
export PYTHONPATH="$BENCH_DIR${PYTHONPATH:+:$PYTHONPATH}"
SCRIPT=bench.py
if [ "${1:-}" = "--pool" ]; then
    SCRIPT=pool_bench.py
    shift
elif [ "${1:-}" = "--dask" ]; then
    SCRIPT=dask_bench.py
    shift
elif [ "${1:-}" = "--strings-scaling" ]; then
    SCRIPT=strings_scaling.py
    shift
elif [ "${1:-}" = "--aio" ]; then
    SCRIPT=aio_bench.py
    shift
elif [ "${1:-}" = "--parameters" ]; then
    SCRIPT=parameters_bench.py
    shift
elif [ "${1:-}" = "--graph" ]; then
    SCRIPT=graph_bench.py
    shift
elif [ "${1:-}" = "--tracing" ]; then
    SCRIPT=tracing_bench.py
    shift
elif [ "${1:-}" = "--read-arrow" ]; then
    SCRIPT=read_arrow_bench.py
    shift
fi
exec "$PY" "$BENCH_DIR/$SCRIPT" "$@"
