#!/usr/bin/env bash
# The main job: a local swarm demo on an embedded relay.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if ! .venv/bin/python -c "import tavrin_swarm" 2>/dev/null || [ -n "${TAVRIN_REBUILD:-}" ]; then
  bash scripts/build-wheel.sh
fi
exec .venv/bin/tavrin-swarm demo "$@"
