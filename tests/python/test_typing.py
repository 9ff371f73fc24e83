"""The typed surface: the stub type-checks the examples and the package's own
modules under `mypy --strict`, and agrees with the installed module."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
pytest.importorskip("mypy", reason="mypy is a test tool of the project's .venv")


def _mypy(*args, cwd=REPO):
    env = dict(os.environ, MYPYPATH=str(REPO / "python"))
    return subprocess.run([sys.executable, "-m", "mypy", *args], capture_output=True, text=True,
                          timeout=300, cwd=cwd, env=env)


def test_examples_and_the_package_pass_strict(tmp_path):
    # The package's sources are checked against the stub in the tree (mypy
    # prefers __init__.pyi to __init__.py), the examples through it too.
    examples = sorted(str(p) for p in (REPO / "examples").glob("*.py"))
    assert examples
    out = _mypy("--strict", "--cache-dir", str(tmp_path / "cache"), *examples,
                str(REPO / "python" / "tavrin_swarm"))
    assert out.returncode == 0, out.stdout + out.stderr


def test_strict_mode_catches_a_misuse(tmp_path):
    # The check above is only worth something if the stub's types bite.
    bad = tmp_path / "bad.py"
    bad.write_text(textwrap.dedent("""
        from tavrin_swarm import Blackboard
        bb = Blackboard(node_id=1)
        n: str = bb.node_num
        bb.put("k", b"bytes")
        agg, root, convicted = bb.resolve(round="1")
        bb.no_such_method()
    """))
    out = _mypy("--strict", "--cache-dir", str(tmp_path / "cache"), str(bad))
    assert out.returncode == 1
    for line in (3, 4, 5, 6, 7):
        assert f"bad.py:{line}: error" in out.stdout, out.stdout


def test_stub_agrees_with_the_installed_module(tmp_path):
    # stubtest imports the installed module and compares every name, type of
    # object and signature (from the C methods' text signatures) with the stub.
    env = dict(os.environ, MYPYPATH=str(REPO / "python"))
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n")
    # __main__ runs the command line when imported; it has no stub of its own.
    allow = tmp_path / "allow.txt"
    allow.write_text("tavrin_swarm.__main__\n")
    out = subprocess.run([sys.executable, "-m", "mypy.stubtest", "tavrin_swarm",
                          "--mypy-config-file", str(config), "--allowlist", str(allow)],
                         capture_output=True, text=True, timeout=300, cwd=tmp_path, env=env)
    assert out.returncode == 0, out.stdout + out.stderr
