#!/usr/bin/env bash
# Builds the C++ suites and the relay with sanitizers and runs them.
#
#   scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer:
#                              every GoogleTest suite through ctest
#   scripts/sanitize.sh tsan   ThreadSanitizer: the suites that run threads
#                              (state lock, runtime, HTTP and blob clients)
#
# Each has its own build directory (build/asan, build/tsan) so that the normal
# build is never mixed with instrumented objects. The sanitized tavrin-relay
# is left in the build directory; scripts/test.sh runs the relay's end-to-end
# tests against it afterwards (see relay_logs below).
set -euo pipefail
cd "$(dirname "$0")/.."

kind="${1:?usage: sanitize.sh asan|tsan}"
JOBS="${JOBS:-$(nproc)}"
dir="build/$kind"

case "$kind" in
  asan) sanitizers="address,undefined" ;;
  tsan) sanitizers="thread" ;;
  *) echo "sanitize.sh: unknown kind $kind" >&2; exit 2 ;;
esac

# -O1 with line tables only: a quarter less build time than -O2 -g, and the
# reports still name file and line. Assertions stay on.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DTAVRIN_SANITIZE="$sanitizers" -DTAVRIN_BUILD_TESTS=ON -DTAVRIN_BUILD_RELAY=ON \
  -DTAVRIN_BUILD_BENCH=OFF -DTAVRIN_BUILD_PYTHON=OFF >/dev/null
case "$kind" in
  # Every suite and the relay program, for its end-to-end tests.
  asan) cmake --build "$dir" -j "$JOBS" ;;
  # Only the suites with threads in them; the relay runs on one thread.
  tsan) cmake --build "$dir" -j "$JOBS" --target core_tests net_tests ;;
esac

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

case "$kind" in
  asan)
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
    ;;
  tsan)
    # The suites whose code runs on more than one thread. The runtime's fork
    # test cannot run here: ThreadSanitizer refuses to start threads in a
    # child forked from a multi-threaded process, and starting the child's
    # own runtime is what that test checks. The asan build runs it.
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" \
      -R '^(SharedState|Runtime|Http|HttpLimits|Offload|Restore|BlobRuntime)\.' \
      -E '^Runtime\.ForkedChildStartsItsOwnAndParentKeepsWorking$'
    ;;
esac
