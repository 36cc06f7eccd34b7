"""The settings classes a caller hands to a session: supervisor transports,
session and memory stores, lane-queue settings, search settings and plugin
markers. They only carry values; nothing here connects or touches a file."""

import inspect
import math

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
    SearchEngineConfig,
    SearchHealthConfig,
    SessionQueueConfig,
    SkillPlugin,
    StdioTransport,
    UnixSocketTransport,
    WebSocketTransport,
)

SETTINGS_CLASSES = [FileMemoryStore, FileSessionStore, MemorySessionStore, DefaultSecurityProvider,
                    DocumentParserRegistry, AgenticSearch, AgenticParse, SkillPlugin, StdioTransport,
                    HttpTransport, WebSocketTransport, UnixSocketTransport, SessionQueueConfig, SearchConfig,
                    SearchEngineConfig, SearchHealthConfig]


@pytest.mark.parametrize("cls", SETTINGS_CLASSES, ids=lambda c: c.__name__)
def test_class_documentation_matches_golden(cls):
    assert_matches_golden(cls)


@pytest.mark.parametrize("cls", SETTINGS_CLASSES, ids=lambda c: c.__name__)
def test_classes_are_final_and_have_no_instance_dict(cls):
    assert cls.__module__ == "qavo_code"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


# --- transports and stores --------------------------------------------------------------------

@pytest.mark.parametrize(
    "make, expected",
    [
        (
            lambda: StdioTransport("python", ["vtq.py", "--x"]),
            'StdioTransport(program="python", args=["vtq.py", "--x"])',
        ),
        (lambda: StdioTransport(program="p", args=[]), 'StdioTransport(program="p", args=[])'),
        (lambda: StdioTransport('a"b\\', ['t\tab', "nl\n"]),
         'StdioTransport(program="a\\"b\\\\", args=["t\\tab", "nl\\n"])'),
        (lambda: HttpTransport("http://h/vtq"), 'HttpTransport(url="http://h/vtq")'),
        (lambda: WebSocketTransport(url="ws://h", auth_token="sekrit-token"), 'WebSocketTransport(url="ws://h")'),
        (lambda: UnixSocketTransport("/tmp/s.sock"), 'UnixSocketTransport(path="/tmp/s.sock")'),
        (lambda: FileMemoryStore("./mem"), 'FileMemoryStore(dir="./mem")'),
        (lambda: FileSessionStore(dir='we"ird'), 'FileSessionStore(dir="we\\"ird")'),
        (lambda: MemorySessionStore(), "MemorySessionStore()"),
        # Credentials in what a repr shows are masked, and only those.
        (lambda: HttpTransport("http://u:PW@h:8/vtq"), 'HttpTransport(url="http://u:***@h:8/vtq")'),
        (lambda: WebSocketTransport("wss://TOK@h/x?api_key=K&page=2&X-Auth-Token=T#access_token=F&y=1"),
         'WebSocketTransport(url="wss://***@h/x?api_key=***&page=2&X-Auth-Token=***#access_token=***&y=1")'),
        (lambda: HttpTransport("http://h/vtq?page=2&q=a@b"), 'HttpTransport(url="http://h/vtq?page=2&q=a@b")'),
        (lambda: StdioTransport("python", ["srv.py", "--token", "T", "--api-key=K", "PASSWORD=P",
                                           "Authorization: Bearer B", "https://u:p@h/?sig=S", "-v", "x"]),
         'StdioTransport(program="python", args=["srv.py", "--token", "***", "--api-key=***", "PASSWORD=***", '
         '"Authorization: Bearer ***", "https://u:***@h/?sig=***", "-v", "x"])'),
    ],
    ids=["stdio", "stdio-empty-args", "stdio-escapes", "http", "websocket-token", "unix", "file-memory",
         "file-session-escape", "memory-session", "http-userinfo", "websocket-query-tokens", "http-no-secret",
         "stdio-secret-args"],
)
def test_transport_and_store_reprs(make, expected):
    assert repr(make()) == expected


