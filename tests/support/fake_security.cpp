/*
 * Turns each text into its sanitized form through one stored function, built by the constructor
 * from a list of secrets or supplied by a factory.
 */
#include "support/fake_security.hpp"

#include <utility>

namespace qavo::testing {

FakeSecurity::FakeSecurity(std::vector<std::string> secrets)
    : rewrite_([secrets = std::move(secrets)](std::string_view text) {
        std::string out(text);
        constexpr std::string_view kLabel = "[REDACTED]";
        // Secrets are replaced in list order, each in the result of the one before. The search
        // resumes after the inserted label, so a secret such as "RED" cannot match inside its own
        // label for ever.
        for (const std::string& secret : secrets)
          for (auto at = out.find(secret); !secret.empty() && at != std::string::npos;
               at = out.find(secret, at + kLabel.size()))
            out.replace(at, secret.size(), kLabel);
        return out;
      }) {}

std::shared_ptr<FakeSecurity> FakeSecurity::rewriting(Rewrite rewrite) {
  auto out = std::make_shared<FakeSecurity>();
  out->rewrite_ = std::move(rewrite);
  return out;
}

std::shared_ptr<FakeSecurity> FakeSecurity::passing() {
  return rewriting([](std::string_view text) { return std::string(text); });
}

void FakeSecurity::taint_input(std::string_view text) {
  std::lock_guard lock(mu);
  tainted.emplace_back(text);
}

std::string FakeSecurity::sanitize_output(std::string_view text) {
  if (journal) journal->note("sanitize " + std::string(text));
  return rewrite_(text);
}

}  // namespace qavo::testing
