#include "tools/builtin/bash.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <csignal>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "platform/base/io_error.hpp"
#include "platform/json/args.hpp"
#include "platform/process/command.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "platform/text/utf8.hpp"
#include "tools/builtin/git_guard.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/builtin/shell_confinement.hpp"

namespace qavo::tools::builtin {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::uint64_t kDefaultTimeoutMs = 120000;
constexpr std::size_t kOutputCap = 102400;
// One line is kept up to this many bytes; the rest of it is dropped, so a
// command that prints without line feeds cannot make the reader hold all of it.
constexpr std::size_t kMaxStreamLineBytes = 1024 * 1024;
// Lines in flight between the two stream readers and the collector.
constexpr std::size_t kLineQueue = 16;
constexpr std::string_view kSandboxWorkdir = "/workspace";

// ---- schema ----

json::Value bash_schema() {
  json::Value properties = json::Value::object();
  properties["command"] = schema_property(
      "string",
      "Required. The exact shell command to execute. Always provide this exact field name: 'command'.");
  properties["timeout"] = schema_property("integer", "Optional. Timeout in milliseconds. Default: 120000.");
  json::Value examples = json::Value::array();
  examples.push_back({{"command", "git status"}});
  examples.push_back({{"command", "npm test"}, {"timeout", 300000}});
  return object_schema(std::move(properties), {"command"}, std::move(examples));
}

// ---- reading the output ----

// Cuts a byte stream into lines: the line feed goes, and a carriage return
// just before it; a line longer than kMaxStreamLineBytes keeps its first bytes up to
// a character boundary. Each line comes out as UTF-8 with ill-formed bytes
// replaced and one line feed appended.
class LineSplitter {
 public:
  // Calls emit(line) for every line the bytes complete.
  template <class Emit>
  void feed(std::string_view bytes, Emit&& emit) {
    while (!bytes.empty()) {
      const std::size_t lf = bytes.find('\n');
      keep(bytes.substr(0, lf));
      if (lf == std::string_view::npos) return;
      if (!cut_ && !line_.empty() && line_.back() == '\r') line_.pop_back();
      emit(take());
      bytes.remove_prefix(lf + 1);
    }
  }
  // A last line without a line feed, if the stream ended inside one.
  std::optional<std::string> finish() {
    if (line_.empty() && !cut_) return std::nullopt;
    return take();
  }

 private:
  void keep(std::string_view piece) {
    if (piece.size() <= kMaxStreamLineBytes - line_.size()) {
      line_.append(piece);
      return;
    }
    // One byte past the bound tells truncate_bytes whether the cut falls
    // inside a character.
    line_.append(piece.substr(0, kMaxStreamLineBytes + 1 - line_.size()));
    line_.resize(text::truncate_bytes(line_, kMaxStreamLineBytes).size());
    cut_ = true;
  }
  std::string take() {
    std::string out = text::to_utf8_lossy(line_);
    out.push_back('\n');
    line_.clear();
    cut_ = false;
    return out;
  }

