"""L1 beliefs through the Python surface: put, get, root, the log, identity."""

import hashlib
import os
import stat
import subprocess
import sys
import textwrap
import threading

import pytest

from tavrin_swarm import Blackboard

import logfile

EMPTY_ROOT = hashlib.sha256(b"\x00empty").hexdigest()[:16]


def l1_root(elements):
    """Independent L1 root over "key\\0value" elements."""
    nodes = sorted(hashlib.sha256(b"\x00" + hashlib.sha256(e.encode()).digest()).digest() for e in elements)
    if not nodes:
        return EMPTY_ROOT
    while len(nodes) > 1:
        if len(nodes) % 2:
            nodes.append(nodes[-1])
        nodes = [hashlib.sha256(b"\x01" + nodes[i] + nodes[i + 1]).digest() for i in range(0, len(nodes), 2)]
    return nodes[0].hex()[:16]


def test_put_get_overwrite_and_root():
    bb = Blackboard()
    assert bb.root() == EMPTY_ROOT
    r1 = bb.put("k", "a")
    assert r1 == bb.root() == l1_root(["k\0a"])
    assert bb.get("k") == ["a"]
    bb.put("k", "b")
    assert bb.get("k") == ["b"]
    bb.put("k", "b")  # same value again: still one live value
    bb.put("other", "")
    assert bb.get("k") == ["b"]
    assert bb.get("other") == [""]
    assert bb.root() == l1_root(["k\0b", "other\0"])


def test_unicode_round_trip_and_prefix_keys_do_not_mix():
    bb = Blackboard()
    bb.put("κλειδί", "värde ✓ \t\n\x7f")
    bb.put("k", "1")
    bb.put("k2", "2")
    assert bb.get("κλειδί") == ["värde ✓ \t\n\x7f"]
    assert bb.get("k") == ["1"]
    assert bb.get("k2") == ["2"]


def test_root_depends_only_on_live_elements():
    pairs = [(f"key{i}", f"value{i}") for i in range(50)]
    a, b = Blackboard(), Blackboard()
    for k, v in pairs:
        a.put(k, v)
    for k, v in reversed(pairs):
        b.put(k, "temporary")
        b.put(k, v)
    assert a.root() == b.root() == l1_root([f"{k}\0{v}" for k, v in pairs])


@pytest.mark.parametrize(
    "key, value, variant",
    [
        ("", "v", "EmptyKey"),
        ("a\0b", "v", "SeparatorInKey"),
        ("", "v\0", "EmptyKey"),  # the key is tested first
        ("a\nb", "v", "ControlCharInKey"),
        ("tab\tkey", "v", "ControlCharInKey"),
        ("del\x7f", "v", "ControlCharInKey"),
        ("c1\x85", "v", "ControlCharInKey"),
        ("k", "v\0w", "SeparatorInValue"),
        ("k", "\0" + "x" * 20000, "SeparatorInValue"),  # before any offload attempt
        # A key cannot be offloaded, and peers drop elements over the frame payload.
        ("k" * 15241, "v", "KeyTooLong"),
    ],
)
def test_rejected_pairs_change_nothing(key, value, variant):
    # An r2_url nobody listens on: a rejection must come before any request.
    bb = Blackboard(r2_url="http://127.0.0.1:9/")
    bb.put("keep", "me")
    before = bb.root()
    with pytest.raises(ValueError) as err:
        bb.put(key, value)
    assert str(err.value) == f"rejected contribution: {variant}"
    assert bb.root() == before


def test_inline_limit():
    bb = Blackboard()
    bb.put("k", "x" * 15240)
    assert bb.get("k") == ["x" * 15240]
    before = bb.root()
    with pytest.raises(ValueError) as err:
        bb.put("k", "x" * 15241)
    assert str(err.value) == "value 15241 bytes exceeds MAX_PAYLOAD_BYTES (15240); set r2_url to offload"
    # the limit counts UTF-8 bytes, not characters
    with pytest.raises(ValueError, match="value 15242 bytes"):
        bb.put("k", "é" * 7621)
    assert bb.root() == before


@pytest.mark.parametrize("key", ["never", "", "k\0", "\n"])
def test_get_of_unknown_or_invalid_keys_is_empty(key):
    bb = Blackboard()
    bb.put("k", "v")
    assert bb.get(key) == []


