#include "platform/fs/save_temp.hpp"

#include <fmt/core.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/ids/clock.hpp"
#include "platform/runtime/fork.hpp"
#include "platform/trace/log.hpp"

namespace qavo::fs {

// Nanoseconds for the temporary name, never the same twice in this process:
// two saves of one session in the same tick must not share a temporary file.
std::uint64_t unique_nanos() {
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t now = ids::unix_nanos();
  std::uint64_t seen = last.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t next = now > seen ? now : seen + 1;
    if (last.compare_exchange_weak(seen, next, std::memory_order_relaxed)) return next;
  }
}

namespace {

namespace stdfs = std::filesystem;

// The temporary file names of this process's saves in progress. A store
// opened while another store object of this process saves into the same
// directory (perhaps spelled another way) must leave that save's file alone;
// the names alone are unique within the process. The removal of an own file
// happens under the same lock as the registration, so the two cannot cross.
struct InProgress {
  std::mutex mu;
  std::set<std::string> names;
};
// Per process: a child made by fork has saves of its own (named by its own
// pid), under a lock that no thread of the parent can have left held.
InProgress& in_progress() {
  static rt::PerProcess<InProgress> registry;
  return registry.get();
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The process id of a name "<anything>.json.<digits>.<digits>.tmp".
std::optional<pid_t> temp_owner(std::string_view name) {
  if (!name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  const std::size_t pid_dot = name.rfind('.');
  if (pid_dot == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = name.substr(pid_dot + 1);
  name = name.substr(0, pid_dot);
  const std::size_t nanos_dot = name.rfind('.');
  if (nanos_dot == std::string_view::npos || !all_digits(pid_text) || !all_digits(name.substr(nanos_dot + 1)))
    return std::nullopt;
  if (!name.substr(0, nanos_dot).ends_with(".json")) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Gone for certain only when the system says there is no such process; a
// process of another user (EPERM) is alive.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool remove_if_stale(const stdfs::path& path, pid_t owner) {
  std::error_code ec;
  if (owner == ::getpid()) {
    InProgress& registry = in_progress();
    std::lock_guard lock(registry.mu);
    if (registry.names.contains(path.filename().native())) return false;
    return stdfs::remove(path, ec);
  }
  if (!process_gone(owner)) return false;
  return stdfs::remove(path, ec);
}

}  // namespace

SaveTemp::SaveTemp(const stdfs::path& target) {
  path_ = target;
  path_ += fmt::format(".{}.{}.tmp", unique_nanos(), ::getpid());
  InProgress& registry = in_progress();
  std::lock_guard lock(registry.mu);
  registry.names.insert(path_.filename().native());
}

// After a rename nothing is left under the name, which no other save uses;
// after a failed write this removes what it left.
SaveTemp::~SaveTemp() {
  ::unlink(path_.c_str());
  InProgress& registry = in_progress();
  std::lock_guard lock(registry.mu);
  registry.names.erase(path_.filename().native());
}

std::size_t remove_stale_temps(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  std::size_t removed = 0;
  for (const stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const auto owner = temp_owner(it->path().filename().native());
    std::error_code type_ec;
    if (!owner || it->symlink_status(type_ec).type() != stdfs::file_type::regular) continue;
    if (remove_if_stale(it->path(), *owner)) ++removed;
  }
  if (removed > 0) trace::debug("Removed {} stale temporary files from {}", removed, dir.string());
  return removed;
}

}  // namespace qavo::fs
