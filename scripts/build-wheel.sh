#!/usr/bin/env bash
# Builds the abi3 wheel (extension + tavrin-relay) into dist/ and installs it
# into .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
rm -rf dist
.venv/bin/python -m pip wheel -q --no-build-isolation --no-deps -w dist .
.venv/bin/python -m pip install -q --force-reinstall --no-deps dist/tavrin_swarm-*.whl
