"""The usual first mistakes with a blob store, each with what the user is told
and with the replica left as it was; and Ctrl-C during a wait on a store that
accepts connections and never answers.

Everything runs against a real tavrin-relay (its blob store, with API keys and
a size limit) or plain sockets, all on 127.0.0.1.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import warnings

import pytest

from tavrin_swarm import Blackboard, BlobRestoreWarning

KEY = "store-key-for-newcomers"
SECRET = "room-secret"
BIG = "v" * 20000  # over the inline limit: offloaded
LIMIT = 30000  # the store's size limit: BIG fits, HUGE does not
HUGE = "h" * 40000


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def store(tmp_path, relay_factory):
    keys = tmp_path / "keys.txt"
    keys.write_text(KEY + "\n")
    return relay_factory(api_keys_file=keys, max_blob_bytes=LIMIT)


class SilentStore:
    """Accepts connections on 127.0.0.1 and never answers; closes them at the end."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = threading.Event()
        self.conns = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            self.accepted.set()

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()
        self.thread.join(timeout=5)


@pytest.fixture
def silent_store():
    s = SilentStore()
    yield s
    s.close()


def log_bytes(path):
    return path.read_bytes() if path.exists() else b""


# --- put: what a refused or failed upload says -------------------------------

# (r2_url, api_key, value) -> (message start, notes that must appear, stderr at construction)
PUT_MISTAKES = {
    "wrong api_key": (
        "{store}", "not-the-key", BIG,
        "R2 offload failed: HTTP 403 Forbidden", ["API key not accepted", "--api-keys-file"], None),
    "over the store's limit": (
        "{store}", KEY, HUGE,
        "R2 offload failed: HTTP 413 Payload Too Large", ["size limit"], None),
    "store not running": (
        "http://127.0.0.1:{closed}/blobs", KEY, BIG,
        "R2 offload error: ", ["is the store running at that URL?"], None),
    "credentials in the URL stay out of messages": (
        "http://me:pa55word@127.0.0.1:{closed}/blobs", KEY, BIG,
        "R2 offload error: ", ["PUT http://127.0.0.1:"], None),
    "not a url": (
        "not a url", KEY, BIG,
        "R2 offload error: ", [], 'tavrin: r2_url "not a url" is not an http, https or file URL'),
    "ftp url": (
        "ftp://127.0.0.1/blobs", KEY, BIG,
        "R2 offload error: ", [], 'tavrin: r2_url "ftp://127.0.0.1/blobs" is not an http'),
    "no r2_url": (
        None, KEY, BIG,
        "value 20000 bytes exceeds MAX_PAYLOAD_BYTES (15240); set r2_url to offload", [], None),
}


def logged(caplog):
    """The "tavrin: ..." lines logged since the last call, as a list of str."""
    lines = [r.getMessage() for r in caplog.records if r.name == "tavrin_swarm"]
    caplog.clear()
    return lines


@pytest.mark.parametrize("case", PUT_MISTAKES.values(), ids=PUT_MISTAKES.keys())
def test_put_mistakes_raise_with_notes_and_change_nothing(tmp_path, store, caplog, case):
    url, api_key, value, message, notes, stderr_line = case
    if url is not None:
        url = url.format(store=store.blob_url, closed=closed_port())
    path = tmp_path / "a.tavrin"
    caplog.clear()
    bb = Blackboard(str(path), api_key=api_key, r2_url=url, seal_secret=SECRET)
    err = logged(caplog)
    if stderr_line:
        assert len(err) == 1 and stderr_line in err[0]
    else:
        assert err == []
    bb.put("small", "kept")
    root, before = bb.root(), log_bytes(path)

    with pytest.raises(ValueError) as caught:
        bb.put("doc", value)
    assert str(caught.value).startswith(message)
    if not message.endswith(": "):
        assert str(caught.value) == message  # the fixed texts stay exactly as they are
    got = "\n".join(getattr(caught.value, "__notes__", []))
    for note in notes:
        assert note in got
    assert "pa55word" not in got and "pa55word" not in str(caught.value)
    assert bb.root() == root and log_bytes(path) == before
    assert bb.get("doc") == [] and bb.get("small") == ["kept"]


# --- get: what an offloaded value that cannot come back says ------------------

