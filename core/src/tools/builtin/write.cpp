/*
 * Replaces a file's whole text inside the workspace and reports what was there before. The
 * coroutine only checks the two string arguments and packs them into a request; the file-system
 * work then runs as one blocking job. That job settles and makes the parent directory first, and
 * only then resolves the target, reads the old text and writes the new one. A failure at any of
 * these steps, except reading the old text, ends the call with an error output.
 */
#include "tools/builtin/write.hpp"

#include <filesystem>
#include <utility>

#include <fmt/core.h>

#include "platform/json/args.hpp"
#include "platform/runtime/runtime.hpp"
#include "tools/builtin/file_lines.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/builtin/text_file.hpp"
#include "tools/path.hpp"

namespace qavo::tools::builtin {

namespace {

namespace fs = std::filesystem;

// ---- schema ----

json::Value write_schema() {
  json::Value properties = json::Value::object();
  properties["file_path"] = schema_property(
      "string", "Required. Path to the file to write. Always provide this exact field name: 'file_path'.");
  properties["content"] = schema_property(
      "string",
      "Required. Full content to write to the file. Always provide this exact field name: 'content'.");
  json::Value examples = json::Value::array();
  examples.push_back({{"file_path", "notes.txt"}, {"content", "hello world"}});
  return object_schema(std::move(properties), {"file_path", "content"}, std::move(examples));
}

// ---- arguments ----

struct WriteRequest {
  std::string file_path;
  std::string content;
};

// ---- the work ----

std::string resolve_failure(const std::string& reason) {
  return fmt::format("Failed to resolve path: {}", reason);
}

ToolOutput write_file(const fs::path& workspace, const WriteRequest& request) {
  const fs::path argument(request.file_path);
  // With workspace `/w`, `notes.txt` becomes `/w/notes.txt`, while an absolute path is taken as it
  // stands. Neither form is proof of being inside, hence the prefix test on the planned parent
  // below.
  const fs::path target = argument.is_absolute() ? argument : workspace / argument;

  // Two layers to tell apart: a failed result ends the call, while a success holding no path skips
  // the directory step and leaves the verdict to the resolution further down.
  auto parent = planned_parent(target);
  if (!parent) return ToolOutput::error(resolve_failure(parent.error()));
  if (*parent) {
    if (!starts_with_components(**parent, workspace))
      return ToolOutput::error(resolve_failure(fmt::format("Path escapes workspace: {}", request.file_path)));
    // A refused place is reported as itself, not as a directory that could not be made.
    if (auto refused = change_refusal(workspace, **parent / target.filename()))
      return ToolOutput::error(*refused);
    // Made below the workspace without following links, so a link planted
    // on the way cannot move the directories elsewhere.
    if (auto made = create_dirs_in_workspace(workspace, **parent); !made)
      return ToolOutput::error(fmt::format("Failed to create parent directories for {}: {}", target.string(),
                                           made.error().to_string()));
  }

  // Resolved only after the directories were made, since they may not have existed before. The
  // read, the write and the success text all use this one result.
  auto resolved = resolve_path_for_write(workspace, request.file_path);
  if (!resolved) return ToolOutput::error(resolve_failure(resolved.error()));

  // The previous text is only reported, so a file that is missing or not
  // UTF-8 text simply has none.
  auto before = read_text_file(workspace, *resolved);

  if (auto written = write_file_in_workspace(workspace, *resolved, request.content); !written)
    return ToolOutput::error(
        fmt::format("Failed to write file {}: {}", resolved->string(), written.error().to_string()));

  // ---- output texts ----
  json::Value metadata = json::Value::object();
  metadata["file_path"] = request.file_path;
  if (before) metadata["before"] = std::move(*before);
  metadata["after"] = request.content;
  // The size counts bytes, not characters: `hello world` gives 11, but a single `é` in UTF-8 gives
  // 2.
  return ToolOutput::success(fmt::format("Wrote {} bytes ({} lines) to {}", request.content.size(),
                                         count_lines(request.content), resolved->string()))
      .with_metadata(std::move(metadata));
}

}  // namespace

std::string WriteTool::name() const { return "write"; }

std::string WriteTool::description() const {
  return "Write content to a file. Creates the file and parent directories if they don't exist.";
}

json::Value WriteTool::parameters() const { return write_schema(); }

rt::Task<Expected<ToolOutput>> WriteTool::execute(const json::Value& args, const ToolContext& ctx) const {
  auto file_path = json::get_string(args, "file_path");
  if (!file_path) co_return ToolOutput::error("file_path parameter is required");
  auto content = json::get_string(args, "content");
  if (!content) co_return ToolOutput::error("content parameter is required");
  WriteRequest request{std::move(*file_path), std::move(*content)};

  // The job owns copies of the workspace and the request, so it holds no reference to `args` or
  // `ctx` while it runs on another thread.
  auto work = [workspace = ctx.workspace, request = std::move(request)] {
    return write_file(workspace, request);
  };
  co_return co_await rt::spawn_blocking(std::move(work));
}

}  // namespace qavo::tools::builtin
