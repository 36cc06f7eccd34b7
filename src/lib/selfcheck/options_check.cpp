// The converted core options written field by field as JSON: present
// collaborators by what identifies them (a store's backend name, the skills
// of a registry), absent ones as null.
#include "lib/selfcheck/options_check.hpp"

#include <nlohmann/json.hpp>

#include "lib/options/conversion.hpp"
#include "lib/py/json.hpp"

namespace binding::selfcheck {
namespace {

// Turns a Python options object into the core's session options and reports the outcome as a
// Python value, so a test can see what each setting became. The entry point converts its argument
// first, then one function builds an ordered JSON object from the result, with small helpers for
// the optional and nested parts. Keys keep the order in which they are assigned. Nothing is shared
// between calls.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  // Tests presence, not truth: an optional holding 0, false or "" is written as that value, and
  // just an empty one becomes null.
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Borrows the registry for the call. No registry gives null, while a registry without skills gives
// [], so the two cases stay distinct.
nlohmann::ordered_json skills_of(const qavo::skills::SkillRegistry* registry) {
  if (registry == nullptr) return nullptr;
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (const auto& skill : registry->all()) names.push_back(skill->name);
  return names;
}

nlohmann::ordered_json slots_of(const std::optional<qavo::SystemPromptSlots>& slots) {
  if (!slots) return nullptr;
  // Each inner pair starts with a string, so nlohmann builds an object here, not an array of
  // arrays.
  return {{"role", or_null(slots->role)},
          {"guidelines", or_null(slots->guidelines)},
          {"response_style", or_null(slots->response_style)},
          {"extra", or_null(slots->extra)}};
}

nlohmann::ordered_json queue_of(const std::optional<qavo::session_lane_queue::SessionQueueConfig>& q) {
  if (!q) return nullptr;
  nlohmann::ordered_json j;
  to_json(j, *q);
  return j;
}

nlohmann::ordered_json describe(const qavo::api::SessionOptions& o) {
  nlohmann::ordered_json j;
  j["model"] = or_null(o.model);
  // Set before the loop so that an empty list still shows up as [] instead of a missing key.
  j["agent_dirs"] = nlohmann::ordered_json::array();
  for (const auto& dir : o.agent_dirs) j["agent_dirs"].push_back(dir.string());
  j["skills"] = skills_of(o.skill_registry.get());
  j["queue_config"] = queue_of(o.queue_config);
  j["auto_compact"] = o.auto_compact;
  j["auto_compact_threshold"] = or_null(o.auto_compact_threshold);
  // Only presence is reported, so two different stores both read as true.
  j["memory_store"] = o.memory_store != nullptr;
  j["memory_dir"] = or_null(o.file_memory_dir);
  j["session_store"] =
      o.session_store ? nlohmann::ordered_json(o.session_store->backend_name()) : nlohmann::ordered_json();
  j["security_provider"] = o.security_provider != nullptr;
  j["prompt_slots"] = slots_of(o.prompt_slots);
  j["max_tool_rounds"] = or_null(o.max_tool_rounds);
  j["planning"] = o.planning;
  j["goal_tracking"] = o.goal_tracking;
  j["max_parse_retries"] = or_null(o.max_parse_retries);
  j["tool_timeout_ms"] = or_null(o.tool_timeout_ms);
  j["circuit_breaker_threshold"] = or_null(o.circuit_breaker_threshold);
  j["temperature"] = or_null(o.temperature);
  j["thinking_budget"] = or_null(o.thinking_budget);
  j["continuation_enabled"] = or_null(o.continuation_enabled);
  j["max_continuation_turns"] = or_null(o.max_continuation_turns);
  j["session_id"] = or_null(o.session_id);
  j["workspace"] = or_null(o.workspace);
  j["auto_save"] = o.auto_save;
  j["hook_executor"] = o.hook_executor != nullptr;
  j["permission_checker"] = o.permission_checker != nullptr;
  j["plugins"] = nlohmann::ordered_json::array();
  // Two plain strings in braces form an array, so a plugin "a" at version "1" is appended as ["a",
  // "1"].
  for (const auto& p : o.plugins) j["plugins"].push_back({p->name(), p->version()});
  return j;
}

PyObject* binding_selfcheck_options(const py::Args& a) {
  auto options = options::to_core_session_options(a.raw(0));
  if (!options) return nullptr;
  // release() gives up the reference so that the caller owns the returned object.
  return py::from_json(describe(*options)).release();
}

}  // namespace

void add_options_functions(py::Functions& fns) {
  fns.add<&binding_selfcheck_options>(
      "_binding_selfcheck_options(options)",
      "Internal self-check of the options conversion; not part of the API.\n\n"
      "Converts the SessionOptions into the core's session options and returns\n"
      "them as a dict (collaborators as null, a flag or what identifies them).");
}

}  // namespace binding::selfcheck
