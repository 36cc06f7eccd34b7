// The session's direct tool calls. They run in the session's own context,
// with the workspace boundary test the model's calls get, so that a direct
// call reads and lists inside the workspace only. The convenience calls turn
// a tool's failure text into an error, so that a caller never mistakes
// "file not found" for a file's content or a count line for a path.
#include <algorithm>
#include <cctype>

#include "api/session_state.hpp"
#include "api/session_tools.hpp"
#include "tools/executor.hpp"
#include "tools/registry.hpp"
#include "tools/tool_context.hpp"

namespace qavo::api {
namespace {

constexpr std::string_view kNoGlobMatch = "No files found matching pattern: ";
constexpr std::string_view kCountSuffix = " file(s) found";

// "{N} file(s) found".
bool is_count_line(std::string_view line) {
  if (!line.ends_with(kCountSuffix)) return false;
  line.remove_suffix(kCountSuffix.size());
  return !line.empty() && std::ranges::all_of(line, [](unsigned char c) { return std::isdigit(c) != 0; });
}

Result<ToolCallResult> call_result(Expected<tools::ToolResult> ran) {
  if (!ran) return std::unexpected(CodeError(std::move(ran.error())));
  return ToolCallResult{std::move(ran->name), std::move(ran->output), ran->exit_code};
}

// The output of a call that did its work, else its failure text as an
// error; a call refused before it ran (outside the workspace) fails alike.
Result<std::string> output_or_error(std::string_view name, Expected<tools::ToolResult> ran) {
  if (!ran) return std::unexpected(CodeError::tool(std::string(name), ran.error().to_string()));
  if (ran->is_error()) return std::unexpected(CodeError::tool(ran->name, std::move(ran->output)));
  return std::move(ran->output);
}

// A bash command that ran reports its exit code in the metadata; one that
// never ran (no command, a timeout, a spawn failure) does not.
bool command_ran(const tools::ToolResult& r) { return r.metadata && r.metadata->contains("exit_code"); }

// The paths of the glob tool's output: one a line, then a blank line and
// the count line; or the no-match text alone.
std::vector<std::string> glob_paths(std::string_view output) {
  std::vector<std::string> paths;
  if (output.starts_with(kNoGlobMatch)) return paths;
  if (auto cut = output.rfind("\n\n");
      cut != std::string_view::npos && is_count_line(output.substr(cut + 2))) {
    output = output.substr(0, cut);
  }
  while (!output.empty()) {
    auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) paths.emplace_back(line);
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return paths;
}

}  // namespace

std::vector<std::string> SessionTools::names() const {
  std::vector<std::string> names;
  for (const auto& def : *executor_->registry()->shared_definitions()) names.push_back(def.name);
  return names;
}

rt::Task<Result<ToolCallResult>> SessionTools::call(std::string name, json::Value args) const {
  // A tool that asks a model asks the session's current one, as in a run.
  tools::ToolContext context = context_;
  context.llm_client = model_.client();
  co_return call_result(co_await executor_->execute_with_context(std::move(name), args, context));
}

rt::Task<Result<std::string>> SessionTools::read_file(std::string path) const {
  const json::Value args{{"file_path", std::move(path)}};
  co_return output_or_error("read", co_await executor_->execute_with_context("read", args, context_));
}

rt::Task<Result<std::string>> SessionTools::bash(std::string command) const {
  const json::Value args{{"command", std::move(command)}};
  auto ran = co_await executor_->execute_with_context("bash", args, context_);
  if (ran && ran->is_error() && command_ran(*ran)) co_return std::move(ran->output);
  co_return output_or_error("bash", std::move(ran));
}

rt::Task<Result<std::vector<std::string>>> SessionTools::glob(std::string pattern) const {
  const json::Value args{{"pattern", std::move(pattern)}};
  auto out = output_or_error("glob", co_await executor_->execute_with_context("glob", args, context_));
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return glob_paths(*out);
}

rt::Task<Result<std::string>> SessionTools::grep(std::string pattern) const {
  const json::Value args{{"pattern", std::move(pattern)}};
  co_return output_or_error("grep", co_await executor_->execute_with_context("grep", args, context_));
}

}  // namespace qavo::api
