"""Offload of large values: put uploads them (sealed with a seal secret) to an
HTTP blob store, get brings them back. Each test that only needs a store runs
against two: Debian's nginx with WebDAV PUT, and tavrin-relay's own store, both
refusing uploads without the right key. Sealed blobs are opened with PyNaCl
and `cryptography`, not with our code.
"""

import hashlib
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest

from tavrin_swarm import MAX_PAYLOAD_BYTES, Blackboard

KEY = "test-store-key"
SECRET = "room-secret"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, error_log, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("nginx exited: " + (error_log.read_text() if error_log.exists() else ""))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nginx did not start listening")


NGINX_CONF = """
daemon off;
master_process off;
worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log;
events {{ worker_connections 64; }}
http {{
    log_format wire '$request_method $request_uri $status';
    access_log {tmp}/access.log wire;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    client_max_body_size 100m;
    merge_slashes off;
    map $http_x_tavrin_key $key_ok {{ default 0; "{key}" 1; }}
    map "$request_method:$key_ok" $refused {{ default 0; "PUT:0" 1; }}
    server {{
        listen 127.0.0.1:{port};
        root {tmp}/store;
        location / {{
            if ($refused) {{ return 403; }}
            dav_methods PUT;
            create_full_put_path on;
        }}
    }}
}}
"""


class Store:
    """nginx serving the store directory, with an access log of every request."""

    has_access_log = True

    def __init__(self, tmp, port):
        self.tmp = tmp
        self.url = f"http://127.0.0.1:{port}"

    def path(self, name):
        return self.tmp / "store" / "blobs" / name

    def files(self):
        d = self.tmp / "store" / "blobs"
        return sorted(p.name for p in d.iterdir()) if d.exists() else []

    def requests(self):
        # nginx logs a request only after its answer has gone out, so the
        # client can be done before the line is written: read until the log
        # has stopped growing.
        log = self.tmp / "access.log"
        lines = None
        deadline = time.monotonic() + 5
        while True:
            now = log.read_text().splitlines() if log.exists() else []
            if now == lines or time.monotonic() > deadline:
                return now
            lines = now
            time.sleep(0.1)

    def request_count(self):
        return len(self.requests())


class RelayStore:
    """tavrin-relay's blob store. It keeps no access log; its counter of
    accepted connections stands in for the request count, since every blob
    request of a replica comes on a connection of its own."""

    has_access_log = False

    def __init__(self, relay):
        self.relay = relay
        self.url = relay.http_url
        self._counter_reads = 0

    def path(self, name):
        return self.relay.data_dir / name

    def files(self):
        # Without the relay's record of who stored what (its blob quota).
        return sorted(n for n in os.listdir(self.relay.data_dir) if n != ".owners")

    def request_count(self):
        # Reading the counter is itself a connection, counted before it is
        # answered; earlier reads are subtracted too.
        self._counter_reads += 1
        conn = http.client.HTTPConnection("127.0.0.1", self.relay.port, timeout=20)
        try:
            conn.request("GET", "/metrics")
            text = conn.getresponse().read().decode()
        finally:
            conn.close()
        [line] = [row for row in text.splitlines()
                  if row.startswith("tavrin_relay_connections_accepted_total ")]
        return int(line.split()[1]) - self._counter_reads


@pytest.fixture(params=["nginx", "relay"])
def store(request):
    """Each store a test runs against; both accept uploads only with KEY."""
    return request.getfixturevalue(request.param + "_store")


@pytest.fixture
def relay_store(tmp_path, relay_factory):
    keys = tmp_path / "relay-keys.txt"
    keys.write_text(KEY + "\n")
    return RelayStore(relay_factory(api_keys_file=keys))