def test_restart_loads_the_last_snapshot(tmp_path):
    path = str(tmp_path / "a.tavrin")
    bb = Blackboard(path, node_id="agent_1")
    assert os.path.getsize(path) == 0
    for v in ("1", "2", "3"):
        bb.put("k", v)
    bb.put("j", "x")
    recs = logfile.records(open(path, "rb").read())
    assert len(recs) == 4
    entries, clock, retired = logfile.store(open(path, "rb").read())
    assert sorted(entries) == ["j\0x", "k\x003"]
    (replica,) = clock
    # Each put retired the writer's earlier value of the key: "1" and "2".
    assert clock[replica] == 4 and retired == 2
    assert len(replica) == 81 and replica[64] == ":" and replica == replica.lower()

    node, root = bb.node_num, bb.root()
    del bb  # a restart: the first run has ended
    again = Blackboard(path, node_id="agent_1")
    assert again.node_num == node
    assert again.get("k") == ["3"] and again.root() == root
    # The new run continues the same incarnation: its next add uses counter 5.
    # (A run that overlaps a live one on the path takes its own incarnation:
    # see test_storage.)
    again.put("k", "4")
    entries, clock, _ = logfile.store(open(path, "rb").read())
    assert clock == {replica: 5}
    assert entries["k\x004"] == [(replica, 5)]


def _v1_state(elements):
    """A v1 whole state (what the older version logged): element -> replica id."""

    def varint(n):
        out = b""
        while n >= 0x80:
            out += bytes([n & 0x7F | 0x80])
            n >>= 7
        return out + bytes([n])

    def lp(b):
        return varint(len(b)) + b

    out = varint(len(elements))
    for counter, (element, replica) in enumerate(sorted(elements.items()), start=1):
        out += lp(element.encode()) + varint(1) + lp(replica.encode()) + varint(counter)
    return out + varint(0) + varint(0)


def test_a_log_of_the_older_version_loads_and_is_kept(tmp_path):
    path = str(tmp_path / "a.tavrin")
    older = "ab" * 32 + ":00000000000000aa"
    with open(path, "wb") as f:
        f.write(logfile.frame(_v1_state({"k\0old": older, "j\0x": older}), version=1))
    bb = Blackboard(path)
    assert bb.get("k") == ["old"] and bb.get("j") == ["x"]
    bb.put("n", "new")
    # The log now holds a whole record of this version that still holds them.
    data = open(path, "rb").read()
    assert logfile.versioned_records(data)[logfile.last_whole(data)][2] == 2
    entries, _, _ = logfile.store(data)
    assert entries["k\0old"] == [(older, 2)] and "n\0new" in entries
    del bb
    again = Blackboard(path)
    assert again.get("k") == ["old"] and again.get("n") == ["new"]


def _write_three(path):
    bb = Blackboard(path)
    roots = [bb.put("k", v) for v in ("1", "2", "3")]
    data = open(path, "rb").read()
    return roots, data, logfile.records(data)


@pytest.mark.parametrize("damage", ["cut_header", "cut_payload", "cut_crc", "flip_payload", "flip_crc"])
def test_damaged_last_record_loads_the_previous_one(tmp_path, damage):
    path = str(tmp_path / "a.tavrin")
    roots, data, recs = _write_three(path)
    last = recs[-1][0]
    if damage == "cut_header":
        data = data[: last + 20]
    elif damage == "cut_payload":
        data = data[: last + 45]
    elif damage == "cut_crc":
        data = data[:-2]
    elif damage == "flip_payload":
        data = data[: last + 42] + bytes([data[last + 42] ^ 1]) + data[last + 43 :]
    else:
        data = data[:-1] + bytes([data[-1] ^ 0x80])
    open(path, "wb").write(data)

    bb = Blackboard(path)
    assert bb.get("k") == ["2"] and bb.root() == roots[1]
    # Writes after the restart are not lost behind the damaged tail.
    bb.put("k", "4")
    assert Blackboard(path).get("k") == ["4"]
    assert len(logfile.records(open(path, "rb").read())) == 3


@pytest.mark.parametrize(
    "content",
    [b"", b"T" * 39, b"XVR1" + b"\0" * 100, b"TVR1\xff\xff\xff\xff" + b"\0" * 64, os.urandom(4096)],
    ids=["empty", "39-bytes", "bad-magic", "forged-length", "noise"],
)
def test_unusable_log_files_load_nothing(tmp_path, content):
    path = str(tmp_path / "a.tavrin")
    open(path, "wb").write(content)
    bb = Blackboard(path)
    assert bb.root() == EMPTY_ROOT
    bb.put("k", "v")
    assert Blackboard(path).get("k") == ["v"]


def test_seed_file_is_private_and_reused(tmp_path):
    path = tmp_path / "deep" / "er" / "a.tavrin"
    bb = Blackboard(str(path))
    seed = tmp_path / "deep" / "er" / "a.tavrin.identity_seed"
    assert seed.stat().st_size == 32
    assert stat.S_IMODE(seed.stat().st_mode) == 0o600
    bb.put("k", "v")
    assert path.exists()
    assert Blackboard(str(path)).node_num == bb.node_num


