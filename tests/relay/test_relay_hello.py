"""The hello that admits a connection to a room, and the close that refuses it."""

import json
import socket

import pytest
from relay_support import (
    frame,
    hello_text,
    identity,
    join,
    metrics,
    open_ws,
    recv_all,
    refused,
    request,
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
