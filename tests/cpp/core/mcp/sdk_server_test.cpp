// Round trips with a server built on the official Python SDK, over stdio.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "mcp/client.hpp"
#include "mcp/manager.hpp"
#include "mcp/transport/stdio.hpp"
#include "peers.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "support/env_guard.hpp"
#include "tools/mcp_tools.hpp"

namespace qavo::mcp {
namespace {

// Starts the server but does not shake hands, so a test must call initialize before it uses the
// tools. The limit applies to each request, the handshake included, and a failed spawn throws,
// which fails the test.
std::shared_ptr<McpClient> start_client(std::chrono::milliseconds limit = testing::kLimit,
                                        std::map<std::string, std::string> env = {}) {
  auto t = rt::block_on(
      McpStdioTransport::spawn(testing::python(), {testing::sdk_server_script()}, std::move(env), limit));
  if (!t) throw std::runtime_error(t.error().to_string());
  return std::make_shared<McpClient>("sdk", *t);
}

std::string first_text(const CallToolResult& r) {
  // Placeholders instead of a bad access: an empty or non-text result then shows up as a readable
  // mismatch.
  if (r.content.empty()) return "<no content>";
  auto* t = std::get_if<ToolContent::Text>(&r.content[0].kind);
  return t ? t->text : "<not text>";
}

TEST(McpSdkServer, HandshakeListingAndToolCalls) {
  auto client = start_client();
  auto init = rt::block_on(client->initialize());
  ASSERT_TRUE(init.has_value()) << init.error().to_string();
  EXPECT_EQ(init->server_info.name, "qavo-test-server");
  EXPECT_TRUE(init->capabilities.tools.has_value());
  EXPECT_TRUE(client->is_initialized());
  // The handshake does not fetch tools; the cache fills only once list_tools has run.
  EXPECT_TRUE(client->get_cached_tools().empty());

  auto tools = rt::block_on(client->list_tools());
  ASSERT_TRUE(tools.has_value()) << tools.error().to_string();
  std::vector<std::string> names;
  for (const McpTool& t : *tools) names.push_back(t.name);
  // The order matters as well as the names, since other tests pick tools by their position in this
  // list.
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "image", "fail", "slow", "env", "quit"}));
  EXPECT_EQ(client->get_cached_tools().size(), tools->size());
  EXPECT_EQ((*tools)[0].description, "Echoes its text");
  EXPECT_EQ((*tools)[0].input_schema["properties"]["text"]["type"], "string");

  auto echo = rt::block_on(client->call_tool("echo", json::Value{{"text", "hi"}}));
  ASSERT_TRUE(echo.has_value()) << echo.error().to_string();
  EXPECT_FALSE(echo->is_error);
  EXPECT_EQ(first_text(*echo), "echo: hi");

  auto image = rt::block_on(client->call_tool("image", json::Value::object()));
  ASSERT_TRUE(image.has_value()) << image.error().to_string();
  // The text form of an image names its type and leaves the data out.
  EXPECT_EQ(tool_result_to_string(*image), "[Image: image/png]");

  auto fail = rt::block_on(client->call_tool("fail", json::Value::object()));
  ASSERT_TRUE(fail.has_value()) << fail.error().to_string();
  // A tool that fails is still an answered call: the outer result has a value and the failure is
  // in is_error.
  EXPECT_TRUE(fail->is_error);

  // An unknown tool is the server's business: an error result or a
  // JSON-RPC error, never a hang.
  auto unknown = rt::block_on(client->call_tool("nope", json::Value::object()));
  EXPECT_TRUE(!unknown.has_value() || unknown->is_error);
}

