"""Clients for talking to a tavrin-relay under test: members, HTTP, metrics."""

import hashlib
import http.client
import json
import re
import time

from websockets.sync.client import connect

FRAME_CAP = 15240


def identity(seed):
    """A (pubkey hex, node number) pair; the relay only checks that they match."""
    pubkey = hashlib.sha256(b"test-node-%d" % seed).digest()
    node = int.from_bytes(hashlib.sha256(pubkey).digest()[:8], "big")
    return pubkey.hex(), node


def hello_text(room, seed=0, api_key="", **override):
    pubkey, node = identity(seed)
    fields = {"api_key": api_key, "node_id": node, "pubkey": pubkey, "room": room, "room_f": 1}
    fields.update(override)
    return json.dumps(fields, separators=(",", ":"), sort_keys=True)


_opened = []


def open_ws(url, **kwargs):
    """A WebSocket client connection, closed by `close_all` after the test."""
    # No proxy from the environment, no compression: the replicas use neither.
    ws = connect(url, proxy=None, compression=None, open_timeout=10, close_timeout=2, **kwargs)
    ws.__enter__()
    _opened.append(ws)
    return ws


def close_all():
    while _opened:
        try:
            _opened.pop().close()
        except Exception:  # already broken by the test: nothing left to close
            pass


def join(relay, room, seed=0, api_key="", url=None, **kwargs):
    """A member connection that has sent its hello."""
    ws = open_ws(url or relay.ws_url, **kwargs)
    ws.send(hello_text(room, seed, api_key))
    return ws


def frame(kind, body=b""):
    return bytes([kind]) + body


def numbered(kind, sender, seq, size=16):
    """A frame that says who sent it and its place in the sender's sequence."""
    head = bytes([kind]) + sender.to_bytes(2, "big") + seq.to_bytes(4, "big")
    return head + b"\xab" * max(0, size - len(head))


def recv_all(ws, count, timeout=20.0):
    """Exactly `count` messages, waiting at most `timeout` seconds in all."""
    deadline = time.monotonic() + timeout
    got = []
    while len(got) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"received {len(got)} of {count} messages")
        got.append(ws.recv(timeout=left))
    return got


def wait_until(predicate, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def request(relay, method, path, body=None, headers=None, timeout=20.0):
    """(status, body bytes, headers) of one HTTP request on a new connection."""
    conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.read(), dict(resp.getheaders())
    finally:
        conn.close()


_SAMPLE = re.compile(r"^(tavrin_relay_\w+(?:\{[^}]*\})?) (\d+)$", re.MULTILINE)


def metrics(relay):
    status, body, _ = request(relay, "GET", "/metrics")
    assert status == 200
    return {name: int(value) for name, value in _SAMPLE.findall(body.decode())}


def refused(relay, reason):
    return metrics(relay)[f'tavrin_relay_refused_total{{reason="{reason}"}}']


def wait_members(relay, count):
    wait_until(lambda: metrics(relay)["tavrin_relay_members"] == count, what=f"{count} members")
