#!/usr/bin/env python3
"""Fails when tests/README.md leaves out a test area.

An area is a folder of tests/cpp/<platform, libs or core>/ that holds a
*_test.cpp (its ctest name is the folder's), or a tests/python/test_*.py
file. The README names each in backquotes: `store`, `test_session.py`.
Run from anywhere: python3 scripts/check_test_areas.py
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests"


def areas():
    # Files directly in a layer's folder (tests/cpp/core) are the layer's area.
    for layer in sorted(p for p in (TESTS / "cpp").glob("*") if p.is_dir()):
        if any(layer.glob("*_test.cpp")):
            yield layer.name, layer.relative_to(ROOT)
    for folder in sorted(p for p in (TESTS / "cpp").glob("*/*") if p.is_dir()):
        if any(folder.glob("*_test.cpp")):
            yield folder.name, folder.relative_to(ROOT)
    for file in sorted((TESTS / "python").glob("test_*.py")):
        yield file.name, file.relative_to(ROOT)


def main():
    readme = (TESTS / "README.md").read_text(encoding="utf-8")
    named = set(re.findall(r"`([^`\s]+)`", readme))
    missing = [(name, path) for name, path in areas() if name not in named]
    for name, path in missing:
        print(f"tests/README.md does not list the test area `{name}` ({path})", file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