// What the SDK server's `slow` tool wrote to its log: "start", "cancelled".
std::string slow_log(const std::string& path) {
  // A file that does not exist yet reads as an empty string, so polling may begin before the tool
  // has written anything.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(McpSdkServer, SlowToolPastTheLimitTimesOutAndTheServerStaysUsable) {
  // The limit also bounds the handshake: wait until the server has imported
  // what it needs before asking. The tool sleeps far beyond the limit.
  const std::string ready = ::testing::TempDir() + "qavo-mcp-ready-" + std::to_string(::getpid());
  const std::string log = ::testing::TempDir() + "qavo-mcp-slow-" + std::to_string(::getpid());
  // A file left by an earlier process with the same pid would end the wait below at once or spoil
  // the exact log comparison.
  std::filesystem::remove(ready);
  std::filesystem::remove(log);
  auto client = start_client(std::chrono::milliseconds(5000),
                             {{"QAVO_TEST_READY_FILE", ready}, {"QAVO_TEST_SLOW_LOG", log}});
  // Waits up to 6000 times 20 ms, about two minutes, since a slow import is not what is being
  // tested.
  for (int i = 0; i < 6000 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(ready)) << "the server never started";
  std::filesystem::remove(ready);
  auto init = rt::block_on(client->initialize());
  ASSERT_TRUE(init.has_value()) << init.error().to_string();
  // The tool would sleep 600 s against a limit of 5 s, so only the limit can end this call.
  auto slow = rt::block_on(client->call_tool("slow", json::Value{{"seconds", 600}}));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message(), "MCP request timed out after 5s");
  // The server was told: its handler was cancelled rather than left running.
  EXPECT_TRUE(testing::eventually([&] { return slow_log(log) == "start\ncancelled\n"; })) << slow_log(log);
  // Sent over the same connection, this shows that the timed-out request left it usable.
  auto quick = rt::block_on(client->call_tool("slow", json::Value{{"seconds", 0}}));
  ASSERT_TRUE(quick.has_value()) << quick.error().to_string();
  EXPECT_EQ(first_text(*quick), "woke");
}

// A call whose caller is cancelled (the run was stopped) is cancelled at the
// server too, and the client goes on serving.
TEST(McpSdkServer, ACancelledCallIsCancelledAtTheServer) {
  const std::string log = ::testing::TempDir() + "qavo-mcp-cancel-" + std::to_string(::getpid());
  std::filesystem::remove(log);
  // The 20 s limit outlasts the 15 s wait for the tool to start, so it is the caller's stop that
  // ends the call and not a timeout.
  auto client = start_client(testing::kLimit, {{"QAVO_TEST_SLOW_LOG", log}});
  ASSERT_TRUE(rt::block_on(client->initialize()).has_value());
  rt::CancellationToken stop;
  // Spawned rather than blocked on, so that this thread is free to watch the log and then cancel.
  auto call = rt::spawn(rt::with_cancel(stop, client->call_tool("slow", json::Value{{"seconds", 600}})));
  // Cancelling before the handler has started could leave nothing at the server to cancel, and the
  // second log line would never come.
  ASSERT_TRUE(testing::eventually([&] { return slow_log(log) == "start\n"; })) << slow_log(log);
  stop.cancel();
  auto ended = rt::block_on(call.join());
  // Two results are nested here: the outer one says the task was joined, the inner one is the
  // outcome of the call.
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->has_value());  // Cancelled
  EXPECT_TRUE(testing::eventually([&] { return slow_log(log) == "start\ncancelled\n"; })) << slow_log(log);
  auto echo = rt::block_on(client->call_tool("echo", json::Value{{"text", "on"}}));
  ASSERT_TRUE(echo.has_value()) << echo.error().to_string();
  EXPECT_EQ(first_text(*echo), "echo: on");
}

TEST(McpSdkServer, ServerThatExitsFailsTheCallAndReportsDisconnected) {
  auto client = start_client();
  ASSERT_TRUE(rt::block_on(client->initialize()).has_value());
  auto quit = rt::block_on(client->call_tool("quit", json::Value::object()));
  ASSERT_FALSE(quit.has_value());
  // The call that was waiting when the server left ends with this error instead of running into
  // its time limit. A call made afterwards is refused up front with a different one.
  EXPECT_EQ(quit.error().message(), "Response channel closed");
  EXPECT_FALSE(client->is_connected());
  EXPECT_EQ(rt::block_on(client->call_tool("echo", json::Value{{"text", "x"}})).error().message(),
            "Transport not connected");
}

