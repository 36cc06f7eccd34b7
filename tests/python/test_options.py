"""SessionOptions: a plain record of per-session overrides, and its conversion
into the core's session options (seen through `_binding_selfcheck_options`,
which returns the converted core options as a dict)."""

import gc
import inspect
import weakref

import pytest

import qavo_code
from class_facts import assert_matches_golden
from qavo_code import (
    AgenticParse,
    AgenticSearch,
    DefaultSecurityProvider,
    DocumentParserRegistry,
    FileMemoryStore,
    FileSessionStore,
    HttpTransport,
    MemorySessionStore,
    SearchConfig,
    SessionOptions,
    SessionQueueConfig,
    SkillPlugin,
)

convert = qavo_code._binding_selfcheck_options

# Every property with the value a new instance reads, in declaration order.
INITIAL = {
    "model": None, "builtin_skills": False, "skill_dirs": [], "agent_dirs": [], "queue_config": None,
    "auto_compact": False, "auto_compact_threshold": None, "memory_store": None, "session_store": None,
    "security_provider": None, "plugins": [], "role": None, "guidelines": None, "response_style": None,
    "extra": None, "max_tool_rounds": None, "planning": False, "goal_tracking": False,
    "max_parse_retries": None, "tool_timeout_ms": None, "circuit_breaker_threshold": None,
    "temperature": None, "thinking_budget": None, "continuation_enabled": None,
    "max_continuation_turns": None, "session_id": None, "workspace": None, "auto_save": False,
    "vtq_transport": None,
}

# What a fresh SessionOptions converts into: nothing set, no collaborator.
CORE_DEFAULT = {
    "model": None, "agent_dirs": [], "skills": None, "queue_config": None, "auto_compact": False,
    "auto_compact_threshold": None, "memory_store": False, "memory_dir": None, "session_store": None,
    "security_provider": False,
    "prompt_slots": None, "max_tool_rounds": None, "planning": False, "goal_tracking": False,
    "max_parse_retries": None, "tool_timeout_ms": None, "circuit_breaker_threshold": None,
    "temperature": None, "thinking_budget": None, "continuation_enabled": None, "max_continuation_turns": None,
    "session_id": None, "workspace": None, "auto_save": False, "hook_executor": False,
    "permission_checker": False, "plugins": [],
}


def test_class_documentation_matches_golden():
    assert_matches_golden(SessionOptions)
    assert [m for m in vars(SessionOptions) if not m.startswith("__")] == ["add_persona", "add_instruction",
                                                                          *INITIAL]


def test_fresh_instance():
    opts = SessionOptions()
    assert {name: getattr(opts, name) for name in INITIAL} == INITIAL
    assert repr(opts) == ("SessionOptions(model=None, builtin_skills=false, queue_config=None, auto_compact=false, "
                          "memory_store=None, session_store=None, security_provider=None, inline_skills=0)")
    assert str(inspect.signature(SessionOptions)) == "()"
    with pytest.raises(TypeError):
        SessionOptions(model="a/b")
    with pytest.raises(TypeError):
        type("Sub", (SessionOptions,), {})


@pytest.mark.parametrize(
    "name, value, read_back",
    [
        ("model", "openai/gpt-4o", "openai/gpt-4o"),
        ("builtin_skills", True, True),
        ("skill_dirs", ("a", "b"), ["a", "b"]),
        ("agent_dirs", ["x"], ["x"]),
        ("auto_compact", True, True),
        ("auto_compact_threshold", 0.7, 0.699999988079071),
        ("auto_compact_threshold", 1, 1.0),
        ("auto_compact_threshold", -1.0, -1.0),  # stored as given, clamped only on conversion
        ("role", "", ""),
        ("max_tool_rounds", 2**64 - 1, 2**64 - 1),
        ("max_tool_rounds", True, 1),  # a bool is an int
        ("max_parse_retries", 2**32 - 1, 2**32 - 1),
        ("circuit_breaker_threshold", 0, 0),
        ("temperature", 0.7, 0.699999988079071),
        ("temperature", 5.0, 5.0),
        ("temperature", 1e40, float("inf")),  # beyond single precision
        ("thinking_budget", 2**63, 2**63),
        ("continuation_enabled", False, False),
        ("max_continuation_turns", 7, 7),
        ("session_id", "ünï 😀", "ünï 😀"),
        ("auto_save", True, True),
    ],
)
def test_property_round_trip_in_stored_width(name, value, read_back):
    opts = SessionOptions()
    setattr(opts, name, value)
    got = getattr(opts, name)
    assert got == read_back and type(got) is type(read_back)
    if INITIAL[name] is None:
        setattr(opts, name, None)
        assert getattr(opts, name) is None


