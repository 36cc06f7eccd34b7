/*
 * Runs real shell commands through the bash tool and checks the collected output, the exit code in
 * the metadata and the lines streamed while a command runs. Collected output is capped, while the
 * stream goes on past that cap. A second group of tests starts a shell with a background process
 * and ends it by timeout, by cancelling or through the context's child set; in all three the whole
 * process group must be gone. The last tests cover withheld environment variables and a context
 * with a sandbox, which takes the place of the local shell.
 */
#include "tools/builtin/bash.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cpp/platform/process/process_test_support.hpp"
#include "shell_test_support.hpp"
#include "support/env_guard.hpp"

namespace qavo::tools::testing {
namespace {

using builtin::BashTool;
using proc::test_support::group_gone;

// The lines of a text that ends in a line feed.
std::vector<std::string> lines_of(const std::string& text) {
  // The line feeds are dropped, and a last part without one would still count as a line.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// One call and the complete result it must give. The name labels a failure.
struct RunCase {
  const char* name;
  json::Value args;
  std::string content;
  bool succeeded;
  // Empty when no command was run, as for a missing command; a command that ran has its exit code
  // here, also when it failed.
  std::optional<json::Value> metadata;
};

TEST(BashTool, ReportsOutputAndExitCode) {
  TempWorkspace ws;
  // U+FFFD in UTF-8. The bytes FF and FE give one each, while the cut-off sequence E2 82 gives one
  // for both bytes.
  const std::string replacement = "\xEF\xBF\xBD";
  // A command ended by a signal has the exit code -1. CR LF comes out as LF, and a last line
  // without a line feed gets one. In the case of the split character, x and 51199 characters of
  // two bytes make 102399 bytes; one more would pass the cap of 102400, so the text stops a byte
  // short of it.
  const RunCase cases[] = {
      {"one line", {{"command", "echo hello"}}, "hello\n", true, json::Value{{"exit_code", 0}}},
      {"exit status 3", {{"command", "exit 3"}}, "", false, json::Value{{"exit_code", 3}}},
      {"ended by a signal", {{"command", "kill -9 $$"}}, "", false, json::Value{{"exit_code", -1}}},
      {"empty command", {{"command", ""}}, "", true, json::Value{{"exit_code", 0}}},
      {"runs in the workspace",
       {{"command", "pwd"}},
       ws.ws.string() + "\n",
       true,
       json::Value{{"exit_code", 0}}},
      {"stdin is /dev/null",
       {{"command", "cat; readlink /proc/$$/fd/0"}},
       "/dev/null\n",
       true,
       json::Value{{"exit_code", 0}}},
      {"crlf and a last line without lf",
       {{"command", "printf 'a\\r\\nb\\r\\nc'"}},
       "a\nb\nc\n",
       true,
       json::Value{{"exit_code", 0}}},
      {"stderr is collected",
       {{"command", "echo oops >&2; exit 1"}},
       "oops\n",
       false,
       json::Value{{"exit_code", 1}}},
      {"invalid utf-8 is replaced and reading goes on",
       {{"command", "printf 'ok\\n\\xff\\xfebad\\nafter\\n'"}},
       "ok\n" + replacement + replacement + "bad\nafter\n",
       true,
       json::Value{{"exit_code", 0}}},
      {"a sequence cut off at the end",
       {{"command", "printf 'x\\xe2\\x82'"}},
       "x" + replacement + "\n",
       true,
       json::Value{{"exit_code", 0}}},
      // One line is held to the cap as many are, cut on a character boundary.
      {"one long line is cut at the cap",
       {{"command", "printf '%0200000d' 0; echo; echo next"}},
       std::string(102400, '0'),
       true,
       json::Value{{"exit_code", 0}}},
      {"the cut does not split a character",
       {{"command", "printf x; for i in $(seq 60000); do printf '\\xc3\\xa9'; done; echo"}},
       "x" + repeat("\xc3\xa9", 51199),
       true,
       json::Value{{"exit_code", 0}}},
      // A timeout that is not a whole number of 0 or more is the default;
      // read as 0 it would kill the command at once.
      {"string timeout",
       {{"command", "sleep 0.2; echo ok"}, {"timeout", "0"}},
       "ok\n",
       true,
       json::Value{{"exit_code", 0}}},
      {"fractional timeout",
       {{"command", "sleep 0.2; echo ok"}, {"timeout", 0.5}},
       "ok\n",
       true,
       json::Value{{"exit_code", 0}}},
      {"negative timeout",
       {{"command", "sleep 0.2; echo ok"}, {"timeout", -1}},
       "ok\n",
       true,
       json::Value{{"exit_code", 0}}},
      {"missing command", json::Value::object(), "command parameter is required", false, std::nullopt},
      {"command not a string", {{"command", 7}}, "command parameter is required", false, std::nullopt},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_call(BashTool(), c.args, ToolContext(ws.ws));
    // A command that fails, or a missing argument, is still an output; an error here would mean
    // that the tool itself could not do its work.
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->content, c.content);
    EXPECT_EQ(out->succeeded, c.succeeded);
    EXPECT_EQ(out->metadata, c.metadata);
    EXPECT_TRUE(out->images.empty());
  }
}

TEST(BashTool, InterleavedStreamsKeepEveryLineWhole) {
  TempWorkspace ws;
  // Long lines from both streams at once, so that reads split them.
  const std::string script =
      "for i in $(seq 10 24); do printf 'o%s%03000d\\n' $i 0; printf 'e%s%03000d\\n' $i 0 >&2; done";
  // The output is 30 lines of 3004 bytes with their line feeds, 90120 in all, which stays below
  // the cap, so no line is missing or cut.
  auto out = run_call(BashTool(), {{"command", script}}, ToolContext(ws.ws));
  ASSERT_TRUE(out) << out.error().to_string();
  std::vector<std::string> stdout_lines, stderr_lines;
  for (const std::string& line : lines_of(out->content)) {
    // The letter, two digits and 3000 zeros. Counting from 10 to 24 keeps the number at two
    // digits; a line mixed from both streams would have another length or break the order below.
    ASSERT_EQ(line.size(), 3003u) << line.substr(0, 10);
    (line[0] == 'o' ? stdout_lines : stderr_lines).push_back(line.substr(0, 3));
  }
  std::vector<std::string> expected_out, expected_err;
  for (int i = 10; i < 25; ++i) {
    expected_out.push_back(fmt::format("o{}", i));
    expected_err.push_back(fmt::format("e{}", i));
  }
  // Order is checked within a stream only, as nothing fixes how lines of the two streams follow
  // one another.
  EXPECT_EQ(stdout_lines, expected_out);
  EXPECT_EQ(stderr_lines, expected_err);
}

TEST(BashTool, StreamsEachLineWhileTheCommandRuns) {
  TempWorkspace ws;
  // The command ends only once the test, having seen the first line, makes
  // the file it waits for.
  const std::string script = "echo first; until [ -e go ]; do sleep 0.01; done; echo second";
  // The long timeout is there to end the loop should the file never appear.
  auto call = start_streamed(std::make_shared<BashTool>(), {{"command", script}, {"timeout", 60000}},
                             ToolContext(ws.ws));
  EXPECT_EQ(rt::block_on(next_delta(call.output)), "first\n");
  // Shows that the first line arrived before the command ended: it cannot end while the file is
  // missing.
  EXPECT_FALSE(call.handle.is_finished());
  ws.write("ws/go", "");
  EXPECT_EQ(rt::block_on(next_delta(call.output)), "second\n");
  // After the last line the stream closes, which is how a reader learns that no more will come.
  EXPECT_EQ(rt::block_on(next_delta(call.output)), std::nullopt);
  auto out = rt::block_on(call.handle.join()).value();
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->content, "first\nsecond\n");
  EXPECT_TRUE(out->succeeded);
}

TEST(BashTool, CollectsUpToTheCapAndStreamsEverything) {
  TempWorkspace ws;
  // 1334 lines of 150 bytes: the 683rd brings the total past 102400 and is cut there.
  const std::string script = "for i in $(seq 1 1334); do printf '%0149d\\n' $i; done";
  // The same 1334 lines built here, 200100 bytes in all.
  std::string all;
  for (int i = 1; i <= 1334; ++i) all += fmt::format("{:0149d}\n", i);

  auto call = start_streamed(std::make_shared<BashTool>(), {{"command", script}}, ToolContext(ws.ws), 4);
  std::string streamed;
  while (auto delta = rt::block_on(next_delta(call.output))) streamed += *delta;
  auto out = rt::block_on(call.handle.join()).value();
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(streamed, all);
  // 682 lines make 102300 bytes, so the 683rd adds its first 100 bytes to the content. The stream
  // above still carries all the lines.
  EXPECT_EQ(out->content, all.substr(0, 102400));
  EXPECT_TRUE(out->succeeded);
}

TEST(BashTool, AnOverlongLineIsStreamedUpToItsFirstMiB) {
  TempWorkspace ws;
  auto call = start_streamed(std::make_shared<BashTool>(),
                             {{"command", "printf '%02000000d' 0; echo; echo next"}}, ToolContext(ws.ws));
  std::string streamed;
  while (auto delta = rt::block_on(next_delta(call.output))) streamed += *delta;
  auto out = rt::block_on(call.handle.join()).value();
  ASSERT_TRUE(out) << out.error().to_string();
  // Of the 2000000 zeros the first 1048576 are streamed and the other 951424 dropped. The line
  // still ends with a line feed, and the next one arrives whole.
  EXPECT_EQ(streamed, std::string(1 << 20, '0') + "\nnext\n");
  EXPECT_EQ(out->content, std::string(102400, '0'));
}

TEST(BashTool, AShellThatCannotStartIsAnError) {
  TempWorkspace ws;
  // The working directory is what does not exist. The command never starts, so the result is an
  // error and not an output with an exit code.
  auto out = run_call(BashTool(), {{"command", "true"}}, ToolContext(ws.path() / "missing"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "Failed to spawn shell: No such file or directory (os error 2)");
}

// Prints the shell's process id (its group id) and that of a background
// process that holds the output pipes open, then waits for it.
constexpr const char* kTree = "echo $$; sleep 300 & echo $!; wait";

// The two process ids a kTree command printed first.
std::pair<pid_t, pid_t> tree_ids(const std::string& text) {
  const auto lines = lines_of(text);
  // With fewer than two lines the ids are 0, so callers must check that they are positive before
  // using them. Lines after the second, such as the timeout note, are ignored.
  if (lines.size() < 2) return {0, 0};
  return {std::stoi(lines[0]), std::stoi(lines[1])};
}

using BashGroup = proc::test_support::ProcessGroupTest;

TEST_F(BashGroup, ATimeoutInMillisecondsKillsTheWholeGroup) {
  TempWorkspace ws;
  // The background process would keep the output pipes open for 300 seconds, so a call that killed
  // the shell alone could not see their end in time.
  auto out = run_call(BashTool(), {{"command", kTree}, {"timeout", 500}}, ToolContext(ws.ws));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_FALSE(out->succeeded);
  // A timed-out call has no exit code to give; the note at the end of the content tells what
  // happened.
  EXPECT_FALSE(out->metadata.has_value());
  const std::string note = "\n\n[Command timed out after 500ms]";
  ASSERT_TRUE(out->content.ends_with(note)) << out->content;
  // Not cut to whole seconds: the command ran long enough to print.
  const auto [shell, background] = tree_ids(out->content);
  ASSERT_GT(shell, 0) << out->content;
  ASSERT_GT(background, 0) << out->content;
  // What was printed before the timeout is kept, and the note follows it after an empty line.
  EXPECT_EQ(out->content, fmt::format("{}\n{}\n{}", shell, background, note));
  EXPECT_TRUE(group_gone(shell));
}

TEST_F(BashGroup, ACancelledCallKillsTheWholeGroup) {
  TempWorkspace ws;
  auto call = start_streamed(std::make_shared<BashTool>(), {{"command", kTree}}, ToolContext(ws.ws));
  // Waiting for both lines makes sure that the shell and its background process exist before the
  // call is cancelled.
  const auto first = rt::block_on(next_delta(call.output));
  const auto second = rt::block_on(next_delta(call.output));
  ASSERT_TRUE(first && second);
  const auto [shell, background] = tree_ids(*first + *second);
  ASSERT_GT(background, 0);
  call.handle.abort();
  auto joined = rt::block_on(call.handle.join());
  // The join may give no value, an error or an unsuccessful output, depending on when the abort
  // takes hold; a success alone is ruled out.
  EXPECT_FALSE(joined && *joined && (*joined)->succeeded);
  EXPECT_TRUE(group_gone(shell));
}

// What the session kills when it is dropped: the set ends a call still
// running, descendants included, and the call reports its end.
TEST_F(BashGroup, TheContextsChildSetEndsARunningCallsGroup) {
  TempWorkspace ws;
  ToolContext ctx(ws.ws);
  // Has to be set before the call starts. The set is shared through a pointer, so killing it from
  // here reaches the process of the running call.
  ctx.processes.children = std::make_shared<proc::ChildSet>();
  auto call = start_streamed(std::make_shared<BashTool>(), {{"command", kTree}}, ctx);
  const auto first = rt::block_on(next_delta(call.output));
  const auto second = rt::block_on(next_delta(call.output));
  ASSERT_TRUE(first && second);
  const auto [shell, background] = tree_ids(*first + *second);
  ASSERT_GT(background, 0);
  ctx.processes.children->kill_all();
  auto joined = rt::block_on(call.handle.join());
  ASSERT_TRUE(joined && *joined) << "the call ends with the shell's exit";
  EXPECT_FALSE((*joined)->succeeded);
  // Unlike a cancelled call, this one finishes normally and reports the shell's death by a signal
  // as -1.
  EXPECT_EQ((*joined)->metadata, (json::Value{{"exit_code", -1}}));
  EXPECT_TRUE(group_gone(shell));
}

// The agent's model credentials stay out of the shell; the rest is inherited.
TEST(BashTool, WithheldVariablesAreNotInherited) {
  test::ScopedEnv key("QAVO_TEST_MODEL_KEY", "sk-model-secret");
  test::ScopedEnv other("QAVO_TEST_OTHER_VAR", "kept");
  TempWorkspace ws;
  const json::Value args = {
      {"command", "echo \"${QAVO_TEST_MODEL_KEY-unset} ${QAVO_TEST_OTHER_VAR-unset}\""}};
  ToolContext ctx(ws.ws);
  // Run first without withholding, to show that both variables do reach the shell; the change in
  // the second run then comes from the list.
  auto open = run_call(BashTool(), args, ctx);
  ASSERT_TRUE(open) << open.error().to_string();
  EXPECT_EQ(open->content, "sk-model-secret kept\n");
  // A name that is not in the environment may be listed and changes nothing.
  ctx.processes.withheld_env = {"QAVO_TEST_MODEL_KEY", "QAVO_TEST_NEVER_SET"};
  auto withheld = run_call(BashTool(), args, ctx);
  ASSERT_TRUE(withheld) << withheld.error().to_string();
  EXPECT_EQ(withheld->content, "unset kept\n");
}

// A sandbox that answers with a fixed result and notes what it was given.
class FakeSandbox : public ShellSandbox {
 public:
  explicit FakeSandbox(Expected<ShellSandboxOutput> answer) : answer_(std::move(answer)) {}
  rt::Task<Expected<ShellSandboxOutput>> run_command(const std::string& command,
                                                     const std::string& workdir) override {
    // The parameters are references, so the caller's strings must stay alive until this body has
    // run; the copies can be read after the call.
    seen_command = command;
    seen_workdir = workdir;
    // Returns a copy, so a further call would get the same answer.
    co_return answer_;
  }
  std::string seen_command, seen_workdir;

 private:
  // Either an output or an error, so one class serves for both halves of the test.
  Expected<ShellSandboxOutput> answer_;
};

TEST(BashTool, RunsInTheSandboxWhenTheContextHasOne) {
  TempWorkspace ws;
  // The test keeps its own pointer to the sandbox to read afterwards what was passed to it.
  auto sandbox = std::make_shared<FakeSandbox>(ShellSandboxOutput{"out\n", "err", 2});
  ToolContext ctx(ws.ws);
  ctx.sandbox = sandbox;
  // The timeout is not the sandbox's business: 0 would kill a local run.
  auto out = run_call(BashTool(), {{"command", "make check"}, {"timeout", 0}}, ctx);
  ASSERT_TRUE(out) << out.error().to_string();
  // Standard output followed directly by standard error, with no line feed added at the end.
  EXPECT_EQ(out->content, "out\nerr");
  EXPECT_FALSE(out->succeeded);
  EXPECT_EQ(out->metadata, (json::Value{{"exit_code", 2}}));
  EXPECT_EQ(sandbox->seen_command, "make check");
  // The sandbox is given a fixed directory of its own, not the path of the workspace on the host.
  EXPECT_EQ(sandbox->seen_workdir, "/workspace");

  // An error from the sandbox stays an error, with a prefix that tells where it came from; it does
  // not become an unsuccessful output, nor is the command run locally instead.
  ctx.sandbox = std::make_shared<FakeSandbox>(std::unexpected(Error("vm gone")));
  auto failed = run_call(BashTool(), {{"command", "true"}}, ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Sandbox bash execution failed: vm gone");
}

}  // namespace
}  // namespace qavo::tools::testing
