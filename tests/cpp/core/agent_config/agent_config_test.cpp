// Run settings: the defaults, and what a copy shares and what it copies.
#include "agent/config.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_confirmation.hpp"
#include "support/fake_hooks.hpp"
#include "support/fake_llm_client.hpp"
#include "support/fake_security.hpp"

namespace qavo::agent {
namespace {

// Each fake writes its name into a shared log when it is destroyed, so a
// test can see the order in which a record releases its collaborators.
using ReleaseLog = std::shared_ptr<std::vector<std::string>>;

// Mixed into each fake as a private base, this records the moment the object dies. The fakes are
// held by shared_ptr, so that moment is when the last owner lets go. The log is shared too: every
// fake keeps it alive until its own name is written.
class Logged {
 public:
  // The fakes inherit this constructor, so each is made from a log and a name while its other base
  // is default-constructed.
  Logged(ReleaseLog log, std::string name) : log_(std::move(log)), name_(std::move(name)) {}
  ~Logged() {
    // A null log turns recording off. The copy test relies on this, since it compares pointers and
    // has no interest in the release order.
    if (log_) log_->push_back(name_);
  }

 private:
  ReleaseLog log_;
  std::string name_;
};

// The scripted model client; this test only watches it go.
class FakeLlmClient final : public testing::FakeLlmClient, Logged {
 public:
  using Logged::Logged;
};

class FakePermissionChecker final : public permissions::PermissionChecker, Logged {
 public:
  using Logged::Logged;
  // No test in this file asks for a decision; the override is here so the fake can stand in as a
  // PermissionChecker.
  permissions::PermissionDecision check(std::string_view, const json::Value&) const override {
    return permissions::PermissionDecision::Allow;
  }
};

class FakeSecurityProvider final : public testing::FakeSecurity, Logged {
 public:
  using Logged::Logged;
};

class FakeConfirmationManager final : public testing::FakeConfirmation, Logged {
 public:
  using Logged::Logged;
};

class FakeHookExecutor final : public testing::FakeHooks, Logged {
 public:
  using Logged::Logged;
};

class FakeContextProvider final : public ContextProvider, Logged {
 public:
  using Logged::Logged;
  std::string name() const override { return "fake"; }
  // Both coroutines finish without awaiting anything, and no test here runs them.
  rt::Task<Expected<ContextResult>> query(ContextQuery) override { co_return ContextResult{}; }
  rt::Task<Expected<void>> on_turn_complete(std::string, std::string, std::string) override {
    co_return Expected<void>{};
  }
};

TEST(AgentConfigTest, DefaultsAreExactlyTheDocumentedOnes) {
  const AgentConfig config;
  EXPECT_EQ(config.prompt_slots, SystemPromptSlots{});
  EXPECT_TRUE(config.tools.empty());
  EXPECT_TRUE(config.context_providers.empty());
  // An absent optional is a state of its own, distinct from an empty index or a time limit of 0.
  EXPECT_FALSE(config.tool_index.has_value());
  EXPECT_FALSE(config.tool_timeout_ms.has_value());
  EXPECT_EQ(config.max_tool_rounds, 50u);
  EXPECT_EQ(config.max_context_tokens, 200000u);
  EXPECT_EQ(config.max_parse_retries, 2u);
  EXPECT_EQ(config.circuit_breaker_threshold, 3u);
  EXPECT_EQ(config.duplicate_tool_call_threshold, 3u);
  // Exact comparison works because the expected value is a float literal too. The double 0.8 is a
  // different number and would not compare equal.
  EXPECT_EQ(config.auto_compact_threshold, 0.8f);
  EXPECT_EQ(config.max_continuation_turns, 3u);
  EXPECT_FALSE(config.planning_enabled);
  EXPECT_FALSE(config.goal_tracking);
  EXPECT_FALSE(config.auto_compact);
  EXPECT_TRUE(config.continuation_enabled);

  // Of the pointers checked here, the skill registry alone is set by default. Code that reads any
  // of the others has to allow for null.
  EXPECT_NE(config.skill_registry, nullptr);
  EXPECT_EQ(config.security_provider, nullptr);
  EXPECT_EQ(config.permission_checker, nullptr);
  EXPECT_EQ(config.confirmation_manager, nullptr);
  EXPECT_EQ(config.hook_engine, nullptr);
  EXPECT_EQ(config.llm_client, nullptr);
  EXPECT_EQ(config.memory, nullptr);
}

TEST(AgentConfigTest, EachDefaultHasItsOwnRegistryAndACopySharesIt) {
  const AgentConfig first;
  const AgentConfig second;
  // An assertion rather than an expectation: if two defaults shared one registry, the lookups at
  // the end would prove nothing.
  ASSERT_NE(first.skill_registry, second.skill_registry);

  const AgentConfig copy = first;
  ASSERT_EQ(copy.skill_registry, first.skill_registry);

  // Sharing means one table: a skill added through the copy is seen by the
  // source and not by the other default.
  skills::Skill review;
  review.name = "review";
  auto skill = std::make_shared<const skills::Skill>(review);
  // The copy is const, yet its registry can be changed, because constness covers the pointer and
  // not the object it points to.
  copy.skill_registry->register_unchecked(skill);
  // Comparing pointers shows that the registry hands back the very object it was given, not a copy
  // of it.
  EXPECT_EQ(first.skill_registry->get("review"), skill);
  // Looking up a name the registry does not hold gives null.
  EXPECT_EQ(second.skill_registry->get("review"), nullptr);
}

TEST(AgentConfigTest, ChangingACopyLeavesTheSourceUnchanged) {
  AgentConfig source;
  // The slots are written through edit() and read through the arrow operator. The source's role is
  // set before the copy is made, so the later edits have something to overwrite by mistake.
  source.prompt_slots.edit().role = "reviewer";
  source.tools.push_back(llm::ToolDefinition{"read", "Read a file", json::Value::object()});
  source.tool_index.emplace();
  source.tool_index->entries["read"] = ToolEntry{"read", "", {"file"}, false};

  AgentConfig copy = source;
  // The changes reach different depths: a plain number, the prompt slots, a field of a vector
  // element, the JSON inside that element, the vector's length, and a keyword list inside a map
  // inside an optional. Anything held in common at one of these levels would show up in the source
  // below.
  copy.max_tool_rounds = 7;
  copy.prompt_slots.edit().role = "writer";
  copy.prompt_slots.edit().extra = "more";
  copy.tools[0].description = "changed";
  copy.tools[0].parameters["type"] = "object";
  copy.tools.push_back(llm::ToolDefinition{"write", "", json::Value::object()});
  copy.tool_index->entries["read"].keywords.push_back("open");
  copy.auto_compact = true;

  EXPECT_EQ(source.max_tool_rounds, 50u);
  EXPECT_EQ(source.prompt_slots->role, "reviewer");
  EXPECT_FALSE(source.prompt_slots->extra.has_value());
  ASSERT_EQ(source.tools.size(), 1u);
  EXPECT_EQ(source.tools[0].description, "Read a file");
  EXPECT_EQ(source.tools[0].parameters, json::Value::object());
  EXPECT_EQ(source.tool_index->entries.at("read").keywords, std::vector<std::string>{"file"});
  EXPECT_FALSE(source.auto_compact);
}

TEST(AgentConfigTest, ACopySharesCollaboratorsAndKeepsThemWhenTheSourceReplacesThem) {
  auto first_checker = std::make_shared<FakePermissionChecker>(nullptr, "");
  auto first_provider = std::make_shared<FakeContextProvider>(nullptr, "");
  AgentConfig source;
  source.permission_checker = first_checker;
  source.context_providers.push_back(first_provider);

  const AgentConfig copy = source;
  EXPECT_EQ(copy.permission_checker, first_checker);
  EXPECT_EQ(copy.context_providers.at(0), first_provider);

  // Replacing a collaborator points the source at a new object; the copy holds its own shared_ptr
  // to the old one, which therefore stays alive and in use.
  source.permission_checker = std::make_shared<FakePermissionChecker>(nullptr, "");
  source.context_providers[0] = std::make_shared<FakeContextProvider>(nullptr, "");
  source.hook_engine = std::make_shared<FakeHookExecutor>(nullptr, "");

  EXPECT_EQ(copy.permission_checker, first_checker);
  EXPECT_EQ(copy.context_providers.at(0), first_provider);
  // The source gained its hook engine after the copy was made, so the copy still has none.
  EXPECT_EQ(copy.hook_engine, nullptr);
}

// C++ destroys members in the reverse of their declaration order, so a release in declaration
// order cannot come from plain member destruction.
TEST(AgentConfigTest, ReleasesItsCollaboratorsInDeclarationOrder) {
  auto log = std::make_shared<std::vector<std::string>>();
  {
    // The config is the sole owner of each fake, so the end of this block releases them all, and
    // the log is complete before it is read.
    AgentConfig config;
    // Set in an order unlike the declaration order, so that neither the order
    // of assignment nor its reverse passes by accident.
    config.hook_engine = std::make_shared<FakeHookExecutor>(log, "hook_engine");
    config.security_provider = std::make_shared<FakeSecurityProvider>(log, "security_provider");
    config.llm_client = std::make_shared<FakeLlmClient>(log, "llm_client");
    config.context_providers.push_back(std::make_shared<FakeContextProvider>(log, "context_provider"));
    config.confirmation_manager = std::make_shared<FakeConfirmationManager>(log, "confirmation_manager");
    config.permission_checker = std::make_shared<FakePermissionChecker>(log, "permission_checker");
  }
  // Comparing the whole list also shows that each collaborator was released exactly once.
  EXPECT_EQ(*log, (std::vector<std::string>{"security_provider", "permission_checker", "confirmation_manager",
                                            "context_provider", "hook_engine", "llm_client"}));
}

}  // namespace
}  // namespace qavo::agent
