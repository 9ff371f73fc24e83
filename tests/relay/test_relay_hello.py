"""The hello that admits a connection to a room, and the close that refuses it."""

import json
import socket

import pytest
from relay_support import (
    challenge_of,
    frame,
    hello_text,
    identity,
    join,
    metrics,
    open_ws,
    proven,
    recv_all,
    refused,
    request,
    signing_key,
    wait_members,
    wait_until,
)
from websockets.exceptions import ConnectionClosed

KEY = "key-for-tests-1"


@pytest.fixture
def keyed_relay(tmp_path, relay_factory):
    keys = tmp_path / "keys.txt"
    keys.write_text(f"# accepted keys\n{KEY}\n\n  other-key  \n")
    return relay_factory(api_keys_file=keys)


def closed_with(ws, timeout=10.0):
    """The close frame the relay sent: (code, reason)."""
    with pytest.raises(ConnectionClosed) as info:
        ws.recv(timeout=timeout)
    assert info.value.rcvd is not None, "closed without a close frame"
    return info.value.rcvd.code, info.value.rcvd.reason


def test_good_hello_joins_and_stays(keyed_relay):
    a = join(keyed_relay, "room", seed=1, api_key=KEY)
    b = join(keyed_relay, "room", seed=2, api_key="other-key")
    wait_members(keyed_relay, 2)
    a.send(frame(0, b"state"))
    assert recv_all(b, 1) == [frame(0, b"state")]
    a.close()
    b.close()
    log = keyed_relay.log_text()
    assert "open relay" not in log
    assert f"node {identity(1)[1]} joined room \"room\"" in log


BAD_HELLOS = {
    "not JSON": ("{nope", "not JSON"),
    "not an object": ("[1,2]", "not a JSON object"),
    "wrong node number": (hello_text("r", seed=1, api_key=KEY, node_id=identity(2)[1]),
                          "node number"),
    "node_id as a string": (hello_text("r", api_key=KEY, node_id=str(identity(0)[1])), "node_id"),
    "node_id negative": (hello_text("r", api_key=KEY, node_id=-1), "node_id"),
    "pubkey uppercase": (hello_text("r", api_key=KEY, pubkey=identity(0)[0].upper()), "pubkey"),
    "pubkey missing": (json.dumps({"api_key": KEY, "node_id": 1, "room": "r", "room_f": 1}),
                       "pubkey"),
    "empty room": (hello_text("", api_key=KEY), "room"),
    "room too long": (hello_text("r" * 257, api_key=KEY), "room"),
    "room not a string": (hello_text(7, api_key=KEY), "room"),
    "room_f missing": (json.dumps({k: v for k, v in json.loads(hello_text("r", api_key=KEY)).items()
                                   if k != "room_f"}), "room_f"),
    "wrong key": (hello_text("r", api_key="guessed"), "API key not accepted"),
    "no key": (hello_text("r"), "API key not accepted"),
    "hello too long": (hello_text("r", api_key=KEY, padding="x" * 5000), "longer than"),
    "proof not hex": (hello_text("r", api_key=KEY, proof="zz" * 64), "proof"),
}


@pytest.mark.parametrize("text,expected", BAD_HELLOS.values(), ids=BAD_HELLOS.keys())
def test_bad_hello_is_closed_as_policy_violation(keyed_relay, text, expected):
    ws = open_ws(keyed_relay.ws_url)
    ws.send(text)
    code, reason = closed_with(ws)
    assert code == 1008
    assert expected in reason
    # Counted once, under its own reason.
    reason = ("hello_key" if "API key" in expected
              else "hello_missing" if "longer than" in expected else "hello_malformed")
    counts = {r: refused(keyed_relay, r) for r in ("hello_key", "hello_missing", "hello_malformed")}
    assert counts == {r: int(r == reason) for r in counts}
    assert "refused: bad hello" in keyed_relay.log_text()


def test_binary_first_message_is_refused(keyed_relay):
    ws = open_ws(keyed_relay.ws_url)
    ws.send(hello_text("r", api_key=KEY).encode())  # the right hello, but binary
    code, reason = closed_with(ws)
    assert code == 1008
    assert "text hello" in reason
    assert refused(keyed_relay, "hello_missing") == 1


