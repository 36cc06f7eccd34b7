"""The binding's helper layer, through its internal self-check entry points.

`_binding_selfcheck` runs one blocking call (JSON in, coroutine on the runtime,
JSON out); `_binding_selfcheck_probe()` is an unexported class built with the
layer's class helpers, with a gate that shows whether a blocking call really
releases the GIL.
"""

import enum
import functools
import inspect
import json
import math
import os
import subprocess
import sys
import threading

import pytest

import qavo_code

selfcheck = qavo_code._binding_selfcheck
Probe = qavo_code._binding_selfcheck_probe()

BOUND = 10  # seconds; every wait in these tests ends by itself


# --- JSON through the core ------------------------------------------------------------------

@pytest.mark.parametrize(
    "value",
    [
        {"outer": {"inner": [1, [2, [3, {"deep": None}]]]}, "list": [True, False, None]},
        {"é": "ünïcödé", "emoji": "😀 and 𝄞", "cjk": "漢字", "nul": "a\u0000b", "quote": "\"\\/\n\t"},
        [0, -1, 2**63 - 1, -(2**63), 2**64 - 1],
        [0.1, -0.0, 1e300, 5e-324, 1.0, -2.5],
        [],
        {},
        "",
        None,
    ],
    ids=["nested", "unicode", "int-limits", "floats", "empty-list", "empty-dict", "empty-str", "none"],
)
def test_json_round_trip_keeps_values_and_types(value):
    out = selfcheck(value)
    assert out == value
    assert repr(canonical(out)) == repr(canonical(value))  # -0.0 stays -0.0, 1.0 stays a float


def canonical(v):
    """v with every dict turned into its sorted items, so reprs compare types and values alone."""
    if isinstance(v, dict):
        return sorted((k, canonical(x)) for k, x in v.items())
    if isinstance(v, list):
        return [canonical(x) for x in v]
    return v


def test_json_round_trip_sorts_dict_keys():
    # Python -> core goes through the core's JSON value, whose objects keep their
    # keys in byte order; the dict that comes back is in that order.
    out = selfcheck({"b": 1, "a": {"z": 1, "y": 2}, "B": 0})
    assert list(out) == ["B", "a", "b"]
    assert list(out["a"]) == ["y", "z"]


def test_json_text_keeps_its_key_order():
    # Core -> Python keeps the order of the JSON text the core wrote.
    assert list(Probe("p", 2).as_json()) == ["name", "count", "tags"]


def test_json_beyond_64_bits_and_json_conversions():
    assert selfcheck([2**64, -(2**63) - 1]) == [float(2**64), float(-(2**63) - 1)]
    assert selfcheck((1, 2)) == [1, 2]
    assert selfcheck({1: "a", None: "b"}) == {"1": "a", "null": "b"}


class _Level(enum.IntEnum):
    HIGH = 3


class _Text(str):
    pass


def _cycle():
    v = []
    v.append({"again": v})
    return v


# Values the converter takes part of the way before it meets what only json.dumps
# handles: the whole value still comes out as json.dumps and the reader make it.
@pytest.mark.parametrize(
    "value",
    [
        {"a": [1, 2, {"b": (3, 4)}], "n": {5: "int key", True: "bool key", None: "none key", 1.5: "float key"}},
        [1, _Level.HIGH, {"level": _Level.HIGH}],
        {"s": _Text("sub"), "f": [type("F", (float,), {})(2.5)]},
        [True, 2**63, 2**64 - 1, -(2**63), -1, 0.5],
        {"tail": [[[[["x"] * 2]]]] * 3, "deep": functools.reduce(lambda acc, _: [acc], range(150), [1])},
        {"b": 1, 1: 2, "1": 3},
    ],
    ids=["converted-keys", "int-subclass", "str-and-float-subclasses", "int-edges", "deep", "clashing-keys"],
)
def test_json_of_mixed_values_matches_json_dumps(value):
    expected = json.loads(json.dumps(value))
    out = selfcheck(value)
    assert out == expected
    assert repr(canonical(out)) == repr(canonical(expected))


