// The HTTP transports against a scripted loopback server
// (tests/support/http_fake.py): URL shaping, statuses with bodies, the
// event-stream format, the session of streamable HTTP, the credential
// header and what error texts may show.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "mcp/client.hpp"
#include "mcp/oauth.hpp"
#include "mcp/protocol.hpp"
#include "mcp/transport/http_common.hpp"
#include "mcp/transport/http_sse.hpp"
#include "mcp/transport/streamable_http.hpp"
#include "mcp/transport_factory.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "support/http_server.hpp"
#include "support/python_server.hpp"

namespace qavo::mcp {
namespace {

using transport::HttpSseTransport;
using transport::StreamableHttpTransport;

constexpr auto kBound = std::chrono::seconds(20);
constexpr const char* kResult = R"({\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}})";

std::vector<std::string> header_values(const json::Value& request, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : request["headers"]) {
    std::string n = h[0];
    if (http::header_name_equal(n, name)) out.push_back(h[1]);
  }
  return out;
}

json::Value requests_to(testing::PythonServer& server, std::string_view method) {
  json::Value out = json::Value::array();
  for (const auto& r : server.requests())
    if (r["method"] == method) out.push_back(r);
  return out;
}

std::shared_ptr<HttpSseTransport> sse_connect(const std::string& url,
                                              std::map<std::string, std::string> headers = {},
                                              std::uint64_t secs = 5) {
  auto t = rt::block_on(HttpSseTransport::connect_with_timeout(url, std::move(headers), secs));
  EXPECT_TRUE(t);
  return t ? *t : nullptr;
}

std::shared_ptr<StreamableHttpTransport> streamable_connect(const std::string& url,
                                                            std::map<std::string, std::string> headers = {}) {
  auto t = rt::block_on(StreamableHttpTransport::connect_with_timeout(url, std::move(headers), 5));
  EXPECT_TRUE(t);
  return t ? *t : nullptr;
}

TEST(UrlShaping, SuffixGoesBeforeQueryAndTrailingSlashesGo) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"http://h/api", "http://h/api/message"},
      {"http://h/api//", "http://h/api/message"},
      {"http://h/api/?key=1", "http://h/api/message?key=1"},
      {"http://h/api?key=1#f", "http://h/api/message?key=1#f"},
      {"http://h", "http://h/message"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::with_path_suffix(detail::trim_trailing_slashes(c.base), "/message"), c.want) << c.base;
}

TEST(UrlShaping, AnnouncedEndpointStaysOnTheServersOrigin) {
  const std::string sse = "http://u:p@127.0.0.1:8/base/sse?x=1";
  EXPECT_EQ(detail::resolve_endpoint(sse, "/messages/?session_id=a"),
            "http://u:p@127.0.0.1:8/messages/?session_id=a");
  EXPECT_EQ(detail::resolve_endpoint(sse, "messages?s=1"), "http://u:p@127.0.0.1:8/base/messages?s=1");
  EXPECT_EQ(detail::resolve_endpoint(sse, "http://127.0.0.1:8/m"), "http://u:p@127.0.0.1:8/m");
  EXPECT_EQ(detail::resolve_endpoint(sse, "http://evil.example/m"), std::nullopt);
  EXPECT_EQ(detail::resolve_endpoint(sse, "//evil.example/m"), std::nullopt);
  EXPECT_EQ(detail::resolve_endpoint(sse, "/a b"), std::nullopt);
}

TEST(HttpSseFake, PostsToMessageBeforeTheQueryAndReportsStatuses) {
  testing::PythonServer server("http_fake.py");
  server.script(std::string(R"({"POST /api/message": [
      {"status": 200, "body": ")") +
                kResult + R"("},
      {"status": 500, "body": "boom", "headers": {"Content-Type": "text/plain"}},
      {"status": 202, "body": ""}]})");
  auto t = sse_connect(server.url() + "/api/?key=1");
  ASSERT_TRUE(t);

  auto ok = rt::block_on(t->request(JsonRpcRequest(1, "tools/list")));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->id, 1u);
  auto failed = rt::block_on(t->request(JsonRpcRequest(2, "tools/list")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "MCP server returned HTTP 500 Internal Server Error: boom");
  auto empty = rt::block_on(t->request(JsonRpcRequest(3, "tools/list")));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Failed to parse JSON-RPC response");
  EXPECT_TRUE(rt::block_on(t->notify(JsonRpcNotification("notifications/initialized"))));

  json::Value posts = requests_to(server, "POST");
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0]["path"], "/api/message?key=1");
  json::Value gets = requests_to(server, "GET");
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets[0]["path"], "/api/health?key=1");
  rt::block_on(t->close());
  rt::block_on(t->close());
  EXPECT_FALSE(t->is_connected());
  EXPECT_EQ(rt::block_on(t->notify(JsonRpcNotification("x"))).error().message(), "Transport not connected");
}

