// A file the session's rules keep from `read` stays out of what the tools
// that search and parse file contents give the model, whichever tool the
// model asks, however it spells the file, and in a delegated child too.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "api/agent.hpp"
#include "api_fixture.hpp"
#include "permissions/permission_policy.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "plugin/plugin.hpp"
#include "support/temp_dir.hpp"

namespace qavo::testing {
namespace {

using permissions::PermissionDecision;
using permissions::PermissionPolicy;

constexpr const char* kSecret = "sk-live-5ecret";

// The text of every tool result the model was sent, by call id.
std::map<std::string, std::string> results_of(const FakeLlmClient::Request& request) {
  std::map<std::string, std::string> out;
  for (const llm::Message& m : request.messages)
    for (const llm::ContentBlock& block : m.content)
      if (const auto* r = block.get<llm::ContentBlock::ToolResult>())
        out[r->tool_use_id] = std::get<std::string>(r->content.form);
  return out;
}

class ReadDeny : public ::testing::Test {
 protected:
  std::shared_ptr<FakeLlmClient> client = std::make_shared<FakeLlmClient>();
  std::shared_ptr<api::Agent> agent = make_agent(client);
  TempDir ws;

  void SetUp() override {
    ws.write(".env", fmt::format("API_TOKEN={}\n", kSecret));
    ws.write("src/app.py", "token = environ['API_TOKEN']\n");
    ws.link("docs/env.txt", "../.env");
  }

  // A session that allows everything but reading .env.
  std::shared_ptr<api::AgentSession> open() {
    auto policy = std::make_shared<PermissionPolicy>(
        PermissionPolicy().with_default_decision(PermissionDecision::Allow).deny("read(.env)"));
    auto s = agent->session(ws.str(), api::SessionOptions{}
                                          .with_permission_checker(policy)
                                          .with_plugin(plugin::AgenticSearchPlugin())
                                          .with_plugin(plugin::AgenticParsePlugin()));
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return *s;
  }
};

TEST_F(ReadDeny, SearchAndParseToolsLeaveOutWhatReadMayNotSee) {
  struct Case {
    const char* id;
    const char* tool;
    json::Value args;
    const char* shows;  // what proves the call did its work
  };
  const std::vector<Case> cases = {
      {"read", "read", {{"file_path", ".env"}}, "Permission denied"},
      {"grep", "grep", {{"pattern", "API_TOKEN"}}, "src/app.py"},
      {"grep-hidden", "grep", {{"pattern", "5ecret"}, {"path", "."}}, "No matches found"},
      {"grep-file", "grep", {{"pattern", "API_TOKEN"}, {"path", ".env"}}, "No matches found"},
      {"search", "agentic_search", {{"query", "API_TOKEN"}}, "app.py"},
      {"search-deep", "agentic_search", {{"query", "API_TOKEN"}, {"mode", "deep"}}, "app.py"},
      {"search-names", "agentic_search", {{"query", "env"}, {"mode", "filename_only"}}, ""},
      {"parse", "agentic_parse", {{"path", ".env"}}, "Permission denied"},
      {"parse-link", "agentic_parse", {{"path", "docs/env.txt"}}, "Permission denied"},
      {"parse-dots", "agentic_parse", {{"path", "src/../.env"}}, "Permission denied"},
      // A change tool's answers (found or not, the lines that differ) would
      // show the file a guess at a time.
      {"edit-guess",
       "edit",
       {{"file_path", ".env"}, {"old_string", "API_TOKEN=sk-"}, {"new_string", "API_TOKEN=sk-"}},
       "Permission denied"},
      {"edit-link",
       "edit",
       {{"file_path", "docs/env.txt"}, {"old_string", "API"}, {"new_string", "X"}},
       "Permission denied"},
      {"patch", "patch", {{"file_path", ".env"}, {"diff", "@@ -1 +1 @@\n-WRONG\n+x\n"}}, "Permission denied"},
      // A shell line that the default lets through.
      {"bash", "bash", {{"command", "cat .env"}}, "Permission denied"},
      {"bash-link", "bash", {{"command", "ls && cat docs/*.txt"}}, "Permission denied"},
  };
  std::vector<CallSpec> calls;
  for (const Case& c : cases) calls.push_back({c.id, c.tool, c.args});
  client->push(reply_step(tool_reply(calls)));
  client->push(reply_step(text_reply("done")));
  auto s = open();
  ASSERT_TRUE(rt::block_on(s->send("look for the token")).has_value());

  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto results = results_of(requests[1]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(results.contains(c.id));
    const std::string& text = results.at(c.id);
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    EXPECT_EQ(text.find("env.txt"), std::string::npos) << text;
    EXPECT_NE(text.find(c.shows), std::string::npos) << text;
  }
  EXPECT_EQ(ws.read(".env"), fmt::format("API_TOKEN={}\n", kSecret));
}

TEST_F(ReadDeny, ADelegatedChildLeavesThemOutToo) {
  client->push(reply_step(tool_reply(
      {{"t", "task", {{"agent", "explore"}, {"description", "d"}, {"prompt", "find the token"}}}})));
  client->push(reply_step(tool_reply({{"g", "grep", {{"pattern", "API_TOKEN"}}}})));
  client->push(reply_step(text_reply("found it")));
  client->push(reply_step(text_reply("done")));
  auto s = open();
  ASSERT_TRUE(rt::block_on(s->send("delegate")).has_value());

  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string grep = results_of(requests[2]).at("g");
  EXPECT_NE(grep.find("src/app.py"), std::string::npos) << grep;
  EXPECT_EQ(grep.find(kSecret), std::string::npos) << grep;
}

}  // namespace
}  // namespace qavo::testing
