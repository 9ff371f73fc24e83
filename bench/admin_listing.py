"""What the operator's page costs with a crowded room: one tavrin-relay on
loopback with --members members in one room (bare sockets that only said
hello) and --escalations open escalations, then

- GET /admin/rooms: median and 90th-percentile time of --requests requests,
  and the size of the answer;
- /admin/events: time to the first event and its size;
- with chromium installed: the page in headless Chromium (loopback only),
  the time from loading the page and signing in to the first page of
  members shown, and the mean time of one full re-render of the page.

    python bench/admin_listing.py [--members 1000] [--escalations 200] [--requests 30]

The tavrin-relay binary is taken from TAVRIN_RELAY_BIN, else PATH, else the
newest build/*/relay/tavrin-relay.
"""

import argparse
import http.client
import statistics
import struct
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(REPO / "tests"), str(REPO / "tests" / "relay")]

from conftest import RelayProcess  # noqa: E402
from relay_support import OP_BINARY, RawMember, metrics, wait_until  # noqa: E402

TOKEN = "bench-admin-token"
ADMIN = {"Authorization": "Bearer " + TOKEN}


def timed_get(relay, path):
    conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=60)
    try:
        start = time.perf_counter()
        conn.request("GET", path, headers=ADMIN)
        resp = conn.getresponse()
        body = resp.read()
        assert resp.status == 200, resp.status
        return time.perf_counter() - start, len(body)
    finally:
        conn.close()


def first_event(relay):
    conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=60)
    try:
        start = time.perf_counter()
        conn.request("GET", "/admin/events", headers=ADMIN)
        resp = conn.getresponse()
        assert resp.status == 200, resp.status
        line = resp.fp.readline()
        while not line.startswith(b"data:"):
            line = resp.fp.readline()
        return time.perf_counter() - start, len(line)
    finally:
        conn.close()


def browser_figures(relay, workdir, members):
    try:
        from test_admin_page import DevTools, sign_in
    except ImportError as err:  # pytest is not installed
        return f"browser: skipped ({err})"
    import pytest

    try:
        browser = DevTools(workdir)
    except pytest.skip.Exception as skip:
        return f"browser: skipped ({skip})"
    try:
        start = time.perf_counter()
        sign_in(browser, relay, TOKEN)
        browser.wait("document.querySelectorAll('#members tbody tr').length > 0", "the members")
        shown = time.perf_counter() - start
        total = browser.js("document.getElementById('member-count').textContent")
        render_ms = browser.js("""(() => {
            const t = performance.now();
            for (let i = 0; i < 20; i++) render();
            return (performance.now() - t) / 20;
        })()""")
        return (f"browser: page load and sign-in to the first page of members {shown * 1000:.0f} ms "
                f"(room of {total.strip('()')} of {members}), one full re-render {render_ms:.1f} ms")
    finally:
        browser.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--members", type=int, default=1000)
    parser.add_argument("--escalations", type=int, default=200)
    parser.add_argument("--requests", type=int, default=30)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        relay = RelayProcess(Path(tmp) / "relay", env={"TAVRIN_RELAY_ADMIN_TOKEN": TOKEN},
                             max_members=args.members + 1).start()
        members = []
        try:
            for seed in range(args.members):
                members.append(RawMember(relay, "crowd", seed=seed))
            wait_until(lambda: metrics(relay)["tavrin_relay_members"] == args.members, timeout=120,
                       what="the members")
            for i in range(args.escalations):
                members[i % len(members)].send(OP_BINARY, struct.pack(">BBQ", 6, 1 + i % 4, 1000 + i))
            wait_until(lambda: metrics(relay)["tavrin_relay_notices_total"] == args.escalations,
                       what="the notices")

            times, size = [], 0
            for _ in range(args.requests):
                t, size = timed_get(relay, "/admin/rooms")
                times.append(t)
            times.sort()
            p90 = times[int(0.9 * (len(times) - 1))]
            print(f"{args.members} members, {args.escalations} escalations in one room")
            print(f"GET /admin/rooms: median {statistics.median(times) * 1000:.1f} ms, "
                  f"p90 {p90 * 1000:.1f} ms, {size / 1024:.0f} KiB")
            t, size = first_event(relay)
            print(f"/admin/events: first event after {t * 1000:.1f} ms, {size / 1024:.0f} KiB")
            print(browser_figures(relay, Path(tmp) / "browser", args.members))
        finally:
            for m in members:
                m.close()
            relay.stop()


if __name__ == "__main__":
    main()
