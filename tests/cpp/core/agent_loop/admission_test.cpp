// How the checks let a call through reaches the tool, on the top-level and
// the batch-nested route alike: by an allow rule's pattern or whole, and
// whether the session's file tools may write.
#include <gtest/gtest.h>

#include <mutex>

#include "loop_fixture.hpp"
#include "permissions/permission_policy.hpp"
#include "tools/builtin/batch.hpp"

namespace qavo::testing {
namespace {

using permissions::PermissionDecision;
using permissions::PermissionPolicy;

class AdmissionTest : public LoopTest {
 protected:
  AdmissionTest() {
    add_tool(
        "bash",
        [this](const json::Value&, const tools::ToolContext& ctx) -> rt::Task<Expected<tools::ToolOutput>> {
          std::lock_guard lock(mu);
          seen.push_back(ctx.admission);
          co_return tools::ToolOutput::success("ran");
        });
    add_tool("write", answers("written"));
    tools::builtin::register_batch(executor);
    loop_config.tools.push_back({"batch", "batch", json::Value::object()});
  }

  // One bash call of `command`, top-level or inside a batch; what the tool
  // saw on each call it ran.
  std::vector<tools::CallAdmission> admitted(const PermissionPolicy& policy, const std::string& command,
                                             bool nested) {
    loop_config.permission_checker = std::make_shared<PermissionPolicy>(policy);
    seen.clear();
    const json::Value bash_args = {{"command", command}};
    json::Value invocations = json::Value::array();
    invocations.push_back({{"tool", "bash"}, {"args", bash_args}});
    client = std::make_shared<FakeLlmClient>();
    const json::Value call_args = nested ? json::Value{{"invocations", invocations}} : bash_args;
    const std::string tool = nested ? "batch" : "bash";
    client->push(reply_step(tool_reply({{"c1", tool, call_args}})));
    client->push(reply_step(text_reply("Finished.")));
    auto out = run("go");
    EXPECT_TRUE(out.result);
    std::lock_guard lock(mu);
    return seen;
  }

  std::mutex mu;
  std::vector<tools::CallAdmission> seen;
};

TEST_F(AdmissionTest, ThePatternAndTheWorkspacesWritabilityReachTheTool) {
  struct Case {
    std::string name;
    PermissionPolicy policy;
    bool by_pattern;
    bool writable;  // looked at only when by_pattern
  };
  const PermissionPolicy ask;  // the default decision asks, and no human is there
  const std::vector<Case> cases = {
      {"a pattern, the file tools asked about", ask.allow_all({"Bash(git log:*)", "batch"}), true, true},
      {"a pattern, write denied", ask.allow_all({"Bash(git log:*)", "batch"}).deny_all({"write"}), true,
       false},
      {"a pattern under a default of deny",
       ask.allow_all({"Bash(git log:*)", "batch"}).with_default_decision(PermissionDecision::Deny), true,
       false},
      {"a bare rule beside the pattern", ask.allow_all({"Bash(git log:*)", "bash", "batch"}), false, false},
      {"a default of allow", ask.with_default_decision(PermissionDecision::Allow), false, false},
      {"a disabled policy", ask.with_enabled(false), false, false},
  };
  for (const auto& c : cases) {
    for (bool nested : {false, true}) {
      SCOPED_TRACE(c.name + (nested ? " (in a batch)" : ""));
      const auto got = admitted(c.policy, "git log --oneline", nested);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].by_pattern, c.by_pattern);
      if (c.by_pattern) {
        EXPECT_EQ(got[0].workspace_writable, c.writable);
      }
    }
  }
}

}  // namespace
}  // namespace qavo::testing
