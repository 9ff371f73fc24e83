"""Change notifications: watch() callbacks, wait_for(), and the awaitable
methods with changes(), locally and from a peer through a relay."""

import asyncio
import logging
import queue
import threading
import time

import pytest
from sync_support import wait_until

from tavrin_swarm import Blackboard, Changes, WatchHandle

LONG = 30.0  # generous deadlines: the machine may be loaded


class Recorder:
    def __init__(self):
        self.seen = queue.Queue()

    def __call__(self, key, values):
        self.seen.put((key, values, threading.current_thread().name))

    def next(self, timeout=LONG):
        return self.seen.get(timeout=timeout)

    def drain(self):
        out = []
        while not self.seen.empty():
            out.append(self.seen.get_nowait())
        return out


def test_local_changes_arrive_in_order_on_the_watch_thread():
    bb = Blackboard()
    rec, jobs = Recorder(), Recorder()
    handle = bb.watch(rec)
    assert isinstance(handle, WatchHandle)
    bb.watch(jobs, prefix="job/")
    bb.put("job/1", "a")
    bb.put("other", "x")
    bb.put("job/1", "b")
    bb.delete("job/1")
    want = [("job/1", ["a"]), ("other", ["x"]), ("job/1", ["b"]), ("job/1", [])]
    got = [rec.next() for _ in want]
    assert [(k, v) for k, v, _ in got] == want
    assert {t for _, _, t in got} == {"tavrin-watch"}
    assert [(k, v) for k, v, _ in (jobs.next() for _ in range(3))] == [
        ("job/1", ["a"]), ("job/1", ["b"]), ("job/1", [])]
    handle.cancel()
    handle.cancel()  # idempotent
    assert handle.cancelled
    bb.put("job/2", "c")
    assert jobs.next()[:2] == ("job/2", ["c"])
    assert rec.drain() == []  # the cancelled watcher heard nothing more


def test_a_raising_callback_is_logged_and_later_changes_still_come(caplog):
    bb = Blackboard()
    rec = Recorder()

    def bad(key, values):
        raise RuntimeError(f"boom on {key}")

    bb.watch(bad)
    bb.watch(rec)
    with caplog.at_level(logging.ERROR, logger="tavrin_swarm"):
        for i in range(3):
            bb.put(f"k{i}", "v")
        assert [rec.next()[0] for _ in range(3)] == ["k0", "k1", "k2"]
        assert wait_until(lambda: len([r for r in caplog.records if r.exc_info]) == 3)
    assert "boom on k0" in caplog.text


def test_a_blocking_callback_delays_only_later_callbacks():
    a = Blackboard()
    release = threading.Event()
    rec = Recorder()

    def slow(key, values):
        if key == "first":
            release.wait(LONG)

    a.watch(slow)
    a.watch(rec, prefix="later")
    a.put("first", "x")
    # While the callback blocks, calls on the blackboard go on.
    for i in range(50):
        a.put(f"later/{i}", str(i))
    assert a.keys("later/") and len(a) == 51
    release.set()
    got = [rec.next()[0] for _ in range(50)]
    assert got == [f"later/{i}" for i in range(50)]  # none lost, in order


def test_callbacks_may_call_back_into_the_same_blackboard():
    bb = Blackboard()
    rec = Recorder()

    def echo(key, values):
        if key.startswith("ping/"):
            # put, get, watch and cancel from inside a callback
            bb.put("pong/" + key[5:], ",".join(bb.get(key)))
            bb.watch(lambda k, v: None).cancel()

    bb.watch(echo)
    bb.watch(rec, prefix="pong/")
    for i in range(20):
        bb.put(f"ping/{i}", str(i))
    got = sorted(rec.next()[:2][0] for _ in range(20))
    assert got == sorted(f"pong/{i}" for i in range(20))
    assert bb.get("pong/7") == ["7"]
    bb.close()  # echo holds the blackboard: end the cycle's thread


def test_watchers_on_many_prefixes_each_get_their_keys():
    bb = Blackboard()
    recs = {f"p{i}/": Recorder() for i in range(200)}
    for prefix, rec in recs.items():
        bb.watch(rec, prefix)
    everything = Recorder()
    bb.watch(everything)
    for i in (0, 17, 199):
        bb.put(f"p{i}/x", "v")
    for _ in range(3):
        everything.next()
    for i in (0, 17, 199):
        assert recs[f"p{i}/"].next()[:2] == (f"p{i}/x", ["v"])
    # "p1/" is not a prefix of "p17/x".
    assert all(r.drain() == [] for r in recs.values())


def test_close_ends_the_watch_thread():
    bb = Blackboard()
    bb.watch(lambda k, v: None)
    thread = bb._watchers._thread
    assert thread.is_alive()
    bb.close()
    thread.join(LONG)
    assert not thread.is_alive()


