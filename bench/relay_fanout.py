"""Fan-out through tavrin-relay compared with a minimal relay written with the
`websockets` package: one sender and 63 receivers in one room, 4 KB binary
frames.

Two kinds of run per relay, each on a freshly started relay process:

- saturating: the sender writes as fast as the relay reads, which measures
  delivered frames per second (summed over receivers);
- paced: the sender keeps a fixed rate that both relays can carry, which
  measures delivery latency without queueing behind an overload.

For each run the script reports delivered frames/s, the share of the frames
that arrived, p50/p99 latency from the sender's time stamp to the receiver's
read, the relay's CPU seconds (utime + stime from /proc/<pid>/stat) with the
share of them spent in the kernel, its CPU share of the run's wall time, its
peak RSS (VmHWM) and the CPU seconds the clients spent. The clients are
written to cost as little as possible, so that the relay is what is
measured: raw sockets, a hand-rolled WebSocket framing with a zero mask, and
receivers spread over several processes that only split the stream into
frames and, in the saturating run, let data gather between reads. On a
machine with few cores the clients still compete with the relay for CPU: a
relay CPU share well under 100% in the saturating run means the clients, not
the relay, set the pace, and the relay's CPU per delivered frame is then the
fairer comparison.

    python bench/relay_fanout.py [--frames 5000] [--receivers 63] [--rate 500]
                                 [--baseline-bin OLD_TAVRIN_RELAY]
    python bench/relay_fanout.py --cluster 1,2,3

With --cluster, the same runs go through clusters of 1, 2 and 3 tavrin-relays
sharing one redis-server (started on a free loopback port), the sender on
the first relay and the receivers spread evenly over all, against one relay
without Redis; each line gives the CPU per delivered frame of every relay
and of Redis.

The tavrin-relay binary is taken from TAVRIN_RELAY_BIN, else PATH, else the
newest build/*/relay/tavrin-relay.
"""

import argparse
import array
import base64
import hashlib
import json
import multiprocessing
import os
import re
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tavrin_swarm import cli

REPO = Path(__file__).resolve().parent.parent
FRAME_KIND = 0x10  # a sealed state frame: forwarded as it is
TICK = os.sysconf("SC_CLK_TCK")

# The baseline: the relay a user would write with `websockets` in a few
# lines. A dict of rooms; every message goes to the other members.
PYTHON_RELAY = r'''
import asyncio, json
import websockets

rooms = {}

async def member(ws):
    hello = json.loads(await ws.recv())
    room = rooms.setdefault(hello["room"], set())
    room.add(ws)
    try:
        async for message in ws:
            websockets.broadcast([peer for peer in room if peer is not ws], message)
    finally:
        room.discard(ws)

async def serve():
    async with websockets.serve(member, "127.0.0.1", 0) as server:
        print("listening on", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

asyncio.run(serve())
'''


# --- relays ------------------------------------------------------------------

def find_relay_binary():
    """The command line's search order, then this checkout's newest build."""
    return cli.relay_binary(cli.newest_build(REPO))


class Relay:
    """A relay process whose log goes to a file; `port` once it listens."""

    def __init__(self, name, args, pattern, workdir):
        self.name = name
        self.log_path = workdir / f"{name}.log"
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            match = re.search(pattern, self.log_path.read_text(errors="replace"))
            if match:
                self.port = int(match.group(1))
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        self.stop()
        raise SystemExit(f"{name} did not start:\n{self.log_path.read_text(errors='replace')}")

    def cpu_seconds(self):
        """(user, system) CPU seconds so far."""
        # utime and stime are the 14th and 15th fields; counting starts after
        # the command name, which may hold blanks and ends at the last ")".
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) / TICK, int(fields[12]) / TICK

    def peak_rss_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        return float("nan")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_tavrin(binary, workdir, name="tavrin-relay", extra=()):
    return Relay(name, [
        binary, "--listen", "127.0.0.1:0", "--data-dir", str(workdir / "data"),
        # Receivers never write after their hello; a long idle time keeps the
        # relay from pinging them in the middle of a run.
        "--idle-timeout", "3600", *extra,
    ], r"listening on 127\.0\.0\.1:(\d+)", workdir)


