/*
 * Provides a tool whose execute runs a function given by the test and a permission checker that
 * returns one fixed decision. Both write to a Journal before they answer: "run " plus the tool's
 * own name, or "guard " plus the name the checker was asked about. The tool works without a
 * journal, but the checker needs one.
 */
#pragma once
// A scriptable tool and a scriptable guard for the registry and executor
// tests. Both note what happened in a shared journal so a test can check
// the order of the steps.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "permissions/permission_checker.hpp"
#include "tools/tool.hpp"

namespace qavo::tools::testing {

class Journal {
 public:
  void note(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a test can walk the entries while another thread still
  // calls note.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

class FakeTool : public Tool {
 public:
  using Behaviour = std::function<Expected<ToolOutput>(const json::Value& args, const ToolContext& ctx)>;

  FakeTool(std::string name, Behaviour behaviour, std::shared_ptr<Journal> journal = nullptr)
      : name_(std::move(name)), behaviour_(std::move(behaviour)), journal_(std::move(journal)) {}

  // A tool that answers every call with ToolOutput::success(text).
  static std::shared_ptr<FakeTool> answering(std::string name, std::string text,
                                             std::shared_ptr<Journal> journal = nullptr) {
    return std::make_shared<FakeTool>(
        name,
        [text](const json::Value&, const ToolContext&) -> Expected<ToolOutput> {
          // text is captured by value, so the tool can outlive the string it was made from.
          return ToolOutput::success(text);
        },
        std::move(journal));
  }

  std::string name() const override { return name_; }
  std::string description() const override { return "fake " + name_; }
  json::Value parameters() const override { return json::Value{{"type", "object"}}; }
  rt::Task<Expected<ToolOutput>> execute(const json::Value& args, const ToolContext& ctx) const override {
    // Noted before behaviour_ runs, so a call that ends in an error still leaves its entry. args
    // and ctx are references, so the caller must keep both alive until the task has finished.
    if (journal_) journal_->note("run " + name_);
    co_return behaviour_(args, ctx);
  }

 private:
  std::string name_;
  Behaviour behaviour_;
  std::shared_ptr<Journal> journal_;
};

class FakeChecker : public permissions::PermissionChecker {
 public:
  FakeChecker(permissions::PermissionDecision decision, std::shared_ptr<Journal> journal)
      : decision_(decision), journal_(std::move(journal)) {}
  permissions::PermissionDecision check(std::string_view tool_name, const json::Value&) const override {
    // journal_ is used without a null test, unlike in FakeTool, so it must not be null.
    journal_->note("guard " + std::string(tool_name));
    return decision_;
  }

 private:
  permissions::PermissionDecision decision_;
  std::shared_ptr<Journal> journal_;
};

}  // namespace qavo::tools::testing