@pytest.mark.parametrize(
    "value, exc, match",
    [
        ([1, {"a": "b", "c": [object()]}], TypeError, "is not JSON serializable"),
        ({"a": [1.0, math.nan]}, ValueError, "^Invalid JSON: "),
        ({"ok": "x", "bad": "\udfff"}, ValueError, "^Invalid JSON: "),
        (_cycle(), ValueError, "^Circular reference detected$"),
    ],
    ids=["object-deep-inside", "nan-after-floats", "surrogate-after-text", "cycle"],
)
def test_json_failure_found_midway_raises_what_json_dumps_raised(value, exc, match):
    with pytest.raises(exc, match=match):
        selfcheck(value)


@pytest.mark.parametrize(
    "value", [object(), {1, 2}, b"bytes", {"k": object()}], ids=["object", "set", "bytes", "nested"]
)
def test_unserialisable_value_raises_json_type_error(value):
    with pytest.raises(TypeError, match="is not JSON serializable"):
        selfcheck(value)


@pytest.mark.parametrize("value", [math.nan, math.inf, [-math.inf], "\ud800"], ids=["nan", "inf", "-inf", "surrogate"])
def test_text_the_core_reader_refuses_raises_value_error(value):
    with pytest.raises(ValueError, match="^Invalid JSON: "):
        selfcheck(value)


# --- errors of the core ---------------------------------------------------------------------

@pytest.mark.parametrize("fail", ["boom", "", "ünïcödé 😀"])
def test_core_failure_is_runtime_error_with_prefix(fail):
    with pytest.raises(RuntimeError) as info:
        selfcheck({"x": 1}, fail=fail)
    assert info.value.args == ("Selfcheck failed: Config error: " + fail,)
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_cpp_exception_becomes_the_internal_failure():
    with pytest.raises(BaseException) as info:
        Probe("x").throw_in_pool("broken invariant")
    exc_type = type(info.value)
    assert (exc_type.__module__, exc_type.__name__) == ("qavo_code", "InternalError")
    assert exc_type.__bases__ == (BaseException,) and not isinstance(info.value, Exception)
    assert info.value.args == ("broken invariant",)
    assert not hasattr(qavo_code, "InternalError")


# --- argument parsing -----------------------------------------------------------------------

@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: selfcheck(), TypeError, "_binding_selfcheck() missing 1 required positional argument: 'value'"),
        (lambda: selfcheck(1, None, 3), TypeError,
         "_binding_selfcheck() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: selfcheck(1, bogus=2), TypeError, "_binding_selfcheck() got an unexpected keyword argument 'bogus'"),
        (lambda: selfcheck(1, value=2), TypeError, "_binding_selfcheck() got multiple values for argument 'value'"),
        (lambda: selfcheck(1, fail=3), TypeError, "argument 'fail': 'int' object cannot be converted to 'str'"),
        (lambda: Probe(), TypeError, "_SelfcheckProbe() missing 1 required positional argument: 'name'"),
        (lambda: Probe(name=b"x"), TypeError, "argument 'name': 'bytes' object cannot be converted to 'str'"),
        (lambda: Probe("x", -1), OverflowError, "argument 'count': can't convert negative int to unsigned"),
        (lambda: Probe("x", 2**32), OverflowError,
         "argument 'count': Python int too large to convert to the C integer type"),
        (lambda: Probe("x", 1.5), TypeError, "argument 'count': 'float' object cannot be interpreted as an integer"),
        (
            lambda: Probe("x").wait(),
            TypeError,
            "_SelfcheckProbe.wait() missing 1 required positional argument: 'timeout_ms'",
        ),
        (lambda: Probe("x").open(1), TypeError, "_SelfcheckProbe.open() takes no arguments (1 given)"),
        (lambda: Probe("ab\udc80"), ValueError,
         "argument 'name': str is not valid UTF-8: lone surrogate U+DC80 at index 2"),
        (lambda: selfcheck(1, fail="\ud800x"), ValueError,
         "argument 'fail': str is not valid UTF-8: lone surrogate U+D800 at index 0"),
        (lambda: qavo_code.Agent.create("x = 1\n\udfff"), ValueError,
         "argument 'config_source': str is not valid UTF-8: lone surrogate U+DFFF at index 6"),
    ],
    ids=["missing", "too-many", "unknown-keyword", "twice", "wrong-type", "ctor-missing", "ctor-type",
         "ctor-negative", "ctor-too-big", "ctor-float", "method-missing", "noargs-method", "surrogate-ctor",
         "surrogate-optional", "surrogate-method"],
)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_keywords_and_defaults():
    assert selfcheck(value=[1], fail=None) == [1]
    p = Probe(count=4, name="kw")
    assert (p.name, p.count) == ("kw", 4)
    assert Probe("d").count == 0


