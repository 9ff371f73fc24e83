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

# Short runs: the smallest room that tolerates one equivocator and one
# outlier (six agents) and a fast beat.
SHORT = ["--agents", "6", "--equivocators", "1", "--outliers", "1", "--rounds", "3", "--seed", "7"]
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


def table_rows(out):
    """The round table as {column: cell} rows, checking that every row lines up with the header:
    left-aligned columns start where their header starts, right-aligned ones end where it ends."""
    lines = out.splitlines()
    top = next(i for i, line in enumerate(lines) if line.startswith("round"))
    header = lines[top]
    # Cells are separated by two spaces or more; a cell may hold single spaces.
    cells = lambda line: [(m.group(), m.start(), m.end()) for m in re.finditer(r"\S+(?: \S+)*", line)]
    columns = cells(header)
    assert [c[0] for c in columns][:3] == ["round", "converged", "L1 roots"]
    rows = []
    for line in lines[top + 1:]:
        if not line.strip():
            break
        got = cells(line)
        assert len(got) == len(columns), (header, line)
        for (name, h_start, h_end), (text, start, end) in zip(columns, got):
            right = name in ("round", "converged") or name.endswith("err") or name == "wait"
            assert (end == h_end) if right else (start == h_start), (name, header, line)
        rows.append({name: text for (name, _, _), (text, _, _) in zip(columns, got)})
    return rows


def test_a_short_demo_converges_and_convicts_the_equivocator(tmp_path):
    env, scratch = demo_env(tmp_path)
    done = subprocess.run([sys.executable, "-m", "tavrin_swarm", "demo", *SHORT],
                          capture_output=True, text=True, env=env, timeout=RUN_TIMEOUT_S)
    out = done.stdout
    assert done.returncode == 0, out + done.stderr

    roster = re.findall(r"^  (agent_\d+)  node (0x[0-9a-f]{16})  (\w+)  pid \d+$", out, re.M)
    assert sorted(role for _, _, role in roster) == ["equivocator", "honest", "honest", "honest", "honest",
                                                    "outlier"]
    liar = next(name for name, _, role in roster if role == "equivocator")

    # The legend explains every column the table has.
    legend = out[out.index("columns:"):out.index("\n\nround")]
    rows = table_rows(out)
    for column in rows[0]:
        assert re.search(rf"^  {re.escape(column)}  +\S", legend, re.M), column
    assert [int(r["round"]) for r in rows] == [1, 2, 3]
    for r in rows:
        assert r["converged"] == "4/4"  # every honest agent on one L1 root
        assert (r["L1 roots"], r["shield roots"], r["resolve"]) == ("equal", "equal", "equal")
        assert r["convicted"] == f"{liar} (4/4)"
        # Krum keeps the outlier out; the naive mean follows it.
        assert r["robust err"] != "none" and float(r["robust err"]) < 0.5 < float(r["naive err"])
        assert r["honest range"] == "inside"

    for line in ("honest agents on one L1 root:       True",
                 "honest agents on one shield root:   True",
                 "same resolve output root:           True",
                 f"equivocator(s) convicted everywhere: True ({liar})",
                 "offloaded report read by:           4/4 honest agents",
                 "robust aggregate within the honest readings: True (every round)"):
        assert line in out
    assert out.rstrip().splitlines()[-1] == (
        "the honest agents agree; the robust aggregate stayed within the honest readings")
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
    # Krum tolerates f outliers among 2f + 3 candidates: 7 agents cannot hold 3.
    (["--agents", "7", "--equivocators", "0", "--outliers", "3"], "the smallest room that works has 9 agents"),
    (["--agents", "5", "--equivocators", "1", "--outliers", "1"], "the smallest room that works has 6 agents"),
    (["--agents", "7", "--equivocators", "4", "--outliers", "0"], "the smallest room that works has 8 agents"),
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
        assert len(children) == 7  # the relay and six agents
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
