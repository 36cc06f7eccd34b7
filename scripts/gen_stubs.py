#!/usr/bin/env python3
"""Writes src/lib/stubs/qavo_code.pyi, the type stubs of the extension module,
from the built module's help()-level facts (tests/python/class_facts.py) and
the annotations below.

    PYTHONPATH=build/dev/python .venv/bin/python scripts/gen_stubs.py

tests/python/test_stubs.py checks that the stubs hold the module's classes,
members, signatures and constants, and runs this with QAVO_UPDATE_GOLDEN=1.
"""

from __future__ import annotations

import inspect
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
STUB = ROOT / "src" / "lib" / "stubs" / "qavo_code.pyi"
sys.path.insert(0, str(ROOT / "tests" / "python"))

from class_facts import class_facts  # noqa: E402

# Parameter and return annotations, "Class.member" -> {param: type, "return": type};
# what is not named here is Any. Properties: "Class.prop" -> type.
JSON = "dict[str, Any]"
# A session and its agent offer the same tool-server methods.
TOOL_SERVER_METHODS = {
    "add_mcp_server": {"name": "str", "transport": "str", "command": "str | None",
                       "args": "list[str] | None", "url": "str | None",
                       "headers": "dict[str, str] | None", "env": "dict[str, str] | None",
                       "timeout_ms": "int | None", "return": "int"},
    "remove_mcp_server": {"name": "str", "return": "None"},
    "mcp_status": {"return": f"dict[str, {JSON}]"},
}
TYPES: dict[str, dict[str, str] | str] = {
    "Agent.create": {"config_source": "str", "return": "Agent"},
    "Agent.session": {"workspace": "str", "options": "SessionOptions | None", "model": "str | None",
                      "builtin_skills": "bool | None", "skill_dirs": "list[str] | None",
                      "agent_dirs": "list[str] | None", "queue_config": "SessionQueueConfig | None",
                      "permissive": "bool | None", "planning": "bool | None", "goal_tracking": "bool | None",
                      "max_parse_retries": "int | None", "tool_timeout_ms": "int | None",
                      "circuit_breaker_threshold": "int | None", "return": "Session"},
    "Agent.resume_session": {"session_id": "str", "options": "SessionOptions", "permissive": "bool | None",
                             "return": "Session"},
    "Agent.refresh_mcp_tools": {"return": "None"},
    "Agent.session_for_agent": {"workspace": "str", "agent_name": "str", "agent_dirs": "list[str] | None",
                                "options": "SessionOptions | None", "return": "Session"},
    "Session.send": {"prompt": "str", "history": f"list[{JSON}] | None", "return": "AgentResult"},
    "Session.stream": {"prompt": "str", "history": f"list[{JSON}] | None", "return": "EventStream"},
    "Session.send_with_attachments": {"prompt": "str", "attachments": f"list[{JSON}]",
                                      "history": f"list[{JSON}] | None", "return": "AgentResult"},
    "Session.stream_with_attachments": {"prompt": "str", "attachments": f"list[{JSON}]",
                                        "history": f"list[{JSON}] | None", "return": "EventStream"},
    "Session.btw": {"question": "str", "return": "BtwResult"},
    "Session.history": {"return": f"list[{JSON}]"},
    "Session.tool": {"name": "str", "args": JSON, "return": "ToolResult"},
    "Session.read_file": {"path": "str", "return": "str"},
    "Session.bash": {"command": "str", "return": "str"},
    "Session.glob": {"pattern": "str", "return": "list[str]"},
    "Session.grep": {"pattern": "str", "return": "str"},
    "Session.tool_names": {"return": "list[str]"},
    **{f"{cls}.{method}": types for cls in ("Session", "Agent") for method, types in TOOL_SERVER_METHODS.items()},
    "Session.register_agent_dir": {"path": "str", "return": "int"},
    "Session.register_command": {"name": "str", "description": "str",
                                 "handler": f"Callable[[str, {JSON}], str]", "return": "None"},
    "Session.list_commands": {"return": f"list[{JSON}]"},
    "Session.schedule_task": {"prompt": "str", "interval_secs": "int", "return": "str"},
    "Session.list_scheduled_tasks": {"return": f"list[{JSON}]"},
    "Session.cancel_scheduled_task": {"task_id": "str", "return": "bool"},
    "Session.save": {"return": "None"},
    "Session.cancel": {"return": "bool"},
    "Session.has_queue": {"return": "bool"},
    "Session.submit": {"lane": "str", "callable": "Callable[[], Any]"},
    "Session.submit_batch": {"lane": "str", "callables": "list[Callable[[], Any]]", "return": "list[Any]"},
    "Session.register_hook": {"hook_id": "str", "event_type": "str", "matcher": f"{JSON} | None",
                              "config": f"{JSON} | None", "handler": f"Callable[[{JSON}], Any] | None",
                              "return": "None"},
    "Session.unregister_hook": {"hook_id": "str"},
    "Session.hook_count": {"return": "int"},
    "Session.session_id": "str",
    "Session.workspace": "str",
    "Session.init_warning": "str | None",
    "Session.has_memory": "bool",
    "AgentEvent.event_type": "str",
    "AgentEvent.exit_code": "int | None",
    "AgentEvent.turn": "int | None",
    "AgentEvent.total_tokens": "int | None",
    "AgentEvent.payload": "dict[str, Any] | None",
    "AgentResult.text": "str",
    "BtwResult.question": "str",
    "BtwResult.answer": "str",
    "ToolResult.name": "str",
    "ToolResult.output": "str",
    "ToolResult.exit_code": "int",
    "SkillInfo.name": "str",
    "SkillInfo.description": "str",
    "SkillInfo.kind": "str",
    "builtin_skills": {"return": "list[SkillInfo]"},
    "TeamConfig.__init__": {"max_tasks": "int", "channel_buffer": "int", "max_rounds": "int",
                            "poll_interval_ms": "int"},
    "TeamTask.assigned_to": "str | None",
    "TeamTask.result": "str | None",
    "TeamTask.created_at": "int",
    "TeamTask.updated_at": "int",
    "TeamRunResult.done_tasks": "list[TeamTask]",
    "TeamRunResult.rejected_tasks": "list[TeamTask]",
    "TeamRunResult.rounds": "int",
    "TeamTaskBoard.post": {"description": "str", "posted_by": "str", "assign_to": "str | None",
                           "return": "str | None"},
    "TeamTaskBoard.claim": {"member_id": "str", "return": "TeamTask | None"},
    "TeamTaskBoard.complete": {"task_id": "str", "result": "str", "return": "bool"},
    "TeamTaskBoard.approve": {"task_id": "str", "return": "bool"},
    "TeamTaskBoard.reject": {"task_id": "str", "return": "bool"},
    "TeamTaskBoard.get": {"task_id": "str", "return": "TeamTask | None"},
    "TeamTaskBoard.by_status": {"status": "str", "return": "list[TeamTask]"},
    "TeamTaskBoard.by_assignee": {"member_id": "str", "return": "list[TeamTask]"},
    "TeamTaskBoard.stats": {"return": "tuple[int, int, int, int, int]"},
    "Team.__init__": {"name": "str", "config": "TeamConfig | None"},
    "Team.add_member": {"member_id": "str", "role": "str", "return": "None"},
    "Team.remove_member": {"member_id": "str", "return": "bool"},
    "Team.member_count": {"return": "int"},
    "Team.task_board": {"return": "TeamTaskBoard"},
    "TeamRunner.__init__": {"team": "Team"},
    "Session.run_team": {"goal": "str", "lead_agent": "str", "worker_agent": "str", "reviewer_agent": "str",
                         "max_steps": "int | None", "return": "ToolResult"},
    "TeamRunner.create": {"agent": "Agent", "workspace": "str", "agent_dirs": "list[str] | None",
                          "return": "TeamRunner"},
    "TeamRunner.bind_agent": {"member_id": "str", "agent": "Agent", "workspace": "str", "agent_name": "str",
                              "agent_dirs": "list[str] | None", "return": "None"},
    "TeamRunner.bind_session": {"member_id": "str", "session": "Session", "return": "None"},
    "TeamRunner.task_board": {"return": "TeamTaskBoard"},
    "TeamRunner.run_until_done": {"goal": "str", "return": "TeamRunResult"},
}
# The orchestration classes.
_CONFIG_PARAMS = {"agent_type": "str", "prompt": "str", "description": "str | None", "permissive": "bool",
                  "permissive_deny": "list[str] | None", "max_steps": "int | None", "timeout_ms": "int | None",
                  "parent_id": "str | None", "workspace": "str | None", "agent_dirs": "list[str] | None",
                  "skill_dirs": "list[str] | None", "lane_config": "SessionQueueConfig | None"}
