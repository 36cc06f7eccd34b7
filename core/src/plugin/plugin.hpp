#pragma once
// Plugin: a bundle of tools and skills that a session mounts while it is
// built. Plugins are immutable and shared; `load` and `skills` run on the
// thread that builds the session. A plugin registers only the tools it
// names in `tool_names`: the session mounts nothing else it registers.
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "skills/skill.hpp"

namespace qavo::llm {
class LlmClient;
}
namespace qavo::security {
class SecurityProvider;
}
namespace qavo::document_parser {
class DocumentParserRegistry;
}
namespace qavo::skills {
class SkillRegistry;
}
namespace qavo::tools {
class ToolRegistry;
}

namespace qavo::plugin {

// What `load` receives; every field may be empty.
struct PluginContext {
  std::shared_ptr<llm::LlmClient> llm_client;  // the session's model client
  std::shared_ptr<document_parser::DocumentParserRegistry> document_parsers;
  std::shared_ptr<skills::SkillRegistry> skill_registry;  // of the session being built
  // The session's, for text a plugin's tools hand to the model themselves.
  std::shared_ptr<security::SecurityProvider> security_provider;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual const std::string& name() const = 0;
  virtual const std::string& version() const = 0;
  virtual const std::vector<std::string>& tool_names() const = 0;
  // Registers the plugin's tools; an error says why nothing was registered.
  virtual Expected<void> load(const std::shared_ptr<tools::ToolRegistry>& registry,
                              const PluginContext& context) const = 0;
  // Unregisters every name of tool_names, present or not.
  virtual void unload(const std::shared_ptr<tools::ToolRegistry>& registry) const;
  virtual const std::string& description() const;
  // New skill objects on every call.
  virtual std::vector<std::shared_ptr<const skills::Skill>> skills() const = 0;
};

// Skills only: the texts that parse, in order; no tools.
class SkillPlugin final : public Plugin {
 public:
  SkillPlugin(std::string name, std::string version, std::vector<std::string> skill_texts);
  const std::string& name() const override { return name_; }
  const std::string& version() const override { return version_; }
  const std::vector<std::string>& tool_names() const override { return tool_names_; }
  Expected<void> load(const std::shared_ptr<tools::ToolRegistry>& registry,
                      const PluginContext& context) const override;
  std::vector<std::shared_ptr<const skills::Skill>> skills() const override;

 private:
  std::string name_;
  std::string version_;
  std::vector<std::string> skill_texts_;
  std::vector<std::string> tool_names_;  // none
};

// The agentic_search tool and the "agentic-search" skill.
class AgenticSearchPlugin final : public Plugin {
 public:
  AgenticSearchPlugin();
  const std::string& name() const override;
  const std::string& version() const override;
  const std::vector<std::string>& tool_names() const override;
  const std::string& description() const override;
  Expected<void> load(const std::shared_ptr<tools::ToolRegistry>& registry,
                      const PluginContext& context) const override;
  std::vector<std::shared_ptr<const skills::Skill>> skills() const override;
};

// The agentic_parse tool, over the context's model client, and the
// "agentic-parse" skill. Fails to load without a model client.
class AgenticParsePlugin final : public Plugin {
 public:
  AgenticParsePlugin();
  const std::string& name() const override;
  const std::string& version() const override;
  const std::vector<std::string>& tool_names() const override;
  const std::string& description() const override;
  Expected<void> load(const std::shared_ptr<tools::ToolRegistry>& registry,
                      const PluginContext& context) const override;
  std::vector<std::shared_ptr<const skills::Skill>> skills() const override;
};

// The built-in skill of that name as a new object, or nothing (a warning).
std::shared_ptr<const skills::Skill> embedded_skill(std::string_view name);

}  // namespace qavo::plugin