def test_switches_take_numpy_booleans_but_no_numpy_integers():
    numpy = pytest.importorskip("numpy")
    opts = SessionOptions()
    opts.planning = numpy.bool_(True)
    opts.auto_save = numpy.True_ == numpy.False_
    assert opts.planning is True and opts.auto_save is False
    with pytest.raises(TypeError):
        opts.planning = numpy.int64(1)
    assert opts.planning is True


@pytest.mark.parametrize(
    "name, value, exc",
    [
        ("builtin_skills", 1, TypeError),
        ("planning", 1, TypeError),
        ("auto_save", None, TypeError),
        ("continuation_enabled", 0, TypeError),
        ("model", 5, TypeError),
        ("session_id", b"id", TypeError),
        ("max_tool_rounds", -1, OverflowError),
        ("max_tool_rounds", 2**64, OverflowError),
        ("max_tool_rounds", 1.0, TypeError),
        ("max_parse_retries", 2**32, OverflowError),
        ("circuit_breaker_threshold", 2**32, OverflowError),
        ("max_continuation_turns", -5, OverflowError),
        ("tool_timeout_ms", "10", TypeError),
        ("temperature", "0.5", TypeError),
        ("skill_dirs", "dir", TypeError),
        ("skill_dirs", None, TypeError),
        ("agent_dirs", [1], TypeError),
        ("plugins", "AgenticSearch", TypeError),
        ("plugins", None, TypeError),
        ("queue_config", SearchConfig(), TypeError),
        ("vtq_transport", 42, TypeError),
        ("vtq_transport", MemorySessionStore(), TypeError),
        ("vtq_transport", HttpTransport, TypeError),
    ],
)
def test_refused_values_name_value_and_keep_the_old_one(name, value, exc):
    opts = SessionOptions()
    before = getattr(opts, name)
    with pytest.raises(exc) as info:
        setattr(opts, name, value)
    assert str(info.value).startswith("argument 'value': ")
    assert getattr(opts, name) == before


@pytest.mark.parametrize("name", list(INITIAL))
def test_properties_cannot_be_deleted(name):
    opts = SessionOptions()
    opts.role = "kept"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(opts, name)
    assert opts.role == "kept"


def test_lists_are_copies_and_plugin_entries_are_the_objects():
    opts = SessionOptions()
    opts.skill_dirs.append("x")
    assert opts.skill_dirs == []
    search, marker = AgenticSearch(), object()
    opts.plugins = (search, marker)
    plugins = opts.plugins
    assert plugins[0] is search and plugins[1] is marker
    plugins.clear()
    assert len(opts.plugins) == 2


def test_queue_config_is_copied_in_and_out():
    opts, q = SessionOptions(), SessionQueueConfig()
    opts.queue_config = q
    q.enable_dlq(5)
    assert "dlq=false" in repr(opts.queue_config)
    first, second = opts.queue_config, opts.queue_config
    assert first is not second
    first.set_query_concurrency(9)
    assert repr(opts.queue_config).startswith("SessionQueueConfig(query=4,")
    assert "queue_config=Some(...)" in repr(opts)
    opts.queue_config = None
    assert opts.queue_config is None


def test_object_properties_take_any_object_and_release_the_old_one():
    class Store:
        pass

    opts = SessionOptions()
    opts.memory_store = 42
    assert opts.memory_store == 42
    assert "memory_store=Some(...)" in repr(opts)
    store = Store()
    alive = weakref.ref(store)
    opts.session_store = store
    assert opts.session_store is store
    del store
    assert alive() is not None
    opts.session_store = None
    gc.collect()
    assert alive() is None and opts.session_store is None

    held = Store()
    alive = weakref.ref(held)
    opts.plugins = [held]
    with pytest.raises(TypeError):
        opts.vtq_transport = held  # refused, and not kept either
    del held, opts
    gc.collect()
    assert alive() is None


def test_inline_skills():
    opts = SessionOptions()
    assert opts.add_persona("python-expert", "You write Python.") is None
    opts.add_persona(name="python-expert", content="again")
    opts.add_instruction("type-hints", content="Use hints.")
    assert repr(opts).endswith("inline_skills=3)")
    for call in (lambda: opts.add_persona("only-name"), lambda: opts.add_instruction(1, "c"),
                 lambda: opts.add_instruction("n", None)):
        with pytest.raises(TypeError):
            call()
    assert repr(opts).endswith("inline_skills=3)")
    assert str(inspect.signature(opts.add_persona)) == "(name, content)"


