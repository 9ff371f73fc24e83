import os
import socket

import pytest

TAVRIN_ENV = (
    "TAVRIN_SEAL_SECRET",
    "TAVRIN_RELAY_URL",
    "TAVRIN_EPHEMERAL_STABLE_IDENTITY",
    "TAVRIN_INCARNATION_RETAIN_BEATS",
    "TAVRIN_ROOM_F",
    "TAVRIN_LOG_SYNC",
)


@pytest.fixture(autouse=True)
def clean_tavrin_env(monkeypatch):
    """Every test starts from an environment without the replica's settings."""
    for name in TAVRIN_ENV:
        monkeypatch.delenv(name, raising=False)
    yield


@pytest.fixture
def silent_relay_url():
    """A ws:// URL whose listener accepts connections and never answers."""
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    try:
        yield f"ws://127.0.0.1:{silent.getsockname()[1]}/ws"
    finally:
        silent.close()