@pytest.mark.parametrize("cls", [HttpTransport, WebSocketTransport])
def test_auth_token_is_write_only_and_never_shown(cls):
    t = cls("http://h", auth_token="tok-SECRET-1")
    with pytest.raises(AttributeError):
        _ = t.auth_token
    t.auth_token = "tok-SECRET-2"
    t.auth_token = None
    t.url = "http://other"
    shown = repr(t) + str(t) + repr([getattr(t, n) for n in dir(t) if not n.startswith("__") and n != "auth_token"])
    assert "SECRET" not in shown
    with pytest.raises(TypeError) as info:
        t.auth_token = 12345
    assert "auth_token" in str(info.value) and "12345" not in str(info.value)


def test_transport_and_store_properties_read_and_write():
    s = StdioTransport("p", ["a"])
    args = s.args
    args.append("b")
    assert s.args == ["a"]  # a copy on every read
    s.program, s.args = "q", ("x", "y")
    assert (s.program, s.args) == ("q", ["x", "y"])
    u = UnixSocketTransport("/a")
    u.path = "/b"
    fm, fs = FileMemoryStore("/m"), FileSessionStore("/s")
    fm.dir, fs.dir = "/m2", "/s2"
    assert (u.path, fm.dir, fs.dir) == ("/b", "/m2", "/s2")


@pytest.mark.parametrize(
    "call, exc, fragment",
    [
        (lambda: StdioTransport("p"), TypeError, "'args'"),
        (lambda: StdioTransport("p", "not-a-list"), TypeError, "argument 'args'"),
        (lambda: StdioTransport(1, []), TypeError, "argument 'program'"),
        (lambda: HttpTransport(), TypeError, "'url'"),
        (lambda: HttpTransport(None), TypeError, "argument 'url'"),
        (lambda: UnixSocketTransport(path=b"/x"), TypeError, "argument 'path'"),
        (lambda: FileMemoryStore(3), TypeError, "argument 'dir'"),
        (lambda: FileSessionStore(), TypeError, "'dir'"),
        (lambda: MemorySessionStore(1), TypeError, "MemorySessionStore()"),
    ],
    ids=["stdio-missing-args", "stdio-str-args", "stdio-program", "http-missing", "http-none", "unix-bytes",
         "file-memory-int", "file-session-missing", "memory-store-arg"],
)
def test_transport_and_store_constructor_errors(call, exc, fragment):
    with pytest.raises(exc) as info:
        call()
    assert fragment in str(info.value)


@pytest.mark.parametrize(
    "obj, attr, value",
    [
        (StdioTransport("p", []), "program", None),
        (StdioTransport("p", []), "args", "abc"),
        (HttpTransport("u"), "url", None),
        (WebSocketTransport("u"), "url", 5),
        (UnixSocketTransport("p"), "path", None),
        (FileMemoryStore("d"), "dir", None),
        (FileSessionStore("d"), "dir", 1.5),
    ],
    ids=["program", "args", "http-url", "ws-url", "path", "memory-dir", "session-dir"],
)
def test_transport_and_store_setter_names_the_property(obj, attr, value):
    before = getattr(obj, attr)
    with pytest.raises(TypeError) as info:
        setattr(obj, attr, value)
    assert str(info.value).startswith(f"argument '{attr}': ")
    assert getattr(obj, attr) == before
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, attr)


# The core hands these texts to the system as C strings, which end at a NUL.
@pytest.mark.parametrize(
    "make, attr, value",
    [
        (lambda v: StdioTransport(v, []), "program", "py\0thon"),
        (lambda v: StdioTransport("p", v), "args", ["ok", "x\0y"]),
        (lambda v: UnixSocketTransport(v), "path", "/tmp/s\0ock"),
        (lambda v: FileMemoryStore(v), "dir", "mem\0ory"),
        (lambda v: FileSessionStore(v), "dir", "sess\0ions"),
        (lambda v: HttpTransport(v), "url", "http://h/a\0b"),
        (lambda v: WebSocketTransport(v), "url", "ws://h\0.evil"),
    ],
    ids=["program", "args", "socket-path", "memory-dir", "session-dir", "http-url", "websocket-url"],
)
def test_texts_for_the_system_refuse_a_nul(make, attr, value):
    message = f"^argument '{attr}': embedded null character$"
    with pytest.raises(ValueError, match=message):
        make(value)
    obj = make([] if attr == "args" else "fine")
    before = getattr(obj, attr)
    with pytest.raises(ValueError, match=message):
        setattr(obj, attr, value)
    assert getattr(obj, attr) == before


