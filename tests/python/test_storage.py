"""The L1 log and seed file under real trouble: full disks, read-only places,
kill -9, several writers, links, FIFOs and records that do not decode.

After each case a new instance must load the last state that some writer
completed. Everything runs on real files; the tmpfs cases need `mount` and
skip with a reason where it is not permitted.
"""

import os
import random
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from tavrin_swarm import Blackboard

import logfile





def intact_records(path):
    """The file's records; asserts that the file is nothing but intact records."""
    data = Path(path).read_bytes()
    recs = logfile.records(data)
    end = recs[-1][0] + 44 + len(recs[-1][1]) if recs else 0
    assert end == len(data), f"{len(data) - end} bytes after the last intact record"
    return recs


def whole_size(path):
    """Bytes of the last whole record, header and checksum included."""
    data = Path(path).read_bytes()
    return len(logfile.versioned_records(data)[logfile.last_whole(data)][1]) + 44


def live_keys(path):
    intact_records(path)
    entries, _, _ = logfile.store(Path(path).read_bytes())
    return {e.split("\0", 1)[0]: e.split("\0", 1)[1] for e in entries}


def stderr_lines(caplog):
    """The "tavrin: ..." lines logged since the last call (without a handler,
    logging would print them on stderr as they are)."""
    lines = [r.getMessage() for r in caplog.records if r.name == "tavrin_swarm"]
    caplog.clear()
    return lines


# --- mounts -----------------------------------------------------------------


@pytest.fixture
def tmpfs(tmp_path):
    """Makes small tmpfs mounts under tmp_path; unmounts them afterwards."""
    mounted = []

    def make(size_kib, name="mnt"):
        where = tmp_path / name
        where.mkdir()
        out = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", f"size={size_kib}k,mode=0700", "tmpfs", str(where)],
            capture_output=True,
            text=True,
        )
        if out.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs here: {out.stderr.strip() or out.returncode}")
        mounted.append(where)
        return where

    yield make
    for where in reversed(mounted):
        subprocess.run(["umount", "-l", str(where)], capture_output=True)


def test_full_disk_keeps_the_file_intact_and_the_instance_working(tmpfs):
    disk = tmpfs(512)
    path = str(disk / "a.tavrin")
    bb = Blackboard(path)
    persisted = {}
    filler = 0
    # 14 KB values: the log reaches the 512 KiB disk after a few dozen puts,
    # and every later append or compaction runs out of space part-way.
    for i in range(120):
        value = f"{i:04d}" + "v" * 14000
        root = bb.put(f"k{i}", value)
        assert root == bb.root()
        persisted[f"k{i}"] = value
        filler = i
    assert bb.get(f"k{filler}") == [persisted[f"k{filler}"]]  # memory has everything
    # The file holds only whole records; a new instance loads the last one,
    # which is the state after some put that completed.
    recs = intact_records(path)
    keys = live_keys(path)
    n = len(keys)
    assert n > 0 and n < 120
    assert keys == {f"k{i}": persisted[f"k{i}"] for i in range(n)}
    again = Blackboard(path)
    assert sorted(again.get(f"k{i}")[0][:4] for i in range(n)) == [f"{i:04d}" for i in range(n)]
    assert again.get(f"k{n}") == []
    assert len(recs) >= 1
    # No temporary file is left behind by the compactions that failed.
    assert sorted(p.name for p in disk.iterdir()) == ["a.tavrin", "a.tavrin.identity_seed"]


