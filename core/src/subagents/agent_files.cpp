#include "subagents/agent_files.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/json/read.hpp"
#include "platform/text/utf8.hpp"
#include "platform/trace/log.hpp"
#include "platform/yaml/front_matter.hpp"
#include "platform/yaml/to_json.hpp"
#include "skills/directory_files.hpp"
#include "subagents/agent_registry.hpp"

namespace qavo::subagents {
namespace {

namespace stdfs = std::filesystem;

// A definition read from a file, with the top-level keys its reader ignored.
struct ParsedAgent {
  AgentDefinition definition;
  std::vector<std::string> unknown_keys;
};

// The keys of `mapping` that `known` (a record's JSON form, which writes
// every field) does not have: the check follows the reader's fields.
std::vector<std::string> keys_not_in(const json::Value& mapping, const json::Value& known) {
  std::vector<std::string> out;
  if (!mapping.is_object()) return out;
  for (const auto& [key, value] : mapping.items())
    if (!known.contains(key)) out.push_back(key);
  return out;
}

// The mapping read as a definition; an empty document is a mapping without
// keys. `what` names the part in the error ("agent frontmatter", "agent YAML").
// An unknown key inside `permissions` refuses the definition: a misspelt
// "deny" would drop the rule without a word, and a definition that cannot
// say what it denies is not loaded.
Expected<ParsedAgent> read_definition(std::string_view yaml_text, std::string_view what) {
  const auto failed = [&](const std::string& why) {
    return std::unexpected(Error(fmt::format("Failed to parse {}: {}", what, why)));
  };
  auto value = yaml::to_json(yaml_text);
  if (!value) return failed(value.error().to_string());
  if (value->is_null()) *value = json::Value::object();
  if (value->is_object()) {
    if (auto rules = value->find("permissions"); rules != value->end()) {
      const auto unknown = keys_not_in(*rules, json::to_value(permissions::PermissionPolicy()));
      if (!unknown.empty())
        return failed(fmt::format("unknown field `{}` in `permissions`", unknown.front()));
    }
  }
  auto definition = json::from_value<AgentDefinition>(*value);
  if (!definition) return failed(definition.error().to_string());
  if (definition->name.empty()) return std::unexpected(Error("Agent name is required"));
  auto unknown = keys_not_in(*value, json::to_value(AgentDefinition()));
  return ParsedAgent{std::move(*definition), std::move(unknown)};
}

Expected<ParsedAgent> read_md(std::string_view text) {
  const auto document = yaml::split_front_matter(text);
  if (!document) return std::unexpected(Error("Invalid markdown format: missing YAML frontmatter"));
  auto parsed = read_definition(document->yaml, "agent frontmatter");
  if (!parsed) return parsed;
  AgentDefinition& definition = parsed->definition;
  if (!definition.prompt && !document->body.empty()) definition.prompt = std::string(document->body);
  return parsed;
}

std::string path_text(const stdfs::path& p) { return text::to_utf8_lossy(p.native()); }

}  // namespace

Expected<AgentDefinition> parse_agent_md(std::string_view text) {
  auto parsed = read_md(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(parsed->definition);
}

Expected<AgentDefinition> parse_agent_yaml(std::string_view text) {
  auto parsed = read_definition(text, "agent YAML");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(parsed->definition);
}

// The directory is read as the skill directories are (directory_files.hpp):
// a link is followed only inside it, and no file is read past the cap, so
// a file of a checked-out repository cannot cost every session opening
// seconds and hundreds of megabytes.
std::vector<AgentDefinition> load_agents_from_dir(const stdfs::path& dir) {
  std::vector<AgentDefinition> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  const stdfs::path root = ec ? stdfs::path() : stdfs::canonical(dir, ec);
  if (ec) {
    trace::warn("Failed to read agent directory: {}", path_text(dir));
    return out;
  }
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const stdfs::path path = it->path();
    const std::string extension = path.extension().string();
    if (extension.size() < 2 || !text::is_valid_utf8(extension)) continue;
    const auto status = skills::entry_status(path, root, "agent");
    if (!status || !stdfs::is_regular_file(*status)) continue;
    if (!skills::fits_directory_cap(path, "agent")) continue;
    auto content = skills::read_directory_file(path, "Agent file");
    if (!content || !text::is_valid_utf8(*content)) {
      trace::warn("Failed to read agent file: {}", path_text(path));
      continue;
    }
    Expected<ParsedAgent> parsed = std::unexpected(Error(""));
    if (extension == ".md")
      parsed = read_md(*content);
    else if (extension == ".yaml" || extension == ".yml")
      parsed = read_definition(*content, "agent YAML");
    else
      continue;
    if (!parsed) {
      trace::warn("Failed to parse agent file {}: {}", path_text(path), parsed.error().to_string());
      continue;
    }
    for (const std::string& key : parsed->unknown_keys)
      trace::warn("Agent file {}: unknown key '{}' is ignored", path_text(path), key);
    AgentDefinition& definition = parsed->definition;
    // Only the built-ins are built in; a file naming one replaces a profile
    // people trust (explore is read-only), so the replacement is told.
    if (definition.native) {
      trace::warn("Agent file {} claims to be built in; the claim is ignored", path_text(path));
      definition.native = false;
    }
    if (AgentRegistry::is_builtin(definition.name))
      trace::warn("Agent file {} replaces the built-in agent '{}'", path_text(path), definition.name);
    trace::debug("Loaded agent '{}' from {}", definition.name, path_text(path));
    out.push_back(std::move(definition));
  }
  return out;
}

}  // namespace qavo::subagents
