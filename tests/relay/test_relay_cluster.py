"""Relays sharing rooms through Redis: forwarding across relays, the cluster's
admin view and ground requests, Redis and relays going away, and the limits
each relay keeps.

Every test runs its own redis-server on a free loopback port and two or
three relay processes pointed at it; members are plain WebSocket clients.
"""

import json
import signal
import struct
import subprocess
import time

import pytest
from redis_support import RedisServer
from relay_support import (
    FRAME_CAP,
    RawMember,
    frame,
    identity,
    join,
    metrics,
    numbered,
    recv_all,
    request,
    wait_members,
    wait_until,
)

TOKEN = "admin-token-for-cluster-tests-14"
ADMIN = {"Authorization": "Bearer " + TOKEN}


@pytest.fixture
def redis(tmp_path):
    server = RedisServer(tmp_path / "redis").start()
    yield server
    server.kill()


@pytest.fixture
def cluster(relay_factory, redis):
    """Starts relays on the test's Redis: cluster("a", "b") gives two relays
    named a and b, with the admin API on."""

    def make(*names, expiry=None, **flags):
        relays = []
        for name in names:
            extra = dict(flags)
            if expiry is not None:
                extra["cluster_expiry"] = expiry
            relays.append(relay_factory(env={"TAVRIN_RELAY_ADMIN_TOKEN": TOKEN}, redis=redis.url,
                                        relay_id=name, **extra))
        for r in relays:
            wait_until(lambda r=r: metrics(r).get("tavrin_relay_redis_up") == 1,
                       what="the relay on Redis")
        return relays

    return make


def subscribers(redis, room):
    """Relays subscribed to the room's channel."""
    reply = redis.ask("PUBSUB", "NUMSUB", "tavrin:room:" + room)
    return reply[1]


def wait_subscribed(redis, room, relays):
    wait_until(lambda: subscribers(redis, room) == relays, what=f"{relays} relays on {room!r}")


def rooms(relay):
    status, body, headers = request(relay, "GET", "/admin/rooms", headers=ADMIN)
    assert status == 200, body
    assert headers["Content-Type"] == "application/json"
    return json.loads(body)["rooms"]


def members_by_room(relay):
    return {room["name"]: sorted((m["relay"], m["node_id"]) for m in room["members"])
            for room in rooms(relay)}


def assert_silent(ws, timeout=0.3):
    with pytest.raises(TimeoutError):
        ws.recv(timeout=timeout)


def ground(relay, room, escalation_id):
    return request(relay, "POST", f"/admin/rooms/{room}/ground/{escalation_id}", headers=ADMIN)


def sender_of(message):
    return int.from_bytes(message[1:3], "big")


# --- Forwarding -----------------------------------------------------------------


def test_frames_cross_relays_in_order_without_echo_or_crossing_rooms(cluster, redis):
    r0, r1, r2 = cluster("r0", "r1", "r2")
    # Two members on r0, one each on r1 and r2, and a member of another room
    # on every relay.
    placement = {1: r0, 2: r0, 3: r1, 4: r2}
    members = {seed: join(relay, "shared", seed=seed) for seed, relay in placement.items()}
    outsiders = [join(relay, "other", seed=10 + i) for i, relay in enumerate((r0, r1, r2))]
    wait_subscribed(redis, "shared", 3)
    wait_subscribed(redis, "other", 3)

    per_sender = 60
    sent = {seed: [numbered(0x10 + seq % 3, seed, seq, 16 + (seq * 331 + seed) % 6000)
                   for seq in range(per_sender)] for seed in members}
    for seq in range(per_sender):  # the senders take turns
        for seed, ws in members.items():
            ws.send(sent[seed][seq])

    for seed, ws in members.items():
        by_sender = {}
        for message in recv_all(ws, per_sender * (len(members) - 1)):
            by_sender.setdefault(sender_of(message), []).append(message)
        # Everything from every other member, in each sender's order, and
        # nothing of its own.
        assert by_sender == {other: sent[other] for other in members if other != seed}
    for ws in outsiders:
        assert_silent(ws)
    for ws in members.values():
        assert_silent(ws, timeout=0.05)
    # Each frame went to Redis once, from the relay its sender is on.
    published = sum(metrics(r)["tavrin_relay_cluster_published_total"] for r in (r0, r1, r2))
    assert published == per_sender * len(members)


