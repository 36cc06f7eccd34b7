"""help()-level facts of the module's classes, kept as one JSON file per class in golden/.

A class's facts are its name, module, text signature and docstring, then every
entry of its namespace in order: methods with their text signature and
docstring, properties with their docstring, str constants with their value, and
the protocol slots it fills. Tests compare them with `check(cls)`.

Regenerate after a deliberate change (with the built module on PYTHONPATH):
either run the tests with QAVO_REGEN_GOLDEN=1, which rewrites the files of the
classes they check, or name exported classes to this script:

    python tests/python/golden_facts.py AgentEvent EventStream ...
"""

import json
import os
import pathlib
import sys
import types

GOLDEN = pathlib.Path(__file__).parent / "golden"

# Namespace entries every heap type has, which say nothing about the class.
_IGNORED = {"__new__", "__doc__", "__module__", "__text_signature__"}


def facts(cls):
    members = []
    for name, attr in vars(cls).items():
        if name in _IGNORED:
            continue
        if isinstance(attr, types.GetSetDescriptorType):
            members.append({"name": name, "kind": "property", "doc": attr.__doc__})
        elif isinstance(attr, types.MethodDescriptorType):
            members.append({"name": name, "kind": "method", "signature": attr.__text_signature__, "doc": attr.__doc__})
        elif isinstance(attr, staticmethod):
            fn = attr.__func__
            members.append({"name": name, "kind": "staticmethod", "signature": fn.__text_signature__, "doc": fn.__doc__})
        elif isinstance(attr, types.WrapperDescriptorType):
            members.append({"name": name, "kind": "slot"})
        elif isinstance(attr, str):
            members.append({"name": name, "kind": "constant", "value": attr})
        else:
            members.append({"name": name, "kind": type(attr).__name__})
    return {
        "name": cls.__name__,
        "module": cls.__module__,
        "text_signature": cls.__text_signature__,
        "doc": cls.__doc__,
        "members": members,
    }


def path_of(name):
    return GOLDEN / f"{name}.json"


def write(cls):
    GOLDEN.mkdir(exist_ok=True)
    path_of(cls.__name__).write_text(json.dumps(facts(cls), indent=2, ensure_ascii=False) + "\n", encoding="utf-8")


def check(cls):
    """Asserts that cls matches its golden file (rewrites it under QAVO_REGEN_GOLDEN=1)."""
    if os.environ.get("QAVO_REGEN_GOLDEN") == "1":
        write(cls)
    path = path_of(cls.__name__)
    assert path.exists(), f"no golden file {path}; write it with: python {__file__} {cls.__name__}"
    expected = json.loads(path.read_text(encoding="utf-8"))
    assert facts(cls) == expected, f"{cls.__name__} drifted from {path}; regenerate it only for a deliberate change"


if __name__ == "__main__":
    import qavo_code

    for class_name in sys.argv[1:]:
        write(getattr(qavo_code, class_name))
