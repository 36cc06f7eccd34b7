// The HTTP transports against the official `mcp` Python SDK's servers
// (tests/support/mcp_peer.py): its HTTP+SSE transport, where responses come
// on the event stream, and streamable HTTP answering with JSON bodies and
// with event streams.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mcp/protocol.hpp"
#include "mcp/transport/http_sse.hpp"
#include "mcp/transport/streamable_http.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/trace/capture.hpp"
#include "support/python_server.hpp"

namespace qavo::mcp {
namespace {

using transport::HttpSseTransport;
using transport::StreamableHttpTransport;

struct PeerCase {
  const char* mode;
  const char* path;  // the configured URL's path below the server
};

class McpPeerTest : public ::testing::TestWithParam<PeerCase> {};

rt::Task<Expected<std::shared_ptr<McpTransport>>> connect(std::string mode, std::string url,
                                                          std::uint64_t timeout_secs) {
  if (mode == "sse") {
    auto t = co_await HttpSseTransport::connect_with_timeout(std::move(url), {}, timeout_secs);
    if (!t) co_return std::unexpected(std::move(t.error()));
    co_return std::shared_ptr<McpTransport>(std::move(*t));
  }
  auto t = co_await StreamableHttpTransport::connect_with_timeout(std::move(url), {}, timeout_secs);
  if (!t) co_return std::unexpected(std::move(t.error()));
  co_return std::shared_ptr<McpTransport>(std::move(*t));
}

json::Value peer_initialize_params() {
  return {{"protocolVersion", "2024-11-05"},
          {"capabilities", json::Value::object()},
          {"clientInfo", {{"name", "qavo-code"}, {"version", "1.5.7"}}}};
}

std::string text_of(const JsonRpcResponse& r) {
  if (!r.result) return "";
  Expected<CallToolResult> call = read_call_tool_result(*r.result);
  if (!call || call->content.empty()) return "";
  const auto* text = std::get_if<ToolContent::Text>(&call->content[0].kind);
  return text ? text->text : "";
}

TEST_P(McpPeerTest, HandshakeListAndCallsThroughTheSdkServer) {
  const PeerCase& c = GetParam();
  testing::PythonServer peer("mcp_peer.py", {c.mode});
  ASSERT_FALSE(peer.url().empty());
  auto transport = rt::block_on(connect(c.mode, peer.url() + c.path, 2));
  ASSERT_TRUE(transport) << transport.error().to_string();
  McpTransport& t = **transport;

  auto init = rt::block_on(t.request(JsonRpcRequest(1, "initialize", peer_initialize_params())));
  ASSERT_TRUE(init) << init.error().to_string();
  ASSERT_TRUE(init->result);
  Expected<InitializeResult> hello = read_initialize_result(*init->result);
  ASSERT_TRUE(hello) << hello.error().to_string();
  EXPECT_EQ(hello->server_info.name, "peer");
  ASSERT_TRUE(rt::block_on(t.notify(JsonRpcNotification("notifications/initialized"))));

  auto list = rt::block_on(t.request(JsonRpcRequest(2, "tools/list", json::Value::object())));
  ASSERT_TRUE(list && list->result) << (list ? "no result" : list.error().to_string());
  Expected<ListToolsResult> tools = read_list_tools_result(*list->result);
  ASSERT_TRUE(tools);
  std::vector<std::string> names;
  for (const McpTool& tool : tools->tools) names.push_back(tool.name);
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "fail", "slow", "pinger"}));

  auto echo = rt::block_on(t.request(
      JsonRpcRequest(3, "tools/call", json::Value{{"name", "echo"}, {"arguments", {{"text", "héllo"}}}})));
  ASSERT_TRUE(echo) << echo.error().to_string();
  EXPECT_EQ(echo->id, 3u);
  EXPECT_EQ(text_of(*echo), "héllo");

  // A failing tool is a result marked as an error, not a transport failure.
  auto fail = rt::block_on(t.request(JsonRpcRequest(4, "tools/call", json::Value{{"name", "fail"}})));
  ASSERT_TRUE(fail) << fail.error().to_string();
  ASSERT_TRUE(fail->result);
  Expected<CallToolResult> failed = read_call_tool_result(*fail->result);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->is_error);
  EXPECT_NE(text_of(*fail).find("fail"), std::string::npos) << text_of(*fail);

  // A tool slower than the request time limit (2 s) fails the request...
  auto slow = rt::block_on(t.request(
      JsonRpcRequest(5, "tools/call", json::Value{{"name", "slow"}, {"arguments", {{"seconds", 30}}}})));
  ASSERT_FALSE(slow);
  const std::string why = slow.error().to_string();
  EXPECT_TRUE(why.find("timed out") != std::string::npos || why.find("Timeout") != std::string::npos ||
              why.find("timeout") != std::string::npos)
      << why;
  // ...and the transport goes on serving.
  auto again = rt::block_on(t.request(
      JsonRpcRequest(6, "tools/call", json::Value{{"name", "echo"}, {"arguments", {{"text", "still"}}}})));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(text_of(*again), "still");

  rt::block_on(t.close());
  EXPECT_FALSE(t.is_connected());
  auto closed = rt::block_on(t.request(JsonRpcRequest(7, "tools/list")));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "Transport not connected");
}

