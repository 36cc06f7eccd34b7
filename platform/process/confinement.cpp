// Landlock through its raw system calls (the C library wraps none of them).
// A ruleset over the same files as one built lately is that one.
// The access rights are those of ABI 1 plus the ones later versions added
// (REFER in 2, TRUNCATE in 3, IOCTL_DEV in 5), masked to the running ABI:
// a ruleset that names a right the kernel does not know is refused, and one
// that handles fewer rights leaves those operations unrestricted, which is
// the most an older kernel can give.
#include "platform/process/confinement.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/base/try.hpp"
#include "platform/process/os_error.hpp"
#include "platform/runtime/fork.hpp"

namespace qavo::proc {
namespace {

constexpr std::uint64_t right(int bit) { return std::uint64_t{1} << bit; }

constexpr std::uint64_t kExecute = right(0);
constexpr std::uint64_t kWriteFile = right(1);
constexpr std::uint64_t kReadFile = right(2);
constexpr std::uint64_t kReadDir = right(3);
constexpr std::uint64_t kAbi1 = right(13) - 1;  // EXECUTE .. MAKE_SYM
constexpr std::uint64_t kRefer = right(13);
constexpr std::uint64_t kTruncate = right(14);
constexpr std::uint64_t kIoctlDev = right(15);
// The rights that apply to a file itself rather than to a directory's entries.
constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

constexpr std::uint32_t kVersionFlag = 1U << 0;  // LANDLOCK_CREATE_RULESET_VERSION

std::uint64_t handled_rights(int abi) {
  std::uint64_t rights = kAbi1;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

int create_ruleset(const landlock_ruleset_attr* attr, std::size_t size, std::uint32_t flags) {
  return static_cast<int>(::syscall(SYS_landlock_create_ruleset, attr, size, flags));
}

// Adds one path beneath which `rights` are granted; a path that is gone is
// no error (a system folder this machine lacks).
Expected<void> add_path(int ruleset, const std::filesystem::path& path, std::uint64_t rights) {
  fs::Fd at(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!at) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(detail::os_error(errno).context("cannot open " + path.string()));
  }
  struct stat st {};
  if (::fstat(at.get(), &st) != 0) return std::unexpected(detail::os_error(errno));
  if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
  landlock_path_beneath_attr beneath{};
  beneath.allowed_access = rights;
  beneath.parent_fd = at.get();
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0)
    return std::unexpected(detail::os_error(errno).context("cannot confine to " + path.string()));
  return {};
}

// A ruleset's rules as the files they name: device, inode and the rights,
// in order. Two rule lists of one key grant the same: a rule holds its
// inode, whose number no other file takes while the rule lives.
using Key = std::vector<std::tuple<dev_t, ino_t, std::uint64_t>>;

std::optional<Key> key_of(const ConfinementRules& rules, std::uint64_t read, std::uint64_t write) {
  Key key;
  for (const auto* list : {&rules.readable, &rules.writable}) {
    const std::uint64_t rights = list == &rules.readable ? read : write;
    for (const auto& path : *list) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) continue;
        return std::nullopt;
      }
      key.emplace_back(st.st_dev, st.st_ino, rights);
    }
  }
  return key;
}

// The rulesets built last, by their keys: a session's commands ask for the
// same one again and again, and a few stats cost less than its building.
class RecentRulesets {
 public:
  std::shared_ptr<const Confinement> find(const Key& key) {
    std::lock_guard lock(mu_);
    for (const auto& [k, rules] : recent_)
      if (k == key) return rules;
    return nullptr;
  }
  void keep(Key key, std::shared_ptr<const Confinement> rules) {
    std::lock_guard lock(mu_);
    if (recent_.size() == kKept) recent_.pop_front();
    recent_.emplace_back(std::move(key), std::move(rules));
  }

 private:
  static constexpr std::size_t kKept = 16;
  std::mutex mu_;
  std::deque<std::pair<Key, std::shared_ptr<const Confinement>>> recent_;
};

RecentRulesets& recent_rulesets() {
  // Never destroyed: used until the process ends. A child made by fork has
  // its own, as a parent's thread may have held the lock at the fork.
  static auto* recent = new rt::PerProcess<RecentRulesets>;
  return recent->get();
}

}  // namespace

int landlock_abi() {
  static const int abi = [] {
    const int v = create_ruleset(nullptr, 0, kVersionFlag);
    return v < 0 ? 0 : v;
  }();
  return abi;
}

Expected<std::shared_ptr<const Confinement>> Confinement::build(const ConfinementRules& rules) {
  const int abi = landlock_abi();
  if (abi < 1) return std::unexpected(detail::os_error(ENOSYS).context("Landlock is not available"));
  const std::uint64_t handled = handled_rights(abi);
  const std::uint64_t read = (kExecute | kReadFile | kReadDir) & handled;
  auto key = key_of(rules, read, handled);
  if (key)
    if (auto known = recent_rulesets().find(*key)) return known;
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled;
  fs::Fd ruleset(create_ruleset(&attr, sizeof attr, 0));
  if (!ruleset) return std::unexpected(detail::os_error(errno).context("cannot create a Landlock ruleset"));
  for (const auto& path : rules.readable) QAVO_TRY(add_path(ruleset.get(), path, read));
  for (const auto& path : rules.writable) QAVO_TRY(add_path(ruleset.get(), path, handled));
  auto built = std::make_shared<const Confinement>(std::move(ruleset));
  if (key) recent_rulesets().keep(std::move(*key), built);
  return built;
}

}  // namespace qavo::proc
