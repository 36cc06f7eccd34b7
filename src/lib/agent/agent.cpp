/*
 * Gives Python its Agent class, a thin record around a shared core agent, and opens sessions on
 * it. The methods that open a session take the same path: read and check the Python arguments,
 * turn them into core options, run the core call through a helper that lets it wait, then wrap the
 * result with session::make_session. The closures handed to those helpers own a share of the core
 * agent, so it outlives the call whatever happens to the Python object. Failure at any step is a
 * null return with the Python exception already raised, which is why each step is tested before
 * the next.
 */
#include "lib/agent/agent.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/agent.hpp"
#include "lib/options/conversion.hpp"
#include "lib/py/blocking.hpp"
#include "lib/py/class_def.hpp"
#include "lib/py/os_text.hpp"
#include "lib/py/warn.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/session/mcp_methods.hpp"
#include "lib/session/session.hpp"
#include "subagents/agent_files.hpp"
#include "subagents/agent_registry.hpp"

namespace binding::agent {
namespace {

using qavo::api::SessionOptions;

// The C++ record held inside a Python Agent. It has a share of the core agent, not the agent
// itself, so copies taken for running calls or handed out by core_agent stay valid after the
// Python object is gone.
struct PyAgent {
  std::shared_ptr<qavo::api::Agent> agent;
};

constexpr const char* kCreateDoc =
    "Create an Agent from a config file path or inline HCL string.\n\nArgs:\n    config_source: Path to a "
    ".hcl "
    "file, or inline HCL string";

constexpr const char* kSessionDoc =
    "Bind to a workspace directory, returning a Session.\n\n"
    "Args:\n"
    "    workspace: Path to the workspace directory\n"
    "    options: Optional SessionOptions\n"
    "    model: Per-session model override in \"provider/model\" form\n"
    "    builtin_skills: Load the built-in skills (default: False)\n"
    "    skill_dirs: Directories to load skills from, in order\n"
    "    agent_dirs: Directories of agent definitions, appended in order\n"
    "    queue_config: SessionQueueConfig for the session's lane queue\n"
    "    permissive: Allow every tool call without asking (default: False)\n"
    "    planning: Plan the task before running it (default: False)\n"
    "    goal_tracking: Track the goal's progress across turns (default: False)\n"
    "    max_parse_retries: Consecutive malformed tool-argument replies tolerated\n"
    "    tool_timeout_ms: Per-tool execution timeout in milliseconds\n"
    "    circuit_breaker_threshold: Model-call attempts per turn before the run fails";

constexpr const char* kResumeDoc =
    "Resume a previously saved session by ID.\n\n"
    "The options' session_store must point to the store where the session was saved.\n"
    "The session runs under the rules given here, never under a policy kept in the stored\n"
    "record; with options.workspace set, a record saved on another workspace is refused.\n\n"
    "Example:\n"
    "    opts = SessionOptions()\n"
    "    opts.session_store = FileSessionStore('../sessions')\n"
    "    opts.workspace = '.'\n"
    "    session = agent.resume_session('my-session', opts)\n\n"
    "Args:\n"
    "    session_id: ID of the saved session\n"
    "    options: SessionOptions whose session_store holds the session\n"
    "    permissive: Allow every tool call without asking (default: False)";

// Hands back a new reference that the caller owns. It doesn't build the Python type itself:
// create, its caller, is a static method of that type, so the type exists by then.
PyObject* make_agent(std::shared_ptr<qavo::api::Agent> agent) {
  return py::Class<PyAgent>::create(PyAgent{std::move(agent)}).release();
}

// The source goes to the core unchanged, and it is the core that tells a file path from inline
// HCL. The text check comes first so that a bad string is reported under the argument's name.
PyObject* create(const py::Args& a) {
  std::string source;
  if (!a.get(0, source) || !py::check_os_text("config_source", source)) return nullptr;
  // The helper turns a core error into a Python exception with this prefix, so an empty result
  // needs no further handling here.
  auto agent = py::call_blocking_result(
      "Failed to create agent: ", [source = std::move(source)] { return qavo::api::Agent::create(source); });
  if (!agent) return nullptr;
  return make_agent(std::move(*agent));
}

// The overrides of `session`, in the order of its text signature after
// `options`; each absent when not given.
struct Overrides {
  // Together with builtin_skills, the two directory lists and queue_config, this takes effect only
  // when no options object was given; build_options ignores these five otherwise.
  std::optional<std::string> model;
  std::optional<bool> builtin_skills;
  std::optional<std::vector<std::string>> skill_dirs;
  std::optional<std::vector<std::string>> agent_dirs;
  std::optional<qavo::session_lane_queue::SessionQueueConfig> queue_config;
  // From here down are the run overrides, which apply_run_overrides applies with or without an
  // options object.
  std::optional<bool> permissive;
  std::optional<bool> planning;
  std::optional<bool> goal_tracking;
  std::optional<std::uint32_t> max_parse_retries;
  std::optional<std::uint64_t> tool_timeout_ms;
  std::optional<std::uint32_t> circuit_breaker_threshold;
};

// The numbers are positions in the text signature of `session`: 0 is workspace and 1 is options,
// so model is 2 and circuit_breaker_threshold is 12. A parameter inserted into the signature
// shifts every later number here. Returns false with the Python error set.
bool read_overrides(const py::Args& a, Overrides& o) {
  // The short circuit stops at the first argument that fails, so no further conversion runs while
  // an exception is pending.
  if (!a.get(2, o.model) || !a.get(3, o.builtin_skills) || !a.get(4, o.skill_dirs) || !a.get(5, o.agent_dirs))
    return false;
  // An explicit None counts as not given. The queue config needs its own converter, which takes
  // the argument's name for its error message.
  if (a.given(6) && a.raw(6) != Py_None) {
    o.queue_config = options::to_core_queue_config(a.raw(6), "queue_config");
    if (!o.queue_config) return false;
  }
  return a.get(7, o.permissive) && a.get(8, o.planning) && a.get(9, o.goal_tracking) &&
         a.get(10, o.max_parse_retries) && a.get(11, o.tool_timeout_ms) &&
         a.get(12, o.circuit_breaker_threshold);
}

// The run overrides that apply on top of a SessionOptions object too.
void apply_run_overrides(const Overrides& o, SessionOptions& opts) {
  // For the three switches only True acts. False and absent both leave the options as they are, so
  // permissive=False doesn't take back a permissive policy that the options object brought along.
  if (o.permissive.value_or(false)) opts = std::move(opts).with_permissive_policy();
  if (o.planning.value_or(false)) opts.planning = true;
  if (o.goal_tracking.value_or(false)) opts.goal_tracking = true;
  // The numeric overrides are tested for presence, not for value: a given 0 replaces the setting
  // just as 5 would, and only an absent one leaves it alone.
  if (o.max_parse_retries) opts.max_parse_retries = o.max_parse_retries;
  if (o.tool_timeout_ms) opts.tool_timeout_ms = o.tool_timeout_ms;
  if (o.circuit_breaker_threshold) opts.circuit_breaker_threshold = o.circuit_breaker_threshold;
}

// Without an options object the overrides build the options from the
// defaults; with one, its settings stand and only the run overrides apply.
std::optional<SessionOptions> build_options(PyObject* options, const Overrides& o) {
  // Starts from the core defaults, which remain in force for whatever neither the options object
  // nor an override sets.
  SessionOptions opts;
  // Callers pass the raw argument, so both a null pointer and Python's None have to mean "no
  // options object".
  if (options != nullptr && options != Py_None) {
    auto converted = options::to_core_session_options(options);
    // An empty result means that the conversion failed and its Python error is set; callers return
    // nullptr without raising anything more.
    if (!converted) return std::nullopt;
    opts = std::move(*converted);
  } else {
    if (o.model) opts = std::move(opts).with_model(*o.model);
    if (o.builtin_skills.value_or(false)) opts = std::move(opts).with_builtin_skills();
    // value_or returns a temporary vector, which the range-for keeps alive for the whole loop.
    // Directories are added one at a time, in the order the caller gave them.
    for (const std::string& dir : o.skill_dirs.value_or(std::vector<std::string>{}))
      opts = std::move(opts).with_skills_from_dir(dir);
    for (const auto& dir : o.agent_dirs.value_or(std::vector<std::string>{}))
      opts = std::move(opts).with_agent_dir(dir);
    if (o.queue_config) opts = std::move(opts).with_queue_config(*o.queue_config);
  }
  // Runs last on both branches so that a run override wins: with tool_timeout_ms=5000 in the call
  // and 1000 in the options object, the session gets 5000.
  apply_run_overrides(o, opts);
  return opts;
}

// The Python arguments are all read before the core call starts; the closure then works on C++
// values only and touches no Python object.
PyObject* open_session(PyAgent& self, const py::Args& a) {
  std::string workspace;
  if (!a.get(0, workspace) || !py::check_os_text("workspace", workspace)) return nullptr;
  Overrides overrides;
  if (!read_overrides(a, overrides)) return nullptr;
  auto opts = build_options(a.raw(1), overrides);
  if (!opts) return nullptr;
  // An opening that only builds objects in memory has nothing for Ctrl-C
  // to interrupt: it runs on this thread, without the hand-off to the
  // blocking pool and back, which would cost more than the opening itself.
  const bool may_wait = self.agent->opening_may_wait(*opts);
  // The options move into the closure here, so the question whether the opening may wait has to be
  // asked before this line. The closure is mutable because it moves its captures on into the core
  // call, and so can run only once.
  auto open = [agent = self.agent, workspace = std::move(workspace), opts = std::move(*opts)]() mutable {
    return agent->session(std::move(workspace), std::move(opts));
  };
  auto opened = may_wait ? runtime::call_released_interruptible(std::move(open))
                         : runtime::call_released_logged(std::move(open));
  // The result has two layers. An empty outer one means the call ended with a Python exception
  // set; a filled outer one holding an error is the core's own refusal, which still has to be
  // raised.
  if (!opened) return nullptr;
  if (!opened->has_value()) return py::raise_code_error(opened->error());
  return session::make_session(std::move(**opened));
}

// Here options is a required parameter, so it goes straight to the converter instead of through
// build_options, and permissive, at position 2, is the single override.
PyObject* resume_session(PyAgent& self, const py::Args& a) {
  std::string session_id;
  if (!a.get(0, session_id) || !py::check_os_text("session_id", session_id)) return nullptr;
  std::optional<bool> permissive;
  if (!a.get(2, permissive)) return nullptr;
  auto opts = options::to_core_session_options(a.raw(1));
  if (!opts) return nullptr;
  // Applied after the conversion, so that it overrides the policy of the options object; False
  // leaves that policy standing.
  if (permissive.value_or(false)) opts = std::move(*opts).with_permissive_policy();
  // Unlike open_session, this takes the interruptible way without asking first whether the opening
  // may wait.
  auto resumed = runtime::call_released_interruptible(
      [agent = self.agent, session_id = std::move(session_id), opts = std::move(*opts)]() mutable {
        return agent->resume_session(std::move(session_id), std::move(opts));
      });
  if (!resumed) return nullptr;
  if (!resumed->has_value()) return py::raise_code_error(resumed->error(), "Failed to resume session: ");
  return session::make_session(std::move(**resumed));
}

// The definition is looked up in a registry of its own (the built-ins, then
// the given directories), which the session does not keep.
PyObject* session_for_agent(PyAgent& self, const py::Args& a) {
  // Works in two waiting steps, first the lookup of the definition and then the opening, each with
  // its own error check.
  std::string workspace;
  std::string agent_name;
  std::optional<std::vector<std::string>> agent_dirs;
  if (!a.get(0, workspace) || !py::check_os_text("workspace", workspace) || !a.get(1, agent_name) ||
      !a.get(2, agent_dirs))
    return nullptr;
  // Stays empty when options is absent or None; the defaults are filled in only where the closure
  // for the opening is built.
  std::optional<SessionOptions> opts;
  if (a.given(3) && a.raw(3) != Py_None) {
    opts = options::to_core_session_options(a.raw(3));
    if (!opts) return nullptr;
  }
  // The directories are read inside the released call. agent_name can be captured by reference
  // because this function waits for the result, and the name is needed again for the error message
  // below.
  auto found = runtime::call_released([&agent_name, dirs = agent_dirs.value_or(std::vector<std::string>{})] {
    qavo::subagents::AgentRegistry registry;
    for (const auto& dir : dirs)
      for (auto& definition : qavo::subagents::load_agents_from_dir(dir))
        registry.register_agent(std::move(definition));
    return registry.get(agent_name);
  });
  // An empty outer value is a failed call with its exception set; an empty inner one is a lookup
  // that worked but found no such name, which is raised here.
  if (!found) return nullptr;
  if (!*found) return py::raise_runtime_error("agent '" + agent_name + "' not found");
  auto opened = runtime::call_released_interruptible(
      [agent = self.agent, workspace = std::move(workspace), definition = std::move(**found),
       opts = std::move(opts).value_or(SessionOptions{})]() mutable {
        return agent->session_for_agent(std::move(workspace), definition, std::move(opts));
      });
  if (!opened) return nullptr;
  if (!opened->has_value()) return py::raise_code_error(opened->error());
  return session::make_session(std::move(**opened));
}

constexpr const char* kSessionForAgentDoc =
    "Create a session pre-configured from a named agent definition.\n\n"
    "Loads the agent by name from built-in agents and optionally from\n"
    "additional directories, then creates a session with the agent's\n"
    "permissions, system prompt, model, and step limit applied.\n\n"
    "Args:\n"
    "    workspace: Path to the workspace directory\n"
    "    agent_name: Name of the agent definition (e.g. \"explore\", \"general\")\n"
    "    agent_dirs: Directories of agent files searched after the built-ins\n"
    "    options: Optional SessionOptions, whose settings take precedence";

// The refreshed lists stay in the core agent, so Python gets None; what is tested is only whether
// the call came through.
PyObject* refresh_mcp_tools(PyAgent& self) {
  if (!py::call_blocking([agent = self.agent] { return agent->refresh_mcp_tools(); })) return nullptr;
  Py_RETURN_NONE;
}

constexpr const char* kRefreshDoc =
    "Re-fetch tool definitions from all connected MCP servers of the agent\n"
    "and update the agent-level cache.\n\n"
    "New sessions created after this call will see the refreshed tool list;\n"
    "open sessions follow the new lists of the servers they offer.";

// Passed as a template argument to add_tool_server_methods, which uses it to reach the tool
// servers of the agent behind `self`.
session::ToolServers agent_servers(PyAgent& self) { return self.agent->tool_servers(); }

PyObject* agent_repr(PyAgent&) { return py::to_py("Agent(...)"); }

}  // namespace

// Tests the class before touching the record and raises nothing on a mismatch, so a caller can go
// on to try another type.
std::shared_ptr<qavo::api::Agent> core_agent(PyObject* obj) {
  if (!py::Class<PyAgent>::check(obj)) return nullptr;
  return py::Class<PyAgent>::record(obj).agent;
}

PyTypeObject* agent_type() {
  return py::Class<PyAgent>::get_or_build([] {
    // The shared tool-server methods are added to a partly built definition, and the chain below
    // continues on what comes back. Argument positions follow from the signature strings:
    // agent_dirs is number 5 in `session` but number 2 in `session_for_agent`, and the readers
    // above must agree.
    auto def = session::add_tool_server_methods<PyAgent, &agent_servers>(
        py::ClassDef<PyAgent>("Agent", nullptr,
                              "AI coding agent. Create with `Agent.create()`, then call `agent.session()`.")
            .process_bound()
            .static_method<&create>("create(config_source)", kCreateDoc)
            .method<&refresh_mcp_tools>("refresh_mcp_tools($self)", kRefreshDoc),
        session::kAgentToolServerDocs);
    return std::move(def)
        .method<&open_session>(
            "session($self, workspace, options=None, model=None, builtin_skills=None, skill_dirs=None, "
            "agent_dirs=None, queue_config=None, permissive=None, planning=None, goal_tracking=None, "
            "max_parse_retries=None, tool_timeout_ms=None, circuit_breaker_threshold=None)",
            kSessionDoc)
        .method<&resume_session>("resume_session($self, session_id, options, permissive=None)", kResumeDoc)
        .method<&session_for_agent>(
            "session_for_agent($self, workspace, agent_name, agent_dirs=None, options=None)",
            kSessionForAgentDoc)
        .repr<&agent_repr>();
  });
}

// For callers that need an agent and nothing else: the mismatch becomes a Python error naming
// `argument`, and the comma expression then yields the null pointer.
std::shared_ptr<qavo::api::Agent> core_agent(PyObject* obj, std::string_view argument) {
  auto rec = py::Class<PyAgent>::from(obj);
  if (!rec) return py::raise_argument_error(argument, rec.error()), nullptr;
  return (*rec)->agent;
}

}  // namespace binding::agent
