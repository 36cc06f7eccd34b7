#pragma once
// Agent files: the definitions of an agent directory. A directory holds its
// files directly (subdirectories are not entered); the extension, compared
// exactly, picks the form:
//   ".md"            Markdown: "---", a YAML mapping, "---", the body. Text
//                    before the first "---" is ignored; everything after the
//                    second stays in the body. The body is the prompt unless
//                    the front matter gives one.
//   ".yaml", ".yml"  one YAML mapping.
// The mapping is the AgentDefinition's JSON form (agent_definition.hpp);
// an empty document reads as no keys. An unknown top-level key is ignored
// (load_agents_from_dir warns about it); an unknown key inside
// `permissions` fails the definition ("unknown field `{}` in `permissions`").
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "subagents/agent_definition.hpp"

namespace qavo::subagents {

// A Markdown agent file's text: "Invalid markdown format: missing YAML
// frontmatter", "Failed to parse agent frontmatter: {}" or "Agent name is
// required" when it cannot be read.
Expected<AgentDefinition> parse_agent_md(std::string_view text);
// A YAML agent file's text: "Failed to parse agent YAML: {}" or "Agent name
// is required".
Expected<AgentDefinition> parse_agent_yaml(std::string_view text);

// The definitions of the directory's agent files, in listing order; never
// fails and registers nothing. Files are taken as a skill directory's are
// (skills/directory_files.hpp): a link that leads out of the directory and
// a file larger than kMaxDirectoryFileBytes are skipped with "Skipped agent
// path {}: {}". An unlistable directory warns "Failed to read
// agent directory: {}"; a file that is not UTF-8 text "Failed to read agent
// file: {}"; one that does not parse "Failed to parse agent file {}: {}";
// an unknown top-level key "Agent file {}: unknown key '{}' is ignored".
// A file's definition is never native (a "native: true" in it warns "Agent
// file {} claims to be built in; the claim is ignored"), and one named like
// a built-in warns "Agent file {} replaces the built-in agent '{}'".
// Other extensions are skipped silently. Blocking file reads.
std::vector<AgentDefinition> load_agents_from_dir(const std::filesystem::path& dir);

}  // namespace qavo::subagents
