// The tool-call gate: signatures, repeated calls, the skill gate, the
// pre-tool-use hook and the replacement arguments it may offer.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "loop_fixture.hpp"
#include "platform/trace/capture.hpp"
#include "skills/skill_registry.hpp"
#include "support/fake_confirmation.hpp"

namespace qavo::testing {
namespace {

using permissions::PermissionDecision;
using protocol::AgentEvent;

// A signature is the tool name, a colon and the arguments rendered as one line, with runs of white
// space reduced to one space and the ends trimmed. The 180-byte limit covers the rendered
// arguments alone: a180 passes whole although "read:" makes the full signature 185 bytes long. One
// byte more and the text is cut and marked with three dots.
TEST(ToolCallSignature, RendersCollapsesAndCutsOnACharacterBoundary) {
  // In the split string below, byte 180 is the first half of the two-byte character, so a plain
  // cut at 180 would leave invalid UTF-8. The expected signature backs up to the 179 bytes before
  // it.
  const std::string a180(180, 'a');
  // 179 bytes, then a two-byte character across byte 180.
  const std::string split = std::string(179, 'b') + "\u00e9x";
  struct Case {
    std::string name;
    json::Value args;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"null gives nothing after the colon", nullptr, "read:"},
      {"a string is taken without quotes", "  ls \t -la\n", "read:ls -la"},
      {"sorted compact JSON, white space collapsed inside strings too",
       {{"b", 1}, {"a", "x  y"}},
       R"(read:{"a":"x y","b":1})"},
      {"Unicode white space collapses", "a\u00a0\u2003b", "read:a b"},
      {"an array", json::Value::array({1, "two"}), R"(read:[1,"two"])"},
      {"180 bytes are kept whole", a180, "read:" + a180},
      {"181 bytes are cut to 180", a180 + "z", "read:" + a180 + "..."},
      {"a cut never splits a character", split, "read:" + std::string(179, 'b') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent::AgentLoop::tool_call_signature("read", c.args), c.signature);
  }
  // Objects that differ just in the order their members were written must render alike, since the
  // keys are sorted first.
  EXPECT_EQ(agent::AgentLoop::tool_call_signature("read", {{"a", 1}, {"b", 2}}),
            agent::AgentLoop::tool_call_signature("read", {{"b", 2}, {"a", 1}}));
}

// Each test sets loop_config, queues the model's replies with script and then calls run; the
// gate's verdict is read from the result messages, the events and the captured trace records.
// Tests that loop over cases swap in a new client each time, so replies left over from one case
// can't feed the next.
class GateTest : public LoopTest {
 protected:
  GateTest() {
    add_tool("a", answers("ran a"));
    add_tool("b", answers("ran b"));
  }

  // One reply with these calls, then a final text.
  void script(const std::vector<CallSpec>& calls) {
    // All the calls go into one reply, so the gate meets them in order within a single turn. When
    // it ends the run there, the second reply stays unused.
    client->push(reply_step(tool_reply(calls)));
    client->push(reply_step(text_reply("Finished.")));
  }

  // Collects trace records for the whole test, across its cases. A test that counts records per
  // case has to clear it in between.
  trace::CaptureSink capture;
};

// The count covers consecutive identical calls, and the run fails when it exceeds the threshold.
// With threshold 3, A A A B A counts 1, 2, 3, 1, 1 and passes, because B starts the count again; A
// A A A reaches 4 and ends before the fourth call runs.
TEST_F(GateTest, RepeatedIdenticalCallsEndTheRunPastTheThreshold) {
  const json::Value x = {{"x", 1}};
  struct Case {
    std::string name;
    // How many identical calls in a row may still run. Zero allows none: the very first call
    // counts 1, which is already past it.
    std::uint32_t threshold;
    std::vector<std::string> tools;  // one call each, all with the arguments x
    std::string error;               // empty: the run succeeds
    std::size_t results;             // tool-result messages appended
  };
  // The placeholder takes the count including the refused call, so 4 for threshold 3. fmt::runtime
  // is needed below because this string isn't a compile-time constant.
  const std::string loop_text =
      "Detected repeated identical tool call loop: 'a' was requested {} time(s) in a row. Stop retrying the "
      "same "
      "tool call and change strategy.";
  const std::vector<Case> cases = {
      {"A A A B A runs", 3, {"a", "a", "a", "b", "a"}, "", 5},
      {"A A A A ends at the fourth",
       3,
       {"a", "a", "a", "a", "b"},
       fmt::format(fmt::runtime(loop_text), 4),
       3},
      {"threshold 0 ends at the first", 0, {"a"}, fmt::format(fmt::runtime(loop_text), 1), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<FakeLlmClient>();
    std::vector<CallSpec> calls;
    // The ids differ while the arguments stay the same, which shows that a call's id plays no part
    // in deciding whether it is a repeat.
    for (std::size_t i = 0; i < c.tools.size(); ++i)
      calls.push_back({"c" + std::to_string(i), c.tools[i], x});
    script(calls);
    loop_config.duplicate_tool_call_threshold = c.threshold;
    auto out = run("go");
    std::size_t results = 0;
    if (out.result) {
      // For A A A B A the history holds 8 messages: the user's, the tool reply, 5 results and the
      // final reply, so 8 - 3 = 5.
      results = out.result->messages.size() - 3;  // less user, tool reply, final reply
    } else {
      // A failed run returns no messages to count, so the tool_end events stand in for them: 3
      // when the fourth call is refused, 0 at threshold 0.
      results = out.of<AgentEvent::ToolEnd>().size();
    }
    EXPECT_EQ(results, c.results);
    if (c.error.empty()) {
      ASSERT_TRUE(out.result) << out.error();
      continue;
    }
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.error(), c.error);
    EXPECT_EQ(out.types().back(), "error");
    // The failure must be traced exactly once, at error level. The message names just the tool and
    // the count; the signature travels as a separate field, so the record still shows which
    // arguments were repeated.
    auto records = capture.find(c.error);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, trace::Level::Error);
    ASSERT_NE(records[0].field("signature"), nullptr);
    capture.clear();
  }
}

