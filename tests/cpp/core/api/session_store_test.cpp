// The in-memory session store: whole copies in and out, exact ids.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "session/session_store.hpp"

namespace qavo::testing {
namespace {

// Checks the session record's JSON form and the memory store's copy semantics. The first test
// fills a record, dumps it, reads it back and compares the whole, then feeds hand-written JSON
// with keys missing or renamed. The second drives one store through save, load, list and remove;
// rt::block_on finishes each task before the next line, so every check depends on the state left
// by the calls above it.
TEST(SessionRecord, UsageCostAndTasksRoundTripAndOldRecordsStillRead) {
  session::SessionData d{.id = "s1", .workspace = "/ws", .messages = {llm::Message::user("hi")}};
  d.total_usage.prompt_tokens = 30;
  d.total_usage.total_tokens = 30;
  d.total_usage.cache_read_tokens = 4;
  d.total_cost = 0.06;
  d.cost_records.resize(1);
  d.cost_records[0].model = "m";
  d.cost_records[0].total_tokens = 30;
  d.cost_records[0].cost_usd = 0.06;
  d.created_at = 1;
  d.updated_at = 2;
  d.tasks.resize(1);
  d.tasks[0].id = "t1";
  d.tasks[0].content = "ship it";
  const std::string text = json::dump(d);
  // The flat workspace member is written nested under "config". The prefix also pins key order,
  // which a round trip alone would not catch.
  EXPECT_TRUE(text.starts_with(R"({"id":"s1","config":{"workspace":"/ws"},"messages":)")) << text;
  auto back = json::from_text<session::SessionData>(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, d);

  // Written before usage, cost and tasks were kept; tasks also come as "todos".
  auto old = json::from_text<session::SessionData>(
      R"({"id":"s0","config":{"workspace":"/w"},"messages":[],"created_at":5,"updated_at":6})");
  // Absent usage, cost and task keys read as defaults instead of failing the parse.
  ASSERT_TRUE(old.has_value()) << old.error().to_string();
  EXPECT_EQ(old->total_usage, llm::TokenUsage{});
  EXPECT_EQ(old->total_cost, 0.0);
  EXPECT_TRUE(old->cost_records.empty() && old->tasks.empty());
  auto todos = json::from_text<session::SessionData>(
      R"({"id":"s0","config":{"workspace":"/w"},"messages":[],"created_at":5,"updated_at":6,)"
      R"("todos":[{"id":"t","description":"d","status":"pending"}]})");
  ASSERT_TRUE(todos.has_value()) << todos.error().to_string();
  ASSERT_EQ(todos->tasks.size(), 1u);
  // The older "description" key lands in content, here "d".
  EXPECT_EQ(todos->tasks[0].content, "d");
  // "config" has no such default: without it the read fails.
  EXPECT_FALSE(
      json::from_text<session::SessionData>(R"({"id":"s0","messages":[],"created_at":5,"updated_at":6})"));
}

TEST(MemorySessionStore, CopiesInAndOutWithExactIds) {
  session::MemorySessionStore store;
  EXPECT_EQ(store.backend_name(), "memory");
  EXPECT_TRUE(rt::block_on(store.health_check()).has_value());
  // An unknown id is no error: the outer result holds a value and the optional inside it is empty.
  // The arrow reaches through the first layer, so has_value() here asks about the record.
  EXPECT_FALSE(rt::block_on(store.load("a/b"))->has_value());

  session::SessionData d{.id = "a/b", .workspace = "/ws", .messages = {llm::Message::user("one")}};
  ASSERT_TRUE(rt::block_on(store.save(d)).has_value());
  // Grows the local record to two messages; the load must still give one.
  d.messages.push_back(llm::Message::user("changed after save"));
  auto loaded = rt::block_on(store.load("a/b"));
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->messages.size(), 1u);
  (*loaded)->messages.clear();  // the caller's copy, not the stored one
  EXPECT_EQ((*rt::block_on(store.load("a/b")))->messages.size(), 1u);

  EXPECT_TRUE(rt::block_on(store.exists("a/b")));
  EXPECT_FALSE(rt::block_on(store.exists("a_b")));  // no sanitising
  // An empty id is a key like any other, and list() returns it.
  ASSERT_TRUE(rt::block_on(store.save({.id = "", .workspace = "/other"})).has_value());
  auto ids = *rt::block_on(store.list());
  // Sorted so that the comparison does not depend on the order list() gives.
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"", "a/b"}));

  // Saving again replaces; removing twice succeeds both times.
  ASSERT_TRUE(rt::block_on(store.save({.id = "a/b", .workspace = "/new"})).has_value());
  EXPECT_EQ((*rt::block_on(store.load("a/b")))->workspace, "/new");
  EXPECT_TRUE(rt::block_on(store.remove("a/b")).has_value());
  EXPECT_TRUE(rt::block_on(store.remove("a/b")).has_value());
  EXPECT_FALSE(rt::block_on(store.exists("a/b")));
}

}  // namespace
}  // namespace qavo::testing
