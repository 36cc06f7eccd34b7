"""The type stubs (src/lib/stubs/qavo_code.pyi) hold what the module holds:
the same public classes and functions, the same members of each kind, the
same parameters with the same defaults, EventType's constants, the module's
__version__ (pyproject.toml's). The build tree carries them as an installed
wheel does. QAVO_UPDATE_GOLDEN=1 writes
the stubs again from the module (scripts/gen_stubs.py)."""

import ast
import importlib.util
import inspect
import os
import pathlib
import re

import pytest

import qavo_code
from class_facts import class_facts

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "src" / "lib" / "stubs" / "qavo_code.pyi"


def load_generator():
    spec = importlib.util.spec_from_file_location("gen_stubs", ROOT / "scripts" / "gen_stubs.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


if os.environ.get("QAVO_UPDATE_GOLDEN") == "1":
    load_generator().main()

TREE = ast.parse(STUB.read_text(encoding="utf-8"))
STUB_CLASSES = {n.name: n for n in TREE.body if isinstance(n, ast.ClassDef)}
PUBLIC_CLASSES = [v for k, v in vars(qavo_code).items() if isinstance(v, type) and not k.startswith("_")]


def stub_params(fn: ast.FunctionDef) -> list[tuple[str, object, bool]]:
    """(name, default, keyword-only) of each parameter but self; inspect.Parameter.empty for no default."""
    args = [a.arg for a in fn.args.args]
    defaults = [ast.literal_eval(d) for d in fn.args.defaults]
    padded = [inspect.Parameter.empty] * (len(args) - len(defaults)) + defaults
    kwonly = [(a.arg, inspect.Parameter.empty if d is None else ast.literal_eval(d), True)
              for a, d in zip(fn.args.kwonlyargs, fn.args.kw_defaults, strict=True)]
    return [(a, d, False) for a, d in zip(args, padded, strict=True) if a != "self"] + kwonly


def module_params(text_signature: str) -> list[tuple[str, object, bool]]:
    fn = eval("lambda " + text_signature[1:-1].replace("$self, ", "").replace("$self", "") + ": None")
    return [(p.name, p.default, p.kind is inspect.Parameter.KEYWORD_ONLY)
            for p in inspect.signature(fn).parameters.values()]


def stub_members(node: ast.ClassDef) -> list[dict]:
    out = []
    for item in node.body:
        if not isinstance(item, ast.FunctionDef) or item.name.startswith("__"):
            continue
        decorators = [ast.unparse(d) for d in item.decorator_list]
        if any(d.endswith(".setter") for d in decorators):
            continue
        kind = "property" if "property" in decorators else "method"
        out.append({"name": item.name, "kind": kind, "params": None if kind == "property" else stub_params(item)})
    return out


def test_stubs_list_the_public_classes_and_functions():
    functions = [n.name for n in TREE.body if isinstance(n, ast.FunctionDef)]
    assert list(STUB_CLASSES) == [c.__name__ for c in PUBLIC_CLASSES]
    assert functions == [k for k, v in vars(qavo_code).items()
                         if callable(v) and not isinstance(v, type) and not k.startswith("_")]


@pytest.mark.parametrize("cls", PUBLIC_CLASSES, ids=lambda c: c.__name__)
def test_stub_class_matches_the_module(cls):
    facts = class_facts(cls)
    node = STUB_CLASSES[cls.__name__]
    expected = [{"name": m["name"], "kind": m["kind"],
                 "params": module_params(m["text_signature"]) if m["kind"] == "method" else None}
                for m in facts["members"]]
    assert stub_members(node) == expected
    init = [i for i in node.body if isinstance(i, ast.FunctionDef) and i.name == "__init__"]
    if facts["text_signature"] is None:
        assert not init
    else:
        assert stub_params(init[0]) == module_params(facts["text_signature"])
    constants = [i.target.id for i in node.body if isinstance(i, ast.AnnAssign)]
    assert constants == [k for k, v in vars(cls).items() if k.isupper() and isinstance(v, str)]


def pyproject_version() -> str:
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib
    except ModuleNotFoundError:  # Python 3.10
        return re.search(r'^\[project\]$.*?^version\s*=\s*"([^"]+)"', text, re.M | re.S).group(1)
    return tomllib.loads(text)["project"]["version"]


def test_module_reports_the_version_of_pyproject():
    assert qavo_code.__version__ == pyproject_version()
    declared = {ast.unparse(n.target): ast.unparse(n.annotation) for n in TREE.body if isinstance(n, ast.AnnAssign)}
    assert declared == {"__version__": "str"}


def test_stubs_are_what_the_generator_writes():
    assert STUB.read_text(encoding="utf-8") == load_generator().render(qavo_code)


def test_build_tree_carries_the_stubs_as_a_wheel_does():
    python_dir = pathlib.Path(qavo_code.__file__).parent
    text = STUB.read_text(encoding="utf-8")
    assert (python_dir / "qavo_code.pyi").read_text(encoding="utf-8") == text
    assert (python_dir / "qavo_code-stubs" / "__init__.pyi").read_text(encoding="utf-8") == text
    assert (python_dir / "qavo_code-stubs" / "py.typed").exists()


OPTION_OBJECTS = [
    qavo_code.SessionOptions(), qavo_code.SessionQueueConfig(), qavo_code.StdioTransport("prog", ["a"]),
    qavo_code.HttpTransport("http://127.0.0.1:1"), qavo_code.WebSocketTransport("ws://127.0.0.1:1"),
    qavo_code.UnixSocketTransport("/tmp/x.sock"), qavo_code.FileMemoryStore("m"), qavo_code.FileSessionStore("s"),
    qavo_code.SkillPlugin("p", []),
]


def runtime_types(annotation: str) -> tuple:
    """The classes an annotation's union names, each generic by its origin."""
    names = {"None": type(None), "str": str, "bool": bool, "int": int, "float": float, "list": list}
    return tuple(names.get(part.split("[")[0]) or getattr(qavo_code, part.split("[")[0])
                 for part in annotation.split(" | "))


@pytest.mark.parametrize("obj", OPTION_OBJECTS, ids=lambda o: type(o).__name__)
def test_option_properties_are_typed_as_the_module_gives_them(obj):
    node = STUB_CLASSES[type(obj).__name__]
    props = [i for i in node.body if isinstance(i, ast.FunctionDef)
             and "property" in [ast.unparse(d) for d in i.decorator_list]]
    assert props
    for prop in props:
        annotation = ast.unparse(prop.returns)
        assert annotation != "Any", prop.name
        if prop.name == "auth_token":  # write-only
            continue
        assert isinstance(getattr(obj, prop.name), runtime_types(annotation)), (prop.name, annotation)