@pytest.mark.parametrize("size", [0, 31, 33])
def test_bad_seed_file_is_replaced(tmp_path, size):
    path = tmp_path / "a.tavrin"
    first = Blackboard(str(path)).node_num
    seed = tmp_path / "a.tavrin.identity_seed"
    seed.write_bytes(b"\x01" * size)
    second = Blackboard(str(path))
    assert second.node_num != first
    assert seed.stat().st_size == 32
    assert Blackboard(str(path)).node_num == second.node_num


def test_unwritable_locations_degrade_silently(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    bb = Blackboard(str(blocker / "sub" / "a.tavrin"))  # parent is a regular file
    assert bb.put("k", "v") == bb.root()
    assert bb.get("k") == ["v"]
    assert Blackboard(str(blocker / "sub" / "a.tavrin")).node_num != bb.node_num


def test_without_path_identities_are_random():
    assert Blackboard().node_num != Blackboard().node_num


def _expected_stable_node_num(secret, node_id):
    nacl = pytest.importorskip("nacl.signing")
    seed = hashlib.sha256(b"quillon-seedtag-v7" + secret.strip().encode() + node_id.encode()).digest()
    pub = bytes(nacl.SigningKey(seed).verify_key)
    return int.from_bytes(hashlib.sha256(pub).digest()[:8], "big")


def test_stable_identity(monkeypatch):
    monkeypatch.setenv("TAVRIN_EPHEMERAL_STABLE_IDENTITY", "1")
    a = Blackboard(node_id="agent_1", seal_secret="room secret")
    assert a.node_num == _expected_stable_node_num("room secret", "agent_1")
    assert Blackboard(node_id="agent_1", seal_secret="\u3000 room secret\n").node_num == a.node_num
    assert Blackboard(node_id="agent_2", seal_secret="room secret").node_num != a.node_num
    # The api key is the material when there is no secret.
    assert Blackboard(node_id="n", api_key="k1").node_num == _expected_stable_node_num("k1", "n")
    monkeypatch.setenv("TAVRIN_SEAL_SECRET", "room secret")
    assert Blackboard(node_id="agent_1").node_num == a.node_num
    # An explicit empty secret shadows the environment; no material: random.
    assert Blackboard(node_id="agent_1", seal_secret="").node_num != Blackboard(node_id="agent_1", seal_secret="").node_num


@pytest.mark.parametrize("flag, secret", [("1", "   "), ("true", "s"), ("", "s"), ("1 ", "s")])
def test_stable_identity_needs_flag_and_material(monkeypatch, flag, secret):
    monkeypatch.setenv("TAVRIN_EPHEMERAL_STABLE_IDENTITY", flag)
    assert Blackboard(node_id="x", seal_secret=secret).node_num != Blackboard(node_id="x", seal_secret=secret).node_num


def test_concurrent_puts_are_each_applied_once(tmp_path):
    path = str(tmp_path / "a.tavrin")
    bb = Blackboard(path)
    n = 150

    def writer(t):
        for i in range(n):
            bb.put(f"t{t}-{i}", str(i))

    threads = [threading.Thread(target=writer, args=(t,)) for t in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    data = open(path, "rb").read()
    recs = logfile.versioned_records(data)
    # One record per put since the last compaction, counters one apart: a
    # whole record's context, or the one op a change record carries.
    counters = []
    for _, payload, version in recs:
        if version == 2:
            _, clock, _ = logfile.decode_store(payload)
        else:
            clock = {}
            logfile._read_delta(payload, {}, clock)
        counters.append(list(clock.values())[0])
    assert counters == list(range(2 * n - len(recs) + 1, 2 * n + 1))
    entries, _, _ = logfile.store(data)
    assert len(entries) == 2 * n
    assert all(bb.get(f"t{t}-{i}") == [str(i)] for t in range(2) for i in range(n))


def test_inline_use_never_starts_the_runtime(tmp_path):
    code = textwrap.dedent(
        f"""
        import os, tavrin_swarm
        bb = tavrin_swarm.Blackboard({str(tmp_path / 'a.tavrin')!r}, r2_url="http://127.0.0.1:9")
        bb.put("k", "v" * 15240); bb.get("k"); bb.get("nothing"); bb.root()
        names = [open(f"/proc/self/task/{{t}}/comm").read().strip() for t in os.listdir("/proc/self/task")]
        print(names)
        assert "tavrin-rt" not in names
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