TYPES.update({
    "Orchestrator.create": {"agent": "Agent | None", "return": "Orchestrator"},
    "Orchestrator.spawn_subagent": {"config": "SubAgentConfig", "return": "SubAgentHandle"},
    "Orchestrator.spawn": {"slot": "AgentSlot", "return": "SubAgentHandle"},
    "Orchestrator.run_team": {"goal": "str", "workspace": "str", "slots": "list[AgentSlot]",
                              "return": "TeamRunResult"},
    "Orchestrator.active_count": {"return": "int"},
    "Orchestrator.list_subagents": {"return": "list[SubAgentInfo]"},
    "Orchestrator.get_subagent_info": {"id": "str", "return": "SubAgentInfo | None"},
    "Orchestrator.get_active_activities": {"return": "list[tuple[str, SubAgentActivity]]"},
    "Orchestrator.get_all_states": {"return": "list[tuple[str, str]]"},
    "Orchestrator.pause_subagent": {"id": "str", "return": "None"},
    "Orchestrator.resume_subagent": {"id": "str", "return": "None"},
    "Orchestrator.cancel_subagent": {"id": "str", "return": "None"},
    "Orchestrator.wait_all": {"return": "None"},
    "Orchestrator.pending_external_tasks_for": {"subagent_id": "str", "return": "list[dict[str, str]]"},
    "Orchestrator.complete_external_task": {"subagent_id": "str", "task_id": "str", "success": "bool",
                                            "result": "Any", "error": "str | None", "return": "bool"},
    "SubAgentConfig.__init__": _CONFIG_PARAMS,
    "AgentSlot.__init__": {**_CONFIG_PARAMS, "role": "str | None"},
    "SubAgentHandle.id": "str",
    "SubAgentHandle.state": {"return": "str"},
    "SubAgentHandle.pause": {"return": "None"},
    "SubAgentHandle.resume": {"return": "None"},
    "SubAgentHandle.cancel": {"return": "None"},
    "SubAgentHandle.wait": {"return": "str"},
    "SubAgentHandle.events": {"return": "SubAgentEventStream"},
    "SubAgentEventStream.recv": {"timeout_ms": "int | None", "return": f"{JSON} | None"},
    "SubAgentInfo.parent_id": "str | None",
    "SubAgentInfo.created_at": "int",
    "SubAgentInfo.updated_at": "int",
    "SubAgentInfo.current_activity": "SubAgentActivity | None",
    "SubAgentActivity.activity_type": "str",
    "SubAgentActivity.data": "str | None",
})
for prop, ann in _CONFIG_PARAMS.items():
    TYPES.setdefault(f"SubAgentConfig.{prop}", ann.replace(" | None", "") if prop in (
        "description", "workspace", "permissive_deny", "agent_dirs", "skill_dirs") else ann)