def test_a_relay_subscribes_only_to_rooms_with_members_here(cluster, redis):
    r0, r1 = cluster("r0", "r1")
    a = join(r0, "room-a", seed=1)
    join(r1, "room-b", seed=2)
    wait_subscribed(redis, "room-a", 1)
    wait_subscribed(redis, "room-b", 1)
    a.close()
    wait_subscribed(redis, "room-a", 0)
    assert subscribers(redis, "room-b") == 1


def envelope(kind, origin, body):
    return kind + bytes([len(origin)]) + origin + body


PUBLISHED = {
    "a frame from another relay": (envelope(b"F", b"other", b"\x10payload"), b"\x10payload"),
    "this relay's own message": (envelope(b"F", b"r0", b"\x10echo"), None),
    "over the frame cap": (envelope(b"F", b"other", b"\x10" * (FRAME_CAP + 1)), None),
    "at the frame cap": (envelope(b"F", b"other", b"\x11" * FRAME_CAP), b"\x11" * FRAME_CAP),
    "a ground request as a frame": (envelope(b"F", b"other", struct.pack(">BQ", 8, 5)), None),
    "a notice as a frame": (envelope(b"F", b"other", struct.pack(">BQ", 4, 5)), None),
    "an empty frame": (envelope(b"F", b"other", b""), None),
    "an id longer than the message": (b"F\x09abc", None),
    "an unknown type": (envelope(b"X", b"other", b"\x10x"), None),
    "a ground request of 7 bytes": (envelope(b"G", b"other", b"\x00" * 7), None),
}


@pytest.mark.parametrize("message,delivered", PUBLISHED.values(), ids=PUBLISHED.keys())
def test_what_comes_through_redis_passes_the_members_checks(cluster, redis, message, delivered):
    (r0,) = cluster("r0")
    member = join(r0, "room", seed=1)
    wait_subscribed(redis, "room", 1)
    assert redis.ask("PUBLISH", "tavrin:room:room", message) == 1
    redis.ask("PUBLISH", "tavrin:room:room", envelope(b"F", b"other", b"\x00marker"))
    expected = ([delivered] if delivered else []) + [b"\x00marker"]
    assert recv_all(member, len(expected)) == expected
    assert_silent(member, timeout=0.1)


# --- The cluster's admin view -------------------------------------------------------


def conviction(node):
    return struct.pack(">BQ", 4, node)


def escalation(reason_code, escalation_id):
    return struct.pack(">BBQ", 6, reason_code + 1, escalation_id)


def grounding(escalation_id):
    return struct.pack(">BQ", 7, escalation_id)


def test_admin_view_is_the_same_on_every_relay(cluster, redis):
    r0, r1, r2 = cluster("r0", "r1", "r2")
    before = int(time.time())
    a = join(r0, "alpha", seed=1)
    b = join(r1, "alpha", seed=2)
    join(r2, "beta", seed=3)
    join(r2, "alpha", seed=4)
    wait_subscribed(redis, "alpha", 3)
    after = int(time.time())
    node = {seed: identity(seed)[1] for seed in (1, 2, 3, 4)}

    # The same conviction reported through two relays counts twice, with the
    # first reporter kept; an escalation and its grounding come through
    # different relays.
    a.send(conviction(77))
    a.send(escalation(2, 900))
    a.send(frame(0, b"a done"))
    assert recv_all(b, 1) == [frame(0, b"a done")]
    b.send(conviction(77))
    b.send(grounding(900))
    b.send(frame(0, b"b done"))
    assert recv_all(a, 1) == [frame(0, b"b done")]

    def settled():
        views = [rooms(r) for r in (r0, r1, r2)]
        alpha = {room["name"]: room for room in views[0]}.get("alpha")
        if not alpha or alpha["groundings"] == [] or alpha["convicted"] == [] or \
                alpha["convicted"][0]["reports"] != 2:
            return None
        return views if views[0] == views[1] == views[2] else None

    view = wait_until(settled, what="the same view on every relay")[0]
    by_name = {room["name"]: room for room in view}
    assert list(by_name) == ["alpha", "beta"]
    alpha = by_name["alpha"]
    assert sorted((m["relay"], m["node_id"]) for m in alpha["members"]) == [
        ("r0", node[1]), ("r1", node[2]), ("r2", node[4])]
    assert all(before <= m["since"] <= after for m in alpha["members"])
    assert alpha["convicted"] == [{"node_id": 77, "reported_by": node[1], "reports": 2}]
    assert alpha["escalations"] == [{"id": 900, "reason": "PrimitiveGrounding", "grounded": True,
                                     "reported_by": node[1], "reports": 1}]
    assert alpha["groundings"] == [{"id": 900, "reported_by": node[2], "reports": 1}]
    assert by_name["beta"]["members"] == [{"node_id": node[3], "relay": "r2", "frames": 0, "drops": 0,
                                           "since": by_name["beta"]["members"][0]["since"],
                                           "verified": True}]
    assert (by_name["beta"]["convicted"], by_name["beta"]["escalations"],
            by_name["beta"]["groundings"]) == ([], [], [])
    # Today's shape: the same keys as a relay on its own lists.
    assert set(alpha) == {"name", "members", "convicted", "escalations", "groundings", "orphaned"}
    assert alpha["orphaned"] is False


