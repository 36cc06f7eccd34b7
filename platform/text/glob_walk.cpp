#include "platform/text/glob_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/text/directory.hpp"

namespace qavo::text {

// The walk follows the pattern component by component from its literal
// start: a literal name is looked up, a wildcard lists the directory, and
// "**" tries the rest of the pattern here and in every directory below. A
// trailing "**" matches everything below its directory, the directory itself
// excluded.

namespace {

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.ends_with('/')) out += '/';
  out.append(name);
  return out;
}

bool quiet_error(int code) { return code == ENOENT || code == ENOTDIR || code == ELOOP; }

class GlobWalk {
 public:
  GlobWalk(const std::vector<PathGlob::Component>& components, std::string confine)
      : comps_(components), confine_(std::move(confine)) {}

  void run(const Fd& start, const std::string& path, std::size_t k) {
    ancestors_.push_back(Ancestor{&start, std::nullopt});
    visit(start, path, k);
  }

  GlobWalkResult result() && { return std::move(out_); }

 private:
  // Matches component `k` on in `dir`. `listed`: the directory's entries
  // when the caller has read them already ("**" lists a directory once for
  // itself and for the rest of the pattern).
  void visit(const Fd& dir, const std::string& path, std::size_t k,
             const std::vector<DirEntry>* listed = nullptr) {
    if (k == comps_.size()) {
      out_.paths.push_back(path);
      return;
    }
    const PathGlob::Component& c = comps_[k];
    const bool last = k + 1 == comps_.size();
    if (!c.recursive) {
      if (const std::string* lit = c.name->literal()) {
        const std::string child = join(path, *lit);
        if (last) {
          struct stat st;
          if (::fstatat(dir.get(), lit->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              !(S_ISDIR(st.st_mode) && *lit == kGitDirName))
            out_.paths.push_back(child);
        } else {
          enter(dir, *lit, child, k + 1);
        }
        return;
      }
    }
    std::vector<DirEntry> own;
    if (!listed) {
      auto entries = read_entries(dir.get());
      if (!entries) {
        out_.errors.push_back(path + ": " + entries.error().to_string());
        return;
      }
      own = std::move(*entries);
      listed = &own;
    }
    if (c.recursive && !last) visit(dir, path, k + 1, listed);  // "**" as no level at all
    for (const DirEntry& e : *listed) {
      if (is_git_dir(e) || (!c.recursive && !c.name->matches(e.name))) continue;
      const bool may_enter = e.kind == EntryKind::Directory || e.kind == EntryKind::Symlink;
      if (!last && !may_enter) continue;
      std::string child = join(path, e.name);
      if (!may_enter) {
        out_.paths.push_back(std::move(child));
        continue;
      }
      if (last) out_.paths.push_back(child);
      if (c.recursive) {
        enter(dir, e.name, child, k, e.kind);
      } else if (!last) {
        enter(dir, e.name, child, k + 1, e.kind);
      }
    }
  }

  // Goes on with component `k` in the directory `name` below `dir`, which is
  // on the way down meanwhile. `kind`: the entry's kind when the listing gave it.
  void enter(const Fd& dir, const std::string& name, const std::string& child, std::size_t k,
             std::optional<EntryKind> kind = std::nullopt) {
    auto sub = descend(dir, name, child, kind);
    if (!sub) return;
    ancestors_.push_back(Ancestor{&*sub, std::nullopt});
    visit(*sub, child, k);
    ancestors_.pop_back();
  }

  // The directory `name` below `dir`, when the walk may enter it.
  std::optional<Fd> descend(const Fd& dir, const std::string& name, const std::string& child,
                            std::optional<EntryKind> kind) {
    if (name == kGitDirName) return std::nullopt;  // a link of that name too
    if (!kind) {
      struct stat st;
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
      if (S_ISLNK(st.st_mode))
        kind = EntryKind::Symlink;
      else if (S_ISDIR(st.st_mode))
        kind = EntryKind::Directory;
      else
        return std::nullopt;
    }
    // A directory that became a link meanwhile is not followed: O_NOFOLLOW refuses it.
    const bool link = *kind == EntryKind::Symlink;
    auto fd = open_directory(dir.get(), name.c_str(), link);
    if (!fd) {
      if (!quiet_error(fd.error().raw_os_error()))
        out_.errors.push_back(child + ": " + fd.error().to_string());
      return std::nullopt;
    }
    if (link || name == "..") {
      // Held to the tree by where the directory really is, as the kernel
      // sees the opened descriptor.
      const auto real = real_path(fd->get());
      if (!real || !path_within(*real, confine_)) return std::nullopt;
    }
    if (link && on_the_way_down(*fd)) return std::nullopt;  // it would loop
    return std::move(*fd);
  }

  // Whether `fd` is one of the directories on the way down. Their identities
  // are asked for only here, when a link is met, and kept.
  bool on_the_way_down(const Fd& fd) {
    const auto id = file_id(fd.get());
    if (!id) return true;
    for (Ancestor& a : ancestors_) {
      if (!a.id) a.id = file_id(a.fd->get());
      if (a.id == id) return true;
    }
    return false;
  }

  struct Ancestor {
    const Fd* fd;  // open while the walk is below it
    std::optional<FileId> id;
  };

  const std::vector<PathGlob::Component>& comps_;
  std::string confine_;
  GlobWalkResult out_;
  std::vector<Ancestor> ancestors_;  // the directories on the way down, the start included
};

}  // namespace

GlobWalkResult glob_walk(const std::string& base, const PathGlob& pattern, const std::string& confine) {
  const auto& comps = pattern.components();
  // The literal components before the first wildcard (the last one excepted)
  // are opened in one go; where they lead must lie inside `confine`.
  std::string start = pattern.absolute() ? "/" : base;
  std::size_t k = 0;
  while (k + 1 < comps.size() && !comps[k].recursive && comps[k].name->literal() &&
         *comps[k].name->literal() != kGitDirName) {
    start = join(start, *comps[k].name->literal());
    ++k;
  }
  const int raw = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) {
    if (quiet_error(errno)) return {};
    return GlobWalkResult{{}, {start + ": " + IoError::last_os_error().to_string()}};
  }
  const Fd fd(raw);
  std::string limit = confine;
  if (limit.empty()) {
    const int b = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (b < 0) return {};
    const Fd base_fd(b);
    limit = real_path(base_fd.get()).value_or("");
  }
  const auto real = real_path(fd.get());
  if (limit.empty() || !real || !path_within(*real, limit)) return {};
  GlobWalk walk(comps, std::move(limit));
  walk.run(fd, start, k);
  return std::move(walk).result();
}

}  // namespace qavo::text
