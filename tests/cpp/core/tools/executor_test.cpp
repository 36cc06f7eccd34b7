// The executor's fixed order (guard, boundary, snapshot, dispatch, metadata)
// with fake tools and a fake guard on a real temporary workspace.
#include "tools/executor.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "platform/trace/log.hpp"
#include "support/fake_tool.hpp"
#include "temp_workspace.hpp"

namespace qavo::tools {
namespace {

namespace fs = std::filesystem;
using permissions::PermissionDecision;
using qavo::testing::FakeChecker;
using qavo::testing::FakeTool;
using qavo::testing::Journal;

// Gives each test a temporary workspace, a registry of fake tools and an executor over both. Two
// records are kept: the journal, where guard and tools note their calls, and the captured log,
// where the executor's own messages land. Tests read both to prove what ran, in which order, and
// what was refused before running. No guard is set by default, so a plain run adds one journal
// entry.
class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest() {
    t.write("ws/a.txt", "before");
    // These two bytes are not valid UTF-8, which makes the snapshot of this file fail. The
    // explicit length keeps the string at exactly two bytes.
    t.write("ws/bin.dat", std::string("\xff\xfe", 2));
    t.write("outside/secret.txt", "secret");
    // The links cover different ways out: link_out reaches an existing file, dangling_out a file
    // that does not exist yet in an existing directory, and dir_out a directory. The target of
    // dangling_deep would lie inside the workspace, but its parent directory is missing too, so it
    // cannot be resolved.
    t.link("ws/link_out", t.path() / "outside/secret.txt");
    t.link("ws/dangling_out", t.path() / "outside/new.txt");
    t.link("ws/dir_out", t.path() / "outside");
    t.link("ws/dangling_deep", "missing/new.txt");
    for (const char* name : {"read", "write", "ls", "grep", "glob", "bash"}) add(name, {});
    // Drops anything logged during set-up, so that tests can compare the whole list of messages.
    capture.clear();
  }

  // Registers a fake tool that logs "fake {name} ran" and answers `metadata`.
  void add(const std::string& name, std::optional<json::Value> metadata, bool succeed = true) {
    // The closure captures its values by copy because the registry keeps the tool long after add
    // returns. The executor shares this registry, so a tool added in the middle of a test is
    // visible to the next call.
    registry->register_builtin(std::make_shared<FakeTool>(
        name,
        [name, metadata, succeed](const json::Value&, const ToolContext&) -> Expected<ToolOutput> {
          trace::info("fake {} ran", name);
          // A failing tool still returns a value, with exit code 1; this is not the error branch
          // of Expected, which ToolErrorsPassUnchanged covers.
          auto out = succeed ? ToolOutput::success("ok") : ToolOutput::error("old_string not found");
          if (metadata) out = std::move(out).with_metadata(*metadata);
          return out;
        },
        journal));
  }

  // Blocks until the call is done, so a test can inspect journal, log and history straight
  // afterwards. It passes a context and therefore goes through the boundary check, unlike execute.
  Expected<ToolResult> call(const std::string& name, const json::Value& args) {
    return rt::block_on(executor.execute_with_context(name, args, ctx));
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) out.push_back(r.message);
    return out;
  }

  // Members are built in the order of declaration. The registry, the executor and the context all
  // take t.ws, and the executor also takes the registry, so t must stay first and registry ahead
  // of executor.
  testing::TempWorkspace t;
  trace::CaptureSink capture;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>(t.ws);
  ToolExecutor executor{t.ws.string(), registry};
  ToolContext ctx{t.ws};
};

TEST_F(ExecutorTest, RunsTheStepsInOrder) {
  executor.set_guard_policy(std::make_shared<FakeChecker>(PermissionDecision::Allow, journal));
  // The tool reports a file_path of its own to show which one wins: the executor replaces it with
  // the path from the arguments and leaves "after" alone.
  add("edit", json::Value{{"after", "x"}, {"file_path", "tool's own"}});
  const auto args = json::Value{{"file_path", "a.txt"}, {"old_string", "before"}};
  capture.clear();

  auto result = call("edit", args);
  ASSERT_TRUE(result) << result.error().message();
  // Neither record shows the full order alone: the journal proves that the guard comes before the
  // tool, the log that the snapshot is taken before the tool runs.
  EXPECT_EQ(journal->entries(), (std::vector<std::string>{"guard edit", "run edit"}));
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Executing tool: edit",
                            R"(Executing tool: edit with args: {"file_path":"a.txt","old_string":"before"})",
                            "Captured file snapshot for a.txt before edit (version 0)",
                            "fake edit ran",
                            "Tool edit completed with exit_code=0",
                        }));
  EXPECT_EQ(result->metadata, (json::Value{{"after", "x"}, {"file_path", "a.txt"}}));
  auto versions = executor.file_history()->list_versions("a.txt");
  ASSERT_EQ(versions.size(), 1u);
  // Six bytes is the length of "before", the content written by the fixture.
  EXPECT_EQ(versions[0].size, 6u);
}

