#!/usr/bin/env bash
# Installs the one abi3 wheel from dist/ under the oldest and newest Python
# versions found on the machine and runs the surface tests there. Versions
# that are not installed are reported and skipped; when none of them is, the
# check fails, since it then checked nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
wheel=$(ls dist/tavrin_swarm-*.whl)

find_python() {
  local v=$1
  if command -v "python$v" >/dev/null 2>&1 && "python$v" -c pass 2>/dev/null; then
    command -v "python$v"
    return
  fi
  if command -v pyenv >/dev/null 2>&1; then
    local root
    root=$(pyenv root)
    ls -d "$root"/versions/"$v".*/bin/python"$v" 2>/dev/null | sort -V | tail -1
  fi
}

checked=0
for v in ${TAVRIN_ABI3_PYTHONS:-3.10 3.13}; do
  py=$(find_python "$v" || true)
  if [ -z "$py" ]; then
    echo "abi3: Python $v not found, skipped"
    continue
  fi
  venv="build/venv-py$v"
  [ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
  "$venv/bin/python" -c "import pytest" 2>/dev/null || "$venv/bin/python" -m pip install -q pytest
  "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel"
  echo "abi3: $("$venv/bin/python" --version)"
  (cd tests/python && "../../$venv/bin/python" -m pytest -q -p no:cacheprovider test_surface.py)
  checked=$((checked + 1))
done
if ((checked == 0)); then
  echo "abi3: none of Python ${TAVRIN_ABI3_PYTHONS:-3.10 3.13} found: the wheel was checked under no other version" >&2
  exit 1
fi
echo "abi3: wheel checked under $checked other Python version(s)"
