#!/usr/bin/env bash
# Builds the C++ suites and the relay with sanitizers and runs them.
#
#   scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer:
#                              every GoogleTest suite through ctest
#   scripts/sanitize.sh tsan   ThreadSanitizer: the core and network suites,
#                              whose code runs on the runtime's threads, the
#                              state lock and concurrent log writers, and the
#                              relay's unit suite; then an instrumented
#                              tavrin-relay under part of the relay's pytest
#                              suite
#
# Each has its own build directory (build/asan, build/tsan) so that the normal
# build is never mixed with instrumented objects. The relay's unit suite runs
# in both; its parsers and request handling also run under ASan in the fuzz
# targets (scripts/fuzz.sh);
# SANITIZE_RELAY=ON builds the relay program in the asan build as well, and
# SANITIZE_RELAY=OFF leaves it out of the tsan one.
set -euo pipefail
cd "$(dirname "$0")/.."

kind="${1:?usage: sanitize.sh asan|tsan}"
JOBS="${JOBS:-$(nproc)}"
dir="build/$kind"

case "$kind" in
  asan) sanitizers="address,undefined"; relay="${SANITIZE_RELAY:-OFF}" ;;
  tsan) sanitizers="thread"; relay="${SANITIZE_RELAY:-ON}" ;;
  *) echo "sanitize.sh: unknown kind $kind" >&2; exit 2 ;;
esac

# -O1 with line tables only: a quarter less build time than -O2 -g, and the
# reports still name file and line. Assertions stay on.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DTAVRIN_SANITIZE="$sanitizers" -DTAVRIN_BUILD_TESTS=ON -DTAVRIN_BUILD_RELAY="$relay" \
  -DTAVRIN_BUILD_BENCH=OFF -DTAVRIN_BUILD_PYTHON=OFF >/dev/null
case "$kind" in
  # Every suite.
  asan) cmake --build "$dir" -j "$JOBS" ;;
  # The suites with threads in them, the relay's (ctest runs every suite
  # the build declares), and the relay program.
  tsan)
    targets=(core_tests net_tests relay_tests)
    [ "$relay" = ON ] && targets+=(tavrin-relay)
    cmake --build "$dir" -j "$JOBS" --target "${targets[@]}"
    ;;
esac

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

case "$kind" in
  asan)
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
    ;;
  tsan)
    # Every case: most of the network suite runs on the runtime's threads,
    # and the core's state lock and log writers have tests with threads of
    # their own. The runtime's fork test cannot run here: ThreadSanitizer
    # refuses to start threads in a child forked from a multi-threaded
    # process, and starting the child's own runtime is what that test
    # checks. The asan build runs it.
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" \
      -E '^Runtime\.ForkedChildStartsItsOwnAndParentKeepsWorking$'
    [ "$relay" = ON ] || exit 0

    # The relay serves everything on one thread, but not everything it links
    # does: Asio resolves the Redis address on a thread of its own, and the
    # shutdown signals go through a signal handler, where ThreadSanitizer
    # also checks for calls that are not safe there. The relay's pytest
    # cases for clusters (Redis, the resolver, relays that stop on a
    # signal), rooms and hellos run against the instrumented program. A
    # report may come from a relay that a test then stops on purpose, so the
    # reports go to files, and any file at all fails the step.
    reports="$PWD/$dir/relay-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    python="python3"
    [ -x .venv/bin/python ] && python=".venv/bin/python"
    TAVRIN_RELAY_BIN="$PWD/$dir/relay/tavrin-relay" \
      TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$reports/report" \
      "$python" -m pytest -q -p no:cacheprovider tests/relay/test_relay_cluster.py \
      tests/relay/test_relay_rooms.py tests/relay/test_relay_hello.py
    if compgen -G "$reports/report*" >/dev/null; then
      cat "$reports"/report* >&2
      echo "sanitize: ThreadSanitizer reported on tavrin-relay (above)" >&2
      exit 1
    fi
    ;;
esac
