// The server-sent event splitter, fed whole, in two pieces split at every
// byte position, and byte by byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/sse_parser.hpp"

namespace qavo::http {
namespace {

using Events = std::vector<SseEvent>;

struct Case {
  const char* name;
  std::string input;
  // Each event is written as event name, data, id.
  Events expected;
};

const std::vector<Case>& cases() {
  // An event comes out only if its block had a data field, even an empty one: "data\n\n" yields an
  // event, "event: x\n\n" none. Data lines are joined by a newline, so two bare ones give "\n".
  // The name resets after each event but the id carries over. The NUL case states its length, 32,
  // since the input would otherwise end at the NUL.
  static const std::vector<Case> all = {
      {"lf", "data: hello\n\n", {{"", "hello", ""}}},
      {"crlf", "data: hello\r\n\r\n", {{"", "hello", ""}}},
      {"cr", "data: hello\r\r", {{"", "hello", ""}}},
      {"mixed endings", "event: a\r\ndata: 1\rdata: 2\n\r\n", {{"a", "1\n2", ""}}},
      {"crlf is one line end", "data: a\r\ndata: b\r\n\r\n", {{"", "a\nb", ""}}},
      {"multi-line data", "data: a\ndata: b\ndata: c\n\n", {{"", "a\nb\nc", ""}}},
      {"two events", "data: 1\n\ndata: 2\n\n", {{"", "1", ""}, {"", "2", ""}}},
      {"comments", ": keep-alive\n\n: c\ndata: x\n: more\n\n", {{"", "x", ""}}},
      {"bare data", "data\n\n", {{"", "", ""}}},
      {"data with colon only", "data:\n\n", {{"", "", ""}}},
      {"two bare data lines", "data\ndata\n\n", {{"", "\n", ""}}},
      {"no blank after colon", "data:x\n\n", {{"", "x", ""}}},
      {"only one blank removed", "data:  x\n\n", {{"", " x", ""}}},
      {"colon in value", "data: a:b\n\n", {{"", "a:b", ""}}},
      {"event names",
       "event: message_start\ndata: {}\n\nevent: ping\ndata: {}\n\n",
       {{"message_start", "{}", ""}, {"ping", "{}", ""}}},
      {"event name resets", "event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1", ""}, {"", "2", ""}}},
      {"event without data", "event: x\n\n", {}},
      {"id persists", "id: 7\ndata: a\n\ndata: b\n\n", {{"", "a", "7"}, {"", "b", "7"}}},
      {"id with nul ignored",
       std::string("id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\n", 32),
       {{"", "a", "1"}, {"", "b", "1"}}},
      {"other fields ignored", "retry: 100\nfoo: bar\nDATA: no\ndata: x\n\n", {{"", "x", ""}}},
      {"leading blank lines", "\n\r\n\rdata: x\n\n", {{"", "x", ""}}},
      {"utf-8 kept whole",
       "data: h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\n\n",
       {{"", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", ""}}},
      {"ill-formed utf-8 replaced", "data: a\xFFz\n\n", {{"", "a\xEF\xBF\xBDz", ""}}},
      {"ill-formed utf-8 replaced in every field",
       "event: e\xFF\nid: \xC3\ndata: \xE2\x82\n\n",
       {{"e\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"}}},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "data: x\n\n",
       {{"", "x", ""}}},
      {"unfinished event dropped", "data: a\n\ndata: cut", {{"", "a", ""}}},
      {"unfinished block dropped", "data: a\n", {}},
  };
  return all;
}

// One parser takes all the pieces, so a line, a CRLF pair or a UTF-8 sequence cut between two of
// them must be carried over in its state. Events from each feed gather in the same list.
Events feed_pieces(const std::vector<std::string_view>& pieces) {
  SseParser parser;
  Events out;
  for (auto p : pieces) {
    auto ok = parser.feed(p, out);
    // ASSERT_TRUE can't be used here: it returns without a value, and this function returns the
    // events.
    EXPECT_TRUE(ok) << ok.error().to_string();
  }
  return out;
}

TEST(SseParser, WholeInput) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed_pieces({c.input}), c.expected);
  }
}

TEST(SseParser, SplitAtEveryPosition) {
  for (const auto& c : cases()) {
    std::string_view in = c.input;
    // The bound is inclusive, so the first and last rounds feed an empty piece, which must change
    // nothing. For the 15 bytes of "data: hello\r\n\r\n" that makes 16 rounds; at 12 the cut falls
    // between a CR and its LF.
    for (std::size_t at = 0; at <= in.size(); ++at) {
      SCOPED_TRACE(std::string(c.name) + " split at " + std::to_string(at));
      EXPECT_EQ(feed_pieces({in.substr(0, at), in.substr(at)}), c.expected);
    }
  }
}

TEST(SseParser, ByteByByte) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> pieces;
    std::string_view in = c.input;
    // The pieces are views into the case's input, which lives in the static table and so outlasts
    // the parse.
    for (std::size_t i = 0; i < in.size(); ++i) pieces.push_back(in.substr(i, 1));
    EXPECT_EQ(feed_pieces(pieces), c.expected);
  }
}

TEST(SseParser, EventsComeOutAsSoonAsTheirBlankLineArrives) {
  SseParser parser;
  Events out;
  ASSERT_TRUE(parser.feed("data: 1\n", out));
  EXPECT_TRUE(out.empty());
  // This piece starts with the blank line that completes event 1 and leaves "data: 2" pending
  // without a line end.
  ASSERT_TRUE(parser.feed("\ndata: 2", out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, "1");
  // A CR ends the line at once; the LF after it, in the next piece, does
  // not end another.
  ASSERT_TRUE(parser.feed("\r", out));
  ASSERT_TRUE(parser.feed("\n", out));
  EXPECT_EQ(out.size(), 1u);
  // The line before has already ended, so this CR makes a blank line and releases event 2 without
  // waiting to see whether an LF follows.
  ASSERT_TRUE(parser.feed("\r", out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].data, "2");
}

TEST(SseParser, BoundsLinesAndEvents) {
  {
    SseParser parser(16);
    Events out;
    // Exactly at the bound is fine.
    ASSERT_TRUE(parser.feed("data: 0123456789\n\n", out));
    ASSERT_EQ(out.size(), 1u);
  }
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    const char* message;
  };
  // The line in pieces reaches 11, 16, then 17 bytes and must fail without a line end in sight.
  // Comments count too, though they produce nothing. In the long event both lines fit, at 16 and
  // 12 bytes, but the joined data is 10 + 1 + 6 = 17 bytes, newline included, and fails before a
  // blank line arrives.
  const Case cases[] = {
      {"long line", {"data: 0123456789a\n\n"}, "server-sent event line longer than 16 bytes"},
      {"long line in pieces", {"data: 01234", "56789", "a"}, "server-sent event line longer than 16 bytes"},
      {"long comment", {": 0123456789abcdef"}, "server-sent event line longer than 16 bytes"},
      {"long event", {"data: 0123456789\ndata: 012345\n"}, "server-sent event data longer than 16 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseParser parser(16);
    Events out;
    Expected<void> last;
    // Stops at the first failure so that its result is the one checked below.
    for (const auto& p : c.pieces) {
      last = parser.feed(p, out);
      if (!last) break;
    }
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().to_string(), c.message);
    // It stays failed.
    auto again = parser.feed("\n\ndata: x\n\n", out);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), c.message);
    // Neither the oversized input nor the well-formed event fed after the failure may come out.
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace qavo::http
