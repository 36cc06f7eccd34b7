// The client kept usable over a server's life, against the SDK's lowlevel
// server (tests/support/mcp_sdk_lowlevel_server.py): every page of the tool
// list, a new listing on the server's announcement, the block kinds the
// client does not model, names and sizes the providers refuse, and a server
// killed under it.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "peers.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "tools/mcp_tools.hpp"
#include "tools/registry.hpp"

namespace qavo::mcp {
namespace {

const std::vector<std::string> kListed = {"a0", "a1",   "a2",     "a3",  "a4", "a5",
                                          "a6", "grow", "blocks", "big", "pid"};

McpServerConfig lowlevel_config(std::string name, std::vector<std::string> extra = {}) {
  McpServerConfig c;
  c.name = std::move(name);
  std::vector<std::string> args = {std::string(QAVO_SOURCE_DIR) +
                                   "/tests/support/mcp_sdk_lowlevel_server.py"};
  args.insert(args.end(), extra.begin(), extra.end());
  c.transport = StdioTransport{testing::python(), std::move(args)};
  c.tool_timeout_secs = 20;
  return c;
}

std::vector<std::string> names_of(const std::vector<McpTool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

std::shared_ptr<McpManager> connected(const McpServerConfig& config) {
  auto manager = std::make_shared<McpManager>();
  EXPECT_TRUE(rt::block_on(manager->register_server(config)));
  auto ok = rt::block_on(manager->connect(config.name));
  EXPECT_TRUE(ok) << ok.error().to_string();
  return manager;
}

TEST(ToolServerClient, ReadsEveryPageAndSkipsNamesTheProvidersRefuse) {
  trace::CaptureSink logs;
  auto manager = connected(lowlevel_config("low", {"bad_names"}));
  EXPECT_EQ(names_of(manager->get_server_tools("low")), kListed);
  EXPECT_EQ(manager->get_status()["low"].tool_count, kListed.size());
  // One warning per refused name, each naming it.
  std::vector<std::string> warned;
  for (const auto& r : logs.records())
    if (r.message.starts_with("Skipping MCP tool ")) warned.push_back(r.message);
  ASSERT_EQ(warned.size(), 5u);
  EXPECT_NE(warned[0].find(R"("mcp__low__has blank")"), std::string::npos) << warned[0];
  EXPECT_NE(warned[1].find(R"("mcp__low__line\nfeed")"), std::string::npos) << warned[1];
}

TEST(ToolServerClient, NamesAndCataloguesAreBounded) {
  std::vector<McpTool> listed;
  for (const char* name : {"ok", "ok", "bad name", "", "sp\xC3\xA9"})
    listed.push_back({name, std::nullopt, {}});
  listed.push_back({std::string(64 - std::string("mcp__s__").size(), 'x'), std::string(10000, 'd'), {}});
  listed.push_back({std::string(65 - std::string("mcp__s__").size(), 'y'), std::nullopt, {}});
  for (std::size_t i = 0; i < kMaxToolsPerServer + 5; ++i)
    listed.push_back({"t" + std::to_string(i), {}, {}});
  auto offered = offerable_tools("s", listed);
  ASSERT_EQ(offered.size(), kMaxToolsPerServer);
  EXPECT_EQ(offered[0].name, "ok");
  EXPECT_EQ(offered[1].name.size(), 56u);  // the longest name that fits in 64
  EXPECT_EQ(offered[1].description->size(), kMaxToolDescriptionBytes);
  EXPECT_EQ(offered[2].name, "t0");
}

// One schema over its bound leaves its tool out; the schemas of a server
// together are bounded too, the tools after the bound left out. Each with a
// warning saying so.
TEST(ToolServerClient, InputSchemasAreBounded) {
  trace::CaptureSink logs;
  // {"d":"xx..."}: 8 bytes around the text.
  auto schema_of = [](std::size_t bytes) { return json::Value{{"d", std::string(bytes - 8, 'x')}}; };
  std::vector<McpTool> listed = {{"fits", {}, schema_of(kMaxToolSchemaBytes)},
                                 {"huge", {}, schema_of(kMaxToolSchemaBytes + 1)}};
  const std::size_t each = 20 * 1024;
  for (std::size_t i = 0; i < 100; ++i) listed.push_back({"t" + std::to_string(i), {}, schema_of(each)});
  auto offered = offerable_tools("s", listed);
  const std::size_t fit = (kMaxServerSchemaBytes - kMaxToolSchemaBytes) / each;
  ASSERT_EQ(offered.size(), 1 + fit);
  EXPECT_EQ(offered[0].name, "fits");
  EXPECT_EQ(offered[1].name, "t0");
  EXPECT_EQ(offered.back().name, "t" + std::to_string(fit - 1));

  auto huge = logs.find("Skipping MCP tool: its input schema is over the bound");
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_EQ(*huge[0].field("tool"), trace::Value(std::string("mcp__s__huge")));
  auto rest = logs.find("MCP server's tool schemas are over the bound in all; the rest are left out");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(*rest[0].field("left_out"), trace::Value(static_cast<std::uint64_t>(100 - fit)));
}

// An entry giving a key twice, at its top or deep in its schema, is left
// out with a warning naming it; the rest of the list stands.
TEST(ToolServerClient, ToolEntriesThatRepeatAKeyAreRefused) {
  trace::CaptureSink logs;
  auto manager = connected(testing::fake_server_config("f", "repeated_key"));
  EXPECT_EQ(names_of(manager->get_server_tools("f")), std::vector<std::string>{"t"});
  std::vector<std::string> warned;
  for (const auto& r : logs.records())
    if (r.message.starts_with("Skipping MCP tool ")) warned.push_back(r.message);
  EXPECT_EQ(warned, (std::vector<std::string>{R"(Skipping MCP tool "twice": it gives the key "name" twice)",
                                              R"(Skipping MCP tool "deep": it gives the key "a" twice)"}));
}

TEST(ToolServerClient, AnnouncedToolsAreListedBeforeTheAnnouncingCallReturns) {
  auto manager = connected(lowlevel_config("low"));
  auto registry = std::make_shared<tools::ToolRegistry>("/");
  McpToolOffer::of(manager, registry)->follow("low");
  ASSERT_EQ(registry->get("mcp__low__grown"), nullptr);
  auto grew = rt::block_on(manager->call_tool("mcp__low__grow", json::Value::object()));
  ASSERT_TRUE(grew) << grew.error().to_string();
  // No wait: the call's answer came after the announcement.
  EXPECT_NE(registry->get("mcp__low__grown"), nullptr);
  EXPECT_EQ(manager->get_server_tools("low").size(), kListed.size() + 1);
  auto called = rt::block_on(manager->call_tool("mcp__low__grown", json::Value::object()));
  ASSERT_TRUE(called);
  EXPECT_EQ(tool_result_to_string(*called), "called grown");
}

TEST(ToolServerClient, BlocksItDoesNotModelBecomeNotesAndTheRestIsKept) {
  auto manager = connected(lowlevel_config("low"));
  auto result = rt::block_on(manager->call_tool("mcp__low__blocks", json::Value::object()));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(tool_result_to_string(*result),
            "before\n[Resource link: report <file:///tmp/report.txt>]\n[Audio: audio/wav]\nafter");
  auto other = read_call_tool_result(
      json::Value::parse(R"({"content":[{"type":"hologram","data":"x"},{"type":"text","text":"kept"}]})"));
  ASSERT_TRUE(other);
  EXPECT_EQ(tool_result_to_string(*other), "[Unsupported content: hologram]\nkept");
}

TEST(ToolServerClient, LongResultsAreCutAsBuiltInOutputIs) {
  auto manager = connected(lowlevel_config("low"));
  McpToolWrapper big("low", {"big", std::nullopt, json::Value::object()}, manager);
  tools::ToolContext ctx("/");
  for (std::size_t bytes : {std::size_t{1000}, std::size_t{20'000'000}}) {
    auto out = rt::block_on(big.execute(json::Value{{"bytes", bytes}}, ctx));
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->succeeded) << out->content.substr(0, 200);
    if (bytes <= tools::kOutputCapBytes) {
      EXPECT_EQ(out->content, std::string(bytes, 'y'));
    } else {
      EXPECT_EQ(out->content,
                std::string(tools::kOutputCapBytes, 'y') + std::string(tools::kOutputTruncatedNote));
    }
  }
}

TEST(ToolServerClient, AKilledServerIsReapedItsToolsWithdrawnAndItsExitShown) {
  auto manager = connected(lowlevel_config("low"));
  auto registry = std::make_shared<tools::ToolRegistry>("/");
  McpToolOffer::of(manager, registry)->follow("low");
  ASSERT_NE(registry->get("mcp__low__a0"), nullptr);
  auto answered = rt::block_on(manager->call_tool("mcp__low__pid", json::Value::object()));
  ASSERT_TRUE(answered);
  const int pid = std::stoi(tool_result_to_string(*answered));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The status is set first; the offers follow it.
  ASSERT_TRUE(testing::eventually([&] {
    return manager->get_status()["low"].error.has_value() && registry->get("mcp__low__a0") == nullptr;
  }));
  const McpServerStatus s = manager->get_status()["low"];
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.error, "MCP server 'low' stopped: killed by signal 9");
  EXPECT_EQ(registry->get("mcp__low__a0"), nullptr);
  // Reaped: no zombie is left behind.
  EXPECT_TRUE(testing::process_gone(pid));
  // A call through a wrapper held from before says how the server stopped.
  auto call = rt::block_on(manager->call_tool("mcp__low__a0", json::Value::object()));
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(), "MCP server 'low' stopped: killed by signal 9");
}

