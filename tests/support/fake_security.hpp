#pragma once
// The security provider of the core's tests: replaces each of its secrets
// with "[REDACTED]" (or rewrites a text as the test says), records what it
// was asked to taint, and notes "sanitize {text}" in the journal when it has
// one. Extend it (a subclass, a rewrite) rather than writing another.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "security/security_provider.hpp"
#include "support/fake_tool.hpp"

namespace qavo::testing {

class FakeSecurity : public security::SecurityProvider {
 public:
  using Rewrite = std::function<std::string(std::string_view)>;

  // Every occurrence of each secret becomes "[REDACTED]".
  explicit FakeSecurity(std::vector<std::string> secrets = {"secret"});
  // Each text sanitized becomes rewrite(text).
  static std::shared_ptr<FakeSecurity> rewriting(Rewrite rewrite);
  // Each text sanitized comes back as it was.
  static std::shared_ptr<FakeSecurity> passing();

  void taint_input(std::string_view text) override;
  std::string sanitize_output(std::string_view text) override;
  void wipe() override {}
  void register_hooks() override {}
  void teardown() override {}

  std::mutex mu;                     // guards tainted
  std::vector<std::string> tainted;  // the texts taint_input was given, in order
  std::shared_ptr<Journal> journal;

 private:
  Rewrite rewrite_;
};

}  // namespace qavo::testing
