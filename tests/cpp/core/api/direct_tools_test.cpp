// Direct tool calls: results of the tools themselves, failures as errors for
// the convenience calls, glob giving paths only, bash's non-zero exit.
#include <gtest/gtest.h>

#include "api/agent.hpp"
#include "api/session_tools.hpp"
#include "api_fixture.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace qavo::testing {
namespace {

// Tools are called straight through a session, with no model step scripted because no model is
// asked. `call` hands back a tool's own result, with output and exit code, while `read_file`,
// `grep`, `glob` and `bash` reduce it to a plain value or an error. The setup fills the workspace
// before opening the session and puts a file in a sibling directory, which the boundary tests then
// try to reach.
class DirectTools : public ::testing::Test {
 protected:
  std::shared_ptr<api::Agent> agent = make_agent(std::make_shared<FakeLlmClient>());
  TempDir ws;
  TempDir outside;
  std::shared_ptr<api::AgentSession> s;

  void SetUp() override {
    ws.write("src/a.txt", "alpha\n");
    ws.write("src/b.txt", "beta\n");
    outside.write("secret.txt", "hidden\n");
    s = *agent->session(ws.str());
  }
};

TEST_F(DirectTools, ToolGivesTheToolsOwnResult) {
  auto unknown = rt::block_on(s->tools().call("no_such_tool", json::Value::object()));
  ASSERT_TRUE(unknown.has_value());
  // An unknown name is a result with exit code 1, not an error, so a caller of `call` has to look
  // at the exit code as well.
  EXPECT_EQ(unknown->exit_code, 1);
  EXPECT_EQ(unknown->output, "Unknown tool: no_such_tool");

  auto via_tool = rt::block_on(s->tools().call("read", json::Value{{"file_path", "src/a.txt"}}));
  auto via_read = rt::block_on(s->tools().read_file("src/a.txt"));
  ASSERT_TRUE(via_tool.has_value() && via_read.has_value());
  EXPECT_EQ(via_tool->exit_code, 0);
  // Both ways give the same text for the same file, and the relative path is resolved against the
  // workspace in both.
  EXPECT_EQ(via_tool->output, *via_read);
  EXPECT_NE(via_read->find("alpha"), std::string::npos);

  auto names = s->tools().names();
  EXPECT_NE(std::ranges::find(names, "bash"), names.end());
}

TEST_F(DirectTools, ConvenienceCallsFailAsErrors) {
  struct Case {
    const char* name;
    // Holds the call back until the loop runs it, so that a failure is reported under the name of
    // its case.
    std::function<Result<std::string>()> call;
  };
  const std::vector<Case> cases = {
      {"missing file", [&] { return rt::block_on(s->tools().read_file("src/missing.txt")); }},
      {"file outside the workspace",
       [&] { return rt::block_on(s->tools().read_file(outside.str("secret.txt"))); }},
      {"grep with an invalid pattern", [&] { return rt::block_on(s->tools().grep("(unclosed")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.call();
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_EQ(out.error().kind(), CodeError::Kind::Tool);
    // The refusal must not carry the content of the file it refused to read.
    EXPECT_EQ(out.error().to_string().find("hidden"), std::string::npos);
  }
  // Nothing outside is ever listed, whether the pattern is refused or finds nothing.
  auto glob_out = rt::block_on(s->tools().glob(outside.str("*.txt")));
  // Both outcomes pass; a listed path is the only failure.
  EXPECT_TRUE(!glob_out || glob_out->empty());
}

TEST_F(DirectTools, CallsStayInsideTheWorkspace) {
  // The workspace and `outside` are siblings; "out" leads from one to the other.
  ws.link("out", outside.path());
  // The ways out differ: an absolute path, a link inside the workspace, and "..". The last case
  // begins with the workspace's own path, so comparing prefixes would let it through; only
  // following the link shows that it leads outside.
  const std::pair<const char*, json::Value> calls[] = {
      {"grep", {{"pattern", "hidden"}, {"path", outside.str()}}},
      {"grep", {{"pattern", "hidden"}, {"path", "out"}}},
      {"glob", {{"pattern", "*/secret.txt"}, {"path", ".."}}},
      {"glob", {{"pattern", "secret.txt"}, {"path", outside.str()}}},
      {"ls", {{"path", outside.str()}}},
      {"read", {{"file_path", ws.str("out/secret.txt")}}},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(json::dump(args));
    auto out = rt::block_on(s->tools().call(name, args));
    // Unlike an unknown tool, a path outside makes `call` itself return an error.
    ASSERT_FALSE(out.has_value()) << out->output;
    EXPECT_NE(out.error().to_string().find("Workspace boundary violation"), std::string::npos)
        << out.error().to_string();
  }
  // A search inside still runs.
  auto grep_out = rt::block_on(s->tools().call("grep", json::Value{{"pattern", "alpha"}, {"path", "src"}}));
  ASSERT_TRUE(grep_out.has_value());
  // Guards against a boundary check so strict that it refuses everything.
  EXPECT_NE(grep_out->output.find("a.txt"), std::string::npos);
}

TEST_F(DirectTools, GlobGivesPathsOnly) {
  auto two = rt::block_on(s->tools().glob("src/*.txt"));
  ASSERT_TRUE(two.has_value()) << two.error().to_string();
  ASSERT_EQ(two->size(), 2u);
  // Compares endings only, which leaves open how the paths begin; the indexes do rely on a.txt
  // coming before b.txt.
  EXPECT_TRUE((*two)[0].ends_with("a.txt"));
  EXPECT_TRUE((*two)[1].ends_with("b.txt"));
  auto none = rt::block_on(s->tools().glob("*.rs"));
  ASSERT_TRUE(none.has_value());
  // No match is an empty list and a success, distinct from a failed search.
  EXPECT_TRUE(none->empty());
}

TEST_F(DirectTools, BashThatRanGivesItsOutputWhateverItsExitCode) {
  auto ok = rt::block_on(s->tools().bash("cat src/a.txt"));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_NE(ok->find("alpha"), std::string::npos);
  // Exit code 3 still yields a value, with what was printed before the exit kept in it.
  auto failed = rt::block_on(s->tools().bash("echo out-before-failing; exit 3"));
  ASSERT_TRUE(failed.has_value()) << failed.error().to_string();
  EXPECT_NE(failed->find("out-before-failing"), std::string::npos);
}

}  // namespace
}  // namespace qavo::testing
