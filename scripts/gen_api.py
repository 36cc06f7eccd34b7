#!/usr/bin/env python3
"""Writes docs/api.md, the API reference of the extension module qavo_code:
what there is, in which order and with which signature from its type stubs
(src/lib/stubs/qavo_code.pyi, read with ast), each docstring from the built
module (inspect.getdoc).

    PYTHONPATH=build/dev/python .venv/bin/python scripts/gen_api.py          # write docs/api.md
    PYTHONPATH=build/dev/python .venv/bin/python scripts/gen_api.py --check  # fail, with a diff, if stale

Both fail when the module cannot be imported (exit 2), and when the stubs and
the module do not name the same classes, functions, constants, constructors
and members (exit 1); tests/python/test_stubs.py, which reads the stubs with
the helpers here, holds their parameters to the module's too. The output
holds nothing but the stubs' and the docstrings' text: no dates, no
addresses, no version, so that only a change of the interface changes it.
"""

from __future__ import annotations

import argparse
import ast
import difflib
import inspect
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
STUB = ROOT / "src" / "lib" / "stubs" / "qavo_code.pyi"
DOC = ROOT / "docs" / "api.md"
sys.path.insert(0, str(ROOT / "tests" / "python"))

from class_facts import class_facts  # noqa: E402

# Module attributes of dunder names that are part of the interface.
DUNDER_CONSTANTS = ("__version__",)
# Signatures longer than this take one parameter a line.
LINE_LIMIT = 100
COMMAND = "PYTHONPATH=build/dev/python .venv/bin/python scripts/gen_api.py"


# --- reading the stubs ---------------------------------------------------


def stub_params(fn: ast.FunctionDef) -> list[tuple[str, object, bool]]:
    """(name, default, keyword-only) of each parameter but self; inspect.Parameter.empty for no default."""
    args = [a.arg for a in fn.args.args]
    defaults = [ast.literal_eval(d) for d in fn.args.defaults]
    padded = [inspect.Parameter.empty] * (len(args) - len(defaults)) + defaults
    kwonly = [(a.arg, inspect.Parameter.empty if d is None else ast.literal_eval(d), True)
              for a, d in zip(fn.args.kwonlyargs, fn.args.kw_defaults, strict=True)]
    return [(a, d, False) for a, d in zip(args, padded, strict=True) if a != "self"] + kwonly


def decorators(fn: ast.FunctionDef | ast.AsyncFunctionDef) -> list[str]:
    return [ast.unparse(d) for d in fn.decorator_list]


def stub_members(node: ast.ClassDef) -> list[dict]:
    """The methods and properties of a stub class as class_facts lists them: no dunders, a property once."""
    out = []
    for item in node.body:
        if not isinstance(item, ast.FunctionDef) or item.name.startswith("__"):
            continue
        if any(d.endswith(".setter") for d in decorators(item)):
            continue
        kind = "property" if "property" in decorators(item) else "method"
        out.append({"name": item.name, "kind": kind, "params": None if kind == "property" else stub_params(item)})
    return out


def docstring_after(body: list[ast.stmt], index: int) -> str | None:
    """The string literal that follows body[index], an attribute's docstring."""
    if index + 1 < len(body):
        nxt = body[index + 1]
        if isinstance(nxt, ast.Expr) and isinstance(nxt.value, ast.Constant) and isinstance(nxt.value.value, str):
            return inspect.cleandoc(nxt.value.value)
    return None


Constants = list[tuple[ast.AnnAssign, str | None]]


def top_level(tree: ast.Module) -> tuple[dict[str, ast.ClassDef], list[ast.FunctionDef], Constants]:
    """The stub's classes, functions and annotated constants (each with its docstring), in its order."""
    classes: dict[str, ast.ClassDef] = {}
    functions: list[ast.FunctionDef] = []
    constants: Constants = []
    for i, node in enumerate(tree.body):
        if isinstance(node, ast.ClassDef):
            classes[node.name] = node
        elif isinstance(node, ast.FunctionDef):
            functions.append(node)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            constants.append((node, docstring_after(tree.body, i)))
    return classes, functions, constants


# --- the stubs against the module -----------------------------------------


def module_names(module) -> tuple[list[str], list[str], list[str]]:
    """The module's public classes, functions and constants."""
    classes, functions, constants = [], [], []
    for name, value in vars(module).items():
        if name.startswith("_") and name not in DUNDER_CONSTANTS:
            continue
        if isinstance(value, type):
            classes.append(name)
        elif callable(value):
            functions.append(name)
        elif not inspect.ismodule(value):
            constants.append(name)
    return classes, functions, constants


def class_constants(cls: type) -> list[str]:
    return [k for k, v in vars(cls).items() if k.isupper() and isinstance(v, str)]


