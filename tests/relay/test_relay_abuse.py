"""Input the relay must survive: garbage, protocol violations, connection
churn, stalled handshakes, silent members, its limits, and memory under load."""

import json
import re
import socket
import struct
import time

import pytest
from relay_support import (
    OP_CLOSE,
    OP_PING,
    RawMember,
    client_frame,
    close_frame,
    frame,
    hello_text,
    join,
    metrics,
    recv_all,
    refused,
    request,
    rss_kib,
    upgrade_request,
    wait_members,
    wait_until,
)
from websockets.sync.client import connect

TOKEN = "admin-token-for-abuse-tests-7"


def gauges(relay):
    m = metrics(relay)
    return m["tavrin_relay_connections"], m["tavrin_relay_members"], m["tavrin_relay_rooms"]


def wait_idle(relay, rooms=0):
    """Until nothing is left but the connection that asks (the scrape itself)
    and `rooms` rooms kept for what their members reported."""
    wait_until(lambda: gauges(relay) == (1, 0, rooms), what="all connections gone")


def assert_relay_works(relay, room="still-works"):
    """Two new members of a fresh room reach each other, and HTTP answers."""
    members = metrics(relay)["tavrin_relay_members"]
    a, b = join(relay, room, seed=101), join(relay, room, seed=102)
    wait_members(relay, members + 2)
    a.send(frame(0, b"alive"))
    assert recv_all(b, 1) == [frame(0, b"alive")]
    a.close()
    b.close()
    wait_members(relay, members)
    assert request(relay, "GET", "/healthz")[:2] == (200, b"ok\n")


def read_to_end(sock):
    out = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return out
        out += chunk


# --- Garbage on the HTTP side -----------------------------------------------

GARBAGE = {
    "binary noise": bytes(range(256)) * 4,
    "TLS hello on the plain port": bytes.fromhex("16030100a5010000a10303") + b"\x00" * 160,
    "bad method": b"FR\x00OB / HTTP/1.1\r\n\r\n",
    "bad version": b"GET / HTTP/9.9\r\n\r\n",
    "header without colon": b"GET /healthz HTTP/1.1\r\nHost x\r\n\r\n",
    "negative content length": b"GET /healthz HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
    "two content lengths":
        b"GET /healthz HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
    "bare newlines": b"\r\n" * 3000,
    "zero bytes": b"\x00" * 3000,
    "oversized header": b"GET /healthz HTTP/1.1\r\nX-Pad: " + b"a" * 20000 + b"\r\n\r\n",
    "oversized target": b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\n\r\n",
    "thousands of headers": b"GET /healthz HTTP/1.1\r\n" + b"X: y\r\n" * 5000 + b"\r\n",
    "content length over 2**64":
        b"GET /healthz HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
    "chunk size over 2**64": b"POST /healthz HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
    + b"10000000000000000\r\nabc\r\n0\r\n\r\n",
    "chunk size over 2**64 after a chunk": b"PUT /blobs/" + b"ab" * 32 + b" HTTP/1.1\r\n"
    + b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nfffffffffffffffff\r\n",
    "chunk size not hex": b"POST /healthz HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    "oversized upgrade": upgrade_request(1, "dGhlIHNhbXBsZSBub25jZQ==")[:-2]
    + b"X-Pad: " + b"b" * 20000 + b"\r\n\r\n",
}


@pytest.mark.parametrize("garbage", GARBAGE.values(), ids=GARBAGE.keys())
def test_garbage_gets_a_400_and_a_close(relay, garbage):
    with socket.create_connection(("127.0.0.1", relay.port), timeout=20) as sock:
        sock.sendall(garbage)
        reply = read_to_end(sock)
    assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n")
    assert reply.endswith(b"\r\n\r\nmalformed request\n")
    assert b"Connection: close\r\n" in reply
    assert_relay_works(relay)
    wait_idle(relay)


# More than the kernel buffers between the two ends, so that the client is
# still sending when the relay has answered.
LONG_TAIL = b"x" * (16 << 20)


