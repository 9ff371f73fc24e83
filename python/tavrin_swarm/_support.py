"""What the Blackboard's watch, wait_for, changes and awaitable methods run.

They are written here, in Python, on top of two things the extension gives:
the blocking methods, which release the interpreter lock while they work, and
`_subscribe(prefix)`, a feed of the changes to keys under a prefix (the key
and its values after each change, in the order the replica applied them).
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import functools
import logging
import threading
import time
from collections.abc import Callable
from typing import Any

_log = logging.getLogger("tavrin_swarm")

# How long one blocking take() waits before the reader looks around again
# (cancelled, closed, Ctrl-C pending): short enough to stay responsive, long
# enough to cost nothing when idle.
_SLICE = 0.25


class WatchHandle:
    """A watch() registration; cancel() stops its deliveries."""

    __slots__ = ("_hub", "callback", "prefix", "_cancelled")

    def __init__(self, hub: _Hub, callback: Callable[[str, list[str]], object], prefix: str):
        self._hub = hub
        self.callback = callback
        self.prefix = prefix
        self._cancelled = False

    @property
    def cancelled(self) -> bool:
        return self._cancelled

    def cancel(self) -> None:
        """Stop calling the callback (a delivery already running finishes). Idempotent."""
        if not self._cancelled:
            self._cancelled = True
            self._hub.remove(self)

    def __repr__(self) -> str:
        state = " cancelled" if self._cancelled else ""
        return f"<tavrin_swarm watch prefix={self.prefix!r}{state}>"


class _Hub:
    """One blackboard's watchers and the thread that calls them.

    The watchers sit in a dict from prefix to a tuple of handles that is
    replaced, never changed, so the dispatcher reads it without a lock and a
    callback may add or cancel watchers. A change to a key of length n finds
    its watchers with n + 1 dict probes, however many watchers there are.
    """

    def __init__(self, feed: Any) -> None:
        self._feed = feed
        self._lock = threading.Lock()
        self._by_prefix: dict[str, tuple[WatchHandle, ...]] = {}
        self._thread = threading.Thread(target=self._run, name="tavrin-watch", daemon=True)
        self._thread.start()

    @property
    def alive(self) -> bool:
        return self._thread.is_alive() and not self._feed.closed

    def add(self, callback: Callable[[str, list[str]], object], prefix: str) -> WatchHandle:
        handle = WatchHandle(self, callback, prefix)
        with self._lock:
            table = dict(self._by_prefix)
            table[prefix] = table.get(prefix, ()) + (handle,)
            self._by_prefix = table
        return handle

    def remove(self, handle: WatchHandle) -> None:
        with self._lock:
            table = dict(self._by_prefix)
            rest = tuple(h for h in table.get(handle.prefix, ()) if h is not handle)
            if rest:
                table[handle.prefix] = rest
            else:
                table.pop(handle.prefix, None)
            self._by_prefix = table

    def _run(self) -> None:
        feed = self._feed
        while True:
            batch = feed.take(_SLICE)
            if batch is None:
                return
            for key, values in batch:
                self._deliver(key, values)

    def _deliver(self, key: str, values: list[str]) -> None:
        table = self._by_prefix
        if not table:
            return
        for n in range(len(key) + 1):
            for handle in table.get(key[:n], ()):
                if handle._cancelled:
                    continue
                try:
                    handle.callback(key, list(values))
                except Exception:
                    _log.exception(
                        "tavrin: watch callback %r raised for key %r; later changes are "
                        "still delivered",
                        handle.callback,
                        key,
                    )


def watch(bb: Any, callback: Callable[[str, list[str]], object], prefix: str = "") -> WatchHandle:
    if not callable(callback):
        raise TypeError(f"watch() argument 'callback' must be callable, not {type(callback).__name__}")
    if not isinstance(prefix, str):
        raise TypeError(f"watch() argument 'prefix' must be str, not {type(prefix).__name__}")
    hub = bb._watchers
    if hub is None or not hub.alive:
        hub = _Hub(bb._subscribe(""))
        bb._watchers = hub
    assert isinstance(hub, _Hub)
    return hub.add(callback, prefix)


def _check_wait_args(func: str, key: object, timeout: object) -> float | None:
    if not isinstance(key, str):
        raise TypeError(f"{func}() argument 'key' must be str, not {type(key).__name__}")
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"{func}() argument 'timeout' must be None or a number")
    if not timeout >= 0:
        raise ValueError(f"{func}() argument 'timeout' must be at least 0")
    return float(timeout)


def _satisfied(predicate: Callable[[list[str]], object] | None, values: list[str]) -> bool:
    return bool(predicate(values)) if predicate is not None else bool(values)


def _timeout_error(key: str, timeout: float) -> TimeoutError:
    return TimeoutError(f"no matching values for key {key!r} within {timeout:g} s")


def wait_for(
    bb: Any,
    key: str,
    predicate: Callable[[list[str]], object] | None = None,
    timeout: float | None = None,
) -> list[str]:
    seconds = _check_wait_args("wait_for", key, timeout)
    deadline = None if seconds is None else time.monotonic() + seconds
    # Subscribed before the first read, so no change can fall between them.
    feed = bb._subscribe(key)
    try:
        values: list[str] = bb.get(key)
        if _satisfied(predicate, values):
            return values
        while True:
            wait = _SLICE
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    assert seconds is not None
                    raise _timeout_error(key, seconds)
                wait = min(wait, left)
            batch = feed.take(wait)
            if batch is None:
                raise ValueError("Blackboard is closed")
            for changed, values in batch:
                if changed == key and _satisfied(predicate, values):
                    return list(values)
    finally:
        feed.close()


class Changes:
    """The async iterator changes() returns: (key, values) per change."""

    def __init__(self, feed: Any) -> None:
        self._feed = feed
        self._queue: asyncio.Queue[list[tuple[str, list[str]]] | None] | None = None
        self._pending: collections.deque[tuple[str, list[str]]] = collections.deque()
        self._done = False
        self._thread: threading.Thread | None = None

    def __aiter__(self) -> Changes:
        return self

    def _start(self) -> asyncio.Queue[list[tuple[str, list[str]]] | None]:
        loop = asyncio.get_running_loop()
        queue: asyncio.Queue[list[tuple[str, list[str]]] | None] = asyncio.Queue()
        feed = self._feed

        # The blocking takes run on a thread of their own, which hands each
        # batch to the loop: the loop only ever waits on its queue.
        def pump() -> None:
            try:
                while True:
                    batch = feed.take(_SLICE)
                    if batch == []:
                        continue
                    loop.call_soon_threadsafe(queue.put_nowait, batch)
                    if batch is None:
                        return
            except RuntimeError:  # the loop is closed: nobody reads any more
                feed.close()

        self._thread = threading.Thread(target=pump, name="tavrin-changes", daemon=True)
        self._thread.start()
        return queue

    async def __anext__(self) -> tuple[str, list[str]]:
        while not self._pending:
            if self._done:
                raise StopAsyncIteration
            if self._queue is None:
                self._queue = self._start()
            batch = await self._queue.get()
            if batch is None:
                self._done = True
                raise StopAsyncIteration
            self._pending.extend(batch)
        return self._pending.popleft()

    async def aclose(self) -> None:
        """Stop the iterator; its thread ends within a fraction of a second."""
        self._done = True
        self._pending.clear()
        self._feed.close()

    def __del__(self) -> None:
        self._feed.close()


def changes(bb: Any, prefix: str = "") -> Changes:
    if not isinstance(prefix, str):
        raise TypeError(f"changes() argument 'prefix' must be str, not {type(prefix).__name__}")
    return Changes(bb._subscribe(prefix))


async def await_for(
    bb: Any,
    key: str,
    predicate: Callable[[list[str]], object] | None = None,
    timeout: float | None = None,
) -> list[str]:
    seconds = _check_wait_args("await_for", key, timeout)

    async def wait() -> list[str]:
        it = Changes(bb._subscribe(key))
        try:
            values: list[str] = await offload(bb, "get", (key,))
            if _satisfied(predicate, values):
                return values
            async for changed, values in it:
                if changed == key and _satisfied(predicate, values):
                    return values
            raise ValueError("Blackboard is closed")
        finally:
            await it.aclose()

    if seconds is None:
        return await wait()
    try:
        return await asyncio.wait_for(wait(), seconds)
    except asyncio.TimeoutError:
        raise _timeout_error(key, seconds) from None


# The worker threads of the awaitable methods. Each call holds one for as
# long as it blocks; eight let eight tasks' calls run at once (they release
# the interpreter lock while they work).
_executor_lock = threading.Lock()
_executor: concurrent.futures.ThreadPoolExecutor | None = None


def _workers() -> concurrent.futures.ThreadPoolExecutor:
    global _executor
    with _executor_lock:
        if _executor is None:
            _executor = concurrent.futures.ThreadPoolExecutor(
                max_workers=8, thread_name_prefix="tavrin-aio"
            )
        return _executor


def offload(bb: Any, name: str, args: tuple[Any, ...], **kwargs: Any) -> asyncio.Future[Any]:
    loop = asyncio.get_running_loop()
    call = functools.partial(getattr(bb, name), *args, **kwargs)
    return loop.run_in_executor(_workers(), call)


def _forget_workers() -> None:
    # A forked child has none of the parent's threads.
    global _executor
    _executor = None


import os as _os  # noqa: E402

_os.register_at_fork(after_in_child=_forget_workers)
