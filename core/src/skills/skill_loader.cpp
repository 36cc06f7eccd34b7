// Skill files from a directory tree. The tree may come with a repository,
// so what it can bring in is bounded as directory_files.hpp says. A link
// that leads back to a directory still being walked (a cycle) is not
// entered again, so the walk always ends. Each file left out is logged.
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"
#include "platform/trace/log.hpp"
#include "skills/directory_files.hpp"
#include "skills/skill_registry.hpp"

namespace qavo::skills {
namespace stdfs = std::filesystem;
namespace {

// Paths may hold bytes that are not UTF-8, so messages and log fields get this lossy text, while
// file operations keep using the path itself.
std::string shown(const stdfs::path& p) { return text::to_utf8_lossy(p.native()); }

// Device and inode together identify a directory whatever path reached it, so a link and its
// target compare equal.
struct DirId {
  dev_t dev;
  ino_t ino;
  friend bool operator==(const DirId&, const DirId&) = default;
};

std::optional<DirId> dir_id(const stdfs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

CodeError listing_failed(const stdfs::path& dir, const std::error_code& ec) {
  return CodeError(
      Error(IoError::text_of(ec)).context(fmt::format("Failed to read directory: {}", shown(dir))));
}

struct Walk {
  stdfs::path root;  // the loaded directory's real path, where links may lead
  // The directories between the root and the one being listed, pushed before a descent and popped
  // after it. It is a stack and not a set of everything visited: a directory reached by two links
  // is walked twice, under two paths.
  std::vector<DirId> walking;
  std::vector<stdfs::path> out;
};

Result<void> walk(const stdfs::path& dir, Walk& w) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(listing_failed(dir, ec));
  std::vector<stdfs::path> entries;
  // A failed increment turns the iterator into the end one, so the loop stops by itself and the
  // error is looked at after it.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec) return std::unexpected(CodeError(IoError::from_error_code(ec)));
  std::sort(entries.begin(), entries.end());

  for (const stdfs::path& entry : entries) {
    const auto status = entry_status(entry, w.root, "skill");
    if (!status) continue;
    if (!stdfs::is_directory(*status)) {
      if (entry.extension() != ".md") continue;
      if (!stdfs::is_regular_file(*status)) {
        skipped_entry("skill", entry, "not a regular file");
        continue;
      }
      if (!fits_directory_cap(entry, "skill")) continue;
      w.out.push_back(entry);  // a SKILL.md among them
      continue;
    }
    const auto id = dir_id(entry);
    // With a link a/back leading to a, the identity of a is still on the stack when a/back comes
    // up, and the link is passed over.
    if (id && std::find(w.walking.begin(), w.walking.end(), *id) != w.walking.end()) continue;  // a cycle
    if (id) w.walking.push_back(*id);
    auto walked = walk(entry, w);
    // Popped before the result is looked at, so the stack is balanced on failure too.
    if (id) w.walking.pop_back();
    if (!walked) return walked;
  }
  return {};
}

}  // namespace

Result<std::vector<stdfs::path>> collect_skill_candidates(const stdfs::path& dir) {
  std::error_code ec;
  Walk w;
  w.root = stdfs::canonical(dir, ec);
  if (ec) return std::unexpected(listing_failed(dir, ec));
  // The root goes on the stack first, so that a link back to it counts as a cycle.
  if (auto id = dir_id(dir)) w.walking.push_back(*id);
  if (auto walked = walk(dir, w); !walked) return std::unexpected(std::move(walked.error()));
  std::sort(w.out.begin(), w.out.end());
  // unique drops only neighbours that are equal, which is why the sort comes first.
  w.out.erase(std::unique(w.out.begin(), w.out.end()), w.out.end());
  return std::move(w.out);
}

// All candidates are collected before the first is registered, so a failed listing leaves the
// registry as it was. After that a bad file costs only itself. The count is of registrations, not
// of names: two files that both name "x" give 2 and leave one skill.
Result<std::size_t> SkillRegistry::load_from_dir(const stdfs::path& dir) {
  std::error_code ec;
  const stdfs::file_status status = stdfs::status(dir, ec);
  if (ec || !stdfs::exists(status)) return 0;
  if (!stdfs::is_directory(status))
    return std::unexpected(CodeError(Error(fmt::format("Path is not a directory: {}", shown(dir)))));
  auto candidates = collect_skill_candidates(dir);
  if (!candidates) return std::unexpected(std::move(candidates.error()));

  std::size_t count = 0;
  for (const stdfs::path& path : *candidates) {
    auto skill = Skill::from_file(path);
    if (!skill) {
      trace::debug("Skipped {}: {}", shown(path), skill.error().to_string());
      continue;
    }
    if (get(skill->name)) {
      trace::warn("Duplicate skill name encountered during directory load — overriding previous definition",
                  {{"skill", skill->name}, {"path", shown(path)}});
    }
    // The skill is moved from here, so whatever needs its name has to come earlier.
    if (auto refused = register_skill(std::make_shared<const Skill>(std::move(*skill)))) {
      trace::warn("Skill validation failed for {}: {}", shown(path), refused->to_string());
      continue;
    }
    ++count;
  }
  return count;
}

}  // namespace qavo::skills
