#!/usr/bin/env bash
# All tests: native (GoogleTest through ctest, AddressSanitizer + UndefinedBehaviorSanitizer),
# Python (pytest against the local protocol server) and a smoke run of the benchmark. Prints a
# summary; exits non-zero when anything fails.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh" || exit 1

NATIVE_BUILD="$ROOT/build/native-tests"
native=FAIL
python=FAIL
bench=FAIL

echo "=== native tests (ASan + UBSan) ==="
if cmake -S "$ROOT" -B "$NATIVE_BUILD" -G Ninja -DQUORIX_BUILD_TESTS=ON -DQUORIX_SANITIZE=ON \
        -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null \
    && cmake --build "$NATIVE_BUILD" \
    && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir "$NATIVE_BUILD" --output-on-failure -j 2; then
    native=PASS
fi

echo "=== Python tests ==="
if (cd "$ROOT" && "$PY" -m pytest -q tests/python); then
    python=PASS
fi

echo "=== benchmark smoke run (tiny sizes, results checked) ==="
if QUORIX_BENCH_PYTHON="$PY" bash "$ROOT/bench/run.sh" --smoke; then
    bench=PASS
fi

echo
echo "=== summary ==="
echo "native tests:          $native"
echo "python tests:          $python"
echo "benchmark smoke run:   $bench"
[ "$native" = PASS ] && [ "$python" = PASS ] && [ "$bench" = PASS ]