TEST(ToolServerClient, ServerThatEndsOnItsOwnLeavesTheOffersAndTellsWhy) {
  // The SDK server's "quit" tool ends its process with status 3.
  auto manager = connected(testing::sdk_server_config("sdk"));
  auto registry = std::make_shared<tools::ToolRegistry>("/");
  McpToolOffer::of(manager, registry)->follow("sdk");
  ASSERT_NE(registry->get("mcp__sdk__echo"), nullptr);
  (void)rt::block_on(manager->call_tool("mcp__sdk__quit", json::Value::object()));
  ASSERT_TRUE(testing::eventually([&] {
    return manager->get_status()["sdk"].error.has_value() && registry->get("mcp__sdk__echo") == nullptr;
  }));
  const McpServerStatus s = manager->get_status()["sdk"];
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.error, "MCP server 'sdk' stopped: exited with status 3");
  EXPECT_EQ(registry->get("mcp__sdk__echo"), nullptr);
  EXPECT_TRUE(manager->get_server_tools("sdk").empty());
  // A model's call of a tool it was offered before says the server exited;
  // another name stays unknown.
  const tools::ToolContext ctx("/");
  auto call = [&](std::string name) {
    auto r = rt::block_on(registry->execute_with_context(std::move(name), json::Value::object(), ctx));
    return r ? r->output : r.error().to_string();
  };
  EXPECT_EQ(call("mcp__sdk__echo"), "MCP tool error: MCP server 'sdk' stopped: exited with status 3");
  EXPECT_EQ(call("mcp__sdkx__echo"), "Unknown tool: mcp__sdkx__echo");
  // Connected again, it is offered again; once removed it is simply unknown.
  ASSERT_TRUE(rt::block_on(manager->connect("sdk")));
  EXPECT_NE(registry->get("mcp__sdk__echo"), nullptr);
  EXPECT_EQ(manager->get_status()["sdk"].error, std::nullopt);
  ASSERT_TRUE(rt::block_on(manager->disconnect("sdk")));
  EXPECT_EQ(call("mcp__sdk__echo"), "Unknown tool: mcp__sdk__echo");
}