def test_a_member_leaving_leaves_the_view_at_once(cluster, redis):
    r0, r1 = cluster("r0", "r1")
    a = join(r0, "room", seed=1)
    join(r1, "room", seed=2)
    wait_until(lambda: len(members_by_room(r1).get("room", [])) == 2, what="both members")
    a.close()
    wait_until(lambda: members_by_room(r1).get("room") == [("r1", identity(2)[1])],
               what="the member gone")


# --- Ground requests across relays ----------------------------------------------------


def test_ground_request_through_one_relay_reaches_members_on_every_relay(cluster, redis):
    r0, r1, r2 = cluster("r0", "r1", "r2")
    here = join(r0, "room", seed=1)
    there = [join(r1, "room", seed=2), join(r1, "room", seed=3)]
    outsider = join(r2, "elsewhere", seed=4)
    wait_until(lambda: len(members_by_room(r0).get("room", [])) == 3, what="the members")
    wait_subscribed(redis, "room", 2)

    status, body, _ = ground(r0, "room", 2**64 - 2)
    assert status == 200, body
    assert json.loads(body) == {"room": "room", "id": 2**64 - 2, "sent": 3}
    request_frame = struct.pack(">BQ", 8, 2**64 - 2)
    for ws in [here, *there]:
        assert recv_all(ws, 1) == [request_frame]
    assert_silent(outsider)
    wait_until(lambda: metrics(r1)["tavrin_relay_ground_requests_total"] == 2,
               what="the remote relay's count")

    # A room that only another relay serves is found as well; one that no
    # relay knows is not.
    status, body, _ = ground(r2, "room", 5)
    assert (status, json.loads(body)["sent"]) == (200, 3)
    status, body, _ = ground(r0, "nowhere", 5)
    assert (status, body) == (404, b"no such room\n")


# --- Faults -----------------------------------------------------------------------------


def test_redis_restart_keeps_local_forwarding_and_then_resumes_crossing(cluster, redis):
    r0, r1 = cluster("r0", "r1")
    a1, a2 = join(r0, "room", seed=1), join(r0, "room", seed=2)
    b1 = join(r1, "room", seed=3)
    wait_subscribed(redis, "room", 2)
    a1.send(numbered(0, 1, 0))
    assert recv_all(a2, 1) == recv_all(b1, 1) == [numbered(0, 1, 0)]

    redis.kill()
    wait_until(lambda: metrics(r0)["tavrin_relay_redis_up"] == 0, what="r0 noticing")
    # Among the members of one relay nothing changes.
    for seq in range(1, 30):
        a1.send(numbered(0, 1, seq))
    assert recv_all(a2, 29) == [numbered(0, 1, seq) for seq in range(1, 30)]
    assert_silent(b1)
    status, body, _ = request(r0, "GET", "/admin/rooms", headers=ADMIN)
    assert status == 503 and b"Redis" in body
    # Reconnecting goes on quietly: the loss is logged once however long it lasts.
    time.sleep(1.0)
    assert r0.log_text().count("lost Redis") == 1
    assert metrics(r0)["tavrin_relay_cluster_dropped_total"] >= 29

    redis.start()
    wait_subscribed(redis, "room", 2)
    for r in (r0, r1):
        wait_until(lambda r=r: metrics(r)["tavrin_relay_redis_up"] == 1, what="reconnected")
    b1.send(numbered(0, 3, 0))
    assert recv_all(a1, 1) == recv_all(a2, 1) == [numbered(0, 3, 0)]
    a1.send(numbered(0, 1, 30))
    assert recv_all(b1, 1) == recv_all(a2, 1) == [numbered(0, 1, 30)]
    # The restarted Redis knows every member again.
    assert members_by_room(r1)["room"] == sorted(
        [("r0", identity(1)[1]), ("r0", identity(2)[1]), ("r1", identity(3)[1])])
    assert "reconnected to Redis" in r0.log_text()


