/*
 * Drives the write tool on temporary workspaces and checks its message, its metadata and the files
 * on disk. On success the metadata holds the path as it was given, the new text as after and, when
 * a UTF-8 file was replaced, its text as before; the message names the resolved path instead.
 * Failing calls are checked for their exact text or its start, and for leaving existing files
 * alone. One test goes through the executor, which applies its own boundary test.
 */
#include <gtest/gtest.h>

#include <string>

#include "file_tool_test_support.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "tools/builtin/register.hpp"
#include "tools/builtin/write.hpp"

namespace qavo::tools::testing {
namespace {

namespace fs = std::filesystem;
using builtin::WriteTool;

// Bytes are counted, not characters: h and a two-byte character make 3. A line feed ends a line
// and text after the last one counts as one more, so a\nb and a\nb\n both have 2 lines and empty
// content has none. The file is read back to show that \r\n is stored as given.
TEST(WriteTool, CountsBytesAndLines) {
  struct Case {
    std::string content;
    std::size_t lines;
  } cases[] = {{"", 0},           {"hello", 1}, {"a\nb", 2},     {"a\nb\n", 2},
               {"a\r\nb\r\n", 2}, {"\n\n", 2},  {"h\xc3\xa9", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempWorkspace ws;
    const ToolOutput out = run_tool(WriteTool(), {{"file_path", "f.txt"}, {"content", c.content}}, ws);
    ASSERT_TRUE(out.succeeded) << out.content;
    EXPECT_EQ(out.content, "Wrote " + std::to_string(c.content.size()) + " bytes (" +
                               std::to_string(c.lines) + " lines) to " + shown(ws.ws / "f.txt"));
    EXPECT_EQ(ws.read("ws/f.txt"), c.content);
  }
}

// The message gives the path with . and .. worked out, the metadata the path as the caller wrote
// it. There is no before entry, as no file was there.
TEST(WriteTool, CreatesMissingDirectoriesAndReportsTheCanonicalPath) {
  TempWorkspace ws;
  const ToolOutput out =
      run_tool(WriteTool(), {{"file_path", "a/./b/../b/new.txt"}, {"content", "hello"}}, ws);
  ASSERT_TRUE(out.succeeded) << out.content;
  EXPECT_EQ(out.content, "Wrote 5 bytes (1 lines) to " + shown(ws.ws / "a/b/new.txt"));
  EXPECT_EQ(ws.read("ws/a/b/new.txt"), "hello");
  ASSERT_TRUE(out.metadata.has_value());
  EXPECT_EQ(*out.metadata, json::Value({{"file_path", "a/./b/../b/new.txt"}, {"after", "hello"}}));
}

// The executor's boundary test takes a directory that is not there yet for
// what it will be once made.
TEST(WriteTool, CreatesMissingDirectoriesThroughTheExecutor) {
  TempWorkspace ws;
  auto executor = make_tool_executor(ws.ws.string());
  const ToolContext ctx(ws.ws);
  auto result = rt::block_on(
      executor->execute_with_context("write", {{"file_path", "new/dir/f.txt"}, {"content", "hello"}}, ctx));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->exit_code, 0) << result->output;
  EXPECT_EQ(result->output, "Wrote 5 bytes (1 lines) to " + shown(ws.ws / "new/dir/f.txt"));
  EXPECT_EQ(ws.read("ws/new/dir/f.txt"), "hello");
}

// An absolute path is accepted when it lies inside the workspace. The new text is shorter than the
// old, so leftover bytes of the old file would show when it is read back.
TEST(WriteTool, ReplacesAnExistingFileAndReportsItsOldText) {
  TempWorkspace ws;
  ws.write("ws/f.txt", "old text that is longer\n");
  const ToolOutput out =
      run_tool(WriteTool(), {{"file_path", shown(ws.ws / "f.txt")}, {"content", "new\n"}}, ws);
  ASSERT_TRUE(out.succeeded) << out.content;
  EXPECT_EQ(ws.read("ws/f.txt"), "new\n");
  // Dumped keys come in byte order: after, before, file_path. The path is pasted in unescaped, so
  // it must hold no character that JSON escapes.
  EXPECT_EQ(json::dump(*out.metadata),
            R"({"after":"new\n","before":"old text that is longer\n","file_path":")" +
                shown(ws.ws / "f.txt") + "\"}");
}

// The bytes ff fe are not UTF-8, so the before entry is absent, not empty, and the write still
// succeeds.
TEST(WriteTool, AnOldTextThatIsNotUtf8IsLeftOut) {
  TempWorkspace ws;
  ws.write("ws/f.bin", "\xff\xfe");
  const ToolOutput out = run_tool(WriteTool(), {{"file_path", "f.bin"}, {"content", "text"}}, ws);
  ASSERT_TRUE(out.succeeded) << out.content;
  EXPECT_EQ(*out.metadata, json::Value({{"file_path", "f.bin"}, {"after", "text"}}));
}

// Nothing outside the workspace is created or written, whether the way out
// is "..", a link to a directory, a dangling link or a link as the file.
TEST(WriteTool, StaysInsideTheWorkspace) {
  TempWorkspace ws;
  fs::create_directory(ws.path() / "outside");
  ws.write("secret.txt", "secret\n");
  ws.link("ws/dirlink", ws.path() / "outside");
  // The target does not exist, so making parent directories through this link would create it
  // outside.
  ws.link("ws/dangling", ws.path() / "outside" / "made_through_link");
  ws.link("ws/filelink", ws.path() / "secret.txt");
  struct Case {
    const char* path;
    std::string expected;  // the text, or its start when it ends in an OS error text
  } cases[] = {
      {"../newdir/deeper/f.txt", "Failed to resolve path: Path escapes workspace: ../newdir/deeper/f.txt"},
      {"a/../../newdir/f.txt", "Failed to resolve path: Path escapes workspace: a/../../newdir/f.txt"},
      {"dirlink/f.txt", "Failed to resolve path: Path escapes workspace: dirlink/f.txt"},
      {"dirlink/sub/f.txt", "Failed to resolve path: Path escapes workspace: dirlink/sub/f.txt"},
      {"filelink", "Failed to resolve path: Path escapes workspace: filelink"},
      {"dangling/f.txt", "Failed to create parent directories for " + shown(ws.ws / "dangling/f.txt") + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ToolOutput out = run_tool(WriteTool(), {{"file_path", c.path}, {"content", "x"}}, ws);
    EXPECT_FALSE(out.succeeded);
    EXPECT_TRUE(out.content.starts_with(c.expected)) << out.content;
    EXPECT_FALSE(out.metadata.has_value());
  }
  EXPECT_FALSE(fs::exists(ws.path() / "newdir"));
  EXPECT_FALSE(fs::exists(ws.ws / "a")) << "confinement comes before any directory is made";
  // Covers dirlink and dangling alike: neither a written file nor made_through_link may appear
  // here.
  EXPECT_TRUE(fs::is_empty(ws.path() / "outside"));
  EXPECT_EQ(ws.read("secret.txt"), "secret\n");
}

// With both parameters missing, file_path is the one reported. A path ending in .. names no file
// to write, so it is refused though dir exists.
TEST(WriteTool, FailureTexts) {
  TempWorkspace ws;
  ws.write("ws/plain", "a file\n");
  fs::create_directory(ws.ws / "dir");
  struct Case {
    const char* name;
    json::Value args;
    std::string expected;
  } cases[] = {
      {"no file_path", {{"content", "x"}}, "file_path parameter is required"},
      {"file_path first", json::Value::object(), "file_path parameter is required"},
      {"no content", {{"file_path", "f.txt"}}, "content parameter is required"},
      {"content not a string", {{"file_path", "f.txt"}, {"content", 5}}, "content parameter is required"},
      {"a file in the way",
       {{"file_path", "plain/f.txt"}, {"content", "x"}},
       "Failed to create parent directories for " + shown(ws.ws / "plain/f.txt") +
           ": Not a directory (os error 20)"},
      {"a directory",
       {{"file_path", "dir"}, {"content", "x"}},
       "Failed to write file " + shown(ws.ws / "dir") + ": Is a directory (os error 21)"},
      {"ends in ..",
       {{"file_path", "dir/.."}, {"content", "x"}},
       "Failed to resolve path: Invalid path or parent directory doesn't exist: dir/.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolOutput out = run_tool(WriteTool(), c.args, ws);
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.content, c.expected);
  }
  EXPECT_EQ(ws.read("ws/plain"), "a file\n");
}

}  // namespace
}  // namespace qavo::tools::testing
