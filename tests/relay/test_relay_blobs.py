"""The relay's blob store: content-addressed PUT and GET under /blobs/<sha256>.

Replicas upload sealed values and oversized frames here and fetch them back
by name, without a key on the fetch. A stored name must always serve the
bytes that hash to it, whatever clients send, break off or race.
"""

import hashlib
import http.client
import json
import os
import re
import signal
import socket
import struct
import threading
import time

import pytest
from relay_support import request, wait_until

KEY = "blob-key-for-tests"
OTHER_KEY = "second-accepted-key"
LIMIT = 64 * 1024
NAME = re.compile(r"[0-9a-f]{64}")


def sha(body):
    return hashlib.sha256(body).hexdigest()


def blob(size, seed=0):
    """`size` bytes that differ per seed and are not all one byte."""
    out = b""
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(b"%d:%d" % (seed, counter)).digest()
        counter += 1
    return out[:size]


def put(relay, body, name=None, key=KEY, chunked=False):
    headers = {} if key is None else {"X-Tavrin-Key": key}
    if chunked:
        # A generator makes http.client send the body chunked.
        payload = (body[i:i + 1000] for i in range(0, len(body), 1000))
    else:
        payload = body
    status, raw, _ = request(relay, "PUT", "/blobs/" + (name or sha(body)), payload, headers)
    return status, raw


def get(relay, name, headers=None):
    status, body, _ = request(relay, "GET", "/blobs/" + name, headers=headers)
    return status, body


def entries(directory):
    """What the store holds, without the record of who stored what."""
    return sorted(n for n in os.listdir(directory) if n != ".owners")


def tree(root):
    """Every path under `root`, relative to it."""
    return sorted(os.path.relpath(os.path.join(d, f), root)
                  for d, dirs, files in os.walk(root) for f in dirs + files)


def open_raw(relay, data=b""):
    sock = socket.create_connection(("127.0.0.1", relay.port), timeout=20)
    if data:
        sock.sendall(data)
    return sock


