#include "tools/builtin/edit.hpp"

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "platform/json/args.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/utf8.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/builtin/text_file.hpp"
#include "tools/path.hpp"

namespace qavo::tools::builtin {

namespace {

namespace fs = std::filesystem;

// ---- schema ----

json::Value edit_schema() {
  json::Value properties = json::Value::object();
  properties["file_path"] = schema_property(
      "string", "Required. Path to the file to edit. Always provide this exact field name: 'file_path'.");
  properties["old_string"] = schema_property(
      "string", "Required. The exact string to replace. It must be unique unless replace_all=true.");
  properties["new_string"] = schema_property("string", "Required. The replacement string.");
  properties["replace_all"] =
      schema_property("boolean", "Optional. Replace all occurrences. Default: false.");
  json::Value examples = json::Value::array();
  examples.push_back({{"file_path", "src/lib.rs"}, {"old_string", "old_value"}, {"new_string", "new_value"}});
  examples.push_back(
      {{"file_path", "src/lib.rs"}, {"old_string", "foo"}, {"new_string", "bar"}, {"replace_all", true}});
  return object_schema(std::move(properties), {"file_path", "old_string", "new_string"}, std::move(examples));
}

// ---- arguments ----

struct EditRequest {
  std::string file_path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};

// ---- the work ----

// Non-overlapping occurrences of `needle`, each search resuming after the
// previous match. The empty needle matches at every character boundary.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  if (needle.empty()) return text::char_count(text) + 1;
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

// `text` with the first `limit` occurrences of `needle` replaced.
std::string replace(std::string_view text, std::string_view needle, std::string_view replacement,
                    std::size_t limit) {
  std::string out;
  std::size_t done = 0;
  if (needle.empty()) {
    // Before every character and at the end.
    for (text::CodePoint c : text::code_points(text)) {
      if (done++ < limit) out.append(replacement);
      out.append(text.substr(c.offset, c.length));
    }
    if (done < limit) out.append(replacement);
    return out;
  }
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos && done < limit;
       at = text.find(needle, from), ++done) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

ToolOutput edit_file(const fs::path& workspace, const EditRequest& request) {
  auto resolved = resolve_path(workspace, request.file_path);
  if (!resolved) return ToolOutput::error(fmt::format("Failed to resolve path: {}", resolved.error()));
  const std::string shown = resolved->string();
  auto text = read_text_file(workspace, *resolved);
  if (!text) return ToolOutput::error(fmt::format("Failed to read file {}: {}", shown, text.error()));

  const std::size_t count = count_occurrences(*text, request.old_string);
  if (count == 0) return ToolOutput::error(fmt::format("old_string not found in {}", shown));
  if (count > 1 && !request.replace_all)
    return ToolOutput::error(fmt::format(
        "old_string found {} times in {}. Use replace_all=true to replace all occurrences, or provide a more "
        "specific string.",
        count, shown));
  const std::size_t replaced = request.replace_all ? count : 1;
  const std::string edited = replace(*text, request.old_string, request.new_string, replaced);

  if (auto written = write_file_in_workspace(workspace, *resolved, edited); !written)
    return ToolOutput::error(fmt::format("Failed to write file {}: {}", shown, written.error().to_string()));

  // ---- output texts ----
  return ToolOutput::success(fmt::format("Replaced {} occurrence(s) in {}", replaced, shown));
}

}  // namespace

std::string EditTool::name() const { return "edit"; }

std::string EditTool::description() const {
  return "Edit a file by replacing a specific string with another. The old_string must be unique in the file "
         "unless replace_all is true.";
}

json::Value EditTool::parameters() const { return edit_schema(); }

rt::Task<Expected<ToolOutput>> EditTool::execute(const json::Value& args, const ToolContext& ctx) const {
  auto file_path = json::get_string(args, "file_path");
  if (!file_path) co_return ToolOutput::error("file_path parameter is required");
  auto old_string = json::get_string(args, "old_string");
  if (!old_string) co_return ToolOutput::error("old_string parameter is required");
  auto new_string = json::get_string(args, "new_string");
  if (!new_string) co_return ToolOutput::error("new_string parameter is required");
  EditRequest request{std::move(*file_path), std::move(*old_string), std::move(*new_string),
                      json::get_bool(args, "replace_all").value_or(false)};

  auto work = [workspace = ctx.workspace, request = std::move(request)] {
    return edit_file(workspace, request);
  };
  co_return co_await rt::spawn_blocking(std::move(work));
}

}  // namespace qavo::tools::builtin
