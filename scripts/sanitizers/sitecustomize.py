"""Imported at start-up by the interpreter of the sanitized Python run, whose
PYTHONPATH names this folder (scripts/pytest_sanitized.sh).

The programs that the tests start inherit the preloaded sanitizer runtimes:
a child Python that imports the sanitized module needs them loaded first.
Their leak check is turned off, though: shells, tool servers and the fake
provider are not the project's code, and a report of their own leaks at
exit would change their exit status. This interpreter read its options at
start-up, so its own leak check stays on."""

import os

_options = os.environ.get("ASAN_OPTIONS", "")
os.environ["ASAN_OPTIONS"] = f"{_options}:detect_leaks=0" if _options else "detect_leaks=0"
