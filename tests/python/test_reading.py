"""delete, and reading the whole store: keys, items, `in` and len, checked
against a plain dict kept beside the blackboard."""

import random
import string

import pytest
from sync_support import wait_until

from tavrin_swarm import Blackboard


def test_random_puts_and_deletes_agree_with_a_dict():
    bb = Blackboard()
    model: dict[str, str] = {}
    rng = random.Random(3)
    keys = ["a", "ab", "a/b", "b", "b/c", "b/d", "\u00e9t\u00e9", "z" * 40]
    for _ in range(400):
        key = rng.choice(keys)
        if rng.random() < 0.6:
            value = "".join(rng.choice(string.ascii_letters) for _ in range(rng.randint(0, 5)))
            root = bb.put(key, value)
            model[key] = value
        else:
            root = bb.delete(key)
            model.pop(key, None)
        assert root == bb.root()
    for prefix in ["", "a", "a/", "b/", "\u00e9", "q"]:
        want = sorted((k for k in model if k.startswith(prefix)), key=lambda k: k.encode())
        assert bb.keys(prefix) == want
        assert bb.items(prefix=prefix) == {k: [model[k]] for k in want}
    assert len(bb) == len(model)
    for key in keys:
        assert (key in bb) == (key in model)
    # Only str keys are ever stored; other objects are simply not in it.
    assert 1 not in bb and b"a" not in bb and "\ud800" not in bb


def test_an_empty_store_and_deleting_nothing():
    bb = Blackboard()
    root = bb.root()
    assert bb.keys() == [] and bb.items() == {} and len(bb) == 0 and "k" not in bb
    assert bb.delete("never-written") == root


@pytest.mark.parametrize("key", ["", "a\x00b", "tab\there"])
def test_delete_refuses_what_put_refuses(key):
    bb = Blackboard()
    with pytest.raises(ValueError, match="rejected contribution"):
        bb.put(key, "v")
    with pytest.raises(ValueError, match="rejected contribution"):
        bb.delete(key)


@pytest.mark.parametrize("call", [lambda bb: bb.delete(1), lambda bb: bb.keys(b"x"),
                                  lambda bb: bb.items(prefix=None)])
def test_argument_types(call):
    with pytest.raises(TypeError):
        call(Blackboard())


def test_delete_is_kept_in_the_log(tmp_path):
    path = str(tmp_path / "a.tavrin")
    with Blackboard(path) as bb:
        bb.put("keep", "1")
        bb.put("drop", "2")
        bb.delete("drop")
    again = Blackboard(path)
    assert again.keys() == ["keep"] and again.get("drop") == []


def test_delete_retracts_only_own_values_and_reaches_peers(relay, monkeypatch):
    monkeypatch.setenv("TAVRIN_SYNC_MS", "50")
    a = Blackboard(relay_url=relay.ws_url)
    b = Blackboard(relay_url=relay.ws_url)
    try:
        a.connect("room")
        b.connect("room")
        a.put("plan", "by a")
        b.put("plan", "by b")
        assert wait_until(lambda: a.get("plan") == b.get("plan") == ["by a", "by b"])
        a.delete("plan")
        assert a.get("plan") == ["by b"]
        assert wait_until(lambda: b.get("plan") == ["by b"])
        b.delete("plan")
        assert wait_until(lambda: "plan" not in a and "plan" not in b)
        assert wait_until(lambda: a.root() == b.root())
    finally:
        a.close()
        b.close()


def test_closed_blackboard_refuses_reads():
    bb = Blackboard()
    bb.close()
    for call in (lambda: bb.keys(), lambda: len(bb), lambda: "k" in bb, lambda: bb.delete("k")):
        with pytest.raises(ValueError, match="closed"):
            call()