TEST(HttpSseFake, EventStreamReadAsTheFormatDefinesIt) {
  testing::PythonServer server("http_fake.py");
  // A comment, CR LF and CR line ends, "data:" without the blank, and a
  // two-byte character split between two pieces.
  std::string e_acute_split =
      R"([123, 34, 106, 115, 111, 110, 114, 112, 99, 34, 58, 34, 50, 46, 48, 34, 44, 34,
      109, 101, 116, 104, 111, 100, 34, 58, 34, 110, 111, 116, 105, 102, 105, 99, 97, 116, 105, 111, 110, 115, 47,
      109, 101, 115, 115, 97, 103, 101, 34, 44, 34, 112, 97, 114, 97, 109, 115, 34, 58, 123, 34, 108, 101, 118,
      101, 108, 34, 58, 34, 105, 110, 102, 111, 34, 44, 34, 100, 97, 116, 97, 34, 58, 34, 104, 195], [169, 34, 125,
      125, 10, 10])";
  server.script(
      R"({"GET /sse": [{"status": 200, "hold": true, "headers": {"Content-Type": "text/event-stream"},
      "chunks": [": keep-alive\r\n\r\n",
                 "data:{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\r\r",
                 "data: {\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\r\n\r\n",
                 "data: ", )" +
      e_acute_split + "]}]}");
  auto t = sse_connect(server.url());
  ASSERT_TRUE(t);
  rt::Receiver<McpNotification> rx = t->notifications();
  auto first = rt::block_on(rt::timeout(kBound, rx.recv()));
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(std::holds_alternative<McpNotification::ToolsListChanged>((*first)->kind));
  auto second = rt::block_on(rt::timeout(kBound, rx.recv()));
  ASSERT_TRUE(second && *second);
  const auto* log = std::get_if<McpNotification::LogMessage>(&(*second)->kind);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->data, "h\xc3\xa9");
  // The receiver is handed out once.
  auto later = rt::block_on(rt::timeout(kBound, t->notifications().recv()));
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);
  rt::block_on(t->close());
}

