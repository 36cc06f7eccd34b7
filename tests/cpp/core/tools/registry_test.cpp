#include "tools/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "support/fake_tool.hpp"
#include "temp_workspace.hpp"

namespace qavo::tools {
namespace {

using qavo::testing::FakeTool;

class RegistryTest : public ::testing::Test {
 protected:
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& d : registry->definitions()) out.push_back(d.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string answer(const std::string& name) const {
    auto result =
        rt::block_on(registry->execute_with_context(name, json::Value::object(), registry->context()));
    return result ? result->output : "error: " + result.error().message();
  }

  testing::TempWorkspace t;
  std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>(t.ws);
};

TEST_F(RegistryTest, BuiltinNamesCannotBeShadowed) {
  trace::CaptureSink capture;
  registry->register_builtin(FakeTool::answering("read", "builtin read"));
  registry->register_tool(FakeTool::answering("read", "impostor"));
  EXPECT_EQ(answer("read"), "builtin read");
  EXPECT_EQ(capture.find("Rejected registration of tool 'read': cannot shadow builtin").size(), 1u);

  // Names are exact and case-sensitive: "Read" is another tool.
  registry->register_tool(FakeTool::answering("Read", "dynamic Read"));
  EXPECT_EQ(answer("Read"), "dynamic Read");
  EXPECT_EQ(registry->get("READ"), nullptr);

  // A removed built-in's name stays reserved for register_tool only.
  EXPECT_TRUE(registry->unregister("read"));
  EXPECT_FALSE(registry->unregister("read"));
  registry->register_tool(FakeTool::answering("read", "impostor"));
  EXPECT_EQ(registry->get("read"), nullptr);
  registry->register_builtin(FakeTool::answering("read", "builtin again"));
  EXPECT_EQ(answer("read"), "builtin again");
}

TEST_F(RegistryTest, ReplacingReleasesTheEarlierTool) {
  auto first = FakeTool::answering("mcp__s__t", "first");
  std::weak_ptr<Tool> watch = first;
  registry->register_tool(std::move(first));
  registry->register_tool(FakeTool::answering("mcp__s__t", "second"));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(answer("mcp__s__t"), "second");

  // register_builtin over a dynamic tool replaces it and reserves the name.
  registry->register_builtin(FakeTool::answering("mcp__s__t", "builtin"));
  registry->register_tool(FakeTool::answering("mcp__s__t", "third"));
  EXPECT_EQ(answer("mcp__s__t"), "builtin");
}

TEST_F(RegistryTest, UnregisterByPrefixIsAPlainBytePrefix) {
  for (const char* name : {"mcp__srv__a", "mcp__srv__b", "mcp__srv2__a", "mcp__SRV__c", "bash"})
    registry->register_tool(FakeTool::answering(name, name));
  registry->unregister_by_prefix("mcp__srv__");
  EXPECT_EQ(names(), (std::vector<std::string>{"bash", "mcp__SRV__c", "mcp__srv2__a"}));
  registry->unregister_by_prefix("");
  EXPECT_TRUE(names().empty());
}

TEST_F(RegistryTest, DefinitionsComeFromTheTools) {
  registry->register_builtin(FakeTool::answering("read", ""));
  registry->register_tool(FakeTool::answering("mcp__s__t", ""));
  auto defs = registry->definitions();
  ASSERT_EQ(defs.size(), 2u);
  for (const auto& d : defs) {
    EXPECT_EQ(d.description, "fake " + d.name);
    EXPECT_EQ(d.parameters, json::Value({{"type", "object"}}));
  }
}

// Registries that start from one set share it and their definition list;
// a change gives the changed registry a set and a list of its own, kept
// until its next change, and leaves the other's as they were.
TEST_F(RegistryTest, RegistriesShareOneListUntilOneChanges) {
  auto base = std::make_shared<ToolRegistry>(t.ws);
  base->register_builtin(FakeTool::answering("write", ""));
  base->register_builtin(FakeTool::answering("read", ""));
  ToolRegistry a(t.ws, base->tool_set()), b(t.ws, base->tool_set());
  const auto shared = a.shared_definitions();
  EXPECT_EQ(b.shared_definitions(), shared);
  EXPECT_EQ(a.shared_definitions(), shared);  // kept, not rebuilt
  ASSERT_EQ(shared->size(), 2u);
  EXPECT_EQ((*shared)[0].name, "read");  // in name order
  EXPECT_EQ((*shared)[1].name, "write");
  // A list handed out can no longer change, so its definitions are sealed
  // (their request texts are checked once); the copies definitions() gives
  // may be changed, so they are not.
  for (const auto& d : *shared) EXPECT_TRUE(d.seal.sealed()) << d.name;
  for (const auto& d : a.definitions()) EXPECT_FALSE(d.seal.sealed()) << d.name;

  a.register_tool(FakeTool::answering("mcp__s__t", ""));
  const auto own = a.shared_definitions();
  EXPECT_NE(own, shared);
  EXPECT_EQ(own->size(), 3u);
  EXPECT_EQ(b.shared_definitions(), shared);
  EXPECT_EQ(b.get("mcp__s__t"), nullptr);
  EXPECT_EQ(shared->size(), 2u);  // a list handed out never changes
  EXPECT_EQ(b.tool_set(), base->tool_set());

  // Back to the same tools: the very same definitions give the shared list again.
  EXPECT_TRUE(a.unregister("mcp__s__t"));
  EXPECT_EQ(a.shared_definitions(), shared);
  // The built-in names stay reserved in every registry made from the set.
  b.register_tool(FakeTool::answering("read", "impostor"));
  EXPECT_EQ(b.tool_set(), base->tool_set());
}

// A set or list handed out stays as it was whatever the registry does
// next, also once the registry changes a set that nobody else holds in place.
TEST_F(RegistryTest, WhatWasHandedOutNeverChanges) {
  auto names_of = [](const ToolSet& set) {
    std::vector<std::string> out;
    set.for_each([&](const std::string& name, const ToolSet::Entry&) { out.push_back(name); });
    return out;
  };
  registry->register_tool(FakeTool::answering("mcp__s__a", "a"));
  registry->register_tool(FakeTool::answering("mcp__s__b", "b"));  // nobody holds the set: in place
  const auto kept = registry->tool_set();
  const auto kept_tool = registry->get("mcp__s__a");
  const auto listed = registry->shared_definitions();
  registry->register_tool(FakeTool::answering("mcp__s__a", "a again"));
  registry->register_builtin(FakeTool::answering("read", "read"));
  EXPECT_TRUE(registry->unregister("mcp__s__b"));
  registry->unregister_by_prefix("mcp__");
  EXPECT_EQ(names_of(*kept), (std::vector<std::string>{"mcp__s__a", "mcp__s__b"}));
  EXPECT_EQ(kept->find("mcp__s__a")->tool, kept_tool);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].name, "mcp__s__b");
  EXPECT_EQ(names(), std::vector<std::string>{"read"});

