"""The module's public surface: attributes, signatures, docstrings, errors.

Runs under every Python version the abi3 wheel is checked with, so it needs
nothing but pytest and the standard library.
"""

import ast
import inspect
import pathlib
import pydoc
import re
import subprocess
import sys
import textwrap

import pytest

import tavrin_swarm
from tavrin_swarm import Blackboard

STUB = pathlib.Path(tavrin_swarm.__file__).with_name("__init__.pyi")
PYPROJECT = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"


def declared_version():
    # Read with a pattern: tomllib is not in 3.10, which runs this file too.
    found = re.search(r'(?m)^version = "([^"]+)"$', PYPROJECT.read_text())
    assert found, f"{PYPROJECT} has no version line"
    return found.group(1)


def test_module_attributes():
    assert tavrin_swarm.__version__ == declared_version()
    assert tavrin_swarm.MAX_PAYLOAD_BYTES == 15240
    assert tavrin_swarm.__doc__ == "Tavrin — Byzantine-fault-tolerant state sync for AI agent swarms"
    assert isinstance(tavrin_swarm.Blackboard, type)
    ext = sys.modules["tavrin_swarm._tavrin"]
    names = [n for n in vars(ext) if n in ("Blackboard", "__version__", "MAX_PAYLOAD_BYTES")]
    assert names == ["Blackboard", "__version__", "MAX_PAYLOAD_BYTES"]


def test_internal_error_is_not_an_exception():
    assert issubclass(tavrin_swarm.InternalError, BaseException)
    assert not issubclass(tavrin_swarm.InternalError, Exception)


@pytest.mark.parametrize(
    "method, bound",
    [
        ("put", "(key, value, trust=None)"),
        ("get", "(key)"),
        ("root", "()"),
        ("connect", "(room, room_f=None)"),
        ("status", "()"),
        ("close", "(timeout=None)"),
    ],
)
def test_method_signatures(method, bound):
    # Unbound, `self` comes first (CPython renders it positional-only).
    unbound = inspect.signature(getattr(Blackboard, method))
    assert list(unbound.parameters)[0] == "self"
    assert str(unbound.replace(parameters=list(unbound.parameters.values())[1:])) == bound
    assert str(inspect.signature(getattr(Blackboard(), method))) == bound


def test_constructor_signature():
    assert str(inspect.signature(Blackboard)) == (
        "(path=None, node_id=None, api_key=None, r2_url=None, relay_url=None, seal_secret=None)"
    )


# Labels of internal work items, plans and reviews, which mean nothing to a
# user: "WS1 D3", "R3", "G1", "I2", "cells green", "previously".
INTERNAL_LABELS = re.compile(
    r"\b(WS\d+|[DRGI]\d+|B-verified|TODO|FIXME)\b|cells green|previously|"
    r"cross-cutting|tavrin-py|\bbug\b"
)


def test_help_is_written_for_users():
    text = pydoc.render_doc(Blackboard, renderer=pydoc.plaintext)
    assert not INTERNAL_LABELS.findall(text), INTERNAL_LABELS.findall(text)
    public = [n for n in dir(Blackboard) if not n.startswith("_")]
    for name in public:
        doc = getattr(Blackboard, name).__doc__
        # Each says what the call does in a sentence that starts the text.
        assert doc and doc[0].isupper() and "." in doc, name
        assert not INTERNAL_LABELS.search(doc), name
    # The class text says how to build one and carries a runnable example.
    assert "Example: bb = Blackboard(" in Blackboard.__doc__


def _stub_params(fn):
    """(name, kind, default) of a stub function's parameters after the first."""
    a = fn.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    out = []
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        kind = "POSITIONAL_ONLY" if i < len(a.posonlyargs) else "POSITIONAL_OR_KEYWORD"
        out.append((arg.arg, kind, inspect.Parameter.empty if default is None
                    else ast.literal_eval(default)))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, "KEYWORD_ONLY",
                    inspect.Parameter.empty if default is None else ast.literal_eval(default)))
    return out[1:]