TEST(McpSdkServer, ChildSeesADefaultEnvironmentAndItsOwnEntriesOnly) {
  // Set in this process before the child starts, so the child would see it if the whole
  // environment were passed on.
  test::ScopedEnv key("QAVO_TEST_MODEL_API_KEY", "sk-should-not-leak");
  auto client = start_client(testing::kLimit, {{"SERVER_SETTING", "on"}, {"HOME", "/tmp/mcp-home"}});
  ASSERT_TRUE(rt::block_on(client->initialize()).has_value());
  // Asks the server's own env tool, so the answers show what the child really received.
  auto env = [&](const char* name) {
    auto r = rt::block_on(client->call_tool("env", json::Value{{"name", name}}));
    return r ? first_text(*r) : "error: " + r.error().message();
  };
  EXPECT_EQ(env("QAVO_TEST_MODEL_API_KEY"), "<unset>");
  EXPECT_EQ(env("SERVER_SETTING"), "on");
  EXPECT_EQ(env("HOME"), "/tmp/mcp-home");  // a configured entry wins
  // PATH is handed on from this process by default; if it is not set here there is nothing to
  // compare.
  if (const char* path = std::getenv("PATH")) {
    EXPECT_EQ(env("PATH"), path);
  }
  EXPECT_EQ(std::getenv("SERVER_SETTING"), nullptr);  // this process is unchanged
}

// Runs the whole path from a registered configuration to a tool wrapper. Each wrapper carries the
// server's name and goes through the shared manager, so it outlives the connection it was made
// from.
TEST(McpSdkServer, ManagerConnectsAndTheAdapterCallsThroughIt) {
  auto manager = std::make_shared<McpManager>();
  ASSERT_TRUE(rt::block_on(manager->register_server(testing::sdk_server_config("sdk"))).has_value());
  auto connected = rt::block_on(manager->connect("sdk"));
  ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
  auto status = manager->get_status();
  ASSERT_EQ(status.count("sdk"), 1u);
  EXPECT_TRUE(status["sdk"].connected);
  EXPECT_EQ(status["sdk"].tool_count, 6u);
  EXPECT_FALSE(status["sdk"].error.has_value());

  auto wrappers = create_mcp_tools("sdk", manager->get_server_tools("sdk"), manager);
  ASSERT_EQ(wrappers.size(), 6u);
  EXPECT_EQ(wrappers[0]->name(), "mcp__sdk__echo");
  const tools::ToolContext ctx(std::filesystem::temp_directory_path());
  auto echo = rt::block_on(wrappers[0]->execute(json::Value{{"text", "via adapter"}}, ctx));
  ASSERT_TRUE(echo.has_value());
  EXPECT_TRUE(echo->succeeded);
  EXPECT_EQ(echo->content, "echo: via adapter");
  // Wrappers keep the order of the listing, so index 2 is the fail tool. The adapter reports a
  // tool's failure through succeeded, not as an error of execute.
  auto fail = rt::block_on(wrappers[2]->execute(json::Value::object(), ctx));
  ASSERT_TRUE(fail.has_value());
  EXPECT_FALSE(fail->succeeded);

  ASSERT_TRUE(rt::block_on(manager->disconnect("sdk")).has_value());
  // The wrapper is still valid after the disconnect. Its call finds no connection under that name,
  // and this too comes back as a failed tool result with the reason in its content.
  auto gone = rt::block_on(wrappers[0]->execute(json::Value{{"text", "x"}}, ctx));
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->succeeded);
  EXPECT_EQ(gone->content, "MCP tool error: MCP server not connected: sdk");
}

}  // namespace
}  // namespace qavo::mcp
