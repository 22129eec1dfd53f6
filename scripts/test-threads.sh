#!/usr/bin/env bash
# Builds the tests with clang's ThreadSanitizer in build-tsan/ and runs all
# of them, then the thread stress program: 16 threads, each serving many
# requests on the same stored items, every value checked. Any data race the
# sanitizer sees fails the run.
# Usage: scripts/test-threads.sh [REQUESTS_PER_THREAD]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
ensure_build_tools
REQUESTS="${1:-2000}"

echo "== ThreadSanitizer build"
build "$ROOT/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOREL_TSAN=ON -DVOREL_BENCH=OFF \
  -DCMAKE_CXX_COMPILER=clang++
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
ctest --test-dir "$ROOT/build-tsan" -j "$JOBS" --output-on-failure --timeout 300

echo "== thread stress: 16 threads x $REQUESTS requests"
"$ROOT/build-tsan/thread_stress" 16 "$REQUESTS"
