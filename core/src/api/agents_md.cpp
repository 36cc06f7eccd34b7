/*
 * Looks for a workspace's instruction file, loads a bounded prefix of it and adds such text to a
 * prompt slot. Loading goes from a cheap stat to link resolution and a containment test, then the
 * read, the cut to the limit and the checks on what remains. A failure at any of these steps gives
 * an empty optional, so callers have no error to handle. The two public functions share no state.
 */
#include "api/agents_md.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "platform/fs/fd.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"
#include "platform/trace/log.hpp"
#include "tools/path.hpp"

namespace qavo::api {
namespace fs = std::filesystem;

namespace {

// At most `limit` + 1 bytes, so that a longer file shows as longer.
std::expected<std::string, std::string> read_prefix(const fs::path& workspace, const fs::path& file,
                                                    std::size_t limit) {
  auto fd = tools::open_in_workspace(workspace, file, O_RDONLY);
  if (!fd) return std::unexpected(fd.error().to_string());
  auto text = qavo::fs::read_all(fd->get(), limit + 1);
  if (!text) return std::unexpected(text.error().to_string());
  return std::move(*text);
}

}  // namespace

std::optional<std::string> read_agents_md(const fs::path& workspace) {
  // workspace / "AGENTS.md" as text: most workspaces have none, and the
  // look for it then costs no path object.
  std::string shown = workspace.native();
  // A workspace of "/" gives "/AGENTS.md", without a doubled slash.
  if (!shown.empty() && shown.back() != '/') shown += '/';
  shown += "AGENTS.md";
  // A missing path, a directory or unreadable metadata is passed over silently.
  if (struct stat st{}; ::stat(shown.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  const fs::path path(shown);
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  // The target has its links resolved, so the workspace must have too: were /w a link to /data,
  // /data/AGENTS.md would not start with /w and would be skipped.
  if (ec || !tools::starts_with_components(target, workspace)) {
    trace::warn("AGENTS.md points outside the workspace — skipping", {{"path", shown}});
    return std::nullopt;
  }
  auto content = read_prefix(workspace, target, kAgentsMdMaxBytes);
  if (!content) {
    trace::warn("Failed to read AGENTS.md — skipping", {{"path", shown}, {"error", content.error()}});
    return std::nullopt;
  }
  if (content->size() > kAgentsMdMaxBytes) {
    // The cut comes before the UTF-8 check because the read may end inside a character. A
    // three-byte character at offset 262143 is dropped whole, leaving 262143 valid bytes.
    content->resize(text::truncate_bytes(*content, kAgentsMdMaxBytes).size());
    trace::warn("AGENTS.md is larger than the limit — truncated",
                {{"path", shown}, {"limit_bytes", kAgentsMdMaxBytes}});
  }
  if (!text::is_valid_utf8(*content)) {
    trace::warn("Failed to read AGENTS.md — skipping",
                {{"path", shown}, {"error", "stream did not contain valid UTF-8"}});
    return std::nullopt;
  }
  // Trimming serves only this test; the text is returned with its outer white space.
  if (text::trim(*content).empty()) {
    trace::debug("AGENTS.md exists but is empty — skipping", {{"path", shown}});
    return std::nullopt;
  }
  trace::info("Auto-loaded AGENTS.md from workspace root", {{"path", shown}});
  return std::move(*content);
}

void append_agents_md(SystemPromptSlots& slots, const std::string& content) {
  // Text already in the slot stays first, a blank line before the heading.
  slots.extra = slots.extra
                    ? fmt::format("{}\n\n# Project Instructions (AGENTS.md)\n\n{}", *slots.extra, content)
                    : fmt::format("# Project Instructions (AGENTS.md)\n\n{}", content);
}

}  // namespace qavo::api
