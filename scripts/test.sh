#!/usr/bin/env bash
# All tests: native (GoogleTest through ctest, AddressSanitizer + UndefinedBehaviorSanitizer),
# Python (pytest against the local protocol server; again on the extension built with the
# sanitizers, and on the release wheel installed into a new virtual environment of CPython 3.12
# and of 3.13), a smoke run of the benchmark and a short run of each fuzz target on its corpus
# (QUORIX_FUZZ_SECONDS per target, default 30; 0 skips it), and the documentation site built by
# mkdocs --strict.
# Prints a summary; exits non-zero when anything fails.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh" || exit 1

# The documentation tools, the "docs" extra of pyproject.toml (mkdocs, its Material theme and
# mkdocstrings' Python handler), installed into .venv as the test extras are.
install_docs_extras() {
    local extras
    mapfile -t extras < <("$VENV/bin/python" - "$ROOT/pyproject.toml" <<'LIST'
import sys, tomllib
with open(sys.argv[1], "rb") as file:
    print("\n".join(tomllib.load(file)["project"]["optional-dependencies"]["docs"]))
LIST
    )
    [ ${#extras[@]} -gt 0 ] || { log "no docs extras found in pyproject.toml"; return 1; }
    install_stamped .quorix-docs-extras "" "${extras[@]}"
}

install_test_extras || exit 1
install_docs_extras || exit 1

NATIVE_BUILD="$ROOT/build/native-tests"
native=FAIL
python=FAIL
python_sanitized=FAIL
wheel=FAIL
bench=FAIL
fuzz=FAIL
docs=FAIL
FUZZ_SECONDS="${QUORIX_FUZZ_SECONDS:-30}"

# clang and its runtime libraries (libFuzzer, sanitizers) for the fuzz targets.
install_fuzz_packages() {
    command -v clang++ >/dev/null || install_debian_packages_named clang || return 1
    local version
    version=$(clang++ -dumpversion | cut -d. -f1)
    install_debian_packages_named "libclang-rt-$version-dev"
}

# The Python tests on the extension of the native-test tree (sanitized, sharing the tests' core
# objects), imported instead of the installed one because its directory comes first on the path.
# Python itself is not instrumented, so the ASan runtime is preloaded, with libstdc++ (without it
# ASan finds no __cxa_throw to intercept and aborts at the first C++ exception). Leaks are not
# checked: CPython's own allocations at exit are not ours. Any report aborts the process, which
# fails the run; pytest captures only Python's sys.stderr, so the report reaches this log.
# Left out: tests of resident memory (the sanitizers hold freed memory) and of typing (no native
# code runs).
SANITIZED_DESELECT=()
run_sanitized_python_tests() {
    cmake --build "$NATIVE_BUILD" --target _quorixproto || return 1
    local preload
    preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
    (
        cd "$ROOT" || exit 1
        export PYTHONPATH="$NATIVE_BUILD${PYTHONPATH:+:$PYTHONPATH}" LD_PRELOAD="$preload"
        export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
        export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
        "$PY" - "$NATIVE_BUILD" <<'CHECK' || exit 1
import os, sys, _quorixproto
if os.path.dirname(_quorixproto.__file__) != sys.argv[1]:
    sys.exit(f"imported {_quorixproto.__file__}, not the sanitized extension of {sys.argv[1]}")
CHECK
        "$PY" -m pytest -q --capture=sys -m "not resident_memory" \
            --ignore=tests/python/test_typing.py "${SANITIZED_DESELECT[@]}" tests/python
    )
}

# The wheel round trip: the release wheels, built as wheel.sh builds them (into dist/; their
# dependencies are kept in build/wheel-deps), each installed with its "test" extra into a new
# virtual environment outside the checkout, where the Python tests run on it: the package, the
# extension (with the OpenSSL linked into it), the stubs, py.typed and the pytest plugin's entry
# point come from the wheel, nothing from src/. The cp312-abi3 wheel runs every test on the
# oldest release it is for and on the release .venv has; the cp313-cp313 wheel, which pip
# prefers on 3.13 and which differs from it only in the extension's build, runs the tests of the
# native paths (results, Arrow, streams, threads, TLS).
WHEEL_PYTHONS=(3.12 3.13)
CP313_WHEEL_TESTS=(test_query.py test_arrow.py test_stream.py test_threads.py test_client.py
                   test_tls.py test_tls_mismatch.py)
run_wheel_round_trip() {
    local work status=0 wheel version
    work=$(mktemp -d) || return 1
    if bash "$ROOT/scripts/wheel.sh"; then
        wheel=$(echo "$ROOT"/dist/quorixproto-*-cp312-abi3-*.whl)
        for version in "${WHEEL_PYTHONS[@]}"; do
            echo "--- $(basename "$wheel") ($(du -k "$wheel" | cut -f1) KiB) on Python $version ---"
            wheel_round_trip_on "$version" "$wheel" "$work/abi3-$version" || status=1
        done
        wheel=$(echo "$ROOT"/dist/quorixproto-*-cp313-cp313-*.whl)
        echo "--- $(basename "$wheel") ($(du -k "$wheel" | cut -f1) KiB) on Python 3.13 ---"
        wheel_round_trip_on 3.13 "$wheel" "$work/cp313-3.13" "${CP313_WHEEL_TESTS[@]}" \
            || status=1
    else
        status=1
    fi
    rm -rf "$work"
    return $status
}

# wheel_round_trip_on X.Y WHEEL VENV [TEST-FILE...]: the wheel installed into VENV, a new
# virtual environment of CPython X.Y, and the Python tests (those files of tests/python, or all)
# run on it.
wheel_round_trip_on() {
    local version="$1" wheel="$2" venv="$3" tests=("$ROOT/tests/python")
    shift 3
    [ $# -gt 0 ] && tests=("${@/#/$ROOT/tests/python/}")
    (
        python=$(find_python_version "$version") || { echo "no Python $version found"; exit 1; }
        "$python" -m venv "$venv" && "$venv/bin/python" -m pip install -q "$wheel[test]" || exit 1
        cd "$(dirname "$venv")" || exit 1
        "$venv/bin/python" - "$venv" <<'CHECK' || exit 1
import importlib.metadata, os, sys
import _quorixproto, quorixproto
venv = sys.argv[1] + os.sep
for module in (quorixproto, _quorixproto):
    if not module.__file__.startswith(venv):
        sys.exit(f"imported {module.__file__}, not the wheel's copy in {venv}")
with open("/proc/self/maps") as maps:
    ssl = {line.split()[-1] for line in maps if "/libssl" in line or "/libcrypto" in line}
if ssl:
    sys.exit(f"the extension loaded {sorted(ssl)}, not the OpenSSL linked into it")
if not importlib.metadata.entry_points(group="pytest11", name="quorixproto.testing.pytest_plugin"):
    sys.exit("the wheel declares no pytest11 entry point for quorixproto.testing.pytest_plugin")
print(f"imported from the wheel on Python {sys.version.split()[0]}: "
      f"{quorixproto.__file__}, {_quorixproto.__file__}")
CHECK
        # The tests stay where they are and nothing is written beside them (no byte code, no
        # cache); only their own folder joins the path (for tls_support), not src/.
        PYTHONDONTWRITEBYTECODE=1 "$venv/bin/python" -m pytest -q -p no:cacheprovider \
            "${tests[@]}"
    )
}

echo "=== native tests (ASan + UBSan) ==="
# Unoptimised with line tables only: the sanitizers check as much, stack traces keep file and line,
# and the build takes well under half the time of -O1 -g. The tree also holds the sanitized
# extension (built on request, for the Python tests below).
if cmake -S "$ROOT" -B "$NATIVE_BUILD" -G Ninja -DQUORIX_BUILD_TESTS=ON -DQUORIX_SANITIZE=ON \
        -DQUORIX_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PY" \
        -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" >/dev/null \
    && cmake --build "$NATIVE_BUILD" \
    && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir "$NATIVE_BUILD" --output-on-failure -j 2; then
    native=PASS
fi

echo "=== Python tests ==="
if (cd "$ROOT" && "$PY" -m pytest -q tests/python); then
    python=PASS
fi

echo "=== documentation site (mkdocs build --strict) ==="
# The pages of docs/ and the API reference from the docstrings, into build/site: a reference to
# what is gone, a dead link or a missing anchor is a warning, which --strict makes an error.
# (Not --quiet: it would hide the warnings from the count --strict keeps.)
if (cd "$ROOT" && NO_MKDOCS_2_WARNING=1 "$PY" -m mkdocs build --strict); then
    docs=PASS
fi

echo "=== Python tests on the extension built with ASan + UBSan ==="
if run_sanitized_python_tests; then
    python_sanitized=PASS
fi

echo "=== Python tests on the release wheels, in new virtual environments (${WHEEL_PYTHONS[*]}) ==="
if run_wheel_round_trip; then
    wheel=PASS
fi

echo "=== benchmark smoke run (tiny sizes, results checked) ==="
if QUORIX_BENCH_PYTHON="$PY" bash "$ROOT/bench/run.sh" --smoke \
        && QUORIX_BENCH_PYTHON="$PY" bash "$ROOT/bench/run.sh" --tls --smoke \
        && QUORIX_BENCH_PYTHON="$PY" bash "$ROOT/bench/run.sh" --pool --smoke \
        && QUORIX_BENCH_PYTHON="$PY" bash "$ROOT/bench/run.sh" --aio --smoke \
        && QUORIX_BENCH_PYTHON="$PY" bash "$ROOT/bench/run.sh" --strings-scaling --smoke \
        && QUORIX_BENCH_PYTHON="$PY" bash "$ROOT/bench/run.sh" --parameters --smoke \
        && QUORIX_BENCH_PYTHON="$PY" bash "$ROOT/bench/run.sh" --graph --smoke \
        && QUORIX_BENCH_PYTHON="$PY" bash "$ROOT/bench/run.sh" --read-arrow --smoke; then
    bench=PASS
fi

echo "=== fuzz targets, ${FUZZ_SECONDS} s each ==="
if [ "$FUZZ_SECONDS" = 0 ]; then
    fuzz=SKIPPED
elif install_fuzz_packages && PYTHON="$PY" bash "$ROOT/fuzz/run.sh" "$FUZZ_SECONDS" \
        > "$ROOT/build/fuzz-run.log" 2>&1; then
    fuzz=PASS
    grep -E "^(== |Done )" "$ROOT/build/fuzz-run.log"
else
    tail -n 60 "$ROOT/build/fuzz-run.log"
    echo "(whole output: build/fuzz-run.log)"
fi

echo
echo "=== summary ==="
echo "native tests:          $native"
echo "python tests:          $python"
echo "python (ASan + UBSan): $python_sanitized"
echo "wheel round trip:      $wheel (Python ${WHEEL_PYTHONS[*]})"
echo "benchmark smoke run:   $bench"
echo "fuzz targets:          $fuzz"
echo "documentation site:    $docs"
[ "$native" = PASS ] && [ "$python" = PASS ] && [ "$python_sanitized" = PASS ] \
    && [ "$wheel" = PASS ] && [ "$bench" = PASS ] && [ "$fuzz" != FAIL ] && [ "$docs" = PASS ]
