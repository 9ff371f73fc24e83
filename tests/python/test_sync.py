"""Replicas in separate processes converging through a real tavrin-relay.

Each replica is a child process (sync_agent.py) driven over a pipe; the beat
is shortened to 50 ms so that the tests wait for convergence briefly. Every
wait has a deadline; nothing here measures speed.
"""

import json
import os
import random
import signal
import socket
import string
import time
from pathlib import Path

import pytest
from sync_support import EMPTY_ROOT, Agent, converged, l1_root, wait_until

SECRET = "room-secret"


@pytest.fixture
def agents(tmp_path):
    started = []

    def make(name=None, env=None, **args):
        agent = Agent(tmp_path, name or f"agent{len(started)}", env=env, **args)
        started.append(agent)
        return agent

    yield make
    for agent in started:
        agent.close()


def test_two_replicas_converge_values_and_roots(relay, agents):
    a = agents(relay_url=relay.ws_url)
    b = agents(relay_url=relay.ws_url)
    a.connect("room")
    b.connect("room")
    root_a = a.put("k", "from a")
    assert wait_until(lambda: b.get("k") == ["from a"])
    assert b.root() == root_a
    b.put("j", "from b")
    assert wait_until(lambda: a.get("j") == ["from b"])
    assert a.root() == b.root() == l1_root(["k\0from a", "j\0from b"])
    # A replaced value replaces everywhere.
    a.put("k", "again")
    assert wait_until(lambda: b.get("k") == ["again"])


def joined(agent):
    status = agent.call("call", method="status", args=[])
    return status["state"] == "joined" and status["frames_sent"] >= 1


def test_writes_reach_peers_without_waiting_for_a_beat(relay, agents):
    # A beat of ten minutes: after each replica's first beat (at connect)
    # only the push a write makes can carry it before the test's deadline.
    env = {"TAVRIN_SYNC_MS": "600000"}
    a = agents(relay_url=relay.ws_url, env=env)
    b = agents(relay_url=relay.ws_url, env=env)
    a.connect("eager")
    b.connect("eager")
    assert wait_until(lambda: joined(a) and joined(b))
    for i in range(20):  # a burst, coalesced into few frames
        a.put(f"k{i}", str(i))
    b.put("j", "from b")
    a.put("k0", "again")
    want = l1_root([f"k{i}\0{i}" for i in range(1, 20)] + ["k0\0again", "j\0from b"])
    assert wait_until(lambda: a.root() == b.root() == want, timeout=30)


def test_plain_room_keeps_converging_under_overwrites(relay, agents):
    # Two writers overwrite their own key many times, a third reads; no
    # store, no seal. (Older versions stopped after about 60 overwrites,
    # when retained removals pushed the whole state past the frame cap.)
    writers = [agents(relay_url=relay.ws_url) for _ in range(2)]
    reader = agents(relay_url=relay.ws_url)
    for agent in (*writers, reader):
        agent.connect("overwrite")
    for n in range(300):
        for i, w in enumerate(writers):
            w.put(f"w{i}", f"{n:04d}" + "x" * 40)
    want = l1_root([f"w{i}\0{299:04d}" + "x" * 40 for i in range(2)])
    assert wait_until(lambda: all(a.root() == want for a in (*writers, reader)), timeout=60)
    assert reader.get("w1") == [f"{299:04d}" + "x" * 40]


def test_eight_replicas_converge_and_rooms_stay_apart(relay, agents):
    group = [agents(relay_url=relay.ws_url) for _ in range(8)]
    outsider = agents(relay_url=relay.ws_url)
    for agent in group:
        agent.connect("swarm")
    outsider.connect("elsewhere")
    for i, agent in enumerate(group):
        agent.put(f"key{i}", f"value{i}")
    want = l1_root([f"key{i}\0value{i}" for i in range(8)])
    assert wait_until(lambda: all(a.root() == want for a in group), timeout=30)
    for agent in group:
        assert agent.get("key5") == ["value5"]
    assert outsider.root() == EMPTY_ROOT


def test_concurrent_writes_to_one_key_keep_one_value_per_writer(relay, agents):
    writers = [agents(relay_url=relay.ws_url) for _ in range(3)]
    for w in writers:
        w.connect("room")
    for i, w in enumerate(writers):
        w.put("shared", f"v{i}")
    want = ["v0", "v1", "v2"]
    assert wait_until(lambda: converged(writers, "shared", want), timeout=30)
    # One writer replaces its own value; the others' stay.
    writers[1].put("shared", "v9")
    assert wait_until(lambda: converged(writers, "shared", ["v0", "v2", "v9"]), timeout=30)


def test_late_joiner_catches_up_on_the_eighth_beat(relay, agents):
    a = agents(relay_url=relay.ws_url)
    a.connect("room")
    a.put("early", "x")
    time.sleep(0.5)  # a's first beats went out before b existed
    b = agents(relay_url=relay.ws_url)
    b.connect("room")
    assert wait_until(lambda: b.get("early") == ["x"])


