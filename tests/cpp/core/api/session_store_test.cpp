// The in-memory session store: whole copies in and out, exact ids.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/runtime/runtime.hpp"
#include "session/session_store.hpp"

namespace qavo::testing {
namespace {

TEST(MemorySessionStore, CopiesInAndOutWithExactIds) {
  session::MemorySessionStore store;
  EXPECT_EQ(store.backend_name(), "memory");
  EXPECT_TRUE(rt::block_on(store.health_check()).has_value());
  EXPECT_FALSE(rt::block_on(store.load("a/b"))->has_value());

  session::SessionData d{.id = "a/b", .workspace = "/ws", .messages = {llm::Message::user("one")}};
  ASSERT_TRUE(rt::block_on(store.save(d)).has_value());
  d.messages.push_back(llm::Message::user("changed after save"));
  auto loaded = rt::block_on(store.load("a/b"));
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->messages.size(), 1u);
  (*loaded)->messages.clear();  // the caller's copy, not the stored one
  EXPECT_EQ((*rt::block_on(store.load("a/b")))->messages.size(), 1u);

  EXPECT_TRUE(rt::block_on(store.exists("a/b")));
  EXPECT_FALSE(rt::block_on(store.exists("a_b")));  // no sanitising
  ASSERT_TRUE(rt::block_on(store.save({.id = "", .workspace = "/other"})).has_value());
  auto ids = *rt::block_on(store.list());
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
