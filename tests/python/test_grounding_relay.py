"""An escalation's road through a real tavrin-relay, with the replica in its
own process: raised by `resolve_checked`, reported to the relay once, grounded
by the relay's admin call, and the grounding reported back once.

The room is sealed: the relay cannot seal, so its GroundRequest arrives plain
and must still be applied. The other member is a raw WebSocket client that
sends contributions signed with PyNaCl. Every wait has a deadline; nothing
measures speed.
"""

import http.client
import json
import re
import time

from exchange_support import CuttingProxy, RawMember, Signer, merkle_root, shield_body, wait_for
from sync_support import Agent
from test_sync_wire import seal_frame

ADMIN_TOKEN = "grounding-test-admin-token"
SHIELD, GROUND_REQUEST = 1, 8
SECRET = "ground-secret"
ROOM = "ground-room"


def admin(relay, method, path):
    conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=10)
    try:
        conn.request(method, path, headers={"Authorization": "Bearer " + ADMIN_TOKEN})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def ledger(relay):
    """The room's entry of GET /admin/rooms: escalations and groundings."""
    status, body = admin(relay, "GET", "/admin/rooms")
    assert status == 200
    rooms = {r["name"]: r for r in json.loads(body)["rooms"]}
    return rooms.get(ROOM, {"escalations": [], "groundings": []})


def reports(relay, what, escalation_id):
    return {e["id"]: e["reports"] for e in ledger(relay)[what]}.get(escalation_id, 0)


def call(agent, method, *args):
    return agent.call("call", method=method, args=list(args))


def frames_in(relay):
    """Binary messages the relay has read from members."""
    conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=10)
    try:
        conn.request("GET", "/metrics")
        text = conn.getresponse().read().decode()
    finally:
        conn.close()
    match = re.search(r"^tavrin_relay_frames_in_total (\d+)$", text, re.MULTILINE)
    assert match
    return int(match.group(1))


def ground_requests_seen(member, count, timeout):
    """The ids of the plain GroundRequests that reach a raw member, until
    `count` have come or the deadline passes (it also receives the replica's
    sealed frames and skips them)."""
    ids = []
    deadline = time.monotonic() + timeout
    while len(ids) < count and (left := deadline - time.monotonic()) > 0:
        try:
            message = member.ws.recv(timeout=left)
        except TimeoutError:
            break
        if isinstance(message, bytes) and message[:1] == bytes([GROUND_REQUEST]):
            assert len(message) == 9
            ids.append(int.from_bytes(message[1:], "big"))
    return ids


def test_escalation_is_reported_grounded_by_the_relay_and_reported_back_once(
    tmp_path, relay_factory
):
    relay = relay_factory(env={"TAVRIN_RELAY_ADMIN_TOKEN": ADMIN_TOKEN})
    proxy = CuttingProxy(relay.port)
    agent = None
    members = []
    try:
        agent = Agent(tmp_path, "replica", relay_url=proxy.ws_url, seal_secret=SECRET)
        agent.connect(ROOM, 1)
        # Six signers with spread-out vectors for round 1, sent in one
        # ShieldFrame with their keys by one raw member that holds the room
        # secret (a sealed room drops plain state frames). That member also
        # watches for GroundRequests.
        signers = [Signer(bytes([60 + i]) * 32) for i in range(6)]
        records = [s.contribution(1, [float(i), 2.0 * i - 3.0, 0.5]) for i, s in
                   enumerate(signers)]
        member = RawMember(relay.ws_url, ROOM, signers[0])
        members.append(member)
        # The relay forwards to the members present: the replica must have
        # joined before the frame goes out, as nobody sends it again.
        assert wait_for(lambda: len(ledger(relay).get("members", [])) == 2)
        body = shield_body(records, directory=[(s.node, s.public) for s in signers], room_f=1)
        member.ws.send(seal_frame(SHIELD, body, secret=SECRET, room=ROOM))
        everything = merkle_root([cid for cid, _ in records])
        assert wait_for(lambda: call(agent, "root_acfa") == everything)
        formation = call(agent, "resolve_checked", "fact", 1, 0)
        assert formation[0] is not None and formation[3] is None
        # The first checked resolve formed the baseline; this one runs
        # detection, and a primitive fact always escalates.
        assert call(agent, "pending_escalations") == []
        result = call(agent, "resolve_checked", "fact", 1, 0, True)
        assert result[0] is not None and result[4] is False
        pending = [json.loads(p) for p in call(agent, "pending_escalations")]
        assert [p["reason"] for p in pending] == ["PrimitiveGrounding"]
        escalation_id = pending[0]["id"]
        assert escalation_id != 0

        assert wait_for(lambda: reports(relay, "escalations", escalation_id) == 1)
        entry = {e["id"]: e for e in ledger(relay)["escalations"]}[escalation_id]
        assert entry["reason"] == "PrimitiveGrounding"
        assert entry["grounded"] is False
        assert entry["reported_by"] == agent.node_num

        # A reconnect does not report it again. A repeat would come with the
        # first beat on the new connection, and the relay reads that
        # connection's frames in order: once it has counted a frame that
        # arrived after the new connection was up, it has seen that beat.
        accepted = proxy.accepted
        proxy.cut()
        assert wait_for(lambda: proxy.accepted > accepted)
        before = frames_in(relay)
        assert wait_for(lambda: frames_in(relay) > before)
        assert reports(relay, "escalations", escalation_id) == 1
        assert call(agent, "pending_escalations") != []

        # The relay may still hold the cut connection for a moment; the
        # ground call counts the members it reached.
        assert wait_for(lambda: len(ledger(relay).get("members", [])) == 2)
        # Unknown ids go to every member too and change nothing.
        status, body = admin(relay, "POST", f"/admin/rooms/{ROOM}/ground/{escalation_id ^ 1}")
        assert status == 200
        status, body = admin(relay, "POST", f"/admin/rooms/{ROOM}/ground/{escalation_id}")
        assert status == 200
        # The replica and the raw member.
        assert json.loads(body) == {"id": escalation_id, "room": ROOM, "sent": 2}
        assert ground_requests_seen(member, 2, timeout=30.0) == [escalation_id ^ 1, escalation_id]

        assert wait_for(lambda: call(agent, "pending_escalations") == [])
        assert wait_for(lambda: reports(relay, "groundings", escalation_id) == 1)
        assert {e["id"]: e for e in ledger(relay)["escalations"]}[escalation_id]["grounded"]
        # Grounded as confirmed at time 0, exactly once: a second grounding
        # on the replica makes the escalation appear (refuted) again.
        assert call(agent, "ground_escalation", escalation_id, False, 5) is True
        reopened = [json.loads(p) for p in call(agent, "pending_escalations")]
        assert reopened[0]["resolution_log"] == [{"Confirmed": {"at": 0}}, {"Refuted": {"at": 5}}]
        assert wait_for(lambda: reports(relay, "groundings", escalation_id) == 2)
        time.sleep(0.5)
        assert reports(relay, "groundings", escalation_id) == 2
        assert reports(relay, "escalations", escalation_id) == 1
        assert [g["id"] for g in ledger(relay)["groundings"]] == [escalation_id]
    finally:
        for m in members:
            m.close()
        if agent is not None:
            agent.close()
        proxy.stop()