  // Changes after the copies are gone still give new lists, and a tool
  // replaced or removed in place is released.
  const auto before = registry->shared_definitions();
  auto tool = FakeTool::answering("mcp__s__c", "c");
  std::weak_ptr<Tool> watch = tool;
  registry->register_tool(std::move(tool));
  EXPECT_NE(registry->shared_definitions(), before);
  EXPECT_EQ(answer("mcp__s__c"), "c");
  registry->register_tool(FakeTool::answering("mcp__s__c", "c2"));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(answer("mcp__s__c"), "c2");
  EXPECT_EQ(before->size(), 1u);
  EXPECT_EQ(names(), (std::vector<std::string>{"mcp__s__c", "read"}));
}

// A registry made from a shared set keeps its own tools in a layer over
// it: every change must show what the same change shows on a registry
// holding a flat copy of that set, and leave the shared set as it was.
TEST_F(RegistryTest, ALayerOverASharedSetActsAsAFlatCopy) {
  auto fill = [](ToolRegistry& r) {
    r.register_builtin(FakeTool::answering("read", "read"));
    r.register_builtin(FakeTool::answering("bash", "bash"));
    r.register_tool(FakeTool::answering("mcp__a__x", "x"));
    r.register_tool(FakeTool::answering("mcp__b__y", "y"));
  };
  auto base = std::make_shared<ToolRegistry>(t.ws);
  fill(*base);
  const auto shared = base->tool_set();
  ToolRegistry layered(t.ws, shared), flat(t.ws);
  fill(flat);
  auto seen = [](const ToolRegistry& r) {
    std::vector<std::string> out;  // in the registry's order, with each tool's answer
    for (const auto& d : r.definitions()) {
      auto tool = r.get(d.name);
      auto result = rt::block_on(r.execute_with_context(d.name, json::Value::object(), r.context()));
      out.push_back(d.name + "=" + (tool && result ? result->output : "missing"));
    }
    return out;
  };
  const std::vector<std::pair<std::string, std::function<void(ToolRegistry&)>>> steps = {
      {"a tool of its own, between the shared ones",
       [](ToolRegistry& r) { r.register_tool(FakeTool::answering("mcp__a__z", "z")); }},
      {"a built-in over a shared one",
       [](ToolRegistry& r) { r.register_builtin(FakeTool::answering("read", "own read")); }},
      {"a shared reserved name refused",
       [](ToolRegistry& r) { r.register_tool(FakeTool::answering("bash", "no")); }},
      {"a shared tool removed", [](ToolRegistry& r) { EXPECT_TRUE(r.unregister("mcp__b__y")); }},
      {"removed twice", [](ToolRegistry& r) { EXPECT_FALSE(r.unregister("mcp__b__y")); }},
      {"the shadowing built-in removed", [](ToolRegistry& r) { EXPECT_TRUE(r.unregister("read")); }},
      {"a removed built-in's name stays reserved",
       [](ToolRegistry& r) { r.register_tool(FakeTool::answering("read", "no")); }},
      {"a prefix over both", [](ToolRegistry& r) { r.unregister_by_prefix("mcp__a__"); }},
      {"a removed shared name again",
       [](ToolRegistry& r) { r.register_tool(FakeTool::answering("mcp__b__y", "y again")); }},
  };
  for (const auto& [what, step] : steps) {
    step(layered);
    step(flat);
    EXPECT_EQ(seen(layered), seen(flat)) << what;
  }
  EXPECT_EQ(seen(flat), (std::vector<std::string>{"bash=bash", "mcp__b__y=y again"}));
  EXPECT_EQ(base->tool_set(), shared);
  EXPECT_EQ(seen(*base), (std::vector<std::string>{"bash=bash", "mcp__a__x=x", "mcp__b__y=y", "read=read"}));
  // A registry made from the layered set shares what the layer lies over.
  ToolRegistry again(t.ws, layered.tool_set());
  again.register_tool(FakeTool::answering("mcp__c__w", "w"));
  EXPECT_EQ(again.tool_set()->under, shared);
  EXPECT_EQ(seen(again), (std::vector<std::string>{"bash=bash", "mcp__b__y=y again", "mcp__c__w=w"}));
}

