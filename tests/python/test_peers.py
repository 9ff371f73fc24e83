"""peers(): the members of the room by name, through a real relay."""

import time

from sync_support import wait_until

from tavrin_swarm import Blackboard

LONG = 30.0


def test_members_are_listed_with_their_signed_names(relay, monkeypatch):
    monkeypatch.setenv("TAVRIN_SYNC_MS", "50")
    a = Blackboard(node_id="alice", relay_url=relay.ws_url)
    b = Blackboard(node_id="bob", relay_url=relay.ws_url)
    elsewhere = Blackboard(node_id="carol", relay_url=relay.ws_url)
    assert a.peers() == []  # before connect
    try:
        a.connect("room")
        b.connect("room")
        elsewhere.connect("another room")
        want = {a.node_num: "alice", b.node_num: "bob"}

        def names(bb):
            return {p["node_num"]: p["node_id"] for p in bb.peers()}

        assert wait_until(lambda: names(a) == want and names(b) == want, timeout=LONG), (
            a.peers(), b.peers())
        now = time.time()
        for p in a.peers():
            assert p["convicted"] is False
            assert now - LONG < p["last_heard"] <= now + 1
        assert [p["node_num"] for p in a.peers()] == sorted(want)
        assert wait_until(lambda: names(elsewhere) == {elsewhere.node_num: "carol"})

        # A member that equivocates shows as convicted on the others.
        b.submit_tensor("t", [1.0], round=1)
        b._equivocate("t", [2.0], round=1)
        assert wait_until(lambda: [p["convicted"] for p in a.peers()
                                   if p["node_num"] == b.node_num] == [True], timeout=LONG)
        assert b.node_num in a.convicted()
    finally:
        for bb in (a, b, elsewhere):
            bb.close()
