// The default provider: the built-in redaction table, the order in which
// patterns see each other's labels, custom patterns (label templates, invalid
// sources), and the taint registry's digests.
#include "security/default_security_provider.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "api/session_options.hpp"
#include "platform/ids/sha256.hpp"
#include "platform/trace/capture.hpp"

namespace qavo::security {
namespace {

std::shared_ptr<DefaultSecurityProvider> provider(std::vector<PatternSource> custom = {}) {
  return DefaultSecurityProvider::with_config(DefaultSecurityConfig{std::move(custom), true, true});
}

std::string entry(std::string_view name, std::string_view matched) {
  return std::string(name) + ":" + ids::sha256_hex(matched);
}

TEST(DefaultSecurityProvider, RedactsTheBuiltInTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"SSN 123-45-6789 on file", "SSN [REDACTED:SSN] on file"},
      {"call 555-123-4567 now", "call [REDACTED:PHONE] now"},
      {"intl +1.555.123.4567", "intl [REDACTED:PHONE]"},
      {"office (555) 123-4567.", "office [REDACTED:PHONE]."},
      {"card 4111 1111 1111 1111 ok", "card [REDACTED:CC] ok"},
      {"at 1700000000 s", "at [REDACTED:PHONE] s"},
      {"12345678901", "1[REDACTED:PHONE]"},
      {"id a123-45-6789", "id a123-45-6789"},
      {"mail bob.smith+x@mail.example.co.uk, thanks", "mail [REDACTED:EMAIL], thanks"},
      {"key sk-abcdefghijklmnopqrstuvwx end", "key [REDACTED:API_KEY] end"},
      {"key pk_live1234abcd5678efgh9012", "key [REDACTED:API_KEY]"},
      {"short sk-abc", "short sk-abc"},
      {"AKIAIOSFODNN7EXAMPLE", "[REDACTED:AWS_KEY]"},
      {"AKIAIOSFODNN7EXAMPLe", "AKIAIOSFODNN7EXAMPLe"},
      {"token ghp_abcdefghijklmnopqrstuvwxyz0123456789AB", "token [REDACTED:GITHUB_TOKEN]"},
      {"Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_-Az9", "Bearer [REDACTED:JWT]"},
      // \d and \s follow Unicode: Arabic-Indic digits, a no-break space.
      {"\u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669", "[REDACTED:SSN]"},
      {"4111\u00a01111\u00a01111\u00a01111", "[REDACTED:CC]"},
      {"a@b.io and 123-45-6789", "[REDACTED:EMAIL] and [REDACTED:SSN]"},
      {"nothing to see", "nothing to see"},
      {"", ""},
  };
  auto p = provider();
  for (const auto& [in, out] : cases) EXPECT_EQ(p->sanitize_output(in), out) << in;
}

// The telephone pattern has no leading boundary, so it matches the last ten
// digits of any longer run; each of these must still go as one match.
TEST(DefaultSecurityProvider, ReplacesAWholeMatchNotItsTail) {
  const std::pair<const char*, const char*> cases[] = {
      {"4111111111111111", "[REDACTED:CC]"},
      {"AKIA1234567890123456", "[REDACTED:AWS_KEY]"},
      {"sk-abcdefghij1234567890", "[REDACTED:API_KEY]"},
      {"ghp_abcdefghijklmnopqrstuvwxyz1234567890", "[REDACTED:GITHUB_TOKEN]"},
      {"eyJa.eyJb.c1234567890", "[REDACTED:JWT]"},
  };
  auto p = provider();
  for (const auto& [in, out] : cases) EXPECT_EQ(p->sanitize_output(in), out) << in;
}

TEST(DefaultSecurityProvider, TaintRecordsDigestsPerPatternAndMatch) {
  auto p = provider();
  p->taint_input("card 4111111111111111");
  // Every pattern scans the unchanged prompt: the phone tail and the card.
  EXPECT_EQ(p->taint_entries(), (std::set<std::string, std::less<>>{
                                    entry("phone", "1111111111"), entry("credit_card", "4111111111111111")}));

  p->wipe();
  p->taint_input("a 123-45-6789 b");
  p->taint_input("again 123-45-6789");
  EXPECT_EQ(p->taint_entries().size(), 1u);
  p->taint_input("other 987-65-4321");
  EXPECT_EQ(p->taint_entries(),
            (std::set<std::string, std::less<>>{entry("ssn", "123-45-6789"), entry("ssn", "987-65-4321")}));
  for (const std::string& e : p->taint_entries()) EXPECT_EQ(e.find("123-45"), std::string::npos) << e;

  p->taint_input("");
  p->taint_input("nothing sensitive");
  EXPECT_EQ(p->taint_entries().size(), 2u);
  p->wipe();
  EXPECT_TRUE(p->taint_entries().empty());
}

