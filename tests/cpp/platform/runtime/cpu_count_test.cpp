// The control-group CPU quota over fixture hierarchies: v2 and v1, a limit
// set on an ancestor, the smallest of several, and groups without a quota.
#include "platform/runtime/cpu_count.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include "support/temp_dir.hpp"

namespace qavo::rt {
namespace {

using qavo::testing::TempDir;

struct QuotaCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> files;  // under the root
  const char* proc_cgroup;
  std::optional<unsigned> limit;
};

TEST(CpuCount, CgroupQuotaTable) {
  const std::vector<QuotaCase> cases = {
      {"v2 quota on the own group",
       {{"cgroup.controllers", ""}, {"app/cpu.max", "300000 100000\n"}},
       "0::/app\n",
       3u},
      {"v2 fraction rounds down to at least one",
       {{"cgroup.controllers", ""}, {"app/cpu.max", "50000 100000\n"}},
       "0::/app\n",
       1u},
      {"v2 without a quota",
       {{"cgroup.controllers", ""}, {"app/cpu.max", "max 100000\n"}},
       "0::/app\n",
       std::nullopt},
      {"v2 ancestor's smaller quota wins",
       {{"cgroup.controllers", ""}, {"a/cpu.max", "200000 100000\n"}, {"a/b/cpu.max", "max 100000\n"}},
       "0::/a/b\n",
       2u},
      {"v2 group of another namespace reads the root",
       {{"cgroup.controllers", ""}, {"cpu.max", "400000 100000\n"}},
       "0::/elsewhere\n",
       4u},
      {"v1 cpu controller",
       {{"cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"}, {"cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       "4:memory:/job\n3:cpu,cpuacct:/job\n0::/\n",
       2u},
      {"v1 quota -1 is no limit",
       {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       "1:cpu:/\n",
       std::nullopt},
      {"nothing readable", {}, "0::/\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (auto [rel, text] : c.files) root.write(rel, text);
    EXPECT_EQ(detail::cgroup_cpu_limit(c.proc_cgroup, root.path()), c.limit);
  }
}

// Under `taskset -c 2-7` this is at most 6, whatever the machine has.
TEST(CpuCount, AvailableHonoursTheAffinityMask) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_GE(available_cpus(), 1u);
  EXPECT_LE(available_cpus(), static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace qavo::rt
