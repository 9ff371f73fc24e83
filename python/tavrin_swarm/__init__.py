"""Tavrin — Byzantine-fault-tolerant state sync for AI agent swarms"""

from tavrin_swarm._tavrin import (
    MAX_PAYLOAD_BYTES,
    Blackboard,
    BlobRestoreWarning,
    NoAggregateWarning,
    InternalError,
    __version__,
)

__doc__ = "Tavrin — Byzantine-fault-tolerant state sync for AI agent swarms"
__all__ = ["Blackboard", "MAX_PAYLOAD_BYTES", "InternalError", "BlobRestoreWarning", "NoAggregateWarning",
           "__version__"]
