#pragma once
// A skill: guidance for one kind of task, from a Markdown document with a
// YAML front matter. Never changed once built; registries and runs share one
// instance. There is no writer: skill files are written by people.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error.hpp"
#include "skills/directory_files.hpp"

namespace qavo::skills {

// The largest skill file read: the cap of every file a skill or agent
// directory brings in (directory_files.hpp).
inline constexpr std::size_t kMaxSkillFileBytes = kMaxDirectoryFileBytes;

// "instruction" skills are the ones a run's tool gate consults; "persona"
// skills are never listed in the system prompt; "tool" skills are listed
// but not consulted.
enum class SkillKind { Instruction, Persona, Tool };

// The word a file writes for the kind.
std::string_view kind_name(SkillKind kind);

// One entry of an allowed-tools list: "name(pattern)".
struct ToolPermission {
  std::string tool;     // as written
  std::string pattern;  // between the parentheses, trimmed; may be empty

  // The entry trimmed: the name before the first "(" and what stands up to
  // the last ")" (both trimmed; text after it is ignored). Nothing without
  // both parentheses in that order.
  static std::optional<ToolPermission> parse(std::string_view entry);

  friend bool operator==(const ToolPermission&, const ToolPermission&) = default;
};

struct ToolPermissionHash {
  std::size_t operator()(const ToolPermission& p) const;
};
using ToolPermissionSet = std::unordered_set<ToolPermission, ToolPermissionHash>;

struct Skill {
  std::string name{};
  std::string description{};
  std::optional<std::string> allowed_tools{};  // comma-separated entries such as "read(*)", as written
  bool disable_model_invocation = false;       // kept, consulted by nothing
  SkillKind kind = SkillKind::Instruction;
  std::vector<std::string> tags{};
  std::optional<std::string> version{};
  std::string content{};  // the document body

  // One document: whatever precedes the first "---" is ignored, the text up
  // to the second "---" is the YAML front matter and the rest the body.
  // Nothing when the text is not such a document (no reason is given).
  static std::optional<Skill> parse(std::string_view text);
  // The file parsed; an empty name becomes the file stem. The read error as
  // it came, "Not a regular file", "Skill file is larger than {} bytes"
  // (kMaxSkillFileBytes), or "Failed to parse skill file".
  static Result<Skill> from_file(const std::filesystem::path& path);

  // The entries of `allowed_tools` that parse, as a set (malformed pieces
  // are dropped without a word).
  ToolPermissionSet parse_allowed_tools() const;
  // True when no entry parses (the skill restricts nothing), or when an
  // entry names the tool (ASCII case ignored) with the pattern "*".
  bool is_tool_allowed(std::string_view tool_name) const;

  friend bool operator==(const Skill&, const Skill&) = default;
};

}  // namespace qavo::skills
