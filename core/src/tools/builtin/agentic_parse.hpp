#pragma once
// The plugin tool `agentic_parse`: one file of the workspace read through a
// registered document parser or as UTF-8 text (at most kMaxDocumentBytes),
// its parse strategy, its sections as a Markdown summary and, when the
// caller asks a question, the model's answer from the document's text. The
// text sent to the model passes the session's security provider first.
#include <cstddef>
#include <memory>

#include "llm/client.hpp"
#include "security/security_provider.hpp"
#include "tools/tool.hpp"

namespace qavo::tools::builtin {

// Larger files are not read as plain text.
inline constexpr std::size_t kMaxDocumentBytes = 10 << 20;

class AgenticParseTool final : public Tool {
 public:
  // `security` may be null: the text goes to the model as it is.
  AgenticParseTool(std::shared_ptr<llm::LlmClient> llm_client,
                   std::shared_ptr<security::SecurityProvider> security);

  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  // A missing or unresolvable path is a failed output; a failed model call
  // still succeeds, with the failure as its answer.
  rt::Task<Expected<ToolOutput>> execute(const json::Value& args, const ToolContext& ctx) const override;

 private:
  std::shared_ptr<llm::LlmClient> llm_client_;
  std::shared_ptr<security::SecurityProvider> security_;
};

}  // namespace qavo::tools::builtin
