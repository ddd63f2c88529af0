#!/bin/bash
# Installs the dependencies, then builds and runs the test suite three times:
# a normal build, an AddressSanitizer + UndefinedBehaviorSanitizer build, and
# a ThreadSanitizer build of the tests that run the plug-in's threads.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" || exit 1

status=0
summary=()
run_suite() {
  local name=$1 labels=$2
  shift 2
  echo "=== $name build ==="
  if ! "$top/scripts/build.sh" "$top/build/$name" "$@"; then
    echo "=== $name: build failed ==="
    summary+=("$name: build failed")
    status=1
    return
  fi
  echo "=== $name tests ==="
  local out
  out=$(cd "$top/build/$name" && setarch "$(uname -m)" -R \
          ctest --output-on-failure -j "$(nproc)" --timeout 600 ${labels:+-L "$labels"} 2>&1)
  local rc=$?
  printf '%s\n' "$out"
  summary+=("$name: $(grep -E 'tests passed|tests failed' <<<"$out" | tail -1)")
  [ $rc -eq 0 ] || status=1
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp"
export TSAN_OPTIONS="suppressions=$top/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1"
# Unity builds with light debug information keep the three builds within a
# few minutes on two cores; benchmarks are built by the normal build only.
common=(-DCMAKE_UNITY_BUILD=ON)
run_suite normal "" "${common[@]}" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
run_suite sanitize "" "${common[@]}" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1" -DZVF_SANITIZE=ON -DZVF_BUILD_BENCH=OFF
ZVF_TARGET=threaded_tests run_suite tsan threaded "${common[@]}" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  -DZVF_TSAN=ON -DZVF_BUILD_BENCH=OFF

echo "=== summary ==="
printf '%s\n' "${summary[@]}"
exit $status