def test_relay_starts_and_serves_without_redis_and_joins_when_it_comes(relay_factory, tmp_path):
    redis = RedisServer(tmp_path / "late-redis")  # not started yet
    r0 = relay_factory(redis=redis.url, relay_id="early")
    a, b = join(r0, "room", seed=1), join(r0, "room", seed=2)
    wait_members(r0, 2)
    a.send(frame(0, b"local"))
    assert recv_all(b, 1) == [frame(0, b"local")]
    assert metrics(r0)["tavrin_relay_redis_up"] == 0
    assert r0.log_text().count("cannot reach Redis") == 1
    try:
        redis.start()
        wait_until(lambda: metrics(r0)["tavrin_relay_redis_up"] == 1, what="connected")
        wait_until(lambda: subscribers(redis, "room") == 1, what="subscribed")
        assert redis.ask("HLEN", "tavrin:members:early") == 2
    finally:
        redis.kill()


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=["killed", "stopped"])
def test_a_relay_that_goes_leaves_the_view_within_the_expiry(cluster, redis, sig):
    expiry = 1.5
    r0, r1 = cluster("r0", "r1", expiry=expiry)
    join(r0, "room", seed=1)
    join(r1, "room", seed=2)
    join(r1, "solo", seed=3)
    wait_until(lambda: members_by_room(r0) == {
        "room": sorted([("r0", identity(1)[1]), ("r1", identity(2)[1])]),
        "solo": [("r1", identity(3)[1])]}, what="both relays' members")

    r1.proc.send_signal(sig)
    r1.proc.wait(timeout=10)
    gone = time.monotonic()
    wait_until(lambda: members_by_room(r0) == {"room": [("r0", identity(1)[1])]},
               timeout=expiry + 10, what="r1's members gone")
    if sig == signal.SIGTERM:
        # A relay that is stopped takes its members out itself.
        assert time.monotonic() - gone < expiry
    # Meanwhile r0 kept its own records alive past several expiries.
    time.sleep(expiry * 1.5)
    assert members_by_room(r0) == {"room": [("r0", identity(1)[1])]}


# --- Limits, per relay ------------------------------------------------------------------


def test_member_and_room_limits_hold_per_relay(cluster, redis):
    r0, r1 = cluster("r0", "r1", max_members=2, max_rooms=1)
    ok = [join(r0, "room", seed=1), join(r0, "room", seed=2), join(r1, "room", seed=3),
          join(r1, "room", seed=4)]
    wait_members(r0, 2)
    wait_members(r1, 2)
    # Four members in one room: the limit counts each relay's own.
    third = join(r0, "room", seed=5)
    with pytest.raises(Exception):
        third.recv(timeout=10)
    other_room = join(r1, "another", seed=6)
    with pytest.raises(Exception):
        other_room.recv(timeout=10)
    assert metrics(r0)['tavrin_relay_refused_total{reason="members"}'] == 1
    assert metrics(r1)['tavrin_relay_refused_total{reason="rooms"}'] == 1
    wait_subscribed(redis, "room", 2)
    ok[0].send(frame(0, b"to all four"))
    for ws in ok[1:]:
        assert recv_all(ws, 1) == [frame(0, b"to all four")]