def test_text_signatures_and_docs():
    assert selfcheck.__text_signature__ == "(value, fail=None)"
    assert str(inspect.signature(selfcheck)) == "(value, fail=None)"
    assert selfcheck.__doc__.startswith("Internal self-check of the binding layer")
    assert Probe.__text_signature__ == "(name, count=0)"
    assert str(inspect.signature(Probe)) == "(name, count=0)"
    assert Probe.__doc__ == "Internal: exercises the binding layer."
    assert str(inspect.signature(Probe("x").wait)) == "(timeout_ms)"
    assert str(inspect.signature(Probe.wait)) == "(self, /, timeout_ms)"
    assert Probe.open.__doc__ == "Let one waiter through."
    frozen = type(Probe("x").freeze())
    assert frozen.__text_signature__ is None
    assert frozen.__doc__ == "Internal: a read-only record."


# --- classes --------------------------------------------------------------------------------

def test_class_shape():
    p = Probe("shape", 1)
    assert Probe.__module__ == "qavo_code" and Probe.__name__ == "_SelfcheckProbe"
    assert Probe.KIND == "probe"
    assert not hasattr(p, "__dict__")
    with pytest.raises(AttributeError):
        p.other = 1
    with pytest.raises(TypeError):
        Probe.KIND = "changed"
    with pytest.raises(TypeError):
        type("Sub", (Probe,), {})
    with pytest.raises(TypeError, match="_SelfcheckProbe"):
        Probe.wait(object(), 1)
    assert repr(p) == "_SelfcheckProbe(name='shape', count=1)"
    assert not hasattr(qavo_code, "_SelfcheckProbe")


def test_properties_convert_on_set():
    p = Probe("a")
    p.name, p.count, p.tags = "b", 7, ("x", "y")
    assert (p.name, p.count, p.tags, p.label) == ("b", 7, ["x", "y"], "b#7")
    p.count = True  # a bool is an int
    assert p.count == 1


@pytest.mark.parametrize(
    "attr, value, exc, message",
    [
        ("name", 1, TypeError, "argument 'value': 'int' object cannot be converted to 'str'"),
        ("name", None, TypeError, "argument 'value': 'NoneType' object cannot be converted to 'str'"),
        ("count", -1, OverflowError, "argument 'value': can't convert negative int to unsigned"),
        ("count", "3", TypeError, "argument 'value': 'str' object cannot be interpreted as an integer"),
        ("tags", "ab", TypeError, "argument 'value': Can't extract `str` to `Vec`"),
        ("tags", [1], TypeError, "argument 'value': 'int' object cannot be converted to 'str'"),
        ("tags", ["\udc00"], ValueError, "argument 'value': str is not valid UTF-8: lone surrogate U+DC00 at index 0"),
        ("tags", 5, TypeError, "argument 'value': 'int' object cannot be converted to 'Sequence'"),
    ],
)
def test_property_set_errors_leave_value(attr, value, exc, message):
    p = Probe("keep", 2)
    before = getattr(p, attr)
    with pytest.raises(exc) as info:
        setattr(p, attr, value)
    assert str(info.value) == message
    assert getattr(p, attr) == before