@pytest.fixture
def nginx_store(tmp_path):
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if nginx is None:
        if os.environ.get("CI"):
            pytest.fail("nginx is required in CI")
        pytest.skip("nginx is not installed")
    (tmp_path / "store").mkdir()
    port = free_port()
    conf = tmp_path / "nginx.conf"
    conf.write_text(NGINX_CONF.format(tmp=tmp_path, port=port, key=KEY))
    proc = subprocess.Popen([nginx, "-p", str(tmp_path), "-e", str(tmp_path / "error.log"), "-c", str(conf)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port, proc, tmp_path / "error.log")
        yield Store(tmp_path, port)
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def open_sealed(secret, blob):
    """Opens a sealed blob independently: HKDF-SHA256 and XChaCha20-Poly1305."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt

    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=b"tavrin-hkdf-salt-v1",
               info=b"::r2-blobs::" + (0).to_bytes(8, "big")).derive(secret.encode())
    return crypto_aead_xchacha20poly1305_ietf_decrypt(blob[24:], None, blob[:24], key)


def stored_text(path, key):
    """The text the log holds for `key`, read by a replica that cannot fetch."""
    return Blackboard(path=str(path)).get(key)


def ref_of(sha, size, sealed=False):
    return json.dumps({"sealed": sealed, "sha256": sha, "size": size, "type": "blob_ref"},
                      separators=(",", ":"))


def big(n, ch="v"):
    return ch * n


def test_limit_inline_and_offloaded(store, tmp_path):
    db = tmp_path / "a.tavrin"
    bb = Blackboard(path=str(db), api_key=KEY, r2_url=store.url + "/blobs")
    inline = big(MAX_PAYLOAD_BYTES, "i")
    bb.put("inline", inline)
    assert store.files() == []
    assert bb.get("inline") == [inline]

    value = "é" + big(15239, "o")  # 15241 UTF-8 bytes, not characters
    assert len(value.encode()) == 15241
    root = bb.put("big", value)
    sha = hashlib.sha256(value.encode()).hexdigest()
    assert store.files() == [sha]
    assert store.path(sha).read_bytes() == value.encode()
    assert stored_text(db, "big") == [ref_of(sha, 15241)]
    assert bb.get("big") == [value]
    assert bb.root() == root


def test_without_r2_url_the_limit_is_named():
    bb = Blackboard()
    before = bb.root()
    with pytest.raises(ValueError) as e:
        bb.put("k", big(15241))
    assert str(e.value) == "value 15241 bytes exceeds MAX_PAYLOAD_BYTES (15240); set r2_url to offload"
    assert bb.root() == before


def test_sealed_blob_opens_with_an_independent_implementation(store, tmp_path):
    db = tmp_path / "s.tavrin"
    bb = Blackboard(path=str(db), api_key=KEY, r2_url=store.url + "/blobs", seal_secret=SECRET)
    value = big(15241, "s")
    bb.put("k", value)
    [name] = store.files()
    blob = store.path(name).read_bytes()
    assert len(blob) == 15241 + 40
    assert name == hashlib.sha256(blob).hexdigest()
    assert open_sealed(SECRET, blob) == value.encode()
    assert stored_text(db, "k") == [ref_of(name, 15241, sealed=True)]
    assert bb.get("k") == [value]

    ref = ref_of(name, 15241, sealed=True)
    other = Blackboard(path=str(db), r2_url=store.url + "/blobs", seal_secret="another-secret")
    assert other.get("k") == [ref]
    no_secret = Blackboard(path=str(db), r2_url=store.url + "/blobs", seal_secret="")
    assert no_secret.get("k") == [ref]


def test_trailing_slashes_collapse(store):
    bb = Blackboard(api_key=KEY, r2_url=store.url + "/blobs///")
    value = big(20000)
    bb.put("k", value)
    sha = hashlib.sha256(value.encode()).hexdigest()
    assert store.files() == [sha]
    assert bb.get("k") == [value]
    assert store.request_count() == 2
    # nginx stores "blobs//name" as "blobs/name" too, so only its log shows
    # the slashes; the relay refuses a name with a slash in it outright.
    if store.has_access_log:
        assert store.requests() == [f"PUT /blobs/{sha} 201", f"GET /blobs/{sha} 200"]


def test_refused_upload_changes_nothing(store):
    bb = Blackboard(api_key="wrong-key", r2_url=store.url + "/blobs")
    before = bb.root()
    with pytest.raises(ValueError) as e:
        bb.put("k", big(20000))
    assert str(e.value) == "R2 offload failed: HTTP 403 Forbidden"
    assert bb.root() == before
    assert bb.get("k") == []
    assert store.files() == []


def test_unreachable_store_is_an_offload_error():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))  # bound, never listening: refused
        url = "http://127.0.0.1:%d" % s.getsockname()[1]
        bb = Blackboard(r2_url=url)
        with pytest.raises(ValueError) as e:
            bb.put("k", big(20000))
    assert str(e.value).startswith("R2 offload error: ")


def test_missing_or_tampered_blobs_leave_the_reference(store, tmp_path):
    db = tmp_path / "t.tavrin"
    bb = Blackboard(path=str(db), api_key=KEY, r2_url=store.url + "/blobs", seal_secret=SECRET)
    for key in ("gone", "short", "flipped"):
        bb.put(key, big(16000, key[0]))
    refs = {key: stored_text(db, key)[0] for key in ("gone", "short", "flipped")}
    names = {key: json.loads(ref)["sha256"] for key, ref in refs.items()}

    store.path(names["gone"]).unlink()
    store.path(names["short"]).write_bytes(store.path(names["short"]).read_bytes()[:39])
    blob = bytearray(store.path(names["flipped"]).read_bytes())
    blob[100] ^= 0x01
    store.path(names["flipped"]).write_bytes(bytes(blob))

    requests_before = store.request_count()
    for key, ref in refs.items():
        assert bb.get(key) == [ref], key
    # One fetch each, none of them retried.
    assert store.request_count() == requests_before + len(refs)
    if store.has_access_log:
        assert f"GET /blobs/{names['gone']} 404" in store.requests()


def test_values_that_only_look_like_references_make_no_request(store):
    bb = Blackboard(api_key=KEY, r2_url=store.url + "/blobs")
    texts = [
        json.dumps({"sealed": False, "sha256": 12345, "size": 1, "type": "blob_ref"}),
        ref_of("../" + "a" * 61, 1),
        ref_of("a" * 63, 1),
        ref_of("a" * 64 + "?x", 1),
    ]
    for i, text in enumerate(texts):
        bb.put(f"k{i}", text)
        assert bb.get(f"k{i}") == [text]
    assert store.request_count() == 0


def test_short_reference_written_by_put_is_fetched(store):
    # A value is not marked as offloaded in any other way than its text.
    writer = Blackboard(api_key=KEY, r2_url=store.url + "/blobs")
    value = big(15300, "w")
    writer.put("a", value)
    sha = hashlib.sha256(value.encode()).hexdigest()
    reader = Blackboard(r2_url=store.url + "/blobs/")
    reader.put("copy", ref_of(sha, len(value)))
    assert reader.get("copy") == [value]


class SilentServer:
    """Accepts connections and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.accepted = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self):
        self.sock.close()
        for c in self.accepted:
            c.close()


