"""The L1 sync goals, measured side by side in one run on a loopback relay.

Every replica is a separate process (tests/python/sync_agent.py) in a sealed
room of a local tavrin-relay that also serves as the blob store; bytes are
the relay's own counters (/metrics): what replicas sent it (frames, blob
uploads) and what it delivered (frames forwarded to every other member,
blobs served). Scenarios:

1. per write: at each size in --keys, the --replicas replicas fill the room
   before they connect, each putting its share of the keys (a put costs
   time in proportion to the writer's store today, so one writer alone
   would take the better part of an hour for 100,000 keys), then join and
   merge; then single-key writes (40-byte values) by random replicas, and
   the bytes the relay delivered for each, less the idle rate over the same
   window, per receiving replica;
2. idle: relay bytes per second and replica while nothing changes, and at
   the largest size the CPU per replica (share of a core);
3. newcomer: at the largest size, the bytes moved for one more replica to
   join, against one compressed whole state (every entry's key, value and
   signature, deflated);
4. offline: at the largest size, one replica is stopped (SIGSTOP) until the
   relay drops it, --changes keys change, then it resumes: the bytes moved
   until it holds the room's root, against the bytes of the changed entries;
5. latency: at the largest size, replicas join until there are
   --latency-replicas, then write-reaches-all p50 and p99
   (bench/sync_convergence.py's trials);
6. fill: one writer's --fill-puts puts with --replicas replicas connected,
   seconds until every replica holds the writer's root (5,000 by default:
   20,000 puts alone take minutes while put is linear in the store).

    python bench/l1_goals.py [--keys 20000,100000] [--replicas 8]
        [--latency-replicas 32] [--fill-puts 5000] [--quick]

--quick scales everything down; the output says which sizes ran. Every wait
has a deadline; all processes are stopped at the end. The relay is
TAVRIN_RELAY_BIN or the newest build.
"""

import argparse
import os
import random
import shutil
import signal
import sys
import tempfile
import threading
import time
import zlib
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "tests" / "python"))
sys.path.insert(0, str(REPO / "tests"))

from conftest import start_relay  # noqa: E402
from shield_room import relay_counters  # noqa: E402
from sync_convergence import BEAT_MS, percentile, write_reaches_all  # noqa: E402
from sync_support import Agent, wait_until  # noqa: E402

from tavrin_swarm import cli  # noqa: E402

SECRET = "bench-secret"
ROOM = "goals"
SIGNATURE = 64  # bytes of an Ed25519 signature


def value40(i, round_):
    return f"{i:08d}-{round_:08d}-" + "v" * 22


class Moved:
    """The relay's byte counters: `sent`, what replicas sent it (frames and
    blob uploads), and `delivered`, what it gave replicas (frames forwarded
    to every other member, blobs served)."""

    def __init__(self, relay):
        c = relay_counters(relay)
        self.sent = c.get("bytes_in_total", 0) + c.get("blob_put_bytes_total", 0)
        self.delivered = c.get("bytes_out_total", 0) + c.get("blob_get_bytes_total", 0)

    def since(self, before, idle=None, seconds=0.0):
        """(sent, delivered) since `before`, less the idle rates over seconds."""
        sent, delivered = self.sent - before.sent, self.delivered - before.delivered
        if idle:
            sent -= idle[0] * seconds
            delivered -= idle[1] * seconds
        return sent, delivered


