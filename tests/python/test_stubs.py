"""The type stubs (src/lib/stubs/qavo_code.pyi) hold what the module holds:
the same public classes and functions, the same members of each kind, the
same parameters with the same defaults, EventType's constants, the module's
__version__ (pyproject.toml's). The build tree carries them as an installed
wheel does. The API reference made from them (docs/api.md, by
scripts/gen_api.py) is current, and its generator refuses stubs that
disagree with the module. QAVO_UPDATE_GOLDEN=1 writes the stubs and then the
reference again from the module."""

import ast
import importlib.util
import inspect
import os
import pathlib
import re
import subprocess
import sys

import pytest

import qavo_code
from class_facts import class_facts

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "src" / "lib" / "stubs" / "qavo_code.pyi"


def load_script(name: str):
    spec = importlib.util.spec_from_file_location(name, ROOT / "scripts" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def load_generator():
    return load_script("gen_stubs")


# The API reference's generator, whose stub reader the checks here share.
GEN_API = load_script("gen_api")
stub_params, stub_members = GEN_API.stub_params, GEN_API.stub_members


if os.environ.get("QAVO_UPDATE_GOLDEN") == "1":
    load_generator().main()
    assert GEN_API.main([]) == 0

TREE = ast.parse(STUB.read_text(encoding="utf-8"))
STUB_CLASSES = {n.name: n for n in TREE.body if isinstance(n, ast.ClassDef)}
PUBLIC_CLASSES = [v for k, v in vars(qavo_code).items() if isinstance(v, type) and not k.startswith("_")]


def module_params(text_signature: str) -> list[tuple[str, object, bool]]:
    fn = eval("lambda " + text_signature[1:-1].replace("$self, ", "").replace("$self", "") + ": None")
    return [(p.name, p.default, p.kind is inspect.Parameter.KEYWORD_ONLY)
            for p in inspect.signature(fn).parameters.values()]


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


# The API reference, docs/api.md, made from the stubs and the module's
# docstrings by scripts/gen_api.py.
def run_gen_api(*args: str, env: dict | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, *args], cwd=ROOT, env=env, capture_output=True, text=True, timeout=60)


def test_api_reference_is_what_the_generator_writes():
    env = {**os.environ, "PYTHONPATH": str(pathlib.Path(qavo_code.__file__).parent)}
    done = run_gen_api(str(ROOT / "scripts" / "gen_api.py"), "--check", env=env)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def test_api_reference_fails_without_the_built_module():
    # -S keeps site-packages out, where an installed wheel could answer instead.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = run_gen_api("-S", str(ROOT / "scripts" / "gen_api.py"), "--check", env=env)
    assert done.returncode == 2
    assert "qavo_code cannot be imported" in done.stderr


@pytest.mark.parametrize("edit", [
    lambda text: text.replace("START: ClassVar[str] = 'start'", "START: ClassVar[str] = 'begin'"),
    lambda text: text.replace("\n## `Team`\n", "\n## `Team`\nA line added by hand.\n"),
    lambda text: text[:text.index("## `SubAgentActivity`")],
    lambda text: None,
], ids=["changed", "added", "cut short", "missing"])
def test_api_reference_check_shows_a_stale_file(tmp_path, capsys, edit):
    doc = tmp_path / "api.md"
    assert GEN_API.main(["--doc", str(doc)]) == 0
    fresh = doc.read_text(encoding="utf-8")
    assert fresh.startswith("<!-- Generated by scripts/gen_api.py")
    stale = edit(fresh)
    assert stale != fresh
    if stale is None:
        doc.unlink()
    else:
        doc.write_text(stale, encoding="utf-8")
    capsys.readouterr()
    assert GEN_API.main(["--check", "--doc", str(doc)]) == 1
    out, err = capsys.readouterr()
    assert out.startswith(f"--- {doc} (as it is)\n+++ {doc} (as generated)\n")
    assert "is not what the stubs and the module give" in err
    # A check writes nothing.
    if stale is None:
        assert not doc.exists()
    else:
        assert doc.read_text(encoding="utf-8") == stale


STUB_TEXT = STUB.read_text(encoding="utf-8")


@pytest.mark.parametrize(("old", "new", "problem"), [
    ("    def save(self) -> None: ...\n", "", "member Session.save is in the module but not in the stubs"),
    ("    def refresh_mcp_tools(self) -> None: ...\n",
     "    def refresh_mcp_tools(self) -> None: ...\n    def frobnicate(self) -> None: ...\n",
     "member Agent.frobnicate is in the stubs but not in the module"),
    ("class MemorySessionStore:", "class MemorySessionStor:", "class MemorySessionStore is in the module but not"),
    ("def builtin_skills()", "def builtin_skill()", "function builtin_skills is in the module but not"),
    ("__version__: str\n", "", "constant __version__ is in the module but not in the stubs"),
    ("    PERMISSION_DENIED: ClassVar[str]\n", "",
     "constant EventType.PERMISSION_DENIED is in the module but not in the stubs"),
    ("    @property\n    def session_id(self) -> str: ...\n", "    def session_id(self) -> str: ...\n",
     "member Session.session_id is a property in the module but a method in the stubs"),
    ("    def __init__(self, name: str, config: TeamConfig | None = None) -> None: ...\n", "",
     "the constructor of Team is only in the module"),
    ("class SkillInfo:\n", "class SkillInfo:\n    def __len__(self) -> int: ...\n",
     "member SkillInfo.__len__ is in the stubs but not in the module"),
], ids=["member missing", "member extra", "class missing", "function missing", "version missing",
        "class constant missing", "kind differs", "constructor missing", "protocol method extra"])
def test_api_reference_refuses_stubs_that_differ_from_the_module(tmp_path, capsys, old, new, problem):
    assert STUB_TEXT.count(old) == 1
    stub = tmp_path / "qavo_code.pyi"
    stub.write_text(STUB_TEXT.replace(old, new), encoding="utf-8")
    doc = tmp_path / "api.md"
    assert GEN_API.main(["--stub", str(stub), "--doc", str(doc)]) == 1
    assert problem in capsys.readouterr().err
    assert not doc.exists()
    assert GEN_API.main(["--check", "--stub", str(stub), "--doc", str(GEN_API.DOC)]) == 1
    assert problem in capsys.readouterr().err