TEST(StreamableFake, SessionIdComesBackAndTheSessionIsDeletedAtClose) {
  testing::PythonServer server("http_fake.py");
  server.script(std::string(R"({"POST /mcp": [
      {"status": 200, "body": ")") +
                kResult + R"(", "headers": {"Mcp-Session-Id": "s-1"}},
      {"status": 200, "headers": {"Content-Type": "Text/Event-Stream; charset=utf-8"}, "chunks": [
        "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progressToken\":\"a\",\"progress\":1}}\r\n\r\n",
        "data: {\"jsonrpc\":\"2.0\",\"id\":2,", "\"result\":{}}\r\n\r\n"]},
      {"status": 200, "headers": {"Content-Type": "text/event-stream"}, "chunks": [": only a comment\n\n", "data: {}"]},
      {"status": 404, "body": "gone"}],
    "GET /mcp": [{"status": 405, "body": ""}],
    "DELETE /mcp": [{"status": 200, "body": ""}]})");
  trace::CaptureSink capture;
  auto t = streamable_connect(server.url() + "/mcp/");
  ASSERT_TRUE(t);
  auto init = rt::block_on(t->request(JsonRpcRequest(1, "initialize")));
  ASSERT_TRUE(init) << init.error().to_string();
  auto streamed = rt::block_on(t->request(JsonRpcRequest(2, "tools/list")));
  ASSERT_TRUE(streamed) << streamed.error().to_string();
  EXPECT_EQ(streamed->id, 2u);
  auto none = rt::block_on(t->request(JsonRpcRequest(3, "tools/list")));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "SSE stream ended without a JSON-RPC response");
  auto gone = rt::block_on(t->request(JsonRpcRequest(4, "tools/list")));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "MCP server returned HTTP 404 Not Found: gone");
  // The listener opens once the handshake is done, in its session.
  EXPECT_TRUE(rt::block_on(t->notify(JsonRpcNotification("notifications/initialized"))));
  ASSERT_TRUE(capture.wait_for(
      "Streamable HTTP GET SSE not supported by server (status 405 Method Not Allowed), skipping", kBound));
  rt::block_on(t->close());
  EXPECT_FALSE(t->is_connected());

  json::Value posts = requests_to(server, "POST");
  ASSERT_EQ(posts.size(), 5u);
  EXPECT_TRUE(header_values(posts[0], "Mcp-Session-Id").empty());
  EXPECT_EQ(header_values(posts[1], "Mcp-Session-Id"), std::vector<std::string>{"s-1"});
  EXPECT_EQ(header_values(posts[1], "Accept"),
            std::vector<std::string>{"application/json, text/event-stream"});
  json::Value deletes = requests_to(server, "DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(header_values(deletes[0], "Mcp-Session-Id"), std::vector<std::string>{"s-1"});
  json::Value gets = requests_to(server, "GET");
  ASSERT_EQ(gets.size(), 1u);  // refused once: not asked again
  EXPECT_EQ(header_values(gets[0], "Mcp-Session-Id"), std::vector<std::string>{"s-1"});
}

// An answer's event stream ends after its response: the end that comes
// after the request was answered is still read, so the next call finds the
// connection open instead of opening another.
TEST(StreamableFake, AStreamedAnswerLeavesItsConnectionToTheNextCall) {
  qavo::testing::HttpServer server;
  auto rest = server.gate();
  server.route("/mcp", [=](qavo::testing::Exchange& ex) {
    if (ex.request().method != "POST") {
      // The listener's stream keeps a connection of its own, so that the
      // pool's one other idle connection is the answers'.
      ex.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
      ex.wait_client_close();
      return;
    }
    const std::string id = std::to_string(json::parse(ex.request().body).value()["id"].get<std::uint64_t>());
    ex.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
    ex.chunk("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":{}}\n\n");
    // The first answer's end waits until its response was taken.
    if (id == "1" && !ex.wait(rest)) return;
    ex.end_chunked();
  });
  auto t = streamable_connect(server.url("/mcp"));
  ASSERT_TRUE(t);
  auto first = rt::block_on(t->request(JsonRpcRequest(1, "tools/list")));
  ASSERT_TRUE(first) << first.error().to_string();
  rest.open();
  bool reused = false;
  const auto until = std::chrono::steady_clock::now() + kBound;
  for (std::uint64_t id = 2; !reused && std::chrono::steady_clock::now() < until; ++id) {
    auto next = rt::block_on(t->request(JsonRpcRequest(id, "tools/list")));
    ASSERT_TRUE(next) << next.error().to_string();
    std::size_t first_on = 0;
    for (const auto& r : server.requests()) {
      if (r.method != "POST") continue;
      const std::uint64_t sent = json::parse(r.body).value()["id"].get<std::uint64_t>();
      if (sent == 1) first_on = r.connection;
      reused = reused || (sent != 1 && r.connection == first_on);
    }
  }
  EXPECT_TRUE(reused);
  rt::block_on(t->close());
}