def test_frame_cap_and_send_queues_hold_across_relays(cluster, redis):
    r0, r1 = cluster("r0", "r1", send_queue_frames=64)
    sender = join(r0, "room", seed=1)
    reader = join(r1, "room", seed=2)
    # Stops reading after its hello; a small receive buffer fills soon.
    stalled = RawMember(r1, "room", seed=3, rcvbuf=4096)
    wait_members(r1, 2)
    wait_subscribed(redis, "room", 2)

    sender.send(b"\x00" * (FRAME_CAP + 1))  # refused where it arrives
    total, batch = 1500, 50
    frames = [numbered(0x10, 1, seq, 4096) for seq in range(total)]
    received = []
    for start in range(0, total, batch):
        for f in frames[start: start + batch]:
            sender.send(f)
        # Each batch is taken before the next goes out: the reader's own
        # queue never fills, however slowly the test runs.
        received += recv_all(reader, batch, timeout=60)
    # The reader on the far relay gets every frame; the stalled member holds
    # nobody back, and the far relay drops the oldest frames of its queue.
    assert received == frames
    assert_silent(reader, timeout=0.1)
    dropped = wait_until(lambda: metrics(r1)["tavrin_relay_dropped_frames_total"], what="drops")
    assert 0 < dropped < total
    assert metrics(r0)['tavrin_relay_refused_total{reason="oversize"}'] == 1
    assert metrics(r0)["tavrin_relay_cluster_published_total"] == total
    stalled.close()


# --- Command line and Redis at rest ----------------------------------------------------

BAD_ARGS = {
    "relay id with a space": (["--redis", "redis://127.0.0.1:1/0", "--relay-id", "a b"],
                              "--relay-id"),
    "relay id too long": (["--redis", "redis://127.0.0.1:1/0", "--relay-id", "x" * 65],
                          "--relay-id"),
    "relay id without redis": (["--relay-id", "a"], "--relay-id needs --redis"),
    "other scheme": (["--redis", "http://127.0.0.1:6379"], "--redis"),
    "no host": (["--redis", "redis:///0"], "--redis"),
    "port out of range": (["--redis", "redis://127.0.0.1:70000/0"], "--redis"),
    "database not a number": (["--redis", "redis://127.0.0.1:6379/x"], "--redis"),
}


@pytest.mark.parametrize("args,message", BAD_ARGS.values(), ids=BAD_ARGS.keys())
def test_bad_cluster_arguments_are_refused(relay_bin, tmp_path, args, message):
    done = subprocess.run([relay_bin, "--data-dir", str(tmp_path / "d"), *args],
                          capture_output=True, timeout=20)
    assert done.returncode == 2
    assert message in done.stderr.decode()


def test_redis_password_is_sent_and_never_logged(relay_factory, tmp_path):
    redis = RedisServer(tmp_path / "redis-auth").start()
    secret = "s3cret-for-the-cluster"
    try:
        redis.ask("CONFIG", "SET", "requirepass", secret)
        r0 = relay_factory(redis=f"redis://:{secret}@127.0.0.1:{redis.port}/3", relay_id="auth")
        wait_until(lambda: metrics(r0)["tavrin_relay_redis_up"] == 1, what="connected")
        join(r0, "room", seed=1)
        wait_members(r0, 1)
        client = redis.client()
        try:
            client("AUTH", secret)
            client("SELECT", 3)
            wait_until(lambda: client("HLEN", "tavrin:members:auth") == 1, what="the member")
        finally:
            client.close()
        assert secret not in r0.log_text()
        # From the environment, where the process list does not show it.
        r1 = relay_factory(env={"TAVRIN_RELAY_REDIS_PASSWORD": secret},
                           redis=f"redis://127.0.0.1:{redis.port}/3", relay_id="env")
        wait_until(lambda: metrics(r1)["tavrin_relay_redis_up"] == 1, what="connected")
        wrong = relay_factory(redis=f"redis://:wrong@127.0.0.1:{redis.port}/0", relay_id="wrong")
        wait_until(lambda: "cannot reach Redis" in wrong.log_text(), what="the refusal")
        assert "wrong" not in wrong.log_text().split("cannot reach Redis", 1)[1].split("\n")[0]
    finally:
        redis.kill()


def test_without_redis_nothing_changes(relay_factory):
    r = relay_factory(env={"TAVRIN_RELAY_ADMIN_TOKEN": TOKEN})
    join(r, "room", seed=1)
    wait_members(r, 1)
    assert not [name for name in metrics(r) if "redis" in name or "cluster" in name]
    assert [set(m) for m in rooms(r)[0]["members"]] == [{"node_id", "since", "frames", "drops", "verified"}]
