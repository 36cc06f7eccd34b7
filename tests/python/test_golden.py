"""The help()-level facts of every class that has a golden file in golden/:
name, text signature, docstring, then each method and property in order with
its signature and docstring. QAVO_REGEN_GOLDEN=1 rewrites the files from the
module as built (then review the diff)."""

from __future__ import annotations

import json
import os
from pathlib import Path

import pytest

import qavo_code

GOLDEN = Path(__file__).parent / "golden"


def class_facts(cls: type) -> dict:
    members = []
    for name, raw in vars(cls).items():
        if name.startswith("__"):
            continue
        value = getattr(cls, name)
        if isinstance(raw, property) or type(raw).__name__ == "getset_descriptor":
            kind, signature = "property", None
        elif callable(value):
            kind = "staticmethod" if isinstance(raw, staticmethod) else "method"
            signature = getattr(value, "__text_signature__", None)
        else:
            kind, signature = "attribute", None
        members.append({"name": name, "kind": kind, "signature": signature,
                        "doc": raw.__doc__ if kind == "property" else value if kind == "attribute" else value.__doc__})
    return {"generated": "by QAVO_REGEN_GOLDEN=1 pytest tests/python/test_golden.py; review the diff",
            "name": cls.__name__, "text_signature": getattr(cls, "__text_signature__", None),
            "doc": cls.__doc__, "members": members}


@pytest.mark.parametrize("path", sorted(GOLDEN.glob("*.json")), ids=lambda p: p.stem)
def test_class_matches_golden(path):
    facts = class_facts(getattr(qavo_code, path.stem))
    if os.environ.get("QAVO_REGEN_GOLDEN") == "1":
        path.write_text(json.dumps(facts, indent=2, ensure_ascii=False) + "\n")
    assert facts == json.loads(path.read_text())
