#pragma once
// The real bash on a line, in a fresh directory with a bare environment, so
// that a test can show what bash does with a line a rule judges.
//
//   BashRun ran = run_bash("sed -n 'w pwned' f", "echo hello > f");
//   EXPECT_TRUE(ran.pwned);
#include <string>

namespace qavo::permissions::testing {

struct BashRun {
  std::string out;              // standard output, without its last line feed
  bool left_files = false;      // the directory holds more or other entries than the setup left
  bool pwned = false;           // an entry whose name holds "pwned" is new
  bool removed_victim = false;  // the file "victim", made before the line ran, is gone
};

// Runs `setup` (when given), makes the file "victim", then runs `command`
// with `bash -c` in the same directory. git finds no configuration but the
// directory's own. The variables are bait for expansions: QAVO_NAME spells
// "pwned", QAVO_CODE and QAVO_INDEX hold a command substitution that makes
// it when evaluated.
BashRun run_bash(const std::string& command, const std::string& setup = {});

}  // namespace qavo::permissions::testing