TEST_F(GateTest, CallsThatShareTheirFirst180BytesAreNoRepeats) {
  // Four files that open with the same licence header: their signatures
  // agree, their whole arguments do not.
  const std::string header =
      "// Licensed under the Apache License, Version 2.0 (the \"License\"); you may not "
      "use this file except in compliance with the License. You may obtain a copy of the "
      "License at the address below.\n";
  // The header has to outlast the cut, or the differing text after it would show up in the
  // signatures.
  ASSERT_GT(header.size(), 180u);
  std::vector<CallSpec> calls;
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    // Sorted keys put "content" ahead of "file_path", so the shared header fills the start of the
    // rendered arguments and the differences in body and file name fall past the cut.
    calls.push_back(
        {"c" + n, "a", {{"content", header + "int f" + n + "();\n"}, {"file_path", "f" + n + ".h"}}});
  }
  // Establishes that the signatures really collide. Without this, the run below could succeed
  // merely because they differed, and would prove nothing about comparing whole arguments.
  EXPECT_EQ(agent::AgentLoop::tool_call_signature("a", calls[0].args),
            agent::AgentLoop::tool_call_signature("a", calls[3].args));
  script(calls);
  auto out = run("go");
  ASSERT_TRUE(out.result) << out.error();
  EXPECT_EQ(out.of<AgentEvent::ToolEnd>().size(), 4u);
}