TEST(Credentials, OneBearerHeaderReplacesAConfiguredOneOfAnyCase) {
  testing::PythonServer server("http_fake.py");
  server.script(std::string(R"({"POST /mcp": [{"status": 200, "body": ")") + kResult + R"("}],
      "GET /mcp": [{"status": 405, "body": ""}]})");
  auto headers =
      with_header({{"authorization", "Basic old"}, {"X-Other", "1"}, {"Bad Name", "x"}, {"X-Ctl", "a\nb"}},
                  HeaderEntry{"Authorization", "Bearer tok"});
  auto t = streamable_connect(server.url() + "/mcp", headers);
  ASSERT_TRUE(t);
  ASSERT_TRUE(rt::block_on(t->request(JsonRpcRequest(1, "initialize"))));
  rt::block_on(t->close());
  json::Value posts = requests_to(server, "POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(header_values(posts[0], "Authorization"), std::vector<std::string>{"Bearer tok"});
  EXPECT_EQ(header_values(posts[0], "X-Other"), std::vector<std::string>{"1"});
  EXPECT_TRUE(header_values(posts[0], "X-Ctl").empty());
}

TEST(Credentials, PlainHttpToARemoteHostIsWarnedAbout) {
  trace::CaptureSink capture;
  const std::map<std::string, std::string> bearer = {{"AUTHORIZATION", "Bearer tok"}};
  detail::warn_if_credentials_exposed("http://127.0.0.1:9/mcp", bearer);
  detail::warn_if_credentials_exposed("https://tools.example/mcp", bearer);
  detail::warn_if_credentials_exposed("http://tools.example/mcp", {{"X-Other", "1"}});
  EXPECT_TRUE(capture.find("MCP credential sent over plain http to a host that is not loopback").empty());
  detail::warn_if_credentials_exposed("HTTP://user:pw@tools.example:80/mcp", bearer);
  auto warned = capture.find("MCP credential sent over plain http to a host that is not loopback");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*warned[0].field("host")), "tools.example");
}

TEST(Credentials, UrlUserInfoNeverReachesAnErrorOrALog) {
  trace::CaptureSink capture;
  // Port 1 on loopback refuses the connection.
  auto streamable = streamable_connect("http://user:pw-secret@127.0.0.1:1/mcp");
  ASSERT_TRUE(streamable);
  auto a = rt::block_on(streamable->request(JsonRpcRequest(1, "initialize")));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "Streamable HTTP POST to http://127.0.0.1:1/mcp failed");
  rt::block_on(streamable->close());
  auto sse = sse_connect("http://user:pw-secret@127.0.0.1:1/base");
  ASSERT_TRUE(sse);
  auto b = rt::block_on(sse->request(JsonRpcRequest(1, "initialize")));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "HTTP request to http://127.0.0.1:1/base/message failed");
  rt::block_on(sse->close());
  for (const std::string& text : {a.error().to_string(), b.error().to_string()})
    EXPECT_EQ(text.find("pw-secret"), std::string::npos) << text;
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find("pw-secret"), std::string::npos) << record.message;
    for (const auto& [key, value] : record.fields)
      EXPECT_EQ(trace::to_display(value).find("pw-secret"), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace qavo::mcp

namespace qavo::mcp {
namespace {

TEST(Credentials, TheFactoryFetchesTheTokenAndSendsItAsTheOnlyAuthorization) {
  testing::PythonServer server("http_fake.py");
  server.script(std::string(R"({"POST /token": [{"status": 200,
        "body": "{\"access_token\":\"fetched\",\"token_type\":\"Bearer\"}"}],
      "POST /mcp": [{"status": 200, "body": ")") +
                kResult + R"("}],
      "GET /mcp": [{"status": 405, "body": ""}]})");
  McpServerConfig config;
  config.name = "s";
  config.transport =
      ::qavo::mcp::StreamableHttpTransport{server.url() + "/mcp", {{"authorization", "Basic old"}}};
  config.oauth = OAuthConfig{};
  config.oauth->token_url = server.url() + "/token";
  config.oauth->client_id = "cid";
  auto t = rt::block_on(make_transport(config));
  ASSERT_TRUE(t) << t.error().to_string();
  ASSERT_TRUE(rt::block_on((*t)->request(JsonRpcRequest(1, "initialize"))));
  rt::block_on((*t)->close());
  json::Value posts = requests_to(server, "POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["path"], "/token");
  EXPECT_EQ(header_values(posts[1], "Authorization"), std::vector<std::string>{"Bearer fetched"});
}

}  // namespace
}  // namespace qavo::mcp

namespace qavo::mcp {
namespace {

using transport::HttpSseTransport;
using transport::StreamableHttpTransport;

constexpr std::string_view kPingAnswer = R"({"jsonrpc":"2.0","id":1,"result":{}})";
constexpr std::string_view kNotFoundAnswer =
    R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})";
