"""Clients for talking to a tavrin-relay under test: members, HTTP, metrics."""

import base64
import hashlib
import http.client
import json
import os
import re
import socket
import struct
import time

from nacl.signing import SigningKey
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect

FRAME_CAP = 15240


def signing_key(seed):
    """The Ed25519 key of test node `seed`."""
    return SigningKey(hashlib.sha256(b"test-node-%d" % seed).digest())


def identity(seed):
    """A (pubkey hex, node number) pair of test node `seed`."""
    pubkey = bytes(signing_key(seed).verify_key)
    node = int.from_bytes(hashlib.sha256(pubkey).digest()[:8], "big")
    return pubkey.hex(), node


def hello_text(room, seed=0, api_key="", **override):
    pubkey, node = identity(seed)
    fields = {"api_key": api_key, "node_id": node, "pubkey": pubkey, "room": room, "room_f": 1}
    fields.update(override)
    return json.dumps(fields, separators=(",", ":"), sort_keys=True)


CHALLENGE_HEADER = "Tavrin-Challenge"


def proof_message(challenge, room, node, pubkey, name=""):
    """The bytes a hello's proof signs."""
    room_b, name_b = room.encode(), name.encode()
    return (b"tavrin-hello-v1|" + challenge.encode() + b"|" + b"%d:" % len(room_b) + room_b +
            b"|" + str(node).encode() + b"|" + pubkey.encode() + b"|" + b"%d:" % len(name_b) + name_b)


def proven(text, challenge, key):
    """The hello `text` with a proof for `challenge` signed by `key`, which
    need not be the key the hello names."""
    fields = json.loads(text)
    message = proof_message(challenge, fields["room"], fields["node_id"], fields["pubkey"],
                            fields.get("name", ""))
    fields["proof"] = key.sign(message).signature.hex()
    return json.dumps(fields, separators=(",", ":"), sort_keys=True)


def challenge_of(ws):
    return ws.response.headers[CHALLENGE_HEADER]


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


def from_address(relay, source):
    """A TCP connection to the relay from the loopback address `source`
    (127.0.0.2 and so on), for tests where clients must differ by address."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(10)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", relay.port))
    return sock


def join(relay, room, seed=0, api_key="", url=None, prove=True, source=None, **kwargs):
    """A member connection that has sent its hello, with the proof of its key
    unless `prove` is false (a client that predates proofs). With `source`,
    it connects from that loopback address."""
    if source is not None:
        kwargs["sock"] = from_address(relay, source)
    ws = open_ws(url or relay.ws_url, **kwargs)
    text = hello_text(room, seed, api_key)
    ws.send(proven(text, challenge_of(ws), signing_key(seed)) if prove else text)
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


# --- A member on a bare socket -------------------------------------------
#
# The websockets client reads in the background and answers pings by itself.
# The tests below need members that do neither: one that stops reading so the
# relay's queue for it fills, one that never answers a ping, one that stalls
# half-way through its handshake.

_WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 1, 2, 8, 9, 10


def upgrade_request(port, key):
    return (
        f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
        f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
    ).encode()


def client_frame(opcode, payload, fin=True):
    """One masked client-to-server WebSocket frame."""
    mask = os.urandom(4)
    size = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    if size < 126:
        head += bytes([0x80 | size])
    elif size < 1 << 16:
        head += bytes([0x80 | 126]) + struct.pack(">H", size)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", size)
    # XOR as one big integer: a byte loop is slow for frames of many KB.
    keystream = (mask * (size // 4 + 1))[:size]
    masked = int.from_bytes(payload, "big") ^ int.from_bytes(keystream, "big")
    return head + mask + masked.to_bytes(size, "big")


class RawMember:
    """A room member that reads only when the test tells it to."""

    def __init__(self, relay, room, seed=0, rcvbuf=None, timeout=20.0, hello=True):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            # Set before connecting, so the advertised window stays small.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        _opened.append(self)
        self.sock.connect(("127.0.0.1", relay.port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(upgrade_request(relay.port, key))
        self._buf = b""
        while b"\r\n\r\n" not in self._buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError(f"closed during the handshake: {self._buf!r}")
            self._buf += chunk
        head, self._buf = self._buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        assert lines[0].startswith("HTTP/1.1 101"), lines[0]
        accept = base64.b64encode(hashlib.sha1(key.encode() + _WS_GUID).digest()).decode()
        headers = {k.lower(): v for k, v in (line.split(": ", 1) for line in lines[1:])}
        assert headers["sec-websocket-accept"] == accept
        if hello:
            # Relays that predate proofs send no challenge: the plain hello.
            challenge = headers.get(CHALLENGE_HEADER.lower())
            text = hello_text(room, seed)
            self.send(OP_TEXT, (proven(text, challenge, signing_key(seed)) if challenge else text).encode())

    def send(self, opcode, payload):
        self.sock.sendall(client_frame(opcode, payload))

    def _take(self, n):
        while len(self._buf) < n:
            chunk = self.sock.recv(max(65536, n - len(self._buf)))
            if not chunk:
                raise EOFError("connection closed")
            self._buf += chunk
        out, self._buf = self._buf[:n], self._buf[n:]
        return out

    def recv_frame(self):
        """(opcode, payload) of the next frame the relay sent; EOFError at the end."""
        b0, b1 = self._take(2)
        assert b1 & 0x80 == 0, "the relay masked a frame"
        size = b1 & 0x7F
        if size == 126:
            size = struct.unpack(">H", self._take(2))[0]
        elif size == 127:
            size = struct.unpack(">Q", self._take(8))[0]
        assert b0 & 0x80, "the relay fragmented a frame"
        return b0 & 0x0F, self._take(size)

    def recv_binary(self):
        """The next binary message, passing over pings."""
        while True:
            opcode, payload = self.recv_frame()
            if opcode == OP_BINARY:
                return payload
            assert opcode in (OP_PING, OP_PONG), f"unexpected opcode {opcode}"

    def wait_closed(self):
        """Reads until the relay ends the connection: the opcodes seen on the way
        and the close code the relay sent (None without a close frame)."""
        seen, code = [], None
        try:
            while True:
                opcode, payload = self.recv_frame()
                seen.append(opcode)
                if opcode == OP_CLOSE and len(payload) >= 2:
                    code = struct.unpack(">H", payload[:2])[0]
        except (EOFError, ConnectionResetError):
            return seen, code

    def close(self):
        self.sock.close()


def rss_kib(pid):
    """Resident set size of a process, in KiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS line")


def close_frame(ws, timeout=10.0):
    """(code, reason) of the close frame that ends a websockets connection."""
    try:
        message = ws.recv(timeout=timeout)
    except ConnectionClosed as closed:
        assert closed.rcvd is not None, "closed without a close frame"
        return closed.rcvd.code, closed.rcvd.reason
    raise AssertionError(f"still open, received {message!r}")
