/*
 * Starts from the affinity mask, or the hardware count when that gives nothing, and lowers it to
 * the control group's quota. The text of /proc/self/cgroup is split into lines; each line selects
 * the v2 or v1 reader, which is then run on the group's directory and its ancestors. A file that
 * is missing or does not parse counts as no limit at that level, so the other levels still decide.
 * Nothing is cached: each call reads the files again.
 */
#include "platform/runtime/cpu_count.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace qavo::rt {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<long long> parse_int(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number, so "max" or "12x" gives nullopt rather than a partial value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<unsigned> quota_cpus(std::optional<long long> quota, std::optional<long long> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // Rounds down, but never to 0: 250000 / 100000 gives 2, and 50000 / 100000 gives 0, raised to 1.
  return static_cast<unsigned>(std::max(1LL, *quota / *period));
}

// v2: "cpu.max" holds "<quota|max> <period>".
std::optional<unsigned> v2_limit(const fs::path& dir) {
  auto text = read_file(dir / "cpu.max");
  if (!text) return std::nullopt;
  std::string_view t = *text;
  auto space = t.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return quota_cpus(parse_int(t.substr(0, space)), parse_int(t.substr(space + 1)));
}

// v1: quota -1 means none.
std::optional<unsigned> v1_limit(const fs::path& dir) {
  auto quota = read_file(dir / "cpu.cfs_quota_us");
  auto period = read_file(dir / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return quota_cpus(parse_int(*quota), parse_int(*period));
}

// The smallest limit from `base`/`group` up to `base`. A group path that does
// not exist under `base` (another cgroup namespace) leaves only `base` itself.
template <class Limit>
std::optional<unsigned> smallest_along(const fs::path& base, std::string_view group, Limit limit) {
  // Drops the leading slash; with an absolute right-hand side, base / rel would discard `base`.
  fs::path rel = fs::path(group).relative_path();
  std::error_code ec;
  if (!fs::is_directory(base / rel, ec)) rel.clear();
  std::optional<unsigned> best;
  for (;;) {
    if (auto l = limit(base / rel)) best = best ? std::min(*best, *l) : *l;
    // Tested after the limit is read, so `base` itself is included: "a/b" is followed by "a", then
    // by the empty path, and the loop ends.
    if (rel.empty()) break;
    rel = rel.parent_path();
  }
  return best;
}

bool lists_cpu_controller(std::string_view controllers) {
  while (!controllers.empty()) {
    auto comma = controllers.find(',');
    // Compares whole names, so "cpuset" or "cpuacct" does not match. Without a comma, substr takes
    // all that is left.
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

namespace detail {

std::optional<unsigned> cgroup_cpu_limit(std::string_view proc_cgroup, const fs::path& root) {
  std::optional<unsigned> best;
  auto take = [&](std::optional<unsigned> l) {
    if (l) best = best ? std::min(*best, *l) : *l;
  };
  std::istringstream lines{std::string(proc_cgroup)};
  for (std::string line; std::getline(lines, line);) {
    // "<id>:<controllers>:<path>"
    auto first = line.find(':');
    auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    std::string_view group = std::string_view(line).substr(second + 1);
    if (line.starts_with("0::")) {
      // Unified hierarchy: mounted at the root, or under "unified" beside v1.
      fs::path base = fs::exists(root / "cgroup.controllers") ? root : root / "unified";
      take(smallest_along(base, group, v2_limit));
    } else if (lists_cpu_controller(controllers)) {
      // The v1 directory is first sought under the full controller list, such as "cpu,cpuacct",
      // then as plain "cpu".
      fs::path base = root / std::string(controllers);
      if (!fs::exists(base)) base = root / "cpu";
      take(smallest_along(base, group, v1_limit));
    }
  }
  return best;
}

}  // namespace detail

unsigned available_cpus() {
  unsigned n = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  // Reached when the affinity call failed; hardware_concurrency() may itself return 0, which the
  // steps below allow for.
  if (n == 0) n = std::thread::hardware_concurrency();
  if (auto text = read_file("/proc/self/cgroup")) {
    if (auto limit = detail::cgroup_cpu_limit(*text, "/sys/fs/cgroup"))
      n = n == 0 ? *limit : std::min(n, *limit);
  }
  return std::max(1u, n);
}

}  // namespace qavo::rt
