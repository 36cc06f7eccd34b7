#include "mcp/transport/stdio.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mcp/client.hpp"

#include "peers.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"
#include "platform/trace/capture.hpp"

namespace qavo::mcp {
namespace {

using testing::start_fake;

JsonRpcRequest call(std::uint64_t id) { return JsonRpcRequest(id, "tools/call", json::Value{{"name", "t"}}); }

std::string text_of(const Expected<JsonRpcResponse>& r) {
  if (!r) return "error: " + r.error().message();
  if (!r->result) return "no result";
  return (*r->result)["content"][0]["text"].get<std::string>();
}

Expected<JsonRpcResponse> send(const McpStdioTransport& t, JsonRpcRequest r) {
  return rt::block_on(t.request(r));
}

TEST(McpStdioTransport, MatchesResponsesThatComeInReverseOrder) {
  auto t = start_fake("reorder");
  auto [first, second] =
      rt::block_on([](std::shared_ptr<McpStdioTransport> t)
                       -> rt::Task<std::pair<Expected<JsonRpcResponse>, Expected<JsonRpcResponse>>> {
        auto a = rt::spawn(t->request(call(5)));
        // The second goes out only once the first is on its way.
        while (t->pending() == 0) co_await rt::sleep(std::chrono::milliseconds(5));
        auto b = co_await t->request(call(6));
        auto ra = co_await a.join();
        co_return std::pair{ra ? std::move(*ra) : std::unexpected(Error("join")), std::move(b)};
      }(t));
  EXPECT_EQ(text_of(first), "called 5");
  EXPECT_EQ(text_of(second), "called 6");
}

TEST(McpStdioTransport, SkipsBlankLinesAndReportsLinesThatAreNotJson) {
  trace::CaptureSink logs;
  auto t = start_fake("noise");
  EXPECT_EQ(text_of(send(*t, call(1))), "called 1");
  EXPECT_EQ(text_of(send(*t, call(2))), "called 2");
  EXPECT_EQ(logs.find("Unknown MCP message: this is not json").size(), 2u);
  // Blank lines pass without a word; a long line is logged cut short.
  std::size_t unknown = 0;
  for (const auto& r : logs.records()) {
    if (!r.message.starts_with("Unknown MCP message: ")) continue;
    ++unknown;
    EXPECT_LT(r.message.size(), 300u);
  }
  EXPECT_EQ(unknown, 4u);
}

TEST(McpStdioTransport, ServerRequestWithTheIdOfAWaitingRequestIsAnsweredNotTaken) {
  auto t = start_fake("same_id");
  EXPECT_EQ(text_of(send(*t, call(3))), "real answer; ping answered");
}

TEST(McpStdioTransport, KeepsReadingThroughAFloodOfStderrAndNotifications) {
  for (const char* scenario : {"stderr_flood", "notify_flood"}) {
    auto t = start_fake(scenario);
    EXPECT_EQ(text_of(send(*t, call(1))), "called 1") << scenario;
    EXPECT_EQ(text_of(send(*t, call(2))), "called 2") << scenario;
  }
}

TEST(McpStdioTransport, NotificationStreamIsHandedOverOnce) {
  auto t = start_fake("notify_flood");
  auto rx = t->notifications();
  EXPECT_EQ(text_of(send(*t, call(1))), "called 1");
  auto first = rt::block_on(rx.recv());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<McpNotification::LogMessage>(first->kind));
  auto again = t->notifications();
  EXPECT_FALSE(rt::block_on(again.recv()).has_value());
}

TEST(McpStdioTransport, ChildThatExitsFailsItsWaitingRequestAtOnce) {
  // At the real default limit: the request must end by the exit, not by
  // the time-out.
  auto started = rt::block_on(McpStdioTransport::spawn_with_timeout(
      testing::python(), {testing::fake_server_script(), "exit_on_call"}, {}, 60));
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  auto t = *started;
  EXPECT_TRUE(t->is_connected());
  EXPECT_EQ(text_of(send(*t, call(1))), "error: Response channel closed");
  EXPECT_FALSE(t->is_connected());
  EXPECT_EQ(text_of(send(*t, call(2))), "error: Transport not connected");
  EXPECT_EQ(t->pending(), 0u);
}

// Skipped with a warning, as other noise is: the call it came before is
// answered, and so is the next.
TEST(McpStdioTransport, LineThatIsNotUtf8IsSkipped) {
  trace::CaptureSink logs;
  auto t = start_fake("bad_utf8");
  EXPECT_EQ(text_of(send(*t, call(1))), "called 1");
  EXPECT_EQ(text_of(send(*t, call(2))), "called 2");
  EXPECT_EQ(logs.find("MCP message that is not UTF-8 skipped: \ufffd\ufffd not utf-8").size(), 2u);
  EXPECT_TRUE(t->is_connected());
}

TEST(McpStdioTransport, UnansweredRequestTimesOutAndLeavesNoEntry) {
  auto t = start_fake("reorder", std::chrono::milliseconds(300));
  EXPECT_EQ(text_of(send(*t, call(1))), "error: MCP request timed out after 300ms");
  EXPECT_EQ(t->pending(), 0u);
  EXPECT_TRUE(t->is_connected());
}

// A line over the message bound and a response of another JSON-RPC version
// fail the call they answer at once, saying why, at a limit no test waits
// out; the link goes on.
TEST(McpStdioTransport, RefusedResponseFailsItsCallAtOnce) {
  struct Case {
    const char* scenario;
    const char* error;
  } cases[] = {
      {"overlong", "error: MCP message longer than 33554432 bytes"},
      {"jsonrpc1", "error: MCP response is not JSON-RPC 2.0"},
  };
  for (const Case& c : cases) {
    auto t = start_fake(c.scenario, std::chrono::seconds(120));
    EXPECT_EQ(text_of(send(*t, call(1))), c.error) << c.scenario;
    EXPECT_TRUE(t->is_connected()) << c.scenario;
    EXPECT_EQ(t->pending(), 0u) << c.scenario;
  }
  auto t = start_fake("overlong", std::chrono::seconds(120));
  EXPECT_EQ(text_of(send(*t, call(1))), "error: MCP message longer than 33554432 bytes");
  EXPECT_EQ(text_of(send(*t, call(2))), "called 2");
}

TEST(McpStdioTransport, ServerThatStopsReadingCannotHoldRequestsForever) {
  // Enough to fill the pipe and the outgoing queue of 100 lines: the last
  // requests wait for room, and that wait is bounded by the limit too.
  auto t = start_fake("deaf", std::chrono::milliseconds(500));
  auto outcomes =
      rt::block_on([](std::shared_ptr<McpStdioTransport> t) -> rt::Task<std::vector<std::string>> {
        std::vector<rt::JoinHandle<Expected<JsonRpcResponse>>> calls;
        for (std::uint64_t id = 1; id <= 140; ++id)
          calls.push_back(rt::spawn(
              t->request(JsonRpcRequest(id, "tools/call", json::Value{{"pad", std::string(10000, 'p')}}))));
        std::vector<std::string> out;
        for (auto& c : calls) {
          auto r = co_await rt::timeout(std::chrono::seconds(60), c.join());
          out.push_back(!r ? "hung" : !*r ? "join failed" : text_of(**r));
        }
        co_return out;
      }(t));
  for (const std::string& o : outcomes) EXPECT_EQ(o, "error: MCP request timed out after 500ms");
  EXPECT_EQ(t->pending(), 0u);
}

TEST(McpStdioTransport, NotificationThatCannotBeWrittenFails) {
  auto t = start_fake("no_stdin");
  JsonRpcRequest init(1, "initialize", json::Value::object());
  ASSERT_TRUE(send(*t, init).has_value());
  JsonRpcNotification n("notifications/initialized");
  auto sent = rt::block_on(t->notify(n));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "Failed to send notification");
}

