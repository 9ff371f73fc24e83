"""put + get round trip of offloaded values through tavrin_swarm.Blackboard
against the local blob stores: tavrin-relay's and nginx (WebDAV PUT), plain
and sealed.

The sealed run costs what the plain one does plus sealing and opening (and
hashing the 40 extra bytes), so their difference is the share spent on
sealing; the rest is the wire, the store and hashing.

    python bench/blob_roundtrip.py
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

from tavrin_swarm import Blackboard
from tavrin_swarm.cli import embedded_relay

CONF = """
daemon off; master_process off; worker_processes 1;
pid {tmp}/nginx.pid; error_log {tmp}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {tmp}/body; proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi; uwsgi_temp_path {tmp}/uwsgi; scgi_temp_path {tmp}/scgi;
    client_max_body_size 100m;
    server {{
        listen 127.0.0.1:{port};
        root {tmp}/store;
        location / {{ dav_methods PUT; create_full_put_path on; }}
    }}
}}
"""

SIZES = [("16KB", 16 << 10), ("1MB", 1 << 20), ("16MB", 16 << 20)]


def start_nginx(tmp):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    (tmp / "store").mkdir()
    (tmp / "nginx.conf").write_text(CONF.format(tmp=tmp, port=port))
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    proc = subprocess.Popen([nginx, "-p", str(tmp), "-e", str(tmp / "error.log"), "-c", str(tmp / "nginx.conf")])
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, f"http://127.0.0.1:{port}/blobs"
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise SystemExit("nginx did not start")


def best_round_trip(bb, value, reps):
    """Best put and get times (seconds) over `reps` distinct values."""
    best_put = best_get = float("inf")
    for i in range(reps):
        v = value[:-8] + f"{i:08d}"  # a new blob each time
        t0 = time.perf_counter()
        bb.put("k", v)
        t1 = time.perf_counter()
        got = bb.get("k")
        t2 = time.perf_counter()
        assert got == [v]
        best_put, best_get = min(best_put, t1 - t0), min(best_get, t2 - t1)
    return best_put, best_get


def measure(store, url):
    plain = Blackboard(r2_url=url)
    sealed = Blackboard(r2_url=url, seal_secret="bench-secret")
    print(f"{store}")
    print(f"{'size':<6} {'plain put':>10} {'plain get':>10} {'sealed put':>11} {'sealed get':>11}"
          f" {'seal share':>11}   (MB/s)")
    for name, size in SIZES:
        value = "x" * size
        reps = 20 if size < (1 << 20) else 5
        pp, pg = best_round_trip(plain, value, reps)
        sp, sg = best_round_trip(sealed, value, reps)
        mb = size / 1e6
        share = max(0.0, ((sp + sg) - (pp + pg)) / (sp + sg))
        print(f"{name:<6} {mb / pp:10.0f} {mb / pg:10.0f} {mb / sp:11.0f} {mb / sg:11.0f} {share:10.0%}")


def main():
    with tempfile.TemporaryDirectory() as d:
        # The relay installed with the package, started as the demo starts it.
        with embedded_relay(os.path.join(d, "relay-data")) as (http_base, _):
            measure("tavrin-relay", f"{http_base}/blobs")
    with tempfile.TemporaryDirectory() as d:
        proc, url = start_nginx(Path(d))
        try:
            measure("nginx", url)
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