@pytest.mark.parametrize(
    "model, shown",
    [("a/b", 'Some("a/b")'), ('say "hi"', 'Some("say \\"hi\\"")'), ("back\\slash\n", 'Some("back\\\\slash\\n")')],
)
def test_repr_quotes_the_model(model, shown):
    opts = SessionOptions()
    opts.model = model
    opts.builtin_skills = opts.auto_compact = True
    opts.session_store, opts.security_provider = MemorySessionStore(), DefaultSecurityProvider()
    assert repr(opts) == (f"SessionOptions(model={shown}, builtin_skills=true, queue_config=None, auto_compact=true, "
                          "memory_store=None, session_store=Some(...), security_provider=Some(...), inline_skills=0)")


def test_secrets_do_not_reach_reprs_or_errors():
    opts = SessionOptions()
    opts.vtq_transport = HttpTransport("http://127.0.0.1:9/vtq", auth_token="TOKEN-abc123")
    opts.model = "provider/model"
    shown = [repr(opts), repr(opts.vtq_transport), str(convert(opts))]
    with pytest.raises(TypeError) as info:
        opts.vtq_transport.auth_token = object()
    shown.append(str(info.value))
    assert not any("TOKEN-abc123" in s for s in shown)


# --- conversion into the core's options -------------------------------------------------------

def test_fresh_options_convert_to_the_empty_core_options(capfd):
    assert convert(SessionOptions()) == CORE_DEFAULT
    assert capfd.readouterr().err == ""


def test_conversion_copies_what_is_set():
    opts = SessionOptions()
    opts.model = "not a model"  # unchecked here; the session reports a bad format
    opts.builtin_skills = True
    opts.agent_dirs = ["agents", "more"]
    opts.auto_compact = True
    opts.role, opts.extra = "You are terse.", ""
    opts.max_tool_rounds, opts.planning, opts.goal_tracking = 12, True, True
    opts.max_parse_retries, opts.tool_timeout_ms, opts.circuit_breaker_threshold = 4, 2**64 - 1, 0
    opts.temperature, opts.thinking_budget = 0.7, 2048
    opts.continuation_enabled, opts.max_continuation_turns = False, 2
    opts.session_id, opts.auto_save = "my-session", True
    opts.workspace = "project"
    opts.session_store = MemorySessionStore()
    before = repr(opts)
    core = convert(opts)
    assert core == {
        **CORE_DEFAULT,
        "model": "not a model", "agent_dirs": ["agents", "more"],
        "skills": sorted(s.name for s in qavo_code.builtin_skills()), "auto_compact": True,
        "session_store": "memory",
        "prompt_slots": {"role": "You are terse.", "guidelines": None, "response_style": None, "extra": ""},
        "max_tool_rounds": 12, "planning": True, "goal_tracking": True, "max_parse_retries": 4,
        "tool_timeout_ms": 2**64 - 1, "circuit_breaker_threshold": 0, "temperature": 0.699999988079071,
        "thinking_budget": 2048, "continuation_enabled": False, "max_continuation_turns": 2,
        "session_id": "my-session", "workspace": "project", "auto_save": True,
    }
    assert repr(opts) == before and convert(opts) == core


@pytest.mark.parametrize("threshold, core", [(1.5, 1.0), (-0.2, 0.0), (0.5, 0.5), (1.0, 1.0), (0.0, 0.0)])
def test_auto_compact_threshold_is_clamped(threshold, core):
    opts = SessionOptions()
    opts.auto_compact_threshold = threshold
    assert convert(opts)["auto_compact_threshold"] == core
    assert convert(opts)["auto_compact"] is False
    assert opts.auto_compact_threshold == pytest.approx(threshold)


@pytest.mark.parametrize(
    "plugins, mounted, warnings",
    [
        (lambda: [AgenticSearch(), "a plain string", SkillPlugin("p", ["x"])],
         [["agentic-search", "1.5.7"], ["p", "1.0.0"]], 1),
        (lambda: [AgenticParse(), SearchConfig(), DocumentParserRegistry()], [["agentic-parse", "1.5.7"]], 2),
        (lambda: [DefaultSecurityProvider(), 3, None], [], 3),
        (lambda: [AgenticSearch(), AgenticParse(), SkillPlugin("p"), AgenticSearch()],
         [["agentic-search", "1.5.7"], ["agentic-parse", "1.5.7"], ["p", "1.0.0"], ["agentic-search", "1.5.7"]], 0),
    ],
    ids=["one-unknown", "settings-objects", "all-unknown", "all-known"],
)
def test_plugins_are_mounted_in_order_and_unknown_ones_skipped_with_a_line_each(capfd, plugins, mounted, warnings):
    opts = SessionOptions()
    opts.plugins = plugins()
    assert convert(opts) == {**CORE_DEFAULT, "plugins": mounted}
    assert capfd.readouterr().err.splitlines() == ["qavo-code: unknown plugin type — skipping"] * warnings