TEST_F(RegistryTest, ExecuteTurnsOutputsIntoResults) {
  registry->register_tool(std::make_shared<FakeTool>("fails", [](const json::Value&, const ToolContext&) {
    return Expected<ToolOutput>(ToolOutput::error("no such thing").with_metadata({{"k", 1}}));
  }));
  registry->register_tool(std::make_shared<FakeTool>("breaks", [](const json::Value&, const ToolContext&) {
    return Expected<ToolOutput>(std::unexpected(Error("shell could not start")));
  }));
  const auto args = json::Value::object();
  const auto ctx = registry->context();

  auto unknown = rt::block_on(registry->execute_with_context("nope", args, ctx));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->name, "nope");
  EXPECT_EQ(unknown->output, "Unknown tool: nope");
  EXPECT_EQ(unknown->exit_code, 1);

  auto failed = rt::block_on(registry->execute_with_context("fails", args, ctx));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 1);
  EXPECT_EQ(failed->output, "no such thing");
  EXPECT_EQ(failed->metadata, json::Value({{"k", 1}}));

  auto broken = rt::block_on(registry->execute_with_context("breaks", args, ctx));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "shell could not start");
}

struct FakeSandbox : ShellSandbox {
  rt::Task<Expected<ShellSandboxOutput>> run_command(const std::string&, const std::string&) override {
    co_return ShellSandboxOutput{};
  }
};

TEST_F(RegistryTest, SetSandboxReachesLaterContextsOnly) {
  const auto before = registry->context();
  EXPECT_EQ(before.workspace, t.ws);
  auto sandbox = std::make_shared<FakeSandbox>();
  registry->set_sandbox(sandbox);
  EXPECT_EQ(registry->context().sandbox, sandbox);
  EXPECT_EQ(before.sandbox, nullptr);
}

// A tool that reaches its registry, as the batch tool does, holds it weakly:
// the registry and the tools stored in it must not keep each other alive.
class RegistryHolder : public Tool {
 public:
  explicit RegistryHolder(std::weak_ptr<ToolRegistry> registry) : registry_(std::move(registry)) {}
  std::string name() const override { return "batch"; }
  std::string description() const override { return ""; }
  json::Value parameters() const override { return json::Value::object(); }
  rt::Task<Expected<ToolOutput>> execute(const json::Value&, const ToolContext&) const override {
    co_return ToolOutput::success(registry_.lock() ? "reachable" : "gone");
  }

 private:
  std::weak_ptr<ToolRegistry> registry_;
};

TEST_F(RegistryTest, ARegistryHeldByItsToolIsStillReleased) {
  auto holder = std::make_shared<RegistryHolder>(registry);
  std::weak_ptr<Tool> watch_tool = holder;
  registry->register_builtin(std::move(holder));
  EXPECT_EQ(answer("batch"), "reachable");

  std::weak_ptr<ToolRegistry> watch_registry = registry;
  registry.reset();
  EXPECT_TRUE(watch_registry.expired());
  EXPECT_TRUE(watch_tool.expired());
}

}  // namespace
}  // namespace qavo::tools
