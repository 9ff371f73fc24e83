import pytest
from relay_support import close_all


@pytest.fixture(autouse=True)
def close_clients():
    """Closes every WebSocket client a test opened, whatever the outcome."""
    yield
    close_all()
