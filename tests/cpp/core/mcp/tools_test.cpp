#include "tools/mcp_tools.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"

namespace qavo::mcp {
namespace {

ToolContent text(std::string t) { return {ToolContent::Text{std::move(t)}}; }

TEST(McpTools, RendersResults) {
  const std::pair<CallToolResult, const char*> cases[] = {
      {{{text("a"), text("b")}, false, std::nullopt}, "a\nb"},
      {{{}, false, std::nullopt}, ""},
      {{{ToolContent{ToolContent::Image{"d", "image/png"}}}, false, std::nullopt}, "[Image: image/png]"},
      {{{ToolContent{ToolContent::Resource{{"file:///x", std::nullopt, "body", std::nullopt}}}},
        false,
        std::nullopt},
       "body"},
      {{{ToolContent{ToolContent::Resource{{"file:///x", std::nullopt, std::nullopt, "b64"}}}},
        false,
        std::nullopt},
       "[Resource: file:///x]"},
      {{{text("  lead"), text("trail \u3000 ")}, false, std::nullopt}, "  lead\ntrail"},
      {{{text("x\u3000y \t")}, false, std::nullopt}, "x\u3000y"},
      {{{text("\u00e9\u2003\n ")}, false, std::nullopt}, "\u00e9"},
      {{{text(" \n"), text("\u3000")}, false, std::nullopt}, ""},
      // No blocks: the structured content, compact; beside blocks it is not repeated.
      {{{}, false, json::Value::parse(R"({"b":[1,"x"],"a":null})")}, R"({"a":null,"b":[1,"x"]})"},
      {{{}, true, json::Value("only")}, R"("only")"},
      {{{}, false, json::Value()}, ""},
      {{{text("shown")}, false, json::Value::parse(R"({"a":1})")}, "shown"},
  };
  for (const auto& [result, expected] : cases) {
    EXPECT_EQ(tool_result_to_string(result), expected);
    EXPECT_EQ(tool_result_to_string(CallToolResult(result)), expected);  // the first text taken over
  }
}

TEST(McpTools, WrapsEveryToolInOrder) {
  auto manager = std::make_shared<McpManager>();
  std::vector<McpTool> listed = {{"read", std::nullopt, json::Value{{"type", "object"}}},
                                 {"list", "", json::Value()}};
  auto wrapped = create_mcp_tools("fs", listed, manager);
  ASSERT_EQ(wrapped.size(), 2u);
  EXPECT_EQ(wrapped[0]->name(), "mcp__fs__read");
  EXPECT_EQ(wrapped[0]->description(), "MCP tool");
  EXPECT_EQ(wrapped[0]->parameters(), (json::Value{{"type", "object"}}));
  EXPECT_EQ(wrapped[1]->name(), "mcp__fs__list");
  EXPECT_EQ(wrapped[1]->description(), "");
  EXPECT_TRUE(wrapped[1]->parameters().is_null());

  const tools::ToolContext ctx(std::filesystem::temp_directory_path());
  auto out = rt::block_on(wrapped[0]->execute(json::Value(), ctx));
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->succeeded);
  EXPECT_EQ(out->content, "MCP tool error: MCP server not connected: fs");
}

}  // namespace
}  // namespace qavo::mcp
