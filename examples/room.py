"""Four agents in one sealed room of a tavrin-relay: beliefs, a shield round
and trust evidence.

    tavrin-relay --listen 127.0.0.1:8787 --data-dir relay-data &
    python examples/room.py [http://127.0.0.1:8787]

The agents live in this process for brevity; in a swarm each agent process
holds its own Blackboard. The script waits (at most 30 s at each step) until
the replicas agree and exits 1 if they do not.
"""

from __future__ import annotations

import json
import sys
import time
from collections.abc import Callable

from tavrin_swarm import Blackboard


def wait_for(what: str, done: Callable[[], bool], timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            sys.exit(f"the agents did not agree on {what} within {timeout:.0f} s")
        time.sleep(0.05)


def main(base: str) -> None:
    ws = base.replace("http", "ws", 1) + "/ws"
    agents = [
        Blackboard(node_id=name, relay_url=ws, r2_url=base + "/blobs", seal_secret="room secret")
        for name in ("agent_1", "agent_2", "agent_3", "agent_4")
    ]
    a, b = agents[0], agents[-1]
    for bb in agents:
        bb.connect("research-room")  # returns at once; a background task syncs

    # L1: a belief written on one agent reaches the other a beat or two later.
    a.put("task/plan", "gather sources")
    wait_for("beliefs", lambda: b.get("task/plan") == ["gather sources"] and a.root() == b.root())

    # L3: one signed vector per agent and round; every replica resolves alike.
    # Tolerating f faulty signers takes at least f + 3 contributions.
    readings = ([21.5, 0.25], [21.7, 0.27], [21.6, 0.26], [90.0, 9.0])
    for bb, values in zip(agents, readings):
        bb.submit_tensor("temperature", values, round=1)
    wait_for("the shield", lambda: len({bb.root_acfa() for bb in agents}) == 1
             and a.resolve(1, 1)[0] is not None)
    aggregate, output_root, convicted = a.resolve(round=1, f=1)
    assert (aggregate, output_root, convicted) == b.resolve(round=1, f=1)
    print(f"round 1: aggregate {aggregate}, output root {output_root[:16]}..., convicted {convicted}")

    # L2: evidence against a peer lowers the weight of what it contributes.
    # A dimension nobody reported on counts 0.5; evidence of 1.0 or more
    # takes it to 0 (while a little evidence in one dimension first lifts it
    # to just under 1.0).
    for dimension in ("causality", "consistency", "context", "gossip", "integrity", "model"):
        a.record_evidence("agent_7", dimension, 1.0)
    mean = a.trust_weighted_mean([("agent_2", 21.4), ("agent_7", 90.0)])
    assert abs(mean - 21.4) < 1e-9, mean
    print(f"trust-weighted mean {mean:.2f} (plain mean 55.70)")

    # The checked resolve adds a drift report and whether the value is authoritative.
    _, _, _, drift, authoritative = a.resolve_checked("temperature", round=1, f=1)
    report = json.loads(drift) if drift is not None else None
    print(f"authoritative: {authoritative}; drift report keys: {sorted(report) if report else None}")
    print(f"pending escalations: {len(a.pending_escalations())}")


if __name__ == "__main__":
    main(sys.argv[1].rstrip("/") if len(sys.argv) > 1 else "http://127.0.0.1:8787")
