#!/usr/bin/env bash
# Runs every test: the GoogleTest suites through ctest, then the Python and
# end-to-end suites with pytest against the installed wheel, then the same
# wheel under other Python versions; then the hardening runs: the C++ suites
# under AddressSanitizer and UndefinedBehaviorSanitizer, then under
# ThreadSanitizer, and every fuzz target (scripts/fuzz.sh) for a bounded time.
# TAVRIN_HARDENING=0 skips those.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests

export PATH="$PWD/.venv/bin:$PATH"
JOBS="$(nproc)"
# The development build and the wheel compile the core and the network code
# with the same flags; with a compiler cache the second build takes them from
# the first. Every build below inherits this.
if command -v ccache >/dev/null && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  # Paths inside the tree are hashed relative to it, so another checkout of
  # the same sources (a second clone, a work tree) shares the cache.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
fi
# The wheel's build takes its compiler from Python's configuration (g++ on
# Debian) and CMake alone would pick c++, the same compiler by another name;
# the cache tells compilers apart by name, so without this the wheel missed
# every object of the development build.
if [ -z "${CXX:-}" ]; then
  CXX="$(python -c 'import sysconfig; print((sysconfig.get_config_var("CXX") or "c++").split()[0])')"
  export CXX
fi

# The relay program is left to the wheel; the development build still builds
# the relay's socket-free parts for their unit tests, and the wheel then
# takes those objects from the compiler cache.
echo "== C++ build and GoogleTest"
cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTAVRIN_BUILD_TESTS=ON -DTAVRIN_BUILD_BENCH=ON -DTAVRIN_BUILD_RELAY=OFF >/dev/null
cmake --build build/dev -j "$JOBS"
ctest --test-dir build/dev --output-on-failure -j "$JOBS"

echo "== wheel"
bash scripts/build-wheel.sh

echo "== other Python versions with the same wheel"
bash scripts/check-abi3.sh

echo "== pytest"
export TAVRIN_RELAY_BIN="$PWD/.venv/bin/tavrin-relay"
python -m pytest tests "$@"

if [ "${TAVRIN_HARDENING:-1}" = 0 ]; then
  exit 0
fi

echo "== C++ suites under AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/sanitize.sh asan

echo "== C++ suites under ThreadSanitizer"
bash scripts/sanitize.sh tsan

echo "== fuzz targets"
bash scripts/fuzz.sh
