/*
 * Walks a directory tree depth first, giving one entry per call and leaving out what the ignore
 * rules exclude, and opens entries for reading. The first call to next() opens the root; after
 * that a stack of frames holds the directories being read, and a directory is given before its
 * contents. Each frame's scope links to that of the directory above, and on through the root's
 * ancestors, so a path is judged by climbing that chain. Entries share their directory's
 * descriptor and are opened by name relative to it, which still works once the frame is gone.
 */
#include "platform/file_search/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/file_search/git_config.hpp"
#include "platform/file_search/ignore.hpp"

namespace qavo::file_search {

namespace {

using Rules = std::shared_ptr<const IgnoreRules>;

// The ignore files of one directory, linked to those of its parent.
struct Scope {
  // Scopes refer to each other, and a repository's top to itself, by raw address. They must
  // therefore never move, which is why frames and ancestors are held through unique_ptr.
  const Scope* parent = nullptr;
  const Scope* repo = nullptr;  // the nearest repository top at or above, if any
  std::string above;            // for an ancestor of the root: the path from it down to the root, with '/'
  // For the directory "src" this is 4, so "src/main.c" is matched there as "main.c"; the root
  // keeps 0.
  std::size_t strip = 0;        // for the root and below: how much of a root-relative path to drop
  Rules dot_ignore, git_ignore, exclude;
};

// A directory on the walk's stack. Its scope is the parent of the scopes of the directories below
// it, so it must outlive their frames; popping from the back ensures that.
struct Frame {
  std::shared_ptr<const Fd> fd;
  std::string path;  // as yielded
  std::string rel;   // relative to the root, "" for the root
  std::vector<DirEntry> entries;
  std::size_t next = 0;
  Scope scope;
};

// The content of a regular file, without following a link at `name`.
std::optional<std::string> read_small_file(int dir, const char* name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that bears an ignore file's name; the check
  // for a regular file then turns it away.
  const int raw = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (raw < 0) return std::nullopt;
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = fs::read_all(fd.get());
  if (!text) return std::nullopt;
  return std::move(*text);
}

Rules load_rules(int dir, const char* name) {
  auto text = read_small_file(dir, name);
  if (!text) return nullptr;
  auto rules = std::make_shared<IgnoreRules>(IgnoreRules::parse(*text));
  // Null stands for absent, unreadable and empty rules alike, so matching can skip them all with
  // one test.
  return rules->empty() ? nullptr : rules;
}

// info/exclude of the repository whose top is `dir`: in ".git", or where a
// ".git" file ("gitdir: <path>") points.
Rules load_exclude(int dir) {
  struct stat st;
  if (::fstatat(dir, ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;
  if (S_ISDIR(st.st_mode)) return load_rules(dir, ".git/info/exclude");
  auto link = read_small_file(dir, ".git");
  if (!link || !link->starts_with("gitdir:")) return nullptr;
  std::string_view target = std::string_view(*link).substr(7);
  while (!target.empty() && (target.front() == ' ' || target.front() == '\t')) target.remove_prefix(1);
  while (!target.empty() && (target.back() == '\n' || target.back() == '\r' || target.back() == ' '))
    target.remove_suffix(1);
  if (target.empty()) return nullptr;
  // A relative target is resolved from `dir` by openat, an absolute one stands by itself.
  return load_rules(dir, (std::string(target) + "/info/exclude").c_str());
}

// Binary search: `entries` must be sorted by name in the byte order of `<`, or names that are
// present may be missed.
bool has_entry(const std::vector<DirEntry>& entries, std::string_view name) {
  auto it = std::lower_bound(entries.begin(), entries.end(), name,
                             [](const DirEntry& e, std::string_view n) { return e.name < n; });
  return it != entries.end() && it->name == name;
}

// Opens an entry below its directory for reading, with `extra` flags.
int open_entry(const WalkEntry& entry, int extra) {
  const std::string name(entry.name());
  int raw;
  do {
    raw = ::openat(entry.holder->get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra);
  } while (raw < 0 && errno == EINTR);
  return raw;
}

// The descriptor `raw` (an error when negative) when it is a regular file,
// its size in `size` when asked.
std::expected<Fd, IoError> regular_file(int raw, std::size_t* size) {
  // The error comes from errno, so a caller must pass a failed descriptor on at once.
  if (raw < 0) return std::unexpected(IoError::last_os_error());
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::other("Not a regular file"));
  if (size) *size = static_cast<std::size_t>(st.st_size);
  return fd;
}

}  // namespace

std::expected<Fd, IoError> open_file(const WalkEntry& entry, std::size_t* size) {
  // At depth 0 the holder is the file itself, not its directory, so its descriptor is duplicated
  // instead of opening a name. The duplicate shares its file offset with the holder.
  if (entry.depth == 0) return regular_file(::fcntl(entry.holder->get(), F_DUPFD_CLOEXEC, 0), size);
  return regular_file(open_entry(entry, O_NOFOLLOW), size);
}

std::expected<Fd, IoError> open_linked_file(const WalkEntry& entry, std::string_view within,
                                            std::size_t* size) {
  std::size_t linked_size = 0;
  auto fd = regular_file(open_entry(entry, 0), &linked_size);
  if (!fd) return fd;
  // The path is taken from the descriptor already open, after any links were followed, so the file
  // tested against `within` is the one returned. `size` is left alone when the test fails.
  const auto real = real_path(fd->get());
  if (!real || !path_within(*real, within)) return std::unexpected(IoError::other("Link leads outside"));
  if (size) *size = linked_size;
  return fd;
}

struct Walker::State {
  std::string root;
  WalkOptions options;
  bool started = false;
  std::optional<WalkEntry> root_file;
  std::vector<std::unique_ptr<Scope>> ancestors;  // the root's ancestors' scopes, top first
  std::vector<std::unique_ptr<Frame>> frames;     // the directories being walked, root first
  Rules global;
  bool global_loaded = false;