def test_refused_member_never_joins(keyed_relay):
    member = join(keyed_relay, "r", seed=1, api_key=KEY)
    intruder = open_ws(keyed_relay.ws_url)
    intruder.send(hello_text("r", seed=2, api_key="guessed"))
    closed_with(intruder)
    intruder_node = identity(2)[1]
    assert metrics(keyed_relay)["tavrin_relay_members"] == 1
    # The room's only other member never hears of it either.
    with pytest.raises(TimeoutError):
        member.recv(timeout=0.3)
    member.close()
    assert f"node {intruder_node} joined" not in keyed_relay.log_text()


def test_open_relay_says_so_once_and_takes_any_key(relay):
    a = join(relay, "r", seed=1, api_key="anything")
    b = join(relay, "r", seed=2)
    wait_members(relay, 2)
    b.send(frame(1, b"x"))
    assert recv_all(a, 1) == [frame(1, b"x")]
    assert relay.log_text().count("open relay") == 1


def test_upgrade_without_hello_is_closed_after_handshake_timeout(relay_factory):
    process = relay_factory(handshake_timeout=0.5)
    ws = open_ws(process.ws_url)
    with pytest.raises(ConnectionClosed):
        ws.recv(timeout=15)
    wait_until(lambda: "closed before its hello" in process.log_text(), what="log line")


@pytest.mark.parametrize("partial", [b"", b"GET /ws HTTP/1.1\r\nHost: x\r\n"],
                         ids=["silent", "half a request"])
def test_unfinished_http_request_is_closed(relay_factory, partial):
    process = relay_factory(handshake_timeout=0.5)
    with socket.create_connection(("127.0.0.1", process.port), timeout=15) as sock:
        sock.sendall(partial)
        try:
            assert sock.recv(1024) == b""
        except ConnectionResetError:
            pass
    assert request(process, "GET", "/healthz")[0] == 200


def test_secrets_never_reach_the_log(tmp_path, relay_factory):
    keys = tmp_path / "keys.txt"
    keys.write_text(KEY + "\n")
    token = "admin-token-for-tests-9"
    process = relay_factory(api_keys_file=keys, env={"TAVRIN_RELAY_ADMIN_TOKEN": token})
    ws = join(process, "r", api_key=KEY)
    bad = open_ws(process.ws_url)
    bad.send(hello_text("r", api_key=KEY + "x"))
    closed_with(bad)
    ws.close()
    assert request(process, "GET", "/admin/rooms",
                   headers={"Authorization": "Bearer " + token})[0] == 200
    assert process.stop() == 0
    log = process.log_text()
    assert "admin API on" in log
    assert token not in log
    assert KEY not in log


# --- The proof of the key ----------------------------------------------------

TOKEN = "admin-token-for-hello-tests"
ADMIN = {"Authorization": "Bearer " + TOKEN}


def conviction(node):
    return frame(4, node.to_bytes(8, "big"))


def listed_members(relay, room):
    status, body, _ = request(relay, "GET", "/admin/rooms", headers=ADMIN)
    assert status == 200, body
    rooms = {r["name"]: r for r in json.loads(body)["rooms"]}
    return rooms[room]["members"] if room in rooms else []


def recorded_convictions(relay, room):
    status, body, _ = request(relay, "GET", "/admin/rooms", headers=ADMIN)
    rooms = {r["name"]: r for r in json.loads(body)["rooms"]}
    return rooms[room]["convicted"] if room in rooms else []


@pytest.fixture
def admin_relay(relay_factory):
    return relay_factory(env={"TAVRIN_RELAY_ADMIN_TOKEN": TOKEN})


def test_every_upgrade_gets_a_fresh_challenge(relay):
    challenges = {challenge_of(open_ws(relay.ws_url)) for _ in range(3)}
    assert len(challenges) == 3
    assert all(len(c) == 64 and int(c, 16) >= 0 and c == c.lower() for c in challenges)


