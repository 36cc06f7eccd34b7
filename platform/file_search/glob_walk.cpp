#include "platform/file_search/glob_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/file_search/directory.hpp"

namespace qavo::file_search {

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

// A directory walked by one thread, with all below it that is not split
// off into pieces of its own. A split-off piece's output belongs where the
// walk stood in its parent's when it split off, so joining the outputs in
// that order gives the one-thread walk's order.
struct GlobPiece {
  Fd dir;
  std::string path;
  std::size_t k = 0;
  std::vector<FileId> above;  // the directories on the way down to it
  GlobWalkResult out;
  struct Split {
    std::size_t paths, errors;  // how much of `out` comes before it
    const GlobPiece* piece;
  };
  std::vector<Split> splits;
};

void join_outputs(const GlobPiece& p, GlobWalkResult& out) {
  std::size_t paths = 0, errors = 0;
  auto take = [&](std::size_t to_paths, std::size_t to_errors) {
    out.paths.insert(out.paths.end(), std::make_move_iterator(p.out.paths.begin() + paths),
                     std::make_move_iterator(p.out.paths.begin() + to_paths));
    out.errors.insert(out.errors.end(), p.out.errors.begin() + errors, p.out.errors.begin() + to_errors);
    paths = to_paths;
    errors = to_errors;
  };
  for (const GlobPiece::Split& s : p.splits) {
    take(s.paths, s.errors);
    join_outputs(*s.piece, out);
  }
  take(p.out.paths.size(), p.out.errors.size());
}

// The pieces waiting for a thread. Few wait at once, each holding an open
// directory: a walk splits off a piece only while fewer than `limit` wait.
struct GlobPool {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::unique_ptr<GlobPiece>> pieces;  // every piece, the first the whole walk's
  std::deque<GlobPiece*> waiting;
  std::atomic<std::size_t> queued = 0;  // waiting.size(), read without the lock
  std::size_t limit = 0;
  unsigned walking = 0;  // pieces being walked
  unsigned helpers = 0, max_helpers = 0;
  unsigned active = 0;  // helpers inside `work`
  bool closed = false;
  std::function<void(std::function<void()>)> spawn;
};

// A helper thread's part: walks pieces while there are any.
void help_walk(const std::shared_ptr<GlobPool>& pool, const std::vector<PathGlob::Component>* comps,
               const std::string* confine);

class GlobWalk {
 public:
  GlobWalk(const std::vector<PathGlob::Component>& components, const std::string& confine,
           const std::shared_ptr<GlobPool>& pool, GlobPiece& piece)
      : comps_(components), confine_(confine), pool_(pool), piece_(piece) {
    for (const FileId& id : piece.above) ancestors_.push_back(Ancestor{nullptr, id});
  }

  void run() {
    ancestors_.push_back(Ancestor{&piece_.dir, std::nullopt});
    visit(piece_.dir, piece_.path, piece_.k);
  }

