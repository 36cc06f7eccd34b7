/*
 * Runs the read tool on temporary workspaces and compares its output text, both the numbered
 * window of lines and the failure messages. Helpers build an input file and the matching expected
 * listing from the same line numbers, so large windows need no literal text. All tests but the
 * last go through run_tool; the last asks the tool for its blocking work and calls that itself, so
 * that it can change the file tree between the two steps.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <string>

#include "file_tool_test_support.hpp"
#include "tools/builtin/read.hpp"

namespace qavo::tools::testing {
namespace {

using builtin::ReadTool;

// `count` lines "line 1" ... each ending in a line feed.
std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += fmt::format("line {}\n", i);
  return text;
}

// What read shows for lines `first` to `last` (1-based) of numbered_lines.
std::string shown_lines(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) text += fmt::format("{:>6}\tline {}\n", i, i);
  return text;
}

// The text opens with a line feed of its own, so after a listing it stands below a blank line;
// with limit 0 that line feed starts the output.
std::string note(std::uint64_t more) {
  return fmt::format("\n... ({} more lines not shown, use offset/limit to read more)\n", more);
}

struct WindowCase {
  const char* name;
  std::string file;
  json::Value args;  // besides file_path
  std::string expected;
};

TEST(ReadTool, ShowsTheWindowAsNumberedLines) {
  const WindowCase cases[] = {
      {"three lines", "alpha\nbeta\ngamma\n", json::Value::object(),
       "     1\talpha\n     2\tbeta\n     3\tgamma\n"},
      {"no final line feed", "alpha\nbeta", json::Value::object(), "     1\talpha\n     2\tbeta\n"},
      {"crlf shown without cr", "a\r\nb\r\n", json::Value::object(), "     1\ta\n     2\tb\n"},
      {"lone cr stays", "a\rb\nc\r", json::Value::object(), "     1\ta\rb\n     2\tc\r\n"},
      {"empty lines count", "\n\nx\n", json::Value::object(), "     1\t\n     2\t\n     3\tx\n"},
      {"offset 2 of 3", "a\nb\nc\n", {{"offset", 2}}, "     3\tc\n"},
      {"offset and limit", numbered_lines(10), {{"offset", 3}, {"limit", 2}}, shown_lines(4, 5) + note(5)},
      {"limit 0 shows the note alone", numbered_lines(5), {{"offset", 1}, {"limit", 0}}, note(4)},
      {"offset as string is 0", "a\nb\n", {{"offset", "10"}}, "     1\ta\n     2\tb\n"},
      {"negative offset is 0", "a\nb\n", {{"offset", -5}}, "     1\ta\n     2\tb\n"},
      {"fractional limit is default", "a\n", {{"limit", 1.5}}, "     1\ta\n"},
      {"huge limit saturates", "a\nb\n", {{"offset", 1}, {"limit", 18446744073709551615ULL}}, "     2\tb\n"},
      {"default window of 2000", numbered_lines(2500), json::Value::object(),
       shown_lines(1, 2000) + note(500)},
      {"second window", numbered_lines(2500), {{"offset", 2000}}, shown_lines(2001, 2500)},
      {"empty file", "", json::Value::object(), ""},
      {"empty file any offset", "", {{"offset", 7}, {"limit", 0}}, ""},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws;
    ws.write("ws/f.txt", c.file);
    json::Value args = c.args;
    args["file_path"] = "f.txt";
    const ToolOutput out = run_tool(ReadTool(), args, ws);
    EXPECT_TRUE(out.succeeded) << out.content;
    EXPECT_EQ(out.content, c.expected);
    EXPECT_FALSE(out.metadata.has_value());
  }
}

// A line shows at most 2000 bytes, counted without its line ending, and a character that does not
// fit whole is dropped. The first line therefore ends after 1999 bytes, since the two-byte
// character would reach 2001, while the lines of exactly 2000 bytes stay whole with either ending.
TEST(ReadTool, CutsLongLinesAtACharacterBoundary) {
  TempWorkspace ws;
  // 1999 ASCII bytes, then a two-byte character over bytes 2000 and 2001.
  const std::string split = std::string(1999, 'a') + "\xc3\xa9" + "tail";
  const std::string exact = std::string(2000, 'b');
  const std::string exact_crlf = std::string(2000, 'c');
  const std::string very_long = std::string(100000, 'd');
  ws.write("ws/f.txt", split + "\n" + exact + "\n" + exact_crlf + "\r\n" + very_long + "\r\n");
  const ToolOutput out = run_tool(ReadTool(), {{"file_path", "f.txt"}}, ws);
  ASSERT_TRUE(out.succeeded) << out.content.substr(0, 200);
  EXPECT_EQ(out.content, "     1\t" + std::string(1999, 'a') + "\n     2\t" + exact + "\n     3\t" +
                             exact_crlf + "\n     4\t" + std::string(2000, 'd') + "\n");
}

// Of 1000001 empty lines, offset 999998 leaves three, fewer than the limit of 5, so no note
// follows. Six columns are a minimum width: 1000000 takes seven and pushes its tab one column on.
TEST(ReadTool, NumbersBeyondSixDigitsAreWrittenInFull) {
  TempWorkspace ws;
  ws.write("ws/f.txt", std::string(1000001, '\n'));
  const ToolOutput out = run_tool(ReadTool(), {{"file_path", "f.txt"}, {"offset", 999998}, {"limit", 5}}, ws);
  EXPECT_EQ(out.content, "999999\t\n1000000\t\n1000001\t\n");
}

// The file is checked as it streams through in chunks: a character split
// between chunks is fine, a bad byte far past the window still fails.
TEST(ReadTool, ChecksUtf8AcrossTheWholeFile) {
  // The euro sign fills bytes 65535 to 65537, so a boundary at 65536 falls after its first byte.
  const std::string chunk_edge =
      std::string(65535, 'x') + "\xe2\x82\xac" + "\nnext\n";  // the euro sign spans two chunks
  // The bad byte is the last but one, before the final line feed, hence size() - 2 in the expected
  // reason: 21 + 200000 = 200021.
  const std::string bad_late = numbered_lines(3) + std::string(200000, 'y') + "\xff" + "\n";
  // The last character has two of its three bytes; the error names where it starts, byte 4, not
  // where the file ends.
  const std::string cut_short = "abc\n\xe2\x82";
  struct Case {
    const char* name;
    std::string file;
    std::string reason;  // empty: success
  } cases[] = {
      {"split character", chunk_edge, ""},
      {"bad byte after the window", bad_late,
       fmt::format("it is not UTF-8 text (invalid UTF-8 sequence at byte {})", bad_late.size() - 2)},
      {"file ends inside a character", cut_short,
       "it is not UTF-8 text (incomplete UTF-8 sequence at byte 4)"},
      {"Latin-1 text", "caf\xe9\n", "it is not UTF-8 text (invalid UTF-8 sequence at byte 3)"},
      // Images and other binary files are told by their first bytes.
      {"PNG image", std::string("\x89PNG\r\n\x1a\n\0\0", 10),
       "it is a PNG image, not text; read shows text files only"},
      {"JPEG image", std::string("\xff\xd8\xff\xe0\0\x10JFIF", 10),
       "it is a JPEG image, not text; read shows text files only"},
      {"WebP image", std::string("RIFF\x24\0\0\0WEBPVP8 \xff", 17),
       "it is a WebP image, not text; read shows text files only"},
      {"executable",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0\xb7",
                   12),
       "it is a binary file, not text; read shows text files only"},
      // Document containers whose bytes happen to be UTF-8 are still no text.
      {"PDF in ASCII", "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n",
       "it is a PDF file, not text; read shows text files only"},
      {"ZIP of stored text", std::string("PK\x03\x04\x14\x0a", 6) + "notes.txt",
       "it is a ZIP file, not text; read shows text files only"},
      {"PDF with binary bytes", "%PDF-1.7\n\xe2\xe3\xcf\xd3\n",
       "it is a PDF file, not text; read shows text files only"},
      {"a mention of a PDF is text", "see %PDF- in the notes\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws;
    ws.write("ws/f.bin", c.file);
    // With limit 1 the window closes after the first line, so a failure in later bytes shows that
    // the check goes on beyond what is displayed.
    const ToolOutput out = run_tool(ReadTool(), {{"file_path", "f.bin"}, {"limit", 1}}, ws);
    if (c.reason.empty()) {
      EXPECT_TRUE(out.succeeded) << out.content;
    } else {
      EXPECT_FALSE(out.succeeded);
      EXPECT_EQ(out.content, "Failed to read file " + shown(ws.ws / "f.bin") + ": " + c.reason);
    }
  }
}

TEST(ReadTool, FailureTexts) {
  TempWorkspace ws;
  ws.write("ws/three.txt", "a\nb\nc\n");
  ws.write("secret.txt", "outside\n");
  std::filesystem::create_directory(ws.ws / "dir");
  // The name itself holds no .., so only resolving the link can show that it leaves the workspace.
  ws.link("ws/escape", ws.path() / "secret.txt");
  struct Case {
    const char* name;
    json::Value args;
    std::string expected;
  } cases[] = {
      {"no file_path", json::Value::object(), "file_path parameter is required"},
      {"file_path a number", {{"file_path", 7}}, "file_path parameter is required"},
      {"args not an object", json::Value::array({"three.txt"}), "file_path parameter is required"},
      {"missing file",
       {{"file_path", "nope.txt"}},
       "Failed to resolve path: Failed to resolve path: No such file or directory (os error 2)"},
      {"climbs out",
       {{"file_path", "../secret.txt"}},
       "Failed to resolve path: Path escapes workspace: ../secret.txt"},
      {"link out", {{"file_path", "escape"}}, "Failed to resolve path: Path escapes workspace: escape"},
      {"directory",
       {{"file_path", "dir"}},
       "Failed to read file " + shown(ws.ws / "dir") + ": Is a directory (os error 21)"},
      {"offset at the end",
       {{"file_path", "three.txt"}, {"offset", 3}},
       "Offset 3 exceeds file length (3 lines)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolOutput out = run_tool(ReadTool(), c.args, ws);
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.content, c.expected);
  }
}

// The executor lends the work the target its boundary test resolved: the
// work reads that file without resolving the path again, and still opens it
// by the walk below the workspace, so a file or directory swapped for a link
// to outside after the test is refused, not followed.
TEST(ReadTool, ReadsTheTargetItIsLentWithoutFollowingALinkSwappedIn) {
  struct Case {
    const char* name;
    const char* swapped;  // replaced by a link to its twin outside, after the test; null: none
    std::string expected;
    bool succeeded;
  } cases[] = {
      {"as lent", nullptr, "     1\tinside\n", true},
      {"file swapped", "d/f.txt", "Too many levels of symbolic links (os error 40)", false},
      {"directory swapped", "d", "Not a directory (os error 20)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws;
    ws.write("ws/d/f.txt", "inside\n");
    ws.write("ws/d/other.txt", "not read\n");
    // Same relative path as the file inside but other content, so a link that was followed would
    // show up in the output.
    ws.write("outside/d/f.txt", "outside\n");
    const ToolContext ctx(ws.ws);
    // The argument names another file: what is read is the one lent.
    auto work = ReadTool().blocking_call({{"file_path", "d/other.txt"}}, ctx);
    ASSERT_TRUE(work);
    const std::filesystem::path lent = ctx.workspace / "d/f.txt";
    // The swap must come after blocking_call and before the work runs, to stand for a change made
    // between the boundary test and the read.
    if (c.swapped) {
      std::filesystem::remove_all(ws.ws / c.swapped);
      ws.link(std::string("ws/") + c.swapped, ws.path() / "outside" / c.swapped);
    }
    const ToolOutput out = work(&lent).value();
    EXPECT_EQ(out.succeeded, c.succeeded);
    // A swapped file is the last component and fails as a link (error 40); a swapped directory
    // sits in the middle of the path and fails as not being a directory (error 20).
    EXPECT_EQ(out.content,
              c.succeeded ? c.expected : "Failed to read file " + shown(lent) + ": " + c.expected);
  }
}

}  // namespace
}  // namespace qavo::tools::testing