def test_wait_for():
    bb = Blackboard()
    bb.put("ready", "yes")
    assert bb.wait_for("ready") == ["yes"]  # already there: at once
    start = time.monotonic()
    with pytest.raises(TimeoutError):
        bb.wait_for("missing", timeout=0.2)
    assert time.monotonic() - start >= 0.2
    # A later write from another thread, and a predicate that skips the first.
    timer = threading.Timer(0.1, lambda: (bb.put("n", "1"), bb.put("n", "2")))
    timer.start()
    assert bb.wait_for("n", lambda v: v == ["2"], timeout=LONG) == ["2"]
    timer.join()
    with pytest.raises(TypeError):
        bb.wait_for(1)
    with pytest.raises(ValueError):
        bb.wait_for("n", timeout=-1)


def test_wait_for_ends_when_the_blackboard_closes():
    bb = Blackboard()
    threading.Timer(0.2, bb.close).start()
    with pytest.raises(ValueError, match="closed"):
        bb.wait_for("never", timeout=LONG)


def test_a_peers_write_reaches_watch_wait_for_and_changes(relay, monkeypatch):
    monkeypatch.setenv("TAVRIN_SYNC_MS", "50")
    a = Blackboard(relay_url=relay.ws_url)
    b = Blackboard(relay_url=relay.ws_url)
    try:
        rec = Recorder()
        b.watch(rec, prefix="job/")
        a.connect("room")
        b.connect("room")

        async def consume():
            it = b.changes("job/")
            a.put("job/1", "from a")
            got = await asyncio.wait_for(it.__anext__(), LONG)
            await it.aclose()
            return got

        assert asyncio.run(consume()) == ("job/1", ["from a"])
        assert rec.next()[:2] == ("job/1", ["from a"])
        a.put("job/2", "done")
        assert b.wait_for("job/2", timeout=LONG) == ["done"]
    finally:
        a.close()
        b.close()


def test_changes_iterates_in_order_and_ends_on_close():
    bb = Blackboard()

    async def main():
        it = bb.changes("k")
        assert isinstance(it, Changes)
        for i in range(5):
            await bb.aput(f"k{i}", str(i))
        await bb.adelete("k0")
        got = [await asyncio.wait_for(it.__anext__(), LONG) for _ in range(6)]
        await bb.aclose()
        rest = [item async for item in it]
        return got, rest

    got, rest = asyncio.run(main())
    assert got == [(f"k{i}", [str(i)]) for i in range(5)] + [("k0", [])]
    assert rest == []


def test_awaitable_methods_agree_with_the_blocking_ones():
    bb = Blackboard()

    async def main():
        root = await bb.aput("a", "1")
        assert root == bb.root() == await bb.aroot()
        assert await bb.aget("a") == ["1"]
        assert await bb.akeys() == ["a"] and await bb.aitems() == {"a": ["1"]}
        await bb.asubmit_tensor("w", [1.0, 2.0], round=3)
        assert await bb.aresolve(round=3, f=0) == bb.resolve(round=3, f=0)
        assert await bb.aconvicted() == []
        assert await bb.await_for("a", timeout=LONG) == ["1"]
        with pytest.raises(TimeoutError):
            await bb.await_for("none", timeout=0.1)
        with pytest.raises(ValueError, match="rejected contribution"):
            await bb.aput("", "x")

    asyncio.run(main())
    # Every blocking method has its awaitable twin.
    for name in ("put", "get", "delete", "root", "keys", "items", "record_evidence",
                 "trust_weighted_mean", "submit_tensor", "resolve", "convicted", "root_acfa",
                 "resolve_checked", "record_reverify_outcome", "ground_escalation",
                 "checkpoint", "resume_from_checkpoint", "checkpoint_stamps",
                 "pending_escalations", "close"):
        assert callable(getattr(bb, "a" + name)), name


def test_an_awaitable_call_does_not_hold_up_the_loop(silent_relay_url):
    # close() against a relay that never answers waits out its timeout; the
    # awaitable version hands that wait to a worker thread, so the loop keeps
    # running other tasks meanwhile.
    bb = Blackboard(relay_url=silent_relay_url)
    bb.connect("room")
    bb.put("k", "v")

    async def main():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.01)

        task = asyncio.create_task(ticker())
        await asyncio.sleep(0)
        fut = bb.aclose(timeout=1.0)
        assert not fut.done()  # it returned before the wait
        start = time.monotonic()
        await fut
        waited = time.monotonic() - start
        task.cancel()
        return ticks, waited

    ticks, waited = asyncio.run(main())
    assert waited >= 0.5  # the wait happened, on another thread
    assert ticks >= 10


def test_a_cancelled_wait_loses_no_change():
    bb = Blackboard()

    async def main():
        it = bb.changes()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(it.__anext__(), 0.05)
        bb.put("x", "1")
        return await asyncio.wait_for(it.__anext__(), LONG)

    assert asyncio.run(main()) == ("x", ["1"])