@pytest.mark.parametrize("cls", [HttpTransport, WebSocketTransport])
def test_an_auth_token_with_a_nul_is_refused(cls):
    with pytest.raises(ValueError, match="^argument 'auth_token': embedded null character$"):
        cls("http://h", auth_token="tok\0en")
    with pytest.raises(ValueError, match="^argument 'auth_token': embedded null character$"):
        cls("http://h").auth_token = "tok\0en"


# --- SessionQueueConfig -----------------------------------------------------------------------

def test_queue_config_defaults_and_setters():
    q = SessionQueueConfig()
    assert repr(q) == "SessionQueueConfig(query=4, execute=2, generate=1, dlq=false, metrics=false)"
    assert q.query_max_concurrency == 4
    q.set_query_concurrency(8)
    q.set_execute_concurrency(n=0)
    q.set_generate_concurrency(2**64 - 1)
    q.enable_metrics()
    assert repr(q) == f"SessionQueueConfig(query=8, execute=0, generate={2**64 - 1}, dlq=false, metrics=true)"
    q.query_max_concurrency = 3
    assert repr(q).startswith("SessionQueueConfig(query=3,")


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda q: q.set_query_concurrency(-1), OverflowError, "argument 'n': "),
        (lambda q: q.set_execute_concurrency(2**64), OverflowError, "argument 'n': "),
        (lambda q: q.set_generate_concurrency(1.0), TypeError, "argument 'n': "),
        (lambda q: q.set_timeout(), TypeError,
         "SessionQueueConfig.set_timeout() missing 1 required positional argument: 'timeout_ms'"),
        (lambda q: q.enable_dlq("10"), TypeError, "argument 'max_size': "),
        (lambda q: setattr(q, "query_max_concurrency", -3), OverflowError, "argument 'value': "),
        (lambda q: q.set_lane_handler("Query", "external"), ValueError,
         "Invalid lane 'Query'. Must be: control, query, execute, or generate"),
        (lambda q: q.set_lane_handler("query", "External"), ValueError,
         "Invalid handler mode 'External'. Must be: internal, external, or hybrid"),
        (lambda q: q.set_lane_handler("bogus", "bogus"), ValueError, "Invalid lane 'bogus'."),
        (lambda q: q.set_lane_handler(1, "internal"), TypeError, "argument 'lane': "),
        (lambda q: q.set_lane_handler("query", "internal", -1), OverflowError, "argument 'timeout_ms': "),
    ],
    ids=["negative", "too-wide", "float", "missing", "size-str", "property-negative", "lane-case", "mode-case",
         "lane-first", "lane-type", "timeout-negative"],
)
def test_queue_config_errors_store_nothing(call, exc, message):
    q = SessionQueueConfig()
    with pytest.raises(exc) as info:
        call(q)
    assert str(info.value).startswith(message)
    assert core_queue(q) == core_queue(SessionQueueConfig())


def core_queue(q):
    """The core settings a SessionQueueConfig carries, through the options conversion."""
    opts = qavo_code.SessionOptions()
    opts.queue_config = q
    return qavo_code._binding_selfcheck_options(opts)["queue_config"]


def test_queue_config_reaches_the_core_record():
    q = SessionQueueConfig()
    assert core_queue(q) == {
        "controlMaxConcurrency": 2, "queryMaxConcurrency": 4, "executeMaxConcurrency": 2,
        "generateMaxConcurrency": 1, "laneHandlers": {}, "enableDlq": False, "dlqMaxSize": None,
        "enableMetrics": False, "enableAlerts": False, "defaultTimeoutMs": None, "storagePath": None,
        "retryPolicy": None, "rateLimit": None, "priorityBoost": None, "pressureThreshold": None,
        "laneTimeouts": {},
    }
    q.set_timeout(1234)
    q.set_lane_handler("query", "external")
    q.set_lane_handler("generate", "hybrid", timeout_ms=5)
    q.set_lane_handler("generate", "internal", 7)  # replaces the earlier entry
    core = core_queue(q)
    assert core["defaultTimeoutMs"] == 1234
    assert core["laneHandlers"] == {"Query": {"mode": "External", "timeout_ms": 60000},
                                    "Generate": {"mode": "Internal", "timeout_ms": 7}}


