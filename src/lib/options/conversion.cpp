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
#include "platform/text/whitespace.hpp"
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

// Each recognised plugin object in order; another object is skipped with a line.
SessionOptions with_plugins(SessionOptions out, const std::vector<py::Ref>& plugins) {
  for (const py::Ref& entry : plugins) {
    if (py::Class<settings::AgenticSearch>::check(entry.get())) {
      out = std::move(out).with_plugin(qavo::plugin::AgenticSearchPlugin());
    } else if (py::Class<settings::AgenticParse>::check(entry.get())) {
      out = std::move(out).with_plugin(qavo::plugin::AgenticParsePlugin());
    } else if (py::Class<settings::SkillPlugin>::check(entry.get())) {
      const auto& p = py::Class<settings::SkillPlugin>::record(entry.get());
      out = std::move(out).with_plugin(qavo::plugin::SkillPlugin(p.name, "1.0.0", p.skills));
    } else {
      py::warn("unknown plugin type — skipping");
    }
  }
  return out;
}

// The skills of add_persona and add_instruction join the registry built so
// far (the built-ins and directories asked for stay), a later one replacing
// an earlier one of its name, and are in force from the session's start, in
// the order added (prompt_skills). Each is made as its own record, not
// spliced into a front matter, so that no name can add keys or break the
// document.
SessionOptions with_inline_skills(SessionOptions out, const std::vector<InlineSkill>& inline_skills) {
  if (!out.skill_registry) out.skill_registry = std::make_shared<qavo::skills::SkillRegistry>();
  for (const InlineSkill& in : inline_skills) {
    qavo::skills::Skill skill;
    skill.name = in.name;
    skill.kind =
        in.kind == "persona" ? qavo::skills::SkillKind::Persona : qavo::skills::SkillKind::Instruction;
    skill.content = std::string(qavo::text::trim(in.content));
    auto shared = std::make_shared<const qavo::skills::Skill>(std::move(skill));
    out.skill_registry->register_unchecked(shared);
    out.prompt_skills.push_back(std::move(shared));
  }
  return out;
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
  if (in.workspace) out.workspace = in.workspace;
  if (in.auto_save) out.auto_save = true;
}

SessionOptions convert(const SessionOptionsRecord& in) {
  SessionOptions out;
  if (in.model) out = std::move(out).with_model(*in.model);
  if (in.builtin_skills) out = std::move(out).with_builtin_skills();
  for (const std::string& dir : in.skill_dirs) out = std::move(out).with_skills_from_dir(dir);
  if (in.queue_config) out = std::move(out).with_queue_config(*in.queue_config);
  if (in.auto_compact) out.auto_compact = true;
  if (in.auto_compact_threshold) out = std::move(out).with_auto_compact_threshold(*in.auto_compact_threshold);
  out.file_memory_dir = memory_dir(in.memory_store);
  out = with_session_store(std::move(out), in.session_store);
  if (wants_default_security(in.security_provider)) out = std::move(out).with_default_security();
  for (const auto& dir : in.agent_dirs) out = std::move(out).with_agent_dir(dir);
  out = with_plugins(std::move(out), in.plugins);
  if (has_prompt_slots(in))
    out = std::move(out).with_prompt_slots({in.role, in.guidelines, in.response_style, in.extra});
  if (!in.inline_skills.empty()) out = with_inline_skills(std::move(out), in.inline_skills);
  copy_run_settings(in, out);
  return out;
}

}  // namespace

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
