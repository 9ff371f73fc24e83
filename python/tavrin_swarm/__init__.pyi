from collections.abc import Sequence
from typing import Final, SupportsFloat, SupportsIndex, final

__version__: Final[str]
MAX_PAYLOAD_BYTES: Final[int]

class InternalError(BaseException): ...

@final
class Blackboard:
    """Blackboard(path=None, node_id=None, api_key=None, r2_url=None, relay_url=None, seal_secret=None)"""

    def __new__(
        cls,
        path: str | None = None,
        node_id: str | None = None,
        api_key: str | None = None,
        r2_url: str | None = None,
        relay_url: str | None = None,
        seal_secret: str | None = None,
    ) -> Blackboard: ...
    def put(self, key: str, value: str, trust: SupportsFloat | SupportsIndex | None = None) -> str: ...
    def get(self, key: str) -> list[str]: ...
    def root(self) -> str: ...
    def resolve_checked(
        self,
        name: str,
        round: SupportsIndex = 1,
        f: SupportsIndex = 1,
        is_primitive: bool = False,
        derivation: Sequence[tuple[SupportsIndex, SupportsFloat | SupportsIndex]] | None = None,
        deriv_tol: SupportsFloat | SupportsIndex = 0.001,
        now: SupportsIndex = 0,
        deriv_fresh_within: SupportsIndex = 0,
    ) -> tuple[list[float] | None, str, list[int], str | None, bool]: ...
    def record_reverify_outcome(self, name: str, confirmed: bool, at: SupportsIndex = 0) -> None: ...
    def ground_escalation(
        self, escalation_id: SupportsIndex, confirmed: bool, at: SupportsIndex = 0
    ) -> bool: ...
    def checkpoint(self) -> None: ...
    def resume_from_checkpoint(self) -> bool: ...
    def checkpoint_stamps(self) -> int: ...
    def pending_escalations(self) -> list[str]: ...
    @property
    def node_num(self) -> int: ...