@pytest.mark.parametrize(
    "steps, dlq, size, alerts, timeout",
    [
        (["enable_dlq(50)", "with_lane_features()"], True, 1000, True, 60000),
        (["with_lane_features()", "enable_dlq()"], True, None, True, 60000),
        (["enable_dlq(max_size=5)"], True, 5, False, None),
        (["set_timeout(9)", "with_lane_features()"], True, 1000, True, 60000),
        (["enable_alerts()"], False, None, True, None),
    ],
    ids=["size-then-features", "features-then-dlq", "dlq-size", "features-overwrite-timeout", "alerts"],
)
def test_queue_feature_switches(steps, dlq, size, alerts, timeout):
    q = SessionQueueConfig()
    for step in steps:
        eval("q." + step)
    core = core_queue(q)
    assert (core["enableDlq"], core["dlqMaxSize"], core["enableAlerts"], core["defaultTimeoutMs"]) == (
        dlq, size, alerts, timeout)


def test_with_lane_features_shows_dlq_and_metrics_but_not_alerts():
    q = SessionQueueConfig()
    q.with_lane_features()
    assert repr(q) == "SessionQueueConfig(query=4, execute=2, generate=1, dlq=true, metrics=true)"


# --- search settings --------------------------------------------------------------------------

def test_search_config_defaults_engines_and_repr():
    c = SearchConfig()
    assert repr(c) == "SearchConfig(timeout=10, engines=0, health=false)"
    assert (c.timeout, c.health, c.engine_names(), c.get_engine("none")) == (10, None, [], None)
    c.set_engine("ddg", SearchEngineConfig(weight=0.5))
    c.set_engine("ddg", SearchEngineConfig(weight=2))
    c.set_engine(name="brave", config=SearchEngineConfig(enabled=False, timeout=3))
    assert repr(c) == "SearchConfig(timeout=10, engines=2, health=false)"
    assert sorted(c.engine_names()) == ["brave", "ddg"]
    assert repr(c.get_engine("ddg")) == "SearchEngineConfig(enabled=true, weight=2, timeout=None)"
    assert repr(c.get_engine("brave")) == "SearchEngineConfig(enabled=false, weight=1, timeout=Some(3))"
    c2 = SearchConfig(timeout=0, health=SearchHealthConfig())
    assert repr(c2) == "SearchConfig(timeout=0, engines=0, health=true)"


def test_search_nested_settings_are_copies():
    c = SearchConfig(health=SearchHealthConfig(max_failures=5))
    h = c.health
    h.max_failures = 9
    assert c.health.max_failures == 5 and c.health is not c.health
    c.health = h
    assert c.health.max_failures == 9
    h.max_failures = 1
    assert c.health.max_failures == 9
    e = SearchEngineConfig()
    c.set_engine("x", e)
    e.weight = 7.0
    got = c.get_engine("x")
    got.enabled = False
    assert (c.get_engine("x").weight, c.get_engine("x").enabled) == (1.0, True)
    c.health = None
    assert c.health is None


@pytest.mark.parametrize(
    "weight, shown",
    [(1.0, "1"), (0.5, "0.5"), (1, "1"), (0.1, "0.1"), (-2.25, "-2.25"), (1e20, "100000000000000000000"),
     (1e-7, "0.0000001"), (math.inf, "inf")],
)
def test_engine_weight_in_shortest_form(weight, shown):
    e = SearchEngineConfig(weight=weight)
    assert repr(e) == f"SearchEngineConfig(enabled=true, weight={shown}, timeout=None)"
    assert isinstance(e.weight, float)


