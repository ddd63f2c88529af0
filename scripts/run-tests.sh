#!/bin/bash
# Installs the dependencies, then builds and runs the test suite three times:
# a normal build, an AddressSanitizer + UndefinedBehaviorSanitizer build, and
# a ThreadSanitizer build of the tests that run the plug-in's threads.
#
# Most tests wait on peers and time-outs rather than compute. So a pass runs
# more tests at once than there are cores, and while it runs, the trees of
# the later passes are built at idle priority: a build takes only the CPU
# that the tests leave. Their build output goes to build/<tree>.log and is
# shown when their pass begins. The benchmarks, which no pass runs, are
# built in the normal tree after every other tree, so that one that stops
# compiling is seen; the sanitizer trees do not build them.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$top/build"
rm -f "$top"/build/*.built
"$top/scripts/install-deps.sh" build || exit 1
# The tests' peers install while the normal tree builds.
"$top/scripts/install-deps.sh" test >"$top/build/install-test-deps.log" 2>&1 &
peers=$!

cores=$(nproc)
status=0
summary=()
last_costs=
declare -A built_in

# GCC 12's leak check finds the thread-local blocks of libraries loaded with
# dlopen by watching __tls_get_addr, and guesses a block's bounds from the
# 16 bytes in front of it when it starts 16 bytes into a page: a heap
# chunk's header, which crashes its tracer at exit now and then, as the
# heap's layout decides. Unwatched, the check takes those blocks for the
# heap memory they are.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp"
export TSAN_OPTIONS="suppressions=$top/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1"

# Unity builds of up to 32 files (each file more costs a unit much less than
# a unit of its own, whose headers and templates are compiled again; for the
# same reason tests of one kind make one program, see tests/CMakeLists.txt)
# with light debug information. The libraries of the normal tree are optimised;
# the code only tests run, and both sanitizer trees, are built with -Og,
# which compiles as fast as -O0 and gives smaller, faster programs. In the
# AddressSanitizer tree the libraries also have UndefinedBehaviorSanitizer's
# checks, the tests, their fixtures and tools/ do not: those checks (of every
# pointer used) more than double the time to compile a test, and the tests
# are there to drive the libraries. For the same reason the tests' own
# variables are not poisoned between their scopes' ends and their functions'
# (a quarter of a test unit's compile); the libraries' are, and every heap
# access of either is checked. The sanitizer tree runs the normal tree's
# fuzz targets, which clang builds alike for both.
#
# The programs (tests, their helpers, tools, benchmarks) are linked by lld:
# a link of a test program takes a core 0.6 s instead of the default
# linker's 1.5 s, over about 110 links. The libraries that ship keep the
# default linker. lld takes an archive's members whatever the order of the
# archives; --warn-backrefs names every link the default linker would fail.
common=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=32
        "-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -Wl,--warn-backrefs")
normal=("${common[@]}" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DZVF_TEST_COMPILE_OPTIONS=-Og -DZVF_BUILD_BENCH=ON
        -DZVF_BENCH_IN_ALL=OFF)
sanitize=("${common[@]}" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1" -DZVF_SANITIZE=ON -DZVF_BUILD_BENCH=OFF
          "-DZVF_TEST_COMPILE_OPTIONS=-fno-sanitize=undefined;-fno-sanitize-address-use-after-scope"
          "-DZVF_FUZZ_TARGETS_FROM=$top/build/normal")
tsan=("${common[@]}" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1" -DZVF_TSAN=ON -DZVF_BUILD_BENCH=OFF)

# Tests that keep a core busy (the fuzz targets) ask for one of these.
slots="$top/build/ctest-resources.json"
printf '{"version":{"major":1,"minor":0},"local":[{"cpus":[{"id":"0","slots":%d}]}]}\n' "$cores" >"$slots"

# build_tree NAME [cmake arguments]: configures and builds build/NAME (the
# target ZVF_TARGET, else all), its output in build/NAME.log; leaves
# build/NAME.built holding the exit status and the seconds it took.
build_tree() {
  local name=$1 start=$SECONDS rc
  shift
  "$top/scripts/build.sh" "$top/build/$name" "$@" >"$top/build/$name.log" 2>&1
  rc=$?
  echo "$rc $((SECONDS - start))" >"$top/build/$name.built"
  return $rc
}

# build_benchmarks: builds the benchmarks of the normal tree, the same way
# (build/benchmarks.log, build/benchmarks.built). No pass runs them: they
# are built to see that each still compiles, last, so that they hold back
# no pass (built with the normal tree, they held back every test by about
# 55 s on two cores).
build_benchmarks() {
  local start=$SECONDS rc
  cmake --build "$top/build/normal" -j "$cores" --target benchmarks >"$top/build/benchmarks.log" 2>&1
  rc=$?
  echo "$rc $((SECONDS - start))" >"$top/build/benchmarks.built"
  return $rc
}

# wait_tree NAME: waits for build/NAME.built and shows the build's output;
# false when it failed (or its builder is gone).
wait_tree() {
  local name=$1 rc seconds
  while [ ! -f "$top/build/$name.built" ] && kill -0 "$builder" 2>/dev/null; do
    sleep 2
  done
  echo "=== $name build ==="
  cat "$top/build/$name.log" 2>/dev/null
  read -r rc seconds <"$top/build/$name.built" 2>/dev/null || rc=1 seconds=0
  built_in[$name]=$seconds
  if [ "$rc" != 0 ]; then
    echo "=== $name: build failed ==="
    summary+=("$name: build failed")
    status=1
    return 1
  fi
}

# run_tests NAME JOBS [LABEL]: runs the tests of build/NAME, JOBS at once.
run_tests() {
  local name=$1 jobs=$2 labels=${3:-} start=$SECONDS out rc
  local costs="$top/build/$name/Testing/Temporary/CTestCostData.txt"
  # A fresh tree knows no test durations: the pass before's let the longest
  # tests start first. The thread sanitizer's pass takes the address
  # sanitizer's, whose slow tests are mostly its own too (with the normal
  # pass's, three tests of a minute or two started among the last).
  if [ ! -f "$costs" ] && [ -n "$last_costs" ] && [ -f "$last_costs" ]; then
    mkdir -p "$(dirname "$costs")"
    cp "$last_costs" "$costs"
  fi
  echo "=== $name tests ==="
  out=$(cd "$top/build/$name" && setarch "$(uname -m)" -R \
          ctest --output-on-failure -j "$jobs" --timeout 600 --resource-spec-file "$slots" \
                ${labels:+-L "$labels"} 2>&1)
  rc=$?
  printf '%s\n' "$out"
  summary+=("$name: $(grep -E 'tests passed|tests failed' <<<"$out" | tail -1)"\
" (build ${built_in[$name]} s, tests $((SECONDS - start)) s)")
  [ $rc -eq 0 ] || status=1
  last_costs=$costs
}

echo "=== normal build ==="
start=$SECONDS
normal_built=0
if "$top/scripts/build.sh" "$top/build/normal" "${normal[@]}"; then
  built_in[normal]=$((SECONDS - start))
  normal_built=1
else
  echo "=== normal: build failed ==="
  summary+=("normal: build failed")
  status=1
fi

if ! wait $peers; then
  cat "$top/build/install-test-deps.log"
  echo "=== the tests' dependencies could not be installed ==="
  exit 1
fi

# The later trees, one after the other at idle priority, then the
# benchmarks.
(
  chrt --idle -p 0 $BASHPID >/dev/null
  build_tree sanitize "${sanitize[@]}"
  ZVF_TARGET=threaded_tests build_tree tsan "${tsan[@]}"
  [ $normal_built = 1 ] && build_benchmarks
) &
builder=$!

[ $normal_built = 1 ] && run_tests normal $((4 * cores))
wait_tree sanitize && run_tests sanitize $((2 * cores))
# Two tests a core, not four: under the thread sanitizer some tests keep a
# core busy (1 MiB messages to a frozen broker), and with four tests a core
# on eight cores one of them took 157 s instead of 19 s, and failed.
wait_tree tsan && run_tests tsan $((2 * cores)) threaded
if [ $normal_built = 1 ] && wait_tree benchmarks; then
  summary+=("benchmarks: built (${built_in[benchmarks]} s)")
fi
wait "$builder"

echo "=== summary ==="
printf '%s\n' "${summary[@]}"
exit $status