for prop in ("id", "agent_type", "description", "state"):
    TYPES.setdefault(f"SubAgentInfo.{prop}", "str")

for prop in ("max_tasks", "channel_buffer", "max_rounds", "poll_interval_ms"):
    TYPES.setdefault(f"TeamConfig.{prop}", "int")
for prop in ("id", "description", "posted_by", "status"):
    TYPES.setdefault(f"TeamTask.{prop}", "str")

# The options and settings classes: their properties and arguments as they
# take them (assigning another type raises TypeError).
_OPTION_TYPES = {
    "model": "str | None", "builtin_skills": "bool", "skill_dirs": "list[str]", "agent_dirs": "list[str]",
    "queue_config": "SessionQueueConfig | None", "auto_compact": "bool", "auto_compact_threshold": "float | None",
    "memory_store": "FileMemoryStore | None",
    "session_store": "FileSessionStore | MemorySessionStore | None",
    "security_provider": "DefaultSecurityProvider | None", "plugins": "list[Any]",
    "role": "str | None", "guidelines": "str | None", "response_style": "str | None", "extra": "str | None",
    "max_tool_rounds": "int | None", "planning": "bool", "goal_tracking": "bool",
    "max_parse_retries": "int | None", "tool_timeout_ms": "int | None",
    "circuit_breaker_threshold": "int | None", "temperature": "float | None", "thinking_budget": "int | None",
    "continuation_enabled": "bool | None", "max_continuation_turns": "int | None", "session_id": "str | None",
    "workspace": "str | None", "auto_save": "bool",
    "vtq_transport": "StdioTransport | HttpTransport | WebSocketTransport | UnixSocketTransport | None",
}
for prop, ann in _OPTION_TYPES.items():
    TYPES.setdefault(f"SessionOptions.{prop}", ann)