def _runtime_params(obj, skip_first=True):
    params = list(inspect.signature(obj).parameters.values())
    if skip_first:
        params = params[1:]
    return [(p.name, p.kind.name, p.default) for p in params]


def test_stub_matches_the_module():
    tree = ast.parse(STUB.read_text())
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    # Private helpers of the stub (the shapes of status()'s and peers()'
    # dicts) aside.
    assert names - {"_Status", "_Peer"} == set(tavrin_swarm.__all__)
    assert (STUB.parent / "py.typed").exists()

    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Blackboard")
    methods = {n.name: n for n in cls.body if isinstance(n, ast.FunctionDef)}
    public = {n for n in dir(Blackboard) if not n.startswith("_")}
    assert {n for n in methods if not n.startswith("_")} == public
    # Same names, kinds and defaults as the text signatures the C methods carry.
    assert _stub_params(methods["__new__"]) == _runtime_params(Blackboard, skip_first=False)
    for name, node in methods.items():
        runtime = getattr(Blackboard, name, None)
        if name == "__new__":
            continue
        if isinstance(runtime, property) or type(runtime).__name__ == "getset_descriptor":
            assert any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)
            continue
        assert _stub_params(node) == _runtime_params(runtime), name


def test_node_num_is_read_only():
    bb = Blackboard()
    assert 0 <= bb.node_num < 2**64
    with pytest.raises(AttributeError):
        bb.node_num = 1
    with pytest.raises(AttributeError):
        bb.anything = 1


@pytest.mark.parametrize(
    "call, argname",
    [
        (lambda: Blackboard(path=1), "path"),
        (lambda: Blackboard(node_id=b"x"), "node_id"),
        (lambda: Blackboard(api_key=3.0), "api_key"),
        (lambda: Blackboard(r2_url=[]), "r2_url"),
        (lambda: Blackboard(relay_url=object()), "relay_url"),
        (lambda: Blackboard(seal_secret=1), "seal_secret"),
        (lambda: Blackboard(node_id="\udc80"), "node_id"),
        (lambda: Blackboard().put(1, "v"), "key"),
        (lambda: Blackboard().put("k", None), "value"),
        (lambda: Blackboard().put("k", "\ud800"), "value"),
        (lambda: Blackboard().put("k", "v", trust="high"), "trust"),
        (lambda: Blackboard().put("k", "v", trust=[1.0]), "trust"),
        (lambda: Blackboard().get(b"k"), "key"),
        (lambda: Blackboard().get("\udfff"), "key"),
    ],
)
def test_argument_errors_name_the_argument(call, argname):
    with pytest.raises(TypeError, match=f"'{argname}'"):
        call()


@pytest.mark.parametrize(
    "call",
    [
        lambda bb: bb.put("k"),
        lambda bb: bb.put("k", "v", 1.0, 2),
        lambda bb: bb.put(key="k", value="v", bogus=1),
        lambda bb: bb.put("k", "v", key="k"),
        lambda bb: bb.get(),
        lambda bb: bb.root(1),
        lambda bb: Blackboard(None, None, None, None, None, None, None),
    ],
)
def test_call_shape_errors_are_type_errors(call):
    with pytest.raises(TypeError):
        call(Blackboard())


def test_keyword_and_positional_forms_agree():
    bb = Blackboard()
    r1 = bb.put(key="k", value="v", trust=0.5)
    r2 = bb.root()
    assert r1 == r2
    assert bb.get(key="k") == ["v"]


def test_trust_accepts_float_likes_and_changes_nothing():
    class Idx:
        def __index__(self):
            return 3

    roots = set()
    for trust in (None, 0.25, 7, Idx(), True):
        bb = Blackboard()
        roots.add(bb.put("k", "v", trust))
        assert bb.get("k") == ["v"]
    assert len(roots) == 1


