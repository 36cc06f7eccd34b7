/*
 * Tests the plain data types that carry context and the provider interface that produces them. A
 * ContextQuery goes to a provider, which answers with a ContextResult made of ContextItems, and
 * both result and item render to text with to_xml(). The first tests fix the query defaults and
 * the exact rendered strings; the last one sends queries through a small provider held by a base
 * pointer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/context_provider.hpp"
#include "context/context_query.hpp"
#include "context/context_result.hpp"
#include "platform/runtime/runtime.hpp"

namespace qavo {
namespace {

TEST(ContextQuery, NewQueryHasTheDefaults) {
  const ContextQuery q("find the parser");
  EXPECT_EQ(q.query, "find the parser");
  EXPECT_EQ(q.context_types, std::vector<ContextType>{ContextType::Resource});
  EXPECT_FALSE(q.session_id.has_value());
  EXPECT_TRUE(q.parameters.empty());
  EXPECT_EQ(q.max_results, 10u);
  EXPECT_EQ(q.max_tokens, 4000u);
  EXPECT_TRUE(q.include_metadata);
}

TEST(ContextQuery, WithSessionIdSetsOrReplacesIt) {
  const ContextQuery base = ContextQuery("q").with_session_id("s1");
  EXPECT_EQ(base.session_id, "s1");
  // with_session_id gives back a changed copy, so one base query can serve several sessions.
  const ContextQuery replaced = base.with_session_id("");
  EXPECT_EQ(replaced.session_id, "");  // an empty id is still an id
  EXPECT_EQ(base.session_id, "s1");    // the copy leaves the original alone
  EXPECT_EQ(replaced.query, "q");
}

// Builds an item from the fields that rendering uses; id and metadata keep their defaults.
ContextItem item(std::string content, std::optional<std::string> source = std::nullopt,
                 ContextType type = ContextType::Resource) {
  ContextItem it;
  it.content = std::move(content);
  it.source = std::move(source);
  it.context_type = type;
  return it;
}

// Fills the two fields that must not show up in the rendered text.
ContextItem with_id_and_metadata() {
  ContextItem it = item("c");
  it.id = "id-7";
  it.metadata["score"] = 0.5;
  return it;
}

TEST(ContextItem, RendersAsAContextElement) {
  struct Case {
    const char* name;
    ContextItem item;
    std::string expected;
  };
  // The source attribute depends on presence, not on content: an absent source drops it, while an
  // empty one gives source="". Content sits between two line breaks, so empty content leaves one
  // blank line. Quotes and angle brackets go through unchanged, which means the output is not
  // well-formed XML for every input.
  const std::vector<Case> cases = {
      {"no source", item("hello"), "<context type=\"Resource\">\nhello\n</context>"},
      {"source first", item("x", "mem://1", ContextType::Memory),
       "<context source=\"mem://1\" type=\"Memory\">\nx\n</context>"},
      {"empty source is present", item("x", "", ContextType::Skill),
       "<context source=\"\" type=\"Skill\">\nx\n</context>"},
      {"lines kept", item("a\nb\n\nc"), "<context type=\"Resource\">\na\nb\n\nc\n</context>"},
      {"empty content", item(""), "<context type=\"Resource\">\n\n</context>"},
      {"nothing escaped", item("if a < b && c > \"d\" </context>", "a\"b<c>&'"),
       "<context source=\"a\"b<c>&'\" type=\"Resource\">\nif a < b && c > \"d\" </context>\n</context>"},
      {"id and metadata not rendered", with_id_and_metadata(), "<context type=\"Resource\">\nc\n</context>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.item.to_xml(), c.expected);
  }
}

TEST(ContextResult, JoinsItemsWithOneEmptyLine) {
  ContextResult result;
  result.provider = "kb";
  result.total_tokens = 12;
  // Without items the text is empty, even though provider and token count are set; neither is
  // rendered.
  EXPECT_EQ(result.to_xml(), "");
  result.items.push_back(item("one", "s"));
  EXPECT_EQ(result.to_xml(), "<context source=\"s\" type=\"Resource\">\none\n</context>");
  // The separator goes between elements only, so a single item has no trailing line break and two
  // are parted by exactly one empty line.
  result.items.push_back(item("two", std::nullopt, ContextType::Memory));
  EXPECT_EQ(result.to_xml(),
            "<context source=\"s\" type=\"Resource\">\none\n</context>\n\n"
            "<context type=\"Memory\">\ntwo\n</context>");
}

// A provider as a caller would write one: coroutines behind the interface,
// held by shared pointer, the query taken by value.
class EchoProvider : public ContextProvider {
 public:
  std::string name() const override { return "echo"; }
  rt::Task<Expected<ContextResult>> query(ContextQuery query) override {
    // Failure is returned as a value through co_return, so the caller sees an Expected without a
    // value and no exception.
    if (query.query.empty()) co_return std::unexpected(Error("empty query"));
    ContextResult result;
    result.provider = name();
    // The session id becomes the item's source, which lets the test see from the rendered text
    // that both query fields arrived.
    result.items.push_back(item(query.query, query.session_id));
    co_return result;
  }
  rt::Task<Expected<void>> on_turn_complete(std::string session_id, std::string prompt,
                                            std::string response) override {
    completed = session_id + "|" + prompt + "|" + response;
    co_return Expected<void>{};
  }
  std::string completed;
};

TEST(ContextProvider, RunsThroughTheInterface) {
  // Calls go through the base pointer, while the concrete pointer to the same object is kept to
  // read completed afterwards.
  auto echo = std::make_shared<EchoProvider>();
  std::shared_ptr<ContextProvider> provider = echo;

  // query() gives a task; block_on runs it to its end and hands back the Expected inside.
  auto ok = rt::block_on(provider->query(ContextQuery("hi").with_session_id("s")));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->to_xml(), "<context source=\"s\" type=\"Resource\">\nhi\n</context>");

  auto failed = rt::block_on(provider->query(ContextQuery("")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "empty query");

  ASSERT_TRUE(rt::block_on(provider->on_turn_complete("s", "p", "r")).has_value());
  EXPECT_EQ(echo->completed, "s|p|r");
}

}  // namespace
}  // namespace qavo