  std::string line_;  // the current line's bytes so far
  bool cut_ = false;  // it passed the bound; what follows up to its line feed is dropped
};

// Sends every line of one stream to the collector. A read that fails ends the
// stream like its end would; the caller's frame owns the pipe.
rt::Task<void> pump_lines(proc::PipeReader& pipe, rt::Sender<std::string> lines) {
  if (!pipe.is_open()) co_return;
  LineSplitter splitter;
  std::string chunk;
  std::vector<std::string> ready;
  for (;;) {
    chunk.clear();
    auto n = co_await pipe.read_some(chunk);
    if (!n || *n == 0) break;
    splitter.feed(chunk, [&ready](std::string line) { ready.push_back(std::move(line)); });
    for (std::string& line : ready)
      if (!co_await lines.send(std::move(line))) co_return;
    ready.clear();
  }
  if (auto last = splitter.finish()) (void)co_await lines.send(std::move(*last));
}

// Takes the lines of both streams in arrival order: collects them up to the
// cap, cutting the line that crosses it on a character boundary, so that one
// long line is held to the cap as many short ones are; streams every line whole.
rt::Task<void> collect_lines(rt::Receiver<std::string>& lines, std::string& text,
                             const std::optional<rt::Sender<ToolStreamEvent>>& stream_tx) {
  while (auto line = co_await lines.recv()) {
    if (text.size() < kOutputCap) {
      text += *line;
      if (text.size() > kOutputCap) text.resize(text::truncate_bytes(text, kOutputCap).size());
    }
    // A receiver that has gone only means nobody watches the output any more.
    if (!stream_tx) continue;
    auto event = ToolStreamEvent::output_delta(std::move(*line));
    (void)co_await stream_tx->send(std::move(event));
  }
}

// Both streams to their end, then the exit. `rx` is the receiving end of a
// channel whose two senders are `out_tx` and `err_tx`.
rt::Task<Expected<proc::ExitStatus>> run_to_exit(
    proc::Child& child, rt::Sender<std::string> out_tx, rt::Sender<std::string> err_tx,
    rt::Receiver<std::string>& rx, std::string& text,
    const std::optional<rt::Sender<ToolStreamEvent>>& stream_tx) {
  co_await (pump_lines(child.stdout_pipe(), std::move(out_tx)) &&
            pump_lines(child.stderr_pipe(), std::move(err_tx)) && collect_lines(rx, text, stream_tx));
  co_return co_await child.wait();
}

// ---- the local run ----

// The time limit as a duration the steady clock can add to now; none when
// it is too far away to be represented.
std::optional<std::chrono::milliseconds> representable(std::uint64_t ms) {
  using std::chrono::milliseconds;
  const auto room = std::chrono::duration_cast<milliseconds>(rt::Clock::time_point::max() - rt::Clock::now());
  if (ms >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return milliseconds(static_cast<milliseconds::rep>(ms));
}

rt::Task<Expected<ToolOutput>> run_shell(proc::Command shell, std::uint64_t timeout_ms,
                                         const ToolContext& ctx) {
  auto spawned = shell.spawn();
  if (!spawned)
    co_return std::unexpected(Error(fmt::format("Failed to spawn shell: {}", spawned.error().to_string())));
  proc::Child child = std::move(*spawned);

  auto run = co_await read_process_output(child, representable(timeout_ms), ctx.stream_tx);
  if (!run) co_return std::unexpected(std::move(run.error()));
  if (run->timed_out)
    co_return ToolOutput::error(fmt::format("{}\n\n[Command timed out after {}ms]", run->text, timeout_ms));
  const int code = run->exit_code.value_or(-1);
  ToolOutput out =
      code == 0 ? ToolOutput::success(std::move(run->text)) : ToolOutput::error(std::move(run->text));
  json::Value metadata{{"exit_code", code}};
  if (run->status_unknown) metadata["exit_status_unknown"] = true;
  co_return std::move(out).with_metadata(std::move(metadata));
}

rt::Task<Expected<ToolOutput>> run_locally(std::string command, std::uint64_t timeout_ms,
                                           const ToolContext& ctx) {
  proc::Command shell("bash");
  shell.arg("-c").arg(std::move(command)).cwd(ctx.workspace);
  // The command gets no input of the host's; its group goes with it when the
  // call ends early (kill_on_drop, on by default).
  shell.stdin_mode(proc::Stdio::null).stdout_mode(proc::Stdio::piped).stderr_mode(proc::Stdio::piped);
  // A command could print or send on what the agent holds to reach its
  // model; the session's scope withholds it and ends the shell with it.
  ctx.processes.apply(shell);
  if (!ctx.admission.by_pattern) co_return co_await run_shell(std::move(shell), timeout_ms, ctx);

  // Only a pattern let the command through: what it may reach is held to
  // what the session's tools may (shell_confinement.hpp), and no git it
  // starts runs what a repository's configuration names.
  guard_git_env(shell);
  auto make = [workspace = ctx.workspace, writable = ctx.admission.workspace_writable,
               scratch = ctx.processes.scratch] {
    return ShellConfinement::make(workspace, writable, scratch.get());
  };
  // A few dozen opens, and a folder's making at most.
  auto made = co_await rt::spawn_blocking_brief(std::move(make));
  if (!made)
    co_return std::unexpected(Error(fmt::format("Failed to confine shell: {}", made.error().to_string())));
  made->apply(shell);
  auto outcome = co_await run_shell(std::move(shell), timeout_ms, ctx);
  if (!ctx.processes.scratch) {
    auto remove = [confinement = std::move(*made)]() mutable { confinement.remove(); };
    co_await rt::spawn_blocking(std::move(remove));
  }
  co_return outcome;
}

// ---- the sandbox run ----

rt::Task<Expected<ToolOutput>> run_in_sandbox(std::string command, const ToolContext& ctx) {
  const std::string workdir(kSandboxWorkdir);
  auto ran = co_await ctx.sandbox->run_command(command, workdir);
  if (!ran)
    co_return std::unexpected(
        Error(fmt::format("Sandbox bash execution failed: {}", ran.error().to_string())));
  std::string content = std::move(ran->stdout_text) + ran->stderr_text;
  ToolOutput out =
      ran->exit_code == 0 ? ToolOutput::success(std::move(content)) : ToolOutput::error(std::move(content));
  co_return std::move(out).with_metadata(json::Value{{"exit_code", ran->exit_code}});
}

}  // namespace

rt::Task<Expected<ShellRun>> read_process_output(proc::Child& child,
                                                 std::optional<std::chrono::milliseconds> limit,
                                                 std::optional<rt::Sender<ToolStreamEvent>> stream_tx) {
  const std::optional<rt::Clock::time_point> deadline =
      limit ? std::optional(rt::Clock::now() + *limit) : std::nullopt;

  // After a cancellation the group must still be killed and the child
  // reaped, which needs awaits that would otherwise throw at once.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);

  ShellRun run;
  Expected<proc::ExitStatus> status = std::unexpected(Error::from(IoError::from_errno(ECANCELED)));
  try {
    auto [tx, rx] = rt::channel<std::string>(kLineQueue);
    rt::Sender<std::string> err_tx = tx;
    auto reading = run_to_exit(child, std::move(tx), std::move(err_tx), rx, run.text, stream_tx);
    if (deadline) {
      auto read = co_await rt::timeout(*deadline - rt::Clock::now(), std::move(reading));
      if (read) {
        status = std::move(*read);
      } else {
        run.timed_out = true;
      }
    } else {
      status = co_await std::move(reading);
    }
  } catch (const std::exception& e) {
    // Waits cancelled along with the caller end in operation_aborted.
    status = std::unexpected(Error(e.what()));
  }
  const bool cancelled =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;

  if (run.timed_out || !status) {
    // The whole group goes, descendants that still hold the pipes included.
    (void)child.kill_group(SIGKILL);
    (void)co_await child.wait();
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (run.timed_out) co_return run;
  if (!status) {
    if (cancelled) co_return std::unexpected(Error::from(IoError::from_errno(ECANCELED)));
    co_return std::unexpected(std::move(status.error()));
  }
  // A status this process lost (see proc::ExitStatus) says nothing against
  // the run: its output is whole, and it counts as success.
  run.exit_code = status->code ? *status->code : (status->signal ? -1 : 0);
  run.status_unknown = !status->known();
  co_return run;
}

std::string BashTool::name() const { return "bash"; }

std::string BashTool::description() const {
  return "Execute a bash command in the workspace directory. Use for running commands, installing packages, "
         "running tests, etc.";
}

json::Value BashTool::parameters() const { return bash_schema(); }

rt::Task<Expected<ToolOutput>> BashTool::execute(const json::Value& args, const ToolContext& ctx) const {
  auto command = json::get_string(args, "command");
  if (!command) co_return ToolOutput::error("command parameter is required");
  if (ctx.sandbox) co_return co_await run_in_sandbox(std::move(*command), ctx);
  const std::uint64_t timeout_ms = json::get_u64(args, "timeout").value_or(kDefaultTimeoutMs);
  co_return co_await run_locally(std::move(*command), timeout_ms, ctx);
}

}  // namespace qavo::tools::builtin
