"""L1 beliefs on one agent: a durable log, writes, reads and the Merkle root.

    python examples/beliefs.py [DIR]

Writes its log (and the identity seed beside it) into DIR, a temporary
directory by default, then opens the same log again as the same agent.
"""

from __future__ import annotations

import sys
import tempfile
from pathlib import Path

from tavrin_swarm import MAX_PAYLOAD_BYTES, Blackboard


def main(directory: str) -> None:
    log = str(Path(directory) / "agent_1.tavrin")
    bb = Blackboard(log, node_id="agent_1", api_key="sk-swarm")
    root = bb.put("task/plan", "gather sources")  # durable; returns the L1 root
    assert bb.get("task/plan") == ["gather sources"]
    assert bb.root() == root
    bb.put("task/plan", "write the summary")  # replaces this agent's earlier value
    assert bb.get("task/plan") == ["write the summary"]
    assert bb.get("never/written") == []

    try:
        bb.put("task/notes", "x" * (MAX_PAYLOAD_BYTES + 1))  # no r2_url: nowhere to offload
    except ValueError as e:
        print(f"refused: {e}")

    again = Blackboard(log, node_id="agent_1", api_key="sk-swarm")  # same log, same identity
    assert again.node_num == bb.node_num
    assert again.get("task/plan") == ["write the summary"]
    assert again.root() == bb.root()
    print(f"node {bb.node_num:#018x}: root {bb.root()}")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as tmp:
            main(tmp)