def start_redis(workdir):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    redis = Relay("redis", [
        shutil.which("redis-server") or "redis-server", "--port", str(port), "--bind", "127.0.0.1",
        "--save", "", "--appendonly", "no", "--dir", str(workdir),
    ], r"port=(\d+)", workdir)
    redis.port = port
    return redis


def start_cluster(binary, workdir, count):
    """`count` tavrin-relays on one fresh Redis: (relays, redis)."""
    redis = start_redis(workdir)
    relays = []
    try:
        for i in range(count):
            d = workdir / f"relay-{i}"
            d.mkdir()
            relays.append(start_tavrin(binary, d, f"relay-{i}", [
                "--redis", f"redis://127.0.0.1:{redis.port}/0", "--relay-id", f"bench-{i}",
                "--data-dir", str(workdir / "shared-data")]))
        for r in relays:
            deadline = time.monotonic() + 20
            while relay_counter(r.port, "redis_up") != 1:
                if time.monotonic() > deadline:
                    raise SystemExit(f"{r.name} did not reach Redis")
                time.sleep(0.05)
    except BaseException:
        for r in relays:
            r.stop()
        redis.stop()
        raise
    return relays, redis


def start_python(workdir):
    return Relay("python-websockets", [sys.executable, "-c", PYTHON_RELAY],
                 r"listening on (\d+)", workdir)