// The id of the handshake a transport repeats on its own for a new session.
constexpr std::string_view kOwnId = "4611686018427387904";

json::Value bodies_of(const json::Value& requests) {
  json::Value out = json::Value::array();
  for (const auto& r : requests) out.push_back(r["body"]);
  return out;
}

json::Value initialize_params() {
  return json::Value{{"protocolVersion", "2024-11-05"},
                     {"capabilities", json::Value::object()},
                     {"clientInfo", json::Value{{"name", "qavo-code"}, {"version", "1.5.7"}}}};
}

// The server's requests on the event stream, one of them reusing the id of
// the call that waits, are answered at the endpoint in order ("ping" with an
// empty result, anything else "Method not found") and never end that call.
TEST(HttpSseFake, ServerRequestsOnTheStreamAreAnsweredNeverTakenForTheResponse) {
  testing::PythonServer server("http_fake.py");
  server.script(
      R"({"GET /sse": [{"status": 200, "hold": true, "headers": {"Content-Type": "text/event-stream"},
      "chunks": ["event: endpoint\ndata: /m?session_id=a\n\n",
                 {"wait_for": "POST /m", "count": 1},
                 "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n\n",
                 "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"roots/list\"}\n\n",
                 {"wait_for": "POST /m", "count": 3},
                 "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"tools\":[]}}\n\n"]}],
    "POST /m": [{"status": 202, "body": ""}]})");
  auto t = sse_connect(server.url());
  ASSERT_TRUE(t);
  auto list = rt::block_on(t->request(JsonRpcRequest(1, "tools/list")));
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_TRUE(list->result);
  EXPECT_EQ(*list->result, (json::Value{{"tools", json::Value::array()}}));
  json::Value posts = bodies_of(requests_to(server, "POST"));
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[1].get<std::string>(), kPingAnswer);
  EXPECT_EQ(posts[2].get<std::string>(), kNotFoundAnswer);
  rt::block_on(t->close());
}

// The same in a streamable answer's event stream: the answer is POSTed in
// the session, and the response that follows is the call's.
TEST(StreamableFake, ServerRequestsInAnAnswerStreamAreAnswered) {
  testing::PythonServer server("http_fake.py");
  server.script(R"({"POST /mcp": [
      {"status": 200, "headers": {"Content-Type": "text/event-stream", "Mcp-Session-Id": "s-1"}, "chunks": [
        "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n\n",
        "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"sampling/createMessage\"}\n\n",
        {"wait_for": "POST /mcp", "count": 3},
        "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"tools\":[]}}\n\n"]},
      {"status": 202, "body": ""}]})");
  auto t = streamable_connect(server.url() + "/mcp");
  ASSERT_TRUE(t);
  auto list = rt::block_on(t->request(JsonRpcRequest(1, "tools/list")));
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_TRUE(list->result);
  EXPECT_EQ(*list->result, (json::Value{{"tools", json::Value::array()}}));
  json::Value posts = requests_to(server, "POST");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[1]["body"].get<std::string>(), kPingAnswer);
  EXPECT_EQ(posts[2]["body"].get<std::string>(), kNotFoundAnswer);
  EXPECT_EQ(header_values(posts[1], "Mcp-Session-Id"), std::vector<std::string>{"s-1"});
}