def test_sealed_rooms_keep_other_secrets_out(relay, agents):
    a = agents(relay_url=relay.ws_url, seal_secret=SECRET)
    b = agents(relay_url=relay.ws_url, seal_secret=SECRET)
    c = agents(relay_url=relay.ws_url, seal_secret="another secret")
    for agent in (a, b, c):
        agent.connect("vault")
    a.put("k", "classified")
    c.put("c", "c's own")
    assert wait_until(lambda: b.get("k") == ["classified"])
    time.sleep(1.0)  # several eighth beats
    assert c.get("k") == []
    assert c.root() == l1_root(["c\0c's own"])
    assert a.get("c") == [] and b.get("c") == []


def test_plain_and_sealed_replicas_in_one_room_keep_apart(relay, agents):
    """Neither applies the other's state: a sealed replica drops plain state
    frames (only someone without the secret sends them into its room), a
    plain one cannot open sealed ones."""
    sealed = [agents(relay_url=relay.ws_url, seal_secret=SECRET) for _ in range(2)]
    plain = [agents(relay_url=relay.ws_url) for _ in range(2)]
    for agent in sealed + plain:
        agent.connect("mixed")
    plain[0].put("p", "open")
    sealed[0].put("s", "hidden")
    # Each frame has reached the room once a member of its own kind has it.
    assert wait_until(lambda: plain[1].get("p") == ["open"] and sealed[1].get("s") == ["hidden"])
    time.sleep(0.5)
    assert [a.get("p") for a in sealed] == [[], []]
    assert [a.get("s") for a in plain] == [[], []]


def random_text(n, seed):
    rng = random.Random(seed)
    return "".join(rng.choice(string.ascii_letters + string.digits) for _ in range(n))


