// A process killed at any moment while it saves leaves a session file that
// parses: the test binary runs itself as a child that saves in a loop, and
// is killed with SIGKILL at pseudo-random moments of its saving, a few
// hundred times (QAVO_STORE_CRASH_CYCLES asks for more). The temporary files
// of killed saves do not pile up: each new store removes them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/files.hpp"
#include "platform/json/read.hpp"
#include "platform/runtime/runtime.hpp"
#include "store/file_session_store.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace qavo::testing {
namespace {

namespace fs = std::filesystem;
constexpr const char* kChildDirVar = "QAVO_STORE_CRASH_DIR";
constexpr const char* kCyclesVar = "QAVO_STORE_CRASH_CYCLES";
constexpr int kDefaultCycles = 300;

// Save number n holds n % 50 + 1 messages of 4 KiB, so a file cut short or
// mixed from two saves cannot pass for a whole one.
store::SessionData numbered(std::int64_t n) {
  store::SessionData d{.id = "crash", .created_at = n, .updated_at = n};
  for (std::int64_t i = 0; i <= n % 50; ++i)
    d.messages.push_back(llm::Message::user(std::string(4096, 'a' + i % 26)));
  return d;
}

// The temporary files in `dir`.
std::size_t temps_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".tmp";
  return n;
}

// The stored record as it is now, checked whole; its save number.
std::int64_t check_file(const fs::path& file) {
  auto text = qavo::fs::read_file_if_exists(file);
  if (!text || !*text) return 0;
  auto d = json::from_text<store::SessionData>(**text);
  EXPECT_TRUE(d.has_value()) << d.error().to_string();
  if (!d) return -1;
  EXPECT_EQ(d->messages.size(), static_cast<std::size_t>(d->created_at % 50 + 1));
  return d->created_at;
}

// The child: saves numbered records, going on from the stored one, until it
// is killed.
TEST(StoreCrashChild, SavesUntilKilled) {
  const char* dir = std::getenv(kChildDirVar);
  if (dir == nullptr) GTEST_SKIP() << "run by StoreCrash only";
  auto store = rt::block_on(store::FileSessionStore::create(dir)).value();
  const std::int64_t last = check_file(fs::path(dir) / "crash.json");
  ASSERT_GE(last, 0);
  for (std::int64_t n = last + 1;; ++n) ASSERT_TRUE(rt::block_on(store->save(numbered(n))).has_value());
}

int crash_cycles() {
  const char* text = std::getenv(kCyclesVar);
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : kDefaultCycles;
}

TEST(StoreCrash, AKilledSaverLeavesTheOldOrTheNewFile) {
  TempDir dir;
  const fs::path file = dir / "crash.json";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildDirVar) + "=" + dir.str());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=StoreCrashChild.SavesUntilKilled";
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};

  // The child's test report would only clutter this one's.
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);

  // Each child goes on from the record the last one left and is killed a
  // pseudo-random while after its first save, so kills meet it at every
  // point of a save: writing, flushing, renaming, between two saves.
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> pause_us(0, 4000);
  std::int64_t seen = 0;
  const int cycles = crash_cycles();
  for (int cycle = 0; cycle < cycles; ++cycle) {
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv, envp.data()), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::int64_t before = seen;
    // Every read meanwhile sees a whole record, never an older one.
    while (seen == before && std::chrono::steady_clock::now() < deadline) {
      const std::int64_t n = check_file(file);
      ASSERT_GE(n, seen);
      seen = n;
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    ASSERT_GT(seen, before) << "the child did not save within a minute";
    // The old record or a newer one, whole.
    const std::int64_t left = check_file(file);
    ASSERT_GE(left, seen) << "cycle " << cycle;
    seen = left;
    // At most the one this child left: it removed its predecessors' ones.
    ASSERT_LE(temps_in(dir.path()), 1u) << "cycle " << cycle;
  }
  ::posix_spawn_file_actions_destroy(&quiet);
  ASSERT_TRUE(rt::block_on(store::FileSessionStore::create(dir.path())).has_value());
  EXPECT_EQ(temps_in(dir.path()), 0u);
}

}  // namespace
}  // namespace qavo::testing
