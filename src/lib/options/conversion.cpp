// The Python SessionOptions as core session options. Steps run in a fixed
// order, each one only for what the caller set; objects of unexpected
// classes are ignored, and plugin entries of unknown classes are skipped with
// a warning line, so a session always opens.
#include "lib/options/conversion.hpp"

#include <memory>

#include "lib/options/session_options.hpp"
#include "lib/options/supervisor.hpp"
#include "lib/py/borrow.hpp"
#include "lib/py/class_def.hpp"
#include "lib/py/warn.hpp"
#include "lib/settings/settings.hpp"
#include "store/session_store.hpp"

namespace binding::options {
namespace {

using qavo::api::SessionOptions;

// A FileSessionStore becomes a file store on its directory, created now (a
// failure is logged by the core and leaves no store); a MemorySessionStore
// object lends its one core store to every session opened with it, so that
// a session saved through it can be resumed through it.
SessionOptions with_session_store(SessionOptions out, const py::Ref& store) {
  if (!store) return out;
  if (py::Class<settings::FileSessionStore>::check(store.get()))
    return std::move(out).with_file_session_store(
        py::Class<settings::FileSessionStore>::record(store.get()).dir);
  if (py::Class<settings::MemorySessionStore>::check(store.get()))
    return std::move(out).with_session_store(
        py::Class<settings::MemorySessionStore>::record(store.get()).core);
  return out;
}

// A FileMemoryStore names the directory of the session's memory; the store
// itself is opened when the session is built.
std::optional<std::string> memory_dir(const py::Ref& store) {
  if (store && py::Class<settings::FileMemoryStore>::check(store.get()))
    return py::Class<settings::FileMemoryStore>::record(store.get()).dir;
  return std::nullopt;
}

bool wants_default_security(const py::Ref& provider) {
  return provider && py::Class<settings::DefaultSecurityProvider>::check(provider.get());
}

bool is_plugin(PyObject* entry) {
  return py::Class<settings::AgenticSearch>::check(entry) ||
         py::Class<settings::AgenticParse>::check(entry) || py::Class<settings::SkillPlugin>::check(entry);
}

// The plugin classes are known, but this build mounts none of them yet: one
// line for the known ones, one per entry of another class.
void warn_unmounted_plugins(const std::vector<py::Ref>& plugins) {
  bool known = false;
  for (const py::Ref& entry : plugins) {
    if (is_plugin(entry.get()))
      known = true;
    else
      py::warn("unknown plugin type — skipping");
  }
  if (known) py::warn("plugins ignored: plugins are not supported");
}

bool has_prompt_slots(const SessionOptionsRecord& in) {
  return in.role || in.guidelines || in.response_style || in.extra;
}

// The run settings, copied when set (switches only when on).
void copy_run_settings(const SessionOptionsRecord& in, SessionOptions& out) {
  if (in.max_tool_rounds) out.max_tool_rounds = in.max_tool_rounds;
  if (in.planning) out.planning = true;
  if (in.goal_tracking) out.goal_tracking = true;
  if (in.max_parse_retries) out.max_parse_retries = in.max_parse_retries;
  if (in.tool_timeout_ms) out.tool_timeout_ms = in.tool_timeout_ms;
  if (in.circuit_breaker_threshold) out.circuit_breaker_threshold = in.circuit_breaker_threshold;
  if (in.temperature) out.temperature = in.temperature;
  if (in.thinking_budget) out.thinking_budget = in.thinking_budget;
  if (in.continuation_enabled) out.continuation_enabled = in.continuation_enabled;
  if (in.max_continuation_turns) out.max_continuation_turns = in.max_continuation_turns;
  if (in.session_id) out = std::move(out).with_session_id(*in.session_id);
  if (in.auto_save) out.auto_save = true;
}

SessionOptions convert(const SessionOptionsRecord& in) {
  SessionOptions out;
  if (in.model) out = std::move(out).with_model(*in.model);
  if (in.builtin_skills) out = std::move(out).with_builtin_skills();
  if (in.queue_config) out = std::move(out).with_queue_config(*in.queue_config);
  if (in.auto_compact) out.auto_compact = true;
  if (in.auto_compact_threshold) out = std::move(out).with_auto_compact_threshold(*in.auto_compact_threshold);
  out.file_memory_dir = memory_dir(in.memory_store);
  out = with_session_store(std::move(out), in.session_store);
  if (wants_default_security(in.security_provider)) out = std::move(out).with_default_security();
  warn_unloaded_dirs(in.skill_dirs);
  for (const auto& dir : in.agent_dirs) out = std::move(out).with_agent_dir(dir);
  warn_unmounted_plugins(in.plugins);
  if (!in.inline_skills.empty())
    py::warn("inline skills ignored: add_persona and add_instruction are not supported");
  if (has_prompt_slots(in))
    out = std::move(out).with_prompt_slots({in.role, in.guidelines, in.response_style, in.extra});
  copy_run_settings(in, out);
  return out;
}

}  // namespace

void warn_unloaded_dirs(const std::vector<std::string>& skill_dirs) {
  if (!skill_dirs.empty()) py::warn("skill_dirs ignored: skill directories are not supported");
}

std::optional<SessionOptions> to_core_session_options(PyObject* options) {
  if (session_options_type() == nullptr) return std::nullopt;
  auto rec = py::Class<SessionOptionsRecord>::from(options);
  if (!rec) {
    py::raise_argument_error("options", rec.error());
    return std::nullopt;
  }
  std::optional<SessionOptions> out;
  std::optional<qavo::vtq::Transport> supervisor;
  {
    auto guard =
        py::BorrowGuard::take(py::Class<SessionOptionsRecord>::instance(options)->borrow, py::Borrow::Shared);
    if (!guard) return std::nullopt;
    out = convert(**rec);
    supervisor = supervisor_settings((*rec)->vtq_transport.get());
  }
  // Last, and with the options object no longer borrowed: the GIL is released
  // while the supervisor is reached.
  if (supervisor && !connect_supervisor(std::move(*supervisor), *out)) return std::nullopt;
  return out;
}

}  // namespace binding::options
