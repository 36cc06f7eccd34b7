/*
 * Scripts a tool's answers and a guard's decision, and records the order in which they ran. A call
 * to the tool goes to a coroutine when one was set and otherwise to a plain function. The journal
 * locks around each access, so the tools and guards sharing it may run on different threads.
 */
#include "support/fake_tool.hpp"

#include <utility>

namespace qavo::testing {

void Journal::note(std::string entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> Journal::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

FakeTool::FakeTool(std::string name, Behaviour behaviour, std::shared_ptr<Journal> journal)
    : name_(std::move(name)), behaviour_(std::move(behaviour)), journal_(std::move(journal)) {}

// The behaviour stays empty here; setting body_ is what switches execute, description and
// parameters to their other form.
std::shared_ptr<FakeTool> FakeTool::running(std::string name, Body body, std::shared_ptr<Journal> journal) {
  auto tool = std::make_shared<FakeTool>(std::move(name), Behaviour{}, std::move(journal));
  tool->body_ = std::move(body);
  return tool;
}

std::shared_ptr<FakeTool> FakeTool::answering(std::string name, std::string text,
                                              std::shared_ptr<Journal> journal) {
  return std::make_shared<FakeTool>(
      name,
      [text](const json::Value&, const tools::ToolContext&) -> Expected<tools::ToolOutput> {
        return tools::ToolOutput::success(text);
      },
      std::move(journal));
}

std::string FakeTool::name() const { return name_; }

std::string FakeTool::description() const { return (body_ ? "test tool " : "fake ") + name_; }

json::Value FakeTool::parameters() const {
  return body_ ? json::Value::object() : json::Value{{"type", "object"}};
}

rt::Task<Expected<tools::ToolOutput>> FakeTool::execute(const json::Value& args,
                                                        const tools::ToolContext& ctx) const {
  // Noted before the work starts, so a tool that waits, fails or is cancelled has still left its
  // entry.
  if (journal_) journal_->note("run " + name_);
  if (body_) co_return co_await body_(args, ctx);
  co_return behaviour_(args, ctx);
}

FakeChecker::FakeChecker(permissions::PermissionDecision decision, std::shared_ptr<Journal> journal)
    : decision_(decision), journal_(std::move(journal)) {}

permissions::PermissionDecision FakeChecker::check(std::string_view tool_name, const json::Value&) const {
  // Unlike in FakeTool, the journal is required here: it is used without a null check.
  journal_->note("guard " + std::string(tool_name));
  return decision_;
}

}  // namespace qavo::testing
