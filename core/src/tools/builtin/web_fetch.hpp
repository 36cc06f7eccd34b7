#pragma once
// The built-in tool `web_fetch`: downloads one resource over HTTP(S) and
// gives its body as text, HTML converted to Markdown (the default) or plain
// text. Every failure is a failed output; the tool never fails with an error.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "tools/tool.hpp"

namespace qavo::tools::builtin {

// The tool's fixed values; tests make them smaller.
struct WebFetchLimits {
  std::size_t max_body_bytes = 5242880;  // a body of exactly this size is accepted
  std::chrono::milliseconds default_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds max_timeout = std::chrono::seconds(120);
};

class WebFetchTool final : public Tool {
 public:
  WebFetchTool() = default;
  explicit WebFetchTool(WebFetchLimits limits) : limits_(limits) {}

  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  // Always a ToolOutput without metadata or images; the context is not used.
  rt::Task<Expected<ToolOutput>> execute(const json::Value& args, const ToolContext& ctx) const override;

 private:
  WebFetchLimits limits_;
};

// The time limit of one call: `timeout` whole seconds when it is a JSON
// integer of 0 or more (anything else counts as absent: the default), at
// most the largest accepted one.
std::chrono::milliseconds web_fetch_timeout(const json::Value& args, const WebFetchLimits& limits);

// The plain text of a page wrapped at 120 columns, or "[failed to parse HTML]".
std::string html_to_text(std::string_view html);

}  // namespace qavo::tools::builtin
