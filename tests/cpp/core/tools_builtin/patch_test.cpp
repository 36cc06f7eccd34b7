// The patch tool around the applier; the applier's cases are the fixtures
// of patch_cases_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "file_tool_test_support.hpp"
#include "tools/builtin/patch.hpp"

namespace qavo::tools::testing {
namespace {

using builtin::PatchTool;

// Each of the three hunks counts, even the last, which has a header but no body. The other two
// swap one line for one line, so the numbers 6 and 7 still name the same lines after the first
// hunk is applied.
TEST(PatchTool, ReportsTheNumberOfHunks) {
  TempWorkspace ws;
  ws.write("ws/src/f.txt", "a\nb\nc\nd\ne\nf\ng\n");
  const std::string diff =
      "@@ -2 +2 @@\n-b\n+B\n@@ -6 +6 @@\n-f\n+F\n@@ -7 +7 @@\n";  // the last hunk is empty
  const ToolOutput out = run_tool(PatchTool(), {{"file_path", "src/f.txt"}, {"diff", diff}}, ws);
  EXPECT_TRUE(out.succeeded);
  EXPECT_EQ(out.content, "Applied 3 hunk(s) to " + shown(ws.ws / "src/f.txt"));
  EXPECT_EQ(ws.read("ws/src/f.txt"), "a\nB\nc\nd\ne\nF\ng\n");
}

// The shared diff fits f.txt, so these failures come from the arguments or the target and not from
// a hunk that does not match.
TEST(PatchTool, FailureTexts) {
  TempWorkspace ws;
  ws.write("ws/f.txt", "a\n");
  // Bytes 0 and 1 are the a and its line feed, so the bad byte is the one at offset 2 that the
  // expected text names.
  ws.write("ws/f.bin", "a\n\xff\n");
  ws.write("outside.txt", "a\n");
  const std::string diff = "@@ -1 +1 @@\n-a\n+b\n";
  struct Case {
    const char* name;
    json::Value args;
    std::string expected;
  } cases[] = {
      {"no file_path", {{"diff", diff}}, "file_path parameter is required"},
      {"no diff", {{"file_path", "f.txt"}}, "diff parameter is required"},
      {"diff not a string",
       {{"file_path", "f.txt"}, {"diff", json::Value::array()}},
       "diff parameter is required"},
      {"missing file",
       {{"file_path", "nope.txt"}, {"diff", diff}},
       "Failed to resolve path: Failed to resolve path: No such file or directory (os error 2)"},
      {"outside",
       {{"file_path", "../outside.txt"}, {"diff", diff}},
       "Failed to resolve path: Path escapes workspace: ../outside.txt"},
      {"not utf-8",
       {{"file_path", "f.bin"}, {"diff", diff}},
       "Failed to read file " + shown(ws.ws / "f.bin") + ": invalid UTF-8 sequence at byte 2"},
      // The file is read before the diff is parsed.
      {"bad diff on a missing file",
       {{"file_path", "nope.txt"}, {"diff", "nothing"}},
       "Failed to resolve path: Failed to resolve path: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolOutput out = run_tool(PatchTool(), c.args, ws);
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.content, c.expected);
  }
  // Checked once after the loop: no case may have touched a file the diff would fit, inside the
  // workspace or beside it.
  EXPECT_EQ(ws.read("ws/f.txt"), "a\n");
  EXPECT_EQ(ws.read("outside.txt"), "a\n");
}

}  // namespace
}  // namespace qavo::tools::testing
