// Confinement: a child held to a Landlock ruleset, through real bash.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "platform/process/command.hpp"
#include "platform/process/confinement.hpp"
#include "platform/process/run.hpp"
#include "process_test_support.hpp"
#include "support/temp_dir.hpp"

namespace qavo::proc {
namespace {

using namespace test_support;
using qavo::testing::TempDir;

// What bash itself needs to start and run coreutils.
const std::vector<std::filesystem::path> kSystem = {"/usr", "/bin", "/lib", "/lib64", "/etc"};

// Runs bash scripts under a single ruleset and judges from their exit status, output and leftover
// files what they could reach. Each test gets a fresh temporary tree and a confinement built for
// it; scripts run with that tree as working directory, so relative paths resolve inside it.
class Confined : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or fatal failure in SetUp keeps the test body from running, so no script starts
    // without a confinement.
    if (landlock_abi() < 1) GTEST_SKIP() << "the kernel offers no Landlock";
    dir.write("seen/a.txt", "seen\n");
    dir.write("hidden/secret", "secret\n");
    std::filesystem::create_directories(dir / "out");
    // Only subfolders are granted, never the tree's root, so hidden stays outside both lists.
    ConfinementRules rules{kSystem, {dir / "out", "/dev/null"}};
    rules.readable.push_back(dir / "seen");
    auto built = Confinement::build(rules);
    ASSERT_TRUE(built) << built.error().to_string();
    confinement = *built;
  }

  Output run_confined(const std::string& script) {
    Command c = bash(script);
    c.cwd(dir.path()).confine(confinement);
    auto out = block_on(run(std::move(c), {.timeout = std::chrono::seconds(60)}));
    EXPECT_TRUE(out) << out.error().to_string();
    // The failure is already recorded above; an empty Output lets a loop over cases carry on.
    return out ? std::move(*out) : Output{};
  }

  TempDir dir;
  std::shared_ptr<const Confinement> confinement;
};

TEST_F(Confined, OpensOnlyWhatTheRulesGrant) {
  struct Case {
    std::string what;
    std::string script;
    bool succeeds;
  };
  // Taken here because $$ inside the script would name the confined shell instead.
  const std::string host_pid = std::to_string(::getpid());
  const Case cases[] = {
      {"reads a readable folder", "cat seen/a.txt", true},
      {"writes a writable folder", "echo x > out/b && cat out/b", true},
      {"writes /dev/null", "echo x > /dev/null", true},
      {"runs a system program", "sort seen/a.txt | wc -l", true},
      {"reads a folder not listed", "cat hidden/secret", false},
      {"lists a folder not listed", "ls hidden", false},
      {"writes a readable folder", "echo x > seen/b", false},
      {"reads the host's process entries", "cat /proc/" + host_pid + "/environ", false},
      {"writes the temporary folder", "echo x > /tmp/qavo-confined-probe", false},
  };
  for (const auto& c : cases) {
    auto out = run_confined(c.script);
    EXPECT_EQ(out.status.success(), c.succeeds) << c.what << ": " << out.err;
  }
  // A failing status alone would not show that the refused write left no empty file.
  EXPECT_FALSE(std::filesystem::exists(dir / "seen/b"));
}

// A program started by the confined one is held too, a new shell included.
TEST_F(Confined, WhatTheProgramStartsStaysHeld) {
  // The second shell runs only if the first fails, so either one reading the file makes the script
  // succeed; -w makes setsid wait and pass on its program's status.
  auto out = run_confined("bash -c 'cat hidden/secret' || setsid -w sh -c 'cat hidden/secret'");
  EXPECT_FALSE(out.status.success());
  // Only standard output is searched, since an error message on the other stream may name
  // hidden/secret.
  EXPECT_EQ(out.out.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace qavo::proc
