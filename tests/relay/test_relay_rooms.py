"""Rooms: forwarding between members, notices kept for the admin API, ground
requests, slow readers, health and metrics, and shutdown."""

import hashlib
import json
import signal
import struct
import time
from urllib.parse import quote

import pytest
from relay_support import (
    FRAME_CAP,
    RawMember,
    frame,
    identity,
    join,
    metrics,
    numbered,
    recv_all,
    refused,
    request,
    wait_members,
    wait_until,
)
from websockets.exceptions import ConnectionClosed

TOKEN = "admin-token-for-room-tests-4"
ADMIN = {"Authorization": "Bearer " + TOKEN}
REFUSALS = ("oversize", "ground_request", "text", "empty", "notice")
# Above 2**63 and with every byte different: a number read signed, or in the
# wrong byte order, comes out as something else.
HIGH = 0xFEDC_BA98_7654_3210


def conviction(node):
    return struct.pack(">BQ", 4, node)


def escalation(reason_code, escalation_id):
    # The reason travels as its code plus one, so that 0 is never a reason.
    return struct.pack(">BBQ", 6, reason_code + 1, escalation_id)


def grounding(escalation_id):
    return struct.pack(">BQ", 7, escalation_id)


def varied(kind, sender, seq, size):
    """A numbered frame whose filler differs from frame to frame, so a frame
    cut, padded or mixed up with another on the way does not compare equal."""
    head = numbered(kind, sender, seq, 7)
    filler = hashlib.sha256(head).digest() * (size // 32 + 1)
    return head + filler[: max(0, size - len(head))]


def sender_of(message):
    return int.from_bytes(message[1:3], "big")


def assert_silent(ws, timeout=0.3):
    with pytest.raises(TimeoutError):
        ws.recv(timeout=timeout)


def counters(relay):
    m = metrics(relay)
    return {name.removeprefix("tavrin_relay_"): value for name, value in m.items()}


@pytest.fixture
def admin_relay(relay_factory):
    return relay_factory(env={"TAVRIN_RELAY_ADMIN_TOKEN": TOKEN})


def listed_rooms(relay):
    status, body, headers = request(relay, "GET", "/admin/rooms", headers=ADMIN)
    assert status == 200, body
    assert headers["Content-Type"] == "application/json"
    return {room["name"]: room for room in json.loads(body)["rooms"]}


def ground(relay, room, escalation_id, headers=ADMIN, method="POST"):
    return request(relay, method, f"/admin/rooms/{quote(room, safe='')}/ground/{escalation_id}",
                   headers=headers)


# --- Forwarding -------------------------------------------------------------

# Every kind the relay does not read itself is passed on as it is, the ones
# no replica sends today included.
FORWARDED_KINDS = [0, 1, 2, 3, 5, 9, 15, 16, 17, 18, 30, 255]


def test_members_receive_every_other_members_frames_unchanged_and_in_order(relay):
    seeds = (1, 2, 3)
    members = {seed: join(relay, "room-a", seed=seed) for seed in seeds}
    outsider = join(relay, "room-b", seed=4)
    wait_members(relay, 4)

    per_sender = 40
    sent = {
        seed: [varied(FORWARDED_KINDS[(seq + seed) % len(FORWARDED_KINDS)], seed, seq,
                      8 + (seq * 977 + seed * 131) % 4000)
               for seq in range(per_sender)]
        for seed in seeds
    }
    for seq in range(per_sender):  # the senders take turns, frame by frame
        for seed in seeds:
            members[seed].send(sent[seed][seq])

    for seed, ws in members.items():
        by_sender = {}
        for message in recv_all(ws, per_sender * (len(seeds) - 1)):
            by_sender.setdefault(sender_of(message), []).append(message)
        assert by_sender == {other: sent[other] for other in seeds if other != seed}

    # Exactly one copy to each other member: none back to its sender, none
    # into the other room.
    total_bytes = sum(len(f) for frames in sent.values() for f in frames)
    fanout = len(seeds) - 1
    wait_until(lambda: counters(relay)["frames_out_total"] == fanout * len(seeds) * per_sender,
               what="every frame written")
    after = counters(relay)
    assert after["frames_in_total"] == len(seeds) * per_sender
    assert after["bytes_in_total"] == total_bytes
    assert after["bytes_out_total"] == fanout * total_bytes
    assert_silent(outsider)
    for ws in members.values():
        assert_silent(ws, timeout=0.05)


def test_a_fragmented_message_is_forwarded_whole(relay):
    a, b = join(relay, "r", seed=1), join(relay, "r", seed=2)
    wait_members(relay, 2)
    pieces = [b"\x00first-", b"second-", bytes(range(256)) * 20]
    a.send(pieces)
    assert recv_all(b, 1) == [b"".join(pieces)]


# (fragment sizes of one message, the refusal it earns or None if forwarded)
SIZES = {
    "kind byte only": ([1], None),
    "at the cap": ([FRAME_CAP], None),
    "at the cap in fragments": ([5000, 5000, FRAME_CAP - 10000], None),
    "one over the cap": ([FRAME_CAP + 1], "oversize"),
    "one over the cap in fragments": ([FRAME_CAP, 1], "oversize"),
    "a megabyte": ([1 << 20], "oversize"),
    "empty": ([0], "empty"),
}


@pytest.mark.parametrize("fragments,refusal", SIZES.values(), ids=SIZES.keys())
def test_frame_size_cap(relay, fragments, refusal):
    a, b = join(relay, "r", seed=1), join(relay, "r", seed=2)
    wait_members(relay, 2)
    message = varied(0, 1, 0, sum(fragments))[: sum(fragments)]
    parts, offset = [], 0
    for size in fragments:
        parts.append(message[offset: offset + size])
        offset += size
    a.send(parts if len(parts) > 1 else parts[0])
    marker = frame(1, b"after")
    a.send(marker)  # the same connection goes on either way

    expected = [marker] if refusal else [message, marker]
    assert recv_all(b, len(expected)) == expected
    assert_silent(b, timeout=0.1)
    after = counters(relay)
    for reason in REFUSALS:
        assert after[f'refused_total{{reason="{reason}"}}'] == (1 if reason == refusal else 0)
    assert after["frames_in_total"] == 2
    assert after["bytes_in_total"] == len(message) + len(marker)


# --- Notices and ground requests from members --------------------------------


def test_notices_are_recorded_for_the_admin_api_and_not_forwarded(admin_relay):
    a, b = join(admin_relay, "r", seed=1), join(admin_relay, "r", seed=2)
    wait_members(admin_relay, 2)
    node_a, node_b = identity(1)[1], identity(2)[1]

    for notice in (conviction(HIGH), conviction(5), escalation(0, 11), escalation(1, 13),
                   escalation(3, HIGH), grounding(11)):
        a.send(notice)
    a.send(frame(0, b"a after its notices"))
    # b's next message is the frame sent after the notices: they were kept back.
    assert recv_all(b, 1) == [frame(0, b"a after its notices")]
    # b reports only now, so a is the first reporter of what both report.
    for notice in (conviction(5), escalation(2, 12), grounding(11), grounding(HIGH)):
        b.send(notice)
    b.send(frame(0, b"b after its notices"))
    assert recv_all(a, 1) == [frame(0, b"b after its notices")]

    room = listed_rooms(admin_relay)["r"]
    assert room["convicted"] == [
        {"node_id": 5, "reported_by": node_a, "reports": 2},
        {"node_id": HIGH, "reported_by": node_a, "reports": 1},
    ]
    assert room["escalations"] == [
        {"id": 11, "reason": "DistributionalDrift", "grounded": True,
         "reported_by": node_a, "reports": 1},
        {"id": 12, "reason": "PrimitiveGrounding", "grounded": False,
         "reported_by": node_b, "reports": 1},
        {"id": 13, "reason": "BoundNotEstablished", "grounded": False,
         "reported_by": node_a, "reports": 1},
        {"id": HIGH, "reason": "DerivationConflict", "grounded": True,
         "reported_by": node_a, "reports": 1},
    ]
    assert room["groundings"] == [
        {"id": 11, "reported_by": node_a, "reports": 2},
        {"id": HIGH, "reported_by": node_b, "reports": 1},
    ]
    after = counters(admin_relay)
    assert after["notices_total"] == 10
    assert after["frames_out_total"] == 2


MALFORMED_NOTICES = {
    "conviction one byte short": conviction(5)[:-1],
    "conviction one byte long": conviction(5) + b"\x00",
    "conviction kind byte alone": b"\x04",
    "escalation reason 0": struct.pack(">BBQ", 6, 0, 7),
    "escalation reason 5": struct.pack(">BBQ", 6, 5, 7),
    "escalation without reason": struct.pack(">BQ", 6, 7),
    "grounding one byte short": grounding(7)[:-1],
    "grounding one byte long": grounding(7) + b"\x00",
}


@pytest.mark.parametrize("notice", MALFORMED_NOTICES.values(), ids=MALFORMED_NOTICES.keys())
def test_malformed_notice_is_refused_and_neither_recorded_nor_forwarded(admin_relay, notice):
    a, b = join(admin_relay, "r", seed=1), join(admin_relay, "r", seed=2)
    wait_members(admin_relay, 2)
    a.send(notice)
    a.send(frame(0, b"marker"))
    assert recv_all(b, 1) == [frame(0, b"marker")]
    assert refused(admin_relay, "notice") == 1
    room = listed_rooms(admin_relay)["r"]
    assert (room["convicted"], room["escalations"], room["groundings"]) == ([], [], [])


@pytest.mark.parametrize("body", [struct.pack(">Q", 42), b"", struct.pack(">Q", 42) + b"\x00"],
                         ids=["well-formed", "kind byte alone", "one byte long"])
def test_member_cannot_send_a_ground_request(relay, body):
    a, b = join(relay, "r", seed=1), join(relay, "r", seed=2)
    wait_members(relay, 2)
    a.send(frame(8, body))
    a.send(frame(0, b"marker"))
    assert recv_all(b, 1) == [frame(0, b"marker")]
    assert refused(relay, "ground_request") == 1
    assert counters(relay)["ground_requests_total"] == 0


def test_room_with_records_outlives_its_members_and_a_plain_room_does_not(admin_relay):
    noted, plain = join(admin_relay, "noted", seed=1), join(admin_relay, "plain", seed=2)
    noted.send(conviction(77))
    wait_until(lambda: counters(admin_relay)["notices_total"] == 1, what="the notice")
    assert set(listed_rooms(admin_relay)) == {"noted", "plain"}
    noted.close()
    plain.close()
    wait_members(admin_relay, 0)
    rooms = listed_rooms(admin_relay)
    assert set(rooms) == {"noted"}
    assert rooms["noted"]["members"] == []
    assert [c["node_id"] for c in rooms["noted"]["convicted"]] == [77]
    # A member coming back finds the room as it was left.
    join(admin_relay, "noted", seed=3)
    wait_members(admin_relay, 1)
    assert [c["node_id"] for c in listed_rooms(admin_relay)["noted"]["convicted"]] == [77]


# --- Admin API --------------------------------------------------------------

# Any admin target but the page's own files ("/admin" itself redirects to
# the page) wants the token.
ADMIN_REQUESTS = [("GET", "/admin/rooms"), ("POST", "/admin/rooms/r/ground/1"),
                  ("GET", "/admin/other")]


@pytest.mark.parametrize("method,path", ADMIN_REQUESTS)
def test_admin_api_is_absent_without_a_token(relay, method, path):
    member = join(relay, "r", seed=1)
    wait_members(relay, 1)
    status, body, _ = request(relay, method, path, headers={"Authorization": "Bearer "})
    assert (status, body) == (404, b"not found\n")
    assert_silent(member)
    assert "admin API off" in relay.log_text()


BAD_AUTH = {
    "none": None,
    "wrong token": "Bearer wrong",
    "token with a byte more": "Bearer " + TOKEN + "x",
    "token with a byte less": "Bearer " + TOKEN[:-1],
    "empty token": "Bearer ",
    "no scheme": TOKEN,
    "other scheme": "Basic " + TOKEN,
}


@pytest.mark.parametrize("authorization", BAD_AUTH.values(), ids=BAD_AUTH.keys())
@pytest.mark.parametrize("method,path", ADMIN_REQUESTS)
def test_admin_api_wants_the_bearer_token(admin_relay, method, path, authorization):
    member = join(admin_relay, "r", seed=1)
    wait_members(admin_relay, 1)
    headers = {"Authorization": authorization} if authorization else {}
    status, body, reply_headers = request(admin_relay, method, path, headers=headers)
    assert status == 401
    assert reply_headers["WWW-Authenticate"] == "Bearer"
    assert b"rooms" not in body
    assert_silent(member)
    assert counters(admin_relay)["ground_requests_total"] == 0
    assert TOKEN not in admin_relay.log_text()


@pytest.mark.parametrize("scheme", ["Bearer ", "bearer ", "BEARER  "])
def test_bearer_scheme_is_case_insensitive(admin_relay, scheme):
    status, _, _ = request(admin_relay, "GET", "/admin/rooms", headers={"Authorization": scheme + TOKEN})
    assert status == 200


def test_admin_rooms_lists_rooms_and_their_members(admin_relay):
    before = int(time.time())
    join(admin_relay, "beta", seed=1)
    join(admin_relay, "alpha", seed=2)
    join(admin_relay, "beta", seed=3)
    wait_members(admin_relay, 3)
    after = int(time.time())

    status, body, _ = request(admin_relay, "GET", "/admin/rooms", headers=ADMIN)
    assert status == 200
    rooms = json.loads(body)["rooms"]
    assert [room["name"] for room in rooms] == ["alpha", "beta"]
    members = {room["name"]: room["members"] for room in rooms}
    assert [m["node_id"] for m in members["alpha"]] == [identity(2)[1]]
    assert sorted(m["node_id"] for m in members["beta"]) == sorted([identity(1)[1],
                                                                    identity(3)[1]])
    for member in members["alpha"] + members["beta"]:
        assert before <= member["since"] <= after


@pytest.mark.parametrize("room", ["r", "room with spaces/and a slash", "zimmer-ä-部屋"])
@pytest.mark.parametrize("escalation_id", [1, 0x0102030405060708, 2**64 - 1])
def test_ground_request_reaches_every_member_of_the_room_and_no_one_else(admin_relay, room,
                                                                        escalation_id):
    members = [join(admin_relay, room, seed=seed) for seed in (1, 2, 3)]
    outsider = join(admin_relay, "elsewhere", seed=4)
    wait_members(admin_relay, 4)

    status, body, _ = ground(admin_relay, room, escalation_id)
    assert status == 200, body
    assert json.loads(body) == {"room": room, "id": escalation_id, "sent": 3}
    request_frame = b"\x08" + escalation_id.to_bytes(8, "big")
    for ws in members:
        assert recv_all(ws, 1) == [request_frame]
        assert_silent(ws, timeout=0.05)
    assert_silent(outsider)
    assert counters(admin_relay)["ground_requests_total"] == 3
    assert TOKEN not in admin_relay.log_text()


BAD_ID = b"an escalation id is a decimal number below 2^64\n"

# (path, status, body)
BAD_GROUND = {
    "id not a number": ("/admin/rooms/r/ground/abc", 400, BAD_ID),
    "negative id": ("/admin/rooms/r/ground/-1", 400, BAD_ID),
    "id over 64 bits": ("/admin/rooms/r/ground/18446744073709551616", 400, BAD_ID),
    "fractional id": ("/admin/rooms/r/ground/1.5", 400, BAD_ID),
    "hex id": ("/admin/rooms/r/ground/0x10", 400, BAD_ID),
    "no id": ("/admin/rooms/r/ground/", 400, BAD_ID),
    "unknown room": ("/admin/rooms/nosuch/ground/1", 404, b"no such room\n"),
    "room name case": ("/admin/rooms/R/ground/1", 404, b"no such room\n"),
}


@pytest.mark.parametrize("path,status,body", BAD_GROUND.values(), ids=BAD_GROUND.keys())
def test_bad_ground_request_is_answered_with_an_error(admin_relay, path, status, body):
    member = join(admin_relay, "r", seed=1)
    wait_members(admin_relay, 1)
    assert request(admin_relay, "POST", path, headers=ADMIN)[:2] == (status, body)
    assert_silent(member)
    assert counters(admin_relay)["ground_requests_total"] == 0


@pytest.mark.parametrize("method,path", [("GET", "/admin/rooms/r/ground/1"),
                                         ("POST", "/admin/rooms"),
                                         ("DELETE", "/admin/rooms")])
def test_admin_methods_are_checked(admin_relay, method, path):
    member = join(admin_relay, "r", seed=1)
    wait_members(admin_relay, 1)
    assert request(admin_relay, method, path, headers=ADMIN)[0] == 405
    assert_silent(member)


# --- Slow readers -----------------------------------------------------------


def test_slow_reader_loses_its_oldest_frames_and_holds_nobody_back(relay):
    # The slow member takes part in the handshake and the hello, then stops
    # reading; a small receive buffer makes the relay's queue for it fill soon.
    slow = RawMember(relay, "r", seed=9, rcvbuf=4096)
    readers = [join(relay, "r", seed=seed) for seed in (1, 2)]
    sender = join(relay, "r", seed=3)
    wait_members(relay, 4)

    total, batch = 4000, 100
    sent = [varied(0, 3, seq, 4096) for seq in range(total)]
    received = {id(ws): [] for ws in readers}
    for start in range(0, total, batch):
        for message in sent[start: start + batch]:
            sender.send(message)
        # The readers take each batch before the next goes out, so their own
        # queues never fill however slowly this test runs.
        for ws in readers:
            received[id(ws)].extend(recv_all(ws, batch, timeout=60))
    for ws in readers:
        assert received[id(ws)] == sent

    dropped = wait_until(lambda: counters(relay)["dropped_frames_total"], what="drops")
    # Now the slow member reads what is left for it: the frames it was still
    # owed, in order, ending with the newest, and none of the dropped ones.
    seqs = []
    while not seqs or seqs[-1] != total - 1:
        message = slow.recv_binary()
        seq = int.from_bytes(message[3:7], "big")
        assert message == sent[seq]
        seqs.append(seq)
    assert seqs == sorted(set(seqs))
    assert len(seqs) + dropped == total
    wait_until(lambda: counters(relay)["frames_out_total"] == 2 * total + len(seqs),
               what="every kept frame written")
    assert counters(relay)["dropped_frames_total"] == dropped


def test_ground_request_reaches_a_member_whose_queue_is_full(admin_relay):
    slow = RawMember(admin_relay, "r", seed=9, rcvbuf=4096)
    sender = join(admin_relay, "r", seed=3)
    wait_members(admin_relay, 2)
    for seq in range(2000):
        sender.send(varied(0, 3, seq, 4096))
    wait_until(lambda: counters(admin_relay)["dropped_frames_total"], what="a full queue")
    status, body, _ = ground(admin_relay, "r", 99)
    assert (status, json.loads(body)["sent"]) == (200, 2)
    assert recv_all(sender, 1) == [b"\x08" + (99).to_bytes(8, "big")]
    # Forwarded frames that were dropped leave the ground request in place.
    seen = []
    while not seen or seen[-1] != 1999:
        message = slow.recv_binary()
        if message[0] == 8:
            assert message == b"\x08" + (99).to_bytes(8, "big")
            seen.append("ground")
        else:
            seen.append(int.from_bytes(message[3:7], "big"))
    assert seen.count("ground") == 1


# --- Health and metrics -----------------------------------------------------


def test_health_and_metrics_follow_the_traffic(relay):
    assert request(relay, "GET", "/healthz")[:2] == (200, b"ok\n")
    status, body, headers = request(relay, "GET", "/metrics")
    assert status == 200
    assert headers["Content-Type"].startswith("text/plain; version=0.0.4")
    for family, kind in [("connections", "gauge"), ("members", "gauge"), ("rooms", "gauge"),
                         ("connections_accepted_total", "counter"),
                         ("frames_in_total", "counter"), ("bytes_in_total", "counter"),
                         ("frames_out_total", "counter"), ("bytes_out_total", "counter"),
                         ("dropped_frames_total", "counter"), ("refused_total", "counter")]:
        assert f"# TYPE tavrin_relay_{family} {kind}\n" in body.decode()
    before = counters(relay)

    a, b = join(relay, "r", seed=1), join(relay, "r", seed=2)
    c = join(relay, "s", seed=3)
    wait_members(relay, 3)
    # Three members and the scrape that reads the gauges.
    during = wait_until(lambda: (m := counters(relay))["connections"] == 4 and m,
                        what="the earlier scrapes to end")
    assert (during["members"], during["rooms"]) == (3, 2)
    assert during["connections_accepted_total"] > before["connections_accepted_total"] + 3

    a.send(frame(0, b"x" * 99))
    a.send(b"y" * (FRAME_CAP + 1))
    a.send("a text message after the hello")
    a.send(b"")
    a.send(frame(0, b"marker"))
    assert recv_all(b, 2) == [frame(0, b"x" * 99), frame(0, b"marker")]
    after = wait_until(lambda: (m := counters(relay))["frames_out_total"] == 2 and m,
                       what="the frames written")
    assert after["frames_in_total"] == 4  # the text message is not a frame
    assert after["bytes_in_total"] == 100 + FRAME_CAP + 1 + 7
    assert after["bytes_out_total"] == 107
    for reason in ("oversize", "text", "empty"):
        assert after[f'refused_total{{reason="{reason}"}}'] == 1

    for ws in (a, b, c):
        ws.close()
    wait_until(lambda: (lambda m: (m["connections"], m["members"], m["rooms"]) == (1, 0, 0))(
        counters(relay)), what="everyone gone")


# --- Shutdown ---------------------------------------------------------------


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_signal_stops_the_relay_cleanly_with_members_connected(relay, sig):
    a, b = join(relay, "r", seed=1), join(relay, "r", seed=2)
    # One member with frames stuck on their way to it, one half-way through
    # its handshake.
    slow = RawMember(relay, "r", seed=3, rcvbuf=4096)
    RawMember(relay, "r", seed=4, hello=False)
    wait_members(relay, 3)
    for seq in range(1500):
        a.send(varied(0, 1, seq, 4096))
    wait_until(lambda: counters(relay)["dropped_frames_total"], what="a full queue")

    assert relay.stop(sig) == 0
    name = "SIGTERM" if sig == signal.SIGTERM else "SIGINT"
    log = relay.log_text()
    assert f"received {name}, shutting down" in log
    assert log.rstrip().endswith("tavrin-relay: stopped")
    for ws in (a, b):
        with pytest.raises(ConnectionClosed):
            while True:
                ws.recv(timeout=10)
    opcodes, _ = slow.wait_closed()
    assert set(opcodes) <= {2, 9}