def stub_class_constants(node: ast.ClassDef) -> list[str]:
    return [i.target.id for i in node.body if isinstance(i, ast.AnnAssign) and isinstance(i.target, ast.Name)]


def _compare(what: str, in_module: list[str], in_stub: list[str], owner: str = "") -> list[str]:
    problems = [f"{what} {owner}{n} is in the module but not in the stubs" for n in in_module if n not in in_stub]
    problems += [f"{what} {owner}{n} is in the stubs but not in the module" for n in in_stub if n not in in_module]
    return problems


def disagreements(module, tree: ast.Module) -> list[str]:
    """What the module has that the stubs lack, and the other way round."""
    stub_classes, stub_functions, stub_constants = top_level(tree)
    classes, functions, constants = module_names(module)
    problems = _compare("class", classes, list(stub_classes))
    problems += _compare("function", functions, [f.name for f in stub_functions])
    problems += _compare("constant", constants, [c.target.id for c, _ in stub_constants])
    for name in (c for c in classes if c in stub_classes):
        cls, node = getattr(module, name), stub_classes[name]
        facts = class_facts(cls)
        module_kinds = {m["name"]: m["kind"] for m in facts["members"]}
        stub_kinds = {m["name"]: m["kind"] for m in stub_members(node)}
        problems += _compare("member", list(module_kinds), list(stub_kinds), f"{name}.")
        problems += [f"member {name}.{m} is a {module_kinds[m]} in the module but a {stub_kinds[m]} in the stubs"
                     for m in module_kinds if m in stub_kinds and module_kinds[m] != stub_kinds[m]]
        problems += _compare("constant", class_constants(cls), stub_class_constants(node), f"{name}.")
        # The protocol methods the stubs name (__iter__, __len__, ...) the module must have.
        dunders = [i.name for i in node.body if isinstance(i, (ast.FunctionDef, ast.AsyncFunctionDef))
                   and i.name.startswith("__") and i.name != "__init__"]
        problems += [f"member {name}.{d} is in the stubs but not in the module" for d in dunders if not hasattr(cls, d)]
        has_init = any(isinstance(i, ast.FunctionDef) and i.name == "__init__" for i in node.body)
        if has_init != (facts["text_signature"] is not None):
            where = "the module" if facts["text_signature"] is not None else "the stubs"
            problems.append(f"the constructor of {name} is only in {where}")
    return problems


# --- writing the reference -------------------------------------------------


def _arg(a: ast.arg, default: ast.expr | None) -> str:
    text = a.arg + (f": {ast.unparse(a.annotation)}" if a.annotation else "")
    if default is not None:
        text += (" = " if a.annotation else "=") + ast.unparse(default)
    return text


def param_texts(args: ast.arguments) -> list[str]:
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    out = []
    for i, (a, d) in enumerate(zip(positional, defaults, strict=True)):
        out.append(_arg(a, d))
        if args.posonlyargs and i == len(args.posonlyargs) - 1:
            out.append("/")
    if args.vararg:
        out.append("*" + _arg(args.vararg, None))
    elif args.kwonlyargs:
        out.append("*")
    out += [_arg(a, d) for a, d in zip(args.kwonlyargs, args.kw_defaults, strict=True)]
    if args.kwarg:
        out.append("**" + _arg(args.kwarg, None))
    return out


def signature(fn: ast.FunctionDef | ast.AsyncFunctionDef) -> list[str]:
    """The def line of a stub function, without its body, wrapped when long."""
    prefix = "async def" if isinstance(fn, ast.AsyncFunctionDef) else "def"
    returns = f" -> {ast.unparse(fn.returns)}" if fn.returns else ""
    params = param_texts(fn.args)
    line = f"{prefix} {fn.name}({', '.join(params)}){returns}:"
    if len(line) <= LINE_LIMIT:
        return [line]
    return [f"{prefix} {fn.name}(", *(f"    {p}," for p in params), f"){returns}:"]


def docstring_lines(doc: str | None, indent: str) -> list[str]:
    if not doc:
        return []
    lines = doc.replace('"""', "'''").splitlines()
    if len(lines) == 1:
        return [f'{indent}"""{lines[0]}"""']
    body = [f"{indent}{line}" if line else "" for line in lines[1:]]
    return [f'{indent}"""{lines[0]}', *body, f'{indent}"""']


def code_block(lines: list[str]) -> list[str]:
    longest = max((len(m) for line in lines for m in re.findall(r"`+", line)), default=0)
    fence = "`" * max(3, longest + 1)
    return [f"{fence}python", *lines, fence, ""]


def function_block(fn: ast.FunctionDef | ast.AsyncFunctionDef, doc: str | None, indent: str = "") -> list[str]:
    lines = [f"{indent}@{d}" for d in decorators(fn)]
    lines += [f"{indent}{line}" for line in signature(fn)]
    body = docstring_lines(doc, indent + "    ")
    if body:
        return lines + body
    lines[-1] += " ..."
    return lines


