#!/usr/bin/env bash
# Builds the fuzz targets in build/fuzz (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one on its corpus for the given number of seconds.
#
#   bash fuzz/run.sh [seconds-per-target] [target...]     (default: 60 seconds, every target)
#
# The committed seeds in fuzz/corpus/<target> are read, never written: new inputs go to
# build/fuzz/corpus/<target>, crashes to build/fuzz/artifacts/<target>/. A target that allocates
# beyond the memory limits, crashes, leaks or hangs fails the script (exit status 1).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/fuzz"
SECONDS_PER_TARGET="${1:-60}"
shift || true
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  TARGETS=(DecoderFuzzer ResponseFuzzer)
fi

# Limits: one input may not make the process hold more than 2 GiB, nor ask for more than 2 GiB in
# one allocation; an input that runs longer than 10 seconds counts as a hang.
LIMITS=(-rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10)

if ! command -v clang++ >/dev/null; then
  echo "fuzz/run.sh: clang++ not found (apt-get install -y clang libclang-rt-14-dev)" >&2
  exit 1
fi
PYTHON="${PYTHON:-$ROOT/.venv/bin/python}"

cmake -S "$ROOT/fuzz" -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DPython_EXECUTABLE="$PYTHON" >/dev/null
cmake --build "$BUILD"

status=0
for target in "${TARGETS[@]}"; do
  work="$BUILD/corpus/$target"
  artifacts="$BUILD/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  echo "== $target: ${SECONDS_PER_TARGET}s"
  if ! "$BUILD/$target" "${LIMITS[@]}" -max_total_time="$SECONDS_PER_TARGET" \
      -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$work" "$ROOT/fuzz/corpus/$target"; then
    echo "== $target FAILED; inputs in $artifacts" >&2
    status=1
  fi
done
exit $status