TYPES.update({
    "SessionOptions.add_persona": {"name": "str", "content": "str", "return": "None"},
    "SessionOptions.add_instruction": {"name": "str", "content": "str", "return": "None"},
    "SessionQueueConfig.with_lane_features": {"return": "None"},
    "SessionQueueConfig.set_query_concurrency": {"n": "int", "return": "None"},
    "SessionQueueConfig.set_execute_concurrency": {"n": "int", "return": "None"},
    "SessionQueueConfig.set_generate_concurrency": {"n": "int", "return": "None"},
    "SessionQueueConfig.enable_dlq": {"max_size": "int | None", "return": "None"},
    "SessionQueueConfig.enable_metrics": {"return": "None"},
    "SessionQueueConfig.enable_alerts": {"return": "None"},
    "SessionQueueConfig.set_timeout": {"timeout_ms": "int", "return": "None"},
    "SessionQueueConfig.set_lane_handler": {"lane": "str", "mode": "str", "timeout_ms": "int", "return": "None"},
    "SessionQueueConfig.query_max_concurrency": "int",
    "StdioTransport.__init__": {"program": "str", "args": "list[str]"},
    "StdioTransport.program": "str", "StdioTransport.args": "list[str]",
    "UnixSocketTransport.__init__": {"path": "str"}, "UnixSocketTransport.path": "str",
    "FileMemoryStore.__init__": {"dir": "str"}, "FileMemoryStore.dir": "str",
    "FileSessionStore.__init__": {"dir": "str"}, "FileSessionStore.dir": "str",
    "SkillPlugin.__init__": {"name": "str", "skills": "list[str] | None"},
    "SkillPlugin.name": "str", "SkillPlugin.skills": "list[str]",
})
for cls in ("HttpTransport", "WebSocketTransport"):
    TYPES[f"{cls}.__init__"] = {"url": "str", "auth_token": "str | None"}
    TYPES[f"{cls}.url"] = "str"
    TYPES[f"{cls}.auth_token"] = "str | None"  # write-only: reading raises AttributeError
# The member-session keywords of TeamRunner.add_lead/add_worker/add_reviewer.
for role in ("add_lead", "add_worker", "add_reviewer"):
    TYPES[f"TeamRunner.{role}"] = {"agent_name": "str", "workspace": "str | None", "model": "str | None",
                                   "role": "str | None", "guidelines": "str | None",
                                   "response_style": "str | None", "extra": "str | None",
                                   "max_tool_rounds": "int | None", "return": "None"}

# Properties of these classes not named above: int for the token counters,
# str | None for AgentEvent's texts.
for cls in ("AgentResult", "BtwResult"):
    for prop in ("tool_calls_count", "prompt_tokens", "completion_tokens", "total_tokens"):
        TYPES.setdefault(f"{cls}.{prop}", "int")
for prop in ("text", "tool_name", "tool_id", "tool_output", "prompt", "error", "question", "answer", "origin"):
    TYPES.setdefault(f"AgentEvent.{prop}", "str | None")

HEADER = '''\
# Generated by scripts/gen_stubs.py from the built module; do not edit by hand.
# Type stubs of the extension module qavo_code.
from typing import Any, Callable, ClassVar, Iterator, AsyncIterator

__version__: str
"""The version of the package: the version of its pyproject.toml."""
'''


def params_of(text_signature: str) -> list[inspect.Parameter]:
    # The text signature is Python syntax with defaults that are literals.
    fn = eval("lambda " + text_signature[1:-1].replace("$self, ", "").replace("$self", "") + ": None")  # noqa: S307
    sig = inspect.signature(fn)
    return list(sig.parameters.values())


