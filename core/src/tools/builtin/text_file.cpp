#include "tools/builtin/text_file.hpp"

#include "platform/text/utf8.hpp"
#include "tools/path.hpp"

namespace qavo::tools::builtin {

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& workspace,
                                                       const std::filesystem::path& resolved) {
  auto bytes = read_file_in_workspace(workspace, resolved);
  if (!bytes) return std::unexpected(bytes.error().to_string());
  if (auto bad = text::check_utf8(*bytes)) return std::unexpected(bad->to_string());
  return std::move(*bytes);
}

}  // namespace qavo::tools::builtin