def test_properties_cannot_be_deleted():
    p = Probe("keep")
    for attr in ("name", "count", "tags"):
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(p, attr)
    assert p.name == "keep"
    with pytest.raises(AttributeError):
        p.label = "x"  # read-only
    with pytest.raises(AttributeError):
        del p.label


def test_record_made_by_the_binding_has_no_constructor():
    f = Probe("src", 3).freeze()
    assert (f.name, f.count) == ("src", 3)
    assert repr(f) == "_SelfcheckFrozen(name='src', count=3)"
    with pytest.raises(TypeError) as info:
        type(f)()
    assert str(info.value) == "No constructor defined for _SelfcheckFrozen"
    with pytest.raises(AttributeError):
        f.name = "other"


# --- the GIL, threads and callbacks ---------------------------------------------------------

def test_blocking_call_releases_the_gil():
    # `wait` blocks on the runtime until the gate opens. `await_waiter` returns
    # only when the waiter is at the gate and this thread has the GIL again,
    # which it could not get if `wait` kept it: then `wait` would time out and
    # report False, and the borrow checks below would find no borrow.
    p = Probe("gate")
    result = {}
    t = threading.Thread(target=lambda: result.setdefault("passed", p.wait(BOUND * 1000)))
    t.start()
    try:
        assert p.await_waiter(BOUND * 1000) is True
        # The waiting call borrows the object exclusively for its whole wait.
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            p.wait(0)
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            _ = p.name
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            repr(p)
    finally:
        p.open()
        t.join(BOUND)
    assert result == {"passed": True}
    assert p.name == "gate"  # the borrow ended with the call


def test_many_threads_block_at_once():
    errors = []

    def worker(n):
        try:
            for i in range(25):
                value = {"thread": n, "i": i, "s": "x" * (n + i)}
                assert selfcheck(value) == value
                if i % 5 == 0:
                    with pytest.raises(RuntimeError, match=f"^Selfcheck failed: Config error: t{n}$"):
                        selfcheck(value, fail=f"t{n}")
        except BaseException as e:  # reported below, in the test's thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(BOUND * 3)
    assert not any(t.is_alive() for t in threads)
    assert errors == []


def test_callback_runs_on_a_pool_thread_with_the_gil():
    p = Probe("cb")
    seen = []

    def callback():
        seen.append(threading.get_ident())
        return {"from": "callback"}

    before = sys.getrefcount(callback)
    for _ in range(10):
        assert p.call_in_pool(callback) == {"from": "callback"}
    assert sys.getrefcount(callback) == before  # each call's reference was released
    assert threading.get_ident() not in seen
    # A blocking call made from inside a callback works too.
    assert p.call_in_pool(lambda: selfcheck([1, "two"])) == [1, "two"]


def test_callback_failure_text():
    def fails():
        raise ValueError("bad input")

    with pytest.raises(RuntimeError) as info:
        Probe("cb").call_in_pool(fails)
    assert str(info.value) == "Selfcheck failed: Python callable failed: ValueError: bad input"


def test_reference_dropped_without_the_gil_is_released():
    p = Probe("ref")
    obj = object()
    before = sys.getrefcount(obj)
    p.hold(obj)
    assert sys.getrefcount(obj) == before + 1
    p.release_in_pool()
    assert sys.getrefcount(obj) == before


def test_warning_line_on_stderr(capfd):
    assert Probe("w").wait(0) is False
    assert capfd.readouterr().err == "qavo-code: selfcheck gate timed out after 0 ms\n"


def test_runtime_is_created_on_first_blocking_call_not_at_import():
    script = (
        "import os\n"
        "def names():\n"
        "    return [open(f'/proc/self/task/{t}/comm').read().strip() for t in os.listdir('/proc/self/task')]\n"
        "before = len(names())\n"
        "import qavo_code\n"
        "assert len(names()) == before, names()\n"
        "qavo_code._binding_selfcheck([1])\n"
        "assert any(n.startswith('qavo-code-work') for n in names()), names()\n"
    )
    env = dict(os.environ, PYTHONPATH=os.path.dirname(qavo_code.__file__))
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=BOUND * 3)
    assert run.returncode == 0, run.stderr
