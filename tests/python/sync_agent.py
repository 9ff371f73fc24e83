"""One replica in its own process, driven by JSON lines on stdin.

Each request is an object with "op"; each answer is one line {"ok": result}
or {"error": "Type: message"}. Ops: open (constructor arguments), connect,
put, get, gets, root, node_num, drop (delete the Blackboard and collect
garbage), wait_for (poll a key until it holds a value), cpu, call (any
Blackboard method with positional arguments), weighted_mean, sleep, exit.
Used by the sync tests and benchmarks to run replicas in separate processes.
"""

import gc
import json
import os
import sys
import time

from tavrin_swarm import Blackboard


def main():
    bb = None
    for line in sys.stdin:
        req = json.loads(line)
        op = req["op"]
        try:
            if op == "open":
                bb = Blackboard(**req.get("args", {}))
                result = bb.node_num
            elif op == "connect":
                result = bb.connect(req["room"], req.get("room_f"))
            elif op == "put":
                result = bb.put(req["key"], req["value"])
            elif op == "get":
                result = bb.get(req["key"])
            elif op == "gets":
                result = {k: bb.get(k) for k in req["keys"]}
            elif op == "root":
                result = bb.root()
            elif op == "call":
                result = getattr(bb, req["method"])(*req.get("args", []))
            elif op == "weighted_mean":
                # JSON has no tuples; trust_weighted_mean takes only tuples.
                result = bb.trust_weighted_mean([tuple(p) for p in req["contributions"]])
            elif op == "node_num":
                result = bb.node_num
            elif op == "drop":
                bb = None
                gc.collect()
                result = None
            elif op == "wait_for":
                # Polls until the key holds the value; answers the wall-clock
                # time at which it did (or None at the deadline).
                deadline = time.monotonic() + req.get("timeout", 30)
                result = None
                while time.monotonic() < deadline:
                    if bb.get(req["key"]) == [req["value"]]:
                        result = time.time()
                        break
                    time.sleep(req.get("interval", 0.001))
            elif op == "cpu":
                t = os.times()
                result = t.user + t.system
            elif op == "sleep":
                time.sleep(req["seconds"])
                result = None
            elif op == "exit":
                print(json.dumps({"ok": None}), flush=True)
                return
            else:
                raise ValueError("unknown op " + op)
            answer = {"ok": result}
        except Exception as e:  # reported to the driver, which decides
            answer = {"error": f"{type(e).__name__}: {e}"}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
