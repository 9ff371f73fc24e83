"""How often a program ends cleanly while a daemon thread is inside a call.

    .venv/bin/python bench/exit_bench.py [runs per case, default 100]

Prints, per case, the runs that exited with status 0 and the slowest run.
"""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
import exit_support  # noqa: E402


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    failed = False
    for case in exit_support.CASES:
        clean, slowest, statuses = 0, 0.0, {}
        for _ in range(runs):
            start = time.monotonic()
            status, _ = exit_support.run(case)
            slowest = max(slowest, time.monotonic() - start)
            clean += status == 0
            statuses[status] = statuses.get(status, 0) + 1
        failed |= clean != runs
        print(f"{case:16} exit 0 in {clean}/{runs} runs; statuses {statuses}; "
              f"slowest {slowest:.2f} s", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
