/*
 * Turns the tool's JSON arguments into git command lines, runs them in the workspace and shapes
 * what git prints into a reply. execute makes one GitRun, asks is_repository first, then hands the
 * same run to the coroutine of the chosen subcommand. These go through run_git, and both it and
 * the repository check build their process with git_command, so the guard settings and the
 * session's scope apply to each git started here. A git that cannot run or overruns its limit
 * comes back as an error, one that exits with a failure as a failed output; create and list stop
 * at either, status only at the first.
 */
#include "tools/builtin/git_worktree.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "platform/json/args.hpp"
#include "platform/process/run.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"
#include "tools/builtin/git_guard.hpp"
#include "tools/path.hpp"

namespace qavo::tools::builtin {

namespace {

namespace fs = std::filesystem;

// ---- schema ----

json::Value git_worktree_schema() {
  json::Value properties = json::Value::object();
  // The enum and the comparisons at the end of execute must name the same subcommands; a word
  // missing there ends in the "Unknown subcommand" reply.
  properties["command"] = {
      {"type", "string"},
      {"enum", {"create", "list", "remove", "status"}},
      {"description", "Required. Subcommand to execute. Use exactly one of: create, list, remove, status."}};
  properties["branch"] = {{"type", "string"},
                          {"description", "Branch name. Required only when command='create'."}};
  properties["path"] = {{"type", "string"}, {"description", "Worktree path. Used for create and remove."}};
  // The default told to the model here is the one create applies with value_or(true); change both
  // together.
  properties["new_branch"] = {
      {"type", "boolean"},
      {"description", "Optional. Create a new branch when command='create'. Default: true."}};
  properties["base"] = {
      {"type", "string"},
      {"description", "Optional. Base ref for a new branch when command='create'. Default: HEAD."}};
  properties["force"] = {{"type", "boolean"},
                         {"description", "Optional. Force remove even if dirty when command='remove'."}};
  json::Value examples = json::Value::array();
  examples.push_back({{"command", "list"}});
  examples.push_back({{"command", "create"},
                      {"branch", "feature/test"},
                      {"path", "../repo-feature-test"},
                      {"new_branch", true},
                      {"base", "HEAD"}});
  examples.push_back({{"command", "remove"}, {"path", "../repo-feature-test"}, {"force", true}});
  json::Value schema = json::Value::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["properties"] = std::move(properties);
  // Only the subcommand is required for every call. That create needs a branch and remove a path
  // is checked in those functions, since this list cannot depend on the command.
  schema["required"] = {"command"};
  schema["examples"] = std::move(examples);
  return schema;
}

// ---- arguments ----

// A value that begins with "-" would reach git as an option (git hands a new
// branch name on to a command of its own, where "--" does not guard it).
struct NamedValue {
  std::string_view key;
  // Points at the caller's optional, which must live until the check returns. An empty optional is
  // an argument that was not given, and it passes.
  const std::optional<std::string>* value;
};

// Reports the first offender in the order listed. Callers run this before they build any git
// arguments.
std::optional<ToolOutput> refuse_option_like(std::initializer_list<NamedValue> values) {
  for (const NamedValue& v : values)
    if (*v.value && (*v.value)->starts_with('-'))
      return ToolOutput::error(fmt::format("{} parameter must not start with '-': {}", v.key, **v.value));
  return std::nullopt;
}

// ---- running git ----

std::string lossy(std::string_view bytes) { return text::to_utf8_lossy(bytes); }

// `git args...` in the workspace, in the session's process scope (so it
// inherits what bash inherits, the model's credentials withheld).
proc::Command git_command(const GitRun& run, std::vector<std::string> args) {
  proc::Command git("git");
  // The "-c" pairs, such as "core.hooksPath=/dev/null", must come before the subcommand: git takes
  // them as its own options only there, and after it they would be read as options of the
  // subcommand.
  for (const GitSetting& s : git_guard_settings()) git.arg("-c").arg(fmt::format("{}={}", s.key, s.value));
  git.args(std::move(args)).cwd(run.workspace);
  run.scope.apply(git);
  return git;
}

// Only the exit status counts, so both outputs are discarded. A git that cannot be started or runs
// out of time also gives false, and execute then answers "Not a git repository".
rt::Task<bool> is_repository(const GitRun& run) {
  auto check = git_command(run, {"rev-parse", "--git-dir"});
  check.stdout_mode(proc::Stdio::null).stderr_mode(proc::Stdio::null);
  const proc::RunLimits limits{run.limit};
  auto ran = co_await proc::run(std::move(check), limits);
  co_return ran && !ran->timed_out && ran->status.success();
}

// ---- where a worktree may go ----

// Inside the workspace, or beside it as the default puts it: a directory
// of the workspace's parent, or below one named "<workspace>-..." (where a
// branch with "/" nests); never under a ".git". Judged on the path as it
// will resolve, links of its existing part followed, since git follows
// them too. The refusal text, or nothing when the place is fine.
std::optional<std::string> misplaced_worktree(const fs::path& workspace, const fs::path& worktree) {
  const std::string shown = worktree.string();
  // planned_parent gives the directory its argument's file would land in:
  // here the worktree itself.
  auto planned = planned_parent(worktree / "_");
  // Two layers to test: the outer one fails with an error text, the inner one is empty when there
  // is no parent directory. Only past this check may `planned` be dereferenced twice.
  if (!planned || !*planned)
    return fmt::format("Cannot resolve worktree path {}: {}", shown, planned ? "no parent" : planned.error());
  const fs::path& target = **planned;
  const bool inside = starts_with_components(target, workspace);
  // `base` is the directory the worktree must lie under: the workspace itself when the target is
  // inside it, else the workspace's parent. A workspace such as "/" has nothing beside it and
  // stays its own base.
  const fs::path base = inside || !workspace.has_relative_path() ? workspace : workspace.parent_path();
  const auto elsewhere = [&] {
    return fmt::format("Worktree path must lie inside the workspace or beside it in {}: {}", base.string(),
                       shown);
  };
  if (!starts_with_components(target, base)) return elsewhere();
  const fs::path below = target.lexically_relative(base);
  std::size_t depth = 0;
  std::string first;
  for (const fs::path& part : below) {
    // lexically_relative gives "." when the target is `base` itself; neither that nor an empty
    // part counts as a level.
    if (part.empty() || part == ".") continue;
    // Each part below `base` is tested, so a .git directory refuses the place at whatever depth it
    // stands, inside the workspace too.
    if (is_git_metadata_name(part.native()))
      return fmt::format("Worktree path must not lie inside a .git directory: {}", shown);
    if (depth++ == 0) first = part.string();
  }
  const std::string prefix = lossy(workspace.filename().string()) + "-";  // as the default names it
  // With the workspace /home/a/repo, /home/a/other has depth 1 and is accepted,
  // /home/a/repo-feature/x has depth 2 but starts with "repo-" and is accepted, and
  // /home/a/other/x is refused.
  if (!inside && depth > 1 && !first.starts_with(prefix)) return elsewhere();
  return std::nullopt;
}

// ---- subcommands ----

rt::Task<Expected<ToolOutput>> create(const json::Value& args, const GitRun& run) {
  const fs::path& workspace = run.workspace;
  auto branch = json::get_string(args, "branch");
  if (!branch) co_return ToolOutput::error("branch parameter is required for create");
  const bool new_branch = json::get_bool(args, "new_branch").value_or(true);
  const auto given_base = json::get_string(args, "base");
  const auto given_path = json::get_string(args, "path");
  auto refused = refuse_option_like({{"branch", &branch}, {"base", &given_base}, {"path", &given_path}});
  if (refused) co_return std::move(*refused);
  const std::string base = given_base.value_or("HEAD");

  fs::path worktree;
  if (given_path) {
    worktree = workspace / *given_path;  // an absolute path stands for itself
  } else {
    // The default place: workspace /home/a/repo and branch feature/x give /home/a/repo-feature/x.
    // misplaced_worktree builds its prefix from the same name and "-", so a change to this pattern
    // must be made there as well.
    std::string dir_name = lossy(workspace.filename().string());
    if (dir_name.empty()) dir_name = "repo";
    const fs::path beside = workspace.has_parent_path() ? workspace.parent_path() : workspace;
    worktree = beside / fmt::format("{}-{}", dir_name, *branch);
  }
  const std::string shown = worktree.string();
  // The default path is checked like a given one, because the branch name is part of it and may
  // hold "/" or "..".
  if (auto misplaced = misplaced_worktree(workspace, worktree))
    co_return ToolOutput::error(std::move(*misplaced));

  // After "--" git reads only positions: the path, then what to check out. With a new branch that
  // is `base`, and "-b" carries the name; otherwise the branch itself takes that position and
  // `base` is not used.
  std::vector<std::string> git_args =
      new_branch ? std::vector<std::string>{"worktree", "add", "-b", *branch, "--", shown, base}
                 : std::vector<std::string>{"worktree", "add", "--", shown, *branch};
  auto ran = co_await run_git(run, std::move(git_args));
  // An error and a failed output both go back unchanged, so the model reads git's own message.
  if (!ran || !ran->succeeded) co_return std::move(ran);
  ToolOutput out = ToolOutput::success(
      fmt::format("Created worktree at: {}\nBranch: {}\n{}", shown, *branch, ran->content));
  co_return std::move(out).with_metadata({{"path", shown}, {"branch", *branch}});
}

// The lines of a text: split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into `text`, so the string behind it must stay alive while they are used.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    // Without a further line feed `lf` is npos and substr takes the whole rest as the last line. A
    // text that ends in a line feed leaves nothing over, so no empty line follows it.
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// The entries of `git worktree list --porcelain`, one formatted line each.
std::vector<std::string> worktree_entries(std::string_view porcelain) {
  // The entry being collected. Its attributes come on the lines after its "worktree" line, so it
  // can be formatted only when the next entry begins or the text ends.
  struct Entry {
    std::string path, branch;
    bool bare = false;
  } current;
  std::vector<std::string> entries;
  const auto finish = [&] {
    // The first "worktree" line calls this before anything was collected, and so does the end of
    // an empty text.
    if (current.path.empty()) return;
    if (current.bare) {
      entries.push_back(fmt::format("  {}  (bare)", current.path));
    } else if (!current.branch.empty()) {
      entries.push_back(fmt::format("  {}  [{}]", current.path, current.branch));
    } else {
      entries.push_back(fmt::format("  {}", current.path));
    }
  };
  // The branch prefix is cut off whole, so "branch refs/heads/feature/x" is shown as
  // "[feature/x]". Lines that match none of the tests below, such as "HEAD" with its commit, are
  // skipped.
  constexpr std::string_view kWorktree = "worktree ", kBranch = "branch refs/heads/";
  for (std::string_view line : lines_of(porcelain)) {
    if (line.starts_with(kWorktree)) {
      finish();
      current = Entry{std::string(line.substr(kWorktree.size())), "", false};
    } else if (line.starts_with(kBranch)) {
      current.branch = std::string(line.substr(kBranch.size()));
    } else if (line == "bare") {
      current.bare = true;
    } else if (line == "detached") {
      current.branch = "(detached HEAD)";
    }
  }
  // No "worktree" line follows the last entry, so without this call it would be lost.
  finish();
  return entries;
}

rt::Task<Expected<ToolOutput>> list(const GitRun& run) {
  std::vector<std::string> git_args{"worktree", "list", "--porcelain"};
  auto ran = co_await run_git(run, std::move(git_args));
  if (!ran || !ran->succeeded) co_return std::move(ran);
  const auto entries = worktree_entries(ran->content);
  if (entries.empty()) co_return ToolOutput::success("No worktrees found.");
  std::string joined;
  for (const std::string& entry : entries) {
    if (!joined.empty()) joined += '\n';
    joined += entry;
  }
  ToolOutput out = ToolOutput::success(fmt::format("Worktrees ({}):\n{}", entries.size(), joined));
  co_return std::move(out).with_metadata({{"count", entries.size()}});
}

rt::Task<Expected<ToolOutput>> remove(const json::Value& args, const GitRun& run) {
  auto path = json::get_string(args, "path");
  if (!path) co_return ToolOutput::error("path parameter is required for remove");
  auto refused = refuse_option_like({{"path", &path}});
  if (refused) co_return std::move(*refused);
  std::vector<std::string> git_args{"worktree", "remove"};
  // Without "--force" git itself refuses to remove a worktree that has modified or untracked
  // files, and that refusal becomes the failed output.
  if (json::get_bool(args, "force").value_or(false)) git_args.push_back("--force");
  git_args.push_back("--");
  // git runs in the workspace, so a relative path starts from there, as it does in create.
  git_args.push_back(std::move(*path));
  co_return co_await run_git(run, std::move(git_args));
}

rt::Task<Expected<ToolOutput>> status(const GitRun& run) {
  // Each value is what its command printed, whether it succeeded or not.
  std::vector<std::string> head_args{"rev-parse", "--abbrev-ref", "HEAD"};
  auto head = co_await run_git(run, std::move(head_args));
  // Tests only whether git could be run, not `succeeded`; the same holds for the three commands
  // after it, which run one after another.
  if (!head) co_return std::move(head);
  std::vector<std::string> git_dir_args{"rev-parse", "--git-dir"};
  auto git_dir = co_await run_git(run, std::move(git_dir_args));
  if (!git_dir) co_return std::move(git_dir);
  std::vector<std::string> commit_args{"log", "--oneline", "-1", "--no-decorate"};
  auto commit = co_await run_git(run, std::move(commit_args));
  if (!commit) co_return std::move(commit);
  std::vector<std::string> changes_args{"status", "--porcelain", "--short"};
  auto changes = co_await run_git(run, std::move(changes_args));
  if (!changes) co_return std::move(changes);

  const std::string branch(text::trim(head->content));
  // In a linked worktree git prints a directory such as /home/a/repo/.git/worktrees/x, in the main
  // one a path that ends at ".git".
  const bool linked = text::trim(git_dir->content).find(".git/worktrees") != std::string_view::npos;
  std::uint64_t dirty = 0;
  for (std::string_view line : lines_of(changes->content))
    if (!line.empty()) ++dirty;
  const std::string state = dirty == 0 ? "clean" : fmt::format("{} uncommitted change(s)", dirty);
  ToolOutput out = ToolOutput::success(fmt::format(
      "Workspace: {}\nBranch:    {}\nCommit:    {}\nStatus:    {}\nWorktree:  {}", run.workspace.string(),
      branch, text::trim(commit->content), state, linked ? "yes (linked)" : "no (main)"));
  co_return std::move(out).with_metadata(
      {{"branch", branch}, {"is_worktree", linked}, {"dirty_count", dirty}});
}

}  // namespace

// Both parameters are taken by value, so they live in the coroutine's frame and stay valid while
// it waits for git, whatever the caller does with its own.
rt::Task<Expected<ToolOutput>> run_git(GitRun run, std::vector<std::string> args) {
  // Standard input is /dev/null and both outputs are piped (run's defaults);
  // past the limit the whole process group (filters included) is killed.
  const std::chrono::milliseconds limit = run.limit;
  auto ran = co_await proc::run(git_command(run, std::move(args)), proc::RunLimits{limit});
  if (!ran)
    co_return std::unexpected(Error(fmt::format("Failed to execute git: {}", ran.error().to_string())));
  if (ran->timed_out)
    co_return std::unexpected(
        Error(fmt::format("Failed to execute git: timed out after {}ms", limit.count())));
  // What git prints may hold bytes that are not UTF-8, such as file names, so both outputs are
  // converted before they go into a reply.
  std::string out = lossy(ran->out);
  std::string err = lossy(ran->err);
  // Standard error is kept on success too, since git writes messages such as "Preparing worktree"
  // there; create shows them below its own lines.
  if (ran->status.success()) co_return ToolOutput::success(std::move(out) + err);
  co_return ToolOutput::error(std::string(text::trim(err.empty() ? out : err)));
}

std::string GitWorktreeTool::name() const { return "git_worktree"; }

std::string GitWorktreeTool::description() const {
  return "Manage git worktrees for isolated parallel work. Subcommands: create (new worktree on a branch), "
         "list "
         "(show all worktrees), remove (delete a worktree), status (show current worktree info).";
}

json::Value GitWorktreeTool::parameters() const { return git_worktree_schema(); }

rt::Task<Expected<ToolOutput>> GitWorktreeTool::execute(const json::Value& args,
                                                        const ToolContext& ctx) const {
  auto command = json::get_string(args, "command");
  if (!command) co_return ToolOutput::error("command parameter is required");
  // Lives in this coroutine's frame until the awaited subcommand is done, which is why the
  // subcommands can take it by reference.
  const GitRun run{ctx.workspace, ctx.processes, git_time_limit_};
  // Comes before the subcommand is looked at, so outside a repository even an unknown one gets
  // this reply.
  if (!co_await is_repository(run))
    co_return ToolOutput::error(fmt::format("Not a git repository: {}", run.workspace.string()));

  if (*command == "create") co_return co_await create(args, run);
  if (*command == "list") co_return co_await list(run);
  if (*command == "remove") co_return co_await remove(args, run);
  if (*command == "status") co_return co_await status(run);
  co_return ToolOutput::error(
      fmt::format("Unknown subcommand: {}. Use: create, list, remove, status", *command));
}

}  // namespace qavo::tools::builtin
