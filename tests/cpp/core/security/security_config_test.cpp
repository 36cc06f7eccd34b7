// The security settings records as JSON: the written form, reading back,
// the array forms, and the strict reading that makes a session file fail.
#include "security/security_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/json/read.hpp"
#include "platform/json/write.hpp"

namespace qavo::security {
namespace {

// The values are given by position, so they follow the field order of the records. The toggles
// alternate, so that two neighbours exchanged in writing or reading would show. The pattern
// "(unclosed" is not a valid regular expression and must still pass through, since reading the
// settings keeps patterns as text.
const SecurityConfig kFull{
    true,
    {{"ids", "\\d{3}-\\d{2}", SensitivityLevel::HighlySensitive, "national ids"},
     {"broken", "(unclosed", SensitivityLevel::Public, ""}},
    RedactionStrategy::Hash,
    {"example.com", "127.0.0.1"},
    {"rm -rf /"},
    {true, false, true, false},
};

// The pieces join into one line without spaces, exactly as the writer gives it. These are raw
// strings, so the two backslashes before d are the JSON escape for the single one held in kFull.
constexpr const char* kFullText =
    R"({"enabled":true,"classification_rules":[)"
    R"({"name":"ids","pattern":"\\d{3}-\\d{2}","level":"HighlySensitive","description":"national ids"},)"
    R"({"name":"broken","pattern":"(unclosed","level":"Public","description":""}],)"
    R"("redaction_strategy":"Hash","network_whitelist":["example.com","127.0.0.1"],)"
    R"("dangerous_commands":["rm -rf /"],"features":{"output_sanitizer":true,"taint_tracking":false,)"
    R"("tool_interceptor":true,"injection_defense":false}})";

// Comparing the text fixes the field order and the spelling of the names, which a round trip alone
// would miss if writer and reader changed together. The second dump shows that nothing was lost in
// between.
TEST(SecurityConfigJson, WrittenInFieldOrderAndReadBackUnchanged) {
  const std::string text = json::dump(kFull);
  EXPECT_EQ(text, kFullText);
  auto read = json::from_text<SecurityConfig>(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, kFull);
  EXPECT_EQ(json::dump(*read), text);
}

// A record may be an object with its fields in any order, or an array in field order, and the two
// can be mixed at each level. An enum value may be its name or an object with that name as the
// only key and null as its value. An unknown key such as "comment" is skipped.
TEST(SecurityConfigJson, ReadsEveryWellFormedShape) {
  const SecurityConfig empty{false, {}, RedactionStrategy::Hash, {}, {}, {}};
  const std::pair<const char*, SecurityConfig> cases[] = {
      {R"({"comment":"x","features":[false,false,false,false],"dangerous_commands":[],"network_whitelist":[],)"
       R"("redaction_strategy":{"Hash":null},"classification_rules":[],"enabled":false})",
       empty},
      {R"([false,[],"Hash",[],[],{"output_sanitizer":false,"taint_tracking":false,"tool_interceptor":false,)"
       R"("injection_defense":false}])",
       empty},
      {R"([true,[["ids","\\d{3}-\\d{2}","HighlySensitive","national ids"],)"
       R"({"name":"broken","pattern":"(unclosed","level":{"Public":null},"description":""}],)"
       R"("Hash",["example.com","127.0.0.1"],["rm -rf /"],[true,false,true,false]])",
       kFull},
  };
  for (const auto& [text, expected] : cases) {
    auto c = json::from_text<SecurityConfig>(text);
    ASSERT_TRUE(c) << text << "\n" << c.error().to_string();
    EXPECT_EQ(*c, expected) << text;
  }
}

TEST(SecurityConfigJson, RejectsMalformedRecords) {
  const std::string features = R"("features":[true,true,true,true])";
  // Redaction strategy and features are left out here so that a case can add them in the form it
  // tests, or leave features out to get the missing field error.
  const std::string base =
      R"("enabled":true,"classification_rules":[],"network_whitelist":[],"dangerous_commands":[])";
  // Unlike unknown keys, repeated ones are refused. Variant names are matched by case, so "mask"
  // is not "Mask". An array must have exactly as many elements as the record has fields: five or
  // seven fail for the six of SecurityConfig, and three fail for a rule or the toggles. Values are
  // not converted, so 1 is no boolean and "yes" is none either.
  const std::pair<std::string, const char*> cases[] = {
      {"{" + base + R"(,"redaction_strategy":"Mask"})", "missing field `features`"},
      {"{" + base + R"(,"redaction_strategy":"Mask","enabled":false,)" + features + "}",
       "duplicate field `enabled`"},
      {"{" + base + R"(,"redaction_strategy":"mask",)" + features + "}",
       "unknown variant `mask`, expected one of `Mask`, `Remove`, `Hash`"},
      {"{" + base + R"(,"redaction_strategy":{"Mask":null,"Hash":null},)" + features + "}", ""},
      {R"([true,[],"Mask",[],[]])", "invalid length 5, expected struct SecurityConfig with 6 elements"},
      {R"([true,[],"Mask",[],[],[true,true,true,true],1])", ""},
      {R"("settings")", "expected struct SecurityConfig"},
      {"{" + base + R"(,"redaction_strategy":"Mask","features":[true,true,true]})",
       "invalid length 3, expected struct FeatureToggles with 4 elements"},
      {"{" + base + R"(,"redaction_strategy":"Mask","features":true})", "expected struct FeatureToggles"},
      {"{" + base + R"(,"redaction_strategy":"Mask","features":[1,true,true,true]})",
       "invalid type: integer"},
      {R"({"enabled":true,"classification_rules":[["n","p","Normal"]],"network_whitelist":[],)"
       R"("dangerous_commands":[],"redaction_strategy":"Mask",)" +
           features + "}",
       "invalid length 3, expected struct ClassificationRule with 4 elements"},
      {R"({"enabled":true,"classification_rules":[7],"network_whitelist":[],)"
       R"("dangerous_commands":[],"redaction_strategy":"Mask",)" +
           features + "}",
       "expected struct ClassificationRule"},
      {R"({"enabled":true,"classification_rules":[["n","p","critical",""]],"network_whitelist":[],)"
       R"("dangerous_commands":[],"redaction_strategy":"Mask",)" +
           features + "}",
       "unknown variant `critical`, expected one of `Public`, `Normal`, `Sensitive`, `HighlySensitive`, "
       "`Critical`"},
      {R"({"enabled":true,"classification_rules":[],"network_whitelist":[1],)"
       R"("dangerous_commands":[],"redaction_strategy":"Mask",)" +
           features + "}",
       "invalid type: integer"},
      {R"({"enabled":"yes","classification_rules":[],"network_whitelist":[],)"
       R"("dangerous_commands":[],"redaction_strategy":"Mask",)" +
           features + "}",
       "invalid type: string"},
  };
  for (const auto& [text, message] : cases) {
    const auto c = json::from_text<SecurityConfig>(text);
    // This has to stop the test when the text is accepted, because the next check reads the error,
    // which exists only after a failed read.
    ASSERT_FALSE(c) << text;
    // The message is searched for within the full error text, so wording placed around it, such as
    // a position, does not break the case.
    EXPECT_NE(c.error().to_string().find(message), std::string::npos) << text << "\n"
                                                                      << c.error().to_string();
  }
}

}  // namespace
}  // namespace qavo::security
