// The default transport against a loopback server: every status is a
// result, streamed bodies arrive in order, failures name the URL.
#include "transport/default_http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/json/value.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fake_provider.hpp"
#include "support/http_server.hpp"

namespace qavo::transport {
namespace {

using testing::HttpServer;

// The compact text of a JSON document, as the clients send it.
BodyText body_of(const std::string& text) { return shared_text(json::dump(json::Ordered::parse(text))); }

// The remaining chunks of a streamed body, joined; an error item fails the test.
std::string drain(ByteStream& stream) {
  std::string all;
  for (;;) {
    // The outer optional is empty at the end of the body; the inner value is either a chunk or an
    // error.
    auto item = rt::block_on(stream.next());
    if (!item) return all;
    EXPECT_TRUE(*item) << item->error().to_string();
    // EXPECT_TRUE lets the function go on, so this return keeps the next line from dereferencing
    // an error, and what was read so far is still returned.
    if (!*item) return all;
    all += **item;
  }
}

// A loopback port on which nothing listens.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so bind has the kernel pick a free one and
  // getsockname writes it back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname takes the buffer size in len and overwrites it with the size of the address, so it
  // must be set beforehand.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is held in network byte order; callers put it in a URL as a host number.
  return ntohs(addr.sin_port);
}

TEST(DefaultHttpClient, PostSendsHeadersInOrderAndCompactJson) {
  HttpServer server;
  server.reply("/v1/messages", 500, "upstream broke");
  auto http = default_http_client();
  auto reply =
      rt::block_on(http->post(server.url("/v1/messages"), {{"x-api-key", "k"}, {"anthropic-version", "1"}},
                              body_of(R"({"model": "m", "max_tokens": 5})")));
  // A 500 still arrives as a value; the error side is for requests that got no response.
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "upstream broke");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The blanks are gone but the key order is the caller's: sorted keys would put max_tokens before
  // model.
  EXPECT_EQ(requests[0].body, R"({"model":"m","max_tokens":5})");
  // The call passed no content type, so the client adds this one itself.
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("x-api-key"), "k");
  // Only the relative order of the caller's two headers is compared; whatever the transport adds
  // around them is ignored.
  std::vector<std::string> order;
  for (const auto& [name, value] : requests[0].headers)
    if (name == "x-api-key" || name == "anthropic-version") order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"x-api-key", "anthropic-version"}));
}

TEST(DefaultHttpClient, InvalidUtf8InAWholeBodyIsReplaced) {
  HttpServer server;
  // The byte 0xFF can't occur in valid UTF-8, and the exclamation mark after it shows that
  // decoding goes on past the bad byte.
  server.reply("/x", 200, "ok \xff!");
  auto reply = rt::block_on(default_http_client()->post(server.url("/x"), {}, body_of("{}")));
  ASSERT_TRUE(reply);
  // The one bad byte becomes the three bytes of U+FFFD, and the text on both sides is unchanged.
  EXPECT_EQ(reply->body, "ok \xEF\xBF\xBD!");
}

TEST(DefaultHttpClient, ErrorStatusKeepsRetryAfterAndBody) {
  struct Case {
    std::string retry_after;
    std::optional<std::string> expected;
  };
  // An empty expected value means the header is reported as absent, while the status and the body
  // must still come through.
  const std::vector<Case> cases = {
      {"5", "5"},
      {"2.5 \t s", "2.5 \t s"},       // stored as received, inner blanks and tabs included
      {"caf\xC3\xA9", std::nullopt},  // a byte above 0x7E
  };
  for (const auto& c : cases) {
    HttpServer server;
    server.reply("/s", 429, "slow down", {{"Retry-After", c.retry_after}});
    auto reply = rt::block_on(default_http_client()->post_streaming(server.url("/s"), {}, body_of("{}")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 429);
    EXPECT_EQ(reply->error_body, "slow down");
    EXPECT_EQ(reply->retry_after, c.expected) << c.retry_after;
    // The error text was already delivered in error_body, so the stream that comes with it has
    // nothing left to give.
    EXPECT_EQ(drain(reply->byte_stream), "");
    // A waiting call reads the header alike.
    auto whole = rt::block_on(default_http_client()->post(server.url("/s"), {}, body_of("{}")));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 429);
    EXPECT_EQ(whole->body, "slow down");
    EXPECT_EQ(whole->retry_after, c.expected) << c.retry_after;
  }
}