// Arguments carry file contents and commands: at info level only the name
// is logged; the debug line shows the arguments, cut on a character boundary.
TEST_F(ExecutorTest, ArgumentsAreLoggedAtDebugOnlyAndCut) {
  // In the logged JSON the text follows {"command":" which takes 12 bytes. With the 499 letters
  // that makes 511, so the first two-byte character fills bytes 512 and 513 and a cut at 512 would
  // split it.
  const std::string long_text = std::string(499, 'a') + "\u00e9\u00e9";  // byte 512 is inside the first é
  capture.clear();
  ASSERT_TRUE(call("bash", json::Value{{"command", long_text}}));
  std::vector<std::string> info, debug;
  for (const auto& r : capture.records()) {
    // The capture also holds the fake tool's own line and the completion line. rfind with position
    // 0 tests for a prefix only, and the next statement sorts the remaining messages by level.
    if (r.message.rfind("Executing tool: ", 0) != 0) continue;
    (r.level == trace::Level::Info ? info : debug).push_back(r.message);
  }
  EXPECT_EQ(info, std::vector<std::string>{"Executing tool: bash"});
  ASSERT_EQ(debug.size(), 1u);
  // The closing quote and brace are left out, as they would fall behind the cut anyway.
  const std::string shown = R"({"command":")" + long_text;
  // 512 bytes would end inside a two-byte character: the cut steps back to 511.
  EXPECT_EQ(debug[0], "Executing tool: bash with args: " + shown.substr(0, 511) + "...");
}

// Ask counts as permission at this level; only Deny stops the call. All three checkers write to
// one journal, so it ends with three guard entries but just two runs.
TEST_F(ExecutorTest, GuardRefusesOnlyOnDeny) {
  for (auto decision : {PermissionDecision::Allow, PermissionDecision::Ask, PermissionDecision::Deny}) {
    capture.clear();
    executor.set_guard_policy(std::make_shared<FakeChecker>(decision, journal));
    auto result = call("bash", json::Value{{"command", "ls"}});
    if (decision == PermissionDecision::Deny) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(),
                "Defense-in-depth: Tool 'bash' is blocked by guard permission policy");
      // A denied call leaves no trace in the log, not even "Executing tool", because the guard is
      // asked before that line is written.
      EXPECT_TRUE(messages().empty());
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->exit_code, 0);
    }
  }
  EXPECT_EQ(journal->entries(),
            (std::vector<std::string>{"guard bash", "run bash", "guard bash", "run bash", "guard bash"}));
}

