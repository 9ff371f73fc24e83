#!/usr/bin/env bash
# Builds every libFuzzer target (tests/fuzz/<name>_fuzz.cc) with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs each over its seed
# corpus (tests/fuzz/corpus/<name>/) for a bounded time. Fails when any target
# finds a crash, a leak, a timeout or a failed check; the input that did it is
# left in build/fuzz/artifacts/.
#
#   FUZZ_SECONDS  seconds per target (default 20)
#   FUZZ_RUNS     run each target this many executions instead (long runs)
#   FUZZ_ONLY     space-separated target names to run (default: all)
#   FUZZ_RELAY    OFF: leave out the targets that need the relay's libraries
#                 (hello, route, relay_http); relay_http's network side costs
#                 a few minutes of Beast compilation. On by default.
#   FUZZ_BUILD_DIR  build directory (default build/fuzz)
#   FUZZ_SANITIZE   sanitizers (default address,undefined). Long runs of the
#                 slower targets may use "undefined" alone, in a build
#                 directory of their own and with FUZZ_ONLY naming targets
#                 that do not meter the heap (all but log and state); the
#                 standard library's bounds checks then stand in for ASan's.
#
# New inputs that reach new code go to build/fuzz/corpus/<name>/, not into the
# repository; copy the interesting ones into tests/fuzz/corpus/ by hand. A
# file tests/fuzz/<name>_fuzz.options adds libFuzzer flags, one per line.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS="${JOBS:-$(nproc)}"
dir="${FUZZ_BUILD_DIR:-build/fuzz}"
cxx="${TAVRIN_FUZZ_CXX:-clang++-16}"

sanitize="${FUZZ_SANITIZE:-address,undefined}"
flags="-O1 -g1"
[[ ",$sanitize," == *",address,"* ]] || flags+=" -D_GLIBCXX_ASSERTIONS"

cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="$flags" -DTAVRIN_SANITIZE="$sanitize" -DTAVRIN_BUILD_FUZZ=ON \
  -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_RELAY="${FUZZ_RELAY:-ON}" -DTAVRIN_BUILD_BENCH=OFF \
  -DTAVRIN_BUILD_PYTHON=OFF >/dev/null

targets=()
for src in tests/fuzz/*_fuzz.cc; do
  t="$(basename "$src" .cc)"
  if [ -n "${FUZZ_ONLY:-}" ] && ! [[ " $FUZZ_ONLY " == *" ${t%_fuzz} "* || " $FUZZ_ONLY " == *" $t "* ]]; then
    continue
  fi
  # Targets that need the relay are not configured without it.
  if [ "${FUZZ_RELAY:-ON}" = OFF ] && grep -q '^#include "relay/' "$src"; then
    continue
  fi
  targets+=("$t")
done
if ((${#targets[@]} == 0)); then
  echo "fuzz: no targets found under tests/fuzz" >&2
  exit 1
fi
cmake --build "$dir" -j "$JOBS" --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$dir/logs" "$dir/artifacts"
failed=()
for t in "${targets[@]}"; do
  name="${t%_fuzz}"
  seeds="tests/fuzz/corpus/$name"
  work="$dir/corpus/$name"
  mkdir -p "$seeds" "$work"
  args=(-timeout=25 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$name-")
  if [ -n "${FUZZ_RUNS:-}" ]; then
    args+=(-runs="$FUZZ_RUNS")
  else
    args+=(-max_total_time="${FUZZ_SECONDS:-20}")
  fi
  if [ -f "tests/fuzz/$t.options" ]; then
    while read -r opt; do
      [ -n "$opt" ] && [[ "$opt" != \#* ]] && args+=("$opt")
    done <"tests/fuzz/$t.options"
  fi
  log="$dir/logs/$t.log"
  if "$dir/tests/fuzz/$t" "${args[@]}" "$work" "$seeds" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    failed+=("$t")
  fi
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  per_sec="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
  cov="$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)"
  echo "fuzz: $t $result: ${execs:-?} executions, ${per_sec:-?}/s, ${cov:-no coverage line}"
  if [ "$result" = FAILED ]; then
    grep -E 'ERROR|fuzz check failed|runtime error|SUMMARY|Test unit written' "$log" | head -20 >&2 || true
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]} (logs in $dir/logs, inputs in $dir/artifacts)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} passed, 0 failed"
