#!/usr/bin/env bash
# Installs what a fresh machine lacks: the Debian packages the C++ build needs
# and a project virtual environment (.venv) with the Python build and test
# tools. Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(
  build-essential pkg-config
  libsodium-dev libboost1.81-dev libssl-dev zlib1g-dev libdeflate-dev nlohmann-json3-dev libgtest-dev
  ca-certificates
  clang-16 libfuzzer-16-dev libclang-rt-16-dev   # fuzz targets (clang 14 cannot compile std::expected)
  redis-server libhiredis-dev                 # relay clusters and their tests
  nginx-light   # a blob store nobody here wrote, for the offload tests
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

PYTHON="${TAVRIN_PYTHON:-python3}"
if [ ! -x .venv/bin/python ]; then
  echo "setup: creating .venv with $($PYTHON --version)"
  "$PYTHON" -m venv .venv
fi
if ! .venv/bin/python - <<'PY' 2>/dev/null
import importlib.util, sys
mods = ["scikit_build_core", "cmake", "ninja", "pytest", "websockets", "numpy", "nacl", "cryptography",
        "scipy", "hypothesis", "matplotlib"]
sys.exit(0 if all(importlib.util.find_spec(m) for m in mods) else 1)
PY
then
  echo "setup: installing Python packages into .venv"
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
fi