def relay_counter(port, name):
    """A counter from tavrin-relay's /metrics; None from a relay without one."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        return None
    match = re.search(rb"^tavrin_relay_" + name.encode() + rb" (\d+)$", data, re.MULTILINE)
    return int(match.group(1)) if match else None


# --- a minimal WebSocket client ------------------------------------------------

def client_frame(opcode, payload):
    """One masked client frame. The mask key is zero, which leaves the payload
    as it is: the server unmasks all the same, the client saves the work."""
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, 0x80 | n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x80 | opcode, 0x80 | 127]) + n.to_bytes(8, "big")
    return head + b"\0\0\0\0" + payload


def hello(room, seed):
    pubkey = hashlib.sha256(b"bench-node-%d" % seed).digest()
    node = int.from_bytes(hashlib.sha256(pubkey).digest()[:8], "big")
    text = json.dumps({"api_key": "", "node_id": node, "pubkey": pubkey.hex(), "room": room,
                       "room_f": 1}, separators=(",", ":"), sort_keys=True)
    return client_frame(0x1, text.encode())


def ws_connect(port, room, seed):
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed during the WebSocket handshake")
        head += chunk
    status, _, rest = head.partition(b"\r\n\r\n")
    if b" 101 " not in status.split(b"\r\n")[0]:
        raise ConnectionError(status.split(b"\r\n")[0].decode(errors="replace"))
    if rest:
        raise ConnectionError("unexpected data after the handshake")
    sock.sendall(hello(room, seed))
    return sock


def process_cpu():
    t = os.times()
    return t.user + t.system


# --- receivers -------------------------------------------------------------------

class Stream:
    """The frames arriving on one receiver connection."""

    __slots__ = ("sock", "pending", "frames")

    def __init__(self, sock):
        self.sock = sock
        self.pending = bytearray()
        self.frames = 0

    def parse(self, now, latencies):
        """Counts the whole frames in `pending`, records each data frame's
        latency and answers pings; a partial frame stays for the next read."""
        buf = self.pending
        end = len(buf)
        i = 0
        frames = 0
        while end - i >= 2:
            n = buf[i + 1] & 0x7F
            h = 2
            if n == 126:
                if end - i < 4:
                    break
                n = (buf[i + 2] << 8) | buf[i + 3]
                h = 4
            elif n == 127:
                if end - i < 10:
                    break
                n = int.from_bytes(buf[i + 2:i + 10], "big")
                h = 10
            if end - i < h + n:
                break
            opcode = buf[i] & 0x0F
            if opcode == 0x2:
                frames += 1
                start = i + h + 5  # after the kind byte and the sequence number
                latencies.append(now - int.from_bytes(buf[start:start + 8], "big"))
            elif opcode == 0x9:
                self.sock.setblocking(True)
                self.sock.sendall(client_frame(0xA, bytes(buf[i + h:i + h + n])))
                self.sock.setblocking(False)
            elif opcode == 0x8:
                raise ConnectionError("the relay closed a receiver")
            i += h + n
        del buf[:i]
        self.frames += frames
        return frames


def receiver_main(members, room, expected, quiet_s, coalesce_s, conn):
    """One receiver process: connects its members, reports ready, then reads
    until every member has all frames, or the sender is done and nothing has
    arrived for `quiet_s` seconds. With `coalesce_s`, it naps that long after
    each busy round so that data gathers in the socket buffers and one read
    takes many frames: far fewer system calls per frame on the client side,
    at the price of that much added latency (for the saturating run only)."""
    streams = [Stream(ws_connect(port, room, seed)) for port, seed in members]
    sel = selectors.DefaultSelector()
    for st in streams:
        st.sock.setblocking(False)
        sel.register(st.sock, selectors.EVENT_READ, st)
    conn.send("ready")
    cpu0 = process_cpu()
    latencies = array.array("q")
    scratch = bytearray(1 << 20)
    view = memoryview(scratch)
    total = 0
    want = expected * len(streams)
    first = last = done_at = 0
    sender_done = False
    monotonic_ns = time.monotonic_ns
    while total < want:
        events = sel.select(timeout=0.2)
        now = monotonic_ns()
        for key, _ in events:
            st = key.data
            try:
                n = st.sock.recv_into(scratch)
            except BlockingIOError:
                continue
            if n == 0:
                raise ConnectionError("the relay closed a receiver")
            st.pending += view[:n]
            got = st.parse(now, latencies)
            if got:
                total += got
                first = first or now
                last = now
        if coalesce_s and events:
            time.sleep(coalesce_s)
        if not sender_done and conn.poll():
            conn.recv()
            sender_done = True
            done_at = monotonic_ns()
        if sender_done and monotonic_ns() - max(last, done_at) > quiet_s * 1e9:
            break
    conn.send({"frames": total, "first": first, "last": last, "cpu_s": process_cpu() - cpu0,
               "latencies": latencies.tobytes()})
    for st in streams:
        st.sock.close()


# --- sender ----------------------------------------------------------------------

def data_frame(seq, stamp, size):
    payload = bytes([FRAME_KIND]) + seq.to_bytes(4, "big") + stamp.to_bytes(8, "big")
    return client_frame(0x2, payload + b"\xa5" * (size - len(payload)))


def send_saturating(sock, frames, size, batch=16):
    """As fast as the relay takes them, `batch` frames to one write."""
    for start in range(0, frames, batch):
        now = time.monotonic_ns()
        sock.sendall(b"".join(data_frame(seq, now, size)
                              for seq in range(start, min(frames, start + batch))))


def send_paced(sock, frames, size, rate):
    """One frame every 1/rate seconds, on a fixed schedule."""
    t0 = time.monotonic()
    for seq in range(frames):
        delay = t0 + seq / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        sock.sendall(data_frame(seq, time.monotonic_ns(), size))


# --- one run -----------------------------------------------------------------------

def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def subscribers(redis_port, channel):
    """PUBSUB NUMSUB of one channel, over a bare socket."""
    args = [b"PUBSUB", b"NUMSUB", channel.encode()]
    cmd = b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a), a) for a in args)
    with socket.create_connection(("127.0.0.1", redis_port), timeout=5) as s:
        s.sendall(cmd)
        data = b""
        # *2, $len, the channel, :count
        while data.count(b"\r\n") < 4:
            data += s.recv(4096)
    return int(data.split(b"\r\n")[3][1:])


def run(relay, args, paced, others=(), redis=None):
    """One run. The sender is on `relay`; receivers are spread over it and
    `others` (relays of one cluster, sharing `redis`)."""
    room = "fanout"
    relays = [relay, *others]
    ctx = multiprocessing.get_context("fork")
    seeds = list(range(1, args.receivers + 1))
    members = [(relays[i % len(relays)].port, seed) for i, seed in enumerate(seeds)]
    groups = [members[i::args.procs] for i in range(args.procs)]
    workers = []
    for group in filter(None, groups):
        parent, child = ctx.Pipe()
        proc = ctx.Process(target=receiver_main,
                           args=(group, room, args.frames, args.quiet,
                                 0 if paced else args.coalesce_ms / 1000, child))
        proc.start()
        workers.append((proc, parent))
    for proc, pipe in workers:
        if not pipe.poll(30) or pipe.recv() != "ready":
            raise SystemExit(f"{relay.name}: a receiver process did not get ready")
    sender = ws_connect(relay.port, room, 0)
    if redis is not None:
        deadline = time.monotonic() + 20
        while subscribers(redis.port, "tavrin:room:" + room) < len(relays):
            if time.monotonic() > deadline:
                raise SystemExit("the relays did not all subscribe")
            time.sleep(0.05)
    # Let the last hellos land before the first frame goes out.
    time.sleep(0.5)

    watched = relays + ([redis] if redis is not None else [])
    cpu0 = [p.cpu_seconds() for p in watched]
    sender_cpu0 = process_cpu()
    dropped0 = [relay_counter(r.port, "dropped_frames_total") for r in relays]
    t0 = time.monotonic_ns()
    if paced:
        send_paced(sender, args.frames, args.size, args.rate)
    else:
        send_saturating(sender, args.frames, args.size)
    t_sent = time.monotonic_ns()
    sender_cpu = process_cpu() - sender_cpu0
    for _, pipe in workers:
        try:
            pipe.send("sender done")
        except (BrokenPipeError, ConnectionResetError):
            # It had every frame before the sender was done, reported and
            # left: its report is still in the pipe.
            pass
    results = []
    for proc, pipe in workers:
        # A receiver that lost its connection dies with a traceback instead
        # of reporting; don't wait for it for ever.
        while not pipe.poll(1.0):
            if not proc.is_alive():
                for other, _ in workers:
                    other.kill()
                raise SystemExit(f"{relay.name}: a receiver process failed")
        results.append(pipe.recv())
    cpu1 = [p.cpu_seconds() for p in watched]
    per_process = [(u1 - u0) + (s1 - s0) for (u0, s0), (u1, s1) in zip(cpu0, cpu1)]
    user, system = cpu1[0][0] - cpu0[0][0], cpu1[0][1] - cpu0[0][1]
    cpu = user + system
    dropped1 = [relay_counter(r.port, "dropped_frames_total") for r in relays]
    # Frames a relay never passed to Redis or never got from it: a relay that
    # fell behind, or a subscriber Redis cut off.
    cluster_lost = sum(relay_counter(r.port, "cluster_dropped_total") or 0 for r in relays)
    for proc, _ in workers:
        proc.join(timeout=10)
    sender.close()

    delivered = sum(r["frames"] for r in results)
    last = max((r["last"] for r in results if r["last"]), default=t_sent)
    latencies = array.array("q")
    for r in results:
        latencies.frombytes(r["latencies"])
    ordered = sorted(latencies)
    window = (last - t0) / 1e9
    return {
        "delivered": delivered,
        "expected": args.frames * args.receivers,
        "per_s": delivered / window if window > 0 else float("nan"),
        "send_per_s": args.frames / ((t_sent - t0) / 1e9),
        "p50_ms": percentile(ordered, 0.50) / 1e6,
        "p99_ms": percentile(ordered, 0.99) / 1e6,
        "cpu_s": cpu,
        "sys_share": system / cpu if cpu > 0 else float("nan"),
        "cpu_share": cpu / window if window > 0 else float("nan"),
        "rss_mib": relay.peak_rss_mib(),
        "clients_cpu_s": sender_cpu + sum(r["cpu_s"] for r in results),
        # Frames shed from full send queues, over every relay of the run.
        "dropped": None if None in dropped0 + dropped1 else sum(dropped1) - sum(dropped0),
        "cluster_lost": cluster_lost,
        # CPU seconds of each relay, then of Redis when there is one.
        "relay_cpu_s": per_process[:len(relays)],
        "redis_cpu_s": per_process[len(relays)] if redis is not None else None,
    }


def report(title, rows):
    print(title)
    print(f"  {'relay':<18} {'delivered/s':>12} {'arrived':>8} {'p50 ms':>8} {'p99 ms':>8} "
          f"{'CPU s':>6} {'in kernel':>9} {'CPU share':>9} {'peak RSS':>9} {'dropped':>8} {'sender/s':>9} "
          f"{'client CPU s':>12}")
    for name, r in rows:
        dropped = "-" if r["dropped"] is None else str(r["dropped"])
        print(f"  {name:<18} {r['per_s']:>12,.0f} {r['delivered'] / r['expected']:>8.1%} "
              f"{r['p50_ms']:>8.2f} {r['p99_ms']:>8.2f} {r['cpu_s']:>6.2f} {r['sys_share']:>9.0%} "
              f"{r['cpu_share']:>9.0%} {r['rss_mib']:>7.1f}MB {dropped:>8} "
              f"{r['send_per_s']:>9,.0f} {r['clients_cpu_s']:>12.2f}")
    p = dict(rows)["python-websockets"]
    per_frame_p = p["cpu_s"] / max(1, p["delivered"])
    for name, t in rows:
        if name == "python-websockets":
            continue
        per_frame_t = t["cpu_s"] / max(1, t["delivered"])
        print(f"  {name} / python: delivered/s x{t['per_s'] / p['per_s']:.2f}, "
              f"p50 latency x{t['p50_ms'] / p['p50_ms']:.2f}, "
              f"p99 latency x{t['p99_ms'] / p['p99_ms']:.2f}, "
              f"relay CPU per delivered frame x{per_frame_t / per_frame_p:.2f} "
              f"({per_frame_t * 1e6:.2f} vs {per_frame_p * 1e6:.2f} us), "
              f"peak RSS x{t['rss_mib'] / p['rss_mib']:.2f}")


def report_cluster(title, rows):
    """One line per cluster size: delivery and the CPU each process spent per
    delivered frame (summed over the cluster in the last column)."""
    print(title)
    print(f"  {'setup':<22} {'delivered/s':>12} {'arrived':>8} {'p50 ms':>8} {'p99 ms':>8} "
          f"{'CPU us/frame: each relay':>28} {'Redis':>7} {'all':>7} {'shed':>7} {'not via Redis':>13}")
    for name, r in rows:
        n = max(1, r["delivered"])
        each = " ".join(f"{c / n * 1e6:.2f}" for c in r["relay_cpu_s"])
        redis = "-" if r["redis_cpu_s"] is None else f"{r['redis_cpu_s'] / n * 1e6:.2f}"
        total = (sum(r["relay_cpu_s"]) + (r["redis_cpu_s"] or 0)) / n * 1e6
        print(f"  {name:<22} {r['per_s']:>12,.0f} {r['delivered'] / r['expected']:>8.1%} "
              f"{r['p50_ms']:>8.2f} {r['p99_ms']:>8.2f} {each:>28} {redis:>7} {total:>7.2f} "
              f"{'-' if r['dropped'] is None else r['dropped']:>7} {r['cluster_lost']:>13}")


def median_run(runs, key):
    """The run in the middle by `key`, reported whole so its figures agree."""
    return sorted(runs, key=lambda r: r[key])[len(runs) // 2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=5000,
                        help="frames the sender sends in the saturating run")
    parser.add_argument("--receivers", type=int, default=63)
    parser.add_argument("--size", type=int, default=4096, help="frame size in bytes")
    parser.add_argument("--rate", type=float, default=500.0,
                        help="frames per second of the paced run")
    parser.add_argument("--paced-frames", type=int, default=2000,
                        help="frames the sender sends in the paced run")
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs per relay and kind; the median run is reported")
    parser.add_argument("--procs", type=int, default=max(2, os.cpu_count() or 2),
                        help="receiver processes")
    parser.add_argument("--quiet", type=float, default=1.0,
                        help="seconds without a frame, after the sender is done, that end a run")
    parser.add_argument("--coalesce-ms", type=float, default=1.0,
                        help="receivers' nap between busy rounds in the saturating run")
    parser.add_argument("--only", choices=["saturating", "paced"], help="run only one kind")
    parser.add_argument("--baseline-bin",
                        help="another tavrin-relay binary (an older build) to run beside the two")
    parser.add_argument("--cluster", metavar="N,N,...",
                        help="instead: clusters of N tavrin-relays on one Redis, the receivers "
                             "spread over them, against one relay without Redis")
    args = parser.parse_args()
    if args.size < 13:
        parser.error("--size must leave room for the kind, sequence and time stamp (13 bytes)")

    binary = find_relay_binary()
    if not binary or not os.access(binary, os.X_OK):
        raise SystemExit("tavrin-relay not found: set TAVRIN_RELAY_BIN or build it")
    print(f"tavrin-relay: {binary}")
    print(f"{args.receivers} receivers in {args.procs} processes, one sender, "
          f"{args.size}-byte frames, {os.cpu_count()} CPUs, load average "
          f"{os.getloadavg()[0]:.2f}; median of {args.repeat} runs each")

    if args.cluster:
        cluster_main(args, binary)
        return
    relays = [("tavrin-relay", lambda w: start_tavrin(binary, w)),
              ("python-websockets", start_python)]
    if args.baseline_bin:
        relays.insert(1, ("tavrin-relay (base)",
                          lambda w: start_tavrin(args.baseline_bin, w, "tavrin-relay-base")))
    kinds = [k for k in ("saturating", "paced") if args.only in (None, k)]
    with tempfile.TemporaryDirectory() as d:
        for kind in kinds:
            paced = kind == "paced"
            run_args = argparse.Namespace(**vars(args))
            if paced:
                run_args.frames = args.paced_frames
            runs = {name: [] for name, _ in relays}
            # Alternating the relays spreads any load from elsewhere on the
            # machine over both.
            for i in range(args.repeat):
                for name, start in relays:
                    workdir = Path(d) / f"{kind}-{name.replace(' ', '-')}-{i}"
                    workdir.mkdir()
                    relay = start(workdir)
                    try:
                        runs[name].append(run(relay, run_args, paced))
                    finally:
                        relay.stop()
            key = "p99_ms" if paced else "per_s"
            rows = [(name, median_run(runs[name], key)) for name, _ in relays]
            title = (f"\nsaturating: {run_args.frames} frames, sender unpaced" if not paced else
                     f"\npaced: {run_args.frames} frames at {args.rate:g} frames/s "
                     f"({args.rate * args.receivers:,.0f} deliveries/s offered)")
            report(title, rows)
            for name, _ in relays:
                print(f"  {name} {key} of each run: "
                      + ", ".join(f"{r[key]:,.2f}" if paced else f"{r[key]:,.0f}"
                                  for r in runs[name]))


def cluster_main(args, binary):
    sizes = [int(n) for n in args.cluster.split(",")]
    setups = [("1 relay, no Redis", 0)] + [(f"{n} relay{'s' if n > 1 else ''} + Redis", n)
                                            for n in sizes]
    kinds = [k for k in ("saturating", "paced") if args.only in (None, k)]
    with tempfile.TemporaryDirectory() as d:
        for kind in kinds:
            paced = kind == "paced"
            run_args = argparse.Namespace(**vars(args))
            if paced:
                run_args.frames = args.paced_frames
            runs = {name: [] for name, _ in setups}
            for i in range(args.repeat):
                for name, count in setups:
                    workdir = Path(d) / f"{kind}-{count}-{i}"
                    workdir.mkdir()
                    if count == 0:
                        relay = start_tavrin(binary, workdir)
                        try:
                            runs[name].append(run(relay, run_args, paced))
                        finally:
                            relay.stop()
                        continue
                    relays, redis = start_cluster(binary, workdir, count)
                    try:
                        runs[name].append(run(relays[0], run_args, paced, relays[1:], redis))
                    finally:
                        for r in relays:
                            r.stop()
                        redis.stop()
            key = "p99_ms" if paced else "per_s"
            rows = [(name, median_run(runs[name], key)) for name, _ in setups]
            title = (f"\nsaturating: {run_args.frames} frames, sender unpaced, the sender on "
                     f"relay 0 and the receivers spread evenly" if not paced else
                     f"\npaced: {run_args.frames} frames at {args.rate:g} frames/s "
                     f"({args.rate * args.receivers:,.0f} deliveries/s offered)")
            report_cluster(title, rows)


if __name__ == "__main__":
    main()
