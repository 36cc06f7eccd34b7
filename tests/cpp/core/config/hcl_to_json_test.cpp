#include "config/hcl_to_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hcl/parse.hpp"
#include "platform/json/node.hpp"
#include "platform/json/write.hpp"
#include "platform/trace/capture.hpp"
#include "support/env_guard.hpp"

namespace qavo {
namespace {

json::Value convert(const std::string& text, std::vector<std::string>* env_values = nullptr) {
  auto body = hcl::parse(text);
  EXPECT_TRUE(body.has_value()) << (body ? "" : body.error().to_string());
  if (!body) return nullptr;
  return hcl_body_to_json_inner(*body, false, env_values);
}

json::Value value_of(const std::string& text) { return *json::parse(text); }

TEST(SnakeToCamel, ConvertsKeys) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"max_tool_rounds", "maxToolRounds"},
      {"maxToolRounds", "maxToolRounds"},
      {"_leading", "Leading"},
      {"a__b", "aB"},
      {"trailing_", "trailing"},
      {"__", ""},
      {"", ""},
      {"v_2", "v2"},
      {"a_-b", "a-b"},
      {"x_é", "xÉ"},
      {"x_ß", "xSS"},  // full upper-casing: one character may become two
      {"Keep_CAPS", "KeepCAPS"},
  };
  for (const Case& c : cases) EXPECT_EQ(snake_to_camel(c.in), c.out) << c.in;
}

TEST(HclExprToJson, ConvertsEachExpressionForm) {
  test::ScopedEnv set("QAVO_TEST_SET", "from-env");
  test::ScopedEnv unset("QAVO_TEST_UNSET", std::nullopt);
  struct Case {
    const char* expr;
    const char* json;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"42", "42"},
      {"-5", "-5"},
      {"1.5", "1.5"},
      {"1e3", "1000"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9.223372036854776e18"},  // beyond the signed range: floating point
      {"1e400", "null"},                                // not finite
      {R"("text")", R"("text")"},
      {R"("a\nb")", R"("a\nb")"},
      {R"([1, "a", [true]])", R"([1, "a", [true]])"},
      {R"({ a = 1, "b-c" = 2, api_key = 3 })", R"({"a": 1, "b-c": 2, "api_key": 3})"},
      {"{ (k) = 1 }", R"x({"(k)": 1})x"},
      {"{ a = 1, a = 2 }", R"({"a": 2})"},
      {R"("Bearer ${var.token}")", R"("Bearer ${var.token}")"},
      {"<<EOF\nline one\n${x}\nEOF\n", R"("line one\n${x}\n")"},
      {"var.region", R"("var.region")"},
      {"region", R"("region")"},
      {"list[0]", R"("list[0]")"},
      {"(1)", R"x("(1)")x"},
      {"a ? b : c", R"("a ? b : c")"},
      {"1 + 2", R"("1 + 2")"},
      {"!x", R"("!x")"},
      {"[for s in list : upper(s)]", R"("[for s in list : upper(s)]")"},
      {"upper(\"a\")", R"x("upper()")x"},
      {R"(env("QAVO_TEST_SET"))", R"("from-env")"},
      {R"(env("QAVO_TEST_SET", "ignored"))", R"("from-env")"},
      {R"(env("QAVO_TEST_UNSET"))", "null"},
      {"env()", "null"},
      {"env(5)", "null"},
      {R"(env("${x}"))", "null"},  // a template is not a plain string
  };
  for (const Case& c : cases) {
    const json::Value got = convert(std::string("v = ") + c.expr + "\n");
    ASSERT_TRUE(got.contains("v")) << c.expr;
    EXPECT_EQ(got.at("v"), value_of(c.json)) << c.expr << " gave " << json::dump(got);
  }
}

TEST(HclExprToJson, LogsWhatItCannotEvaluate) {
  test::ScopedEnv unset("QAVO_TEST_UNSET", std::nullopt);
  test::ScopedEnv secret("QAVO_TEST_SECRET", "sk-do-not-log");
  trace::CaptureSink logs;
  std::vector<std::string> env_values;
  convert(R"(
a = env()
b = env(5)
c = env("QAVO_TEST_UNSET")
d = upper("x")
e = env("QAVO_TEST_SECRET")
)",
          &env_values);
  struct Expected {
    trace::Level level;
    const char* message;
  };
  const Expected expected[] = {
      {trace::Level::Warn, "env() called with no arguments"},
      {trace::Level::Warn, "env() expects a string argument, got: 5"},
      {trace::Level::Debug, R"(env("QAVO_TEST_UNSET") is not set, returning null)"},
      {trace::Level::Warn, "Unsupported HCL function: upper()"},
  };
  for (const Expected& e : expected) {
    const auto found = logs.find(e.message);
    ASSERT_EQ(found.size(), 1u) << e.message;
    EXPECT_EQ(found[0].level, e.level) << e.message;
  }
  for (const trace::LogRecord& r : logs.records())
    EXPECT_EQ(r.message.find("sk-do-not-log"), std::string::npos);
  EXPECT_EQ(env_values, std::vector<std::string>{"sk-do-not-log"});
}

TEST(HclExprToJson, EnvValueThatIsNotUtf8IsNull) {
  test::ScopedEnv bad("QAVO_TEST_BAD_UTF8", "\xff\xfe");
  EXPECT_TRUE(convert(R"(v = env("QAVO_TEST_BAD_UTF8"))")["v"].is_null());
}

