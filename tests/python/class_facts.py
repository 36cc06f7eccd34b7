"""The help()-level facts of a binding class, kept in golden files.

`assert_matches_golden(cls)` compares the facts of `cls` (name, text signature,
docstring, then each method and property in declaration order with its own
signature and docstring) with tests/python/golden/<Name>.json. Run the tests
with QAVO_UPDATE_GOLDEN=1 to rewrite the files from the built module instead.
"""

import json
import os
import pathlib
import types

GOLDEN_DIR = pathlib.Path(__file__).parent / "golden"


def class_facts(cls):
    members = []
    for name, attr in vars(cls).items():
        if name.startswith("__"):
            continue
        if isinstance(attr, types.GetSetDescriptorType):
            members.append({"name": name, "kind": "property", "doc": attr.__doc__})
        elif callable(attr) or isinstance(attr, (staticmethod, classmethod)):
            # Read static and class methods through the class: the wrapper
            # object in the class dictionary carries a generic docstring.
            bound = getattr(cls, name)
            members.append({"name": name, "kind": "method",
                            "text_signature": getattr(bound, "__text_signature__", None), "doc": bound.__doc__})
    return {"name": cls.__name__, "text_signature": cls.__text_signature__, "doc": cls.__doc__,
            "members": members}


def assert_matches_golden(cls):
    path = GOLDEN_DIR / f"{cls.__name__}.json"
    facts = class_facts(cls)
    if os.environ.get("QAVO_UPDATE_GOLDEN") == "1":
        path.write_text(json.dumps(facts, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
        return
    assert path.exists(), f"no golden file {path.name}; run with QAVO_UPDATE_GOLDEN=1 to write it"
    assert facts == json.loads(path.read_text(encoding="utf-8"))
