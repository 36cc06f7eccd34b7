#include "tools/builtin/edit.hpp"

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "platform/json/args.hpp"
#include "platform/runtime/runtime.hpp"
#include "tools/builtin/file_lines.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/builtin/text_file.hpp"
#include "tools/path.hpp"
#include "tools/tool_context.hpp"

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
  ReadDenials unreadable;  // files a read deny rule covers: never edited
};

// ---- the work ----

// Non-overlapping occurrences of `needle` (not empty), each search resuming
// after the previous match.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

// `text` with the first `limit` occurrences of `needle` (not empty) replaced.
std::string replace(std::string_view text, std::string_view needle, std::string_view replacement,
                    std::size_t limit) {
  std::string out;
  std::size_t done = 0;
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

// `text` with every line ending, "\r\n" or a lone "\n", written as `eol`.
std::string with_line_endings(std::string_view text, std::string_view eol) {
  std::string out;
  out.reserve(text.size());
  for (const TextLine& line : split_lines(text)) {
    out.append(line.text);
    if (!line.ending.empty()) out.append(eol);
  }
  return out;
}

ToolOutput edit_file(const fs::path& workspace, const EditRequest& request) {
  auto resolved = resolve_path(workspace, request.file_path);
  if (!resolved) return ToolOutput::error(fmt::format("Failed to resolve path: {}", resolved.error()));
  const std::string shown = resolved->string();
  // What a failed match tells the model (the text not found, the lines that
  // differ, how often a text occurs) would show the file piece by piece.
  if (request.unreadable.covers(*resolved)) return ToolOutput::error(ReadDenials::refusal(shown));
  auto text = read_text_file(workspace, *resolved, kMaxEditedFileBytes);
  if (!text) return ToolOutput::error(fmt::format("Failed to read file {}: {}", shown, text.error()));

  // Models write line feeds; a CRLF file is matched with its own line
  // endings when the text as given is not found.
  std::string old_string = request.old_string;
  std::size_t count = count_occurrences(*text, old_string);
  if (const std::string_view file_eol = first_line_ending(*text); count == 0 && !file_eol.empty()) {
    std::string in_file_endings = with_line_endings(old_string, file_eol);
    if (in_file_endings != old_string) {
      old_string = std::move(in_file_endings);
      count = count_occurrences(*text, old_string);
    }
  }
  if (count == 0) return ToolOutput::error(fmt::format("old_string not found in {}", shown));
  if (count > 1 && !request.replace_all)
    return ToolOutput::error(fmt::format(
        "old_string found {} times in {}. Use replace_all=true to replace all occurrences, or provide a more "
        "specific string.",
        count, shown));

  // The replacement takes the line endings of the text it replaces, or the
  // file's when that text spans no line ending.
  std::string_view eol = first_line_ending(old_string);
  if (eol.empty()) eol = first_line_ending(*text);
  const std::string new_string =
      eol.empty() ? request.new_string : with_line_endings(request.new_string, eol);
  const std::size_t replaced = request.replace_all ? count : 1;
  const std::string edited = replace(*text, old_string, new_string, replaced);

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
  // An empty text would match between every two characters.
  if (old_string->empty()) co_return ToolOutput::error("old_string must not be empty");
  EditRequest request{std::move(*file_path), std::move(*old_string), std::move(*new_string),
                      json::get_bool(args, "replace_all").value_or(false), ctx.read_denials()};

  auto work = [workspace = ctx.workspace, request = std::move(request)] {
    return edit_file(workspace, request);
  };
  co_return co_await rt::spawn_blocking(std::move(work));
}

}  // namespace qavo::tools::builtin
