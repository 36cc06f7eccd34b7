// Walks patch_cases/<case>/: `input` is the file before, `patch` the diff;
// `expected` is the file after a successful patch, or `error` the failed
// output's text, in which case the file must be left exactly as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_tool_test_support.hpp"
#include "tools/builtin/patch.hpp"

namespace qavo::tools::testing {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps carriage returns as they are, so line endings are compared byte for byte. A
// file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Directory iteration has no fixed order, so the names are sorted to keep the order of the tests
// stable. Plain files beside the case directories are skipped.
std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(QAVO_PATCH_CASES_DIR))
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class PatchCase : public ::testing::TestWithParam<std::string> {};

TEST_P(PatchCase, MatchesFixture) {
  const fs::path dir = fs::path(QAVO_PATCH_CASES_DIR) / GetParam();
  const std::string input = slurp(dir / "input");
  const bool expect_success = fs::exists(dir / "expected");
  // The two flags must differ: a case with both files, or with neither, stops here before the tool
  // runs.
  ASSERT_NE(expect_success, fs::exists(dir / "error")) << "a case has exactly one of expected and error";

  TempWorkspace ws;
  ws.write("ws/target.txt", input);
  const json::Value args = {{"file_path", "target.txt"}, {"diff", slurp(dir / "patch")}};
  const ToolOutput out = run_tool(builtin::PatchTool(), args, ws);

  if (expect_success) {
    EXPECT_TRUE(out.succeeded) << out.content;
    EXPECT_TRUE(out.content.starts_with("Applied ")) << out.content;
    // Together with the prefix above this fixes the message except for the hunk count, which is
    // left open.
    EXPECT_TRUE(out.content.ends_with(" hunk(s) to " + shown(ws.ws / "target.txt"))) << out.content;
    EXPECT_EQ(ws.read("ws/target.txt"), slurp(dir / "expected"));
  } else {
    std::string error = slurp(dir / "error");
    // The fixture may end in a line feed that the tool's message lacks; one is removed, so
    // "text\n" is compared as "text".
    if (error.ends_with('\n')) error.pop_back();
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.content, error);
    EXPECT_EQ(ws.read("ws/target.txt"), input) << "a failed patch must not change the file";
  }
  EXPECT_FALSE(out.metadata.has_value());
}

// The directory name becomes part of the test name, so it must be unique and use only letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Fixtures, PatchCase, ::testing::ValuesIn(case_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace qavo::tools::testing
