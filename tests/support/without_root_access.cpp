#include "support/without_root_access.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace qavo::testing {
namespace {

// The capabilities with which permission bits do not bind.
constexpr int kOverrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};
// Set in the child, so that a child that still has them fails instead of
// starting another.
constexpr char kMarker[] = "QAVO_TEST_WITHOUT_ROOT_ACCESS=1";

bool has_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : kOverrides)
    if (data[cap / 32].effective & (1u << (cap % 32))) return true;
  return false;
}

}  // namespace

bool rerun_without_root_access() {
  if (!has_override()) return false;
  if (const char* m = std::getenv("QAVO_TEST_WITHOUT_ROOT_ACCESS"); m && std::string(m) == "1") {
    ADD_FAILURE() << "the capabilities that override file permissions are still here";
    return true;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char self[] = "/proc/self/exe";
  char* argv[] = {self, const_cast<char*>(filter.c_str()), nullptr};
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(kMarker));
  env.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return true;
  }
  if (pid == 0) {
    // Taken out of the bounding set, the capabilities are not given back
    // when root starts the program anew. Only system calls between fork and
    // exec: the parent may have other threads.
    for (int cap : kOverrides)
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) ::_exit(126);
    ::execve(self, argv, env.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test without root's file access (" << filter << ") ended with status " << status
      << (WIFEXITED(status) && WEXITSTATUS(status) == 126 ? ": its capabilities could not be dropped" : "");
  return true;
}

}  // namespace qavo::testing