TEST(ToolServerClient, RemovalAndReplacementChangeEveryOffer) {
  auto manager = connected(lowlevel_config("s"));
  auto one = std::make_shared<tools::ToolRegistry>("/");
  auto two = std::make_shared<tools::ToolRegistry>("/");
  McpToolOffer::of(manager, one)->follow("s");
  McpToolOffer::of(manager, two)->follow("s");
  ASSERT_NE(two->get("mcp__s__blocks"), nullptr);
  // Replaced by another server under the same name: its tools only.
  ASSERT_TRUE(rt::block_on(manager->register_server([] {
    auto c = testing::sdk_server_config("s");
    return c;
  }())));
  ASSERT_TRUE(rt::block_on(manager->connect("s")));
  for (const auto& r : {one, two}) {
    EXPECT_EQ(r->get("mcp__s__blocks"), nullptr);
    EXPECT_NE(r->get("mcp__s__image"), nullptr);
  }
  ASSERT_TRUE(rt::block_on(manager->disconnect("s")));
  EXPECT_EQ(one->get("mcp__s__image"), nullptr);
  EXPECT_EQ(two->get("mcp__s__image"), nullptr);
}

TEST(ToolServerClient, RegistriesOfOneServerShareTheDefinitionsOfItsTools) {
  auto manager = connected(lowlevel_config("s"));
  auto one = std::make_shared<tools::ToolRegistry>("/");
  McpToolOffer::of(manager, one)->follow("s");
  ASSERT_NE(one->get("mcp__s__blocks"), nullptr);
  const auto first = one->get("mcp__s__blocks")->definition();
  // A later registry, made once the first is gone (a session opened after
  // the last one closed), still gets the same definitions: its runs copy no
  // tool's schema again.
  one.reset();
  auto two = std::make_shared<tools::ToolRegistry>("/");
  auto three = std::make_shared<tools::ToolRegistry>("/");
  McpToolOffer::of(manager, two)->follow("s");
  McpToolOffer::of(manager, three)->follow("s");
  EXPECT_EQ(two->get("mcp__s__blocks")->definition(), first);
  EXPECT_EQ(two->shared_definitions(), three->shared_definitions());
  // Another list (a server replaced under the same name) gets its own.
  ASSERT_TRUE(rt::block_on(manager->register_server(testing::sdk_server_config("s"))));
  ASSERT_TRUE(rt::block_on(manager->connect("s")));
  ASSERT_NE(two->get("mcp__s__image"), nullptr);
  EXPECT_EQ(two->get("mcp__s__blocks"), nullptr);
  EXPECT_EQ(two->get("mcp__s__image")->definition(), three->get("mcp__s__image")->definition());
  EXPECT_EQ(two->get("mcp__s__image")->definition()->name, "mcp__s__image");
}

TEST(ToolServerClient, OffersOfRegistriesThatAreGoneDoNotPileUp) {
  auto manager = connected(lowlevel_config("low"));
  for (int i = 0; i < 50; ++i) {
    auto registry = std::make_shared<tools::ToolRegistry>("/");
    McpToolOffer::of(manager, registry)->follow("low");
  }
  auto kept = std::make_shared<tools::ToolRegistry>("/");
  McpToolOffer::of(manager, kept)->follow("low");
  EXPECT_EQ(manager->listeners().size(), 1u);
}

TEST(ToolServerClient, ServerNamesWithANulAreRefused) {
  McpManager manager;
  auto c = lowlevel_config(std::string("a\0b", 3));
  auto r = rt::block_on(manager.register_server(c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "MCP server name must not contain a NUL character");
  EXPECT_TRUE(manager.get_status().empty());
}

}  // namespace
}  // namespace qavo::mcp
