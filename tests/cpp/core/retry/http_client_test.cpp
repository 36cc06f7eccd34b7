// The transport helpers every model client applies, and the scripted fake
// transport the client tests run on.
#include "transport/http_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "support/fake_http_client.hpp"

namespace qavo::transport {
namespace {

TEST(NormalizeBaseUrl, StripsTrailingSlashesAndV1Segments) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com", "https://api.example.com"},
      {"https://api.example.com/", "https://api.example.com"},
      {"https://api.example.com//", "https://api.example.com"},
      {"https://api.example.com/v1", "https://api.example.com"},
      {"https://api.example.com/v1/", "https://api.example.com"},
      {"https://api.example.com/v1/v1/", "https://api.example.com"},
      {"https://api.example.com/api/v1", "https://api.example.com/api"},
      {"https://api.example.com/v10", "https://api.example.com/v10"},
      {"https://api.example.com/v1x/v1", "https://api.example.com/v1x"},
      // One pass each: the slash between the segments stays once the
      // trailing /v1 is gone, and is then stripped as a trailing slash.
      {"https://api.example.com/v1//v1", "https://api.example.com/v1"},
      {"/v1", ""},
      {"///", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_base_url(c.in), c.out) << "input: '" << c.in << "'";
}

TEST(StatusDisplay, NumberAndStandardPhrase) {
  EXPECT_EQ(status_display(429), "429 Too Many Requests");
  EXPECT_EQ(status_display(503), "503 Service Unavailable");
  EXPECT_EQ(status_display(401), "401 Unauthorized");
  EXPECT_EQ(status_display(529), "529 <unknown status code>");
}

TEST(NormalizeStatus, OutOfRangeCodesReadAs500) {
  EXPECT_EQ(normalize_status(0), 500);
  EXPECT_EQ(normalize_status(99), 500);
  EXPECT_EQ(normalize_status(100), 100);
  EXPECT_EQ(normalize_status(999), 999);
  EXPECT_EQ(normalize_status(1000), 500);
  EXPECT_EQ(normalize_status(65535), 500);
}

// Drains a stream into its items, errors written as "error: <message>".
rt::Task<std::vector<std::string>> drain(ByteStream stream) {
  std::vector<std::string> items;
  while (auto item = co_await stream.next())
    items.push_back(*item ? **item : "error: " + item->error().message());
  co_return items;
}

TEST(ByteStream, DefaultStreamEndsAtOnce) { EXPECT_TRUE(rt::block_on(drain(ByteStream())).empty()); }

TEST(FakeHttpClient, StreamsScriptedChunksAndRecordsRequests) {
  testing::FakeHttpClient http;
  const std::string body = "data: {\"a\":\"\xC3\xA9\"}\n\n";
  // Cut inside the event and inside the two-byte UTF-8 sequence.
  http.push_streaming(testing::FakeStream::ok(testing::split_at(body, {3, 13})));
  http.push_streaming(testing::FakeStream::error(429, "slow down", "5"));
  auto first = rt::block_on(
      http.post_streaming("https://h/a", {{"x-k", "1"}, {"x-k", "2"}}, shared_text(R"({"m":1})")));
  ASSERT_TRUE(first);
  EXPECT_EQ(http.open_streams(), 1u);
  // An open stream holds its request's body, as a transfer does until its end.
  if (auto held = http.requests()[0].sent.lock()) {
    EXPECT_EQ(*held, R"({"m":1})");
  } else {
    ADD_FAILURE() << "the open stream let go of its request's body";
  }
  const auto items = rt::block_on(drain(std::move(first->byte_stream)));
  EXPECT_EQ(http.open_streams(), 0u);
  EXPECT_TRUE(http.requests()[0].sent.expired());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0] + items[1] + items[2], body);
  EXPECT_EQ(items[1], body.substr(3, 10));

  auto second = rt::block_on(http.post_streaming("https://h/b", {}, {}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 429);
  EXPECT_EQ(second->retry_after, "5");
  EXPECT_EQ(second->error_body, "slow down");
  EXPECT_TRUE(rt::block_on(drain(std::move(second->byte_stream))).empty());

  const auto requests = http.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "https://h/a");
  EXPECT_EQ(requests[0].headers, (HeaderPairs{{"x-k", "1"}, {"x-k", "2"}}));
  EXPECT_EQ(requests[0].text, R"({"m":1})");
  EXPECT_EQ(requests[0].body["m"], 1);
  EXPECT_TRUE(requests[0].streaming);

  // Nothing scripted is left: a further request fails visibly.
  auto third = rt::block_on(http.post("https://h/c", {}, {}));
  ASSERT_FALSE(third);
  EXPECT_EQ(http.pending(), 0u);
}

TEST(FakeHttpClient, ReadErrorEndsTheStream) {
  testing::FakeHttpClient http;
  testing::FakeStream stream;
  stream.chunks = {std::string("par"), std::unexpected(Error("Stream error: reset")), std::string("never")};
  http.push_streaming(std::move(stream));
  auto reply = rt::block_on(http.post_streaming("https://h", {}, {}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(rt::block_on(drain(std::move(reply->byte_stream))),
            (std::vector<std::string>{"par", "error: Stream error: reset"}));
}

}  // namespace
}  // namespace qavo::transport
