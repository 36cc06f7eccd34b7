/*
 * Checks the store of file snapshots and the rule that decides which tool calls name a file to
 * snapshot. Versions count from 0 for each path, while kMaxFileSnapshots limits the snapshots of
 * all paths together, so saving one file can push out another's. A new version number follows from
 * how many snapshots its path still holds, which is why numbers can repeat.
 */
#include "tools/file_history.hpp"

#include <gtest/gtest.h>

namespace qavo::tools {
namespace {

TEST(FileHistory, NumbersSnapshotsPerPath) {
  FileHistory h(kMaxFileSnapshots);
  EXPECT_EQ(h.save_snapshot("a.txt", "", "write"), 0u);
  EXPECT_EQ(h.save_snapshot("a.txt", "one", "edit"), 1u);
  EXPECT_EQ(h.save_snapshot("b.txt", "x", "write"), 0u);
  EXPECT_EQ(h.save_snapshot("a.txt", "héllo", "patch"), 2u);

  auto versions = h.list_versions("a.txt");
  ASSERT_EQ(versions.size(), 3u);
  // Sizes are bytes, not characters: "héllo" has 5 characters but takes 6 bytes in UTF-8.
  const std::pair<std::string, std::uint64_t> expected[] = {{"write", 0}, {"edit", 3}, {"patch", 6}};
  for (std::size_t i = 0; i < versions.size(); ++i) {
    EXPECT_EQ(versions[i].path, "a.txt");
    EXPECT_EQ(versions[i].version, i);
    EXPECT_EQ(versions[i].tool_name, expected[i].first);
    EXPECT_EQ(versions[i].size, expected[i].second);
  }
  // Not a strict comparison, since saves in quick succession may get the same time.
  EXPECT_LE(versions[0].timestamp, versions[2].timestamp);
  EXPECT_TRUE(h.list_versions("never.txt").empty());
  EXPECT_TRUE(h.list_versions("A.txt").empty());
}

TEST(FileHistory, EvictsTheOldestAtTheLimit) {
  FileHistory h(kMaxFileSnapshots);
  h.save_snapshot("only-once", "old", "write");
  // Starts at 1 because "only-once" already takes one place; the store is now exactly full and
  // nothing has been evicted.
  for (std::size_t i = 1; i < kMaxFileSnapshots; ++i) h.save_snapshot("busy", std::to_string(i), "edit");
  ASSERT_EQ(h.list_versions("only-once").size(), 1u);

  h.save_snapshot("busy", "501st", "edit");
  EXPECT_TRUE(h.list_versions("only-once").empty());
  EXPECT_EQ(h.list_versions("busy").size(), kMaxFileSnapshots);
  // A path that eviction emptied starts again at version 0.
  EXPECT_EQ(h.save_snapshot("only-once", "again", "write"), 0u);
  // That save went over the limit again, and the oldest snapshot left belonged to "busy".
  EXPECT_EQ(h.list_versions("busy").size(), kMaxFileSnapshots - 1);
}

// After an eviction a path's next version can repeat one it still holds;
// evicting the older of the two must leave the newer in place.
TEST(FileHistory, EvictionRemovesOnlyTheEvictedSnapshot) {
  FileHistory h(kMaxFileSnapshots);
  h.save_snapshot("p", "v0", "edit");
  h.save_snapshot("p", "v1", "edit");
  for (std::size_t i = 2; i < kMaxFileSnapshots; ++i) h.save_snapshot("q", "", "edit");
  h.save_snapshot("q", "", "edit");  // evicts p's v0; p holds [v1]
  ASSERT_EQ(h.list_versions("p").size(), 1u);

  // The number is taken while p still holds one snapshot; taken after the eviction it would be 0.
  EXPECT_EQ(h.save_snapshot("p", "newest", "edit"), 1u);  // p holds [v1 "v1", v1 "newest"]; evicts "v1"
  auto p = h.list_versions("p");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].version, 1u);
  // Both snapshots had version 1, so only the size tells which one survived: 6 bytes for "newest",
  // 2 for "v1".
  EXPECT_EQ(p[0].size, std::string("newest").size());
  EXPECT_EQ(h.list_versions("q").size(), kMaxFileSnapshots - 1);
}

TEST(ExtractFilePath, OnlyForChangingToolsWithAStringPath) {
  const auto args = json::Value::parse(R"({"file_path": "src/../a.txt"})");
  const auto number = json::Value::parse(R"({"file_path": 5})");
  struct Case {
    std::string tool;
    json::Value args;
    std::optional<std::string> expect;
  };
  // Tool names match by case, and the path comes back as written, with its ".." intact. Arguments
  // of the wrong shape give nullopt, not a failure.
  const Case cases[] = {
      {"write", args, "src/../a.txt"},
      {"edit", args, "src/../a.txt"},
      {"patch", args, "src/../a.txt"},
      {"read", args, std::nullopt},
      {"Edit", args, std::nullopt},
      {"edit", number, std::nullopt},
      {"edit", json::Value::parse(R"(["file_path"])"), std::nullopt},
      {"edit", json::Value::object(), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_file_path(c.tool, c.args), c.expect) << c.tool << " " << c.args;
}

}  // namespace
}  // namespace qavo::tools
