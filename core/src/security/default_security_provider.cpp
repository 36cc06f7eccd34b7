#include "security/default_security_provider.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "platform/ids/sha256.hpp"
#include "platform/trace/log.hpp"

namespace qavo::security {
namespace {

struct BuiltinPattern {
  std::string_view name;
  std::string_view pattern;
  std::string_view replacement;
  bool starts_with_digit = false;  // every match begins with \d, "+" or "("
};

// PCRE2 builds no table of possible first characters for a Unicode \d, so a
// pattern that opens with one is tried at every position of the text. This
// lookahead names the possible first characters (ASCII digits, "+", "(" and
// anything beyond ASCII, where the other Unicode digits lie) in a form the
// table can be built from; what matches stays the same.
constexpr std::string_view kDigitStart = R"((?=[0-9+(]|[^\x00-\x7f]))";

// "phone" has no leading word boundary, so it matches the tail of any longer
// digit run; it comes after every other pattern so that a card number, key or
// token is claimed whole by its own pattern before a phone match can split it.
constexpr std::array<BuiltinPattern, 8> kBuiltins{{
    {"ssn", R"(\b\d{3}-\d{2}-\d{4}\b)", "REDACTED:SSN", true},
    {"email", R"(\b[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}\b)", "REDACTED:EMAIL"},
    {"api_key", R"(\b(?:sk|pk)[-_][a-zA-Z0-9]{20,}\b)", "REDACTED:API_KEY"},
    {"credit_card", R"(\b\d{4}[-\s]?\d{4}[-\s]?\d{4}[-\s]?\d{4}\b)", "REDACTED:CC", true},
    {"aws_key", R"(\bAKIA[A-Z0-9]{16}\b)", "REDACTED:AWS_KEY"},
    {"github_token", R"(\bgh[pousr]_[a-zA-Z0-9]{36,}\b)", "REDACTED:GITHUB_TOKEN"},
    {"jwt", R"(\beyJ[a-zA-Z0-9_-]+\.eyJ[a-zA-Z0-9_-]+\.[a-zA-Z0-9_-]+\b)", "REDACTED:JWT"},
    {"phone", R"((?:\+\d{1,3}[-.\s]?)?\(?\d{3}\)?[-.\s]?\d{3}[-.\s]?\d{4}\b)", "REDACTED:PHONE", true},
}};

std::vector<SensitivePattern> build_patterns(const std::vector<PatternSource>& custom) {
  std::vector<SensitivePattern> out;
  out.reserve(kBuiltins.size() + custom.size());
  for (const BuiltinPattern& b : kBuiltins) {
    const std::string source =
        b.starts_with_digit ? std::string(kDigitStart) + std::string(b.pattern) : std::string(b.pattern);
    out.push_back(SensitivePattern::make(std::string(b.name), source, std::string(b.replacement)));
  }
  for (const PatternSource& c : custom) {
    auto re = text::Regex::compile(c.pattern);
    if (!re) {
      trace::warn("Skipping invalid custom security pattern '{}': {}", c.name, re.error().to_string());
      continue;
    }
    out.push_back(SensitivePattern{c.name, std::move(*re), c.replacement});
  }
  return out;
}

}  // namespace

SensitivePattern SensitivePattern::make(std::string name, std::string_view pattern, std::string replacement) {
  auto re = text::Regex::compile(pattern);
  if (!re) throw std::logic_error("Invalid built-in regex pattern");
  return SensitivePattern{std::move(name), std::move(*re), std::move(replacement)};
}

std::shared_ptr<DefaultSecurityProvider> DefaultSecurityProvider::with_config(DefaultSecurityConfig config) {
  return std::shared_ptr<DefaultSecurityProvider>(new DefaultSecurityProvider(std::move(config)));
}

DefaultSecurityProvider::DefaultSecurityProvider(DefaultSecurityConfig config)
    : config_(std::move(config)), patterns_(build_patterns(config_.custom_patterns)) {}

void DefaultSecurityProvider::taint_input(std::string_view text) {
  if (!config_.enable_taint_tracking) return;
  // All matching and hashing happen before the lock, which is taken once.
  std::vector<std::string> entries;
  for (const SensitivePattern& p : patterns_) {
    auto matches = p.pattern.find_all(text);
    if (!matches) {
      trace::warn("Security pattern '{}' failed on a prompt: {}", p.name, matches.error().to_string());
      continue;
    }
    for (const text::Match& m : *matches) entries.push_back(p.name + ":" + ids::sha256_hex(m.str()));
  }
  if (entries.empty()) return;
  auto registry = taint_registry_.write();
  for (std::string& e : entries) registry->insert(std::move(e));
}

std::string DefaultSecurityProvider::sanitize_output(std::string_view text) {
  std::string out(text);
  if (!config_.enable_output_sanitizer) return out;
  // Each pattern runs on what the previous ones left, labels included.
  for (const SensitivePattern& p : patterns_) {
    auto replaced = p.pattern.replace_all(out, "[" + p.replacement + "]");
    if (!replaced) {
      trace::warn("Security pattern '{}' failed on an output: {}", p.name, replaced.error().to_string());
      continue;
    }
    out = std::move(*replaced);
  }
  return out;
}

void DefaultSecurityProvider::wipe() { taint_registry_.write()->clear(); }

std::set<std::string, std::less<>> DefaultSecurityProvider::taint_entries() const {
  return *taint_registry_.read();
}

}  // namespace qavo::security