def put_head(name, key=KEY, length=None, chunked=False):
    lines = [f"PUT /blobs/{name} HTTP/1.1", "Host: relay", f"X-Tavrin-Key: {key}"]
    if chunked:
        lines.append("Transfer-Encoding: chunked")
    else:
        lines.append(f"Content-Length: {length}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


def response(sock):
    """(status, body) of the next response on a raw connection."""
    resp = http.client.HTTPResponse(sock)
    resp.begin()
    return resp.status, resp.read()


def unfinished(relay):
    """Files in the data directory that are not stored blobs: uploads under way."""
    return [n for n in entries(relay.data_dir) if not NAME.fullmatch(n)]


def no_uploads_left(relay):
    wait_until(lambda: not unfinished(relay), timeout=20, what="unfinished uploads to go")


@pytest.fixture
def store(tmp_path, relay_factory):
    """A keyed relay with a small blob limit, its data directory inside `jail`."""
    keys = tmp_path / "keys.txt"
    keys.write_text(f"# blob store keys\n{KEY}\n{OTHER_KEY}\n")
    return relay_factory(api_keys_file=keys, max_blob_bytes=LIMIT,
                         data_dir=tmp_path / "jail" / "blobs")


@pytest.mark.parametrize("size", [0, 1, 15241, LIMIT])
@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
def test_put_then_get_returns_the_same_bytes(store, size, chunked):
    body = blob(size, seed=size)
    status, raw = put(store, body, chunked=chunked)
    assert status == 201
    assert json.loads(raw) == {"name": sha(body), "size": size, "created": True}
    status, got, headers = request(store, "GET", "/blobs/" + sha(body))
    assert status == 200
    assert got == body
    assert headers["Content-Type"] == "application/octet-stream"
    assert (store.data_dir / sha(body)).read_bytes() == body
    assert entries(store.data_dir) == [sha(body)]


def test_second_put_of_a_stored_blob_keeps_the_file(store):
    body = blob(5000)
    assert put(store, body)[0] == 201
    before = os.stat(store.data_dir / sha(body))
    status, raw = put(store, body, key=OTHER_KEY)
    assert status == 200
    assert json.loads(raw)["created"] is False
    after = os.stat(store.data_dir / sha(body))
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert get(store, sha(body)) == (200, body)


WRONG_BODIES = {
    "other bytes": lambda body: blob(len(body), seed=99),
    "one bit flipped": lambda body: body[:100] + bytes([body[100] ^ 1]) + body[101:],
    "one byte short": lambda body: body[:-1],
    "one byte extra": lambda body: body + b"\0",
    "empty": lambda body: b"",
}


@pytest.mark.parametrize("wrong", WRONG_BODIES.values(), ids=WRONG_BODIES.keys())
def test_body_that_does_not_hash_to_the_name_is_refused(store, wrong):
    body = blob(3000)
    status, _ = put(store, wrong(body), name=sha(body))
    assert status == 400
    assert get(store, sha(body))[0] == 404
    assert entries(store.data_dir) == []


@pytest.mark.parametrize("wrong", WRONG_BODIES.values(), ids=WRONG_BODIES.keys())
def test_wrong_body_never_replaces_a_stored_blob(store, wrong):
    body = blob(3000)
    assert put(store, body)[0] == 201
    before = os.stat(store.data_dir / sha(body))
    assert put(store, wrong(body), name=sha(body))[0] == 400
    assert get(store, sha(body)) == (200, body)
    assert os.stat(store.data_dir / sha(body)).st_ino == before.st_ino
    assert entries(store.data_dir) == [sha(body)]


REFUSED_KEYS = {
    "no header": None,
    "empty": "",
    "unknown": "guessed-key",
    "other case": KEY.upper(),
    "prefix": KEY[:-1],
    "longer": KEY + "x",
    "comment line": "# blob store keys",
}


@pytest.mark.parametrize("key", REFUSED_KEYS.values(), ids=REFUSED_KEYS.keys())
def test_upload_without_an_accepted_key_is_forbidden(store, key):
    body = blob(2000)
    status, _ = put(store, body, key=key)
    assert status == 403
    assert get(store, sha(body))[0] == 404
    assert entries(store.data_dir) == []


@pytest.mark.parametrize("key", [KEY, OTHER_KEY])
def test_any_accepted_key_uploads_and_fetches_need_no_key(store, key):
    # Replicas fetch blobs with a bare GET; only uploads are guarded.
    body = blob(2000, seed=len(key))
    assert put(store, body, key=key)[0] == 201
    assert get(store, sha(body)) == (200, body)
    assert get(store, sha(body), headers={"X-Tavrin-Key": "guessed-key"}) == (200, body)


def test_open_relay_takes_uploads_without_a_key(relay):
    body = blob(2000)
    assert put(relay, body, key=None)[0] == 201
    assert get(relay, sha(body)) == (200, body)


def send_in_background(sock, data):
    """Sends `data` from a thread. The relay drains only so much of a body
    it refused and then closes, so a reset while sending is no error here:
    the answer was written before it."""
    def send():
        try:
            sock.sendall(data)
        except OSError:
            pass

    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    return thread


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
@pytest.mark.parametrize("size", [LIMIT + 1, 4 * LIMIT])
def test_body_over_the_limit_is_refused(store, size, chunked):
    body = blob(size)
    if chunked:
        data = b"".join(chunk(body[i:i + 1000]) for i in range(0, size, 1000)) + chunk(b"")
    else:
        data = body
    with open_raw(store, put_head(sha(body), length=size, chunked=chunked)) as sock:
        sending = send_in_background(sock, data)
        assert response(sock)[0] == 413
    sending.join(timeout=20)
    no_uploads_left(store)
    assert entries(store.data_dir) == []
    assert get(store, sha(body))[0] == 404


REFUSED_BEFORE_THE_BODY = {
    "declared length over the limit": (KEY, 413),
    "unaccepted key": ("guessed-key", 403),
}


@pytest.mark.parametrize("key,expected", REFUSED_BEFORE_THE_BODY.values(),
                         ids=REFUSED_BEFORE_THE_BODY.keys())
def test_refusal_comes_before_the_body_is_sent(store, key, expected):
    # A client that waits for an answer before sending a large body gets one.
    length = 10 * LIMIT if expected == 413 else 1000
    with open_raw(store, put_head("a" * 64, key=key, length=length)) as sock:
        assert response(sock)[0] == expected
    assert entries(store.data_dir) == []


def test_chunked_body_growing_past_the_limit_is_cut_off(store):
    # No length is declared up front; the relay answers once it has read one
    # byte too many, without waiting for the body to end.
    with open_raw(store, put_head("b" * 64, chunked=True)) as sock:
        for i in range(LIMIT // 4096 + 1):
            sock.sendall(chunk(blob(4096, seed=i)))
        assert response(sock)[0] == 413
    no_uploads_left(store)
    assert entries(store.data_dir) == []


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
def test_slow_but_steady_upload_is_not_idle(relay_factory, chunked):
    # The idle timeout is for silent clients: one that keeps sending, if only
    # a little at a time, finishes its upload.
    process = relay_factory(idle_timeout=1)
    body = blob(12_000)
    head = put_head(sha(body), chunked=chunked, length=len(body))
    with open_raw(process, head) as sock:
        for i in range(0, len(body), 1000):
            piece = body[i:i + 1000]
            sock.sendall(chunk(piece) if chunked else piece)
            time.sleep(0.25)  # 3 s in all, never more than 0.25 s quiet
        if chunked:
            sock.sendall(chunk(b""))
        assert response(sock)[0] == 201
    assert get(process, sha(body)) == (200, body)


def test_unknown_name_is_not_found(store):
    assert get(store, sha(b"never stored")) == (404, b"no such blob\n")


BAD_NAMES = {
    "uppercase hex": sha(b"x").upper(),
    "one uppercase digit": "A" + sha(b"x")[1:],
    "63 digits": sha(b"x")[:63],
    "65 digits": sha(b"x") + "0",
    "non-hex": "g" * 64,
    "empty": "",
    "dot dot": "..",
    "dot dot slash": "../x",
    "up to the jail": "../" + sha(b"x")[:61],
    "up and out": "../../outside",
    "slash inside": sha(b"x")[:32] + "/" + sha(b"x")[32:],
    "leading slash": "/" + sha(b"x"),
    "trailing slash": sha(b"x") + "/",
    "encoded slash": sha(b"x")[:32] + "%2f" + sha(b"x")[32:],
    "encoded slash upper": "..%2F" + sha(b"x"),
    "encoded dot dot": "%2e%2e",
    "encoded dot dot slash": "%2e%2e%2fsecret",
    "encoded hex digits": "%61" * 64,
    "encoded NUL": sha(b"x") + "%00",
}


@pytest.mark.parametrize("name", BAD_NAMES.values(), ids=BAD_NAMES.keys())
def test_bad_names_are_refused_and_touch_nothing(tmp_path, store, name):
    jail = tmp_path / "jail"
    (jail / "secret").write_bytes(b"outside the store")
    before = tree(tmp_path)
    body = b"x"  # its digest is sha(b"x"), the base of most names above
    assert request(store, "PUT", "/blobs/" + name, body, {"X-Tavrin-Key": KEY})[0] == 400
    status, got, _ = request(store, "GET", "/blobs/" + name)
    assert status == 400
    assert b"outside the store" not in got
    assert tree(tmp_path) == before
    assert entries(store.data_dir) == []
    assert (jail / "secret").read_bytes() == b"outside the store"


@pytest.mark.parametrize("method", ["DELETE", "POST", "PATCH"])
def test_other_methods_leave_a_blob_alone(store, method):
    body = blob(1000)
    assert put(store, body)[0] == 201
    status, _, _ = request(store, method, "/blobs/" + sha(body), b"", {"X-Tavrin-Key": KEY})
    assert status == 405
    assert get(store, sha(body)) == (200, body)


def hang_up(sock):
    sock.close()


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def go_silent(sock):
    # Left open and quiet: the relay's idle timeout has to end it.
    return sock


@pytest.mark.parametrize("end", [hang_up, reset, go_silent], ids=["close", "reset", "stall"])
def test_interrupted_upload_leaves_nothing_and_later_puts_work(relay_factory, end):
    process = relay_factory(idle_timeout=1)
    body = blob(200_000)
    stalled = []
    for _ in range(5):
        sock = open_raw(process, put_head(sha(body), length=len(body)) + body[:len(body) // 2])
        wait_until(lambda: unfinished(process), what="the upload to start")
        # Half a body is never visible under the name.
        assert get(process, sha(body))[0] == 404
        stalled.append(end(sock))
        no_uploads_left(process)
    assert entries(process.data_dir) == []
    assert get(process, sha(body))[0] == 404
    assert put(process, body)[0] == 201
    assert get(process, sha(body)) == (200, body)
    assert entries(process.data_dir) == [sha(body)]
    for sock in filter(None, stalled):
        sock.close()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_restart_keeps_blobs_and_clears_broken_uploads(store, sig):
    bodies = [blob(n, seed=n) for n in (0, 100, 40_000)]
    for body in bodies:
        assert put(store, body)[0] == 201
    pending = blob(50_000, seed=7)
    sock = open_raw(store, put_head(sha(pending), length=len(pending)) + pending[:10_000])
    wait_until(lambda: unfinished(store), what="the upload to start")

    store.stop(sig)
    sock.close()
    store.start()

    assert entries(store.data_dir) == sorted(sha(b) for b in bodies)
    for body in bodies:
        assert get(store, sha(body)) == (200, body)
    assert get(store, sha(pending))[0] == 404
    assert put(store, pending)[0] == 201
    assert get(store, sha(pending)) == (200, pending)


def test_concurrent_puts_of_one_name_store_the_right_bytes(store):
    # Every upload is in flight at once: all have sent half their body before
    # any sends the rest. Half of them carry a corrupted body.
    body = blob(LIMIT, seed=3)
    bad = body[:-1] + bytes([body[-1] ^ 0xFF])
    bodies = [body, bad] * 6
    socks = [open_raw(store, put_head(sha(body), length=LIMIT) + b[:LIMIT // 2]) for b in bodies]
    wait_until(lambda: len(unfinished(store)) == len(bodies), what="all uploads to start")
    results = [None] * len(socks)

    def finish(i):
        socks[i].sendall(bodies[i][LIMIT // 2:])
        results[i] = response(socks[i])

    threads = [threading.Thread(target=finish, args=(i,)) for i in reversed(range(len(socks)))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    for sock in socks:
        sock.close()

    good = [results[i] for i, b in enumerate(bodies) if b is body]
    wrong = [results[i] for i, b in enumerate(bodies) if b is bad]
    assert sorted(status for status, _ in good) == [200] * (len(good) - 1) + [201]
    assert all(json.loads(raw)["name"] == sha(body) for _, raw in good)
    assert [status for status, _ in wrong] == [400] * len(wrong)
    assert get(store, sha(body)) == (200, body)
    assert entries(store.data_dir) == [sha(body)]


# --- What one client may keep, and for how long -------------------------------

BLOCK = 4096  # the least a stored blob is charged


def metric(relay, name):
    from relay_support import metrics

    return metrics(relay)[name]


def test_an_upload_past_the_clients_quota_is_refused_and_stays_refused_after_a_restart(
        tmp_path, relay_factory):
    keys = tmp_path / "keys.txt"
    keys.write_text(f"{KEY}\n{OTHER_KEY}\n")
    relay = relay_factory(api_keys_file=keys, max_blob_bytes=LIMIT, blob_quota_bytes=3 * BLOCK + 100)
    stored = [blob(BLOCK, seed) for seed in range(2)] + [blob(10, 2)]  # the small one costs a block
    assert [put(relay, body)[0] for body in stored] == [201, 201, 201]
    # Over the quota, with the length declared and without it.
    for seed, chunked in ((3, False), (4, True)):
        body = blob(50, seed)
        status, raw = put(relay, body, chunked=chunked)
        assert status == 507, raw
        assert b"quota" in raw and str(3 * BLOCK).encode() in raw
        assert get(relay, sha(body))[0] == 404
    assert metric(relay, 'tavrin_relay_refused_total{reason="upload_quota"}') == 2
    # Another key has a quota of its own; a blob already stored costs nothing.
    assert put(relay, blob(100, 5), key=OTHER_KEY)[0] == 201
    assert put(relay, stored[0])[0] == 200
    relay.stop()
    relay.start()
    assert put(relay, blob(50, 6))[0] == 507
    assert [get(relay, sha(body)) for body in stored] == [(200, body) for body in stored]


def test_blobs_unused_for_the_retention_are_removed_and_used_ones_kept(relay_factory):
    relay = relay_factory(blob_retention=3)
    idle, used = blob(100, 1), blob(100, 2)
    assert put(relay, idle, key=None)[0] == 201
    assert put(relay, used, key=None)[0] == 201

    def idle_gone():
        assert get(relay, sha(used)) == (200, used)  # read, so it is kept
        # Looked for in the directory: a GET would count as a use.
        return not (relay.data_dir / sha(idle)).exists()

    wait_until(idle_gone, timeout=30, what="the unused blob to expire")
    assert get(relay, sha(idle))[0] == 404
    assert get(relay, sha(used)) == (200, used)
    assert "removed 1 blob unused for 3 s" in relay.log_text()
