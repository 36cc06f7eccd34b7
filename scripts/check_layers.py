#!/usr/bin/env python3
"""Fails when a source file includes a header of a module it may not use.

The allowed edges are the table "Module dependencies" of docs/architecture.md
(between the two layer-table markers): each row names a module and the
modules it may include directly; what those may include is allowed too. The
table itself must be free of cycles, and every module found in the tree must
have a row.

Modules: platform/<layer>, libs/<library>, core/<module> (a folder of
core/src; "core" for the files directly in core/src) and "binding" (src/lib).
"platform/*" in a row stands for every platform layer, "core/*" for every
core module. Tests, benchmarks and
fuzz harnesses may include anything.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOC = os.path.join(ROOT, "docs", "architecture.md")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_EXT = (".hpp", ".cpp", ".h")


def read_table():
    text = open(DOC, encoding="utf-8").read()
    m = re.search(r"<!-- layers:begin -->(.*?)<!-- layers:end -->", text, re.S)
    if not m:
        sys.exit("check_layers: no layer table in docs/architecture.md")
    table = {}
    for line in m.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 2 or cells[0] in ("module", "") or set(cells[0]) <= set("-: "):
            continue
        deps = [d.strip("` ") for d in cells[1].split(",") if d.strip("` ")]
        table[cells[0].strip("`")] = deps
    return table


def module_of(rel):
    """The module of a repository path, or None when it is not checked."""
    parts = rel.split("/")
    if parts[0] in ("platform", "libs") and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    if parts[:2] == ["core", "src"]:
        return "core/" + parts[2] if len(parts) > 3 else "core"
    if parts[:2] == ["src", "lib"]:
        return "binding"
    return None


def target_of(inc):
    """The module an include names; the binding's headers are included as "lib/..."."""
    if inc.startswith(("platform/", "libs/")):
        return module_of(inc)
    if inc.startswith("lib/"):
        return "binding" if os.path.exists(os.path.join(ROOT, "src", inc)) else "?" + inc
    if os.path.exists(os.path.join(ROOT, "core", "src", inc)):
        return module_of("core/src/" + inc)
    return "?" + inc


def expand(deps, modules):
    """The row's modules with "prefix/*" standing for every module under prefix."""
    out = []
    for d in deps:
        out.extend(sorted(m for m in modules if m.startswith(d[:-1])) if d.endswith("/*") else [d])
    return out


def main():
    table = read_table()
    files = []
    for top in ("platform", "libs", "core/src", "src/lib"):
        for dirpath, _, names in os.walk(os.path.join(ROOT, top)):
            files += [os.path.relpath(os.path.join(dirpath, n), ROOT) for n in names if n.endswith(SOURCE_EXT)]
    modules = {module_of(f) for f in files} - {None}
    errors = [f"module {m} has no row in the layer table" for m in sorted(modules - set(table))]
    direct = {m: expand(d, set(table)) for m, d in table.items()}
    for m, deps in direct.items():
        errors += [f"layer table: {m} names unknown module {d}" for d in deps if d not in table]

    # The closure of the allowed edges; a module reaching itself is a cycle.
    allowed = {}
    for m in direct:
        seen, todo = set(), list(direct[m])
        while todo:
            d = todo.pop()
            if d in seen or d not in direct:
                continue
            seen.add(d)
            todo += direct[d]
        allowed[m] = seen
        if m in seen:
            errors.append(f"layer table: {m} depends on itself")

    for f in sorted(files):
        mod = module_of(f)
        for n, line in enumerate(open(os.path.join(ROOT, f), encoding="utf-8", errors="replace"), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = target_of(m.group(1))
            if target is None or target == mod:
                continue
            if target.startswith("?"):
                errors.append(f"{f}:{n}: include of an unknown header {target[1:]}")
            elif target not in allowed.get(mod, ()):
                errors.append(f"{f}:{n}: {mod} may not include {target} ({m.group(1)})")

    for e in errors:
        print("check_layers: " + e, file=sys.stderr)
    if errors:
        return 1
    print(f"check_layers: {len(files)} files in {len(modules)} modules keep to the layer table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
