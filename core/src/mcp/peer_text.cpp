/*
 * Shortens server text for log lines; the byte count in the suffix is that of the whole text, not
 * of the part kept.
 */
#include "mcp/peer_text.hpp"

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace qavo::mcp {

std::string clip_peer_text(std::string_view text) {
  if (text.size() <= kPeerTextLogBytes) return std::string(text);
  return fmt::format("{} … ({} bytes)", text::truncate_bytes(text, kPeerTextLogBytes), text.size());
}

}  // namespace qavo::mcp
