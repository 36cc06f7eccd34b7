#include "security/default_security_provider.hpp"

#include <array>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/ids/sha256.hpp"
#include "platform/text/utf8.hpp"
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

// A key's body after "sk-" or "pk_", taken whole: 20 or more letters,
// digits, "-" and "_" (keys that put a kind and a version before the secret,
// or whose secret is base64url, hold both) with a digit and a capital letter
// in it, as random text has; or 20 or more letters and digits. Hyphenated
// and snake-case names ("sk-learn-model-selection-tools",
// "pk_orders_2024_customer_index") are thus no keys.
constexpr std::string_view kApiKey =
    R"(\b(?:sk|pk)[-_](?:(?=[a-zA-Z0-9_-]*[0-9])(?=[a-zA-Z0-9_-]*[A-Z])[a-zA-Z0-9_-]{20,}|[a-zA-Z0-9]{20,})\b)";

// "phone" has no leading word boundary, so it matches the tail of any longer
// digit run; it comes after every other pattern so that a card number, key or
// token is claimed whole by its own pattern before a phone match can split it.
constexpr std::array<BuiltinPattern, 8> kBuiltins{{
    {"ssn", R"(\b\d{3}-\d{2}-\d{4}\b)", "REDACTED:SSN", true},
    {"email", R"(\b[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}\b)", "REDACTED:EMAIL"},
    {"api_key", kApiKey, "REDACTED:API_KEY"},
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

// Held text beyond this is released even where a match may still continue:
// a stream that never settles (one endless word) must not be held whole. Far
// longer than any secret the patterns describe.
constexpr std::size_t kMaxHeldBytes = 16 * 1024;

// The offset `chars` characters before `end` (0 when there are fewer).
std::size_t chars_before(std::string_view text, std::size_t end, std::size_t chars) {
  std::size_t at = end;
  for (std::size_t i = 0; i < chars && at > 0; ++i) {
    --at;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  }
  return at;
}

// One pattern over a streamed text, as replace_all would run over the whole.
// It releases what lies before the first place where a match may still
// continue, and keeps the characters before that place which a resumed
// search looks back at.
class PatternStage {
 public:
  explicit PatternStage(const SensitivePattern& pattern)
      : pattern_(pattern),
        label_("[" + pattern.replacement + "]"),
        context_(pattern.pattern.max_lookbehind()) {}

  // `last`: the text ends here, so whatever is held is settled as it stands.
  std::string push(std::string_view piece, bool last) {
    text_.append(piece);
    std::string out;
    std::size_t settled = settle(out, last);
    if (!last && text_.size() - settled > kMaxHeldBytes) settled = settle(out, true);
    if (last) {
      text_.clear();
      held_ = 0;
      last_end_.reset();
      return out;
    }
    const std::size_t keep = chars_before(text_, settled, context_);
    text_.erase(0, keep);
    held_ = settled - keep;
    if (last_end_) last_end_ = *last_end_ >= keep ? std::optional(*last_end_ - keep) : std::nullopt;
    return out;
  }

 private:
  // Appends the held text up to the settled place, matches replaced, and
  // gives that place. The loop is find_all's, resumable.
  std::size_t settle(std::string& out, bool complete) {
    std::size_t pos = held_;
    std::size_t copied = held_;
    std::size_t settled = text_.size();
    while (pos <= text_.size()) {
      auto found = next(pos, complete);
      if (!found) {
        trace::warn("Security pattern '{}' failed on a streamed output: {}", pattern_.name,
                    found.error().to_string());
        break;
      }
      if (found->pending_from) {
        settled = *found->pending_from;
        break;
      }
      if (!found->match) break;
      const text::Match& m = *found->match;
      if (m.start() == m.end() && last_end_ == m.start()) {
        if (pos >= text_.size()) break;
        pos += text::decode_at(text_, pos).length;
        continue;
      }
      out.append(text_, copied, m.start() - copied);
      out.append(pattern_.pattern.expand(m, label_));
      copied = m.end();
      last_end_ = m.end();
      pos = m.end();
    }
    out.append(text_, copied, settled - copied);
    held_ = settled;
    return settled;
  }

  Expected<text::Regex::PartialFind> next(std::size_t pos, bool complete) const {
    if (!complete) return pattern_.pattern.find_partial(text_, pos);
    auto found = pattern_.pattern.find(text_, pos);
    if (!found) return std::unexpected(std::move(found).error());
    return text::Regex::PartialFind{std::move(*found), std::nullopt};
  }

  const SensitivePattern& pattern_;  // the provider's, kept by the stream
  const std::string label_;
  const std::size_t context_;
  std::string text_;                     // the kept characters before held_, then the held text
  std::size_t held_ = 0;                 // where the held text begins in text_
  std::optional<std::size_t> last_end_;  // where the last match ended, in text_
};

// The patterns one after the other, each on what the previous ones released.
class PatternStream final : public OutputStream {
 public:
  explicit PatternStream(std::shared_ptr<const DefaultSecurityProvider> provider)
      : provider_(std::move(provider)) {
    stages_.reserve(provider_->patterns().size());
    for (const SensitivePattern& p : provider_->patterns()) stages_.emplace_back(p);
  }
  std::string push(std::string_view piece) override { return run(std::string(piece), false); }
  std::string finish() override { return run({}, true); }

 private:
  std::string run(std::string text, bool last) {
    for (PatternStage& stage : stages_) text = stage.push(text, last);
    return text;
  }
  const std::shared_ptr<const DefaultSecurityProvider> provider_;  // keeps the patterns the stages read
  std::vector<PatternStage> stages_;
};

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

std::unique_ptr<OutputStream> DefaultSecurityProvider::sanitize_stream() {
  if (!config_.enable_output_sanitizer) return open_output_stream(nullptr);
  return std::make_unique<PatternStream>(shared_from_this());
}

void DefaultSecurityProvider::wipe() { taint_registry_.write()->clear(); }

std::set<std::string, std::less<>> DefaultSecurityProvider::taint_entries() const {
  return *taint_registry_.read();
}

}  // namespace qavo::security