TEST(DefaultSecurityProvider, SwitchesTurnEachOperationOff) {
  const std::string text = "123-45-6789 a@b.io 4111111111111111";
  auto quiet = DefaultSecurityProvider::with_config(DefaultSecurityConfig{{}, false, false});
  quiet->taint_input(text);
  EXPECT_TRUE(quiet->taint_entries().empty());
  EXPECT_EQ(quiet->sanitize_output(text), text);

  auto taint_only = DefaultSecurityProvider::with_config(DefaultSecurityConfig{{}, true, false});
  taint_only->taint_input(text);
  EXPECT_EQ(taint_only->taint_entries().size(), 4u);  // ssn, email, card, phone tail
  EXPECT_EQ(taint_only->sanitize_output(text), text);
}

TEST(DefaultSecurityProvider, CustomPatternsRunAfterTheTableWithTemplates) {
  auto p = provider({
      {"internal", R"(\bproj-(?<code>[a-z]+)\b)", "PROJECT:${code}"},
      {"marker", "REDACTED", "HIDDEN"},
      {"ticket", R"(T-(\d+))", "T$1$9$$"},
  });
  ASSERT_EQ(p->patterns().size(), 11u);
  EXPECT_EQ(p->patterns()[8].name, "internal");
  EXPECT_EQ(p->patterns()[8].pattern.pattern(), R"(\bproj-(?<code>[a-z]+)\b)");
  // "marker" sees the built-in label and the first custom one, and rewrites them.
  EXPECT_EQ(p->sanitize_output("proj-apollo 123-45-6789 T-42"), "[PROJECT:apollo] [[HIDDEN]:SSN] [T42$]");

  p->taint_input("proj-zeus");
  EXPECT_EQ(p->taint_entries(), (std::set<std::string, std::less<>>{entry("internal", "proj-zeus")}));
}

TEST(DefaultSecurityProvider, InvalidCustomPatternsAreSkippedWithAWarning) {
  trace::CaptureSink logs;
  auto p = provider({{"broken", "(unclosed", "X"}, {"ok", "secret", "S"}, {"also_broken", "a{2,1}", "Y"}});
  ASSERT_EQ(p->patterns().size(), 9u);
  EXPECT_EQ(p->patterns().back().name, "ok");
  EXPECT_EQ(p->sanitize_output("a secret (unclosed"), "a [S] (unclosed");

  std::vector<std::string> warnings;
  for (const auto& r : logs.records())
    if (r.level == trace::Level::Warn) warnings.push_back(r.message);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("Skipping invalid custom security pattern 'broken': regex parse error"))
      << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("Skipping invalid custom security pattern 'also_broken': "))
      << warnings[1];
}

TEST(DefaultSecurityProvider, SessionOptionsBuildAFreshDefaultProviderEachTime) {
  auto first = api::SessionOptions{}.with_default_security();
  auto second = api::SessionOptions{}.with_default_security();
  auto* p = dynamic_cast<DefaultSecurityProvider*>(first.security_provider.get());
  ASSERT_NE(p, nullptr);
  EXPECT_NE(first.security_provider, second.security_provider);
  EXPECT_TRUE(p->config().custom_patterns.empty());
  EXPECT_TRUE(p->config().enable_taint_tracking && p->config().enable_output_sanitizer);
  EXPECT_EQ(p->patterns().size(), 8u);
}

// The pieces a stream gives for `pieces`, finish's last.
std::vector<std::string> streamed(SecurityProvider& p, const std::vector<std::string>& pieces) {
  auto stream = p.sanitize_stream();
  std::vector<std::string> out;
  for (const std::string& piece : pieces) out.push_back(stream->push(piece));
  out.push_back(stream->finish());
  return out;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) out += piece;
  return out;
}

// Whatever two pieces a text is cut into, or however finely, the stream
// gives what sanitize_output gives for the whole: a secret split across
// pieces goes as one, and no part of it comes out before the label.
TEST(DefaultSecurityProvider, AStreamCutAnywhereRedactsAsTheWholeText) {
  auto p = provider({
      {"internal", R"(\bproj-(?<code>[a-z]+)\b)", "PROJECT:${code}"},
      {"after_key", R"((?<=key=)\w+)", "KEY"},
  });
  const std::vector<std::string> texts = {
      "key sk-abcdefghijklmnopqrstuvwx end",
      "KEY=sk-ant-api03-Xk3_q9-Zt7Lm2Pv8Rw4-Ny6Hb1Jc5Df0GsAA; sk-learn-model-selection-tools",
      "SSN 123-45-6789 on file, mail bob.smith+x@mail.example.co.uk, thanks",
      "card 4111 1111 1111 1111 ok and call (555) 123-4567.",
      "token ghp_abcdefghijklmnopqrstuvwxyz0123456789AB\nAKIAIOSFODNN7EXAMPLE\n",
      "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_-Az9",
      "12345678901 and 4111111111111111",
      "xproj-apollo proj-zeus; key=hunter2 done",
      "\u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669 \u65e5\u672c",
      "nothing to see here",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string whole = p->sanitize_output(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut)
      ASSERT_EQ(joined(streamed(*p, {text.substr(0, cut), text.substr(cut)})), whole) << "cut at " << cut;
    std::vector<std::string> bytes;
    for (char c : text) bytes.emplace_back(1, c);
    EXPECT_EQ(joined(streamed(*p, bytes)), whole);
  }
}

