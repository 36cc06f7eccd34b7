#include "subagents/agent_files.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "platform/fs/files.hpp"
#include "platform/json/read.hpp"
#include "platform/text/utf8.hpp"
#include "platform/trace/log.hpp"
#include "platform/yaml/front_matter.hpp"
#include "platform/yaml/to_json.hpp"
#include "subagents/agent_registry.hpp"

namespace qavo::subagents {
namespace {

namespace stdfs = std::filesystem;

// The mapping read as a definition; an empty document is a mapping without
// keys. `what` names the part in the error ("agent frontmatter", "agent YAML").
Expected<AgentDefinition> read_definition(std::string_view yaml_text, std::string_view what) {
  const auto failed = [&](const std::string& why) {
    return std::unexpected(Error(fmt::format("Failed to parse {}: {}", what, why)));
  };
  auto value = yaml::to_json(yaml_text);
  if (!value) return failed(value.error().to_string());
  if (value->is_null()) *value = json::Value::object();
  auto definition = json::from_value<AgentDefinition>(*value);
  if (!definition) return failed(definition.error().to_string());
  if (definition->name.empty()) return std::unexpected(Error("Agent name is required"));
  return std::move(*definition);
}

std::string path_text(const stdfs::path& p) { return text::to_utf8_lossy(p.native()); }

}  // namespace

Expected<AgentDefinition> parse_agent_md(std::string_view text) {
  const auto document = yaml::split_front_matter(text);
  if (!document) return std::unexpected(Error("Invalid markdown format: missing YAML frontmatter"));
  auto definition = read_definition(document->yaml, "agent frontmatter");
  if (!definition) return definition;
  if (!definition->prompt && !document->body.empty()) definition->prompt = std::string(document->body);
  return definition;
}

Expected<AgentDefinition> parse_agent_yaml(std::string_view text) {
  return read_definition(text, "agent YAML");
}

std::vector<AgentDefinition> load_agents_from_dir(const stdfs::path& dir) {
  std::vector<AgentDefinition> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) {
    trace::warn("Failed to read agent directory: {}", path_text(dir));
    return out;
  }
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const stdfs::path path = it->path();
    std::error_code type_ec;
    if (!stdfs::is_regular_file(path, type_ec)) continue;  // a link counts as what it points to
    const std::string extension = path.extension().string();
    if (extension.size() < 2 || !text::is_valid_utf8(extension)) continue;
    auto content = fs::read_file(path);
    if (!content || !text::is_valid_utf8(*content)) {
      trace::warn("Failed to read agent file: {}", path_text(path));
      continue;
    }
    Expected<AgentDefinition> definition = std::unexpected(Error(""));
    if (extension == ".md")
      definition = parse_agent_md(*content);
    else if (extension == ".yaml" || extension == ".yml")
      definition = parse_agent_yaml(*content);
    else
      continue;
    if (!definition) {
      trace::warn("Failed to parse agent file {}: {}", path_text(path), definition.error().to_string());
      continue;
    }
    // Only the built-ins are built in; a file naming one replaces a profile
    // people trust (explore is read-only), so the replacement is told.
    if (definition->native) {
      trace::warn("Agent file {} claims to be built in; the claim is ignored", path_text(path));
      definition->native = false;
    }
    if (AgentRegistry::is_builtin(definition->name))
      trace::warn("Agent file {} replaces the built-in agent '{}'", path_text(path), definition->name);
    trace::debug("Loaded agent '{}' from {}", definition->name, path_text(path));
    out.push_back(std::move(*definition));
  }
  return out;
}

}  // namespace qavo::subagents
