#pragma once
// Small builders for the conversations the compaction tests feed in.
#include <string>
#include <vector>

#include "llm/message.hpp"
#include "platform/json/value.hpp"

namespace qavo::test {

inline llm::Message text_message(std::string role, std::string text) {
  llm::Message m;
  m.role = std::move(role);
  m.content.push_back(llm::ContentBlock::Text{std::move(text)});
  return m;
}

// An assistant reply asking for one tool call per id, after a short text.
inline llm::Message tool_calls(const std::vector<std::string>& ids) {
  llm::Message m;
  m.role = "assistant";
  m.content.push_back(llm::ContentBlock::Text{"calling tools"});
  for (const auto& id : ids) {
    m.content.push_back(llm::ContentBlock::ToolUse{id, "bash", json::Value::object({{"command", "ls"}})});
  }
  return m;
}

// A user message answering the calls with these ids, in order.
inline llm::Message tool_results(const std::vector<std::string>& ids) {
  llm::Message m;
  m.role = "user";
  for (const auto& id : ids) {
    m.content.push_back(llm::ContentBlock::ToolResult{
        id, llm::ToolResultContentField(std::string("output of " + id)), false});
  }
  return m;
}

}  // namespace qavo::test