def test_bad_header_is_answered_while_the_client_is_still_sending(relay):
    """A client whose bad header is followed by more than the socket buffers
    hold finishes sending and then reads the 400: the relay drains what is
    pending instead of resetting the connection under the client's send."""
    with socket.create_connection(("127.0.0.1", relay.port), timeout=20) as sock:
        sock.sendall(b"GET /healthz HTTP/1.1\r\nHost x\r\n\r\n" + LONG_TAIL)
        sock.shutdown(socket.SHUT_WR)
        reply = read_to_end(sock)
    assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n")
    assert reply.endswith(b"\r\n\r\nmalformed request\n")
    assert_relay_works(relay)
    wait_idle(relay)


# Whole header lines past the header limit and no blank line. Depending on
# how the relay's reads split it, the parser stops looking at the limit and
# keeps asking for more rather than refusing it.
LONG_UNENDED_HEADER = (b"GET /healthz HTTP/1.1\r\n" + (b"X: " + b"a" * 300 + b"\r\n") * 54)[:16500]


def test_whole_header_that_never_parses_is_answered_when_the_client_shuts_its_side(relay):
    """A request line whose version is shorter than "HTTP/1.1" leaves the
    parser waiting for more even though the blank line has come; a client
    that then shuts its sending side still gets its 400, alone or after a
    good request on the same connection, and so does one whose header
    grows past the limit without ending."""
    for sent, answers in (
        (b"GET /healthz 0\r\n\r\n", [b"400"]),
        (b"GET /healthz HTTP/1.1\r\n\r\nGET /admin 0\r\n\r\n", [b"200", b"400"]),
        # Header lines just past the 16 KiB limit, with no blank line.
        (LONG_UNENDED_HEADER, [b"400"]),
    ):
        with socket.create_connection(("127.0.0.1", relay.port), timeout=20) as sock:
            sock.sendall(sent)
            sock.shutdown(socket.SHUT_WR)
            reply = read_to_end(sock)
        statuses = re.findall(rb"HTTP/1\.1 (\d{3}) ", reply)
        assert statuses == answers, reply
        assert reply.endswith(b"\r\n\r\nmalformed request\n")
    assert_relay_works(relay)
    wait_idle(relay)


def header_of(size):
    """A GET /healthz whose header, blank line included, is `size` bytes."""
    head = b"GET /healthz HTTP/1.1\r\nHost: x\r\n"

    def line(n):
        return b"X: " + b"a" * (n - 5) + b"\r\n"

    full, rest = divmod(size - len(head) - 2, 300)
    if 0 < rest < 6:  # too short for a field line: the last one grows instead
        full, rest = full - 1, rest + 300
    header = head + line(300) * full + (line(rest) if rest else b"") + b"\r\n"
    assert len(header) == size
    return header


@pytest.mark.parametrize(
    "before,size,statuses",
    [
        (None, 16 * 1024, [b"200"]),
        (None, 16 * 1024 + 1, [b"400"]),
        # A first request on the connection leaves the relay a larger buffer,
        # so more of the long header is parsed before the rest comes.
        (16000, 30000, [b"200", b"400"]),
    ],
)
def test_header_limit_holds_however_the_reads_split_the_header(relay, before, size, statuses):
    """The header limit counts the whole header. Field lines parsed from an
    earlier read used to escape it, so a header of up to twice the limit,
    split just so, got an answer."""
    header = header_of(size)
    cut = header.rfind(b"\r\n", 0, 16 * 1024 - 200) + 2
    with socket.create_connection(("127.0.0.1", relay.port), timeout=20) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if before:
            sock.sendall(header_of(before))
            time.sleep(0.3)
        sock.sendall(header[:cut])
        time.sleep(0.3)  # the relay reads and parses the first part alone
        sock.sendall(header[cut:])
        sock.shutdown(socket.SHUT_WR)
        reply = read_to_end(sock)
    assert re.findall(rb"HTTP/1\.1 (\d{3}) ", reply) == statuses, reply[:200]
    assert_relay_works(relay)
    wait_idle(relay)


HEAD_PATHS = ["/healthz", "/metrics", "/nothing", "/blobs/xyz", "/ws"]


