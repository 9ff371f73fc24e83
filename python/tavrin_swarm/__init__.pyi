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
    def record_evidence(
        self, target_peer: str, dimension: str, amount: SupportsFloat | SupportsIndex
    ) -> None: ...
    def trust_weighted_mean(
        self, contributions: Sequence[tuple[str, SupportsFloat | SupportsIndex]]
    ) -> float: ...
    def submit_tensor(
        self, name: str, values: Sequence[SupportsFloat | SupportsIndex], round: SupportsIndex = 1
    ) -> str: ...
    def resolve(
        self, round: SupportsIndex = 1, f: SupportsIndex = 1
    ) -> tuple[list[float] | None, str, list[int]]: ...
    def root_acfa(self) -> str: ...
    def convicted(self) -> list[int]: ...
    @property
    def node_num(self) -> int: ...