// Short arguments are compared as text, long ones (past 1 KiB) by digest:
// either way two calls are a repeat exactly when their whole arguments
// agree, wherever they differ.
TEST_F(GateTest, RepeatsAreTheWholeArgumentsShortOrLong) {
  // With threshold 1 a second identical call is fatal, so two calls are enough to tell a repeat
  // from a non-repeat by whether the run succeeds.
  loop_config.duplicate_tool_call_threshold = 1;
  // 3000 bytes lies well past the 1 KiB mark, which puts these cases on the digest path.
  const std::string long_text(3000, 'x');
  struct Case {
    std::string name;
    json::Value first, second;
    bool repeat;
  };
  const std::vector<Case> cases = {
      {"short, the same", {{"content", "abc"}}, {{"content", "abc"}}, true},
      {"short, last byte differs", {{"content", "abc"}}, {{"content", "abd"}}, false},
      {"long, the same", {{"content", long_text}}, {{"content", long_text}}, true},
      {"long, last byte differs", {{"content", long_text}}, {{"content", long_text + "y"}}, false},
      {"short then long", {{"content", "abc"}}, {{"content", long_text}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<FakeLlmClient>();
    script({{"c1", "a", c.first}, {"c2", "a", c.second}});
    auto out = run("go", false);
    EXPECT_EQ(out.result.has_value(), !c.repeat);
    // The expectation above doesn't stop the case when it fails, so the error text is read only
    // once the run is known to have failed. rfind with position 0 matches at the start alone,
    // making it a prefix test.
    if (c.repeat && !out.result) {
      EXPECT_EQ(
          out.error().rfind("Detected repeated identical tool call loop: 'a' was requested 2 time(s)", 0),
          0u);
    }
  }
}

TEST_F(GateTest, ArgumentsThatOnlyLookOddAreNotMalformed) {
  // A string, null, or a marker that is no string: the call runs and the
  // count of malformed calls starts again.
  loop_config.max_parse_retries = 0;
  // The three odd shapes in turn: a bare string, null, and an object whose "__parse_error" holds a
  // number instead of a string.
  script({{"c1", "a", "text"}, {"c2", "a", nullptr}, {"c3", "b", {{"__parse_error", 5}}}});
  auto out = run("go");
  ASSERT_TRUE(out.result) << out.error();
  for (const auto& end : out.of<AgentEvent::ToolEnd>()) EXPECT_EQ(end.exit_code, 0) << end.id;
}

TEST_F(GateTest, SkillGateRefusesToolsNoInstructionSkillAllows) {
  // The skill lists bash with a git pattern and a with a bare star. The gate lets a through but
  // refuses bash even for "git status", so a listing restricted to certain commands doesn't open
  // the tool here.
  auto registry = skill_registry_of("git-only", "bash(git:*), a(*)");
  // Added to the same registry. This persona skill has no tool list, and b is still refused, so
  // the missing list must not be read as permission for everything.
  skill_registry_of("persona", std::nullopt, skills::SkillKind::Persona, registry);
  loop_config.skill_registry = registry;
  add_tool("bash", answers("ran bash"));
  script({{"c1", "a", {{"n", 1}}}, {"c2", "bash", {{"command", "git status"}}}, {"c3", "b", {{"n", 2}}}});
  auto out = run("go");
  ASSERT_TRUE(out.result) << out.error();
  const auto& m = out.result->messages;
  // The user message, the tool reply, one result per call and the final reply. Refused calls get
  // an error result too, so each call id in the reply is answered.
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[2], llm::Message::tool_result("c1", "ran a", false));
  EXPECT_EQ(m[3], llm::Message::tool_result("c2", "Tool 'bash' is not allowed by any active skill.", true));
  EXPECT_EQ(m[4], llm::Message::tool_result("c3", "Tool 'b' is not allowed by any active skill.", true));
  auto denied = out.of<AgentEvent::PermissionDenied>();
  ASSERT_EQ(denied.size(), 2u);
  EXPECT_EQ(denied[0].tool_id, "c2");
  EXPECT_EQ(denied[0].args, (json::Value{{"command", "git status"}}));
  EXPECT_EQ(denied[0].reason, "Tool 'bash' is not allowed by any active skill.");
  // Gate refusals skip the outcome handling: only the call that ran ends with tool_end.
  EXPECT_EQ(out.of<AgentEvent::ToolEnd>().size(), 1u);
  // Refused calls count as well: one ran and two were blocked, which makes 3.
  EXPECT_EQ(out.result->tool_calls_count, 3u);
  EXPECT_EQ(capture.find("Tool blocked by skill registry").size(), 2u);
}

TEST_F(GateTest, PreToolUseHookSeesTheCallAndOnlyABlockStopsIt) {
  struct Case {
    std::string name;
    hooks::HookResult answer;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"continue", hooks::HookResult{}, true},
      {"continue with a value",
       hooks::HookResult::Continue{std::optional<json::Value>(json::Value{{"note", 1}})}, true},
      {"retry", hooks::HookResult::Retry{60000}, true},
      {"skip", hooks::HookResult::Skip{}, true},
      {"block", hooks::HookResult::Block{"not today"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<FakeLlmClient>();
    // A fresh executor per case: the last case's detached events may still come in.
    auto hooks = std::make_shared<FakeHooks>();
    // The answer applies to both calls in the script, so in the block case a is refused along with
    // b and two denials are expected.
    hooks->answers[hooks::HookEventType::PreToolUse] = c.answer;
    loop_config.hook_engine = hooks;
    script({{"c1", "a", {{"n", 1}}}, {"c2", "b", {{"n", 2}}}});
    auto out = run("go", true, {}, std::string("s-1"));
    ASSERT_TRUE(out.result) << out.error();
    const auto& m = out.result->messages;
    ASSERT_EQ(m.size(), 5u);
    if (c.runs) {
      EXPECT_EQ(m[3], llm::Message::tool_result("c2", "ran b", false));
      EXPECT_TRUE(out.of<AgentEvent::PermissionDenied>().empty());
    } else {
      EXPECT_EQ(m[3], llm::Message::tool_result("c2", "Tool 'b' blocked by hook: not today", true));
      auto denied = out.of<AgentEvent::PermissionDenied>();
      ASSERT_EQ(denied.size(), 2u);
      EXPECT_EQ(denied[1].reason, "not today");
    }
    // The hook fires for the second call even when the first was blocked; a block stops one call,
    // not the turn.
    auto pre = hooks->of<hooks::PreToolUseEvent>();
    ASSERT_EQ(pre.size(), 2u);
    EXPECT_EQ(pre[1].session_id, "s-1");
    EXPECT_EQ(pre[1].tool, "b");
    EXPECT_EQ(pre[1].args, (json::Value{{"n", 2}}));
    EXPECT_EQ(pre[1].working_directory, workspace.str());
    // A blocked call has no outcome, so it leaves no recent-tools line.
    EXPECT_EQ(pre[1].recent_tools,
              c.runs ? std::vector<std::string>{R"(a:{"n":1} => ok)"} : std::vector<std::string>{});
  }
}

// A continue that carries {"args": {...}} runs the call with those
// arguments: the permission check, the confirmation and the tool see them.
// Any other value keeps the model's arguments and says so in a warning.
TEST_F(GateTest, PreToolUseReplacementArgumentsAreUsedOrReported) {
  // Ask sends the call on to confirmation, so one run exercises the checker, the confirmation
  // request and the tool with the same arguments.
  auto checker = std::make_shared<FixedPermission>(PermissionDecision::Ask);
  loop_config.permission_checker = checker;
  auto confirm = std::make_shared<FakeConfirmation>();
  loop_config.confirmation_manager = confirm;
  // Shared with the tool's handler, which overwrites it on each call; after a run it holds the
  // arguments the tool really received.
  auto seen = std::make_shared<json::Value>();
  add_tool(
      "echo",
      [seen](const json::Value& args, const tools::ToolContext&) -> rt::Task<Expected<tools::ToolOutput>> {
        *seen = args;
        co_return tools::ToolOutput::success("ok");
      });
  const json::Value model_args = {{"path", "a.txt"}};
  const json::Value replaced = {{"path", "b.txt"}};
  struct Case {
    std::string name;
    json::Value value;
    bool applied;
  };
  // Replacement needs an object whose "args" is itself an object. Extra members such as "why" do
  // no harm, while {"path": "b.txt"} without the wrapper is not taken as arguments, even though it
  // looks like them.
  const std::vector<Case> cases = {
      {"an object with an args object", {{"args", replaced}, {"why", "sandbox"}}, true},
      {"args that is no object", {{"args", "b.txt"}}, false},
      {"an object without args", {{"path", "b.txt"}}, false},
      {"a bare value", "b.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<FakeLlmClient>();
    auto hooks = std::make_shared<FakeHooks>();
    hooks->answers[hooks::HookEventType::PreToolUse] =
        hooks::HookResult::Continue{std::optional<json::Value>(c.value)};
    loop_config.hook_engine = hooks;
    // The counts of warnings and replacements below are per case, so records from earlier cases
    // have to go first.
    capture.clear();
    script({{"c1", "echo", model_args}});
    auto out = run("go");
    ASSERT_TRUE(out.result) << out.error();
    const json::Value& expected = c.applied ? replaced : model_args;
    EXPECT_EQ(*seen, expected);
    // The checker and the confirmation manager live through all the cases and keep adding to their
    // lists, so the last entry is the one that belongs to this run.
    EXPECT_EQ(checker->seen().back(), expected);
    EXPECT_EQ(out.of<AgentEvent::ConfirmationRequired>().at(0).args, expected);
    EXPECT_EQ(confirm->calls().back(), "request c1 echo " + json::dump(expected));
    std::size_t warnings = 0;
    for (const auto& r : capture.records())
      if (r.level == trace::Level::Warn &&
          r.message.find("PreToolUse hook offered a replacement for tool 'echo'") == 0)
        ++warnings;
    // Each case leaves exactly one of the two traces: a warning when the offer was ignored, or the
    // replacement record when it was applied.
    EXPECT_EQ(warnings, c.applied ? 0u : 1u);
    EXPECT_EQ(capture.find("Tool arguments replaced by PreToolUse hook").size(), c.applied ? 1u : 0u);
  }
}

// Passing false to run leaves out the event channel. The model must still get the refusal as a
// tool result, and a fatal refusal must still come back as the run's error, since no event can
// carry either.
TEST_F(GateTest, WithoutAnEventChannelRefusalsStillAnswerAndFatalOnesStillEnd) {
  auto hooks = std::make_shared<FakeHooks>();
  hooks->answers[hooks::HookEventType::PreToolUse] = hooks::HookResult::Block{"no"};
  loop_config.hook_engine = hooks;
  script({{"c1", "a", {{"n", 1}}}});
  auto out = run("go", false);
  ASSERT_TRUE(out.result) << out.error();
  EXPECT_EQ(out.result->messages.at(2),
            llm::Message::tool_result("c1", "Tool 'a' blocked by hook: no", true));

  client = std::make_shared<FakeLlmClient>();
  // The blocking hook is removed so that the second run tests the repeat limit by itself: the
  // first call counts 1 and is allowed, the identical second counts 2 and ends the run.
  loop_config.hook_engine = nullptr;
  loop_config.duplicate_tool_call_threshold = 1;
  script({{"c1", "a", {{"n", 1}}}, {"c2", "a", {{"n", 1}}}});
  out = run("go", false);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.error().rfind("Detected repeated identical tool call loop: 'a' was requested 2 time(s)", 0),
            0u);
}

}  // namespace
}  // namespace qavo::testing