def summary(doc: str | None) -> str:
    """The first paragraph of a docstring, on one line."""
    return " ".join(doc.split("\n\n")[0].split()) if doc else ""


def render_class(cls: type, node: ast.ClassDef) -> list[str]:
    doc = inspect.getdoc(cls)
    head = [f"class {node.name}:", *docstring_lines(doc, "    ")]
    for item in node.body:
        if isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
            value = getattr(cls, item.target.id)
            head.append(f"    {item.target.id}: {ast.unparse(item.annotation)} = {value!r}")
        elif isinstance(item, ast.FunctionDef) and item.name == "__init__":
            head += function_block(item, None, "    ")
    if len(head) == 1:
        head.append("    ...")
    out = [f"## `{node.name}`", "", *code_block(head)]
    functions = [i for i in node.body if isinstance(i, (ast.FunctionDef, ast.AsyncFunctionDef))]
    setters = [f for f in functions if any(d.endswith(".setter") for d in decorators(f))]
    settable = {f.name for f in setters}
    for item in functions:
        if item.name == "__init__" or item in setters:
            continue
        member_doc = inspect.getdoc(getattr(cls, item.name))
        out += [f"### `{node.name}.{item.name}`", ""]
        if "property" in decorators(item):
            access = "read and write" if item.name in settable else "read-only"
            lines = [f"{item.name}: {ast.unparse(item.returns)}  # property, {access}"]
            lines += docstring_lines(member_doc, "")
        else:
            lines = function_block(item, member_doc)
        out += code_block(lines)
    return out


def render(module, tree: ast.Module) -> str:
    classes, functions, constants = top_level(tree)
    out = [
        "<!-- Generated by scripts/gen_api.py from the stubs and the module's docstrings; do not edit by hand. -->",
        "# API reference of `qavo_code`",
        "",
        "Generated by `scripts/gen_api.py` from the type stubs (`src/lib/stubs/qavo_code.pyi`) and the built",
        f"module's docstrings; do not edit it by hand, run `{COMMAND}`.",
        "",
        *(inspect.getdoc(module) or "").splitlines(),
        "",
        "## Contents",
        "",
        "- [Module functions and constants](#module-functions-and-constants)",
    ]
    for name in classes:
        line = summary(inspect.getdoc(getattr(module, name)))
        out.append(f"- [`{name}`](#{name.lower()})" + (f": {line}" if line else ""))
    out += ["", "## Module functions and constants", ""]
    for node, doc in constants:
        out += [f"### `{node.target.id}`", "", *code_block([ast.unparse(node), *docstring_lines(doc, "")])]
    for fn in functions:
        out += [f"### `{fn.name}`", "", *code_block(function_block(fn, inspect.getdoc(getattr(module, fn.name))))]
    for name, node in classes.items():
        out += render_class(getattr(module, name), node)
    return "\n".join(out).rstrip() + "\n"


# --- the command -------------------------------------------------------------


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Write docs/api.md from the stubs and the built module.")
    parser.add_argument("--check", action="store_true", help="write nothing; fail with a diff if the file is stale")
    parser.add_argument("--stub", type=pathlib.Path, default=STUB, help="the stubs to read (default: %(default)s)")
    parser.add_argument("--doc", type=pathlib.Path, default=DOC, help="the reference to write (default: %(default)s)")
    args = parser.parse_args(argv)
    try:
        import qavo_code
    except ImportError as e:
        print(f"gen_api.py: the built module qavo_code cannot be imported ({e}); set PYTHONPATH to a build "
              "tree's python directory, e.g. PYTHONPATH=build/dev/python", file=sys.stderr)
        return 2
    tree = ast.parse(args.stub.read_text(encoding="utf-8"), filename=str(args.stub))
    problems = disagreements(qavo_code, tree)
    if problems:
        print(f"gen_api.py: the stubs ({args.stub}) and the module ({qavo_code.__file__}) disagree; "
              "run scripts/gen_stubs.py:", *(f"  {p}" for p in problems), sep="\n", file=sys.stderr)
        return 1
    text = render(qavo_code, tree)
    if not args.check:
        args.doc.write_text(text, encoding="utf-8")
        return 0
    current = args.doc.read_text(encoding="utf-8") if args.doc.exists() else ""
    if current == text:
        return 0
    diff = difflib.unified_diff(current.splitlines(keepends=True), text.splitlines(keepends=True),
                                fromfile=f"{args.doc} (as it is)", tofile=f"{args.doc} (as generated)")
    sys.stdout.writelines(diff)
    print(f"gen_api.py: {args.doc} is not what the stubs and the module give; run {COMMAND}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