// The client's handshake on a transport, as a session would run it.
void handshake(const McpTransport& t) {
  auto init = rt::block_on(t.request(JsonRpcRequest(1, "initialize", peer_initialize_params())));
  ASSERT_TRUE(init && init->result) << (init ? "no result" : init.error().to_string());
  ASSERT_TRUE(rt::block_on(t.notify(JsonRpcNotification("notifications/initialized"))));
}

Expected<JsonRpcResponse> call(const McpTransport& t, std::uint64_t id, const char* tool,
                               json::Value arguments = json::Value::object()) {
  return rt::block_on(t.request(
      JsonRpcRequest(id, "tools/call", json::Value{{"name", tool}, {"arguments", std::move(arguments)}})));
}

// A tool that pings the client mid-call gets its answer (over streamable
// HTTP with JSON answers the ping comes on the listener's stream), and the
// call's own result is the one taken.
TEST_P(McpPeerTest, AToolThatPingsTheClientMidCallGetsItsAnswer) {
  const PeerCase& c = GetParam();
  testing::PythonServer peer("mcp_peer.py", {c.mode});
  ASSERT_FALSE(peer.url().empty());
  auto transport = rt::block_on(connect(c.mode, peer.url() + c.path, 20));
  ASSERT_TRUE(transport) << transport.error().to_string();
  handshake(**transport);
  auto pinged = call(**transport, 2, "pinger");
  ASSERT_TRUE(pinged) << pinged.error().to_string();
  EXPECT_EQ(text_of(*pinged), "pinged");
  rt::block_on((*transport)->close());
}

// The server restarts on the same port: the transport opens a new session
// with the client's handshake (a new event stream over HTTP+SSE, a 404 to
// the old session over streamable HTTP) and the next call is served.
TEST_P(McpPeerTest, AServerRestartedOnItsPortServesTheNextCall) {
  const PeerCase& c = GetParam();
  trace::CaptureSink logs;
  auto peer = std::make_unique<testing::PythonServer>("mcp_peer.py", std::vector<std::string>{c.mode});
  const std::string url = peer->url();
  ASSERT_FALSE(url.empty());
  const std::string port = url.substr(url.rfind(':') + 1);
  auto transport = rt::block_on(connect(c.mode, url + c.path, 20));
  ASSERT_TRUE(transport) << transport.error().to_string();
  const McpTransport& t = **transport;
  handshake(t);
  ASSERT_TRUE(call(t, 2, "echo", {{"text", "before"}}));
  peer.reset();
  peer = std::make_unique<testing::PythonServer>("mcp_peer.py", std::vector<std::string>{c.mode, port});
  ASSERT_EQ(peer->url(), url);
  // Over HTTP+SSE the call waits for the new stream's session; it must not
  // go to the old one's endpoint first.
  if (std::string_view(c.mode) == "sse") {
    ASSERT_TRUE(
        logs.wait_for("MCP SSE stream reopened; initialising its new session", std::chrono::seconds(30)));
  }
  auto after = call(t, 3, "echo", {{"text", "after"}});
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(text_of(*after), "after");
  EXPECT_TRUE(t.is_connected());
  rt::block_on(t.close());
}

