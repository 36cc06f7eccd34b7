#pragma once
// The default security provider: a fixed table of sensitive-data patterns,
// then the caller's own. Prompts are recorded as "<pattern>:<sha256 hex>"
// entries (never the matched text); outputs come back with each match
// replaced by "[<label>]", whole or as they stream. Safe to share between
// threads.
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lock.hpp"
#include "platform/text/regex.hpp"
#include "security/security_provider.hpp"

namespace qavo::security {

// One redaction pattern; immutable once built.
struct SensitivePattern {
  std::string name;         // prefixes the taint entries of its matches
  text::Regex pattern;      // keeps its source text
  std::string replacement;  // the label; a template ("$1", "${name}", "$$")

  // For constant expressions only: one that does not compile is a defect.
  static SensitivePattern make(std::string name, std::string_view pattern, std::string replacement);
};

// A caller's pattern as text; it is compiled when the provider is built.
struct PatternSource {
  std::string name;
  std::string pattern;
  std::string replacement;
};

struct DefaultSecurityConfig {
  std::vector<PatternSource> custom_patterns;  // applied after the built-in table, in order
  bool enable_taint_tracking = true;
  bool enable_output_sanitizer = true;
};

class DefaultSecurityProvider final : public SecurityProvider,
                                      public std::enable_shared_from_this<DefaultSecurityProvider> {
 public:
  // Never fails: a custom pattern that does not compile is left out with a warning.
  static std::shared_ptr<DefaultSecurityProvider> with_config(DefaultSecurityConfig config);

  void taint_input(std::string_view text) override;
  std::string sanitize_output(std::string_view text) override;
  // Holds back only the text from where a match may still continue (at most
  // 16 KiB of it), so the redacted stream joins to sanitize_output's text.
  std::unique_ptr<OutputStream> sanitize_stream() override;
  void wipe() override;
  void register_hooks() override {}
  void teardown() override {}

  const DefaultSecurityConfig& config() const { return config_; }
  // The built-in patterns, then every custom one that compiled.
  const std::vector<SensitivePattern>& patterns() const { return patterns_; }
  // A copy of the recorded entries; nothing in the system reads them.
  std::set<std::string, std::less<>> taint_entries() const;

 private:
  explicit DefaultSecurityProvider(DefaultSecurityConfig config);

  DefaultSecurityConfig config_;
  std::vector<SensitivePattern> patterns_;
  RwLock<std::set<std::string, std::less<>>> taint_registry_;
};

}  // namespace qavo::security