TEST(McpStdioTransport, CloseKillsTheChildAndRefusesFurtherUse) {
  auto t = start_fake("plain");
  const int pid = t->pid();
  rt::block_on(t->close());
  EXPECT_FALSE(t->is_connected());
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_EQ(text_of(send(*t, call(1))), "error: Transport not connected");
  JsonRpcNotification n("notifications/initialized");
  EXPECT_EQ(rt::block_on(t->notify(n)).error().message(), "Transport not connected");
  rt::block_on(t->close());  // a second close has nothing left to do
}

TEST(McpStdioTransport, DroppingTheTransportKillsTheChild) {
  int pid = 0;
  {
    auto t = start_fake("plain");
    pid = t->pid();
    EXPECT_EQ(text_of(send(*t, call(1))), "called 1");
  }
  EXPECT_TRUE(testing::process_gone(pid));
}

// Dropping a transport ends its reader by cancelling the read: an ordered
// end, which logs no error. The drop also kills the child, whose stdout can
// close before the cancellation reaches the read: an end of file, as ordered.
TEST(McpStdioTransport, DroppingTheTransportLogsNoError) {
  trace::CaptureSink logs;
  {
    auto t = start_fake("plain");
    EXPECT_EQ(text_of(send(*t, call(1))), "called 1");
  }
  ASSERT_TRUE(testing::eventually(
      [&] {
        return !logs.find("MCP stdout reader stopped").empty() || !logs.find("MCP stdout closed").empty();
      },
      std::chrono::seconds(20)));
  for (const auto& r : logs.records())
    EXPECT_FALSE(r.message.starts_with("Failed to read MCP stdout")) << r.message;
}

// The client's wire, byte for byte as a scripted server reads it: the
// handshake's request (client name, version, protocol revision), its closing
// notification, and request ids counted from 1.
TEST(McpWire, TheHandshakeAndTheRequestIdsArePinned) {
  const auto log = std::filesystem::temp_directory_path() / ("qavo-mcp-wire-" + std::to_string(::getpid()));
  std::filesystem::remove(log);
  auto started = rt::block_on(McpStdioTransport::spawn(
      testing::python(), {testing::fake_server_script(), "plain", log.string()}, {}, testing::kLimit));
  ASSERT_TRUE(started) << started.error().to_string();
  McpClient client("fake", *started);
  ASSERT_TRUE(rt::block_on(client.initialize()));
  ASSERT_TRUE(rt::block_on(client.list_tools()));
  ASSERT_TRUE(rt::block_on(client.call_tool("t", json::Value{{"a", 1}})));
  rt::block_on(client.close());
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove(log);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"qavo-code","version":"1.5.7"},"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // Later requests (their params are the client's business): the next ids.
  for (std::size_t n : {2u, 3u}) {
    json::Value line = json::Value::parse(lines[n]);
    EXPECT_EQ(line["id"], n) << lines[n];
    EXPECT_EQ(line["method"], n == 2 ? "tools/list" : "tools/call") << lines[n];
  }
}

TEST(McpStdioTransport, SpawnFailureNamesTheProgramButNotItsArguments) {
  auto t = rt::block_on(
      McpStdioTransport::spawn_with_timeout("/nonexistent/mcp-server", {"--token=tok-secret"}, {}, 5));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "Failed to spawn MCP server: /nonexistent/mcp-server");
  EXPECT_EQ(t.error().to_string().find("tok-secret"), std::string::npos) << t.error().to_string();
  EXPECT_NE(t.error().to_string().find("os error"), std::string::npos) << t.error().to_string();
}

}  // namespace
}  // namespace qavo::mcp
