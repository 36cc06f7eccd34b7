/*
 * Applies a unified diff to one file and writes the result back whole. PatchTool::execute checks
 * that both arguments are present, gathers them with the read denials into a PatchRequest and runs
 * patch_file on the blocking pool. There the text passes from read_text_file through parse_hunks
 * and apply_hunks in memory, and each step returns early with its own error output. The write
 * comes last, so an earlier failure changes nothing on disk.
 */
#include "tools/builtin/patch.hpp"

#include <filesystem>
#include <utility>

#include <fmt/core.h>

#include "platform/json/args.hpp"
#include "platform/runtime/runtime.hpp"
#include "tools/builtin/patch_apply.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/builtin/text_file.hpp"
#include "tools/path.hpp"
#include "tools/tool_context.hpp"

namespace qavo::tools::builtin {

namespace {

namespace fs = std::filesystem;

// ---- schema ----

json::Value patch_schema() {
  json::Value properties = json::Value::object();
  properties["file_path"] = schema_property(
      "string", "Required. Path to the file to patch. Always provide this exact field name: 'file_path'.");
  properties["diff"] = schema_property("string", "Required. Unified diff content with @@ hunk headers.");
  json::Value examples = json::Value::array();
  // The old range "1,3" covers line1, old_line and line3; the added new_line is not part of it.
  // Context lines carry a leading space.
  examples.push_back(
      {{"file_path", "src/lib.rs"}, {"diff", "@@ -1,3 +1,3 @@\n line1\n-old_line\n+new_line\n line3"}});
  return object_schema(std::move(properties), {"file_path", "diff"}, std::move(examples));
}

// ---- arguments ----

struct PatchRequest {
  std::string file_path;
  std::string diff;
  ReadDenials unreadable;  // files a read deny rule covers: never patched
};

// ---- the work ----

ToolOutput patch_file(const fs::path& workspace, const PatchRequest& request) {
  // All later steps use the resolved path, not the argument: the denial check, the read, the write
  // and the messages must concern the same file.
  auto resolved = resolve_path(workspace, request.file_path);
  if (!resolved) return ToolOutput::error(fmt::format("Failed to resolve path: {}", resolved.error()));
  const std::string shown = resolved->string();
  // What a failed match tells the model (the text not found, the lines that
  // differ, how often a text occurs) would show the file piece by piece.
  if (request.unreadable.covers(*resolved)) return ToolOutput::error(ReadDenials::refusal(shown));
  // Files beyond kMaxEditedFileBytes are to be refused here, because the old text, its lines and
  // the patched text are all held in memory at once.
  auto text = read_text_file(workspace, *resolved, kMaxEditedFileBytes);
  if (!text) return ToolOutput::error(fmt::format("Failed to read file {}: {}", shown, text.error()));

  // A header with no body still yields a hunk. apply_hunks passes over it, but the success message
  // counts it, so the number reported is that of hunks parsed, not of places changed.
  auto hunks = parse_hunks(request.diff);
  if (!hunks) return ToolOutput::error(fmt::format("Failed to parse diff: {}", hunks.error()));
  // Every hunk is placed before the file is touched, so a hunk that does not
  // match leaves the file as it was.
  auto patched = apply_hunks(*text, *hunks);
  if (!patched) return ToolOutput::error(fmt::format("Failed to apply patch: {}", patched.error()));

  if (auto written = write_file_in_workspace(workspace, *resolved, *patched); !written)
    return ToolOutput::error(
        fmt::format("Failed to write patched file {}: {}", shown, written.error().to_string()));

  // ---- output texts ----
  return ToolOutput::success(fmt::format("Applied {} hunk(s) to {}", hunks->size(), shown));
}

}  // namespace

std::string PatchTool::name() const { return "patch"; }

std::string PatchTool::description() const {
  return "Apply a unified diff patch to a file. Use this for complex multi-line edits where the edit tool "
         "would "
         "be cumbersome. The diff must be in unified diff format with @@ hunk headers.";
}

json::Value PatchTool::parameters() const { return patch_schema(); }

rt::Task<Expected<ToolOutput>> PatchTool::execute(const json::Value& args, const ToolContext& ctx) const {
  auto file_path = json::get_string(args, "file_path");
  if (!file_path) co_return ToolOutput::error("file_path parameter is required");
  auto diff = json::get_string(args, "diff");
  if (!diff) co_return ToolOutput::error("diff parameter is required");
  // The denials are taken from `ctx` before the job starts, so patch_file needs nothing from the
  // context but the workspace. The order of the initialisers must follow the fields of
  // PatchRequest; swapping the two strings would still compile.
  PatchRequest request{std::move(*file_path), std::move(*diff), ctx.read_denials()};

  // Captured by value and moved into the pool's job, which then owns everything it reads.
  auto work = [workspace = ctx.workspace, request = std::move(request)] {
    return patch_file(workspace, request);
  };
  co_return co_await rt::spawn_blocking(std::move(work));
}

}  // namespace qavo::tools::builtin