// Key shapes are redacted whole, their "-" and "_" included, while names
// that merely begin like a key or hold "sk-" inside a word stay.
TEST(DefaultSecurityProvider, KeysRedactWholeAndNamesStay) {
  const std::string body = "Xk3_q9-Zt7Lm2Pv8Rw4-Ny6Hb1Jc5Df0Gs";
  const std::pair<std::string, std::string> cases[] = {
      {"key sk-abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKL end", "key [REDACTED:API_KEY] end"},
      {"key sk-proj-" + body + " end", "key [REDACTED:API_KEY] end"},
      {"key sk-ant-api03-" + body + "-" + body + "AA end", "key [REDACTED:API_KEY] end"},
      {"export KEY=sk-ant-api03-" + body + ";", "export KEY=[REDACTED:API_KEY];"},
      {"sk_live_" + body, "[REDACTED:API_KEY]"},
      {"pk_test_" + body + "\n", "[REDACTED:API_KEY]\n"},
      // Stays: no key prefix at the start of a word, a hyphenated or
      // snake-case name, a prefix with a short body.
      {"see the task-list and a risk-free plan", "see the task-list and a risk-free plan"},
      {"desk-" + body, "desk-" + body},
      {"a kiosk-Xk3q9Zt7Lm2Pv8Rw4Ny6Hb1 b", "a kiosk-Xk3q9Zt7Lm2Pv8Rw4Ny6Hb1 b"},
      {"pip install sk-learn-model-selection-tools", "pip install sk-learn-model-selection-tools"},
      {"ALTER TABLE t DROP pk_orders_2024_customer_index",
       "ALTER TABLE t DROP pk_orders_2024_customer_index"},
      {"sk-ant-api03-X1", "sk-ant-api03-X1"},
  };
  auto p = provider();
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(p->sanitize_output(in), out) << in;
    EXPECT_EQ(joined(streamed(*p, {in.substr(0, in.size() / 2), in.substr(in.size() / 2)})), out) << in;
  }
}

// Only what a match may still continue waits; the rest comes at once, and
// a stream that never settles is released past a bound.
TEST(DefaultSecurityProvider, AStreamHoldsBackOnlyWhatASecretMayContinue) {
  auto p = provider();
  auto stream = p->sanitize_stream();
  EXPECT_EQ(stream->push("All tests pass. "), "All tests pass. ");
  EXPECT_EQ(stream->push("The key is sk-abcdefghij"), "The key is ");
  EXPECT_EQ(stream->push("klmnopqrstuvwx, rotate it.\n"), "[REDACTED:API_KEY], rotate it.\n");
  EXPECT_EQ(stream->push("call 555-123"), "call ");
  EXPECT_EQ(stream->finish(), "555-123");
  // After finish a new text begins.
  EXPECT_EQ(stream->push("sk-abcdefghijklmnopqrstuvwx "), "[REDACTED:API_KEY] ");

  const std::string endless(20 * 1024, 'a');
  auto long_word = p->sanitize_stream();
  EXPECT_FALSE(long_word->push(endless).empty());

  auto quiet = DefaultSecurityProvider::with_config(DefaultSecurityConfig{{}, true, false});
  EXPECT_EQ(streamed(*quiet, {"sk-abcdefghij", "klmnopqrstuvwx"}),
            (std::vector<std::string>{"sk-abcdefghij", "klmnopqrstuvwx", ""}));
}

// A provider that says nothing of its matches' reach is given the whole text.
TEST(SecurityProvider, TheDefaultStreamRedactsTheWholeTextAtTheEnd) {
  class Upper final : public SecurityProvider {
   public:
    void taint_input(std::string_view) override {}
    std::string sanitize_output(std::string_view text) override {
      std::string out(text);
      for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return out;
    }
    void wipe() override {}
    void register_hooks() override {}
    void teardown() override {}
  } upper;
  EXPECT_EQ(streamed(upper, {"a se", "cret"}), (std::vector<std::string>{"", "", "A SECRET"}));
  auto none = open_output_stream(nullptr);
  EXPECT_EQ(none->push("as it comes"), "as it comes");
  EXPECT_EQ(none->finish(), "");
}

}  // namespace
}  // namespace qavo::security