// A session the server no longer knows (404 to a request that carried it) is
// opened anew with the client's own handshake, and the call sent once more.
TEST(StreamableFake, ASessionTheServerEndedIsRenewedAndTheCallSentOnceMore) {
  testing::PythonServer server("http_fake.py");
  const std::string init_1 = R"({\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}})";
  const std::string init_own =
      std::string(R"({\"jsonrpc\":\"2.0\",\"id\":)") + std::string(kOwnId) + R"(,\"result\":{}})";
  server.script(R"({"POST /mcp": [
      {"status": 200, "body": ")" +
                init_1 + R"(", "headers": {"Mcp-Session-Id": "s-1"}},
      {"status": 202, "body": ""},
      {"status": 404, "body": "Session not found"},
      {"status": 200, "body": ")" +
                init_own + R"(", "headers": {"Mcp-Session-Id": "s-2"}},
      {"status": 202, "body": ""},
      {"status": 200, "body": "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[]}}"}],
    "GET /mcp": [{"status": 405, "body": ""}]})");
  auto t = streamable_connect(server.url() + "/mcp");
  ASSERT_TRUE(t);
  ASSERT_TRUE(rt::block_on(t->request(JsonRpcRequest(1, "initialize", initialize_params()))));
  ASSERT_TRUE(rt::block_on(t->notify(JsonRpcNotification("notifications/initialized"))));
  auto list = rt::block_on(t->request(JsonRpcRequest(2, "tools/list")));
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(list->id, 2u);
  json::Value posts = requests_to(server, "POST");
  ASSERT_EQ(posts.size(), 6u);
  EXPECT_TRUE(header_values(posts[3], "Mcp-Session-Id").empty());
  json::Value again = json::Value::parse(posts[3]["body"].get<std::string>());
  json::Value first = json::Value::parse(posts[0]["body"].get<std::string>());
  EXPECT_EQ(json::dump(again["id"]), kOwnId);
  EXPECT_EQ(again["params"], first["params"]);
  EXPECT_EQ(posts[4]["body"], posts[1]["body"]);
  EXPECT_EQ(header_values(posts[4], "Mcp-Session-Id"), std::vector<std::string>{"s-2"});
  EXPECT_EQ(posts[5]["body"], posts[2]["body"]);
  EXPECT_EQ(header_values(posts[5], "Mcp-Session-Id"), std::vector<std::string>{"s-2"});
  rt::block_on(t->close());
}

// An event over the message bound fails the call it answers, saying so; the
// stream it broke was the session, so the next stream's session is
// initialised with the client's handshake before the next call goes to it.
TEST(HttpSseFake, ANewStreamIsANewSessionInitialisedBeforeAnyCall) {
  testing::PythonServer server("http_fake.py");
  const std::string stream =
      R"({"status": 200, "hold": true, "headers": {"Content-Type": "text/event-stream"}, )";
  server.script(R"({"GET /sse": [)" + stream + R"("chunks": [
        "event: endpoint\ndata: /m\n\n",
        {"wait_for": "POST /m", "count": 1},
        "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2024-11-05\"}}\n\n",
        {"wait_for": "POST /m", "count": 3},
        "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"",
        {"fill": "x", "bytes": 34000000}, "\"}]}}\n\n"]},
      )" + stream +
                R"("chunks": [
        "event: endpoint\ndata: /m2\n\n",
        {"wait_for": "POST /m2", "count": 1},
        "data: {\"jsonrpc\":\"2.0\",\"id\":)" +
                std::string(kOwnId) + R"(,\"result\":{}}\n\n",
        {"wait_for": "POST /m2", "count": 3},
        "data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"tools\":[]}}\n\n"]}],
    "POST /m": [{"status": 202, "body": ""}], "POST /m2": [{"status": 202, "body": ""}]})");
  auto t = sse_connect(server.url(), {}, 20);
  ASSERT_TRUE(t);
  auto init = rt::block_on(t->request(JsonRpcRequest(1, "initialize", initialize_params())));
  ASSERT_TRUE(init) << init.error().to_string();
  ASSERT_TRUE(rt::block_on(t->notify(JsonRpcNotification("notifications/initialized"))));
  auto big = rt::block_on(t->request(JsonRpcRequest(2, "tools/call", json::Value{{"name", "big"}})));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "MCP message longer than 33554432 bytes");
  auto list = rt::block_on(t->request(JsonRpcRequest(3, "tools/list")));
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(list->id, 3u);
  json::Value first = bodies_of(requests_to(server, "POST"));
  json::Value renewed = json::Value::array();
  for (const auto& r : requests_to(server, "POST"))
    if (r["path"] == "/m2") renewed.push_back(r["body"]);
  ASSERT_EQ(renewed.size(), 3u);
  json::Value again = json::Value::parse(renewed[0].get<std::string>());
  EXPECT_EQ(json::dump(again["id"]), kOwnId);
  EXPECT_EQ(again["method"], "initialize");
  EXPECT_EQ(again["params"], initialize_params());
  EXPECT_EQ(renewed[1], first[1]);  // notifications/initialized
  EXPECT_EQ(json::Value::parse(renewed[2].get<std::string>())["method"], "tools/list");
  rt::block_on(t->close());
}

