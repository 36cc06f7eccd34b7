#pragma once
// How many CPUs the process may use: the affinity mask's count, capped by the
// CPU quota of the process's control group (v2 "cpu.max" or v1 CFS quota,
// the smallest along the path up to the hierarchy's root). At least 1.
#include <filesystem>
#include <optional>
#include <string_view>

namespace qavo::rt {

unsigned available_cpus();

namespace detail {
// The CPUs that the quota of the control group named in `proc_cgroup` (the
// text of /proc/self/cgroup) allows under the hierarchy mounted at `root`:
// floor(quota / period), at least 1; nullopt when no group sets a quota.
std::optional<unsigned> cgroup_cpu_limit(std::string_view proc_cgroup, const std::filesystem::path& root);
}  // namespace detail

}  // namespace qavo::rt
