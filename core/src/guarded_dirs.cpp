#include "guarded_dirs.hpp"

#include <pthread.h>

#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

namespace qavo {
namespace {

// One entry per live GuardedDir; a directory two stores serve is listed twice.
struct Registry {
  std::mutex mu;  // held only to touch the map
  std::map<std::uint64_t, ListedDir> dirs;
  std::uint64_t next = 0;
};

Registry& registry() {
  static Registry* const r = new Registry();  // never destroyed: stores may outlive static destruction
  return *r;
}

// A child made by fork keeps the list: the parent's stores live on in the
// parent, and a tool of the child must not write under them either. So the
// fork waits for the lock, which leaves the list whole, and the child makes
// the lock anew (the thread that took it is not its own).
void hold_across_fork() { registry().mu.lock(); }
void release_in_parent() { registry().mu.unlock(); }
void release_in_child() { new (&registry().mu) std::mutex(); }
[[gnu::constructor]] void keep_across_forks() {
  (void)pthread_atfork(&hold_across_fork, &release_in_parent, &release_in_child);
}

}  // namespace

GuardedDir::GuardedDir(const std::filesystem::path& dir, std::string_view holder) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
  if (ec) canonical = std::filesystem::absolute(dir, ec).lexically_normal();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  id_ = r.next++;
  r.dirs.emplace(id_, ListedDir{std::move(canonical), std::string(holder)});
}

GuardedDir::~GuardedDir() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.dirs.erase(id_);
}

std::vector<ListedDir> guarded_dirs() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<ListedDir> out;
  out.reserve(r.dirs.size());
  for (const auto& [id, listed] : r.dirs) out.push_back(listed);
  return out;
}

}  // namespace qavo
