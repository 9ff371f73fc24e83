"""What admin event streams that never read cost a relay: one tavrin-relay on
loopback sent --records escalation notices (spread over rooms of 4,096 each, by
members of one address that proved their keys where the relay asks), of
which it prints how many it kept,
then --streams clients that open /admin/events with a small receive buffer
and never read. Prints the size of one event and the relay's resident memory
before the streams, at its peak over --seconds seconds, and at the end, with
the number of streams the relay still holds open.

    python bench/event_streams.py [--records 16000] [--streams 50] [--seconds 20]

The tavrin-relay binary is taken from TAVRIN_RELAY_BIN, else PATH, else the
newest build/*/relay/tavrin-relay; run it once with each binary to compare.
"""

import argparse
import socket
import struct
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(REPO / "tests"), str(REPO / "tests" / "relay")]

from conftest import RelayProcess  # noqa: E402
from relay_support import OP_BINARY, RawMember, metrics, rss_kib, wait_until  # noqa: E402

TOKEN = "bench-admin-token"
PER_ROOM = 4096


def open_stream(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    sock.sendall((f"GET /admin/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  f"Authorization: Bearer {TOKEN}\r\n\r\n").encode())
    return sock


def first_event_bytes(port):
    sock = open_stream(port)
    sock.settimeout(60)
    data = b""
    while b"\ndata: " not in data or not data.endswith(b"\r\n"):
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        data += chunk
        if data.count(b"\n\n") >= 1 and b"data: " in data:
            break
    sock.close()
    return len(data)


def still_open(sock):
    """Whether the relay still holds the stream: what it sent is read and
    thrown away, up to its end if it closed the stream."""
    sock.setblocking(False)
    try:
        while sock.recv(1 << 20):
            pass
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--records", type=int, default=16000)
    parser.add_argument("--streams", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=20.0)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        relay = RelayProcess(Path(tmp) / "relay", env={"TAVRIN_RELAY_ADMIN_TOKEN": TOKEN}).start()
        members, streams = [], []
        try:
            rooms = (args.records + PER_ROOM - 1) // PER_ROOM
            members = [RawMember(relay, f"room{r}", seed=r) for r in range(rooms)]
            wait_until(lambda: metrics(relay)["tavrin_relay_members"] == rooms, what="the members")
            for i in range(args.records):
                members[i // PER_ROOM].send(OP_BINARY, struct.pack(">BBQ", 6, 1, 1000 + i))
            # Every notice read; a relay that bounds one client's records
            # keeps fewer than were sent.
            wait_until(lambda: metrics(relay)["tavrin_relay_frames_in_total"] >= args.records,
                       timeout=120, what="the notices")
            kept = metrics(relay)["tavrin_relay_notices_total"]
            event = first_event_bytes(relay.port)
            before = rss_kib(relay.proc.pid)
            streams = [open_stream(relay.port) for _ in range(args.streams)]
            peak, deadline = before, time.monotonic() + args.seconds
            while time.monotonic() < deadline:
                peak = max(peak, rss_kib(relay.proc.pid))
                time.sleep(0.25)
            end = rss_kib(relay.proc.pid)
            held = sum(1 for s in streams if still_open(s))
            print(f"{args.records} escalation notices from one client to {rooms} rooms: {kept} "
                  f"records kept; one event {event / 1024:.0f} KiB")
            print(f"{args.streams} non-reading event streams over {args.seconds:.0f} s: RSS "
                  f"{before / 1024:.0f} MiB before, peak {peak / 1024:.0f} MiB, "
                  f"end {end / 1024:.0f} MiB; {held} streams still open")
        finally:
            for s in streams:
                s.close()
            for m in members:
                m.close()
            relay.stop()


if __name__ == "__main__":
    main()