TEST(DefaultHttpClient, StreamingSuccessYieldsTheBodyInArrivalOrder) {
  HttpServer server;
  // The gate holds back the second chunk until the test has read the first, so a client that
  // collected the whole body before returning could not pass.
  auto second = server.gate();
  server.route("/events", [second](testing::Exchange& ex) {
    ex.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
    ex.chunk("data: one\n\n");
    // When the wait reports false the second chunk is skipped, but the response is still ended so
    // that the reader sees its end.
    if (ex.wait(second)) ex.chunk("data: two\r\n\r\n");
    ex.end_chunked();
  });
  auto reply = rt::block_on(default_http_client()->post_streaming(server.url("/events"), {}, body_of("{}")));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->error_body, "");
  EXPECT_FALSE(reply->retry_after);
  auto first = rt::block_on(reply->byte_stream.next());
  // Both levels are checked: an item came, and it is a chunk rather than an error.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "data: one\n\n");  // before the server sends the rest
  second.open();
  // The rest is compared after joining, so it doesn't matter how the transport splits it, and the
  // CRLF pairs must arrive unconverted.
  EXPECT_EQ(drain(reply->byte_stream), "data: two\r\n\r\n");
}

TEST(DefaultHttpClient, SendFailuresNameTheUrl) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/chat/completions";
  auto http = default_http_client();
  auto whole = rt::block_on(http->post(url, {}, body_of("{}")));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), "Failed to send request to " + url);
  EXPECT_GE(whole.error().chain().size(), 2u);  // the transport error is kept as the cause
  // The same refused port fails the streaming call itself, before there is any stream to read;
  // only the wording of the message differs.
  auto streamed = rt::block_on(http->post_streaming(url, {}, body_of("{}")));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message(), "Failed to send streaming request to " + url);
}

TEST(DefaultHttpClient, EachClientHasItsOwnPoolAndNoProxy) {
  HttpServer server;
  HttpServer proxy;  // would receive the requests if the environment's proxy were used
  server.reply("/p", 200, "direct");
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.url("").c_str(), 1);
  ::setenv("all_proxy", proxy.url("").c_str(), 1);
  // Both clients are built while the proxy variables are set, and the variables stay set through
  // the calls, so a proxy read at either time would show up.
  auto a = default_http_client();
  auto b = default_http_client();
  // The second round is what shows reuse: each client must send it on the connection it opened in
  // the first.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(rt::block_on(a->post(server.url("/p"), {}, body_of("{}"))));
    ASSERT_TRUE(rt::block_on(b->post(server.url("/p"), {}, body_of("{}"))));
  }
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("all_proxy");
  // Two rounds by two clients make 4 requests. With these one-at-a-time calls, a pool shared by
  // both clients could manage with 1 connection, and no reuse at all would take 4.
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(server.connection_count(), 2u);  // one reused connection per client
}

TEST(BuildHttpClient, AppliesTimeoutAndDefaultHeaders) {
  HttpServer server;
  server.stall("/slow");
  server.reply("/h", 200, "");
  // The limit bounds the whole request, so it must leave the first one room
  // to connect on a loaded machine under the sanitizers.
  auto client =
      build_http_client(std::chrono::milliseconds(1500), std::map<std::string, std::string>{{"X-Team", "a"}});
  ASSERT_TRUE(client);
  DefaultHttpClient http(*client);
  // This call passes no headers of its own, so the X-Team value seen by the server can only come
  // from the client's defaults.
  ASSERT_TRUE(rt::block_on(http.post(server.url("/h"), {}, body_of("{}"))));
  EXPECT_EQ(server.requests().at(0).header("x-team"), "a");
  auto slow = rt::block_on(http.post(server.url("/slow"), {}, body_of("{}")));
  ASSERT_FALSE(slow);
  // Running out of time is reported with the same message as a failed connection, naming the URL.
  EXPECT_EQ(slow.error().message(), "Failed to send request to " + server.url("/slow"));
}

// The scripted fake provider the client tests and the demo run against.
TEST(FakeProvider, AnswersFromItsScriptAndRecordsRequests) {
  testing::FakeProvider provider;
  ASSERT_FALSE(provider.url().empty());
  // The script has a single entry, which the first request uses up; the second gets the provider's
  // built-in reply, made from the user's text.
  provider.script(R"([{"status": 503, "body": "busy"}])");
  auto http = default_http_client();
  const auto request = body_of(R"({"model": "m", "messages": [{"role": "user", "content": "hi"}]})");
  auto busy = rt::block_on(http->post(provider.url() + "/v1/messages", {}, request));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  auto fine = rt::block_on(http->post(provider.url() + "/v1/chat/completions", {}, request));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
  EXPECT_EQ(json::Value::parse(fine->body)["choices"][0]["message"]["content"], "fake reply to: hi");
  const json::Value seen = provider.requests();
  // Scripted and built-in answers are both recorded, in arrival order, so index 1 is the chat
  // completions call.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["path"], "/v1/chat/completions");
  EXPECT_EQ(seen[1]["body"]["model"], "m");
}

}  // namespace
}  // namespace qavo::transport