def test_hanging_fetch_times_out_without_blocking_other_threads(monkeypatch):
    monkeypatch.setenv("TAVRIN_HTTP_TIMEOUT_MS", "3000")
    server = SilentServer()
    try:
        bb = Blackboard(r2_url=server.url)
        ref = ref_of(hashlib.sha256(b"x").hexdigest(), 1)
        root = bb.put("k", ref)
        result = {}
        fetch = threading.Thread(target=lambda: result.setdefault("get", bb.get("k")))
        fetch.start()
        deadline = time.monotonic() + 10
        while not server.accepted and time.monotonic() < deadline:
            time.sleep(0.01)
        assert server.accepted, "the fetch never connected"
        # The fetch is now waiting on the silent server; the state is free.
        assert bb.root() == root
        assert fetch.is_alive()
        fetch.join(timeout=60)
        assert not fetch.is_alive()
        assert result["get"] == [ref]
    finally:
        server.close()


class EndlessServer:
    """Answers every request 200 with a body that never ends; counts what it sent."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.sent = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            chunk = b"10000\r\n" + b"x" * 0x10000 + b"\r\n"
            try:
                while self.sent < 1 << 30:
                    conn.sendall(chunk)
                    self.sent += 0x10000
            except OSError:
                return

    def close(self):
        self.sock.close()


def test_a_store_that_sends_more_than_the_blob_is_cut_off():
    server = EndlessServer()
    try:
        bb = Blackboard(r2_url=server.url)
        ref = ref_of(hashlib.sha256(b"x" * 20000).hexdigest(), 20000)
        bb.put("k", ref)
        assert bb.get("k") == [ref]
        server.thread.join(timeout=60)
        # Cut at the blob's length, not at the largest blob or the time limit.
        assert server.sent < 8 << 20
    finally:
        server.close()


@pytest.mark.parametrize("sealed", [False, True])
def test_put_refuses_what_get_could_not_fetch(relay_store, monkeypatch, sealed):
    limit = 20_000
    monkeypatch.setenv("TAVRIN_MAX_BLOB_BYTES", str(limit))
    seal = 40 if sealed else 0
    args = {"seal_secret": SECRET} if sealed else {}
    bb = Blackboard(api_key=KEY, r2_url=relay_store.url + "/blobs", **args)
    fits = big(limit - seal)
    bb.put("fits", fits)
    assert bb.get("fits") == [fits]
    before = bb.root()
    with pytest.raises(ValueError, match="TAVRIN_MAX_BLOB_BYTES") as info:
        bb.put("over", big(limit - seal + 1))
    assert str(limit) in str(info.value)
    assert bb.root() == before and bb.get("over") == []
    # A reader with a smaller limit says why instead of fetching.
    monkeypatch.setenv("TAVRIN_MAX_BLOB_BYTES", str(limit - seal - 1))
    with pytest.warns(RuntimeWarning, match="TAVRIN_MAX_BLOB_BYTES"):
        assert bb.get("fits") != [fits]


def test_the_largest_value_put_takes_comes_back(relay_store):
    # The store's default limit and the client's are the same 64 MiB.
    bb = Blackboard(api_key=KEY, r2_url=relay_store.url + "/blobs")
    value = big(64 << 20)
    bb.put("k", value)
    assert bb.get("k") == [value]
    with pytest.raises(ValueError, match="TAVRIN_MAX_BLOB_BYTES"):
        bb.put("k", value + "v")


def test_stalled_upload_is_an_offload_error(monkeypatch):
    monkeypatch.setenv("TAVRIN_HTTP_TIMEOUT_MS", "500")
    server = SilentServer()
    try:
        bb = Blackboard(r2_url=server.url)
        with pytest.raises(ValueError) as e:
            bb.put("k", big(20000))
        assert str(e.value).startswith("R2 offload error: ")
        assert "timed out" in str(e.value)
        assert bb.get("k") == []
    finally:
        server.close()


def test_inline_only_instance_never_starts_the_runtime():
    code = """
import os
from tavrin_swarm import Blackboard
bb = Blackboard(r2_url="http://127.0.0.1:1")
bb.put("k", "small")
bb.put("j", '{"type":"blob_ref","sha256":"' + "ab" * 31 + '"}')
assert bb.get("k") == ["small"] and len(bb.get("j")) == 1
names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
print(sum(n == "tavrin-rt" for n in names))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "0"
