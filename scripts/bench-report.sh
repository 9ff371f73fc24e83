#!/usr/bin/env bash
# Runs every benchmark and writes bench/REPORT.md with its plots
# (bench/report/*.png): builds the bench programs in build/dev and the wheel
# into .venv first, so the report measures the tree as it is. Arguments go
# to bench/report.py (--profile quick|full|tiny, --only SECTIONS, --out FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"

cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_BENCH=ON >/dev/null
cmake --build build/dev --target l1_bench resolve_bench seal_bench frame_bench epistemic_bench
bash scripts/build-wheel.sh
python bench/report.py "$@"