INSTANTIATE_TEST_SUITE_P(Modes, McpPeerTest,
                         ::testing::Values(PeerCase{"sse", ""}, PeerCase{"streamable-json", "/mcp"},
                                           PeerCase{"streamable-sse", "/mcp/"}),
                         [](const auto& info) {
                           std::string name = info.param.mode;
                           std::erase(name, '-');
                           return name;
                         });

// Calls to a restarted server: one new session is opened, and every call,
// the ones that start while it is being opened too, is served in it.
TEST(McpPeerRestart, ConcurrentCallsShareOneNewSession) {
  trace::CaptureSink logs;
  auto peer =
      std::make_unique<testing::PythonServer>("mcp_peer.py", std::vector<std::string>{"streamable-json"});
  const std::string url = peer->url();
  ASSERT_FALSE(url.empty());
  const std::string port = url.substr(url.rfind(':') + 1);
  auto transport = rt::block_on(connect("streamable-json", url + "/mcp", 20));
  ASSERT_TRUE(transport) << transport.error().to_string();
  std::shared_ptr<McpTransport> t = *transport;
  handshake(*t);
  peer.reset();
  peer = std::make_unique<testing::PythonServer>("mcp_peer.py",
                                                 std::vector<std::string>{"streamable-json", port});
  ASSERT_EQ(peer->url(), url);
  auto one = [](std::shared_ptr<McpTransport> t, std::uint64_t id) -> rt::Task<std::string> {
    JsonRpcRequest request(id, "tools/call",
                           json::Value{{"name", "echo"}, {"arguments", {{"text", std::to_string(id)}}}});
    auto r = co_await t->request(std::move(request));
    co_return r ? text_of(*r) : "error: " + r.error().to_string();
  };
  // The first call meets the 404 and opens the new session; the others
  // start while it is being opened.
  std::vector<rt::JoinHandle<std::string>> calls;
  calls.push_back(rt::spawn(one(t, 10)));
  ASSERT_TRUE(logs.wait_for("MCP session ended by the server; opening a new one", std::chrono::seconds(20)));
  for (std::uint64_t id = 11; id < 26; ++id) calls.push_back(rt::spawn(one(t, id)));
  for (std::uint64_t id = 10; id < 26; ++id) {
    auto got = rt::block_on(calls[id - 10].join());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::to_string(id));
  }
  EXPECT_EQ(logs.find("MCP session ended by the server; opening a new one").size(), 1u);
  rt::block_on(t->close());
}

// Without sessions, the listener's stream is held past the request time
// limit (2 s here) and not cut and reopened with a warning each time.
TEST(McpPeerStateless, TheListenerHasNoRequestTimeLimit) {
  trace::CaptureSink logs;
  testing::PythonServer peer("mcp_peer.py", {"streamable-stateless"});
  ASSERT_FALSE(peer.url().empty());
  auto transport = rt::block_on(connect("streamable-stateless", peer.url() + "/mcp", 2));
  ASSERT_TRUE(transport) << transport.error().to_string();
  handshake(**transport);
  // Two calls within the limit, longer than it together.
  for (std::uint64_t id : {2, 3}) {
    auto slow = call(**transport, id, "slow", {{"seconds", 1.5}});
    ASSERT_TRUE(slow) << slow.error().to_string();
    EXPECT_EQ(text_of(*slow), "done");
  }
  EXPECT_TRUE(logs.find("Streamable HTTP SSE stream error").empty());
  rt::block_on((*transport)->close());
}

}  // namespace
}  // namespace qavo::mcp
