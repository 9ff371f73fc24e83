"""A blackboard's life: ending the program, close(), status(), refusals,
early errors, the once-per-round guard of submit_tensor and the log lines.
"""

import gc
import json
import logging
import os
import re
import subprocess
import sys
import textwrap
import time

import pytest

from tavrin_swarm import Blackboard

import exit_support
from sync_support import wait_until

KEY = "sk-lifecycle"


def run_python(code, env=None, timeout=60):
    full = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
    full.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=full)


# --- the end of the program ----------------------------------------------------

@pytest.mark.parametrize("case", sorted(exit_support.CASES))
def test_program_ends_cleanly_with_a_thread_inside_a_call(case):
    # A handful of runs per case here; bench/exit_bench.py runs a hundred.
    for _ in range(3):
        status, err = exit_support.run(case)
        assert status == 0, f"{case}: exit status {status}\n{err}"
        assert "FATAL" not in err and "terminate" not in err, err


# --- close() and the with block --------------------------------------------------

def joined(bb):
    return bb.status()["state"] == "joined"


WRITER = """
import sys, time
from tavrin_swarm import Blackboard
bb = Blackboard(relay_url=sys.argv[1])
bb.connect("room")
deadline = time.monotonic() + 30
while bb.status()["state"] != "joined" and time.monotonic() < deadline:
    time.sleep(0.02)
bb.put("last", "written just before the end")
{ending}
"""