TEST_F(ExecutorTest, BoundaryTable) {
  const std::string ws = t.ws.string();
  const std::string secret = (t.path() / "outside/secret.txt").string();
  struct Case {
    std::string tool;
    json::Value args;
    std::string refusal;  // empty: the tool runs
  };
  // Refusals quote the path as the caller wrote it, not as resolved. In
  // 'nodir/../../outside/new.txt' the first ".." cancels the missing nodir and the second leaves
  // the workspace; 'dir_out/newdir/f.txt' looks harmless as text but lands in outside/newdir
  // through the link. A path that is absent or not a string, such as 5, gives the check nothing to
  // refuse.
  const std::vector<Case> cases = {
      {"write", {{"file_path", "new.txt"}}, ""},
      {"read", {{"file_path", "a.txt"}}, ""},
      // Directories that write is to make stand for themselves, resolved
      // from their deepest existing ancestor, links included.
      {"write", {{"file_path", "nodir/new.txt"}}, ""},
      {"write", {{"file_path", "new/dir/f.txt"}}, ""},
      {"write",
       {{"file_path", "nodir/../../outside/new.txt"}},
       "Workspace boundary violation: tool 'write' path 'nodir/../../outside/new.txt' escapes workspace '" +
           ws + "'"},
      {"write",
       {{"file_path", "dir_out/newdir/f.txt"}},
       "Workspace boundary violation: tool 'write' path 'dir_out/newdir/f.txt' escapes workspace '" + ws +
           "'"},
      {"write",
       {{"file_path", "dangling_deep"}},
       "Workspace boundary check failed: cannot resolve path 'dangling_deep' for tool 'write'"},
      {"read",
       {{"file_path", secret}},
       "Workspace boundary violation: tool 'read' path '" + secret + "' escapes workspace '" + ws + "'"},
      {"read",
       {{"file_path", "../outside/secret.txt"}},
       "Workspace boundary violation: tool 'read' path '../outside/secret.txt' escapes workspace '" + ws +
           "'"},
      {"read",
       {{"file_path", "link_out"}},
       "Workspace boundary violation: tool 'read' path 'link_out' escapes workspace '" + ws + "'"},
      {"write",
       {{"file_path", "dangling_out"}},
       "Workspace boundary violation: tool 'write' path 'dangling_out' escapes workspace '" + ws + "'"},
      {"grep",
       {{"path", "../outside"}},
       "Workspace boundary violation: tool 'grep' path '../outside' escapes workspace '" + ws + "'"},
      {"glob", {{"path", "."}}, ""},
      {"ls", json::Value::object(), ""},
      {"ls", {{"path", 5}}, ""},
      {"read", {{"path", secret}}, ""},       // not the argument the test looks at
      {"bash", {{"file_path", secret}}, ""},  // not a path tool
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    // The journal grows over the whole table, so each case is judged by the difference: one more
    // entry when the tool ran, none when it was refused.
    const auto runs_before = journal->entries().size();
    auto result = call(c.tool, c.args);
    if (c.refusal.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(journal->entries().size(), runs_before + 1);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.refusal);
      EXPECT_EQ(journal->entries().size(), runs_before);
    }
  }
  // A refused write must not leave a version behind either, since the boundary is checked before
  // the snapshot.
  EXPECT_TRUE(executor.file_history()->list_versions("dir_out/newdir/f.txt").empty());

  // If the workspace itself does not exist, no path can be judged against it, and the call is
  // refused even for a plain relative name.
  const ToolContext lost(t.path() / "missing");
  auto result =
      rt::block_on(executor.execute_with_context("read", json::Value{{"file_path", "a.txt"}}, lost));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Workspace boundary check failed: cannot canonicalize workspace '" +
                                          (t.path() / "missing").string() +
                                          "': No such file or directory (os error 2)");
}

// The boundary gives the same verdicts however the context spells the
// workspace: a target that resolves below it as stored passes at once, any
// other is judged against the workspace resolved anew.
TEST_F(ExecutorTest, BoundaryWhateverTheWorkspaceSpelling) {
  t.link("ws_link", t.ws);
  const std::string secret = (t.path() / "outside/secret.txt").string();
  const std::string inside = (t.ws / "a.txt").string();
  // Spellings of one and the same directory: as created, through a link, with a trailing dot, with
  // one or two slashes, and by way of the parent.
  for (const fs::path& spelled : {t.ws, t.path() / "ws_link", t.ws / ".", fs::path(t.ws.string() + "/"),
                                  fs::path(t.ws.string() + "//"), t.ws / ".." / "ws"}) {
    SCOPED_TRACE(spelled.string());
    // on_resolved keeps the path as spelled, which is why the expected refusals quote spelled and
    // not the real directory.
    const ToolContext spelled_ctx = ToolContext::on_resolved(spelled);
    auto check = [&](const std::string& tool, const std::string& file) {
      // The check is static and needs neither executor nor tool, so nothing runs here. An empty
      // string stands for a passed check.
      auto verdict =
          ToolExecutor::check_workspace_boundary(tool, json::Value{{"file_path", file}}, spelled_ctx);
      return verdict ? std::string() : verdict.error().message();
    };
    const auto escapes = [&](const std::string& tool, const std::string& file) {
      return "Workspace boundary violation: tool '" + tool + "' path '" + file + "' escapes workspace '" +
             spelled.string() + "'";
    };
    EXPECT_EQ(check("read", "a.txt"), "");
    EXPECT_EQ(check("read", inside), "");
    EXPECT_EQ(check("write", "new.txt"), "");
    EXPECT_EQ(check("read", "link_out"), escapes("read", "link_out"));
    EXPECT_EQ(check("read", secret), escapes("read", secret));
    EXPECT_EQ(check("write", "dangling_out"), escapes("write", "dangling_out"));
  }
  // An empty workspace is a prefix of every path, yet names no directory.
  const ToolContext empty = ToolContext::on_resolved(fs::path());
  // The file exists and its path is absolute, so only the empty workspace can be the reason for
  // this refusal.
  auto verdict = ToolExecutor::check_workspace_boundary("read", json::Value{{"file_path", inside}}, empty);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(
      verdict.error().message(),
      "Workspace boundary check failed: cannot canonicalize workspace '': Invalid argument (os error 22)");
}