def big_state(agent, total=24000, parts=4, seed=0):
    """Fills the agent with values whose state does not compress under the cap."""
    for i in range(parts):
        agent.put(f"big{i}", random_text(total // parts, seed * 100 + i))


@pytest.mark.parametrize("store", ["file", "relay"])
def test_state_over_the_cap_travels_through_the_blob_store(relay, agents, tmp_path, store):
    r2 = f"file://{tmp_path}/frames" if store == "file" else relay.blob_url + "/"
    a = agents(relay_url=relay.ws_url, seal_secret=SECRET, r2_url=r2, api_key="k")
    b = agents(relay_url=relay.ws_url, seal_secret=SECRET, r2_url=r2, api_key="k")
    a.connect("big")
    b.connect("big")
    big_state(a)
    want = a.root()
    assert wait_until(lambda: b.root() == want, timeout=30)
    assert b.get("big2") == a.get("big2")
    if store == "file":
        # A write still in flight is a "<name>.part-XXXXXX" file until its
        # rename; every finished one is named by its 64 hex digits.
        names = [p.name for p in (tmp_path / "frames").iterdir() if ".part-" not in p.name]
        assert names and all(len(n) == 64 for n in names), names
    assert "tavrin:" not in a.stderr()


def test_state_over_the_cap_without_a_store_travels_in_pieces(relay, agents):
    a = agents(relay_url=relay.ws_url)
    b = agents(relay_url=relay.ws_url)
    # Plain text compresses only when sealed: 40 KB of state. Written before
    # connecting, so it reaches b as a newcomer's catch-up, in several frames
    # of at most the cap (older versions sent it whole and dropped it).
    big_state(a, total=40000)
    a.connect("big")
    b.connect("big")
    assert wait_until(lambda: b.root() == a.root(), timeout=30)
    assert b.get("big3") == a.get("big3")
    assert "tavrin:" not in a.stderr()


def connected(agents, relay, room, n):
    """n replicas of a plain room without a store, connected."""
    group = [agents(relay_url=relay.ws_url) for _ in range(n)]
    for agent in group:
        agent.connect(room)
    return group


def test_a_write_over_the_cap_without_a_store_travels_in_pieces(relay, agents):
    a, b = connected(agents, relay, "big", 2)
    # One value of the largest size put takes inline: with its key and
    # signature its op is over the cap, and a plain room has no store for
    # it. (Older versions dropped it, and with it every later write of a,
    # since a replica applies an author's writes in order.)
    huge = random_text(15240, 1)
    a.put("huge", huge)
    a.put("after", "later write")
    assert wait_until(lambda: b.get("after") == ["later write"], timeout=30)
    assert b.get("huge") == [huge]
    assert b.root() == a.root()
    b.put("small", "ok")
    assert wait_until(lambda: a.get("small") == ["ok"])
    assert "tavrin:" not in a.stderr()


def test_plain_room_converges_with_one_writer_holding_many_live_keys(relay, agents):
    # Six hundred live keys of one writer: its periodic checkpoint lists
    # every one of them and is over the cap in a plain room without a
    # store. A reader that follows along and a newcomer that arrives after
    # the writes (and is sent the checkpoint with every value) both
    # converge, and a write after that still reaches both.
    writer, reader = connected(agents, relay, "many", 2)
    for i in range(600):
        writer.put(f"key{i:04d}", f"value {i} " + "v" * 30)
    want = writer.root()
    assert wait_until(lambda: reader.root() == want, timeout=60)
    newcomer = agents(relay_url=relay.ws_url)
    newcomer.connect("many")
    assert wait_until(lambda: newcomer.root() == want, timeout=60)
    assert newcomer.get("key0599") == ["value 599 " + "v" * 30]
    writer.put("key0000", "changed")
    assert wait_until(lambda: reader.get("key0000") == newcomer.get("key0000") == ["changed"],
                      timeout=30)
    for agent in (writer, reader, newcomer):
        assert "tavrin:" not in agent.stderr()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fixed_port_relay(relay_class, workdir, port):
    """A relay that comes back on the same port after a restart."""

    class FixedPortRelay(relay_class):
        def args(self):
            args = super().args()
            args[args.index("127.0.0.1:0")] = f"127.0.0.1:{port}"
            return args

    return FixedPortRelay(workdir)


def test_relay_restart_costs_only_a_reconnect(tmp_path, agents, relay):
    # The class of the shared fixture's relay, bound to one port.
    relay = fixed_port_relay(type(relay), tmp_path / "fixed", free_port()).start()
    try:
        a = agents(relay_url=relay.ws_url)
        b = agents(relay_url=relay.ws_url)
        a.connect("room")
        b.connect("room")
        a.put("before", "1")
        assert wait_until(lambda: b.get("before") == ["1"])
        relay.stop(signal.SIGKILL)
        assert wait_until(lambda: "reconnecting in 2000ms" in a.stderr(), timeout=15)
        a.put("during", "2")
        relay.start()
        assert wait_until(lambda: b.get("during") == ["2"], timeout=30)
        assert a.root() == b.root()
        for agent in (a, b):
            lines = [l for l in agent.stderr().splitlines() if l.startswith("tavrin: ")]
            assert lines, agent.stderr()
            delays = [int(l.rsplit(" ", 1)[1].removesuffix("ms")) for l in lines]
            assert all(l.startswith("tavrin: sync dropped: ") for l in lines)
            # Consecutive failures double from one second, capped at five.
            assert delays == [min(1000 * 2**i, 5000) for i in range(len(delays))]
    finally:
        relay.stop()


def test_unparsable_relay_url_keeps_retrying(agents):
    a = agents(relay_url="not a url")
    a.connect("room")
    assert wait_until(lambda: "reconnecting in 2000ms" in a.stderr(), timeout=10)
    lines = a.stderr().splitlines()
    # Construction already said that this URL cannot work.
    assert lines[0].startswith('tavrin: relay_url "not a url" is not a ws or wss URL')
    assert lines[1].startswith("tavrin: sync dropped: ")
    assert lines[1].endswith("; reconnecting in 1000ms")
    assert a.put("k", "v")  # the replica itself is unaffected


def test_a_dropped_replica_sends_its_last_write_and_leaves(relay, agents):
    b = agents(relay_url=relay.ws_url)
    b.connect("room")
    # A beat of a minute: only the last beat sent on the drop carries it.
    a = agents(relay_url=relay.ws_url, env={"TAVRIN_SYNC_MS": "60000"})
    a.connect("room")
    assert wait_until(lambda: relay.log_text().count("joined room") >= 2)
    a.put("k", "sent as it goes")
    a.call("drop")
    assert wait_until(lambda: b.get("k") == ["sent as it goes"])
    assert wait_until(lambda: "left room" in relay.log_text())


def test_a_replica_proves_its_key_and_name_to_the_relay(relay, agents):
    a = agents(relay_url=relay.ws_url, node_id="planner")
    a.connect("proven")
    # The relay marks the members whose hello proved nothing; this one did.
    line = f'node {a.node_num} (proved the name "planner") joined room "proven" (1 members)\n'
    assert wait_until(lambda: line in relay.log_text())


def test_two_connects_run_side_by_side(relay, agents):
    a = agents(relay_url=relay.ws_url)
    b = agents(relay_url=relay.ws_url)
    c = agents(relay_url=relay.ws_url)
    a.connect("one")
    a.connect("two")
    b.connect("one")
    c.connect("two")
    a.put("k", "both rooms")
    assert wait_until(lambda: b.get("k") == ["both rooms"] and c.get("k") == ["both rooms"])
    # a relays between its rooms: what c writes reaches b through a.
    c.put("from_c", "x")
    assert wait_until(lambda: b.get("from_c") == ["x"])


def test_connect_arguments(relay):
    from tavrin_swarm import Blackboard

    bb = Blackboard(relay_url=relay.ws_url)
    with pytest.raises(TypeError, match="room"):
        bb.connect(5)
    with pytest.raises(TypeError, match="room_f"):
        bb.connect("r", room_f=-1)
    with pytest.raises(TypeError, match="room_f"):
        bb.connect("r", room_f="1")
    with pytest.raises(TypeError, match="room_f"):
        bb.connect("r", room_f=2**64)
    assert bb.connect("r") is None
    assert bb.connect(room="r", room_f=0) is None
