#pragma once
// A scriptable tool and a scriptable guard for the registry, executor,
// batch and loop tests. Both note what happened in a shared journal so a test can
// check the order of the steps.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/permission_checker.hpp"
#include "tools/tool.hpp"

namespace qavo::testing {

class Journal {
 public:
  void note(std::string entry);
  std::vector<std::string> entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

class FakeTool : public tools::Tool {
 public:
  using Behaviour =
      std::function<Expected<tools::ToolOutput>(const json::Value& args, const tools::ToolContext& ctx)>;

  // A coroutine given by the test runs each call: a tool that waits, is
  // cancelled or runs other work.
  using Body = std::function<rt::Task<Expected<tools::ToolOutput>>(const json::Value& args,
                                                                   const tools::ToolContext& ctx)>;

  FakeTool(std::string name, Behaviour behaviour, std::shared_ptr<Journal> journal = nullptr);
  // A tool whose calls run `body`, described as "test tool {name}" with
  // empty parameters, as the loop tests' tool definitions are.
  static std::shared_ptr<FakeTool> running(std::string name, Body body,
                                           std::shared_ptr<Journal> journal = nullptr);

  // A tool that answers every call with ToolOutput::success(text).
  static std::shared_ptr<FakeTool> answering(std::string name, std::string text,
                                             std::shared_ptr<Journal> journal = nullptr);

  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  rt::Task<Expected<tools::ToolOutput>> execute(const json::Value& args,
                                                const tools::ToolContext& ctx) const override;

 private:
  std::string name_;
  Behaviour behaviour_;
  Body body_;
  std::shared_ptr<Journal> journal_;
};

class FakeChecker : public permissions::PermissionChecker {
 public:
  FakeChecker(permissions::PermissionDecision decision, std::shared_ptr<Journal> journal);
  permissions::PermissionDecision check(std::string_view tool_name, const json::Value& args) const override;

 private:
  permissions::PermissionDecision decision_;
  std::shared_ptr<Journal> journal_;
};

}  // namespace qavo::testing
