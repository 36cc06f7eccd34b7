#include "protocol/tool_facts.hpp"

#include <algorithm>
#include <array>

namespace qavo::protocol {
namespace {

struct Entry {
  std::string_view name;
  ToolFacts facts;
};

constexpr SessionLane kQuery = SessionLane::Query;
constexpr PermissionKey kPath = PermissionKey::Path;

// The built-in file tools confine their path; write, edit and patch change
// the file it names. The five *_file write tools are no built-ins: they name
// their file in "path", which the executor leaves unconfined.
constexpr std::array kTools = {
    Entry{"bash", {.permission_key = PermissionKey::Command, .permission_argument = "command"}},
    Entry{"read",
          {.lane = kQuery,
           .path_argument = "file_path",
           .changes_state = false,
           .permission_key = kPath,
           .permission_argument = "file_path"}},
    Entry{"write",
          {.path_argument = "file_path",
           .changes_files = true,
           .permission_key = kPath,
           .permission_argument = "file_path"}},
    Entry{"edit",
          {.path_argument = "file_path",
           .changes_files = true,
           .permission_key = kPath,
           .permission_argument = "file_path"}},
    Entry{"patch",
          {.path_argument = "file_path",
           .changes_files = true,
           .permission_key = kPath,
           .permission_argument = "file_path"}},
    Entry{"ls",
          {.lane = kQuery,
           .path_argument = "path",
           .changes_state = false,
           .permission_key = kPath,
           .permission_argument = "path"}},
    Entry{"grep",
          {.lane = kQuery,
           .path_argument = "path",
           .changes_state = false,
           .permission_key = PermissionKey::GrepPatternAndPath,
           .permission_argument = "path"}},
    Entry{"glob",
          {.lane = kQuery,
           .path_argument = "path",
           .changes_state = false,
           .permission_key = kPath,
           .permission_argument = "pattern"}},
    Entry{"list_files", {.lane = kQuery, .changes_state = false}},
    Entry{"search", {.lane = kQuery, .changes_state = false}},
    Entry{"web_fetch", {.lane = kQuery, .changes_state = false}},
    Entry{"web_search", {.lane = kQuery, .changes_state = false}},
    // The plugins' search and parse tools only read the workspace; they are
    // not among the Query lane's names, so they keep the Execute lane.
    Entry{"agentic_search", {.changes_state = false}},
    // agentic_parse reads the file it names, so rules on paths apply to it.
    Entry{"agentic_parse",
          {.path_argument = "path",
           .changes_state = false,
           .permission_key = kPath,
           .permission_argument = "path"}},
    Entry{"batch", {.nests_calls = true}},
    Entry{"edit_file", {.parallel_write = true}},
    Entry{"write_file", {.parallel_write = true}},
    Entry{"create_file", {.parallel_write = true}},
    Entry{"append_to_file", {.parallel_write = true}},
    Entry{"replace_in_file", {.parallel_write = true}},
};

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool same_name(std::string_view a, std::string_view b, NameMatch match) {
  if (match == NameMatch::Exact) return a == b;
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// A second entry of a name would never be found, in either lookup.
consteval bool names_unique() {
  for (std::size_t i = 0; i < kTools.size(); ++i)
    for (std::size_t j = i + 1; j < kTools.size(); ++j)
      if (same_name(kTools[i].name, kTools[j].name, NameMatch::IgnoringAsciiCase)) return false;
  return true;
}
static_assert(names_unique(), "a tool name appears twice in the tool table");

// Every key but the whole arguments is read from a named argument.
consteval bool permission_arguments_named() {
  return std::ranges::all_of(kTools, [](const Entry& e) {
    return (e.facts.permission_key == PermissionKey::WholeArguments) == e.facts.permission_argument.empty();
  });
}
static_assert(permission_arguments_named(), "a permission key needs its argument, and only it");

// The snapshot and the file_path metadata read the changed file from the path argument.
consteval bool changed_files_named() {
  return std::ranges::all_of(kTools,
                             [](const Entry& e) { return !e.facts.changes_files || e.facts.path_argument; });
}
static_assert(changed_files_named(), "a tool that changes files needs its path argument");

// A file it changes is state it changes.
consteval bool file_changes_are_state() {
  return std::ranges::all_of(kTools, [](const Entry& e) {
    return !(e.facts.changes_files || e.facts.parallel_write) || e.facts.changes_state;
  });
}
static_assert(file_changes_are_state(), "a tool that changes files must be marked as changing state");

}  // namespace

ToolFacts tool_facts(std::string_view tool_name, NameMatch match) {
  const auto it =
      std::ranges::find_if(kTools, [&](const Entry& e) { return same_name(e.name, tool_name, match); });
  return it != kTools.end() ? it->facts : ToolFacts{};
}

bool call_changes_state(std::string_view tool_name, const json::Value& args) {
  if (tool_name != "batch") return tool_facts(tool_name).changes_state;
  // The batch tool's arguments: {"invocations": [{"tool": name, "args": {...}}, ...]}.
  const auto invocations = args.is_object() ? args.find("invocations") : args.end();
  if (invocations == args.end() || !invocations->is_array()) return false;
  return std::ranges::any_of(*invocations, [](const json::Value& invocation) {
    const auto tool = invocation.is_object() ? invocation.find("tool") : invocation.end();
    if (tool == invocation.end() || !tool->is_string()) return false;
    const auto nested = invocation.find("args");
    return call_changes_state(tool->get<std::string>(), nested != invocation.end() ? *nested : json::Value());
  });
}

}  // namespace qavo::protocol
