"""Tavrin — Byzantine-fault-tolerant state sync for AI agent swarms"""

import atexit as _atexit
import os as _os
import threading as _threading

from tavrin_swarm import _tavrin
from tavrin_swarm._support import Changes, WatchHandle
from tavrin_swarm._tavrin import (
    MAX_PAYLOAD_BYTES,
    Blackboard,
    BlobRestoreWarning,
    NoAggregateWarning,
    InternalError,
    __version__,
)

__doc__ = "Tavrin — Byzantine-fault-tolerant state sync for AI agent swarms"
__all__ = [
    "Blackboard",
    "MAX_PAYLOAD_BYTES",
    "InternalError",
    "BlobRestoreWarning",
    "NoAggregateWarning",
    "WatchHandle",
    "Changes",
    "__version__",
]


# The "tavrin: ..." lines of the background sync tasks are queued by the
# extension and logged here, to the logger "tavrin_swarm": a daemon thread
# takes them as they come. Without any handler configured, logging's
# last-resort handler writes them to stderr as they stand.
def _pump_forever() -> None:
    while True:
        _tavrin._pump_lines(0.5)


def _start_pump() -> None:
    _threading.Thread(target=_pump_forever, name="tavrin-log", daemon=True).start()


_start_pump()
_os.register_at_fork(after_in_child=_start_pump)
# Connected blackboards send their last writes and leave their rooms at exit.
_atexit.register(_tavrin._close_all)