// Each name the tool table knows, and one it does not: an escaping path in
// either argument is refused only for the confined tools, and only the tools
// that change files are snapshotted and get the file_path metadata.
TEST_F(ExecutorTest, ConfinementAndSnapshotByName) {
  // Names that merely sound alike, such as edit_file or list_files, belong to neither set: the
  // executor goes by the exact name. A tool moved into or out of its table must be moved here too.
  const std::set<std::string> confined = {"read", "write", "edit", "patch", "ls", "grep", "glob"};
  const std::set<std::string> snapshotted = {"write", "edit", "patch"};
  for (const std::string name : {"read", "write", "edit", "patch", "ls", "grep", "glob", "list_files",
                                 "search", "web_fetch", "web_search", "edit_file", "write_file",
                                 "create_file", "append_to_file", "replace_in_file", "bash"}) {
    SCOPED_TRACE(name);
    // The fixture registers only some of these names. The others are added without metadata, so
    // any metadata found below was put there by the executor.
    if (!registry->get(name)) add(name, {});
    // Both keys carry the escaping path, so a confined tool is refused whichever of the two it is
    // checked on.
    const json::Value escaping = {{"file_path", "../outside/secret.txt"}, {"path", "../outside/secret.txt"}};
    EXPECT_EQ(!call(name, escaping), confined.contains(name));

    // The history is shared by all rounds of the loop, so the number of versions is compared with
    // the one just before the call.
    const auto before = executor.file_history()->list_versions("a.txt").size();
    auto result = call(name, json::Value{{"file_path", "a.txt"}, {"path", "a.txt"}});
    ASSERT_TRUE(result) << result.error().message();
    const bool snapshot = snapshotted.contains(name);
    EXPECT_EQ(executor.file_history()->list_versions("a.txt").size(), before + (snapshot ? 1 : 0));
    EXPECT_EQ(result->metadata, snapshot ? std::optional(json::Value{{"file_path", "a.txt"}}) : std::nullopt);
  }
}

// The same path is refused for read in BoundaryTable. execute takes no context, so no boundary is
// applied and the tool is reached.
TEST_F(ExecutorTest, ExecuteWithoutContextSkipsTheBoundary) {
  auto result = rt::block_on(executor.execute("read", json::Value{{"file_path", "../outside/secret.txt"}}));
  ASSERT_TRUE(result);
  EXPECT_EQ(journal->entries(), std::vector<std::string>{"run read"});
}

// An unknown name gives an ordinary result with exit code 1 rather than an error, and is logged
// like any other call. The guard is asked before the name is looked up, hence its journal entry
// without a run.
TEST_F(ExecutorTest, UnknownToolIsAFailedResult) {
  executor.set_guard_policy(std::make_shared<FakeChecker>(PermissionDecision::Allow, journal));
  auto result = call("nope", json::Value::object());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 1);
  EXPECT_EQ(result->output, "Unknown tool: nope");
  EXPECT_EQ(journal->entries(), std::vector<std::string>{"guard nope"});
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"Executing tool: nope", "Executing tool: nope with args: {}",
                                      "Tool nope completed with exit_code=1"}));
}

// The snapshot is taken before the outcome is known, and file_path is added whatever the exit
// code, so a failed edit yields the same version and metadata as one that worked.
TEST_F(ExecutorTest, FailedEditStillCarriesFilePathAndSnapshot) {
  add("edit", std::nullopt, false);
  auto result = call("edit", json::Value{{"file_path", "a.txt"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 1);
  EXPECT_EQ(result->output, "old_string not found");
  EXPECT_EQ(result->metadata, (json::Value{{"file_path", "a.txt"}}));
  EXPECT_EQ(executor.file_history()->list_versions("a.txt").size(), 1u);

  // A new file's snapshot is empty.
  ASSERT_TRUE(call("write", json::Value{{"file_path", "new.txt"}}));
  auto fresh = executor.file_history()->list_versions("new.txt");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].size, 0u);
}

