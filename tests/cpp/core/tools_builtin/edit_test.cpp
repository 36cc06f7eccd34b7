/*
 * Runs the edit tool on real files in a temporary workspace and checks both the message it returns
 * and the bytes left on disk. The successful and ambiguous replacements come from a table, with a
 * new workspace for each row. The failure texts share one workspace, because a refused edit must
 * leave its files as they were. The size limit is tried at the limit and one byte above it, for
 * the edit tool and also for the patch tool, which has the same limit.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "file_tool_test_support.hpp"
#include "tools/builtin/edit.hpp"
#include "tools/builtin/patch.hpp"
#include "tools/builtin/text_file.hpp"

namespace qavo::tools::testing {
namespace {

using builtin::EditTool;

// One row of the replacement table: the file before, the arguments, and the file and message
// expected after. A failing row repeats `file` as `expected_file`, since a refused edit must not
// write.
struct EditCase {
  const char* name;
  std::string file;
  json::Value args;  // besides file_path
  std::string expected_file;
  std::string expected_text;  // "{}" stands for the resolved path
  bool success;
};

// Fills in the first "{}" only; a text without one comes back unchanged. The path is known only
// once the workspace exists, so the table cannot hold it.
std::string with_path(std::string text, const std::string& path) {
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, path);
  return text;
}

TEST(EditTool, ReplacesExactText) {
  // Matches are counted from left to right without overlap: in "aaaa" the text "aa" is found at 0
  // and 2, not at 1, which gives "bb" and a count of 2. Without replace_all, more than one match
  // is a failure that reports the count. In the line ending rows a line feed in old_string also
  // matches a CRLF, and the reverse, while the new text takes the endings of the part it replaces.
  const EditCase cases[] = {
      {"once",
       "let x = old;\n",
       {{"old_string", "old"}, {"new_string", "new"}},
       "let x = new;\n",
       "Replaced 1 occurrence(s) in {}",
       true},
      {"three without replace_all",
       "a a a\n",
       {{"old_string", "a"}, {"new_string", "b"}},
       "a a a\n",
       "old_string found 3 times in {}. Use replace_all=true to replace all occurrences, or provide a more "
       "specific "
       "string.",
       false},
      {"three with replace_all",
       "a a a\n",
       {{"old_string", "a"}, {"new_string", "b"}, {"replace_all", true}},
       "b b b\n",
       "Replaced 3 occurrence(s) in {}",
       true},
      {"replace_all with one",
       "abc\n",
       {{"old_string", "b"}, {"new_string", "XY"}, {"replace_all", true}},
       "aXYc\n",
       "Replaced 1 occurrence(s) in {}",
       true},
      {"replace_all as a string is false",
       "a a\n",
       {{"old_string", "a"}, {"new_string", "b"}, {"replace_all", "true"}},
       "a a\n",
       "old_string found 2 times in {}. Use replace_all=true to replace all occurrences, or provide a more "
       "specific "
       "string.",
       false},
      {"non-overlapping",
       "aaaa",
       {{"old_string", "aa"}, {"new_string", "b"}, {"replace_all", true}},
       "bb",
       "Replaced 2 occurrence(s) in {}",
       true},
      {"case-sensitive",
       "Old old\n",
       {{"old_string", "Old"}, {"new_string", "New"}},
       "New old\n",
       "Replaced 1 occurrence(s) in {}",
       true},
      {"multi-line and crlf",
       "a\r\nb\r\n",
       {{"old_string", "a\r\nb"}, {"new_string", "c"}},
       "c\r\n",
       "Replaced 1 occurrence(s) in {}",
       true},
      {"not found",
       "abc\n",
       {{"old_string", "zzz"}, {"new_string", "y"}},
       "abc\n",
       "old_string not found in {}",
       false},
      // A CRLF file takes text written with line feeds, and the replacement
      // gets the line endings of what it replaces.
      {"lf old_string in a crlf file",
       "a\r\nb\r\nc\r\n",
       {{"old_string", "a\nb\n"}, {"new_string", "x\ny\nz\n"}},
       "x\r\ny\r\nz\r\nc\r\n",
       "Replaced 1 occurrence(s) in {}",
       true},
      {"new lines in a crlf file",
       "a\r\nb\r\n",
       {{"old_string", "b"}, {"new_string", "b\nc"}},
       "a\r\nb\r\nc\r\n",
       "Replaced 1 occurrence(s) in {}",
       true},
      {"crlf replace_all",
       "k\r\nk\r\n",
       {{"old_string", "k\n"}, {"new_string", "v\n"}, {"replace_all", true}},
       "v\r\nv\r\n",
       "Replaced 2 occurrence(s) in {}",
       true},
      {"crlf old_string in an lf file",
       "a\nb\n",
       {{"old_string", "a\r\nb"}, {"new_string", "c\r\nd"}},
       "c\nd\n",
       "Replaced 1 occurrence(s) in {}",
       true},
      {"an lf part of a mixed file stays lf",
       "a\r\nb\nc\n",
       {{"old_string", "b\nc"}, {"new_string", "x\ny"}},
       "a\r\nx\ny\n",
       "Replaced 1 occurrence(s) in {}",
       true},
      {"a lone carriage return is no line ending",
       "a\rb\r\n",
       {{"old_string", "a\rb\n"}, {"new_string", "c\n"}},
       "c\r\n",
       "Replaced 1 occurrence(s) in {}",
       true},
      {"same text is still written",
       "same\n",
       {{"old_string", "same"}, {"new_string", "same"}},
       "same\n",
       "Replaced 1 occurrence(s) in {}",
       true},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws;
    ws.write("ws/f.txt", c.file);
    // The row is const, so the path is added to a copy of its arguments.
    json::Value args = c.args;
    args["file_path"] = "f.txt";
    const ToolOutput out = run_tool(EditTool(), args, ws);
    EXPECT_EQ(out.succeeded, c.success);
    // The message names the file by its path under the workspace directory, although the argument
    // was just "f.txt".
    EXPECT_EQ(out.content, with_path(c.expected_text, shown(ws.ws / "f.txt")));
    // Checked for failing rows too, where it proves that nothing was written.
    EXPECT_EQ(ws.read("ws/f.txt"), c.expected_file);
    EXPECT_FALSE(out.metadata.has_value());
  }
}

// A file past the size edit and patch change is refused unread (a sparse
// file stands for a big one); one at the size is edited.
TEST(EditTool, RefusesAFileLargerThanItsLimit) {
  TempWorkspace ws;
  for (const auto& [name, size] : {std::pair{"at.txt", builtin::kMaxEditedFileBytes},
                                   std::pair{"over.txt", builtin::kMaxEditedFileBytes + 1}}) {
    ws.write(std::string("ws/") + name, "old\n");
    // Growing the file fills it with zero bytes after "old\n", so the text to replace is still
    // there exactly once and size is the only difference between the two files.
    std::filesystem::resize_file(ws.ws / name, size);
  }
  const json::Value replace = {{"old_string", "old"}, {"new_string", "new"}};
  json::Value over = replace;
  over["file_path"] = "over.txt";
  const ToolOutput refused = run_tool(EditTool(), over, ws);
  EXPECT_FALSE(refused.succeeded);
  EXPECT_EQ(refused.content, fmt::format("Failed to read file {}: file too large: {} bytes (max: {} bytes)",
                                         shown(ws.ws / "over.txt"), builtin::kMaxEditedFileBytes + 1,
                                         builtin::kMaxEditedFileBytes));
  // Comparing the first four bytes is enough to show that "old" was not replaced.
  EXPECT_EQ(ws.read("ws/over.txt").substr(0, 4), "old\n");
  json::Value at = replace;
  at["file_path"] = "at.txt";
  const ToolOutput edited = run_tool(EditTool(), at, ws);
  EXPECT_TRUE(edited.succeeded) << edited.content;
  // "old" and "new" have the same length, so the size must stay exactly at the limit; a lost tail
  // would show here.
  EXPECT_EQ(std::filesystem::file_size(ws.ws / "at.txt"), builtin::kMaxEditedFileBytes);

  // The hunk fits the first line of this file, so the size is the only reason left for the patch
  // to fail.
  ws.write("ws/patch.txt", "a\n");
  std::filesystem::resize_file(ws.ws / "patch.txt", builtin::kMaxEditedFileBytes + 1);
  const ToolOutput unpatched =
      run_tool(builtin::PatchTool(), {{"file_path", "patch.txt"}, {"diff", "@@ -1 +1 @@\n-a\n+b\n"}}, ws);
  EXPECT_FALSE(unpatched.succeeded);
  // The sizes are written out here, unlike above, so this also pins the limit itself at 16 * 1024
  // * 1024 = 16777216 bytes.
  EXPECT_TRUE(unpatched.content.ends_with(": file too large: 16777217 bytes (max: 16777216 bytes)"))
      << unpatched.content;
}

TEST(EditTool, FailureTexts) {
  TempWorkspace ws;
  ws.write("ws/f.txt", "text\n");
  // The byte 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, hence "incomplete" at
  // byte 0.
  ws.write("ws/f.bin", "\xc3");
  ws.write("ws/empty.txt", "");
  // This file exists beside the workspace, so the "outside" case is refused for where the path
  // leads and not because the file is missing.
  ws.write("outside.txt", "text\n");
  const json::Value replace = {{"old_string", "text"}, {"new_string", "x"}};
  // Lays `extra` over the valid old_string and new_string, replacing keys that are already there.
  // For example, a file_path and an empty old_string give that path, the empty old_string and
  // new_string "x".
  const auto with = [&](json::Value extra) {
    json::Value args = replace;
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
  };
  struct Case {
    const char* name;
    json::Value args;
    std::string expected;
  } cases[] = {
      {"no file_path", replace, "file_path parameter is required"},
      {"no old_string", {{"file_path", "f.txt"}, {"new_string", "x"}}, "old_string parameter is required"},
      {"old_string a number",
       {{"file_path", "f.txt"}, {"old_string", 1}, {"new_string", "x"}},
       "old_string parameter is required"},
      {"no new_string", {{"file_path", "f.txt"}, {"old_string", "text"}}, "new_string parameter is required"},
      {"missing file", with({{"file_path", "nope.txt"}}),
       "Failed to resolve path: Failed to resolve path: No such file or directory (os error 2)"},
      {"outside", with({{"file_path", "../outside.txt"}}),
       "Failed to resolve path: Path escapes workspace: ../outside.txt"},
      {"not utf-8", with({{"file_path", "f.bin"}}),
       "Failed to read file " + shown(ws.ws / "f.bin") + ": incomplete UTF-8 sequence at byte 0"},
      // An empty text would match between every two characters.
      {"empty old_string", with({{"file_path", "f.txt"}, {"old_string", ""}}),
       "old_string must not be empty"},
      {"empty old_string with replace_all",
       with({{"file_path", "f.txt"}, {"old_string", ""}, {"replace_all", true}}),
       "old_string must not be empty"},
      {"empty old_string in an empty file", with({{"file_path", "empty.txt"}, {"old_string", ""}}),
       "old_string must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolOutput out = run_tool(EditTool(), c.args, ws);
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.content, c.expected);
  }
  // The files are checked once after all the cases, which is enough because a write by any one of
  // them would still show.
  EXPECT_EQ(ws.read("ws/f.txt"), "text\n");
  EXPECT_EQ(ws.read("ws/empty.txt"), "");
  EXPECT_EQ(ws.read("outside.txt"), "text\n");
}

}  // namespace
}  // namespace qavo::tools::testing