# Lists set empty are the defaults: converted to nothing, and nothing printed.
def test_empty_skill_dirs_and_plugins_convert_to_the_defaults_silently(capfd):
    opts = SessionOptions()
    opts.skill_dirs = []
    opts.plugins = []
    assert convert(opts) == CORE_DEFAULT
    assert capfd.readouterr().err.splitlines() == []


def skill_file(directory, name, kind="instruction"):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / f"{name}.md").write_text(f"---\nname: {name}\nkind: {kind}\n---\nBody of {name}.")


@pytest.mark.parametrize(
    "setup, skills",
    [
        (lambda o, d: setattr(o, "skill_dirs", [str(d / "one"), str(d / "missing"), str(d / "two")]), ["a", "b"]),
        (lambda o, d: (setattr(o, "builtin_skills", True), setattr(o, "skill_dirs", [str(d / "one")])),
         "builtins+a"),
        # Inline skills join what the directories gave, a later one of a name winning.
        (lambda o, d: (setattr(o, "skill_dirs", [str(d / "one")]), o.add_instruction("i", "Brief."),
                       o.add_persona("p", "Terse."), o.add_instruction("i", "Briefer.")), ["a", "i", "p"]),
        # A name that is no valid YAML key is taken as it is.
        (lambda o, d: o.add_instruction("review: strict\nkind: tool", "x"), ["review: strict\nkind: tool"]),
    ],
    ids=["dirs-in-order", "builtins-and-dir", "inline-after-dirs", "inline-name-taken-as-is"],
)
def test_skill_dirs_and_inline_skills_convert(capfd, tmp_path, setup, skills):
    skill_file(tmp_path / "one", "a")
    skill_file(tmp_path / "two", "b")
    opts = SessionOptions()
    setup(opts, tmp_path)
    got = convert(opts)["skills"]
    if skills == "builtins+a":
        assert sorted(got) == sorted([s.name for s in qavo_code.builtin_skills()] + ["a"])
    else:
        assert got == skills
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "name, value",
    [
        ("memory_store", 42),
        ("session_store", FileMemoryStore("./mem")),
        ("session_store", "memory"),
        ("security_provider", object()),
        ("security_provider", AgenticSearch()),
    ],
    ids=["memory-int", "session-file-memory", "session-str", "security-object", "security-plugin"],
)
def test_objects_of_unexpected_classes_are_ignored_silently(capfd, name, value):
    opts = SessionOptions()
    setattr(opts, name, value)
    assert convert(opts) == CORE_DEFAULT
    assert capfd.readouterr().err == ""


def test_file_stores_reach_the_core(tmp_path):
    opts = SessionOptions()
    opts.session_store = FileSessionStore(str(tmp_path / "new" / "sessions"))
    opts.memory_store = FileMemoryStore(str(tmp_path / "memory"))
    core = convert(opts)
    assert core["session_store"] == "file" and core["memory_dir"] == str(tmp_path / "memory")
    assert (tmp_path / "new" / "sessions").is_dir()  # created by the conversion
    assert not (tmp_path / "memory").exists()  # opened only when a session is built
    (tmp_path / "file").write_text("x")
    opts.session_store = FileSessionStore(str(tmp_path / "file" / "sessions"))
    assert convert(opts)["session_store"] is None  # logged by the core, not raised


def test_each_conversion_makes_its_own_memory_session_store():
    opts = SessionOptions()
    opts.session_store = MemorySessionStore()
    assert convert(opts)["session_store"] == "memory"
    assert convert(opts)["session_store"] == "memory"


def test_queue_settings_reach_the_core():
    opts = SessionOptions()
    q = SessionQueueConfig()
    q.with_lane_features()
    q.set_execute_concurrency(6)
    opts.queue_config = q
    core = convert(opts)["queue_config"]
    assert (core["executeMaxConcurrency"], core["enableDlq"], core["dlqMaxSize"], core["enableAlerts"]) == (
        6, True, 1000, True)


def test_only_session_options_convert():
    for wrong in (None, SessionQueueConfig(), {"model": "a/b"}):
        with pytest.raises(TypeError, match="^argument 'options': "):
            convert(wrong)
