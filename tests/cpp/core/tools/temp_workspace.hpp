#pragma once
// The layout of the tools' tests: the workspace `ws` inside a fresh
// temporary directory, so that a test can put files and links beside the
// workspace as well as in it (paths relative to path()).
#include <filesystem>

#include "support/temp_dir.hpp"

namespace qavo::tools::testing {

struct TempWorkspace : qavo::testing::TempDir {
  TempWorkspace() : ws(path() / "ws") { std::filesystem::create_directory(ws); }

  std::filesystem::path ws;
};

}  // namespace qavo::tools::testing