def test_head_answers_have_no_body_and_keep_the_connection_in_step(relay):
    """A body after a HEAD answer would be read as the start of the next
    answer on the same connection."""
    asks = b"".join(f"HEAD {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode() for path in HEAD_PATHS)
    with socket.create_connection(("127.0.0.1", relay.port), timeout=20) as sock:
        sock.sendall(asks + b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        rest = read_to_end(sock)
    for path in HEAD_PATHS:
        assert rest.startswith(b"HTTP/1.1 "), path
        header, rest = rest.split(b"\r\n\r\n", 1)
        status, body, _ = request(relay, "GET", path)
        assert int(header.split(b" ")[1]) == status, path
        if path != "/metrics":  # its figures change between the two asks
            assert f"\r\nContent-Length: {len(body)}".encode() in header, path
    assert rest.startswith(b"HTTP/1.1 200 OK\r\n")
    assert rest.endswith(b"\r\n\r\nok\n")


# --- Protocol violations by a member ----------------------------------------

# (what the member sends after its hello, the close code it earns)
VIOLATIONS = {
    "reserved opcode": (client_frame(3, b"abc"), 1002),
    "unmasked frame": (bytes([0x82, 3]) + b"abc", 1002),
    "reserved bit set": (bytes([0xC2]) + client_frame(2, b"ab")[1:], 1002),
    "continuation without a start": (client_frame(0, b"abc"), 1002),
    "ping longer than 125 bytes": (client_frame(OP_PING, b"p" * 200), 1002),
    "fragmented ping": (client_frame(OP_PING, b"p", fin=False), 1002),
    "close with an invalid code": (client_frame(OP_CLOSE, struct.pack(">H", 999)), 1002),
    "text that is not UTF-8": (client_frame(1, b"\xff\xfe"), 1007),
    "length of 2**62 bytes": (bytes([0x82, 0xFF]) + struct.pack(">Q", 1 << 62) + b"mask", 1009),
    "message over 16 MiB": (bytes([0x82, 0xFF]) + struct.pack(">Q", 17 << 20) + b"mask", 1009),
}


@pytest.mark.parametrize("data,code", VIOLATIONS.values(), ids=VIOLATIONS.keys())
def test_protocol_violation_closes_only_the_violator(relay, data, code):
    a, b = join(relay, "r", seed=1), join(relay, "r", seed=2)
    bad = RawMember(relay, "r", seed=3)
    wait_members(relay, 3)
    bad.sock.sendall(data)
    opcodes, got = bad.wait_closed()
    assert (opcodes, got) == ([OP_CLOSE], code)
    bad.close()
    wait_members(relay, 2)
    a.send(frame(0, b"after"))
    assert recv_all(b, 1) == [frame(0, b"after")]
    assert metrics(relay)["tavrin_relay_frames_out_total"] == 1


def test_member_that_keeps_its_socket_after_the_close_is_let_go(relay_factory):
    # It answers the relay's close frame with silence and never closes its
    # end, so the relay's own timer has to end the connection.
    process = relay_factory(idle_timeout=2)
    bad = RawMember(process, "r", seed=3)
    wait_members(process, 1)
    bad.send(OP_CLOSE, struct.pack(">H", 1000))
    assert bad.wait_closed() == ([OP_CLOSE], 1000)
    wait_members(process, 0)
    wait_idle(process)


def test_text_after_the_hello_is_ignored(relay):
    a, b = join(relay, "r", seed=1), join(relay, "r", seed=2)
    wait_members(relay, 2)
    for text in ("a second hello?", hello_text("elsewhere", seed=1), "x" * 100_000):
        a.send(text)
    a.send(frame(0, b"binary"))
    assert recv_all(b, 1) == [frame(0, b"binary")]
    assert refused(relay, "text") == 3
    assert metrics(relay)["tavrin_relay_members"] == 2


# --- Churn ------------------------------------------------------------------


def tcp_churn(relay, count):
    """Connections that end in every way a careless client ends one."""
    for i in range(count):
        sock = socket.create_connection(("127.0.0.1", relay.port), timeout=20)
        if i % 4 == 1:
            sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")  # half a request
        elif i % 4 == 2:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # reset
        elif i % 4 == 3:
            sock.sendall(b"GET /healthz HTTP/1.1\r\n\r\n")  # never reads the answer
        sock.close()


def member_churn(relay, count, room="churn"):
    """Members that join and go: politely, abruptly, or before their hello."""
    for i in range(count):
        if i % 3 == 0:
            with connect(relay.ws_url, proxy=None, compression=None, open_timeout=10,
                         close_timeout=5) as ws:
                ws.send(hello_text(room, seed=i))
                ws.send(frame(0, b"churn %d" % i))
        elif i % 3 == 1:
            member = RawMember(relay, room, seed=i)
            member.send(2, frame(0, b"churn"))
            member.close()
        else:
            RawMember(relay, room, seed=i, hello=False).close()


def test_connect_churn_leaves_nothing_behind(relay):
    watcher = join(relay, "churn", seed=10_000)
    wait_members(relay, 1)
    tcp_churn(relay, 2000)
    member_churn(relay, 300)
    watcher.close()
    wait_idle(relay)
    assert refused(relay, "hello_missing") == 100  # those that never sent their hello
    assert_relay_works(relay)


# --- Stalls -----------------------------------------------------------------


def trickle_until_closed(sock, data, timeout=30.0):
    """Sends `data` a byte at a time until the relay closes the connection;
    fails if all of it went out or the relay held on longer than `timeout`."""
    sock.settimeout(0.05)
    deadline = time.monotonic() + timeout
    for byte in data:
        assert time.monotonic() < deadline, "the relay never closed the connection"
        try:
            if sock.recv(4096) == b"":
                return
        except TimeoutError:
            pass
        except ConnectionResetError:
            return
        try:
            sock.send(bytes([byte]))
        except (BrokenPipeError, ConnectionResetError):
            return
    raise AssertionError("the whole of it was sent without the relay closing")


def test_trickled_http_request_is_cut_at_the_handshake_timeout(relay_factory):
    process = relay_factory(handshake_timeout=1)
    request_bytes = upgrade_request(process.port, "dGhlIHNhbXBsZSBub25jZQ==")[:-2]
    request_bytes += b"".join(b"X-Slow-%d: %s\r\n" % (i, b"z" * 20) for i in range(100))
    with socket.create_connection(("127.0.0.1", process.port), timeout=20) as sock:
        trickle_until_closed(sock, request_bytes)
    wait_until(lambda: "no request within the handshake timeout" in process.log_text(),
               what="the log line")
    wait_idle(process)
    assert_relay_works(process)


def test_trickled_hello_is_cut_at_the_handshake_timeout(relay_factory):
    process = relay_factory(handshake_timeout=1)
    slow = RawMember(process, "r", hello=False)
    hello = client_frame(1, hello_text("r", seed=1, padding="p" * 1000).encode())
    trickle_until_closed(slow.sock, hello)
    wait_until(lambda: "closed before its hello (handshake timeout)" in process.log_text(),
               what="the log line")
    assert refused(process, "hello_missing") == 1
    wait_idle(process)


def test_member_that_ignores_pings_is_closed_at_the_idle_timeout(relay_factory):
    process = relay_factory(idle_timeout=2)
    silent = RawMember(process, "r", seed=1)
    polite = join(process, "r", seed=2)  # answers pings by itself
    wait_members(process, 2)
    opcodes, _ = silent.wait_closed()
    assert OP_PING in opcodes  # it was asked before it was dropped
    wait_members(process, 1)
    wait_until(lambda: "left room \"r\" after 0 frames (idle timeout)" in process.log_text(),
               what="the log line")
    # Another idle period on, the member that answers pings is still there.
    time.sleep(2.5)
    newcomer = join(process, "r", seed=3)
    wait_members(process, 2)
    newcomer.send(frame(0, b"still here?"))
    assert recv_all(polite, 1) == [frame(0, b"still here?")]


# --- Limits -----------------------------------------------------------------


def test_connection_limit_refuses_the_extra_connection_only(relay_factory):
    process = relay_factory(max_connections=3)
    a, b = join(process, "r", seed=1), join(process, "r", seed=2)
    holder = socket.create_connection(("127.0.0.1", process.port), timeout=20)  # the third
    with socket.create_connection(("127.0.0.1", process.port), timeout=20) as extra:
        extra.sendall(upgrade_request(process.port, "dGhlIHNhbXBsZSBub25jZQ=="))
        try:
            assert read_to_end(extra) == b""
        except ConnectionResetError:
            pass
    wait_until(lambda: "connection limit 3 reached" in process.log_text(), what="the log line")
    a.send(frame(0, b"unaffected"))
    assert recv_all(b, 1) == [frame(0, b"unaffected")]
    holder.close()

    def scrape():
        try:
            return metrics(process)
        except OSError:  # refused while the holder's slot is not yet free
            return None

    m = wait_until(scrape, what="a free slot")
    assert m['tavrin_relay_refused_total{reason="connections"}'] >= 1
    assert m["tavrin_relay_members"] == 2


def test_room_limit_refuses_a_new_room_and_makes_way_by_evicting_an_idle_one(relay_factory):
    process = relay_factory(max_rooms=2, env={"TAVRIN_RELAY_ADMIN_TOKEN": TOKEN})

    def listed():
        status, body, _ = request(process, "GET", "/admin/rooms",
                                  headers={"Authorization": "Bearer " + TOKEN})
        assert status == 200
        return [room["name"] for room in json.loads(body)["rooms"]]

    a = join(process, "a", seed=1)
    b = join(process, "b", seed=2)
    wait_members(process, 2)
    c = join(process, "c", seed=3)
    assert close_frame(c) == (1013, "room limit reached")
    assert refused(process, "rooms") == 1
    a2 = join(process, "a", seed=4)  # an existing room takes more members
    wait_members(process, 3)

    # A room whose members reported something is kept when they leave, but
    # gives way to a new room at the limit.
    b.send(struct.pack(">BQ", 4, 12345))
    wait_until(lambda: metrics(process)["tavrin_relay_notices_total"] == 1, what="the notice")
    b.close()
    wait_members(process, 2)
    assert listed() == ["a", "b"]
    c = join(process, "c", seed=3)
    wait_members(process, 3)
    assert listed() == ["a", "c"]
    a.send(frame(0, b"a still works"))
    assert recv_all(a2, 1) == [frame(0, b"a still works")]
    assert refused(process, "rooms") == 1


def test_member_limit_refuses_the_extra_member_only(relay_factory):
    process = relay_factory(max_members=2)
    a, b = join(process, "r", seed=1), join(process, "r", seed=2)
    wait_members(process, 2)
    extra = join(process, "r", seed=3)
    assert close_frame(extra) == (1013, "room is full")
    assert refused(process, "members") == 1
    other = join(process, "s", seed=4)
    wait_members(process, 3)
    a.send(frame(0, b"full room works"))
    assert recv_all(b, 1) == [frame(0, b"full room works")]
    # A seat that comes free can be taken.
    b.close()
    wait_members(process, 2)
    late = join(process, "r", seed=3)
    wait_members(process, 3)
    a.send(frame(0, b"to the late one"))
    assert recv_all(late, 1) == [frame(0, b"to the late one")]
    with pytest.raises(TimeoutError):
        other.recv(timeout=0.2)


# --- Memory -----------------------------------------------------------------


def test_memory_stays_bounded_across_rounds_of_churn(relay_factory):
    process = relay_factory(env={"TAVRIN_RELAY_ADMIN_TOKEN": TOKEN})

    def one_round():
        tcp_churn(process, 300)
        member_churn(process, 60)
        # A member whose queue fills and is dropped with frames still queued,
        # a sender that reports notices, garbage and refused frames.
        slow = RawMember(process, "load", seed=1, rcvbuf=4096)
        sender = join(process, "load", seed=2)
        wait_members(process, 2)
        for seq in range(1500):
            sender.send(frame(0, seq.to_bytes(4, "big") * 1024))
        for escalation_id in range(50):
            sender.send(struct.pack(">BBQ", 6, 1, escalation_id))
        sender.send(b"x" * 20000)
        sender.send("text")
        with socket.create_connection(("127.0.0.1", process.port), timeout=20) as sock:
            sock.sendall(GARBAGE["oversized header"])
            read_to_end(sock)
        slow.close()
        sender.close()
        wait_idle(process, rooms=1)

    for _ in range(3):  # warm-up: allocator pools and buffers reach their size
        one_round()
    base = rss_kib(process.proc.pid)
    for _ in range(10):
        one_round()
    grown = rss_kib(process.proc.pid)
    assert grown <= base + max(base, 50 * 1024), f"RSS went from {base} KiB to {grown} KiB"
    assert metrics(process)["tavrin_relay_dropped_frames_total"] > 0
    assert_relay_works(process)


# Notices about 5000 invented ids of every kind, more than a room keeps.
FLOOD_NOTICES = [
    notice
    for i in range(5000)
    for notice in (struct.pack(">BQ", 4, i), struct.pack(">BBQ", 6, 1, i), struct.pack(">BQ", 7, i))
]
FLOOD = b"".join(client_frame(2, notice) for notice in FLOOD_NOTICES)


def flood_room(relay, name, seed):
    """Floods a room from a member that then leaves; the notices recorded."""
    before = metrics(relay)["tavrin_relay_notices_total"]
    member = RawMember(relay, name, seed=seed)
    member.sock.sendall(FLOOD)
    member.send(OP_CLOSE, struct.pack(">H", 1000))
    member.wait_closed()  # the relay has read everything before the close
    member.close()
    return metrics(relay)["tavrin_relay_notices_total"] - before


def admin_rooms(relay):
    status, body, _ = request(relay, "GET", "/admin/rooms",
                              headers={"Authorization": "Bearer " + TOKEN})
    assert status == 200
    return {room["name"]: room for room in json.loads(body)["rooms"]}


def records(room):
    return len(room["convicted"]) + len(room["escalations"]) + len(room["groundings"])


def test_notice_floods_across_rooms_do_not_grow_memory_without_bound(relay_factory):
    # Each flooded room is left without members and stays behind for what it
    # recorded. Every member here is one client (one address): its share of
    # records is lifted so that the bound on all rooms together is reached
    # (test_relay_shares.py holds the share).
    process = relay_factory(max_notices_per_client=10**6, env={"TAVRIN_RELAY_ADMIN_TOKEN": TOKEN})
    flooded = []  # (room, notices recorded for it)

    def flood_next():
        name = f"flood-{len(flooded)}"
        flooded.append((name, flood_room(process, name, seed=len(flooded))))

    for _ in range(12):  # warm-up
        flood_next()
    base = rss_kib(process.proc.pid)
    for _ in range(48):
        flood_next()
    grown = rss_kib(process.proc.pid)
    assert grown < 2 * base, f"RSS went from {base} KiB to {grown} KiB"

    # Rooms flooded long ago gave their records up; the latest room kept as
    # many as the first one did when nothing else was held.
    rooms = admin_rooms(process)
    assert len(rooms) < len(flooded)
    (_, first), (last_name, last) = flooded[0], flooded[-1]
    assert first > 0 and last == first
    assert records(rooms[last_name]) == last
    assert_relay_works(process)


def test_records_past_the_bound_are_refused_while_their_rooms_are_in_use(relay_factory):
    # One client's share of records lifted, as above.
    process = relay_factory(max_notices_per_client=10**6, env={"TAVRIN_RELAY_ADMIN_TOKEN": TOKEN})
    # A member that stays keeps each room in use, so no room's records can
    # give way to another's.
    names = [f"busy-{n}" for n in range(8)]
    stayers = [join(process, name, seed=100 + n) for n, name in enumerate(names)]
    wait_members(process, len(names))
    recorded = [flood_room(process, name, seed=n) for n, name in enumerate(names)]

    assert recorded[0] > 0
    assert recorded[-1] < recorded[0]
    m = metrics(process)
    sent = len(names) * len(FLOOD_NOTICES)
    assert m['tavrin_relay_refused_total{reason="notice"}'] == sent - sum(recorded)
    rooms = admin_rooms(process)
    assert [records(rooms[name]) for name in names] == recorded

    # At the bound, another report of a node already recorded still counts;
    # a node not yet recorded does not.
    refused_before = m['tavrin_relay_refused_total{reason="notice"}']
    frames_before = m["tavrin_relay_frames_in_total"]
    stayers[0].send(struct.pack(">BQ", 4, 0))
    stayers[0].send(struct.pack(">BQ", 4, 2**64 - 1))
    wait_until(lambda: metrics(process)["tavrin_relay_frames_in_total"] == frames_before + 2,
               what="both notices read")
    m = metrics(process)
    assert m['tavrin_relay_refused_total{reason="notice"}'] == refused_before + 1
    convicted = {c["node_id"]: c["reports"] for c in admin_rooms(process)["busy-0"]["convicted"]}
    assert convicted[0] == 2
    assert 2**64 - 1 not in convicted
