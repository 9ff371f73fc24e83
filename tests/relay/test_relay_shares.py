"""What one client may hold of the relay: a client that fills its own share
of rooms, seats, connections or notice records leaves the rest to others.
Clients differ by loopback source address (127.0.0.2, 127.0.0.3, ...) and,
where the relay checks keys, by API key."""

import json
import socket
import struct

import pytest
from websockets.exceptions import ConnectionClosed, InvalidMessage
from relay_support import (
    close_frame,
    from_address,
    join,
    metrics,
    recv_all,
    refused,
    request,
    upgrade_request,
    wait_members,
    wait_until,
)

TOKEN = "admin-token-for-share-tests"
ADMIN = {"Authorization": "Bearer " + TOKEN}
FLOOD, HONEST = "127.0.0.2", "127.0.0.3"


@pytest.fixture
def keyed(tmp_path, relay_factory):
    keys = tmp_path / "keys.txt"
    keys.write_text("flood-key\nhonest-key\n")
    return relay_factory(api_keys_file=keys, max_rooms=8, max_members=6,
                         max_rooms_per_client=2, max_members_per_client=3,
                         env={"TAVRIN_RELAY_ADMIN_TOKEN": TOKEN})


def seated(relay, room, seed, source, key):
    return join(relay, room, seed=seed, api_key=key, source=source)


def test_a_flooding_key_or_address_fills_only_its_own_share(keyed):
    flood = [seated(keyed, "r0", 1, FLOOD, "flood-key"), seated(keyed, "r0", 2, FLOOD, "flood-key"),
             seated(keyed, "r1", 3, FLOOD, "flood-key")]
    wait_members(keyed, 3)
    # Its next seat is refused whatever room it asks for, and so is the same
    # key from another address or the same address under the other key.
    attempts = {
        "another seat": ("r0", FLOOD, "flood-key"),
        "a third room": ("r2", FLOOD, "flood-key"),
        "same key, new address": ("r0", "127.0.0.4", "flood-key"),
        "same address, other key": ("r0", FLOOD, "honest-key"),
    }
    for seed, (what, (room, source, key)) in enumerate(attempts.items(), start=10):
        code, reason = close_frame(seated(keyed, room, seed, source, key))
        assert code == 1013, what
        assert "one client may" in reason, (what, reason)
    assert refused(keyed, "member_share") == len(attempts)
    # An honest client joins the flooded room and rooms of its own.
    honest = [seated(keyed, "r0", 20, HONEST, "honest-key"), seated(keyed, "h1", 21, HONEST, "honest-key")]
    wait_members(keyed, 5)
    flood[0].send(b"\x00from the flood")
    assert recv_all(honest[0], 1) == [b"\x00from the flood"]
    # Leaving gives the flood's seat back.
    flood[2].close()
    wait_members(keyed, 4)
    seated(keyed, "r2", 22, FLOOD, "flood-key")
    wait_members(keyed, 5)


def test_the_room_share_refuses_a_new_room_before_the_seat_share(relay_factory):
    relay = relay_factory(max_rooms_per_client=2)
    for room in ("a", "b"):
        join(relay, room, seed=ord(room), source=FLOOD)
    wait_members(relay, 2)
    ws = join(relay, "c", seed=3, source=FLOOD)
    assert close_frame(ws) == (1013, "this client holds seats in all the rooms one client may")
    assert refused(relay, "room_share") == 1
    join(relay, "c", seed=4, source=HONEST)
    wait_members(relay, 3)


def test_an_address_holds_only_its_share_of_connections(relay_factory):
    relay = relay_factory(max_connections_per_address=3)
    held = [from_address(relay, FLOOD) for _ in range(3)]
    extra = from_address(relay, FLOOD)
    extra.sendall(upgrade_request(relay.port, "dGhlIHNhbXBsZSBub25jZQ=="))
    try:
        assert extra.recv(1024) == b""
    except ConnectionResetError:
        pass
    # Another address still gets in, as does the flood once it lets go.
    join(relay, "r", seed=1, source=HONEST)
    wait_members(relay, 1)
    assert refused(relay, "connection_share") == 1
    held[0].close()

    def rejoin():
        try:
            return join(relay, "r", seed=2, source=FLOOD)
        except (OSError, ConnectionClosed, InvalidMessage):  # the relay has not seen the close yet
            return None

    wait_until(rejoin, what="the flood's connection given back")
    wait_members(relay, 2)
    for sock in held[1:] + [extra]:
        sock.close()


def conviction(node):
    return struct.pack(">BQ", 4, node)


def convicted(relay, room):
    status, body, _ = request(relay, "GET", "/admin/rooms", headers=ADMIN)
    assert status == 200
    return sorted(c["node_id"] for r in json.loads(body)["rooms"] if r["name"] == room
                  for c in r["convicted"])


def test_a_client_starts_only_its_share_of_notice_records(relay_factory):
    relay = relay_factory(max_notices_per_client=2, env={"TAVRIN_RELAY_ADMIN_TOKEN": TOKEN})
    flood = join(relay, "room", seed=1, source=FLOOD)
    honest = join(relay, "room", seed=2, source=HONEST)
    wait_members(relay, 2)
    for node in (101, 102, 103):
        flood.send(conviction(node))
    wait_until(lambda: refused(relay, "notice_share") == 1, what="the refusal")
    # Reports on entries already held still count; an honest client's new
    # entry is recorded.
    flood.send(conviction(101))
    honest.send(conviction(104))
    wait_until(lambda: metrics(relay)["tavrin_relay_notices_total"] == 4, what="the notices")
    assert convicted(relay, "room") == [101, 102, 104]


def page(relay, query):
    status, body, _ = request(relay, "GET", "/admin/rooms" + query, headers=ADMIN)
    return status, (json.loads(body) if status == 200 else body.decode())


def test_the_admin_listing_is_paged_and_a_small_one_keeps_its_shape(relay_factory):
    relay = relay_factory(env={"TAVRIN_RELAY_ADMIN_TOKEN": TOKEN})
    names = ["e", "a", "d", "c", "b"]
    for seed, name in enumerate(names):
        join(relay, name, seed=seed)
    wait_members(relay, len(names))
    status, whole = page(relay, "")
    assert status == 200 and "next" not in whole
    assert [r["name"] for r in whole["rooms"]] == sorted(names)
    seen, query = [], "?limit=2"
    while True:
        status, one = page(relay, query)
        assert status == 200 and len(one["rooms"]) <= 2
        seen += [r["name"] for r in one["rooms"]]
        if "next" not in one:
            break
        query = "?limit=2&after=" + one["next"]
    assert seen == sorted(names)
    for bad in ("?limit=0", "?limit=1001", "?limit=x"):
        status, text = page(relay, bad)
        assert (status, "limit" in text) == (400, True), bad


def test_a_new_event_stream_closes_the_oldest_past_the_limit(relay_factory):
    relay = relay_factory(max_event_streams=2, env={"TAVRIN_RELAY_ADMIN_TOKEN": TOKEN})
    request_text = (f"GET /admin/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    f"Authorization: Bearer {TOKEN}\r\n\r\n").encode()
    streams = []
    for _ in range(3):
        sock = socket.create_connection(("127.0.0.1", relay.port), timeout=10)
        sock.sendall(request_text)
        assert sock.recv(4096).startswith(b"HTTP/1.1 200")
        streams.append(sock)

    def ended(sock):
        try:
            while sock.recv(65536):
                pass
            return True
        except (ConnectionResetError, TimeoutError):
            return False

    assert ended(streams[0])
    for sock in streams[1:]:
        sock.settimeout(0.5)
        assert not ended(sock)
        sock.close()