def render_params(key: str, text_signature: str, self_name: str | None) -> tuple[str, str]:
    table = TYPES.get(key, {})
    assert isinstance(table, dict), key
    out = [self_name] if self_name else []
    star = False
    for p in params_of(text_signature):
        ann = table.get(p.name, "Any")
        if p.kind is inspect.Parameter.KEYWORD_ONLY and not star:
            out.append("*")  # the binding refuses these by position
            star = True
        out.append(f"{p.name}: {ann}" + ("" if p.default is inspect.Parameter.empty else f" = {p.default!r}"))
    return ", ".join(out), table.get("return", "Any")


def doc_line(doc: str | None, indent: str) -> list[str]:
    if not doc:
        return []
    first = doc.strip().splitlines()[0].replace('"""', "'''").replace("\\", "\\\\")
    return [f'{indent}"""{first}"""']


def render_class(cls: type) -> list[str]:
    facts = class_facts(cls)
    name = facts["name"]
    lines = [f"class {name}:"]
    lines += doc_line(facts["doc"], "    ")
    for key, value in vars(cls).items():
        if key.isupper() and isinstance(value, str):
            lines.append(f"    {key}: ClassVar[str]")
    if facts["text_signature"] is not None:
        params, _ = render_params(f"{name}.__init__", facts["text_signature"], "self")
        lines.append(f"    def __init__({params}) -> None: ...")
    for m in facts["members"]:
        key = f"{name}.{m['name']}"
        if m["kind"] == "property":
            ann = TYPES.get(key, "Any")
            lines.append("    @property")
            lines.append(f"    def {m['name']}(self) -> {ann}: ...")
            if _settable(cls, m["name"]):
                lines.append(f"    @{m['name']}.setter")
                lines.append(f"    def {m['name']}(self, value: {ann}) -> None: ...")
            continue
        sig = m["text_signature"]
        is_static = "$self" not in sig
        if is_static:
            lines.append("    @staticmethod")
        params, ret = render_params(key, sig, None if is_static else "self")
        lines.append(f"    def {m['name']}({params}) -> {ret}: ...")
    if name == "EventStream":
        lines.append("    def __iter__(self) -> Iterator[AgentEvent]: ...")
        lines.append("    def __next__(self) -> AgentEvent: ...")
        lines.append("    def __aiter__(self) -> AsyncIterator[AgentEvent]: ...")
        lines.append("    async def __anext__(self) -> AgentEvent: ...")
    if name == "SubAgentEventStream":
        lines.append(f"    def __iter__(self) -> Iterator[{JSON}]: ...")
        lines.append(f"    def __next__(self) -> {JSON}: ...")
        lines.append(f"    def __aiter__(self) -> AsyncIterator[{JSON}]: ...")
        lines.append(f"    async def __anext__(self) -> {JSON}: ...")
    if name == "TeamTaskBoard":
        lines.append("    def __len__(self) -> int: ...")
    if len(lines) == 1 + len(doc_line(facts["doc"], "    ")):
        lines.append("    ...")
    return lines


def _settable(cls: type, prop: str) -> bool:
    return cls.__name__ not in _READ_ONLY


# Classes whose properties are read-only (their setters raise AttributeError).
_READ_ONLY = {"AgentEvent", "AgentResult", "BtwResult", "ToolResult", "SkillInfo", "Session", "SubAgentHandle",
              "SubAgentInfo", "SubAgentActivity", "TeamTask", "TeamRunResult"}


def public_classes(module) -> list[type]:
    return [v for k, v in vars(module).items() if isinstance(v, type) and not k.startswith("_")]


def public_functions(module) -> list:
    return [v for k, v in vars(module).items() if callable(v) and not isinstance(v, type) and not k.startswith("_")]


def render(module) -> str:
    lines = [HEADER]
    for fn in public_functions(module):
        params, ret = render_params(fn.__name__, fn.__text_signature__, None)
        lines += [f"def {fn.__name__}({params}) -> {ret}:", *(doc_line(fn.__doc__, "    ") or ["    ..."]), ""]
    for cls in public_classes(module):
        lines += render_class(cls) + [""]
    return "\n".join(lines).rstrip() + "\n"


def main() -> None:
    import qavo_code

    STUB.write_text(render(qavo_code), encoding="utf-8")


if __name__ == "__main__":
    main()
