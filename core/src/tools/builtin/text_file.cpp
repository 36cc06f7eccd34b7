/*
 * Reads a file in full under a byte bound: it is opened relative to the workspace, refused early
 * if its reported size is too large, read, then checked as UTF-8. Each step that refuses returns
 * its reason as plain text, so the caller gets either the whole valid text or one message.
 */
#include "tools/builtin/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include "platform/fs/fd.hpp"
#include "platform/text/utf8.hpp"
#include "tools/path.hpp"

namespace qavo::tools::builtin {

namespace {

std::string too_large(std::size_t size, std::size_t max_bytes) {
  return fmt::format("file too large: {} bytes (max: {} bytes)", size, max_bytes);
}

}  // namespace

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& workspace,
                                                       const std::filesystem::path& resolved,
                                                       std::size_t max_bytes) {
  auto fd = open_in_workspace(workspace, resolved, O_RDONLY);
  if (!fd) return std::unexpected(fd.error().to_string());
  // The size the file has when opened refuses it unread; the read stops one
  // byte past the bound too, for a file that grows meanwhile.
  struct stat st {};
  // A failing fstat does not end the call; the bounded read below then enforces the limit alone.
  if (::fstat(fd->get(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return std::unexpected(too_large(static_cast<std::size_t>(st.st_size), max_bytes));
  // With max_bytes 100 the limit is 101, so a 101st byte proves the file too long; the largest
  // size_t stays as it is, since adding one would wrap to 0.
  const std::size_t limit = max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
  auto bytes = qavo::fs::read_all(fd->get(), limit);
  if (!bytes) return std::unexpected(bytes.error().to_string());
  if (bytes->size() > max_bytes) return std::unexpected(too_large(bytes->size(), max_bytes));
  if (auto bad = text::check_utf8(*bytes)) return std::unexpected(bad->to_string());
  return std::move(*bytes);
}

}  // namespace qavo::tools::builtin