// A dropped transport stops its listener: the server sees its held stream
// closed.
TEST(HttpSseFake, DroppingTheTransportEndsItsListener) {
  testing::PythonServer server("http_fake.py");
  server.script(
      R"({"GET /sse": [{"status": 200, "hold": true, "headers": {"Content-Type": "text/event-stream"},
      "chunks": ["event: endpoint\ndata: /m\n\n"]}]})");
  auto t = sse_connect(server.url());
  ASSERT_TRUE(t);
  t.reset();
  auto http = http::Client::build({});
  ASSERT_TRUE(http);
  bool ended = false;
  for (const auto until = std::chrono::steady_clock::now() + kBound;
       !ended && std::chrono::steady_clock::now() < until;) {
    auto reply = rt::block_on(http->send(http::Request::get(server.url() + "/_ended")));
    ended = reply && reply->body.find("GET /sse") != std::string::npos;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended) << "the listener still holds the event stream";
}

}  // namespace
}  // namespace qavo::mcp

namespace qavo::mcp {
namespace {

// Answers every transport refuses, as the server's JSON text (escaped for the
// fake's script), and what it makes of each: a tool's result that gives a key
// twice is refused as the child-process transport refuses it, never read with
// one of the two; a response of another JSON-RPC version fails its call at
// once, never waiting out the limit.
struct BadAnswer {
  const char* text;  // ID stands for the request's id
  std::string_view in_a_body;
  std::string_view on_a_stream;
};
constexpr BadAnswer kBadAnswers[] = {
    {R"({\"jsonrpc\":\"2.0\",\"id\":ID,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"first\"}],)"
     R"(\"content\":[{\"type\":\"text\",\"text\":\"last\"}]}})",
     "duplicate field `content`", "duplicate field `content`"},
    {R"({\"jsonrpc\":\"1.0\",\"id\":ID,\"result\":{\"content\":[]}})",
     "Failed to parse JSON-RPC response: not a JSON-RPC 2.0 response", "MCP response is not JSON-RPC 2.0"},
};

std::string answer_to(const BadAnswer& bad, int id) {
  std::string text = bad.text;
  text.replace(text.find("ID"), 2, std::to_string(id));
  return text;
}

std::string call_outcome(const std::shared_ptr<McpTransport>& transport) {
  McpClient client("s", transport);
  auto called = rt::block_on(client.call_tool("t", json::Value::object()));
  return called ? "read" : called.error().to_string();
}

TEST(StreamableFake, RefusedAnswersFailTheirCallInABodyAndInAStream) {
  for (const BadAnswer& bad : kBadAnswers) {
    testing::PythonServer server("http_fake.py");
    server.script(R"({"POST /mcp": [{"status": 200, "body": ")" + answer_to(bad, 1) + R"("},
        {"status": 200, "headers": {"Content-Type": "text/event-stream"},
         "chunks": ["data: )" +
                  answer_to(bad, 1) + R"(\n\n"]}],
      "GET /mcp": [{"status": 405, "body": ""}]})");
    for (const char* answer : {"body", "stream"}) {
      auto t = streamable_connect(server.url() + "/mcp");
      ASSERT_TRUE(t);
      EXPECT_EQ(call_outcome(t), bad.in_a_body) << answer << " " << bad.text;
      rt::block_on(t->close());
    }
  }
}