 private:
  // Matches component `k` on in `dir`. `listed`: the directory's entries
  // when the caller has read them already ("**" lists a directory once for
  // itself and for the rest of the pattern).
  void visit(const Fd& dir, const std::string& path, std::size_t k,
             const std::vector<DirEntry>* listed = nullptr) {
    if (k == comps_.size()) {
      piece_.out.paths.push_back(path);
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
            piece_.out.paths.push_back(child);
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
        piece_.out.errors.push_back(path + ": " + entries.error().to_string());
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
        piece_.out.paths.push_back(std::move(child));
        continue;
      }
      if (last) piece_.out.paths.push_back(child);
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
    if (pool_ && pool_->queued.load(std::memory_order_relaxed) < pool_->limit) {
      split_off(std::move(*sub), child, k);
      return;
    }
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
        piece_.out.errors.push_back(child + ": " + fd.error().to_string());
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

  // Hands the walk of `dir` to whichever thread is free.
  void split_off(Fd dir, const std::string& path, std::size_t k) {
    auto piece = std::make_unique<GlobPiece>();
    piece->dir = std::move(dir);
    piece->path = path;
    piece->k = k;
    for (Ancestor& a : ancestors_) {
      if (!a.id) a.id = file_id(a.fd->get());
      if (a.id) piece->above.push_back(*a.id);
    }
    piece_.splits.push_back(GlobPiece::Split{piece_.out.paths.size(), piece_.out.errors.size(), piece.get()});
    bool spawn = false;
    {
      std::lock_guard lock(pool_->m);
      pool_->waiting.push_back(piece.get());
      pool_->queued = pool_->waiting.size();
      pool_->pieces.push_back(std::move(piece));
      spawn = pool_->helpers < pool_->max_helpers;
      if (spawn) ++pool_->helpers;
    }
    pool_->cv.notify_one();
    if (spawn)
      pool_->spawn([pool = pool_, comps = &comps_, confine = &confine_] { help_walk(pool, comps, confine); });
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
    const Fd* fd;  // open while the walk is below it; none for those above the piece
    std::optional<FileId> id;
  };

  const std::vector<PathGlob::Component>& comps_;
  const std::string& confine_;
  std::shared_ptr<GlobPool> pool_;  // none: the walk stays on this thread
  GlobPiece& piece_;
  std::vector<Ancestor> ancestors_;  // the directories on the way down, the start included
};

// Walks waiting pieces until none waits and none is being walked.
void walk_pieces(const std::shared_ptr<GlobPool>& pool, const std::vector<PathGlob::Component>& comps,
                 const std::string& confine) {
  std::unique_lock lock(pool->m);
  for (;;) {
    pool->cv.wait(lock, [&] { return !pool->waiting.empty() || pool->walking == 0; });
    if (pool->waiting.empty()) break;
    GlobPiece* piece = pool->waiting.front();
    pool->waiting.pop_front();
    pool->queued = pool->waiting.size();
    ++pool->walking;
    lock.unlock();
    GlobWalk(comps, confine, pool, *piece).run();
    piece->dir = Fd();  // its directory is done with
    lock.lock();
    --pool->walking;
    if (pool->walking == 0 && pool->waiting.empty()) pool->cv.notify_all();
  }
}

void help_walk(const std::shared_ptr<GlobPool>& pool, const std::vector<PathGlob::Component>* comps,
               const std::string* confine) {
  {
    std::lock_guard lock(pool->m);
    if (pool->closed) return;  // the walk is over; `comps` and `confine` may be gone
    ++pool->active;
  }
  walk_pieces(pool, *comps, *confine);
  std::lock_guard lock(pool->m);
  --pool->active;
  pool->cv.notify_all();  // the caller waits for the last helper to leave
}

}  // namespace

GlobWalkResult glob_walk(const std::string& base, const PathGlob& pattern, const std::string& confine,
                         const GlobWalkOptions& options) {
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
  Fd fd(raw);
  std::string limit = confine;
  if (limit.empty()) {
    const int b = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (b < 0) return {};
    const Fd base_fd(b);
    limit = real_path(base_fd.get()).value_or("");
  }
  const auto real = real_path(fd.get());
  if (limit.empty() || !real || !path_within(*real, limit)) return {};
  auto root = std::make_unique<GlobPiece>();
  root->dir = std::move(fd);
  root->path = start;
  root->k = k;
  const unsigned threads = options.spawn ? std::max(options.threads, 1u) : 1u;
  if (threads == 1) {
    GlobWalk(comps, limit, nullptr, *root).run();
    return std::move(root->out);
  }
  auto pool = std::make_shared<GlobPool>();
  pool->limit = 4 * threads;
  pool->max_helpers = threads - 1;
  pool->spawn = options.spawn;
  const GlobPiece& whole = *root;
  pool->waiting.push_back(root.get());
  pool->queued = 1;
  pool->pieces.push_back(std::move(root));
  walk_pieces(pool, comps, limit);
  std::unique_lock lock(pool->m);
  pool->closed = true;
  pool->cv.wait(lock, [&] { return pool->active == 0; });
  GlobWalkResult out;
  join_outputs(whole, out);
  return out;
}

}  // namespace qavo::file_search
