/*
 * Runs ls on temporary workspaces and checks the listing text: the order and columns of the
 * entries, the rounding of sizes, the messages for paths that cannot be listed, and names that are
 * not UTF-8. Directory sizes are masked before a full listing is compared.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <string>

#include "search_tool_support.hpp"
#include "tools/builtin/ls.hpp"

namespace qavo::tools::testing {
namespace {

using builtin::LsTool;

// The listing with the size column of directory lines masked: a
// directory's own size depends on the file system.
std::string mask_directory_sizes(std::string listing) {
  // The marker is 8 characters, a line feed, dir and four spaces, so the size column starts at at
  // + 8 and is 8 wide. Replacing it with the same length keeps the rest of the listing in place.
  for (std::size_t at = listing.find("\ndir    "); at != std::string::npos;
       at = listing.find("\ndir    ", at + 1))
    listing.replace(at + 8, 8, "########");
  return listing;
}

TEST(LsTool, ListsDirectoriesFirstThenFilesByNameWithoutCase) {
  TempWorkspace ws;
  // Byte order would put Zeta before alpha and B2.txt before b.txt. Without case alpha comes
  // first, and b.txt goes before B2.txt because the dot sorts below the 2.
  ws.write("ws/Zeta/x", "");
  ws.write("ws/alpha/y", "");
  ws.write("ws/b.txt", "12345");
  ws.write("ws/.hidden", "");
  ws.write("ws/B2.txt", "");
  ws.link("ws/to_b", "b.txt");
  const ToolOutput out = run_tool(LsTool(), json::Value::object(), ws);
  EXPECT_TRUE(out.succeeded);
  // The default path "." is joined as it is.
  const std::string expected = fmt::format(
      "Directory: {}/.\n\n"
      "dir    ########  alpha/\n"
      "dir    ########  Zeta/\n"
      "file         0B  .hidden\n"
      "file         5B  b.txt\n"
      "file         0B  B2.txt\n"
      "link         5B  to_b\n"
      "\n6 entries\n",
      ws.ws.string());
  EXPECT_EQ(mask_directory_sizes(out.content), expected);
}

TEST(LsTool, WritesSizesWithOneDecimalRoundedToEven) {
  // The unit is chosen before rounding: 1048575 is still less than 1 MB, so it is written in KB,
  // where 1023.999 becomes 1024.0. Plain bytes have no decimal.
  const struct {
    std::uint64_t size;
    const char* text;
  } cases[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1.0KB"},
      {1280, "1.2KB"},  // 1.25: a tie, to even
      {1536, "1.5KB"},
      {1048575, "1024.0KB"},
      {1048576, "1.0MB"},
      {1073741823, "1024.0MB"},
      {5368709120, "5.0GB"},
  };
  TempWorkspace ws;
  // The size, padded to 11 digits, is also the file's name, so the check below can look for a line
  // that belongs to this case alone.
  for (const auto& c : cases) sparse_file(ws.ws / fmt::format("f{:011}", c.size), static_cast<off_t>(c.size));
  const ToolOutput out = run_tool(LsTool(), json::Value::object(), ws);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_NE(out.content.find(fmt::format("\nfile   {:>8}  f{:011}\n", c.text, c.size)), std::string::npos)
        << out.content;
  }
}

TEST(LsTool, ReportsWhatCannotBeListed) {
  TempWorkspace ws;
  ws.write("ws/f.txt", "x");
  ws.write("ws/empty/.keep", "");
  // Writing a file and removing it leaves the empty directory behind.
  std::filesystem::remove(ws.ws / "empty/.keep");
  ws.link("ws/dangling", "missing");
  ws.write("ws/sub/inner.txt", "");
  ws.write("outside/secret.txt", "");
  ws.link("ws/to_sub", "sub");
  ws.link("ws/to_outside", ws.path() / "outside");
  const std::string base = ws.ws.string();
  const std::string outside = (ws.path() / "outside").string();
  // The heading and messages show the path joined to the workspace but not normalized, as in
  // empty/../empty; an absolute path is shown as given. A path that cannot be listed gives an
  // unsuccessful output with the reason as its content.
  const struct {
    json::Value args;
    bool succeeded;
    std::string content;
  } cases[] = {
      {{{"path", "f.txt"}}, false, "Not a directory: " + base + "/f.txt"},
      {{{"path", "missing"}}, false, "Directory not found: " + base + "/missing"},
      {{{"path", "dangling"}}, false, "Directory not found: " + base + "/dangling"},
      {{{"path", "empty"}}, true, "Directory: " + base + "/empty\n\n(empty directory)\n"},
      {{{"path", base + "/empty"}}, true, "Directory: " + base + "/empty\n\n(empty directory)\n"},
      {{{"path", "empty/../empty"}}, true, "Directory: " + base + "/empty/../empty\n\n(empty directory)\n"},
      // The directory is opened by a walk from the workspace: a link to a
      // directory inside is listed, a way out is not.
      {{{"path", "to_sub"}},
       true,
       "Directory: " + base + "/to_sub\n\nfile         0B  inner.txt\n\n1 entries\n"},
      {{{"path", "to_outside"}},
       false,
       "Failed to read directory " + base + "/to_outside: Path escapes workspace: to_outside"},
      {{{"path", "../outside"}},
       false,
       "Failed to read directory " + base + "/../outside: Path escapes workspace: ../outside"},
      {{{"path", outside}},
       false,
       "Failed to read directory " + outside + ": Path escapes workspace: " + outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const ToolOutput out = run_tool(LsTool(), c.args, ws);
    EXPECT_EQ(out.succeeded, c.succeeded);
    EXPECT_EQ(out.content, c.content);
    EXPECT_FALSE(out.metadata.has_value());
    EXPECT_TRUE(out.images.empty());
  }
}

TEST(LsTool, ShowsNamesThatAreNotUtf8WithReplacementCharacters) {
  TempWorkspace ws;
  // The byte FF never occurs in UTF-8 and is shown as U+FFFD, the bytes EF BF BD. The file system
  // has to accept such a name.
  ws.write("ws/caf\xff.txt", "");
  const ToolOutput out = run_tool(LsTool(), json::Value::object(), ws);
  EXPECT_NE(out.content.find("  caf\xef\xbf\xbd.txt\n"), std::string::npos) << out.content;
}

}  // namespace
}  // namespace qavo::tools::testing