// An answer's stream cut before its response, after events the server
// numbered, is resumed with a GET naming the last of them; the attempts are
// bounded, and a stream without ids is not resumed.
TEST(StreamableFake, ACutAnswerStreamIsResumedAfterItsLastEvent) {
  const std::string cut =
      R"({"status": 200, "headers": {"Content-Type": "text/event-stream", "Mcp-Session-Id": "s-1"},
      "chunks": ["id: e1\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n"]})";
  const std::string answer = R"({"status": 200, "headers": {"Content-Type": "text/event-stream"},
      "chunks": ["id: e2\ndata: )" +
                             std::string(kResult) + R"(\n\n"]})";
  struct Case {
    const char* name;
    std::string gets;   // the replies to the resuming GETs
    const char* want;   // the call's outcome
    std::size_t tries;  // GETs made
  } cases[] = {
      {"resumed", "[" + answer + "]", "read", 1},
      {"refused every time", R"([{"status": 500, "body": "no"}])",
       "SSE stream error: resuming the stream was refused (HTTP 500 Internal Server Error)", 3},
  };
  for (const Case& c : cases) {
    testing::PythonServer server("http_fake.py");
    server.script(R"({"POST /mcp": [)" + cut + R"(], "GET /mcp": )" + c.gets + "}");
    auto t = streamable_connect(server.url() + "/mcp");
    ASSERT_TRUE(t);
    auto got = rt::block_on(t->request(JsonRpcRequest(1, "tools/list")));
    EXPECT_EQ(got ? "read" : got.error().to_string(), c.want) << c.name;
    json::Value gets = requests_to(server, "GET");
    EXPECT_EQ(gets.size(), c.tries) << c.name;
    for (const json::Value& get : gets) {
      EXPECT_EQ(header_values(get, "Last-Event-ID"), std::vector<std::string>{"e1"}) << c.name;
      EXPECT_EQ(header_values(get, "Mcp-Session-Id"), std::vector<std::string>{"s-1"}) << c.name;
    }
    rt::block_on(t->close());
  }
}

// An answer in an event stream is held to the message bound itself, as a
// body or a child's line is: its "data: " does not count.
TEST(StreamableFake, AStreamedAnswerOfExactlyTheBoundIsRead) {
  const std::string head = R"({\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"pad\":\")";
  const std::string tail = R"(\"}})";
  // The message's own length: the JSON escapes above are one byte each.
  const std::size_t frame = std::string_view(R"({"jsonrpc":"2.0","id":1,"result":{"pad":""}})").size();
  struct Case {
    std::size_t message_bytes;
    const char* want;
  } cases[] = {
      {jsonrpc::kMaxMessageBytes, "read"},
      {jsonrpc::kMaxMessageBytes + 1, "MCP message longer than 33554432 bytes"},
  };
  for (const Case& c : cases) {
    testing::PythonServer server("http_fake.py");
    server.script(R"({"POST /mcp": [{"status": 200, "headers": {"Content-Type": "text/event-stream"},
         "chunks": ["data: )" +
                  head + R"(", {"fill": "x", "bytes": )" + std::to_string(c.message_bytes - frame) +
                  R"(}, ")" + tail + R"(\n\n"]}],
      "GET /mcp": [{"status": 405, "body": ""}]})");
    auto t = streamable_connect(server.url() + "/mcp");
    ASSERT_TRUE(t);
    auto got = rt::block_on(t->request(JsonRpcRequest(1, "tools/list")));
    EXPECT_EQ(got ? "read" : got.error().message(), c.want) << c.message_bytes;
    rt::block_on(t->close());
  }
}

TEST(HttpSseFake, RefusedAnswersFailTheirCallInABodyAndOnTheStream) {
  for (const BadAnswer& bad : kBadAnswers) {
    {
      // The older form: the POST's own body is the answer.
      testing::PythonServer server("http_fake.py");
      server.script(R"({"POST /message": [{"status": 200, "body": ")" + answer_to(bad, 1) + R"("}]})");
      auto t = sse_connect(server.url());
      ASSERT_TRUE(t);
      EXPECT_EQ(call_outcome(t), bad.in_a_body) << bad.text;
      rt::block_on(t->close());
    }
    testing::PythonServer server("http_fake.py");
    server.script(
        R"({"GET /sse": [{"status": 200, "hold": true, "headers": {"Content-Type": "text/event-stream"},
        "chunks": ["event: endpoint\ndata: /m\n\n", {"wait_for": "POST /m", "count": 1},
                   "data: )" +
        answer_to(bad, 1) + R"(\n\n"]}],
      "POST /m": [{"status": 202, "body": ""}]})");
    // The limit is far above the test's own time: the call ends on the refusal.
    auto t = sse_connect(server.url(), {}, 30);
    ASSERT_TRUE(t);
    EXPECT_EQ(call_outcome(t), bad.on_a_stream) << bad.text;
    rt::block_on(t->close());
  }
}

}  // namespace
}  // namespace qavo::mcp
