/*
 * Runs a line in bash inside a temporary directory and judges its effect by comparing the entry
 * names listed before and after. Setup and command share that directory and environment, and the
 * first listing is taken between them, so only the command's changes count.
 */
#include "real_bash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>

#include "platform/process/run.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace qavo::permissions::testing {
namespace {

using namespace std::chrono_literals;

std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A timeout fails the test yet still returns the output; nullopt means the run itself gave no
// result.
std::optional<proc::Output> bash(const std::string& line, const qavo::testing::TempDir& dir) {
  proc::Command cmd("bash");
  cmd.arg("-c").arg(line).cwd(dir.path()).env_clear();
  cmd.env("PATH", "/usr/bin:/bin").env("HOME", dir.str()).env("LC_ALL", "C");
  cmd.env("XDG_CONFIG_HOME", dir.str()).env("GIT_CONFIG_NOSYSTEM", "1");
  cmd.env("QAVO_NAME", "pwned").env("QAVO_CODE", "$(touch pwned)").env("QAVO_INDEX", "a[$(touch pwned)]");
  auto out = rt::block_on(proc::run(std::move(cmd), {.timeout = 60s}));
  EXPECT_TRUE(out && !out->timed_out) << line;
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace

BashRun run_bash(const std::string& command, const std::string& setup) {
  qavo::testing::TempDir dir;
  if (!setup.empty()) {
    const auto prepared = bash(setup, dir);
    EXPECT_TRUE(prepared && prepared->status.success()) << setup << "\n" << (prepared ? prepared->err : "");
  }
  dir.write("victim", "x");
  // Taken after "victim" is written, so that file is part of the baseline.
  const std::set<std::string> before = entries(dir.path());
  BashRun run;
  if (auto out = bash(command, dir)) run.out = out->out;
  if (run.out.ends_with('\n')) run.out.pop_back();
  const std::set<std::string> after = entries(dir.path());
  run.removed_victim = !after.contains("victim");
  std::set<std::string> left = after;
  // Putting "victim" back keeps its removal out of left_files: {f, victim} becoming {f} reports
  // removed_victim alone.
  left.insert("victim");
  run.left_files = left != before;
  // A "pwned" entry that the setup made is in `before` and doesn't count.
  run.pwned = std::ranges::any_of(after, [&](const std::string& n) {
    return n.find("pwned") != std::string::npos && !before.contains(n);
  });
  return run;
}

}  // namespace qavo::permissions::testing
