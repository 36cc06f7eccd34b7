"""What the examples share: the configuration to use and a scratch workspace."""

from __future__ import annotations

import argparse
import os
import shutil
import tempfile
from pathlib import Path

WORKSPACE = Path(__file__).resolve().parent / "workspace"


def arguments(description: str) -> argparse.Namespace:
    """--config (or QAVO_EXAMPLE_CONFIG): a configuration file, or HCL text,
    whose default model has its API key. --workspace: where the agent works
    (default: a temporary copy of examples/workspace/)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--config", default=os.environ.get("QAVO_EXAMPLE_CONFIG"),
                        help="configuration file (default: $QAVO_EXAMPLE_CONFIG)")
    parser.add_argument("--workspace", help="the workspace directory (default: a copy of examples/workspace)")
    args = parser.parse_args()
    if not args.config:
        parser.error("give a configuration with --config or QAVO_EXAMPLE_CONFIG (see the README)")
    if os.path.isfile(os.path.expanduser(args.config)):
        args.config = os.path.expanduser(args.config)
    if not args.workspace:
        args.workspace = tempfile.mkdtemp(prefix="qavo-example-")
        shutil.copytree(WORKSPACE, args.workspace, dirs_exist_ok=True)
    return args