# reader's (r2_url, seal_secret) -> a part of the warning's reason
GET_MISTAKES = {
    "no r2_url": (None, SECRET, "no r2_url"),
    "wrong path": ("{base}/nope", SECRET, "HTTP 404 Not Found"),
    "store down": ("http://127.0.0.1:{closed}/blobs", SECRET, "unreachable"),
    "no seal secret": ("{base}/blobs", "", "no seal secret"),
    "wrong seal secret": ("{base}/blobs", "another secret", "seal secret does not open"),
}


@pytest.mark.parametrize("case", GET_MISTAKES.values(), ids=GET_MISTAKES.keys())
def test_get_mistakes_warn_once_per_value_and_return_the_reference(tmp_path, store, case):
    url, secret, reason = case
    path = tmp_path / "a.tavrin"
    writer = Blackboard(str(path), api_key=KEY, r2_url=store.blob_url, seal_secret=SECRET)
    writer.put("doc", BIG)
    writer.put("note", "inline")
    assert writer.get("doc") == [BIG]
    del writer

    if url is not None:
        url = url.format(base=store.http_url, closed=closed_port())
    reader = Blackboard(str(path), api_key=KEY, r2_url=url, seal_secret=secret)
    root, before = reader.root(), log_bytes(path)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        values = reader.get("doc")
    # The reference text, exactly as stored, in the value's place.
    assert len(values) == 1
    ref = json.loads(values[0])
    assert ref["type"] == "blob_ref" and ref["size"] == len(BIG) and ref["sealed"] is True
    assert values[0] == json.dumps(ref, separators=(",", ":"), sort_keys=True)
    assert [w.category for w in seen] == [BlobRestoreWarning]
    text = str(seen[0].message)
    assert '"doc"' in text and reason in text
    assert seen[0].filename == __file__  # pointed at the caller's line
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        assert reader.get("note") == ["inline"]
    assert seen == []
    # Users who turn warnings into errors get the exception.
    with warnings.catch_warnings():
        warnings.simplefilter("error", BlobRestoreWarning)
        with pytest.raises(BlobRestoreWarning):
            reader.get("doc")
    assert reader.root() == root and log_bytes(path) == before


def test_url_schemes_are_checked_at_construction_without_failing(caplog):
    caplog.clear()
    Blackboard(relay_url="http://127.0.0.1:1/ws", r2_url="https://127.0.0.1:1/blobs")
    err = logged(caplog)
    assert len(err) == 1 and err[0].startswith('tavrin: relay_url "http://127.0.0.1:1/ws" is not a ws')
    Blackboard(relay_url="wss://127.0.0.1:1/ws", r2_url="file:///tmp/blobs")
    assert logged(caplog) == []


# --- Ctrl-C while waiting on a silent store -----------------------------------

CHILD = textwrap.dedent(
    """
    import signal
    import sys
    from tavrin_swarm import Blackboard

    # Python keeps SIGINT ignored when it starts with it ignored, as it does
    # under a shell's background job: Ctrl-C is what is tested, so take it.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    port, mode, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    bb = Blackboard(path, r2_url=f"http://127.0.0.1:{port}/blobs")
    if mode == "get":
        # A short value shaped like a reference is read as one (in-band).
        bb.put("k", '{"sealed":false,"sha256":"' + "ab" * 32 + '","size":1,"type":"blob_ref"}')
    root = bb.root()
    print("ready", flush=True)
    try:
        bb.put("big", "x" * 20000) if mode == "put" else bb.get("k")
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", bb.root() == root, bb.get("big"), flush=True)
    """
)


@pytest.mark.parametrize("mode", ["put", "get"])
def test_ctrl_c_stops_a_wait_on_a_silent_store(tmp_path, silent_store, mode):
    path = tmp_path / "c.tavrin"
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(silent_store.port), mode, str(path)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready"
        # The request is on the wire and the store sits on it: only Ctrl-C
        # can end the wait before the client's two-minute limit.
        assert silent_store.accepted.wait(timeout=30)
        before = log_bytes(path)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert out.strip() == "interrupted True []", err
    assert child.returncode == 0
    # No log record from the interrupted call either.
    assert log_bytes(path) == before
