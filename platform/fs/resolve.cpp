#include "platform/fs/resolve.hpp"

#include <cerrno>
#include <string>

namespace qavo::fs {

namespace stdfs = std::filesystem;

std::expected<OpenedPath, std::error_code> opened_path(const stdfs::path& path) {
  // As many links as the kernel follows in one lookup.
  constexpr int kMaxLinks = 40;
  std::string current = path.native();
  for (int links = 0; links <= kMaxLinks; ++links) {
    while (current.size() > 1 && current.ends_with('/')) current.pop_back();
    const stdfs::path p(current);
    std::error_code missing;
    stdfs::path canonical = stdfs::canonical(p, missing);
    if (!missing) return OpenedPath{std::move(canonical), {}, true};
    // Not there as a whole: where its parent leads, and the final component
    // there, which may be a link that dangles.
    std::error_code ec;
    const stdfs::path parent = stdfs::weakly_canonical(p.parent_path(), ec);
    if (ec) return std::unexpected(ec);
    const stdfs::path target = parent / p.filename();
    const stdfs::file_status status = stdfs::symlink_status(target, ec);
    if (!stdfs::is_symlink(status)) {
      const bool parent_exists = stdfs::is_directory(parent, ec);
      std::string normal = target.lexically_normal().native();  // "/a/b/.." gives "/a/"
      while (normal.size() > 1 && normal.ends_with('/')) normal.pop_back();
      return OpenedPath{stdfs::path(std::move(normal)), missing, parent_exists};
    }
    const stdfs::path link = stdfs::read_symlink(target, ec);
    if (ec) return std::unexpected(ec);
    current = (link.is_absolute() ? link : parent / link).native();
  }
  return std::unexpected(std::error_code(ELOOP, std::generic_category()));
}

}  // namespace qavo::fs