def test_file_size_limit_acts_like_a_full_disk(tmp_path):
    # The same without mount: a child under RLIMIT_FSIZE, SIGXFSZ ignored.
    path = str(tmp_path / "a.tavrin")
    code = textwrap.dedent(
        f"""
        import resource, signal
        from tavrin_swarm import Blackboard
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (300_000, 300_000))
        bb = Blackboard({path!r})
        for i in range(60):
            bb.put(f"k{{i}}", "x" * 10000)
        assert len(bb.get("k59")) == 1
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    keys = live_keys(path)
    assert set(keys) == {f"k{i}" for i in range(len(keys))} and 0 < len(keys) < 60
    assert len(Blackboard(path).get(f"k{len(keys) - 1}")) == 1


def test_read_only_place_loads_and_says_it_will_not_persist(tmp_path, tmpfs, caplog):
    if os.geteuid() == 0:
        place = tmpfs(1024, "ro")  # root ignores mode bits: a read-only mount instead
    else:
        place = tmp_path / "ro"
        place.mkdir()
    path = str(place / "a.tavrin")
    first = Blackboard(path)
    first.put("k", "before")
    node = first.node_num
    del first
    before = Path(path).read_bytes()
    if os.geteuid() == 0:
        out = subprocess.run(["mount", "-o", "remount,ro", str(place)], capture_output=True, text=True)
        if out.returncode != 0:
            pytest.skip(f"cannot remount read-only: {out.stderr.strip()}")
    else:
        place.chmod(0o555)
        os.chmod(path, 0o444)
    caplog.clear()
    try:
        bb = Blackboard(path)
        lines = stderr_lines(caplog)
        assert len(lines) == 1 and "beliefs will not persist" in lines[0] and path in lines[0]
        assert bb.node_num == node  # the seed is read even though nothing is written
        assert bb.get("k") == ["before"]
        bb.put("k", "after")
        assert bb.get("k") == ["after"]
        assert Path(path).read_bytes() == before
    finally:
        if os.geteuid() != 0:
            place.chmod(0o755)


def test_missing_directory_that_cannot_be_made(tmp_path, caplog):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    caplog.clear()
    bb = Blackboard(str(blocker / "sub" / "a.tavrin"))
    lines = stderr_lines(caplog)
    assert len(lines) == 1
    assert "beliefs will not persist" in lines[0] and "identity will not persist" in lines[0]
    assert bb.put("k", "v") == bb.root()


# --- kill -9 ----------------------------------------------------------------

WRITER = textwrap.dedent(
    """
    import sys
    from tavrin_swarm import Blackboard
    path, tag, count, size, keys = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:6])
    bb = Blackboard(path)
    for i in range(count):
        bb.put(f"{tag}{i % keys}", f"{i:06d}" + "x" * size)
        print(i, flush=True)
    """
)


def spawn_writer(path, tag, count, size, keys=40):
    return subprocess.Popen(
        [sys.executable, "-c", WRITER, path, tag, str(count), str(size), str(keys)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


@pytest.mark.parametrize("round_", range(4))
def test_kill_during_writes_and_compactions(tmp_path, round_):
    # 80 keys of 15 KB: each record is about 1.2 MB, so the log is compacted
    # every few puts and a kill lands in an append or a compaction alike.
    path = str(tmp_path / "a.tavrin")
    rng = random.Random(round_)
    done = -1
    proc = spawn_writer(path, "k", 10_000, 15_000, keys=80)
    stop_after = rng.randint(90, 160)
    try:
        for line in proc.stdout:
            done = int(line)
            if done >= stop_after:
                time.sleep(rng.random() * 0.05)  # somewhere inside a later put
                break
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=30)
    assert done >= stop_after, proc.stderr.read()
    bb = Blackboard(path)
    # Every put that returned is there (with its value or a later one).
    for i in range(max(0, done - 79), done + 1):
        (value,) = bb.get(f"k{i % 80}")
        assert int(value[:6]) >= i
    bb.put("after", "crash")
    assert Blackboard(path).get("after") == ["crash"]
    # Compaction bounds the file by its whole records; the change records
    # after the last one stay within its size (or a small floor).
    w = whole_size(path)
    assert os.path.getsize(path) <= 4 * w + (4 << 20) + max(w, 64 << 10)


# --- several writers --------------------------------------------------------


def test_two_processes_on_one_path_lose_nothing(tmp_path):
    path = str(tmp_path / "a.tavrin")
    Blackboard(path)  # the seed exists before the race
    procs = [spawn_writer(path, tag, 160, 12_000) for tag in ("p", "q")]
    for p in procs:
        out, err = p.communicate(timeout=300)
        assert p.returncode == 0, err
    bb = Blackboard(path)
    for tag in ("p", "q"):
        for k in range(40):
            # the last value written to each key: i = 120 + k
            assert bb.get(f"{tag}{k}") == [f"{120 + k:06d}" + "x" * 12_000], (tag, k)
    assert len(live_keys(path)) == 80


def test_two_threads_two_instances_on_one_path(tmp_path):
    path = str(tmp_path / "a.tavrin")
    a, b = Blackboard(path), Blackboard(path)

    def writer(bb, tag):
        for i in range(200):
            bb.put(f"{tag}{i}", "v" * 5000)

    threads = [threading.Thread(target=writer, args=(bb, t)) for bb, t in ((a, "a"), (b, "b"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    keys = live_keys(path)
    assert set(keys) == {f"{t}{i}" for t in "ab" for i in range(200)}
    assert sorted(os.listdir(tmp_path)) == ["a.tavrin", "a.tavrin.identity_seed"]


def test_processes_starting_together_agree_on_one_seed(tmp_path):
    code = "import sys; from tavrin_swarm import Blackboard; print(Blackboard(sys.argv[1]).node_num)"
    for attempt in range(3):
        path = str(tmp_path / f"race{attempt}" / "a.tavrin")
        procs = [
            subprocess.Popen([sys.executable, "-c", code, path], stdout=subprocess.PIPE, text=True)
            for _ in range(4)
        ]
        nums = {int(p.communicate(timeout=60)[0]) for p in procs}
        assert len(nums) == 1
        assert nums == {Blackboard(path).node_num}
        assert sorted(os.listdir(os.path.dirname(path))) == ["a.tavrin", "a.tavrin.identity_seed"]


# --- links, FIFOs, modes ----------------------------------------------------


@pytest.mark.parametrize("kind", ["to-file", "dangling", "to-dir"])
def test_log_path_that_is_a_symlink_is_never_written_through(tmp_path, kind, caplog):
    target = tmp_path / "target"
    if kind == "to-file":
        target.write_bytes(b"precious")
    elif kind == "to-dir":
        target.mkdir()
    path = tmp_path / "a.tavrin"
    path.symlink_to(target)
    caplog.clear()
    bb = Blackboard(str(path))
    lines = stderr_lines(caplog)
    assert len(lines) == 1 and "beliefs will not persist" in lines[0] and "symbolic link" in lines[0]
    bb.put("k", "v")
    assert bb.get("k") == ["v"]
    assert path.is_symlink()
    if kind == "to-file":
        assert target.read_bytes() == b"precious"
    elif kind == "dangling":
        assert not target.exists()
    else:
        assert list(target.iterdir()) == []


@pytest.mark.parametrize("kind", ["to-file", "dangling"])
def test_seed_path_that_is_a_symlink_is_never_written_through(tmp_path, kind, caplog):
    target = tmp_path / "elsewhere"
    if kind == "to-file":
        target.write_bytes(b"not a key")
    path = tmp_path / "a.tavrin"
    (tmp_path / "a.tavrin.identity_seed").symlink_to(target)
    caplog.clear()
    first = Blackboard(str(path))
    lines = stderr_lines(caplog)
    assert len(lines) == 1 and "identity will not persist" in lines[0]
    assert Blackboard(str(path)).node_num != first.node_num  # nothing kept
    if kind == "to-file":
        assert target.read_bytes() == b"not a key"
    else:
        assert not target.exists()
    first.put("k", "v")  # the log itself is fine
    assert Blackboard(str(path)).get("k") == ["v"]


@pytest.mark.parametrize("which", ["log", "seed"])
def test_fifo_does_not_hang_construction(tmp_path, which):
    path = tmp_path / "a.tavrin"
    os.mkfifo(path if which == "log" else tmp_path / "a.tavrin.identity_seed")
    code = f"from tavrin_swarm import Blackboard; bb = Blackboard({str(path)!r}); bb.put('k', 'v'); print(bb.get('k'))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['v']"
    lines = [l for l in out.stderr.splitlines() if l.startswith("tavrin: ")]
    want = "beliefs will not persist" if which == "log" else "identity will not persist"
    assert len(lines) == 1 and want in lines[0] and "not a regular file" in lines[0], out.stderr


def test_seed_readable_by_others_is_tightened(tmp_path):
    path = tmp_path / "a.tavrin"
    node = Blackboard(str(path)).node_num
    seed = tmp_path / "a.tavrin.identity_seed"
    seed.chmod(0o644)
    assert Blackboard(str(path)).node_num == node
    assert stat.S_IMODE(seed.stat().st_mode) == 0o600


def test_usable_files_print_nothing(tmp_path, caplog):
    caplog.clear()
    bb = Blackboard(str(tmp_path / "a.tavrin"))
    bb.put("k", "v")
    bb.close()
    Blackboard(str(tmp_path / "a.tavrin"))
    assert stderr_lines(caplog) == []


# --- records that do not decode ----------------------------------------------


def test_framed_record_that_does_not_decode_falls_back_to_the_earlier_one(tmp_path):
    path = str(tmp_path / "a.tavrin")
    bb = Blackboard(path)
    bb.put("k", "1")
    root = bb.put("k", "2")
    bad = logfile.frame(b"\x05\xff")  # five entries promised, then a broken string
    with open(path, "ab") as f:
        f.write(bad)
    again = Blackboard(path)
    assert again.get("k") == ["2"] and again.root() == root
    again.put("j", "x")  # not buried behind the bad record
    third = Blackboard(path)
    assert third.get("k") == ["2"] and third.get("j") == ["x"]


# --- the log stays bounded ---------------------------------------------------


def test_log_stays_within_a_few_records(tmp_path):
    path = str(tmp_path / "a.tavrin")
    bb = Blackboard(path)
    largest = 0
    for i in range(300):
        bb.put(f"k{i % 20}", f"{i:05d}" + "x" * 14000)
        largest = max(largest, os.path.getsize(path))
    last = whole_size(path)
    assert largest <= max(4 << 20, 4 * last) + last + max(last, 64 << 10)
    assert largest < 300 * last / 10  # far below the unbounded sum
    assert {k: v[:5] for k, v in live_keys(path).items()} == {f"k{k}": f"{280 + k:05d}" for k in range(20)}


def test_log_sync_setting_keeps_working(tmp_path, monkeypatch):
    monkeypatch.setenv("TAVRIN_LOG_SYNC", "1")
    path = str(tmp_path / "a.tavrin")
    bb = Blackboard(path)
    for i in range(5):
        bb.put("k", str(i))
    assert Blackboard(path).get("k") == ["4"]