def test_an_impostor_of_a_verified_member_is_refused_however_it_comes(admin_relay):
    victim = identity(1)[1]
    honest = join(admin_relay, "room", seed=1)
    witness = join(admin_relay, "room", seed=2)
    wait_members(admin_relay, 2)

    # Without a proof (as an old client would): the key is held by a member
    # that proved it.
    plain = open_ws(admin_relay.ws_url)
    plain.send(hello_text("room", seed=1))
    code, reason = closed_with(plain)
    assert (code, "verified member" in reason) == (1013, True)
    # With a proof made by another key, and with a proof of an old challenge.
    forged = open_ws(admin_relay.ws_url)
    forged.send(proven(hello_text("room", seed=1), challenge_of(forged), signing_key(9)))
    replayed = open_ws(admin_relay.ws_url)
    replayed.send(proven(hello_text("room", seed=1), challenge_of(forged), signing_key(1)))
    for ws in (forged, replayed):
        code, reason = closed_with(ws)
        assert (code, "proof" in reason) == (1008, True)
    # Nobody can take the victim's key under another name either.
    renamed = open_ws(admin_relay.ws_url)
    text = proven(hello_text("room", seed=1), challenge_of(renamed), signing_key(1))
    renamed.send(text.replace('"node_id"', '"name":"mallory","node_id"'))
    assert closed_with(renamed)[0] == 1008

    assert [(m["node_id"], m["verified"]) for m in listed_members(admin_relay, "room")] == [
        (victim, True), (identity(2)[1], True)]
    assert (refused(admin_relay, "impostor"), refused(admin_relay, "hello_proof")) == (1, 3)
    # The honest members still talk.
    honest.send(frame(0, b"state"))
    assert recv_all(witness, 1) == [frame(0, b"state")]


def test_an_old_client_joins_unverified_and_its_notices_are_never_recorded(admin_relay):
    old = join(admin_relay, "room", seed=1, prove=False)
    new = join(admin_relay, "room", seed=2)
    wait_members(admin_relay, 2)
    # It still takes part in the room.
    old.send(frame(0, b"from old"))
    assert recv_all(new, 1) == [frame(0, b"from old")]
    new.send(frame(0, b"from new"))
    assert recv_all(old, 1) == [frame(0, b"from new")]
    assert {m["node_id"]: m["verified"] for m in listed_members(admin_relay, "room")} == {
        identity(1)[1]: False, identity(2)[1]: True}
    assert metrics(admin_relay)["tavrin_relay_unverified_members"] == 1

    # A slanderous conviction from the unverified member is dropped and
    # counted; the same notice from the verified one is recorded.
    old.send(conviction(identity(2)[1]))
    wait_until(lambda: refused(admin_relay, "unverified_notice") == 1, what="the refusal")
    new.send(conviction(identity(3)[1]))
    wait_until(lambda: metrics(admin_relay)["tavrin_relay_notices_total"] == 1, what="the notice")
    assert [c["node_id"] for c in recorded_convictions(admin_relay, "room")] == [identity(3)[1]]
    assert "unverified: its hello proved no key" in admin_relay.log_text()


def test_an_unverified_claim_of_an_absent_members_key_joins_but_records_nothing(admin_relay):
    # The victim is not in the room: the impostor is let in, shown as
    # unverified, and its slander of a third member is not recorded.
    impostor = join(admin_relay, "room", seed=1, prove=False)
    witness = join(admin_relay, "room", seed=2)
    wait_members(admin_relay, 2)
    impostor.send(conviction(identity(2)[1]))
    wait_until(lambda: refused(admin_relay, "unverified_notice") == 1, what="the refusal")
    assert recorded_convictions(admin_relay, "room") == []
    # When the real owner of the key arrives, it joins beside the impostor.
    owner = join(admin_relay, "room", seed=1)
    wait_members(admin_relay, 3)
    assert sorted((m["node_id"], m["verified"]) for m in listed_members(admin_relay, "room")) == sorted(
        [(identity(1)[1], False), (identity(1)[1], True), (identity(2)[1], True)])
    owner.send(conviction(identity(3)[1]))
    wait_until(lambda: metrics(admin_relay)["tavrin_relay_notices_total"] == 1, what="the notice")
    witness.close()
