#!/bin/bash
# Installs the dependencies, then builds and runs the whole test suite twice:
# a normal build and an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" || exit 1

status=0
run_suite() {
  local name=$1
  shift
  echo "=== $name build ==="
  if ! "$top/scripts/build.sh" "$top/build/$name" "$@"; then
    echo "=== $name: build failed ==="
    status=1
    return
  fi
  echo "=== $name tests ==="
  (cd "$top/build/$name" && ctest --output-on-failure -j "$(nproc)" --timeout 600) || status=1
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite normal
run_suite sanitize -DZVF_SANITIZE=ON
exit $status