  void start();
  void scan_ancestors(const std::string& real);
  void fill_scope(Scope& scope, const Scope* parent, int dir, const std::vector<DirEntry>& entries);
  Rules global_rules();
  bool ignored(const Scope& scope, const std::string& rel, bool is_dir);
  void enter(const Frame& parent, const std::string& name, const std::string& path, const std::string& rel);
  std::optional<WalkEntry> next();
};

void Walker::State::start() {
  // Set before anything can fail: a root that cannot be opened or read leaves no frames, and the
  // walk simply ends without another try.
  started = true;
  int raw;
  do {
    raw = ::open(root.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return;
  auto fd = std::make_shared<Fd>(raw);
  const auto real = real_path(fd->get());
  if (options.confine && (!real || !path_within(*real, *options.confine))) return;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    const std::size_t slash = root.rfind('/');
    // The name starts after the last slash: offset 4 for "dir/a.txt", 0 for "a.txt".
    root_file = WalkEntry{root, EntryKind::File, 0, fd, slash == std::string::npos ? 0 : slash + 1};
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  auto entries = read_entries(fd->get());
  if (!entries) return;
  auto frame = std::make_unique<Frame>();
  frame->fd = fd;
  frame->path = root;
  frame->entries = std::move(*entries);
  if (options.honour_ignore_files) {
    if (real) scan_ancestors(*real);
    // Filled in the frame on the heap, not in a local copy, since the scope may store its own
    // address as `repo`.
    fill_scope(frame->scope, ancestors.empty() ? nullptr : ancestors.back().get(), fd->get(), frame->entries);
  }
  frames.push_back(std::move(frame));
}

// Scopes for the directories above the root: their .ignore files, and their
// .gitignore files from the repository's top down when the root lies in one.
void Walker::State::scan_ancestors(const std::string& real) {
  std::vector<std::string> dirs;  // "/", "/a", "/a/b" for the root "/a/b/c"
  for (std::size_t slash = real.find('/'); slash != std::string::npos && slash < real.size();
       slash = real.find('/', slash + 1))
    dirs.push_back(slash == 0 ? "/" : real.substr(0, slash));
  // The loop above has listed "/" as its own ancestor, which would load its ignore files twice.
  if (real == "/") dirs.clear();
  struct stat st;
  bool root_is_repo = ::fstatat(AT_FDCWD, (real + "/.git").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  std::size_t repo_index = dirs.size();  // none
  if (!root_is_repo) {
    // Searched from the deepest directory up, so the nearest repository wins over one that
    // encloses it.
    for (std::size_t i = dirs.size(); i-- > 0;) {
      const std::string git = dirs[i] == "/" ? "/.git" : dirs[i] + "/.git";
      if (::fstatat(AT_FDCWD, git.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        repo_index = i;
        break;
      }
    }
  }
  const Scope* parent = nullptr;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    auto scope = std::make_unique<Scope>();
    scope->parent = parent;
    // For the root "/a/b/c" this gives "a/b/c/" at "/" and "b/c/" at "/a"; put before a
    // root-relative path, it makes the path relative to that ancestor.
    scope->above = real.substr(dirs[i] == "/" ? 1 : dirs[i].size() + 1) + "/";
    const int raw = ::open(dirs[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw >= 0) {
      Fd dir(raw);
      scope->dot_ignore = load_rules(dir.get(), ".ignore");
      if (i >= repo_index && repo_index < dirs.size())
        scope->git_ignore = load_rules(dir.get(), ".gitignore");
      if (i == repo_index) scope->exclude = load_exclude(dir.get());
    }
    // Ancestors above the repository's top keep a null `repo`; those below inherit it from their
    // parent.
    scope->repo = i == repo_index ? scope.get() : parent ? parent->repo : nullptr;
    parent = scope.get();
    ancestors.push_back(std::move(scope));
  }
}

void Walker::State::fill_scope(Scope& scope, const Scope* parent, int dir,
                               const std::vector<DirEntry>& entries) {
  scope.parent = parent;
  const bool repo_top = has_entry(entries, kGitDirName);
  // Must be settled before the next lines, as .gitignore counts only inside a repository, its top
  // included.
  scope.repo = repo_top ? &scope : parent ? parent->repo : nullptr;
  if (has_entry(entries, ".ignore")) scope.dot_ignore = load_rules(dir, ".ignore");
  if (scope.repo && has_entry(entries, ".gitignore")) scope.git_ignore = load_rules(dir, ".gitignore");
  if (repo_top) scope.exclude = load_exclude(dir);
}

Rules Walker::State::global_rules() {
  // Loaded on first need, and a flag of its own records that, because a null result is valid and
  // must not be looked up again.
  if (!global_loaded) {
    global_loaded = true;
    if (auto path = global_git_ignore_path()) global = load_rules(AT_FDCWD, path->c_str());
  }
  return global;
}

// The first rule set with an opinion decides, and an opinion other than Ignore keeps the entry.
// The order is .ignore files from the nearest directory up, .gitignore files likewise, the
// repository's exclude file, then the global rules.
bool Walker::State::ignored(const Scope& scope, const std::string& rel, bool is_dir) {
  std::string joined;
  auto relative_to = [&](const Scope& s) -> std::string_view {
    if (s.above.empty()) return std::string_view(rel).substr(s.strip);
    // The view returned points into `joined`, so it holds only until the next call for an
    // ancestor.
    joined = s.above + rel;
    return joined;
  };
  auto decide = [&](const Rules& rules, const Scope& s) {
    return rules ? rules->match(relative_to(s), is_dir) : IgnoreMatch::None;
  };
  // This climb does not stop at a repository's top, and it ends before any git rule is asked: an
  // .ignore file far up outranks a .gitignore beside the entry.
  for (const Scope* s = &scope; s; s = s->parent)
    if (auto m = decide(s->dot_ignore, *s); m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
  const Scope* repo = scope.repo;
  if (!repo) return false;
  // A nested repository starts afresh: the .gitignore files above its top are not its own.
  for (const Scope* s = &scope; s; s = s->parent) {
    if (auto m = decide(s->git_ignore, *s); m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
    if (s == repo) break;
  }
  if (auto m = decide(repo->exclude, *repo); m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
  // The global rules have no directory of their own, so their paths are taken from the
  // repository's top.
  if (auto m = decide(global_rules(), *repo); m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
  return false;
}

void Walker::State::enter(const Frame& parent, const std::string& name, const std::string& path,
                          const std::string& rel) {
  auto fd = open_directory(parent.fd->get(), name.c_str(), false);
  // A directory that cannot be opened or listed adds no frame; the entry itself is still given,
  // just with nothing below it.
  if (!fd) return;
  auto entries = read_entries(fd->get());
  if (!entries) return;
  auto frame = std::make_unique<Frame>();
  frame->fd = std::make_shared<Fd>(std::move(*fd));
  frame->path = path;
  frame->rel = rel;
  frame->entries = std::move(*entries);
  if (options.honour_ignore_files) {
    // The extra one is for the slash after the directory's path.
    frame->scope.strip = rel.size() + 1;
    fill_scope(frame->scope, &parent.scope, frame->fd->get(), frame->entries);
  }
  frames.push_back(std::move(frame));
}

std::optional<WalkEntry> Walker::State::next() {
  if (!started) start();
  if (root_file) {
    auto out = std::move(root_file);
    // A moved-from optional still counts as engaged, so without the reset the next call would give
    // the file again.
    root_file.reset();
    return out;
  }
  while (!frames.empty()) {
    Frame& top = *frames.back();
    if (top.next >= top.entries.size()) {
      frames.pop_back();
      continue;
    }
    const DirEntry& e = top.entries[top.next++];
    // Left out even when ignore files are not honoured.
    if (is_git_dir(e)) continue;
    std::string rel = top.rel.empty() ? e.name : top.rel + "/" + e.name;
    const bool is_dir = e.kind == EntryKind::Directory;
    // An ignored directory is never entered, so no rule further down can bring back anything
    // inside it.
    if (options.honour_ignore_files && ignored(top.scope, rel, is_dir)) continue;
    std::string path = top.path.ends_with('/') ? top.path + e.name : top.path + "/" + e.name;
    // The depth is read before enter() pushes a frame, so the root's own entries have depth 1.
    WalkEntry out{std::move(path), e.kind, frames.size(), top.fd, 0};
    out.name_offset = out.path.size() - e.name.size();
    // The new frame goes on top, so the next call starts with this directory's contents. `top` and
    // `e` stay valid, because growing the vector moves pointers, not frames.
    if (is_dir) enter(top, e.name, out.path, rel);
    return out;
  }
  return std::nullopt;
}

Walker::Walker(std::string root, WalkOptions options) : state_(std::make_unique<State>()) {
  // "dir/" walks as "dir"; "/" stays.
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  state_->root = std::move(root);
  state_->options = std::move(options);
}

// Defaulted here, where State is complete, as unique_ptr needs the full type to delete it.
Walker::~Walker() = default;
Walker::Walker(Walker&&) noexcept = default;
Walker& Walker::operator=(Walker&&) noexcept = default;

std::optional<WalkEntry> Walker::next() { return state_->next(); }

}  // namespace qavo::file_search