class Room:
    """A relay and its replicas; closes everything on exit."""

    def __init__(self, workdir, name, relay_flags=None):
        self.workdir = workdir / name
        self.workdir.mkdir(parents=True)
        self.relay = start_relay(self.workdir / "relay", **(relay_flags or {}))
        self.agents = []

    def agent(self, name):
        a = Agent(self.workdir, name, env={"TAVRIN_SYNC_MS": str(BEAT_MS)},
                  relay_url=self.relay.ws_url, seal_secret=SECRET, r2_url=self.relay.blob_url,
                  api_key="bench")
        self.agents.append(a)
        return a

    def close(self):
        for a in self.agents:
            try:
                os.kill(a.proc.pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
            a.close()
        self.relay.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def fill(writers, keys):
    """One put per key, the keys dealt round the writers, which put side by
    side; returns the seconds the puts took."""
    def share(j):
        for i in range(j, keys, len(writers)):
            writers[j].put(f"key/{i:06d}", value40(i, 0))

    t0 = time.monotonic()
    threads = [threading.Thread(target=share, args=(j,)) for j in range(len(writers))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - t0


def converge(agents, root, timeout, what):
    if not wait_until(lambda: all(a.root() == root for a in agents), timeout=timeout, interval=0.1):
        raise RuntimeError(f"{what}: no convergence in {timeout} s")


def idle_rate(relay, seconds):
    """(sent, delivered) bytes per second while nothing changes."""
    before, t0 = Moved(relay), time.monotonic()
    time.sleep(seconds)
    sent, delivered = Moved(relay).since(before)
    wall = time.monotonic() - t0
    return sent / wall, delivered / wall


def whole_state_deflated(keys):
    """One compressed whole state of the writer's fill: every entry's key,
    value and signature (random, as signatures are), deflated at level 6."""
    rng = random.Random(7)
    raw = bytearray()
    for i in range(keys):
        raw += f"key/{i:06d}".encode() + b"\0" + value40(i, 0).encode()
        raw += rng.randbytes(SIGNATURE)
    return len(zlib.compress(bytes(raw), 6))


def per_write(room, trials, idle, seconds=1.5):
    rng = random.Random(1)
    costs = []
    for t in range(trials):
        w = rng.choice(room.agents)
        before = Moved(room.relay)
        root = w.put(f"key/{rng.randrange(1000):06d}", value40(t, t + 1))
        t0 = time.monotonic()
        converge(room.agents, root, 60, "a single write")
        time.sleep(seconds)  # the summaries and any answers the write drew
        now = Moved(room.relay)
        costs.append((now.since(before)[1], now.since(before, idle, time.monotonic() - t0)[1]))
    return sorted(costs)


def sized_room(workdir, keys, args, largest):
    out = {"keys": keys}
    replicas = args.replicas
    flags = {"idle_timeout": 2} if largest else {}
    with Room(workdir, f"room-{keys}", flags) as room:
        members = [room.agent(f"r{i}") for i in range(replicas)]
        writer = members[0]
        out["fill_puts_s"] = fill(members, keys)
        t0 = time.monotonic()
        for a in members:
            a.connect(ROOM)
        # Every root equal, and every key there.
        if not wait_until(lambda: len({a.root() for a in members}) == 1
                          and len(writer.call("call", method="keys", args=["key/"])) == keys,
                          timeout=900, interval=0.2):
            raise RuntimeError(f"{replicas} replicas did not merge {keys} keys in 900 s")
        out["join_s"] = time.monotonic() - t0
        time.sleep(3.0)
        idle = idle_rate(room.relay, 10.0)
        out["idle_sent_per_s_each"] = idle[0] / replicas
        out["idle_delivered_per_s_each"] = idle[1] / replicas
        if not args.catchup_only:
            costs = per_write(room, args.trials, idle)
            raw, net = costs[len(costs) // 2]
            out["per_write_raw_per_receiver"] = raw / (replicas - 1)
            out["per_write_net_per_receiver"] = net / (replicas - 1)
            out["per_write_max_per_receiver"] = costs[-1][0] / (replicas - 1)
        if not largest:
            return out

        if not args.catchup_only:
            cpu0 = [a.call("cpu") for a in room.agents]
            t0 = time.monotonic()
            time.sleep(10.0)
            wall = time.monotonic() - t0
            cpu1 = [a.call("cpu") for a in room.agents]
            out["idle_cpu_share_max"] = max((b - a) / wall for a, b in zip(cpu0, cpu1))

        # A newcomer to the settled room.
        before = Moved(room.relay)
        late = room.agent("newcomer")
        want = writer.root()
        t0 = time.monotonic()
        late.connect(ROOM)
        converge([late], want, 600, "the newcomer")
        time.sleep(1.5)
        out["newcomer"] = Moved(room.relay).since(before, idle, time.monotonic() - t0)
        out["members"] = len(room.agents)
        out["whole_state_deflated"] = whole_state_deflated(keys)

        # A replica offline while keys change: stopped until the relay gives
        # its connection up (idle timeout 2 s), then resumed.
        away = members[-1]
        os.kill(away.proc.pid, signal.SIGSTOP)
        time.sleep(4.0)
        changed = 0
        for i in range(args.changes):
            k, v = f"key/{(i * 97) % keys:06d}", value40(i, 7)
            root = writer.put(k, v)
            changed += len(k) + len(v)
        present = [a for a in room.agents if a is not away]
        converge(present, root, 300, "the changes")
        time.sleep(1.5)
        before = Moved(room.relay)
        os.kill(away.proc.pid, signal.SIGCONT)
        t0 = time.monotonic()
        converge([away], root, 600, "the replica back from offline")
        out["offline_catchup_s"] = time.monotonic() - t0
        time.sleep(1.5)
        out["offline"] = Moved(room.relay).since(before, idle, time.monotonic() - t0)
        out["changed_entry_bytes"] = changed
        if args.catchup_only:
            return out

        # More replicas join, up to the latency room's size.
        extra = [room.agent(f"l{i}") for i in range(len(room.agents), args.latency_replicas)]
        for a in extra:
            a.connect(ROOM)
        group = room.agents[: args.latency_replicas]
        converge(group, root, 1800, f"{len(group)} replicas at {keys} keys")
        time.sleep(3.0)
        out["latency_replicas"] = len(group)
        out["latency_ms"] = write_reaches_all(group, args.latency_trials, random.Random(5))
    return out


def fill_online(workdir, puts, replicas):
    with Room(workdir, "fill") as room:
        agents = [room.agent(f"f{i}") for i in range(replicas)]
        for a in agents:
            a.connect(ROOM)
        time.sleep(2.0)
        t0 = time.monotonic()
        puts_s = fill(agents[:1], puts)
        converge(agents, agents[0].root(), 600, "the online fill")
        return time.monotonic() - t0, puts_s


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--keys", default="20000,100000")
    ap.add_argument("--replicas", type=int, default=8)
    ap.add_argument("--trials", type=int, default=10)
    ap.add_argument("--changes", type=int, default=1000)
    ap.add_argument("--fill-puts", type=int, default=5000)
    ap.add_argument("--latency-replicas", type=int, default=32)
    ap.add_argument("--latency-trials", type=int, default=40)
    ap.add_argument("--catchup-only", action="store_true",
                    help="only the fill, idle rate, newcomer and offline scenarios (at the "
                         "largest size), for measuring catch-up alone")
    ap.add_argument("--quick", action="store_true",
                    help="keys 2000,10000; 1000 online puts; 16 replicas for the latency")
    args = ap.parse_args()
    if args.quick:
        args.keys, args.fill_puts = "2000,10000", 1000
        args.latency_replicas, args.latency_trials = 16, 20
    if binary := cli.relay_binary(cli.newest_build(REPO)):
        os.environ.setdefault("TAVRIN_RELAY_BIN", binary)
    sizes = [int(x) for x in args.keys.split(",")]
    workdir = Path(tempfile.mkdtemp(prefix="tavrin-l1-goals-"))
    try:
        print(f"sealed room, relay blob store, beat {BEAT_MS} ms, {args.replicas} replicas")
        for keys in sizes:
            r = sized_room(workdir, keys, args, keys == max(sizes))
            print(f"{keys} keys: filled by {args.replicas} writers in {r['fill_puts_s']:.1f} s "
                  f"(put-bound), merged by all in {r['join_s']:.1f} s", flush=True)
            if "per_write_raw_per_receiver" in r:
                print(f"  per single-key write: {r['per_write_raw_per_receiver']:.0f} B "
                      f"delivered per receiving replica over the write's window, idle "
                      f"summaries included (median; max {r['per_write_max_per_receiver']:.0f} "
                      f"B), about {r['per_write_net_per_receiver']:.0f} B without them; "
                      f"goal <= 2048 B", flush=True)
            print(f"  idle: {r['idle_sent_per_s_each']:.0f} B/s sent and "
                  f"{r['idle_delivered_per_s_each']:.0f} B/s received per replica; "
                  f"goal <= 1024 B/s", flush=True)
            if "idle_cpu_share_max" in r:
                print(f"  idle CPU: at most {100 * r['idle_cpu_share_max']:.2f}% of a core per "
                      f"replica; goal <= 1%", flush=True)
            if "newcomer" not in r:
                continue
            whole, changed = r["whole_state_deflated"], r["changed_entry_bytes"]
            sent, delivered = r["newcomer"]
            print(f"  newcomer: {sent:.0f} B sent to the relay ({sent / whole:.2f}x one "
                  f"compressed whole state of {whole} B), {delivered:.0f} B delivered to "
                  f"the {r['members']} members ({delivered / whole:.2f}x); goal <= 2x",
                  flush=True)
            sent, delivered = r["offline"]
            print(f"  offline while {args.changes} keys changed: caught up in "
                  f"{r['offline_catchup_s']:.1f} s; {sent:.0f} B sent to the relay "
                  f"({sent / changed:.1f}x the {changed} B of changed entries), "
                  f"{delivered:.0f} B delivered ({delivered / changed:.1f}x); goal <= 10x",
                  flush=True)
            if "latency_ms" not in r:
                continue
            t = r["latency_ms"]
            print(f"  write reaches all, {r['latency_replicas']} replicas: "
                  f"p50 {percentile(t, 50):.1f} ms, p99 {percentile(t, 99):.1f} ms "
                  f"({percentile(t, 99) / BEAT_MS:.2f} beats); goal p50 <= 10 ms, "
                  f"p99 <= 2 beats", flush=True)
        if args.catchup_only:
            return
        total, puts_s = fill_online(workdir, args.fill_puts, args.replicas)
        print(f"online fill: {args.fill_puts} puts of one writer reach {args.replicas} replicas "
              f"in {total:.1f} s (the puts themselves {puts_s:.1f} s); goal <= 10 s for 20000",
              flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
