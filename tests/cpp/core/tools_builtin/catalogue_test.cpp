// The catalogue a model is offered: name, description and parameter schema
// of every built-in tool, compared as JSON with golden/definitions.json, so
// that a changed text fails here. After a deliberate change, regenerate the
// file with QAVO_UPDATE_GOLDEN=1 set for this test and review its diff.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "file_tool_test_support.hpp"
#include "platform/json/node.hpp"
#include "platform/json/write.hpp"
#include "tools/builtin/register.hpp"

namespace qavo::tools::testing {
namespace {

const std::string kGolden = std::string(QAVO_TOOLS_GOLDEN_DIR) + "/definitions.json";

// The registry's definitions sorted by name, since its order means nothing.
json::Value catalogue() {
  TempWorkspace ws;
  auto definitions = make_tool_executor(ws.ws.string())->registry()->definitions();
  std::sort(definitions.begin(), definitions.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  json::Value out = json::Value::array();
  for (const auto& d : definitions)
    out.push_back({{"name", d.name}, {"description", d.description}, {"parameters", d.parameters}});
  return out;
}

TEST(ToolCatalogue, MatchesTheGoldenFile) {
  const json::Value current = catalogue();
  if (std::getenv("QAVO_UPDATE_GOLDEN")) {
    std::ofstream(kGolden, std::ios::binary | std::ios::trunc) << json::pretty(current) << '\n';
    std::cout << "rewrote " << kGolden << '\n';
  }

  std::ifstream in(kGolden, std::ios::binary);
  ASSERT_TRUE(in) << "cannot open " << kGolden;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto golden = json::parse(text);
  ASSERT_TRUE(golden) << kGolden << " is not JSON";
  ASSERT_TRUE(golden->is_array());

  ASSERT_EQ(current.size(), 12u) << "the built-in tools";
  ASSERT_EQ(golden->size(), current.size()) << "tools added or removed: regenerate " << kGolden;
  for (std::size_t i = 0; i < current.size(); ++i) {
    SCOPED_TRACE(current[i]["name"].get<std::string>());
    EXPECT_EQ((*golden)[i], current[i]) << "golden:\n"
                                        << json::pretty((*golden)[i]) << "\noffered:\n"
                                        << json::pretty(current[i]);
  }
}

}  // namespace
}  // namespace qavo::tools::testing