TEST(HclBodyToJson, ConvertsBodies) {
  struct Case {
    const char* name;
    const char* hcl;
    const char* json;
  };
  const Case cases[] = {
      {"empty text", "", "{}"},
      {"attribute keys become camelCase", "max_tool_rounds = 3\napi_key = \"k\"",
       R"({"maxToolRounds": 3, "apiKey": "k"})"},
      {"an attribute given twice keeps the second", "a = 1\na = 2", R"({"a": 2})"},
      {"one providers block is a list of one", "providers {\n name = \"a\"\n}",
       R"({"providers": [{"name": "a"}]})"},
      {"providers blocks in source order", "providers {\n name = \"b\"\n}\nproviders {\n name = \"a\"\n}",
       R"({"providers": [{"name": "b"}, {"name": "a"}]})"},
      {"models blocks nest as lists", "providers {\n models {\n id = \"m\"\n }\n}",
       R"({"providers": [{"models": [{"id": "m"}]}]})"},
      {"an attribute list and blocks combine, attribute first",
       "providers {\n name = \"block\"\n}\nproviders = [{ name = \"attr\" }]",
       R"({"providers": [{"name": "attr"}, {"name": "block"}]})"},
      {"a repeated block under a non-list value is dropped",
       "providers = \"x\"\nproviders {\n name = \"a\"\n}", R"({"providers": "x"})"},
      {"mcp_servers blocks yield mcpServers", "mcp_servers {\n name = \"s\"\n}",
       R"({"mcpServers": [{"name": "s"}]})"},
      {"an mcpServers block is not repeated", "mcpServers {\n name = \"s\"\n}",
       R"({"mcpServers": {"name": "s"}})"},
      {"env and headers blocks keep their keys",
       "env {\n MY_VAR = \"1\"\n my-var = \"2\"\n}\nheaders {\n X_Api_Key = \"3\"\n}",
       R"({"env": {"MY_VAR": "1", "my-var": "2"}, "headers": {"X_Api_Key": "3"}})"},
      {"keep_keys is not inherited", "env {\n inner_block {\n a_b = 1\n }\n}",
       R"({"env": {"inner_block": {"aB": 1}}})"},
      {"keys of other blocks become camelCase", "oauth {\n auth_url = \"u\"\n}",
       R"({"oauth": {"authUrl": "u"}})"},
      {"an env object expression keeps its keys", "env = { MY_VAR = \"1\" }", R"({"env": {"MY_VAR": "1"}})"},
      {"a block replaces an attribute of its key", "memory = 5\nmemory {\n max_working = 1\n}",
       R"({"memory": {"maxWorking": 1}})"},
      {"a later block replaces an earlier one",
       "memory {\n max_working = 1\n}\nmemory {\n max_short_term = 2\n}",
       R"({"memory": {"maxShortTerm": 2}})"},
      {"labels are ignored", "mcp_servers \"fs\" {\n name = \"s\"\n}", R"({"mcpServers": [{"name": "s"}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(convert(c.hcl), value_of(c.json)) << c.name;
}

TEST(HclBodyToJson, WarnsWhenAValueIsReplacedOrDropped) {
  struct Case {
    const char* hcl;
    const char* warning;
  };
  const Case cases[] = {
      {"a = 1\na = 2", "Configuration key `a` given more than once; the last value is kept"},
      {"v = { k = 1, k = 2 }", "Configuration key `k` given more than once; the last value is kept"},
      {"providers = \"x\"\nproviders {\n name = \"a\"\n}",
       "A `providers` block is dropped: `providers` already holds a value that is not a list"},
      {"mcp_servers \"fs\" {\n name = \"s\"\n}", "Labels of the `mcp_servers` block are ignored"},
  };
  for (const Case& c : cases) {
    trace::CaptureSink logs;
    convert(c.hcl);
    const auto found = logs.find(c.warning);
    ASSERT_EQ(found.size(), 1u) << c.hcl;
    EXPECT_EQ(found[0].level, trace::Level::Warn);
  }
}

// The variables the conversion reads under one top-level key: the ones it
// evaluates, wherever they sit below it, whether they are set or not.
TEST(EnvNamesUnder, NamesTheVariablesTheConversionReadsThere) {
  struct Case {
    const char* label;
    const char* text;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"blocks and nested blocks",
       "providers {\n  api_key = env(\"A_KEY\")\n  models {\n    api_key = env(\"B_KEY\")\n  }\n}\n"
       "providers {\n  base_url = env(\"A_KEY\")\n}\n",
       {"A_KEY", "B_KEY"}},
      {"an attribute's arrays and objects",
       "providers = [{ api_key = env(\"C_KEY\"), h = [env(\"D\")] }]\n",
       {"C_KEY", "D"}},
      {"other keys are not looked at",
       "default_model = env(\"M\")\nmcp_servers {\n  env { T = env(\"TOKEN\") }\n}\n",
       {}},
      {"what the conversion leaves as text",
       "providers {\n  a = \"${env(\"IN_TEMPLATE\")}\"\n  b = upper(env(\"IN_CALL\"))\n  c = env(NAME)\n}\n",
       {}},
  };
  for (const auto& c : cases) {
    auto body = hcl::parse(c.text);
    ASSERT_TRUE(body.has_value()) << c.label << ": " << body.error().to_string();
    EXPECT_EQ(env_names_under(*body, "providers"), c.names) << c.label;
  }
}

}  // namespace
}  // namespace qavo
