// Reading a skill document. The grammar:
//
//   document     := preamble "---" front-matter "---" body
//   preamble     := any text without "---" (ignored)
//   front-matter := a YAML mapping (trimmed), any text without "---"
//   body         := the rest, trimmed; later "---" stay in it
//
// Of the mapping's keys only name, description, allowed-tools,
// disable-model-invocation, kind, tags and version are read; every other key
// is skipped whatever it holds (a long "tools" list with repeated keys in
// its items included). One of the seven given twice, a value of the wrong
// shape or a YAML syntax error makes the document invalid.
#include "skills/skill.hpp"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "platform/text/case.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"
#include "platform/yaml/front_matter.hpp"
#include "platform/yaml/to_json.hpp"
#include "skills/directory_files.hpp"

namespace qavo::skills {
namespace {

// A scalar's text (the front matter is read with plain scalars kept as
// text); a null reads as empty. Sequences and mappings are refused.
std::optional<std::string> scalar_text(const json::Value& value) {
  if (value.is_null()) return std::string();
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  return std::nullopt;
}

// YAML 1.2's core booleans, unquoted (a quoted "true" is a string).
std::optional<bool> boolean(const json::Value& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::optional<SkillKind> kind_of(const json::Value& value) {
  if (value.is_null()) return SkillKind::Instruction;
  if (!value.is_string()) return std::nullopt;
  for (SkillKind k : {SkillKind::Instruction, SkillKind::Persona, SkillKind::Tool})
    if (value.get<std::string>() == kind_name(k)) return k;
  return std::nullopt;
}

std::optional<std::vector<std::string>> text_list(const json::Value& value) {
  if (value.is_null()) return std::vector<std::string>{};
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& item : value) {
    auto text = scalar_text(item);
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

// One of the seven keys into the skill; false for a value of the wrong shape.
bool read_field(std::string_view key, const json::Value& value, Skill& out) {
  if (key == "name" || key == "description") {
    auto text = scalar_text(value);
    if (!text) return false;
    (key == "name" ? out.name : out.description) = std::move(*text);
    return true;
  }
  if (key == "allowed-tools" || key == "version") {
    if (value.is_null()) return true;
    auto text = scalar_text(value);
    if (!text) return false;
    (key == "version" ? out.version : out.allowed_tools) = std::move(*text);
    return true;
  }
  if (key == "disable-model-invocation") {
    if (value.is_null()) return true;
    auto flag = boolean(value);
    if (!flag) return false;
    out.disable_model_invocation = *flag;
    return true;
  }
  if (key == "kind") {
    auto kind = kind_of(value);
    if (!kind) return false;
    out.kind = *kind;
    return true;
  }
  auto tags = text_list(value);  // "tags"
  if (!tags) return false;
  out.tags = std::move(*tags);
  return true;
}

constexpr std::array<std::string_view, 7> kFields = {
    "name", "description", "allowed-tools", "disable-model-invocation", "kind", "tags", "version"};

std::optional<Skill> read_front_matter(std::string_view text) {
  // One of the seven given twice is refused; repeats elsewhere are skipped
  // with the keys that hold them.
  auto root = yaml::to_json(text, yaml::ReadOptions{.plain_scalars_as_text = true, .unique_keys = kFields});
  if (!root || !root->is_object()) return std::nullopt;
  Skill out;
  for (std::string_view key : kFields) {
    auto it = root->find(key);
    if (it == root->end()) continue;
    if (!read_field(key, *it, out)) return std::nullopt;
  }
  return out;
}

}  // namespace

std::string_view kind_name(SkillKind kind) {
  switch (kind) {
    case SkillKind::Instruction: return "instruction";
    case SkillKind::Persona: return "persona";
    case SkillKind::Tool: return "tool";
  }
  return "instruction";
}

std::optional<ToolPermission> ToolPermission::parse(std::string_view entry) {
  entry = text::trim(entry);
  const auto open = entry.find('(');
  const auto close = entry.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  return ToolPermission{std::string(text::trim(entry.substr(0, open))),
                        std::string(text::trim(entry.substr(open + 1, close - open - 1)))};
}

std::size_t ToolPermissionHash::operator()(const ToolPermission& p) const {
  const std::size_t h = std::hash<std::string>{}(p.tool);
  return h ^ (std::hash<std::string>{}(p.pattern) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::optional<Skill> Skill::parse(std::string_view text) {
  const auto document = yaml::split_front_matter(text);
  if (!document) return std::nullopt;
  auto skill = read_front_matter(document->yaml);
  if (!skill) return std::nullopt;
  skill->content = std::string(document->body);
  return skill;
}

Result<Skill> Skill::from_file(const std::filesystem::path& path) {
  auto text = read_directory_file(path, "Skill file");
  if (!text) return std::unexpected(std::move(text.error()));
  if (!text::is_valid_utf8(*text))
    return std::unexpected(CodeError(IoError::other("stream did not contain valid UTF-8")));
  auto skill = parse(*text);
  if (!skill) return std::unexpected(CodeError(Error("Failed to parse skill file")));
  if (skill->name.empty()) skill->name = text::to_utf8_lossy(path.stem().native());
  return std::move(*skill);
}

ToolPermissionSet Skill::parse_allowed_tools() const {
  ToolPermissionSet out;
  if (!allowed_tools) return out;
  std::string_view rest = *allowed_tools;
  for (;;) {
    const auto comma = rest.find(',');
    if (auto entry = ToolPermission::parse(rest.substr(0, comma))) out.insert(std::move(*entry));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool Skill::is_tool_allowed(std::string_view tool_name) const {
  const ToolPermissionSet entries = parse_allowed_tools();
  if (entries.empty()) return true;
  for (const ToolPermission& p : entries)
    if (p.pattern == "*" && text::eq_ignore_ascii_case(p.tool, tool_name)) return true;
  return false;
}

}  // namespace qavo::skills
