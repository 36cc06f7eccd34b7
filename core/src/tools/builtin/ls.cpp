/*
 * Turns one directory into a text listing: a heading with the path, a line per entry and a closing
 * count. LsTool::execute moves the work to the blocking pool, where list_directory checks the
 * path, opens it again from the workspace down and has make_entry describe what readdir returns.
 * Sorting waits until reading has ended, since it needs the complete set. Failures to find, open
 * or resolve the directory become error outputs that name the path.
 */
#include "tools/builtin/ls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "platform/base/io_error.hpp"
#include "platform/json/args.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/case.hpp"
#include "platform/text/utf8.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/path.hpp"

namespace qavo::tools::builtin {

namespace {

namespace fs = std::filesystem;

// ---- schema ----

json::Value ls_schema() {
  json::Value properties = json::Value::object();
  properties["path"] =
      schema_property("string", "Optional. Directory path to list. Default: workspace root.");
  json::Value examples = json::Value::array();
  examples.push_back(json::Value::object());
  examples.push_back({{"path", "src"}});
  return object_schema(std::move(properties), {}, std::move(examples));
}

// ---- the work ----

struct Entry {
  std::string name;  // as text, ill-formed bytes replaced
  std::string key;   // the name in lower case, for sorting
  // Points at string literals, so it stays valid when entries are moved by the vector or the sort.
  std::string_view kind;
  std::uint64_t size = 0;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Describes one name relative to the open directory `dir`, so a rename of that directory's path
// does not matter. A link is reported as itself, with its own size, not its target's. Sockets,
// pipes and devices count as "file". When the stat fails, for instance because the entry was just
// deleted, it is still listed, as "unknown" with size 0.
Entry make_entry(int dir, const char* raw_name) {
  Entry e;
  e.name = text::to_utf8_lossy(raw_name);
  e.key = text::to_lower(e.name);
  struct stat st;
  if (::fstatat(dir, raw_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    e.kind = "unknown";
    return e;
  }
  e.kind = S_ISDIR(st.st_mode) ? "dir" : S_ISLNK(st.st_mode) ? "link" : "file";
  e.size = static_cast<std::uint64_t>(st.st_size);
  return e;
}

// Picks the largest unit not above the size: 1023 gives "1023B", 1536 gives "1.5KB". The unit is
// chosen before rounding, so 1048575 prints as "1024.0KB".
std::string size_text(std::uint64_t size) {
  constexpr std::uint64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  if (size < kKb) return fmt::format("{}B", size);
  // fmt rounds the exact binary value to nearest, ties to even.
  if (size < kMb) return fmt::format("{:.1f}KB", static_cast<double>(size) / kKb);
  if (size < kGb) return fmt::format("{:.1f}MB", static_cast<double>(size) / kMb);
  return fmt::format("{:.1f}GB", static_cast<double>(size) / kGb);
}

ToolOutput list_directory(const fs::path& workspace, std::string_view argument) {
  // Joined as given: neither "." nor ".." nor links are resolved in the text shown.
  const fs::path base = workspace / fs::path(argument);
  const std::string shown = base.string();
  struct stat st;
  // stat follows links, so a link to a directory passes this check; whether it may be opened is
  // decided below.
  if (::stat(base.c_str(), &st) != 0) return ToolOutput::error(fmt::format("Directory not found: {}", shown));
  if (!S_ISDIR(st.st_mode)) return ToolOutput::error(fmt::format("Not a directory: {}", shown));
  const auto cannot_read = [&shown](const std::string& why) {
    return ToolOutput::error(fmt::format("Failed to read directory {}: {}", shown, why));
  };
  // Opened by a walk down from the workspace that follows no link, so a
  // directory swapped for a link after the check cannot list elsewhere.
  auto resolved = resolve_path(workspace, argument);
  if (!resolved) return cannot_read(resolved.error());
  auto fd = open_dir_in_workspace(workspace, *resolved);
  if (!fd) return cannot_read(fd.error().to_string());
  // fdopendir takes the descriptor over only when it succeeds, so `fd` must keep it until the null
  // check has passed.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd->get()));
  if (!dir) return cannot_read(IoError::last_os_error().to_string());
  (void)fd->release();  // the DIR owns it now

  // In the order the directory gives them; an error ends the listing.
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (!d) break;
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(make_entry(::dirfd(dir.get()), d->d_name));
  }
  // Links to directories have the kind "link" and so sort among the files. Names equal in lower
  // case, such as "A" and "a", keep the order in which they were read.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const bool a_dir = a.kind == "dir", b_dir = b.kind == "dir";
    if (a_dir != b_dir) return a_dir;
    return a.key < b.key;
  });

  // ---- output texts ----
  std::string out = fmt::format("Directory: {}\n\n", shown);
  if (entries.empty()) {
    out += "(empty directory)\n";
    return ToolOutput::success(std::move(out));
  }
  for (const Entry& e : entries)
    fmt::format_to(std::back_inserter(out), "{:<6} {:>8}  {}{}\n", e.kind, size_text(e.size), e.name,
                   e.kind == "dir" ? "/" : "");
  fmt::format_to(std::back_inserter(out), "\n{} entries\n", entries.size());
  return ToolOutput::success(std::move(out));
}

}  // namespace

std::string LsTool::name() const { return "ls"; }

std::string LsTool::description() const { return "List contents of a directory with file types and sizes."; }

json::Value LsTool::parameters() const { return ls_schema(); }

rt::Task<Expected<ToolOutput>> LsTool::execute(const json::Value& args, const ToolContext& ctx) const {
  auto given = json::get_string(args, "path");
  // The job holds its own copies of workspace and path, so it does not depend on `args` or `ctx`
  // while on another thread. Without a path, "." lists the workspace itself.
  auto work = [workspace = ctx.workspace, path = given ? std::move(*given) : std::string(".")] {
    return list_directory(workspace, path);
  };
  co_return co_await rt::spawn_blocking(std::move(work));
}

}  // namespace qavo::tools::builtin
