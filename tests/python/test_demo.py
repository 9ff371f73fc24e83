"""The live swarm demo: agent processes on an embedded relay.

Each test runs the demo as a user would (`python -m tavrin_swarm demo`) with
TMPDIR pointed into the test's own directory, so that whatever temporary
directory the demo creates can be checked for afterwards.
"""

import os
import re
import select
import signal
import socket
import subprocess
import sys
import time

import pytest

# Short runs: five agents (one equivocator, one outlier) and a fast beat.
SHORT = ["--agents", "5", "--equivocators", "1", "--outliers", "1", "--rounds", "3", "--seed", "7"]
RUN_TIMEOUT_S = 240


def demo_env(tmp_path):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    env = dict(os.environ, TMPDIR=str(scratch), TAVRIN_SYNC_MS="50", PYTHONUNBUFFERED="1")
    env.pop("TAVRIN_SEAL_SECRET", None)
    return env, scratch


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for every purpose but its exit status.
    try:
        with open(f"/proc/{pid}/stat") as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def group_members(pgid):
    """Live processes whose process group is pgid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if fields[0] != "Z" and int(fields[2]) == pgid:
            found.append(int(entry))
    return found


def started_pids(out):
    """The relay's and the agents' process ids as the demo prints them."""
    return [int(p) for p in re.findall(r"\bpid (\d+)", out)]


def test_a_short_demo_converges_and_convicts_the_equivocator(tmp_path):
    env, scratch = demo_env(tmp_path)
    done = subprocess.run([sys.executable, "-m", "tavrin_swarm", "demo", *SHORT],
                          capture_output=True, text=True, env=env, timeout=RUN_TIMEOUT_S)
    out = done.stdout
    assert done.returncode == 0, out + done.stderr

    roster = re.findall(r"^  (agent_\d+)  node (0x[0-9a-f]{16})  (\w+)  pid \d+$", out, re.M)
    assert sorted(role for _, _, role in roster) == ["equivocator", "honest", "honest", "honest", "outlier"]
    liar = next(name for name, _, role in roster if role == "equivocator")

    rows = re.findall(r"^\s+(\d+)\s+(\d+)/(\d+)\s+(\w+)\s+(\w+)\s+(\w+)\s+(\S+) \((\d+)/(\d+)\)\s+"
                      r"([\d.]+|none)\s+([\d.]+)\s+", out, re.M)
    assert [int(r[0]) for r in rows] == [1, 2, 3]
    for (_, conv, total, l1, shield, res, convicted, everywhere, of, robust, naive) in rows:
        assert (conv, total) == ("3", "3")  # every honest agent on one L1 root
        assert (l1, shield, res) == ("equal", "equal", "equal")
        assert convicted == liar and everywhere == of == "3"
        # Krum keeps the outlier out; the naive mean follows it.
        assert robust != "none" and float(robust) < 0.5 < float(naive)

    for line in ("honest agents on one L1 root:       True",
                 "honest agents on one shield root:   True",
                 "same resolve output root:           True",
                 f"equivocator(s) convicted everywhere: True ({liar})",
                 "offloaded report read by:           3/3 honest agents",
                 "the honest agents agree"):
        assert line in out
    # Everything it started is gone: processes and the temporary directory.
    assert not any(alive(pid) for pid in started_pids(out))
    assert list(scratch.iterdir()) == []


@pytest.fixture
def busy_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        yield s.getsockname()[1]


BAD_FLAGS = [
    (["--agents", "0"], "--agents must be at least 1"),
    (["--agents", "-2"], "--agents must be at least 1"),
    (["--agents", "5", "--equivocators", "2", "--outliers", "1"], "3 hostile agents outnumber the 2 honest"),
    (["--agents", "4", "--outliers", "3", "--equivocators", "0"], "3 hostile agents outnumber the 1 honest"),
    (["--agents", "3", "--equivocators", "0", "--outliers", "1"], "too few for a robust aggregate"),
    (["--equivocators", "-1"], "must not be negative"),
    (["--rounds", "0"], "--rounds must be at least 1"),
    (["--port", "70000"], "--port must be 1 to 65535"),
    (["--port", "BUSY"], "is busy"),
    (["--agents", "many"], "invalid int value"),
    (["--no-such-flag"], "unrecognized arguments"),
]


@pytest.mark.parametrize("flags,message", BAD_FLAGS, ids=[" ".join(f) for f, _ in BAD_FLAGS])
def test_impossible_flags_are_refused_with_one_line(tmp_path, busy_port, flags, message):
    env, scratch = demo_env(tmp_path)
    flags = [str(busy_port) if f == "BUSY" else f for f in flags]
    done = subprocess.run([sys.executable, "-m", "tavrin_swarm", "demo", *flags],
                          capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 2
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and message in lines[0], done.stderr
    assert list(scratch.iterdir()) == []


def test_ctrl_c_stops_every_process_and_removes_the_temp_dir(tmp_path):
    env, scratch = demo_env(tmp_path)
    # Its own session and process group, so that the group can be listed.
    proc = subprocess.Popen([sys.executable, "-m", "tavrin_swarm", "demo", *SHORT, "--rounds", "50"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            start_new_session=True)
    try:
        out = ""
        deadline = time.monotonic() + RUN_TIMEOUT_S
        # Interrupt once the swarm is running its rounds.
        while not re.search(r"^\s+1\s+\d+/\d+", out, re.M) and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 1.0)
            if ready:
                line = proc.stdout.readline()
                if not line:
                    break
                out += line
        assert re.search(r"^\s+1\s+\d+/\d+", out, re.M), out
        workdir = re.search(r"^working directory (\S+)$", out, re.M).group(1)
        assert os.path.isdir(workdir) and workdir.startswith(str(scratch))
        children = started_pids(out)
        assert len(children) == 6  # the relay and five agents
        assert sorted(group_members(proc.pid)) == sorted([proc.pid, *children])

        proc.send_signal(signal.SIGINT)
        rest, err = proc.communicate(timeout=60)
        assert proc.returncode == 130, out + rest + err
        assert "interrupted" in err
        assert group_members(proc.pid) == []
        assert not any(alive(pid) for pid in children)
        assert not os.path.exists(workdir)
        assert list(scratch.iterdir()) == []
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
