// The session record's JSON form: what a save writes, what the reader
// accepts and fills in, and what it refuses.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "store/session_data.hpp"

namespace qavo::testing {
namespace {

using store::SessionData;

// The keys of a record as a save builds it: the three absent optionals left
// out, the nulls written, the floats in their shortest form.
constexpr const char* kSavedRecord =
    R"({"id":"s","config":{"name":"","workspace":"/ws","system_prompt":"sys","max_context_length":200000,)"
    R"("auto_compact":false,"auto_compact_threshold":0.8,"storage_type":"file","planning_enabled":true,)"
    R"("goal_tracking":false},"state":"Active","messages":[],"context_usage":{"used_tokens":0,)"
    R"("max_tokens":200000,"percent":0.0,"turns":0},"total_usage":{"prompt_tokens":0,"completion_tokens":0,)"
    R"("total_tokens":0,"cache_read_tokens":null,"cache_write_tokens":null},"total_cost":0.0,)"
    R"("cost_records":[],"tool_names":[],"thinking_enabled":false,"thinking_budget":null,"created_at":7,)"
    R"("updated_at":7,"tasks":[]})";

// One literal pins both directions: the built record must dump to it, and the record read from it
// must dump to it again. The test sets only the id, workspace, system prompt, planning flag and
// the two times, so the other values in the literal, such as 200000 and "file", are the defaults.
// Changing a default, a key or the key order breaks this test.
TEST(SessionRecord, WritesTheSavedShapeAndReadsItBack) {
  SessionData d{.id = "s",
                .config = {.workspace = "/ws", .system_prompt = "sys", .planning_enabled = true},
                .created_at = 7,
                .updated_at = 7};
  EXPECT_EQ(json::dump(d), kSavedRecord);
  auto back = json::from_text<SessionData>(kSavedRecord);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(json::dump(*back), kSavedRecord);
}

TEST(SessionRecord, EveryFieldSurvivesAndTheApiKeyIsNeverWritten) {
  SessionData d{.id = "full", .state = store::SessionState::Paused, .messages = {llm::Message::user("hi")}};
  // An emplaced optional holds a default-built value, so its key carries a record and the round
  // trip covers it.
  d.config.queue_config.emplace();
  d.config.confirmation_policy.emplace();
  d.config.permission_policy.emplace();
  d.config.security_config.emplace();
  d.config.parent_id = "p";
  // The numbers are chosen to be distinct, not to agree: 5 of 9 tokens is not 0.3. They must come
  // back as stored, not recomputed.
  d.context_usage = {.used_tokens = 5, .max_tokens = 9, .percent = 0.3f, .turns = 2};
  d.total_usage.total_tokens = 30;
  d.total_usage.cache_read_tokens = 4;
  d.total_cost = 0.06;
  d.model_name = "m";
  d.cost_records.resize(1);
  d.cost_records[0].model = "m";
  d.cost_records[0].total_tokens = 30;
  d.cost_records[0].cost_usd = 0.06;
  d.tool_names = {"read", "bash"};
  d.thinking_enabled = true;
  d.thinking_budget = 1024;
  // The key has to be set here, or the search for it in the text below would pass without proving
  // anything.
  d.llm_config = store::LlmConfigData{.provider = "openai", .model = "gpt", .api_key = "sk-secret"};
  d.tasks.resize(1);
  d.tasks[0].id = "t1";
  d.tasks[0].content = "ship it";
  d.parent_id = "parent";
  const std::string text = json::dump(d);
  // The closing brace belongs to the match: with base_url directly after model and nothing behind
  // it, no further key can have slipped into this object.
  EXPECT_NE(text.find(R"("llm_config":{"provider":"openai","model":"gpt","base_url":null})"),
            std::string::npos)
      << text;
  // The whole text is searched for the value itself, so the secret would be found under another
  // key name or in another object too.
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  // The percentage is a float and must be written as one. Widened to a double first, 0.3f would
  // come out as about 0.3000000119.
  EXPECT_NE(text.find(R"("percent":0.3,)"), std::string::npos) << text;
  auto back = json::from_text<SessionData>(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // The texts are compared, not the records: d still holds the api key, which back cannot have got
  // from the text.
  EXPECT_EQ(json::dump(*back), text);
  // Equal texts alone would not reveal a field that the writer leaves out, since both dumps would
  // lack it. These checks compare what was read with the values that were set.
  EXPECT_EQ(back->state, store::SessionState::Paused);
  EXPECT_EQ(back->tasks, d.tasks);
  EXPECT_EQ(back->cost_records, d.cost_records);

  // An api_key in a file is read into the record and goes no further.
  auto keyed = json::from_text<store::LlmConfigData>(R"({"provider":"a","model":"b","api_key":"k"})");
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(keyed->api_key, "k");
  EXPECT_FALSE(keyed->base_url.has_value());
  EXPECT_EQ(json::dump(*keyed), R"({"provider":"a","model":"b","base_url":null})");
}

// The ten required keys, with the smallest nested records.
std::string minimal(std::string_view extra = {}) {
  // The braces are left open until after `extra`, which therefore must start with a comma when it
  // is not empty. It lands behind the required keys, so a key repeated in it is the second of its
  // name.
  return std::string(
             R"({"id":"m","config":{"name":"","workspace":"/w","max_context_length":1,)"
             R"("auto_compact":false},"state":"Active","messages":[],"context_usage":{"used_tokens":0,)"
             R"("max_tokens":0,"percent":0.0,"turns":0},"total_usage":{"prompt_tokens":0,)"
             R"("completion_tokens":0,"total_tokens":0},"tool_names":[],"thinking_enabled":false,)"
             R"("created_at":1,"updated_at":2)") +
         std::string(extra) + "}";
}

TEST(SessionRecord, AMinimalRecordTakesTheDefaults) {
  auto d = json::from_text<SessionData>(minimal());
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_EQ(d->total_cost, 0.0);
  EXPECT_TRUE(d->cost_records.empty() && d->tasks.empty());
  EXPECT_FALSE(d->thinking_budget || d->model_name || d->llm_config || d->parent_id);
  EXPECT_FLOAT_EQ(d->config.auto_compact_threshold, 0.8f);
  EXPECT_EQ(d->config.storage_type, StorageBackend::File);
  EXPECT_FALSE(d->config.planning_enabled || d->config.goal_tracking);
  EXPECT_FALSE(d->config.system_prompt || d->config.queue_config || d->config.permission_policy ||
               d->config.confirmation_policy || d->config.security_config || d->config.parent_id);
  // The key is missing here, while a saved record writes it as null; both read as no value.
  EXPECT_FALSE(d->total_usage.cache_read_tokens.has_value());
}

// Only an absent `error` means that the text must read. An empty string would still demand a
// failure, and would match whatever its message is.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<std::string> error;  // a part of the reader's message; none: it reads
};

TEST(SessionRecord, ReaderCases) {
  // The checks after the loop pick cases 0 and 3 by position, so new cases belong at the end. The
  // counts in the replace calls are exact lengths: 9 removes "id":"m", with its comma, 14 covers
  // "created_at":1 and 13 covers "messages":[]. Texts such as {"state":"active"} lack most
  // required keys, yet the bad value is what gets reported: the reader stops there, before it can
  // miss the others.
  const std::vector<ReadCase> cases = {
      {"todos read as tasks", minimal(R"(,"todos":[{"id":"t","description":"d","status":"pending"}])"), {}},
      {"tasks and todos", minimal(R"(,"tasks":[],"todos":[])"), "duplicate field `tasks`"},
      {"id twice", minimal(R"(,"id":"again")"), "duplicate field `id`"},
      {"nulls read as absent",
       minimal(R"(,"thinking_budget":null,"llm_config":{"provider":"p","model":"m",)"
               R"("base_url":null})"),
       {}},
      {"unknown keys of every kind", minimal(R"(,"x":{"a":1},"y":[1,2],"z":3)"), {}},
      {"state in lower case", R"({"state":"active"})", "unknown variant `active`"},
      {"llm_config without model", minimal(R"(,"llm_config":{"provider":"p"})"), "missing field `model`"},
      {"no id", minimal().replace(1, 9, ""), "missing field `id`"},
      {"config as text", R"({"id":"x","config":"c"})", "struct SessionConfig"},
      {"negative context length", R"({"id":"x","config":{"max_context_length":-1}})", "invalid value"},
      {"fractional context length", R"({"id":"x","config":{"max_context_length":1.5}})", "invalid type"},
      {"created_at as text", minimal().replace(minimal().find("\"created_at\":1"), 14, R"("created_at":"1")"),
       "invalid type"},
      {"null messages", minimal().replace(minimal().find("\"messages\":[]"), 13, R"("messages":null)"),
       "invalid type"},
      {"unknown storage type", R"({"id":"x","config":{"storage_type":"disk"}})", "unknown variant `disk`"},
      {"a text in place of the record", R"("s")", "struct SessionData"},
  };
  for (const auto& c : cases) {
    auto d = json::from_text<SessionData>(c.text);
    if (!c.error) {
      // The error is streamed only if the expectation fails, so it is not touched when there is a
      // value.
      EXPECT_TRUE(d.has_value()) << c.name << ": " << d.error().to_string();
      continue;
    }
    // This has to end the test, because the lines below take the error, which a successful read
    // does not have.
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_NE(d.error().to_string().find(*c.error), std::string::npos)
        << c.name << ": " << d.error().to_string();
    // Each refusal must also give a position, even one for a missing field, which has no text of
    // its own to point at.
    EXPECT_NE(d.error().to_string().find(" at line "), std::string::npos) << c.name;
  }

  // What the accepted ones read.
  auto todos = *json::from_text<SessionData>(cases[0].text);
  ASSERT_EQ(todos.tasks.size(), 1u);
  // The older key's entry gives its text as "description"; it arrives in `content`.
  EXPECT_EQ(todos.tasks[0].content, "d");
  EXPECT_NE(json::dump(todos).find(R"("tasks":[{"id":"t")"), std::string::npos);  // never "todos"
  auto nulls = *json::from_text<SessionData>(cases[3].text);
  EXPECT_FALSE(nulls.thinking_budget.has_value());
  EXPECT_FALSE(nulls.llm_config->base_url.has_value());
  std::string paused = minimal();
  // The 8 characters are Active with both its quotes.
  paused.replace(paused.find("\"Active\""), 8, "\"Paused\"");
  EXPECT_EQ(json::from_text<SessionData>(paused)->state, store::SessionState::Paused);
}

// A history with every kind of block and of reasoning, texts that need
// escapes, invalid UTF-8, nulls and empty containers: the text written
// straight from the messages is the tree's text, byte for byte.
TEST(SessionRecord, DirectTextEqualsTheTreesText) {
  using llm::ContentBlock;
  using llm::ThinkingBlock;
  using llm::ToolResultContent;
  const llm::ImageSource png{"base64", "image/png", "iVBORw0KGgo="};
  SessionData d{.id = "s\"1\"",
                .config = {.workspace = "/ws"},
                .model_name = "m",
                .thinking_budget = 1024,
                .parent_id = "p"};
  d.tasks.push_back(
      {.id = "t1", .content = "plan", .tool = "bash", .dependencies = {"t0"}, .success_criteria = {}});

  // The space after \xfe is needed: a hex escape takes in all the hex digits that follow, and the
  // "e" of "end" is one.
  llm::Message user =
      llm::Message::user("caf\u00e9 \u2014 \U0001F600 \"q\" \\ \t\b\f\r\n\x01\x1f \xff\xfe end");
  user.content.insert(user.content.begin(), ContentBlock::Image{png});
  // The third member is tried in three states: an empty string here, a text in `call`, and none in
  // `results`. Empty and absent must not be confused.
  llm::Message empty{"assistant", {}, ""};
  llm::Message call{"assistant", {}, "reasoning\nover lines"};
  call.content.emplace_back(ContentBlock::Text{""});
  // The keys are deliberately not in alphabetical order, so a writer that orders them differently
  // from the tree is caught.
  call.content.emplace_back(ContentBlock::ToolUse{"c1", "edit",
                                                  json::Value{{"z", nullptr},
                                                              {"a", {1, -2, 3.5, 1e300, true}},
                                                              {"nested", {{"k", "v\u00e9"}}},
                                                              {"e", json::Value::object()},
                                                              {"l", json::Value::array()}}});
  call.content.emplace_back(ContentBlock::ToolUse{"c2", "noop", nullptr});
  call.thinking = {ThinkingBlock::Thinking{"let me think", ""}, ThinkingBlock::Redacted{"opaque=="}};
  llm::Message results{"user", {}, std::nullopt};
  // The four results cover a text, an empty text, a list of parts and an empty list, with the flag
  // true, absent and false.
  results.content.emplace_back(ContentBlock::ToolResult{"c1", std::string("done\n"), true});
  results.content.emplace_back(ContentBlock::ToolResult{"c2", std::string(), std::nullopt});
  results.content.emplace_back(ContentBlock::ToolResult{
      "c3",
      llm::ToolResultContentField::Parts{ToolResultContent::Text{"shot"}, ToolResultContent::Image{png}},
      false});
  results.content.emplace_back(ContentBlock::ToolResult{"c4", llm::ToolResultContentField::Parts{}, false});
  d.messages = {user, empty, call, results};

  EXPECT_EQ(store::pretty_text(d), json::pretty(d));
  // An empty list is a case of its own for a writer that lays out the messages itself.
  d.messages.clear();
  EXPECT_EQ(store::pretty_text(d), json::pretty(d));
}

// Order and duplicates are kept: read, bash, read stays three names, neither sorted nor merged.
TEST(SessionRecord, ToolNamesFollowTheDefinitions) {
  EXPECT_TRUE(SessionData::tool_names_from_definitions({}).empty());
  std::vector<llm::ToolDefinition> defs(3);
  defs[0].name = "read";
  defs[1].name = "bash";
  defs[2].name = "read";
  EXPECT_EQ(SessionData::tool_names_from_definitions(defs),
            (std::vector<std::string>{"read", "bash", "read"}));
}

}  // namespace
}  // namespace qavo::testing