def test_second_interpreter_import_fails():
    code = textwrap.dedent(
        """
        import sys
        import tavrin_swarm
        try:
            import _interpreters as interp
        except ImportError:
            import _xxsubinterpreters as interp
        iid = interp.create()
        src = "import tavrin_swarm._tavrin"
        run = getattr(interp, "run_string", None) or getattr(interp, "exec")
        try:
            result = run(iid, src)
        except Exception as e:
            result = e
        print(repr(result))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert "ImportError" in out.stdout or "more than one interpreter" in out.stdout, out.stdout


def test_reimport_in_same_interpreter_returns_same_module():
    import importlib

    ext = sys.modules["tavrin_swarm._tavrin"]
    assert importlib.import_module("tavrin_swarm._tavrin") is ext


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda bb: bb.put("k", "v", trust=10**400),
         r"put\(\) argument 'trust' must be a real number in the float range .*got an int of "
         + str((10**400).bit_length()) + " bits"),
        (lambda bb: bb.resolve_checked("t", deriv_tol=2**1024),
         r"resolve_checked\(\) argument 'deriv_tol' must be a real number in the float range"),
        (lambda bb: bb.resolve_checked("t", derivation=[(1, -(2**1024))]),
         r"resolve_checked\(\) argument 'derivation' must be a real number in the float range"),
        (lambda bb: bb.submit_tensor("x", [1.0, 10**400]),
         r"submit_tensor\(\) argument 'values' item 1 must be a real number in the float range"),
        (lambda bb: bb.resolve_checked("t", round=2**70),
         r"resolve_checked\(\) argument 'round' must be an int in 0\.\.2\*\*64-1, got "
         + str(2**70) + "$"),
        (lambda bb: bb.resolve(round=-1),
         r"resolve\(\) argument 'round' must be an int in 0\.\.2\*\*64-1, got -1$"),
        (lambda bb: bb.resolve(f=-(10**50)),
         r"'f' must be an int in 0\.\.2\*\*64-1, got a negative int of "
         + str((10**50).bit_length()) + " bits$"),
        (lambda bb: bb.ground_escalation(1, True, at=-(2**63) - 1),
         r"ground_escalation\(\) argument 'at' must be an int in -2\*\*63\.\.2\*\*63-1, got "
         + str(-(2**63) - 1) + "$"),
        (lambda bb: bb.connect("r", room_f=2**64),
         r"connect\(\) argument 'room_f' must be an int in 0\.\.2\*\*64-1, got " + str(2**64)),
    ],
)
def test_out_of_range_numbers_are_type_errors_naming_the_range_and_value(call, message):
    bb = Blackboard()
    before = (bb.root(), bb.root_acfa())
    with pytest.raises(TypeError, match=message):
        call(bb)
    assert (bb.root(), bb.root_acfa()) == before


def test_classes_are_closed_to_changes_and_feeds_come_only_from_a_blackboard():
    with pytest.raises(TypeError):
        Blackboard.put = lambda self, key, value: ""
    with pytest.raises(TypeError):
        sys.modules["tavrin_swarm._tavrin"]._Feed()
    feed = Blackboard()._subscribe("k")
    assert type(feed) is sys.modules["tavrin_swarm._tavrin"]._Feed
    feed.close()


def test_each_module_object_has_its_own_types_and_uses_them():
    # A second module object made from the same spec, as another import
    # system would make it: its classes raise and warn with its own types.
    import importlib.util
    import json

    spec = importlib.util.find_spec("tavrin_swarm._tavrin")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    ext = sys.modules["tavrin_swarm._tavrin"]
    for name in ("Blackboard", "_Feed", "InternalError", "BlobRestoreWarning",
                 "NoAggregateWarning"):
        assert getattr(other, name) is not getattr(ext, name), name

    ref = json.dumps({"type": "blob_ref", "sha256": "ab" * 32, "size": 20000})
    bb = other.Blackboard()
    bb.put("k", ref)
    with pytest.warns(other.BlobRestoreWarning) as seen:
        assert bb.get("k") == [ref]
    assert [w.category for w in seen] == [other.BlobRestoreWarning]
    with pytest.warns(other.NoAggregateWarning) as seen:
        assert bb.resolve(1, 0)[0] is None
    assert [w.category for w in seen] == [other.NoAggregateWarning]
    assert type(bb._subscribe("k")) is other._Feed
