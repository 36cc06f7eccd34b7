// A process killed at any moment while it saves leaves a session file that
// parses: the test binary runs itself as a child that saves in a loop, and
// is killed with SIGKILL at several points of its saving.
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

// Save number n holds n % 50 + 1 messages of 4 KiB, so a file cut short or
// mixed from two saves cannot pass for a whole one.
store::SessionData numbered(std::int64_t n) {
  store::SessionData d{.id = "crash", .created_at = n, .updated_at = n};
  for (std::int64_t i = 0; i <= n % 50; ++i)
    d.messages.push_back(llm::Message::user(std::string(4096, 'a' + i % 26)));
  return d;
}

// The child: saves numbered records until it is killed.
TEST(StoreCrashChild, SavesUntilKilled) {
  const char* dir = std::getenv(kChildDirVar);
  if (dir == nullptr) GTEST_SKIP() << "run by StoreCrash only";
  auto store = rt::block_on(store::FileSessionStore::create(dir)).value();
  for (std::int64_t n = 1;; ++n) ASSERT_TRUE(rt::block_on(store->save(numbered(n))).has_value());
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

  // Killed after a growing number of saves, so the kill meets the child at
  // different points of a save.
  for (std::int64_t wait_for : {3, 17, 41, 88}) {
    fs::remove(file);  // each child counts from 1 again
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv, envp.data()), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::int64_t seen = 0;
    // Every read meanwhile sees a whole record.
    while (seen < wait_for && std::chrono::steady_clock::now() < deadline) {
      const std::int64_t n = check_file(file);
      ASSERT_GE(n, 0);
      seen = std::max(seen, n);
      std::this_thread::yield();
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    ASSERT_GE(seen, wait_for) << "the child saved too slowly";
    EXPECT_GE(check_file(file), seen);
  }
  ::posix_spawn_file_actions_destroy(&quiet);
}

}  // namespace
}  // namespace qavo::testing