// A snapshot is best effort: when it cannot be taken, the reason is logged, no version is recorded
// and the tool runs all the same.
TEST_F(ExecutorTest, UnreadableFileIsNotSnapshotButTheToolRuns) {
  auto result = call("write", json::Value{{"file_path", "bin.dat"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(capture.find("Failed to capture snapshot for bin.dat: stream did not contain valid UTF-8").size(),
            1u);
  EXPECT_TRUE(executor.file_history()->list_versions("bin.dat").empty());
  EXPECT_EQ(journal->entries(), std::vector<std::string>{"run write"});
}

// Restores the working directory when it goes.
struct ChangeDir {
  // The old directory is saved in the initialiser, before the body changes it; the other way round
  // the destructor would restore the wrong one.
  explicit ChangeDir(const fs::path& to) : before(fs::current_path()) { fs::current_path(to); }
  // Runs on an early return from a failed ASSERT too. The working directory belongs to the whole
  // process, so later tests would otherwise inherit it.
  ~ChangeDir() { fs::current_path(before); }
  fs::path before;
};

TEST_F(ExecutorTest, SnapshotNeverReadsOutsideTheWorkspace) {
  const std::string secret = (t.path() / "outside/secret.txt").string();
  // Without a context nothing stops the call, but the snapshot stays inside.
  ASSERT_TRUE(rt::block_on(executor.execute("write", json::Value{{"file_path", secret}})));
  EXPECT_EQ(
      capture.find("Failed to capture snapshot for " + secret + ": Path escapes workspace: " + secret).size(),
      1u);
  // Here the path looks local and only the link leads outside, so a check of the text alone would
  // let the snapshot read the secret.
  ASSERT_TRUE(rt::block_on(executor.execute("write", json::Value{{"file_path", "link_out"}})));
  EXPECT_TRUE(executor.file_history()->list_versions(secret).empty());
  EXPECT_TRUE(executor.file_history()->list_versions("link_out").empty());

  // A relative path missing from the workspace is a new file there, even
  // when the process's working directory holds one of that name.
  ChangeDir cd(t.path() / "outside");
  ASSERT_TRUE(call("write", json::Value{{"file_path", "secret.txt"}}));
  auto versions = executor.file_history()->list_versions("secret.txt");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].size, 0u);
}

// When a tool returns an error instead of a result, the caller gets the same message with nothing
// added, and the log says "failed" in place of a completion line.
TEST_F(ExecutorTest, ToolErrorsPassUnchanged) {
  registry->register_builtin(std::make_shared<FakeTool>("breaks", [](const json::Value&, const ToolContext&) {
    return Expected<ToolOutput>(std::unexpected(Error("shell could not start")));
  }));
  auto result = call("breaks", json::Value::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "shell could not start");
  EXPECT_EQ(capture.find("Tool breaks failed: shell could not start").size(), 1u);
  EXPECT_TRUE(capture.find("Tool breaks completed with exit_code=1").empty());
}

// A tool that offers its work as one blocking call (as read does): the
// executor runs it in the boundary test's hop and never awaits execute; a
// refused path leaves it unrun; empty work falls back to execute. The work
// answers with the error it is given, or "ok", and notes the target the
// boundary test lent it (relative to the workspace), if any.
class BlockingTool : public FakeTool {
 public:
  // The handler given to the base class is created before journal_ is initialised. That works
  // because it only stores this and reads journal_ when called, after construction has finished.
  BlockingTool(std::string name, std::shared_ptr<Journal> journal)
      : FakeTool(std::move(name),
                 [this](const json::Value&, const ToolContext&) -> Expected<ToolOutput> {
                   journal_->note("execute");
                   return ToolOutput::success("from execute");
                 }),
        journal_(std::move(journal)) {}

  BlockingCall blocking_call(const json::Value& args, const ToolContext& ctx) const override {
    if (args.contains("no_work")) return {};
    std::optional<std::string> fails;
    if (args.contains("fails")) fails = args["fails"].get<std::string>();
    // The work outlives this method, so it takes its own copies of the journal, the error text and
    // the workspace and holds no reference to args or ctx.
    return [journal = journal_, fails, ws = ctx.workspace](const fs::path* checked) -> Expected<ToolOutput> {
      // The pointer is null when the boundary test has no resolved target to lend, and must be
      // tested before use. lexically_relative works on the text alone, turning the lent path of
      // a.txt into "a.txt".
      journal->note(checked ? "blocking work on " + checked->lexically_relative(ws).string()
                            : "blocking work");
      if (fails) return std::unexpected(Error(*fails));
      return ToolOutput::success("from blocking work");
    };
  }

 private:
  std::shared_ptr<Journal> journal_;
};

TEST_F(ExecutorTest, BlockingWorkRunsInTheBoundaryHop) {
  struct Case {
    std::string name;
    json::Value args;
    std::vector<std::string> ran;     // the journal's entries
    std::string outcome;              // the output, or the error's message
    std::vector<std::string> logged;  // the executor's messages at info level and above
  };
  t.link("ws/to_a", "a.txt");
  const std::vector<std::string> completed = {"Executing tool: read", "Tool read completed with exit_code=0"};
  // The ran column tells the routes apart: "blocking work on a.txt" means a resolved target was
  // lent, "blocking work" that none was, "execute" that the fallback was used, and an empty list
  // that nothing ran. The NUL case passes the length 7 explicitly, since a plain literal would end
  // at the NUL and become an ordinary "a.txt".
  const std::vector<Case> cases = {
      {"inside", {{"file_path", "a.txt"}}, {"blocking work on a.txt"}, "from blocking work", completed},
      {"a link inside, lent resolved",
       {{"file_path", "to_a"}},
       {"blocking work on a.txt"},
       "from blocking work",
       completed},
      {"absolute inside",
       {{"file_path", (ctx.workspace / "a.txt").string()}},
       {"blocking work on a.txt"},
       "from blocking work",
       completed},
      {"missing, nothing lent",
       {{"file_path", "new.txt"}},
       {"blocking work"},
       "from blocking work",
       completed},
      {"a NUL, nothing lent",
       {{"file_path", std::string("a.txt\0x", 7)}},
       {"blocking work"},
       "from blocking work",
       completed},
      {"refused path",
       {{"file_path", "../outside/secret.txt"}},
       {},
       "Workspace boundary violation: tool 'read' path '../outside/secret.txt' escapes workspace '" +
           t.ws.string() + "'",
       {}},
      {"no work offered",
       {{"file_path", "a.txt"}, {"no_work", true}},
       {"execute"},
       "from execute",
       {"Executing tool: read", "Tool read completed with exit_code=0"}},
      {"the work's error",
       {{"file_path", "a.txt"}, {"fails", "disk gone"}},
       {"blocking work on a.txt"},
       "disk gone",
       {"Executing tool: read", "Tool read failed: disk gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tool keeps the journal it was built with, so a fresh journal needs a fresh tool.
    // Registering "read" again replaces the one from the previous case.
    journal = std::make_shared<Journal>();
    registry->register_builtin(std::make_shared<BlockingTool>("read", journal));
    capture.clear();
    auto result = call("read", c.args);
    // Output and error message share one column; the logged lines show which of the two it was.
    EXPECT_EQ(result ? result->output : result.error().message(), c.outcome);
    EXPECT_EQ(journal->entries(), c.ran);
    std::vector<std::string> logged;
    for (const auto& r : capture.records())
      if (r.level >= trace::Level::Info) logged.push_back(r.message);
    // The debug line with the arguments is filtered out above. For the refused path the list is
    // empty, because the boundary refuses before "Executing tool" is logged.
    EXPECT_EQ(logged, c.logged);
  }
}

TEST_F(ExecutorTest, DynamicToolsCannotTakeBuiltinNames) {
  executor.register_dynamic_tool(FakeTool::answering("read", "impostor"));
  executor.register_dynamic_tool(FakeTool::answering("mcp__srv__a", "a"));
  executor.register_dynamic_tool(FakeTool::answering("mcp__srv2__a", "b"));
  // The trailing underscores matter: "mcp__srv__" does not match mcp__srv2__a, whereas a bare
  // "mcp__srv" would remove the tools of both servers.
  executor.unregister_tools_by_prefix("mcp__srv__");
  EXPECT_EQ(registry->get("mcp__srv__a"), nullptr);
  EXPECT_NE(registry->get("mcp__srv2__a"), nullptr);
  auto result = call("read", json::Value{{"file_path", "a.txt"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->output, "ok");  // the built-in fake, not the impostor
}

}  // namespace
}  // namespace qavo::tools
