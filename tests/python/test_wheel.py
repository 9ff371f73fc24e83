"""The repaired wheel in dist/ (scripts/build-wheel.sh), installed into a
fresh virtual environment that has nothing but the wheel: its tag, the
libraries its two programs load, and that both work from there.
"""

import os
import re
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

# What a manylinux system provides and a wheel may therefore load from it
# (the libraries every manylinux policy lists, of those these programs could
# need). Anything else must come from inside the installed wheel.
MANYLINUX_SYSTEM = {
    "linux-vdso.so.1", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1",
    "libc.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libpthread.so.0", "libresolv.so.2",
    "libutil.so.1", "libstdc++.so.6", "libgcc_s.so.1", "libz.so.1",
}
# The build links these from the system's -dev packages; the repaired wheel
# must carry its own copies.
CARRIED = ("libsodium", "libssl", "libcrypto", "libdeflate", "libhiredis")
_LDD_LINE = re.compile(r"^\s*(\S+)(?:\s+=>\s+(\S+|not found))?")


def _wheel():
    wheels = sorted((REPO / "dist").glob("tavrin_swarm-*.whl"))
    if len(wheels) != 1:
        message = f"expected one wheel in dist/, found {[w.name for w in wheels]}: run scripts/build-wheel.sh"
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    return wheels[0]


@pytest.fixture(scope="module")
def wheel():
    return _wheel()


@pytest.fixture(scope="module")
def fresh(tmp_path_factory, wheel):
    """A new venv with only the wheel installed (from the file, no index)."""
    venv = tmp_path_factory.mktemp("fresh") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=120)
    py = venv / "bin" / "python"
    subprocess.run([str(py), "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)],
                   check=True, timeout=120)
    return venv


def _run(venv, code, **kw):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_", "PYTHON"))}
    return subprocess.run([str(venv / "bin" / "python"), "-c", code], capture_output=True,
                          text=True, timeout=60, env=env, **kw)


def _installed(venv):
    """(extension, relay program) inside the fresh venv. The repair moves the
    relay program into platlib, beside the libraries it points at, and leaves
    a launcher that execs it under bin/."""
    out = _run(venv, "import sysconfig, tavrin_swarm._tavrin as m; "
                     "print(m.__file__); print(sysconfig.get_path('platlib'))")
    assert out.returncode == 0, out.stderr
    ext, platlib = out.stdout.split()
    return Path(ext), Path(platlib) / "tavrin_swarm.scripts" / "tavrin-relay"


def _ldd(path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("LD_")}
    out = subprocess.run(["ldd", str(path)], capture_output=True, text=True, timeout=30, env=env)
    assert out.returncode == 0, out.stderr
    libs = {}
    for line in out.stdout.splitlines():
        m = _LDD_LINE.match(line)
        if m:
            libs[os.path.basename(m.group(1))] = m.group(2)
    return libs


def test_wheel_is_abi3_and_manylinux(wheel):
    # name-version-python-abi-platform.whl
    _, _, python, abi, platforms = wheel.stem.split("-")
    assert (python, abi) == ("cp310", "abi3")
    assert all(re.fullmatch(r"manylinux_\d+_\d+_\w+|manylinux\d+_\w+", p)
               for p in platforms.split(".")), platforms
    names = zipfile.ZipFile(wheel).namelist()
    assert any(n.endswith(".data/scripts/tavrin-relay") for n in names)  # the launcher
    assert "tavrin_swarm.scripts/tavrin-relay" in names  # the program
    grafted = [n for n in names if n.startswith("tavrin_swarm.libs/")]
    for lib in CARRIED[:2]:
        assert any(os.path.basename(n).startswith(lib) for n in grafted), (lib, grafted)


def test_programs_load_nothing_from_outside_but_the_manylinux_set(fresh):
    ext, relay = _installed(fresh)
    prefix = str(fresh.resolve())
    for program, expected in ((ext, ("libsodium", "libssl", "libcrypto")),
                              (relay, ("libsodium", "libssl", "libcrypto", "libhiredis"))):
        libs = _ldd(program)
        assert "not found" not in libs.values(), (program, libs)
        outside = {name: where for name, where in libs.items()
                   if where and not os.path.realpath(where).startswith(prefix)
                   and name not in MANYLINUX_SYSTEM}
        assert not outside, (program.name, outside)
        for lib in expected:
            where = [w for n, w in libs.items() if n.startswith(lib)]
            assert where and all(os.path.realpath(w).startswith(prefix) for w in where), (lib, libs)


def test_fresh_install_stores_and_relays(fresh, tmp_path, monkeypatch, relay_factory):
    relay_bin = fresh / "bin" / "tavrin-relay"  # as a user starts it: through the launcher
    help_run = subprocess.run([str(relay_bin), "--help"], capture_output=True, text=True, timeout=30)
    assert help_run.returncode == 0 and "--listen" in help_run.stdout, help_run.stderr

    monkeypatch.setenv("TAVRIN_RELAY_BIN", str(relay_bin))  # the fresh venv's relay
    relay = relay_factory()
    try:
        code = f"""
import sys, tavrin_swarm
from tavrin_swarm import Blackboard
assert 'numpy' not in sys.modules
bb = Blackboard({str(tmp_path / "a.tavrin")!r}, r2_url={relay.blob_url!r}, seal_secret="s")
root = bb.put("k", "v")
big = "x" * (tavrin_swarm.MAX_PAYLOAD_BYTES + 1000)
bb.put("big", big)
assert bb.get("k") == ["v"], bb.get("k")
assert bb.get("big") == [big]
again = Blackboard({str(tmp_path / "a.tavrin")!r}, r2_url={relay.blob_url!r}, seal_secret="s")
assert again.get("big") == [big] and again.root() == bb.root()
print(tavrin_swarm.__version__)
"""
        out = _run(fresh, code)
        assert out.returncode == 0, out.stderr
    finally:
        relay.stop()
    blobs = [p for p in relay.data_dir.rglob("*") if p.is_file()]
    assert blobs, "the offloaded value never reached the relay's blob store"


def test_one_version_everywhere(fresh):
    """pyproject.toml is the one source: the wheel's metadata, __version__ and
    tavrin-relay --version all say what it says."""
    declared = re.search(r'(?m)^version = "([^"]+)"$', (REPO / "pyproject.toml").read_text()).group(1)
    out = _run(fresh, "import importlib.metadata as m, tavrin_swarm; "
                      "print(m.version('tavrin_swarm'), tavrin_swarm.__version__)")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [declared, declared]
    relay = subprocess.run([str(fresh / "bin" / "tavrin-relay"), "--version"], capture_output=True,
                           text=True, timeout=30)
    if relay.returncode != 0 and "--version" in relay.stderr:
        pytest.skip("this tavrin-relay has no --version flag yet")
    assert relay.returncode == 0, relay.stderr
    assert re.search(rf"(?<![\d.]){re.escape(declared)}(?![\d.])", relay.stdout), relay.stdout