@pytest.mark.parametrize("ending", ["bb.close()", "with bb: pass", "pass  # interpreter exit"])
def test_the_last_write_reaches_a_peer(relay, ending):
    reader = Blackboard(relay_url=relay.ws_url)
    reader.connect("room")
    assert wait_until(lambda: joined(reader))
    # A beat of a minute: only the flush at the end can carry the write.
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
    env["TAVRIN_SYNC_MS"] = "60000"
    code = WRITER.format(ending=ending)
    out = subprocess.run([sys.executable, "-c", code, relay.ws_url], capture_output=True,
                         text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert wait_until(lambda: reader.get("last") == ["written just before the end"], timeout=10)
    reader.close()


def test_close_ends_every_use_but_status(tmp_path):
    path = str(tmp_path / "a.tavrin")
    with Blackboard(path) as bb:
        bb.put("k", "v")
        assert bb.status()["state"] == "not connected"
    assert bb.status()["state"] == "closed"
    bb.close()  # again: nothing happens
    calls = [lambda: bb.put("k", "w"), lambda: bb.get("k"), bb.root, bb.convicted,
             lambda: bb.submit_tensor("t", [1.0]), lambda: bb.connect("room"),
             lambda: bb.record_evidence("p", "model", 1.0), bb.pending_escalations,
             lambda: bb.__enter__()]
    for call in calls:
        with pytest.raises(ValueError, match="^Blackboard is closed$"):
            call()
    # The log was let go with everything in it.
    assert Blackboard(path).get("k") == ["v"]


def test_exceptions_of_the_with_block_propagate():
    with pytest.raises(KeyError):
        with Blackboard() as bb:
            raise KeyError("x")
    assert bb.status()["state"] == "closed"


def test_close_with_a_relay_that_never_answers_returns_within_its_wait(silent_relay_url):
    bb = Blackboard(relay_url=silent_relay_url)
    bb.connect("room")
    bb.put("k", "v")
    start = time.monotonic()
    bb.close(timeout=0.2)
    # The bound itself is measured by the benchmark; here, only that the
    # wait ends long before the 10 s handshake limit would.
    assert time.monotonic() - start < 5
    assert bb.status()["state"] == "closed"


@pytest.mark.parametrize("bad", [-1, float("nan"), 61, "1"])
def test_close_timeout_is_checked(bad):
    with pytest.raises((ValueError, TypeError), match="timeout"):
        Blackboard().close(timeout=bad)


def test_dropping_the_last_reference_leaves_the_room(relay):
    bb = Blackboard(relay_url=relay.ws_url)
    bb.connect("room")
    assert wait_until(lambda: joined(bb))
    assert "left room" not in relay.log_text()
    del bb
    gc.collect()
    assert wait_until(lambda: "left room" in relay.log_text(), timeout=10), relay.log_text()


# --- status() and refusals -----------------------------------------------------

def test_status_of_a_joined_replica(relay):
    a = Blackboard(relay_url=relay.ws_url.replace("ws://", "ws://user:secret@"))
    b = Blackboard(relay_url=relay.ws_url)
    for bb in (a, b):
        bb.connect("shared")
    assert wait_until(lambda: joined(a) and joined(b))
    a.put("k", "v")
    assert wait_until(lambda: b.get("k") == ["v"])
    st = a.status()
    assert st["room"] == "shared"
    assert st["relay_url"] == relay.ws_url  # the credentials are left out
    assert "secret" not in repr(st)
    assert st["last_error"] is None and st["last_error_at"] is None
    assert st["frames_sent"] >= 1
    assert wait_until(lambda: b.status()["frames_received"] >= 1)
    a.close()
    b.close()


def refusal_lines(caplog):
    return [r for r in caplog.records if r.name == "tavrin_swarm" and "refused" in r.message]


def test_a_wrong_api_key_is_a_refusal_that_says_why_and_backs_off(relay_factory, tmp_path,
                                                                   caplog):
    keys = tmp_path / "keys.txt"
    keys.write_text(KEY + "\n")
    relay = relay_factory(api_keys_file=keys)
    caplog.set_level(logging.WARNING, logger="tavrin_swarm")
    bb = Blackboard(relay_url=relay.ws_url, api_key="not the key")
    before = time.time()
    bb.connect("room")
    assert wait_until(lambda: bb.status()["state"] == "refused", timeout=10), bb.status()
    st = bb.status()
    assert "API key not accepted" in st["last_error"]
    assert before <= st["last_error_at"] <= time.time()
    assert wait_until(lambda: refusal_lines(caplog), timeout=5)
    line = refusal_lines(caplog)[0]
    assert line.levelno == logging.ERROR
    assert line.message.startswith("tavrin: ") and "API key not accepted" in line.message
    # Retries wait 1, 2, 4 s: within 4 s of the first refusal at most three
    # more hellos, where a fixed half-second wait would make eight.
    first = len(re.findall("refused", relay.log_text()))
    time.sleep(4)
    assert len(re.findall("refused", relay.log_text())) - first <= 3
    bb.close()


def test_a_relay_url_without_the_ws_path_says_so(relay):
    bb = Blackboard(relay_url=f"ws://127.0.0.1:{relay.port}/")
    bb.connect("room")
    assert wait_until(lambda: bb.status()["last_error"], timeout=10)
    st = bb.status()
    assert st["state"] in ("backing off", "connecting")
    assert "404" in st["last_error"] and "the relay serves /ws" in st["last_error"]
    bb.close()


# --- early errors ----------------------------------------------------------------

def test_connect_needs_a_relay_named_by_the_user(monkeypatch):
    monkeypatch.delenv("TAVRIN_RELAY_URL", raising=False)
    with pytest.raises(ValueError) as err:
        Blackboard().connect("room")
    assert "relay_url" in str(err.value) and "TAVRIN_RELAY_URL" in str(err.value)
    monkeypatch.setenv("TAVRIN_RELAY_URL", "")
    with pytest.raises(ValueError, match="TAVRIN_RELAY_URL"):
        Blackboard().connect("room")


@pytest.mark.parametrize("room, ok", [("", False), ("r", True), ("é" * 128, True),
                                      ("x" * 256, True), ("x" * 257, False),
                                      ("é" * 129, False)])
def test_room_names_are_checked_at_the_call(room, ok):
    bb = Blackboard(relay_url="ws://127.0.0.1:9/ws")
    if ok:
        bb.connect(room)
        assert bb.status()["room"] == room
        bb.close(timeout=0)
    else:
        with pytest.raises(ValueError, match="1 to 256 bytes"):
            bb.connect(room)


def test_a_path_with_nul_is_refused(tmp_path):
    with pytest.raises(ValueError, match="U\\+0000"):
        Blackboard(str(tmp_path / "a\0b"))
    assert list(tmp_path.iterdir()) == []


# --- submit_tensor does not convict its own agent ----------------------------

def test_a_second_vector_for_a_signed_round_is_refused(tmp_path):
    bb = Blackboard(str(tmp_path / "a.tavrin"))
    first = bb.submit_tensor("temperature", [21.5, 0.25], round=1)
    assert bb.submit_tensor("temperature", [21.5, 0.25], round=1) == first  # the same again
    root = bb.root_acfa()
    with pytest.raises(ValueError) as err:
        bb.submit_tensor("humidity", [0.4], round=1)
    assert "round 1" in str(err.value) and '"temperature"' in str(err.value)
    assert bb.root_acfa() == root and bb.convicted() == []
    bb.submit_tensor("humidity", [0.4], round=2)
    # A second instance on the same path holds the same identity.
    twin = Blackboard(str(tmp_path / "a.tavrin"))
    assert twin.node_num == bb.node_num
    with pytest.raises(ValueError, match="round 2"):
        twin.submit_tensor("pressure", [1.0], round=2)
    # Deliberate equivocation (simulated faulty agents) is still possible.
    bb._equivocate("humidity", [0.5], round=2)
    assert bb.convicted() == [bb.node_num]


def test_a_second_live_instance_on_one_path_is_told_once(tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger="tavrin_swarm")
    path = str(tmp_path / "a.tavrin")

    def shared_lines():
        return [r for r in caplog.records if "another live instance" in r.message]

    first = Blackboard(path)
    assert shared_lines() == []
    second = Blackboard(path)
    assert len(shared_lines()) == 1 and path in shared_lines()[0].message
    out = run_python(f"from tavrin_swarm import Blackboard; Blackboard({path!r})")
    assert out.stderr.count("another live instance") == 1  # another process too
    # close() gives the identity up: a later instance is alone again.
    first.close()
    second.close()
    caplog.clear()
    Blackboard(path)
    assert shared_lines() == []


def test_a_vector_seen_from_another_process_with_the_identity_is_respected(tmp_path, relay):
    path = str(tmp_path / "shared.tavrin")
    a = Blackboard(path, relay_url=relay.ws_url)
    a.submit_tensor("t", [1.0], round=5)
    a.connect("room")
    out = run_python(f"""
        import time
        from tavrin_swarm import Blackboard
        bb = Blackboard({path!r}, relay_url={relay.ws_url!r})
        bb.connect("room")
        deadline = time.monotonic() + 30
        while bb.root_acfa() != {a.root_acfa()!r} and time.monotonic() < deadline:
            time.sleep(0.05)
        try:
            bb.submit_tensor("u", [2.0], round=5)
        except ValueError as e:
            print("refused:", e)
        bb.close()
    """)
    assert out.returncode == 0, out.stderr
    assert "refused:" in out.stdout and "round 5" in out.stdout
    assert a.convicted() == []
    a.close()


# --- log lines -----------------------------------------------------------------

def test_lines_go_to_the_logger(tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger="tavrin_swarm")
    Blackboard(str(tmp_path / "missing" / "dir" / "x" / "a.tavrin"), relay_url="http://x")
    messages = [r.message for r in caplog.records if r.name == "tavrin_swarm"]
    assert any(m.startswith("tavrin: relay_url") for m in messages), messages


def test_without_a_handler_lines_reach_stderr_as_they_are():
    out = run_python("""
        from tavrin_swarm import Blackboard
        Blackboard(relay_url="http://nowhere/")
    """)
    assert out.returncode == 0
    assert [l for l in out.stderr.splitlines() if l.startswith("tavrin: ")] == [
        'tavrin: relay_url "http://nowhere/" is not a ws or wss URL; connect() will not reach '
        "a relay and will keep retrying"]


# --- what a user reads ----------------------------------------------------------

def test_repr_names_node_path_and_room(tmp_path):
    path = str(tmp_path / "a.tavrin")
    bb = Blackboard(path, relay_url="ws://127.0.0.1:9/ws")
    assert repr(bb) == f"<tavrin_swarm.Blackboard node=0x{bb.node_num:016x} path={path!r} room=None>"
    bb.connect("lab")
    assert repr(bb).endswith("room='lab'>")
    bb.close(timeout=0)
    assert repr(bb).endswith("room='lab' closed>")