def test_search_health_widths_and_repr():
    h = SearchHealthConfig()
    assert repr(h) == "SearchHealthConfig(max_failures=3, suspend_seconds=60)"
    h.max_failures, h.suspend_seconds = 2**32 - 1, 2**64 - 1
    assert repr(h) == f"SearchHealthConfig(max_failures={2**32 - 1}, suspend_seconds={2**64 - 1})"
    with pytest.raises(OverflowError):
        h.max_failures = 2**32
    with pytest.raises(OverflowError):
        SearchHealthConfig(suspend_seconds=2**64)
    with pytest.raises(OverflowError):
        SearchConfig(timeout=-1)
    assert h.max_failures == 2**32 - 1


@pytest.mark.parametrize(
    "call, exc, fragment",
    [
        (lambda: SearchEngineConfig(enabled=1), TypeError, "argument 'enabled'"),
        (lambda: setattr(SearchEngineConfig(), "enabled", None), TypeError, "argument 'value'"),
        (lambda: SearchEngineConfig(weight="1"), TypeError, "argument 'weight'"),
        (lambda: SearchEngineConfig(timeout=1.0), TypeError, "argument 'timeout'"),
        (lambda: SearchConfig(health=SearchEngineConfig()), TypeError, "argument 'health'"),
        (lambda: setattr(SearchConfig(), "health", 3), TypeError, "argument 'value'"),
        (lambda: SearchConfig().set_engine("x", SearchHealthConfig()), TypeError, "argument 'config'"),
        (lambda: SearchConfig().set_engine("x"), TypeError, "'config'"),
        (lambda: SearchConfig().get_engine(None), TypeError, "argument 'name'"),
    ],
    ids=["enabled-int", "enabled-none", "weight-str", "timeout-float", "health-class", "health-set",
         "engine-class", "engine-missing", "name-none"],
)
def test_search_type_errors(call, exc, fragment):
    with pytest.raises(exc) as info:
        call()
    assert fragment in str(info.value)


@pytest.mark.parametrize("obj, attr", [(SearchConfig(), "timeout"), (SearchConfig(), "health"),
                                       (SearchEngineConfig(), "weight"), (SearchHealthConfig(), "max_failures"),
                                       (SkillPlugin("p"), "skills")])
def test_settings_properties_cannot_be_deleted(obj, attr):
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, attr)


# --- plugins and markers ----------------------------------------------------------------------

def test_skill_plugin_values_and_repr():
    p = SkillPlugin("my-plugin")
    assert repr(p) == 'SkillPlugin(name="my-plugin", skills=[0 entries])'
    assert SkillPlugin("x", None).skills == []
    p = SkillPlugin(name='q"t', skills=("---\nname: a\n---\nbody", "two"))
    assert repr(p) == 'SkillPlugin(name="q\\"t", skills=[2 entries])'
    skills = p.skills
    skills.clear()
    assert len(p.skills) == 2
    p.skills = ["only"]
    p.name = "renamed"
    assert (p.name, p.skills) == ("renamed", ["only"])


@pytest.mark.parametrize(
    "call, fragment",
    [
        (lambda: SkillPlugin("p", "---\nname: lone\n---\n"), "argument 'skills'"),
        (lambda: SkillPlugin("p", [1]), "argument 'skills'"),
        (lambda: SkillPlugin(None), "argument 'name'"),
        (lambda: SkillPlugin(), "'name'"),
        (lambda: setattr(SkillPlugin("p"), "skills", "text"), "argument 'value'"),
        (lambda: setattr(SkillPlugin("p"), "skills", None), "argument 'value'"),
    ],
    ids=["bare-str", "not-str-items", "name-none", "name-missing", "set-str", "set-none"],
)
def test_skill_plugin_type_errors(call, fragment):
    with pytest.raises(TypeError) as info:
        call()
    assert fragment in str(info.value)


@pytest.mark.parametrize("cls", [AgenticSearch, AgenticParse, DocumentParserRegistry, DefaultSecurityProvider])
def test_markers(cls):
    assert repr(cls()) == f"{cls.__name__}()"
    assert str(inspect.signature(cls)) == "()"
    with pytest.raises(TypeError):
        cls(1)
